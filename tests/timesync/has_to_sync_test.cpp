// Whether user data from a node calls for a new clock exchange: the error threshold, the
// smoothed estimate, and the rules for private nodes, masters and members of a network.
#include <cstdint>
#include <string>

#include "SyncFixture.h"

namespace {

// Local identities: no network yet, the master of its network, and a member that joined it.
constexpr uint64_t TEMPORAL_OWN = 0x500000;
constexpr uint64_t LOCAL_USER = 3ull << 48;
constexpr uint64_t REMOTE_OLDER = (9ull << 48) | (TEMPORAL_OWN - 1);
constexpr uint64_t REMOTE_NEWER = (10ull << 48) | (TEMPORAL_OWN + 1);
constexpr uint64_t REMOTE_PRIVATE = 11ull << 48;

enum class Role { PRIVATE, MASTER, MEMBER };

void setRole(node_info_t& local, Role role) {
    local.din = role == Role::PRIVATE ? LOCAL_USER : LOCAL_USER | TEMPORAL_OWN;
    local.sid = role == Role::MASTER ? (1ull << 48) | TEMPORAL_OWN : (1ull << 48) | (TEMPORAL_OWN - 7);
}

class HasToSyncTest : public SyncFixture {
protected:
    // User data from din whose stamp is distance ms off its arrival.
    bool check(uint64_t din, uint64_t distance) { return manager.hasToSync(din, 70'000 + distance, 70'000); }
};

TEST_F(HasToSyncTest, FalseWhileTheDifferenceIsWithinMaxError) {
    for (Role role : {Role::PRIVATE, Role::MASTER, Role::MEMBER}) {
        setRole(local, role);
        for (uint64_t distance : {0u, 1u, 999u, 1000u}) {
            SCOPED_TRACE("role " + std::to_string(static_cast<int>(role)) + " distance " + std::to_string(distance));
            TimeSyncManager fresh(local);
            EXPECT_FALSE(fresh.hasToSync(REMOTE_NEWER, 70'000 + distance, 70'000));
            EXPECT_FALSE(fresh.hasToSync(REMOTE_NEWER, 70'000, 70'000 + distance));
            EXPECT_EQ(fresh.getEntry(REMOTE_NEWER).last_delta, distance);
        }
    }
    setRole(local, Role::MASTER);
    EXPECT_TRUE(check(REMOTE_NEWER, 1001));
}

TEST_F(HasToSyncTest, FalseWhileTheEstimateCoversTheDifference) {
    setRole(local, Role::MASTER);
    receiveAhead(REMOTE_NEWER, 20'000);  // estimate 6701

    EXPECT_FALSE(check(REMOTE_NEWER, 1500));
    EXPECT_EQ(manager.getEntry(REMOTE_NEWER).epsilon, 5140u);
    EXPECT_TRUE(check(REMOTE_OLDER, 1500));
}

TEST_F(HasToSyncTest, RolesDecideOnceTheDifferenceIsTooLarge) {
    struct Case {
        Role role;
        uint64_t remote;
        bool syncedOnce;
        bool expected;
    };
    const Case cases[] = {
        {Role::PRIVATE, REMOTE_NEWER, false, true},
        {Role::PRIVATE, REMOTE_NEWER, true, false},
        {Role::PRIVATE, REMOTE_OLDER, true, false},
        {Role::MASTER, REMOTE_OLDER, true, true},
        {Role::MASTER, REMOTE_NEWER, false, true},
        {Role::MEMBER, REMOTE_OLDER, true, false},
        {Role::MEMBER, REMOTE_OLDER, false, true},
        {Role::MEMBER, REMOTE_NEWER, true, true},
        {Role::MEMBER, REMOTE_PRIVATE, true, true},  // no temporal part: never older
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("role " + std::to_string(static_cast<int>(c.role)) + " remote " + std::to_string(c.remote) +
                     (c.syncedOnce ? " synced once" : " never synced"));
        setRole(local, c.role);
        TimeSyncManager fresh(local);
        if (c.syncedOnce) {
            DME_ATS message(TimeSyncManager::ATS_STAGE_1);
            fresh.processSyncMessage(message, c.remote, TimeSyncManager::ATS_STAGE_1);
        }
        EXPECT_EQ(fresh.hasToSync(c.remote, 75'000, 70'000), c.expected);
    }
}

TEST_F(HasToSyncTest, OnlyTheLowWordsOfTheTimesAreCompared) {
    setRole(local, Role::MASTER);
    struct Case {
        uint64_t timestamp;
        uint64_t receiveTime;
        uint64_t distance;
    };
    const Case cases[] = {
        {(1ull << 32) + 5000, 0, 5000},
        {0, (5ull << 40) + 5000, 5000},
        {0x80000000u, 0, 0x80000000u},  // INT32_MIN apart: its magnitude, not sign-extended
        {0, 0x80000000u, 0x80000000u},
        {0xFFFFFFFFu, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.timestamp) + " received " + std::to_string(c.receiveTime));
        TimeSyncManager fresh(local);
        fresh.hasToSync(NODE_A, c.timestamp, c.receiveTime);
        EXPECT_EQ(fresh.getEntry(NODE_A).last_delta, c.distance);
    }
}

// With the difference read as unsigned, a first contact with a clock that is behind would
// leave an estimate near 5.5e18 and no difference could exceed it.
TEST_F(HasToSyncTest, ClockBehindDoesNotBlockLaterExchanges) {
    setRole(local, Role::MEMBER);
    receiveAhead(REMOTE_NEWER, -5000);

    EXPECT_TRUE(check(REMOTE_NEWER, 5000));
    EXPECT_EQ(manager.getEntry(REMOTE_NEWER).epsilon, 2060u);
}

}  // namespace
