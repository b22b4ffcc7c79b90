// Queued user data on a node whose peer cannot be reached: an object held back for the clock
// exchange waits for it (each exchange started costs one try), and every object given up
// returns its share of the transmit budget.
#include <gtest/gtest.h>

#include <string>

#include "AgentFixture.h"
#include "drivers/URI.h"
#include "support/ManualClock.h"
#include "support/SocketTools.h"

namespace {

constexpr unsigned long long kUnreachable = 3ull << 48;

class QueuedData : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        URI own(_LINK_INET4, ("127.0.0.1:" + std::to_string(freeLoopbackPort())).c_str());
        ASSERT_EQ(agent.addDriver(&own), ERROR_NONE);
        // Nothing listens there: every connection attempt is refused.
        URI nowhere(_LINK_INET4, ("127.0.0.1:" + std::to_string(freeLoopbackPort())).c_str());
        ASSERT_EQ(agent.addNode(kUnreachable, &nowhere), ERROR_NONE);
    }

    orvo_error_t pushSmall() {
        DDO ddo(1);
        const uint8_t payload[4] = {1, 2, 3, 4};
        ddo.setPayload(payload, sizeof payload);
        return agent.queueUserDDO(kUnreachable, ddo);
    }

    ManualClock clock{1'000'000};
};

TEST_F(QueuedData, ObjectWaitsForTheClockExchangeAndIsGivenUpWhenItsTriesAreSpent) {
    struct Case {
        ddo_policy_t policy;
        uint32_t maxRetry;
        int exchangesWaited;
    };
    const Case cases[] = {{ddo_policy_skip_on_failure, 10, 1}, {ddo_policy_retry_on_failure, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        agent.getLocalStatus()->ddo_policy = c.policy;
        agent.setMaxDDORetry(c.maxRetry);
        ASSERT_EQ(pushSmall(), ERROR_NONE);
        EXPECT_EQ(agent.coreRun(), ERROR_ATS_NOT_SYNCED);  // starts the exchange
        EXPECT_TRUE(agent.timeSync().getEntry(kUnreachable).running);
        EXPECT_EQ(agent.coreRun(), ERROR_ATS_NOT_SYNCED);  // waits: costs nothing
        EXPECT_EQ(agent.queuedCount(), 1u);

        int waited = 0;
        while (agent.queuedCount() != 0 && waited < 20) {
            clock.advance(5001);  // the running exchange times out; the next send starts one
            agent.coreRun();
            ++waited;
        }
        EXPECT_EQ(waited, c.exchangesWaited);
        EXPECT_EQ(stat(_cor_tx_buffer_size), 0);
        EXPECT_EQ(stat(_cor_tx_buffer_count), 0);
        clock.advance(5001);
        agent.coreRun();  // the last exchange started ends too
    }
}

TEST_F(QueuedData, ObjectsThatFailToLeaveGiveTheirBudgetBack) {
    agent.setATSInSyncState(2, kUnreachable);  // clocks agree: the send itself fails
    // 20 objects of 80 bytes would exceed the 1024-byte budget if failures kept theirs.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(pushSmall(), ERROR_NONE);
        EXPECT_NE(agent.coreRun(), ERROR_NONE);
        EXPECT_EQ(agent.queuedCount(), 0u);
    }
    EXPECT_EQ(stat(_cor_tx_buffer_size), 0);
    EXPECT_EQ(stat(_cor_dme_sended), 0);
}

TEST_F(QueuedData, ObjectsPushedToTheNodeItselfGiveTheirBudgetBack) {
    const unsigned long long own = agent.getLocalStatus()->din;
    if (!agent.nodes().isKnown(own)) {
        ASSERT_EQ(agent.addNode(own), ERROR_NONE);
    }
    DDO ddo(1);
    const uint8_t payload[4] = {1, 2, 3, 4};
    ddo.setPayload(payload, sizeof payload);
    // As above: 20 objects would exceed the budget if each delivery kept its share.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(agent.queueUserDDO(own, ddo), ERROR_NONE);
        EXPECT_EQ(agent.coreRun(), ERROR_NONE);
        EXPECT_EQ(agent.queuedCount(), 0u);
    }
    unsigned available = 0;
    EXPECT_EQ(agent.availablesPull(own, available), ERROR_NONE);
    EXPECT_EQ(available, 20u);
    EXPECT_EQ(stat(_cor_tx_buffer_size), 0);
    EXPECT_EQ(stat(_cor_tx_buffer_count), 0);
}

}  // namespace
