/*
 * A 5000 ms exchange time-out holding only a weak handle to its manager; on expiry a still-living
 * manager forgets an unagreed entry.
 */
#include "timesync/ats_sync_compleated.h"

#include "timesync/TimeSyncManager.h"

ats_sync_compleated::ats_sync_compleated(const TimeSyncManager& manager, unsigned long long din)
    : scheduler_interface(TIMEOUT_MS), manager_(manager.lifetime()), din_(din) {}

void ats_sync_compleated::onTimeout() {
    if (auto manager = manager_.lock()) {
        (*manager)->expireSync(din_);
    }
}
