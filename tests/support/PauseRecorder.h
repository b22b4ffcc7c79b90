// PauseRecorder: while it lives, the node's pauses (Clock::pauseMillis) return at once and
// are recorded, so tests can check retry loops without waiting through them.
#pragma once

#include <cstdint>
#include <vector>

class PauseRecorder {
public:
    PauseRecorder();
    ~PauseRecorder();
    PauseRecorder(const PauseRecorder&) = delete;
    PauseRecorder& operator=(const PauseRecorder&) = delete;

    // Every pause asked for, in milliseconds, in order.
    const std::vector<uint32_t>& pauses() const { return pauses_; }

private:
    static void record(uint32_t millis);

    std::vector<uint32_t> pauses_;
};
