/*
 * Keeps one process-wide PeerClock pointer in an atomic, swapped by install and cleared
 * conditionally by uninstall. syncedMillis asks that clock for a reading and falls back to
 * Clock::nowMillis while none is set.
 */
#include "runtime/PeerClock.h"

#include <atomic>

#include "runtime/Clock.h"

namespace {

std::atomic<PeerClock*> installed{nullptr};

}  // namespace

uint64_t PeerClock::syncedMillis(uint64_t din) {
    if (PeerClock* clock = installed.load()) {
        return clock->get_current_time_millis_synced(din);
    }
    return Clock::nowMillis();
}

PeerClock* PeerClock::install(PeerClock* clock) { return installed.exchange(clock); }

void PeerClock::uninstall(PeerClock* clock) { installed.compare_exchange_strong(clock, nullptr); }
