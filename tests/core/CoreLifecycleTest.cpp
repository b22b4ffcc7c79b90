// The engine's lifecycle: states and their transitions, the worker threads, stopping and
// halting, event 1005, and the send queue's retry rule.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "agent/Agent.h"
#include "messages/DME_USR.h"
#include "nodes/OrvoNode.h"
#include "runtime/Scheduler.h"
#include "support/EngineNode.h"
#include "support/ManualClock.h"

namespace {

constexpr unsigned long long kPeer = 7ull << 48;

// A queued message that counts its own release (the count outlives the test's frame, since
// the engine may release what is left in its queue at process exit).
class TrackedMessage : public DME_USR {
public:
    TrackedMessage(std::shared_ptr<int> released, unsigned long long destination)
        : DME_USR(destination, 0x0100), released_(std::move(released)) {}
    ~TrackedMessage() override { ++*released_; }

private:
    std::shared_ptr<int> released_;
};

// Two messages queued for kPeer, the first ahead of the second; the queue owns them.
struct TwoQueued {
    explicit TwoQueued(Core& core)
        : released(std::make_shared<int>(0)),
          first(new TrackedMessage(released, kPeer)),
          second(new TrackedMessage(released, kPeer)) {
        core.queueDME(first);
        core.queueDME(second);
    }

    std::shared_ptr<int> released;
    TrackedMessage* first;
    TrackedMessage* second;
};

std::vector<DME*> queueOrder(Core& core) {
    std::vector<DME*> order;
    core.forEachQueued([&](DME& m) { order.push_back(&m); });
    return order;
}

// Runs engine steps until the queue is empty (at most 100); the number of sends it took.
int stepsUntilQueueEmpty(Core& core) {
    int steps = 0;
    while (core.queuedCount() != 0 && steps < 100) {
        EXPECT_EQ(core.coreRun(), ERROR_CHANNEL_FAILURE);
        ++steps;
    }
    return steps;
}

}  // namespace

TEST(CoreLifecycle, NewEngineIsStoppedAndRefusesToRun) {
    Agent& agent = *Agent::instance();
    EXPECT_EQ(agent.getCoreState(), CORE_STOPPED);
    EXPECT_EQ(agent.coreRun(), ERROR_CORE_STOPPED);
    EXPECT_EQ(agent.getCoreState(), CORE_STOPPED);
}

TEST(CoreLifecycle, InitMovesToReadyAndIsRefusedOnceInAFormedNetwork) {
    Agent& agent = *Agent::instance();
    EXPECT_EQ(agent.coreInit(1ull << 48, 2ull << 48), ERROR_NONE);
    EXPECT_EQ(agent.getCoreState(), CORE_READY);

    // Without a temporal part in the SID the identity may still change.
    EXPECT_EQ(agent.coreInit(3ull << 48, 4ull << 48), ERROR_NONE);
    EXPECT_EQ(agent.getLocalStatus()->sid, 3ull << 48);
    EXPECT_EQ(agent.coreInit((3ull << 48) | 0x123, (4ull << 48) | 0x456), ERROR_NONE);
    EXPECT_EQ(agent.getCoreState(), CORE_READY);

    EXPECT_EQ(agent.coreInit(5ull << 48, 6ull << 48), ERROR_CORE_ALREADY_INITIALIZED);
    EXPECT_EQ(agent.getLocalStatus()->sid, (3ull << 48) | 0x123);
    EXPECT_EQ(agent.getLocalStatus()->din, (4ull << 48) | 0x456);
}

TEST(CoreLifecycle, SecondThreadStartIsRefusedWhileRunning) {
    Agent& agent = *Agent::instance();
    EXPECT_EQ(agent.coreStartThreads(), ERROR_NONE);
    EXPECT_EQ(agent.coreStartThreads(), ERROR_THREADS_ALREADY_STARTED);
    EXPECT_EQ(agent.getCoreState(), CORE_RUNNING);
    EXPECT_EQ(agent.coreStop(), ERROR_NONE);
    EXPECT_EQ(agent.getCoreState(), CORE_STOPPED);
    EXPECT_FALSE(agent.threadsStarted());
}

TEST(CoreLifecycle, RunStepStopsTheWorkerThreadsAndKeepsRunning) {
    EngineNode node(false);
    ASSERT_TRUE(node.ready);
    ASSERT_EQ(node.agent.coreStartThreads(), ERROR_NONE);
    EXPECT_EQ(node.agent.coreRun(), ERROR_NONE);
    EXPECT_FALSE(node.agent.threadsStarted());
    EXPECT_EQ(node.agent.getCoreState(), CORE_RUNNING);
    // The threads are gone for good: they can be started again.
    EXPECT_EQ(node.agent.coreStartThreads(), ERROR_NONE);
}

TEST(CoreLifecycle, StopForgetsEveryKnownNode) {
    Agent& agent = *Agent::instance();
    agent.coreInit(1ull << 48, 2ull << 48);
    for (unsigned long long user : {7ull, 8ull, 9ull}) {
        ASSERT_EQ(agent.addNode(user << 48), ERROR_NONE);
    }
    ASSERT_EQ(agent.nodes().size(), 3u);
    ASSERT_EQ(agent.coreStartThreads(), ERROR_NONE);

    EXPECT_EQ(agent.coreStop(), ERROR_NONE);
    EXPECT_EQ(agent.nodes().size(), 0u);
    EXPECT_EQ(agent.getCoreState(), CORE_STOPPED);
    EXPECT_FALSE(agent.threadsStarted());
}

