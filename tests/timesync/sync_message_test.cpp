// Clock messages: the offset correction (first contact, scaled differences), the error
// estimate, stage 2 that only resets it, and differences at the ends of the 64-bit range.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "SyncFixture.h"

namespace {

class SyncMessageTest : public SyncFixture {};

TEST_F(SyncMessageTest, FirstContactTakesTheWholeDifference) {
    EXPECT_EQ(receiveAhead(NODE_A, 5000), 2);

    const SyncEntry entry = manager.getEntry(NODE_A);
    EXPECT_EQ(entry.offset, 5000);
    EXPECT_EQ(entry.max_delta, 5000u);
    EXPECT_EQ(entry.epsilon, 2201u);
    EXPECT_EQ(entry.state, 2u);
    EXPECT_TRUE(entry.synced_once);
    EXPECT_EQ(manager.get_current_time_millis_synced(NODE_A), clock.now() + 5000);
}

TEST_F(SyncMessageTest, LaterDifferencesAreScaledByTheLargestSeen) {
    struct Case {
        std::vector<int64_t> deltas;
        int64_t offset;
        uint32_t maxDelta;
    };
    const Case cases[] = {
        {{5000, 100}, 5100, 5000},   // q = 0: the whole difference
        {{5000, -100}, 4900, 5000},
        {{500}, 400, 500},           // equal to max delta: q = 1, 0.8 of it
        {{1000}, 800, 1000},         // exactly max error is not a first contact
        {{1001}, 1001, 1001},        // just past it is
        {{-500}, -1000, 500},        // q = -1 gives the factor 1 - q = 2
        {{5000, 5000}, 9000, 5000},  // the offset is set: 0.8 of a repeated large difference
        {{0, 3000}, 3000, 3000},     // an offset still 0 after a first message: still a first contact
    };
    for (const Case& c : cases) {
        TimeSyncManager fresh(local);
        for (int64_t delta : c.deltas) {
            DME_ATS message(TimeSyncManager::ATS_STAGE_1);
            message.setTimestamp(1'000'000 + static_cast<uint64_t>(delta));
            message.setRecvTimestamp(1'000'000);
            fresh.processSyncMessage(message, NODE_B, TimeSyncManager::ATS_STAGE_1);
        }
        SCOPED_TRACE("last delta " + std::to_string(c.deltas.back()));
        EXPECT_EQ(fresh.getEntry(NODE_B).offset, c.offset);
        EXPECT_EQ(fresh.getEntry(NODE_B).max_delta, c.maxDelta);
    }
}

TEST_F(SyncMessageTest, ErrorEstimateUsesMaxErrorAndTheDifference) {
    receiveAhead(NODE_A, 5000);
    receiveAhead(NODE_A, 100);
    EXPECT_EQ(manager.getEntry(NODE_A).epsilon, 730u);

    manager.setMaxError(250);
    receiveAhead(NODE_A, 0);
    EXPECT_EQ(manager.getEntry(NODE_A).epsilon, 175u);
}

// A clock behind the sender's gives an estimate of the size of the difference, not one
// near 2^64 from reading the negative difference as unsigned.
TEST_F(SyncMessageTest, NegativeDifferenceKeepsAnEstimateOfItsSize) {
    receiveAhead(NODE_A, -5000);

    const SyncEntry entry = manager.getEntry(NODE_A);
    EXPECT_EQ(entry.offset, -5000);
    EXPECT_EQ(entry.epsilon, 801u);
    EXPECT_EQ(manager.get_current_time_millis_synced(NODE_A), clock.now() - 5000);
}

TEST_F(SyncMessageTest, StageTwoOnlyResetsTheEstimateToMaxError) {
    receiveAhead(NODE_A, 5000);
    manager.hasToSync(NODE_A, 40'000, 10'000);
    const SyncEntry before = manager.getEntry(NODE_A);
    manager.setMaxError(250);

    EXPECT_EQ(receive(NODE_A, TimeSyncManager::ATS_STAGE_2, 90'000, 10'000), 2);

    const SyncEntry after = manager.getEntry(NODE_A);
    EXPECT_EQ(after.epsilon, 250u);
    EXPECT_EQ(after.offset, before.offset);
    EXPECT_EQ(after.max_delta, before.max_delta);
    EXPECT_EQ(after.last_delta, before.last_delta);
    EXPECT_EQ(after.state, before.state);
    EXPECT_EQ(after.synced_once, before.synced_once);
}

TEST_F(SyncMessageTest, StageTwoOnAFreshEntryLeavesItUncorrected) {
    receive(NODE_A, TimeSyncManager::ATS_STAGE_2, 90'000, 10'000);

    const SyncEntry entry = manager.getEntry(NODE_A);
    EXPECT_EQ(entry.epsilon, 1000u);
    EXPECT_EQ(entry.offset, 0);
    EXPECT_EQ(entry.state, 0u);
    EXPECT_FALSE(entry.synced_once);
}

TEST_F(SyncMessageTest, DifferencesAtTheEndsOfTheRangeStayDefined) {
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    constexpr int64_t MIN64 = std::numeric_limits<int64_t>::min();
    constexpr int64_t MAX64 = std::numeric_limits<int64_t>::max();
    struct Case {
        uint64_t timestamp;
        uint64_t receiveTime;
        int64_t firstOffset;
        int64_t secondOffset;
        uint64_t epsilon;
        uint32_t maxDelta;
    };
    const Case cases[] = {
        // |INT64_MIN| has low 32 bits 0, so max delta stays 1 and the second correction
        // saturates at INT64_MIN; two of them wrap to 0.
        {0, 1ull << 63, MIN64, 0, 2767011721007595009u, 1},
        {MAX64, 0, MAX64, -1844674407370954753, 2767011721007596033u, 0xFFFFFFFFu},
        {MAX, 0, -2, -4, 700, 1},
        {0, MAX, 0, 0, 701, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.timestamp) + " received " + std::to_string(c.receiveTime));
        TimeSyncManager fresh(local);
        DME_ATS message(TimeSyncManager::ATS_STAGE_1);
        message.setTimestamp(c.timestamp);
        message.setRecvTimestamp(c.receiveTime);
        fresh.processSyncMessage(message, NODE_B, TimeSyncManager::ATS_STAGE_1);
        EXPECT_EQ(fresh.getEntry(NODE_B).offset, c.firstOffset);
        fresh.processSyncMessage(message, NODE_B, TimeSyncManager::ATS_STAGE_1);
        const SyncEntry entry = fresh.getEntry(NODE_B);
        EXPECT_EQ(entry.offset, c.secondOffset);
        EXPECT_EQ(entry.epsilon, c.epsilon);
        EXPECT_EQ(entry.max_delta, c.maxDelta);
    }
}

}  // namespace
