// Monitor: one module's statistics, a counter for every fact its group declared; the counting
// operations work in 64 bits and clamp instead of wrapping.
#pragma once

#include <cstdint>

#include "runtime/SysTypes.h"
#include "runtime/Vector.h"

class Systemx;

class Monitor {
public:
    explicit Monitor(sysgroup_t group);

    // Declares a fact for this group once; the counters follow at the next reload().
    syscode_t addStatisticFact(syscode_t code, statmode_t mode);
    // Rebuilds the counters, at 0, from the registry's facts of this group in fact order.
    int reload();
    // Zeroes every counter and keeps them.
    int resetStatistics(long time);

    const Vector<occurrence_t>& getStatistics() const { return statistics_; }
    long getResetTime() const { return resetTime_; }
    // Value of the first counter with the code; 0 when the code was not declared.
    int32_t getStatistic(syscode_t code) const;

    // Every counter with the code takes the value.
    void setFact(syscode_t code, int32_t value);
    // The first counter with the code moves by n; a result below 0 or past the largest
    // signed value leaves 0.
    void incFact(syscode_t code, uint32_t n);
    void sumFact(syscode_t code, int32_t n);
    void decFact(syscode_t code, uint32_t n);
    // Every counter with the code takes the sample when it is 0, otherwise the mean of its
    // value and the sample (truncated toward zero).
    void avgFact(syscode_t code, int32_t sample);

private:
    void moveFirstCounter(syscode_t code, int64_t delta);

    sysgroup_t group_;
    Systemx* registry_;
    Vector<occurrence_t> statistics_;
    long resetTime_ = 0;
};
