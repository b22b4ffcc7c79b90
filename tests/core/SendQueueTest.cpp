// The send queue's pass: a destination whose send fails is held back for the rest of the pass
// (its messages keep their order and the retry rule) while the messages for other destinations
// are sent in that same pass.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "messages/DDO.h"
#include "support/EngineNode.h"
#include "support/RawPeer.h"
#include "support/SocketTools.h"

namespace {

constexpr unsigned long long kGood = 7ull << 48;
constexpr unsigned long long kDead = 8ull << 48;

// Objects are told apart by their payload size.
void push(EngineNode& node, unsigned long long din, unsigned size) {
    std::vector<uint8_t> payload(size, 0x5A);
    DDO ddo(9);
    ddo.setPayload(payload.data(), size);
    ASSERT_EQ(node.api.push(din, &ddo), ERROR_NONE);
}

// Destination, payload size and retry counter of each queued message, in queue order.
std::vector<std::tuple<unsigned long long, unsigned, uint32_t>> queued(Core& core) {
    std::vector<std::tuple<unsigned long long, unsigned, uint32_t>> entries;
    core.forEachQueued([&](DME& m) {
        entries.emplace_back(m.getDestinationDin(), static_cast<unsigned>(m.getPayloadSize()), m.getRetryCounter());
    });
    return entries;
}

struct TwoPeers {
    TwoPeers() {
        node.enterNetworkMode();  // no clock exchange holds the objects back first
        node.map(kDead, "127.0.0.1:" + std::to_string(freeLoopbackPort()));  // nobody listens there
        node.api.setDDOPolicy(ddo_policy_retry_on_failure);
        node.api.setOptions(option_set_ddo_tx_buffer_size, 1u << 20);
    }

    EngineNode node;
    RawPeer good = node.mapListeningPeer(kGood);
};

}  // namespace

TEST(SendQueue, AFailingDestinationIsHeldBackWhileTheOthersAreSentInTheSamePass) {
    TwoPeers peers;
    ASSERT_TRUE(peers.node.ready);
    push(peers.node, kDead, 1);
    push(peers.node, kGood, 3);
    push(peers.node, kDead, 2);
    push(peers.node, kGood, 4);

    peers.node.agent.coreRun();

    // The failed one went behind the others (the retry rule); the later one for that node
    // was not tried in the pass and kept its place ahead of it.
    using Entry = std::tuple<unsigned long long, unsigned, uint32_t>;
    EXPECT_EQ(queued(peers.node.agent), (std::vector<Entry>{{kDead, 2, 0}, {kDead, 1, 1}}));
    ASSERT_TRUE(peers.good.accept());
    ASSERT_TRUE(peers.good.receiveHeader().has_value());
    for (unsigned size : {3u, 4u}) {
        ReceivedFrame frame = peers.good.receiveFrame();
        ASSERT_NE(frame.message, nullptr) << "object of " << size << " bytes";
        EXPECT_EQ(frame.message->getDestinationDin(), kGood);
        EXPECT_EQ(frame.payload.size(), size);
    }
}

// With the worker threads, the failing node is tried again after a back-off of its own until
// its tries are spent, while objects for the good node keep arriving in order.
TEST(SendQueue, AFailingDestinationBacksOffAloneUntilItsTriesAreSpent) {
    TwoPeers peers;
    ASSERT_TRUE(peers.node.ready);
    peers.node.agent.setMaxDDORetry(6);
    std::vector<delivery_failure_t> reasons;
    std::mutex reasonsLock;
    peers.node.api.setDeliveryFailureHandler([&](unsigned long long din, const DDO&, delivery_failure_t reason) {
        std::lock_guard<std::mutex> guard(reasonsLock);
        EXPECT_EQ(din, kDead);
        reasons.push_back(reason);
    });
    const delivery_statistics_t before = peers.node.api.getDeliveryStatistics();
    ASSERT_EQ(peers.node.agent.coreStartThreads(), ERROR_NONE);
    push(peers.node, kDead, 1);
    push(peers.node, kDead, 2);
    constexpr unsigned kObjects = 200;
    for (unsigned n = 0; n < kObjects; ++n) {
        push(peers.node, kGood, 10 + n);
    }

    ASSERT_TRUE(peers.good.accept());
    ASSERT_TRUE(peers.good.receiveHeader().has_value());
    for (unsigned n = 0; n < kObjects; ++n) {
        ReceivedFrame frame = peers.good.receiveFrame();
        ASSERT_NE(frame.message, nullptr) << "object " << n;
        EXPECT_EQ(frame.payload.size(), 10 + n);
    }
    // Waited for by their reports: a message being tried is out of the queue meanwhile, so an
    // empty queue does not yet mean its tries are over.
    auto reported = [&] {
        std::lock_guard<std::mutex> guard(reasonsLock);
        return reasons.size();
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reported() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(peers.node.agent.queuedCount(), 0u);
    peers.node.agent.coreStop();
    std::lock_guard<std::mutex> guard(reasonsLock);
    EXPECT_EQ(reasons, (std::vector<delivery_failure_t>{DELIVERY_RETRIES_EXHAUSTED, DELIVERY_RETRIES_EXHAUSTED}));
    delivery_statistics_t s = peers.node.api.getDeliveryStatistics();
    EXPECT_EQ(s.sent - before.sent, kObjects);
    EXPECT_EQ(s.retries_exhausted - before.retries_exhausted, 2u);
}
