// The node's millisecond clock and pauses. The scheduler, time synchronisation and the engine
// read time through here, and operations that wait for an answer pause through here, so that
// tests can move time and skip pauses instead of sleeping through them.
#pragma once

#include <cstdint>

class Clock {
public:
    using NowSource = uint64_t (*)();
    using PauseSink = void (*)(uint32_t millis);

    // Milliseconds since the epoch of the system clock (or of the installed source).
    static uint64_t nowMillis();

    // Milliseconds of the steady clock, which is never set back nor replaced by tests: for
    // the engine's own time-outs and back-offs.
    static int64_t steadyMillis();

    // Waits the given number of milliseconds (or hands them to the installed sink).
    static void pauseMillis(uint32_t millis);

    // A null argument restores the real clock or the real sleep.
    static void setNowSource(NowSource source);
    static void setPauseSink(PauseSink sink);

    // While one lives on a thread, each clock is read there once, at its first reading, and
    // that reading stands until the outermost one ends or the thread pauses: the frames of one
    // batch share a reading instead of taking three each.
    class SharedReading {
    public:
        SharedReading();
        ~SharedReading();
        SharedReading(const SharedReading&) = delete;
        SharedReading& operator=(const SharedReading&) = delete;
    };
};
