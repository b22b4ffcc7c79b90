/*
 * Reads the wall and steady clocks in milliseconds and pauses the thread, going through test hooks
 * kept in atomics when they are set. A thread-local record lets a SharedReading fix each clock at
 * its first reading on that thread. That reading stands until the outermost SharedReading ends or
 * the thread pauses.
 */
#include "runtime/Clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<Clock::NowSource> nowSource{nullptr};
std::atomic<Clock::PauseSink> pauseSink{nullptr};

// This thread's shared readings (see SharedReading).
struct Shared {
    int depth = 0;
    bool hasNow = false;
    bool hasSteady = false;
    uint64_t now = 0;
    int64_t steady = 0;

    void forget() { hasNow = hasSteady = false; }
};

thread_local Shared shared;

uint64_t readNow() {
    if (Clock::NowSource source = nowSource.load()) {
        return source();
    }
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds are divided by 1,000,000, truncating to whole milliseconds: 1,500,999,999 ns
    // gives 1500.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1000000u;
}

int64_t readSteady() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// A fresh reading outside a shared one; inside, the first reading, kept.
template <typename T>
T readOrShare(T (*read)(), bool& has, T& kept) {
    // A depth of 0 means no SharedReading lives on this thread, so each call reads afresh and
    // keeps nothing.
    if (shared.depth == 0) {
        return read();
    }
    if (!has) {
        kept = read();
        has = true;
    }
    return kept;
}

}  // namespace

uint64_t Clock::nowMillis() { return readOrShare(readNow, shared.hasNow, shared.now); }

int64_t Clock::steadyMillis() { return readOrShare(readSteady, shared.hasSteady, shared.steady); }

Clock::SharedReading::SharedReading() { ++shared.depth; }

Clock::SharedReading::~SharedReading() {
    // Only the outermost destructor drops the kept readings. With two nested, the inner one's end
    // leaves depth 1 and both readings stand.
    if (--shared.depth == 0) {
        shared.forget();
    }
}

void Clock::pauseMillis(uint32_t millis) {
    shared.forget();  // time goes on: a wait inside a shared reading must not see it stand still
    if (PauseSink sink = pauseSink.load()) {
        sink(millis);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

void Clock::setNowSource(NowSource source) { nowSource.store(source); }

void Clock::setPauseSink(PauseSink sink) { pauseSink.store(sink); }
