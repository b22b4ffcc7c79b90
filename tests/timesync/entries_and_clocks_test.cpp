// The manager's clocks, entries keyed by user part, moving an entry to a node's new DIN,
// the max-error setting and the process-wide peer clock it installs.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "SyncFixture.h"
#include "runtime/PeerClock.h"

namespace {

constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

class EntriesAndClocksTest : public SyncFixture {};

TEST_F(EntriesAndClocksTest, ClocksAddOffsetsWithWrapAround) {
    clock.set(1'234'567);
    EXPECT_EQ(manager.get_current_time_millis(), 1'234'567u);
    EXPECT_EQ(manager.get_current_time_seconds(), 1234u);

    // The first synced reading for an unknown node creates its entry with no offset.
    EXPECT_EQ(manager.get_current_time_millis_synced(NODE_A), 1'234'567u);
    EXPECT_TRUE(manager.hasEntry(NODE_A));

    // With offset -5000 and the clock at 1000, the reading is 1000 - 5000, which wraps to 2^64 -
    // 4000, that is MAX - 3999.
    receiveAhead(NODE_A, -5000);
    clock.set(1000);
    EXPECT_EQ(manager.get_current_time_millis_synced(NODE_A), MAX - 3999);
    EXPECT_EQ(manager.correctRecvTimestamp(NODE_A), MAX - 3999);

    local.oCap_net = 250;
    EXPECT_EQ(manager.get_current_time_millis_net_synced(), 1250u);
    // 1000 - 1001 wraps to MAX; the network offset wraps the same way.
    local.oCap_net = -1001;
    EXPECT_EQ(manager.get_current_time_millis_net_synced(), MAX);

    EXPECT_EQ(TimeSyncManager::get_delta(7, 5), 2u);
    // get_delta is a plain unsigned difference, so 5 - 7 wraps to MAX - 1.
    EXPECT_EQ(TimeSyncManager::get_delta(5, 7), MAX - 1);
}

TEST_F(EntriesAndClocksTest, EntriesAreKeyedByTheUserPart) {
    // Both variants keep NODE_A's bits from 48 up: one replaces the temporal bits, the other
    // clears everything below bit 48, and both reach the entry made for NODE_A.
    const uint64_t sameNodeOtherTime = (NODE_A & ~Network::TEMPORAL_MASK) | 0xABCDEF;
    const uint64_t shortForm = NODE_A >> 48 << 48;
    receiveAhead(NODE_A, 5000);

    EXPECT_EQ(manager.getEntry(sameNodeOtherTime).offset, 5000);
    EXPECT_EQ(manager.getEntry(shortForm).offset, 5000);
    EXPECT_FALSE(manager.hasEntry(NODE_B));

    manager.removeEntry(shortForm);
    EXPECT_FALSE(manager.hasEntry(NODE_A));
    // Reading a removed entry gives the defaults: offset 0 and max delta 1.
    EXPECT_EQ(manager.getEntry(NODE_A).offset, 0);
    EXPECT_EQ(manager.getEntry(NODE_A).max_delta, 1u);
}

TEST_F(EntriesAndClocksTest, MovingFollowsANodeToItsNewUserPart) {
    struct Case {
        uint64_t from;
        uint64_t to;
        bool oldExists;
        bool newExists;
        int64_t newOffset;
        int64_t oldOffset;
    };
    // Each case starts with NODE_A at offset 5000 and its sync running; the expectations say which
    // keys have an entry afterwards and what offset each reads.
    const Case cases[] = {
        {NODE_A, NODE_B, false, true, 5000, 0},
        {NODE_A, NODE_A + 5, true, true, 5000, 5000},  // same user part: unchanged
        {NODE_B, NODE_A, false, false, 0, 0},          // nothing known about the old one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        TimeSyncManager fresh(local);
        DME_ATS message(TimeSyncManager::ATS_STAGE_1);
        message.setTimestamp(10'000);
        message.setRecvTimestamp(5000);
        fresh.processSyncMessage(message, NODE_A, TimeSyncManager::ATS_STAGE_1);
        fresh.setATSInSyncState(TimeSyncManager::SYNC_STARTED, NODE_A);

        fresh.moveEntry(c.from, c.to);

        EXPECT_EQ(fresh.hasEntry(c.from), c.oldExists);
        EXPECT_EQ(fresh.hasEntry(c.to), c.newExists);
        const SyncEntry moved = fresh.getEntry(c.to);
        EXPECT_EQ(moved.offset, c.newOffset);
        EXPECT_EQ(moved.running, c.newExists);
        EXPECT_EQ(fresh.getEntry(c.from).offset, c.oldOffset);
        // Clears the scheduler in each round, as TearDown does once for the fixture, before the
        // next fresh manager is built.
        Scheduler::clear();
    }
}

// A synced reading taken just before each change of the offset (its last value is remembered
// per thread) shows the change at once, and other threads see it too.
TEST_F(EntriesAndClocksTest, SyncedReadingsFollowEveryChangeOfTheOffset) {
    // Signed difference between the synced and the plain reading, so an offset behind reads as a
    // negative number.
    auto offsetNow = [&](uint64_t din) { return static_cast<int64_t>(manager.get_current_time_millis_synced(din) - clock.now()); };
    auto offsetElsewhere = [&](uint64_t din) {
        int64_t seen = 0;
        // Reads from a new thread, which has no remembered value of its own.
        std::thread other([&] { seen = offsetNow(din); });
        other.join();
        return seen;
    };
    EXPECT_EQ(offsetNow(NODE_A), 0);
    receiveAhead(NODE_A, 5000);
    EXPECT_EQ(offsetNow(NODE_A), 5000);
    EXPECT_EQ(offsetElsewhere(NODE_A), 5000);
    // A second difference of 100 is added whole, giving 5100.
    receiveAhead(NODE_A, 100);
    EXPECT_EQ(offsetNow(NODE_A), 5100);
    manager.moveEntry(NODE_A, NODE_B);
    EXPECT_EQ(offsetNow(NODE_A), 0);
    EXPECT_EQ(offsetNow(NODE_B), 5100);
    manager.removeEntry(NODE_B);
    EXPECT_EQ(offsetNow(NODE_B), 0);
    EXPECT_EQ(offsetElsewhere(NODE_B), 0);

    // NODE_A lost its entry in the move, so -3000 is a first contact and is taken whole.
    receiveAhead(NODE_A, -3000);
    manager.setATSInSyncState(TimeSyncManager::SYNC_STARTED, NODE_A);
    EXPECT_EQ(offsetNow(NODE_A), -3000);
    manager.expireSync(NODE_A);  // the exchange timed out: the entry and its offset go
    EXPECT_EQ(offsetNow(NODE_A), 0);
    Scheduler::clear();

    // Managers replacing each other at the same place in memory each read their own entries.
    for (int64_t delta : {1500, 2500, 3500}) {  // first contacts beyond max error: taken whole
        // Each round's manager may reuse the previous one's storage, so a stale value remembered
        // by this thread would show as the previous delta instead of 0.
        TimeSyncManager fresh(local);
        EXPECT_EQ(static_cast<int64_t>(fresh.get_current_time_millis_synced(NODE_A) - clock.now()), 0);
        DME_ATS message(TimeSyncManager::ATS_STAGE_1);
        message.setTimestamp(1'000'000'000 + static_cast<uint64_t>(delta));
        message.setRecvTimestamp(1'000'000'000);
        fresh.processSyncMessage(message, NODE_A, TimeSyncManager::ATS_STAGE_1);
        EXPECT_EQ(static_cast<int64_t>(fresh.get_current_time_millis_synced(NODE_A) - clock.now()), delta);
    }
}

TEST_F(EntriesAndClocksTest, MaxErrorDefaultsTo1000AndNeverGoesNegative) {
    EXPECT_EQ(manager.getMaxError(), 1000);
    // Any value that is not negative, up to INT_MAX, is kept as given.
    for (int value : {0, 1, 250, std::numeric_limits<int>::max()}) {
        manager.setMaxError(value);
        EXPECT_EQ(manager.getMaxError(), value);
    }
    // Negative values are stored as 0.
    for (int value : {-1, std::numeric_limits<int>::min()}) {
        manager.setMaxError(value);
        EXPECT_EQ(manager.getMaxError(), 0);
    }
}

TEST_F(EntriesAndClocksTest, PeerClockReadsTheInstalledManager) {
    // The fixture's manager is the installed peer clock, so PeerClock reads its offset for NODE_A.
    receiveAhead(NODE_A, 5000);
    EXPECT_EQ(PeerClock::syncedMillis(NODE_A), clock.now() + 5000);
    EXPECT_EQ(PeerClock::syncedMillis(NODE_B), clock.now());

    // Building a manager installs it, so the reading for NODE_A falls to the plain clock because
    // the new manager has no entry yet.
    auto newer = std::make_unique<TimeSyncManager>(local);
    EXPECT_EQ(PeerClock::syncedMillis(NODE_A), clock.now());
    DME_ATS message(TimeSyncManager::ATS_STAGE_1);
    message.setTimestamp(3000);
    newer->processSyncMessage(message, NODE_A, TimeSyncManager::ATS_STAGE_1);
    EXPECT_EQ(PeerClock::syncedMillis(NODE_A), clock.now() + 3000);

    {
        // A manager that is no longer the installed one leaves the newer one in place.
        TimeSyncManager older(local);
        // Puts newer back before older is destroyed, and older's destruction must then leave newer
        // installed.
        PeerClock::install(newer.get());
    }
    EXPECT_EQ(PeerClock::syncedMillis(NODE_A), clock.now() + 3000);

    // Once the installed manager is destroyed, readings carry no offset, even though the fixture's
    // manager still holds 5000 for NODE_A.
    newer.reset();
    EXPECT_EQ(PeerClock::syncedMillis(NODE_A), clock.now());
}

}  // namespace
