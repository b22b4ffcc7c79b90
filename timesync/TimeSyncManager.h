// TimeSyncManager: for each remote node number, the offset that turns the local clock into
// that node's clock and the error of it, corrected by the three-stage clock exchange (ATS).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "api/orvo_types.h"
#include "runtime/PeerClock.h"
#include "timesync/SyncEntry.h"

class DME_ATS;

class TimeSyncManager : public PeerClock {
public:
    static constexpr int DEFAULT_MAX_ERROR = 1000;
    static constexpr unsigned short ATS_STAGE_1 = 0x800A;
    static constexpr unsigned short ATS_STAGE_2 = 0x800B;
    static constexpr unsigned short ATS_STAGE_3 = 0x800C;
    // setATSInSyncState types.
    static constexpr unsigned SYNC_STARTED = 1;
    static constexpr unsigned SYNC_AGREED = 2;
    // Entry state and result of processSyncMessage.
    static constexpr uint32_t SYNC_PROCESSED = 2;
    // Retries of a running exchange before it is given up.
    static constexpr uint8_t MAX_ATTEMPTS = 3;

    // Installs itself as the process's peer clock. localStatus is the engine's own record
    // (DIN, SID and network offset); it must outlive the manager.
    explicit TimeSyncManager(node_info_t& localStatus);
    ~TimeSyncManager() override;

    TimeSyncManager(const TimeSyncManager&) = delete;
    TimeSyncManager& operator=(const TimeSyncManager&) = delete;

    // Negative values count as 0.
    void setMaxError(int millis);
    int getMaxError() const;

    uint64_t get_current_time_millis() const;
    uint64_t get_current_time_seconds() const;
    // Local clock plus the offset of din's entry (created when missing).
    uint64_t get_current_time_millis_synced(uint64_t din) override;
    // The receive time stamped on a message from din: the same reading as above.
    uint64_t correctRecvTimestamp(uint64_t din);
    // Local clock plus the local node's network offset.
    uint64_t get_current_time_millis_net_synced() const;
    // a - b with 64-bit wrap-around.
    static uint64_t get_delta(uint64_t a, uint64_t b);

    // Updates din's entry from the sender's timestamp and the receive time of m; stage 2
    // only resets the error estimate. Returns 2.
    int processSyncMessage(DME_ATS& m, unsigned long long din, unsigned short stage);
    // Whether user data from din stamped at timestamp and received at receive_time calls
    // for a new exchange.
    bool hasToSync(unsigned long long din, uint64_t timestamp, uint64_t receive_time);
    // type 1: an exchange with din starts or is retried (given up after MAX_ATTEMPTS retries);
    // type 2: it agreed. Other types change nothing.
    void setATSInSyncState(unsigned type, unsigned long long din);
    // The time-out of a running exchange: an entry that is not in sync is forgotten.
    void expireSync(unsigned long long din);

    // A copy of din's entry, created when missing; the entry itself may change or go as
    // soon as the call returns.
    SyncEntry getEntry(unsigned long long din);
    bool hasEntry(unsigned long long din) const;
    void removeEntry(unsigned long long din);
    // The sync state follows a node whose DIN changed: the entry of the old user part
    // replaces the new one's (absent included) and the old one goes. Same user parts: nothing.
    void moveEntry(unsigned long long oldDin, unsigned long long newDin);

    // Lets timed events reach the manager only while it exists.
    std::weak_ptr<TimeSyncManager* const> lifetime() const { return self_; }

private:
    enum class SyncStep { START, RETRY, GIVE_UP };

    static uint64_t keyOf(unsigned long long din) { return din >> 48; }
    // Find or create; the caller holds lock_.
    SyncEntry& entryLocked(unsigned long long din);
    uint64_t maxErrorLocked() const { return static_cast<uint64_t>(maxError_); }
    uint64_t offsetOf(unsigned long long din);
    bool decideSync(unsigned long long din, bool syncedOnce) const;
    void startOrRetry(unsigned long long din);
    SyncStep advanceAttempt(unsigned long long din);
    void agree(unsigned long long din);

    // Entries are looked up (and so created) from the receive, send and decoder threads:
    // every access to them goes through this lock. It is never held across a scheduler call,
    // since a destroyed event calls back into the manager.
    mutable std::mutex lock_;
    std::unordered_map<uint64_t, SyncEntry> entries_;
    int32_t maxError_ = DEFAULT_MAX_ERROR;
    node_info_t& local_;
    std::shared_ptr<TimeSyncManager* const> self_;
};