TEST(CoreLifecycle, HaltEndsHaltedAndStillRunsSteps) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.map(kPeer);
    ASSERT_EQ(node.agent.coreStartThreads(), ERROR_NONE);

    EXPECT_EQ(node.agent.coreHalt(), ERROR_NONE);
    EXPECT_EQ(node.agent.getCoreState(), CORE_HALTED);
    EXPECT_FALSE(node.agent.threadsStarted());
    EXPECT_FALSE(node.agent.nodes().isKnown(kPeer));
    EXPECT_EQ(node.agent.coreRun(), ERROR_NONE);
}

TEST(CoreLifecycle, SyncCompletedTriggersSchedulerKindZeroWithoutHandler) {
    struct Flag : scheduler_interface {
        explicit Flag(bool& ran) : scheduler_interface(0), ran_(ran) {}
        void function() override { ran_ = true; }
        bool& ran_;
    };
    Agent& agent = *Agent::instance();
    ASSERT_EQ(agent.getEventHandler(), nullptr);
    bool ran = false;
    Scheduler::scheduleEvent(std::make_unique<Flag>(ran), 0, 77);

    EXPECT_EQ(agent.triggerEvent(EVENT_NODE_STATE_RECEIVED, 5, 0, 0), 0);
    EXPECT_FALSE(ran);
    EXPECT_EQ(agent.triggerEvent(EVENT_ATS_SYNC_COMPLETED, 5, 0, 0), 0);
    EXPECT_TRUE(ran);
}

// Without a driver every send fails (11): how often a failing message is tried before the
// queue lets it go, by policy and maximum retry.
TEST(CoreQueueRule, FailingMessageIsTriedAsOftenAsThePolicyAllows) {
    struct Case {
        ddo_policy_t policy;
        uint32_t maxRetry;
        int sends;
    };
    const Case cases[] = {
        {ddo_policy_skip_on_failure, 10, 1},
        {ddo_policy_retry_on_failure, 3, 4},
        {ddo_policy_retry_on_failure, 15, 16},
        {ddo_policy_exponential_backoff_retry_on_failure, 3, 4},
    };
    EngineNode node(false);
    ASSERT_TRUE(node.ready);
    for (const Case& c : cases) {
        node.api.setDDOPolicy(c.policy);
        node.agent.setMaxDDORetry(c.maxRetry);
        auto released = std::make_shared<int>(0);
        node.agent.queueDME(new TrackedMessage(released, kPeer));

        EXPECT_EQ(stepsUntilQueueEmpty(node.agent), c.sends) << "policy " << c.policy << " max " << c.maxRetry;
        EXPECT_EQ(*released, 1);
    }
}

TEST(CoreQueueRule, RetriedMessageMovesBehindTheOthersAndAloneStaysAtTheHead) {
    EngineNode node(false);
    ASSERT_TRUE(node.ready);
    node.api.setDDOPolicy(ddo_policy_retry_on_failure);
    TwoQueued queued(node.agent);

    EXPECT_EQ(node.agent.coreRun(), ERROR_CHANNEL_FAILURE);
    EXPECT_EQ(queueOrder(node.agent), (std::vector<DME*>{queued.second, queued.first}));
    EXPECT_EQ(queued.first->getRetryCounter(), 1u);

    ASSERT_TRUE(node.agent.dropDME(queued.second));
    std::unique_ptr<DME> taken(queued.second);
    EXPECT_EQ(node.agent.coreRun(), ERROR_CHANNEL_FAILURE);
    EXPECT_EQ(queueOrder(node.agent), std::vector<DME*>{queued.first});
    EXPECT_EQ(queued.first->getRetryCounter(), 2u);
    EXPECT_EQ(*queued.released, 0);
}

TEST(CoreQueueRule, DeferredMessageKeepsItsPlaceAndCounter) {
    ManualClock clock(1000000);
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.setDDOPolicy(ddo_policy_exponential_backoff_retry_on_failure);
    node.api.map(kPeer);
    node.agent.getNode(kPeer)->calculateNextRetryTime();
    TwoQueued queued(node.agent);

    EXPECT_EQ(node.agent.coreRun(), ORVO_SEND_DEFERRED);
    EXPECT_EQ(node.agent.coreRun(), ORVO_SEND_DEFERRED);
    EXPECT_EQ(queueOrder(node.agent), (std::vector<DME*>{queued.first, queued.second}));
    EXPECT_EQ(queued.first->getRetryCounter(), 0u);

    // Once the back-off has run out the message is sent (and fails: the node has no channel).
    clock.advance(OrvoNode::FIRST_RETRY_DELAY_MS + 1);
    EXPECT_NE(node.agent.coreRun(), ORVO_SEND_DEFERRED);
    EXPECT_EQ(queueOrder(node.agent), (std::vector<DME*>{queued.second, queued.first}));
    EXPECT_EQ(queued.first->getRetryCounter(), 1u);
    EXPECT_EQ(*queued.released, 0);
}
