#include "support/ManualClock.h"

#include <atomic>

#include "runtime/Clock.h"

namespace {

// The clock source is a plain function, so the controlled time lives here. Engine threads
// may read it while the test moves it.
std::atomic<uint64_t> manualNow{0};
std::atomic<unsigned> manualReads{0};

uint64_t readManualClock() {
    manualReads.fetch_add(1);
    return manualNow.load();
}

}  // namespace

ManualClock::ManualClock(uint64_t start) {
    manualNow.store(start);
    manualReads.store(0);
    Clock::setNowSource(&readManualClock);
}

ManualClock::~ManualClock() { Clock::setNowSource(nullptr); }

void ManualClock::set(uint64_t now) { manualNow.store(now); }

void ManualClock::advance(uint64_t millis) { manualNow.fetch_add(millis); }

uint64_t ManualClock::now() const { return manualNow.load(); }

unsigned ManualClock::reads() const { return manualReads.load(); }
