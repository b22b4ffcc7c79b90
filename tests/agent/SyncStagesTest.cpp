// The three stages of the clock exchange as the agent handles them, under a clock the test
// moves: the responder's correction from stage 1, the initiator's verdict on stage 2 (with
// the retry and the time-out when the clocks still disagree) and the close of stage 3.
#include <gtest/gtest.h>

#include "AgentFixture.h"
#include "messages/DME_ATS.h"
#include "runtime/Scheduler.h"
#include "support/ManualClock.h"

namespace {

constexpr uint64_t kArrival = 1'000'000'000;

class SyncStages : public AgentFixture {
protected:
    // A stage message from origin stamped delta ms ahead of its arrival (behind if negative).
    void receiveStage(unsigned short stage, unsigned long long origin, int64_t delta) {
        DME_ATS message(LOCAL_DIN);
        message.setTypeset(stage);
        message.setOrigin(origin);
        message.setTimestamp(kArrival + static_cast<uint64_t>(delta));
        message.setRecvTimestamp(kArrival);
        receive(message);
    }

    SyncEntry entry(unsigned long long din) { return agent.timeSync().getEntry(din); }

    ManualClock clock{kArrival};
};

TEST_F(SyncStages, StageOneFromAKnownNodeCorrectsItsClockAndStartsTheExchange) {
    receiveStage(0x800A, PEER_DIN, 5000);
    EXPECT_EQ(entry(PEER_DIN).offset, 5000);  // first contact takes the whole difference
    EXPECT_TRUE(entry(PEER_DIN).running);
    EXPECT_EQ(stat(_ats_msg_decoded), 1);
    EXPECT_EQ(agent.timeSync().get_current_time_millis_synced(PEER_DIN), kArrival + 5000);
}

TEST_F(SyncStages, StageOneIsIgnoredFromAnUnknownNodeOrDuringAnotherNegotiation) {
    receiveStage(0x800A, STRANGER_DIN, 5000);
    EXPECT_FALSE(agent.timeSync().hasEntry(STRANGER_DIN));

    Network::network_in_negotiation = true;
    Network::din_in_processing = 3ull << 48;
    receiveStage(0x800A, PEER_DIN, 5000);
    EXPECT_FALSE(agent.timeSync().hasEntry(PEER_DIN));
    EXPECT_EQ(stat(_ats_msg_decoded), 0);

    Network::din_in_processing = PEER_DIN;  // the node under negotiation is heard
    receiveStage(0x800A, PEER_DIN, 5000);
    EXPECT_EQ(entry(PEER_DIN).offset, 5000);
}

TEST_F(SyncStages, StageTwoWithinMaxErrorCompletesTheExchange) {
    agent.setATSInSyncState(1, PEER_DIN);
    receiveStage(0x800B, PEER_DIN, -300);
    SyncEntry e = entry(PEER_DIN);
    EXPECT_TRUE(e.in_sync);
    EXPECT_FALSE(e.running);
    EXPECT_EQ(stat(_ats_sync_counter), 1);
    EXPECT_EQ(stat(_ats_delta_avg), -300);
    EXPECT_EQ(stat(_ats_msg_decoded), 1);  // the stage 3 could not leave: no driver
    EXPECT_EQ(events.events, std::vector<std::string>{"atsSyncCompleted " + std::to_string(PEER_DIN)});
    EXPECT_EQ(e.offset, 0);  // stage 2 corrects nothing
}

TEST_F(SyncStages, StageTwoOutsideMaxErrorRetriesAndTheTimeOutForgetsTheNode) {
    agent.setAtsMaxError(200);
    agent.setATSInSyncState(1, PEER_DIN);
    receiveStage(0x800B, PEER_DIN, 201);
    SyncEntry e = entry(PEER_DIN);
    EXPECT_FALSE(e.in_sync);
    EXPECT_TRUE(e.running);
    EXPECT_EQ(e.attempts, 1);
    EXPECT_EQ(stat(_ats_sync_counter), 0);
    EXPECT_TRUE(events.events.empty());

    clock.advance(5001);
    {
        Core::EngineGuard guard(agent.engineLock());
        Scheduler::checkForTimeout();
    }
    EXPECT_FALSE(agent.timeSync().hasEntry(PEER_DIN));
}

TEST_F(SyncStages, StageThreeClosesTheExchangeAndSetsTheNetworkOffsetUnderNegotiation) {
    struct Case {
        bool negotiating;
        int64_t oCapNet;
        bool netInSync;
    };
    for (const Case& c : {Case{false, 0, false}, Case{true, 250, true}}) {
        SCOPED_TRACE(c.negotiating);
        events.events.clear();
        Network::network_in_negotiation = c.negotiating;
        agent.setATSInSyncState(1, PEER_DIN);
        receiveStage(0x800C, PEER_DIN, -250);
        EXPECT_TRUE(entry(PEER_DIN).in_sync);
        EXPECT_FALSE(entry(PEER_DIN).running);
        EXPECT_EQ(agent.getLocalStatus()->oCap_net, c.oCapNet);
        EXPECT_EQ(agent.getLocalStatus()->net_in_sync, c.netInSync);
        EXPECT_EQ(stat(_ats_delta_avg), 250);
        EXPECT_EQ(events.events, std::vector<std::string>{"atsSyncCompleted " + std::to_string(PEER_DIN)});
    }
    EXPECT_EQ(stat(_ats_sync_counter), 2);
    EXPECT_EQ(stat(_ats_msg_decoded), 2);
}

}  // namespace
