// ats_sync_compleated: the time-out of one running clock exchange with a remote node. When
// it runs out before the exchange agreed, the node's sync entry is forgotten.
#pragma once

#include <memory>

#include "runtime/Scheduler.h"

class TimeSyncManager;

class ats_sync_compleated : public scheduler_interface {
public:
    static constexpr uint64_t TIMEOUT_MS = 5000;

    ats_sync_compleated(const TimeSyncManager& manager, unsigned long long din);

    void onTimeout() override;

private:
    // The scheduler may outlive the manager; a time-out after it is gone does nothing.
    std::weak_ptr<TimeSyncManager* const> manager_;
    unsigned long long din_;
};
