#include "timesync/TimeSyncManager.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "messages/DME_ATS.h"
#include "messages/NetworkState.h"
#include "runtime/Clock.h"
#include "runtime/Scheduler.h"
#include "timesync/Epsilon.h"
#include "timesync/ats_sync_compleated.h"

namespace {

// Scheduler kind of the exchange time-outs and of the pending network assignment, and the
// key the assignment is filed under.
constexpr scheduler_event SYNC_EVENT_KIND = 0;
constexpr unsigned long long NETWORK_ASSIGN_KEY = 1024;
// Weight of a difference as large as the largest one seen so far.
constexpr double LARGE_DELTA_FACTOR = 0.8;

// Clock differences are taken in unsigned arithmetic, where wrap-around is defined, and read
// as signed; the magnitude is unsigned so that |INT64_MIN| exists.
int64_t signedDifference(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b); }

uint64_t magnitude(int64_t value) {
    const uint64_t bits = static_cast<uint64_t>(value);
    return value < 0 ? 0 - bits : bits;
}

// Only the low 32 bits of the two times are compared, as a signed 32-bit difference.
uint64_t lowWordDistance(uint64_t a, uint64_t b) {
    const uint32_t difference = static_cast<uint32_t>(a) - static_cast<uint32_t>(b);
    return magnitude(static_cast<int32_t>(difference));
}

// Truncation that saturates instead of leaving the signed range (undefined otherwise).
int64_t saturateToSigned(double value) {
    if (!(value < 0x1p63)) {
        return std::numeric_limits<int64_t>::max();
    }
    if (!(value >= -0x1p63)) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

int64_t wrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// A small difference is taken whole, one as large as the largest seen so far only by 0.8.
// The first contact beyond max error takes the whole difference at once.
void correctOffset(SyncEntry& entry, int64_t delta, uint64_t maxError) {
    if (magnitude(delta) > maxError && entry.offset == 0) {
        entry.offset = delta;
        return;
    }
    const int64_t q = delta / static_cast<int64_t>(entry.max_delta);
    const double factor = q < 1 ? 1.0 - static_cast<double>(q) : LARGE_DELTA_FACTOR;
    entry.offset = wrappingAdd(entry.offset, saturateToSigned(factor * static_cast<double>(delta)));
}

// Moved on whenever an offset may change or an entry goes, in any manager (and when one
// comes or goes): an offset remembered under an older value is read again.
std::atomic<uint64_t> offsetsVersion{1};

// This thread's last offset read: the frames of one peer, and the messages to one, read the
// same entry over and over, and the offset seldom changes.
struct OffsetMemo {
    const TimeSyncManager* manager = nullptr;
    uint64_t key = 0;
    uint64_t version = 0;
    int64_t offset = 0;
};

thread_local OffsetMemo lastOffset;

void offsetsMoved() { offsetsVersion.fetch_add(1, std::memory_order_release); }

}  // namespace

TimeSyncManager::TimeSyncManager(node_info_t& localStatus)
    : local_(localStatus), self_(std::make_shared<TimeSyncManager* const>(this)) {
    offsetsMoved();
    PeerClock::install(this);
}

TimeSyncManager::~TimeSyncManager() {
    PeerClock::uninstall(this);
    offsetsMoved();
}

void TimeSyncManager::setMaxError(int millis) {
    std::lock_guard<std::mutex> guard(lock_);
    maxError_ = std::max(millis, 0);
}

int TimeSyncManager::getMaxError() const {
    std::lock_guard<std::mutex> guard(lock_);
    return maxError_;
}

uint64_t TimeSyncManager::get_current_time_millis() const { return Clock::nowMillis(); }

uint64_t TimeSyncManager::get_current_time_seconds() const { return Clock::nowMillis() / 1000; }

uint64_t TimeSyncManager::get_current_time_millis_synced(uint64_t din) {
    return Clock::nowMillis() + offsetOf(din);
}

uint64_t TimeSyncManager::correctRecvTimestamp(uint64_t din) { return get_current_time_millis_synced(din); }

uint64_t TimeSyncManager::get_current_time_millis_net_synced() const {
    return Clock::nowMillis() + static_cast<uint64_t>(local_.oCap_net);
}

uint64_t TimeSyncManager::get_delta(uint64_t a, uint64_t b) { return a - b; }

int TimeSyncManager::processSyncMessage(DME_ATS& m, unsigned long long din, unsigned short stage) {
    const int64_t delta = signedDifference(m.getTimestamp(), m.getRecvTimestamp());
    std::lock_guard<std::mutex> guard(lock_);
    SyncEntry& entry = entryLocked(din);
    entry.epsilon = maxErrorLocked();
    if (stage == ATS_STAGE_2) {
        return SYNC_PROCESSED;
    }
    entry.synced_once = true;
    entry.max_delta = std::max(entry.max_delta, static_cast<uint32_t>(magnitude(delta)));
    // The signed difference enters the estimate: read as unsigned, a clock that is behind
    // would give an error near 2^64 and block every later exchange with the node.
    entry.epsilon = timesync::smoothEpsilon(static_cast<double>(maxError_), static_cast<double>(delta)) + 1;
    correctOffset(entry, delta, maxErrorLocked());
    offsetsMoved();
    entry.state = SYNC_PROCESSED;
    return SYNC_PROCESSED;
}

