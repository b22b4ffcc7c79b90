// ManualClock: puts the library's millisecond clock under a test's control for the object's
// lifetime. Time moves only when the test sets or advances it, and every read is counted.
#pragma once

#include <cstdint>

class ManualClock {
public:
    explicit ManualClock(uint64_t start = 0);
    // Gives the library the real clock back.
    ~ManualClock();

    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void set(uint64_t now);
    void advance(uint64_t millis);
    uint64_t now() const;
    // Number of times the library read the clock since this object was made.
    unsigned reads() const;
};
