#include "runtime/Clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<Clock::NowSource> nowSource{nullptr};
std::atomic<Clock::PauseSink> pauseSink{nullptr};

}  // namespace

uint64_t Clock::nowMillis() {
    if (NowSource source = nowSource.load()) {
        return source();
    }
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1000000u;
}

int64_t Clock::steadyMillis() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

void Clock::pauseMillis(uint32_t millis) {
    if (PauseSink sink = pauseSink.load()) {
        sink(millis);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

void Clock::setNowSource(NowSource source) { nowSource.store(source); }

void Clock::setPauseSink(PauseSink sink) { pauseSink.store(sink); }