bool TimeSyncManager::hasToSync(unsigned long long din, uint64_t timestamp, uint64_t receive_time) {
    const uint64_t distance = lowWordDistance(timestamp, receive_time);
    bool syncedOnce = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        SyncEntry& entry = entryLocked(din);
        entry.epsilon = update_epsilon(entry.epsilon, distance, 0);
        entry.last_delta = distance;
        if (entry.epsilon == 0 || entry.epsilon >= distance || distance <= maxErrorLocked()) {
            return false;
        }
        syncedOnce = entry.synced_once;
    }
    return decideSync(din, syncedOnce);
}

// A node outside any network syncs once per peer; a master always; a member leaves the
// exchange to the older node once it has been corrected.
bool TimeSyncManager::decideSync(unsigned long long din, bool syncedOnce) const {
    if (!Network::hasTemporalPart(local_.din)) {
        return !syncedOnce;
    }
    if (Network::isMasterNode(local_)) {
        return true;
    }
    return !(Network::isRemoteOlder(local_, din) && syncedOnce);
}

void TimeSyncManager::setATSInSyncState(unsigned type, unsigned long long din) {
    if (type == SYNC_STARTED) {
        startOrRetry(din);
    } else if (type == SYNC_AGREED) {
        agree(din);
    }
}

void TimeSyncManager::startOrRetry(unsigned long long din) {
    switch (advanceAttempt(din)) {
    case SyncStep::START:
        Scheduler::scheduleEvent(std::make_unique<ats_sync_compleated>(*this, din), SYNC_EVENT_KIND, din);
        break;
    case SyncStep::RETRY:
        Scheduler::resetEventTimeout(SYNC_EVENT_KIND, din);
        break;
    case SyncStep::GIVE_UP: {
        // A failed exchange with the node under negotiation also ends the negotiation.
        const bool negotiating = Network::network_in_negotiation && Network::din_in_processing == din;
        Scheduler::destroyEvent(SYNC_EVENT_KIND, negotiating ? NETWORK_ASSIGN_KEY : din);
        break;
    }
    }
}

TimeSyncManager::SyncStep TimeSyncManager::advanceAttempt(unsigned long long din) {
    std::lock_guard<std::mutex> guard(lock_);
    SyncEntry& entry = entryLocked(din);
    if (!entry.running) {
        entry.in_sync = false;
        entry.running = true;
        return SyncStep::START;
    }
    if (entry.attempts < MAX_ATTEMPTS) {
        ++entry.attempts;
        entry.in_sync = false;
        return SyncStep::RETRY;
    }
    entries_.erase(keyOf(din));
    offsetsMoved();
    return SyncStep::GIVE_UP;
}

void TimeSyncManager::agree(unsigned long long din) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        SyncEntry& entry = entryLocked(din);
        entry.attempts = 0;
        entry.in_sync = true;
        entry.running = false;
    }
    Scheduler::destroyEvent(SYNC_EVENT_KIND, din);
}

void TimeSyncManager::expireSync(unsigned long long din) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(keyOf(din));
    if (it != entries_.end() && !it->second.in_sync) {
        entries_.erase(it);
        offsetsMoved();
    }
}

SyncEntry TimeSyncManager::getEntry(unsigned long long din) {
    std::lock_guard<std::mutex> guard(lock_);
    return entryLocked(din);
}

bool TimeSyncManager::hasEntry(unsigned long long din) const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.count(keyOf(din)) != 0;
}

void TimeSyncManager::removeEntry(unsigned long long din) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.erase(keyOf(din));
    offsetsMoved();
}

void TimeSyncManager::moveEntry(unsigned long long oldDin, unsigned long long newDin) {
    if (keyOf(oldDin) == keyOf(newDin)) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    offsetsMoved();
    auto it = entries_.find(keyOf(oldDin));
    if (it == entries_.end()) {
        entries_.erase(keyOf(newDin));
        return;
    }
    const SyncEntry moved = it->second;
    entries_.erase(it);
    entries_[keyOf(newDin)] = moved;
}

SyncEntry& TimeSyncManager::entryLocked(unsigned long long din) { return entries_[keyOf(din)]; }

// Every change of an offset moves the version on under the lock before the lock is let go,
// so a remembered offset of the current version is the entry's offset.
uint64_t TimeSyncManager::offsetOf(unsigned long long din) {
    const uint64_t key = keyOf(din);
    OffsetMemo& memo = lastOffset;
    if (memo.manager == this && memo.key == key && memo.version == offsetsVersion.load(std::memory_order_acquire)) {
        return static_cast<uint64_t>(memo.offset);
    }
    std::lock_guard<std::mutex> guard(lock_);
    memo = OffsetMemo{this, key, offsetsVersion.load(std::memory_order_acquire), entryLocked(din).offset};
    return static_cast<uint64_t>(memo.offset);
}
