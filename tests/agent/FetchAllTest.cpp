// Fetch-all on one node, with raw peers as its neighbours: which requests it answers and
// passes on (once per requester and request ID, until the request is forgotten), how
// answers are listed or forwarded, and the asking call itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "NeighbourPeers.h"
#include "runtime/Scheduler.h"
#include "support/ManualClock.h"
#include "support/SocketTools.h"

namespace {

constexpr unsigned short kRequest = 0x8016;
constexpr unsigned short kAnswer = 0x8017;
constexpr unsigned long long kNetwork = EngineNode::SID_USER;  // as a request carries it

const DME_FTC& asFetch(const ReceivedFrame& frame) { return static_cast<const DME_FTC&>(*frame.message); }

class FetchNode : public NeighbourPeers {
protected:
    // Sends the request from the left neighbour; whether the node answered it (through
    // the left neighbour, behind which the asker is) and passed it on to the right one.
    void expectHandled(const DME_FTC& request, bool handled, unsigned long long asker = 0) {
        asker = asker != 0 ? asker : request.getRequester();
        ASSERT_TRUE(left.sendFrame(request));
        if (!handled) {
            run();
            EXPECT_EQ(left.peekTypeset(), -1);
            EXPECT_EQ(right.peekTypeset(), -1);
            return;
        }
        ReceivedFrame answer = expectFrom(left, kAnswer);
        ASSERT_NE(answer.message, nullptr);
        const DME_FTC& reply = asFetch(answer);
        EXPECT_EQ(reply.getOrigin(), node.din());
        EXPECT_EQ(reply.getDestinationDin(), asker);
        EXPECT_EQ(reply.getRequester(), asker);
        EXPECT_EQ(reply.getSid(), request.getSid());
        EXPECT_EQ(reply.getRequestId(), request.getRequestId());
        EXPECT_EQ(reply.getTtl(), request.getTtl());
        ReceivedFrame passed = expectFrom(right, kRequest);
        ASSERT_NE(passed.message, nullptr);
        EXPECT_EQ(asFetch(passed).getTtl(), request.getTtl() - 1);
        EXPECT_EQ(asFetch(passed).getOrigin(), node.din());
        EXPECT_EQ(asFetch(passed).getDestinationDin(), kRight);
        EXPECT_EQ(asFetch(passed).getRequester(), asker);
        run();
        EXPECT_EQ(left.peekTypeset(), -1) << "nothing else, and never the request back";
        EXPECT_EQ(right.peekTypeset(), -1);
    }

    DME_FTC request(unsigned long long requester, unsigned long long sid, uint8_t ttl, uint8_t id) {
        return fetchMessage(kRequest, kLeft, node.din(), requester, sid, ttl, id);
    }
};

}  // namespace

TEST_F(FetchNode, RequestIsAnsweredAndPassedOnOnlyForThisNetworkWithHopsLeft) {
    struct Case {
        const char* what;
        unsigned long long requester, sid;
        uint8_t ttl;
        bool handled;
    };
    const Case cases[] = {
        {"no hops left", kAsker, kNetwork, 0, false},
        {"another network", kAsker, kNetwork + 1, 5, false},
        {"the full SID", kAsker, kNetwork << 48, 5, false},
        {"asked by this node", 0, kNetwork, 5, false},
        {"last hop", kAsker, kNetwork, 1, true},
        {"asked by the neighbour itself", kLeft, kNetwork, 5, true},
    };
    uint8_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectHandled(request(c.requester != 0 ? c.requester : node.din(), c.sid, c.ttl, id++), c.handled);
    }
}

TEST_F(FetchNode, SameRequestIsHandledOnceWhicheverWayItComes) {
    expectHandled(request(kAsker, kNetwork, 5, 7), true);
    EXPECT_TRUE(routedThrough(kAsker, kLeft));
    // The same request again, from either side, then another ID of the same asker.
    ASSERT_TRUE(right.sendFrame(fetchMessage(kRequest, kRight, node.din(), kAsker, kNetwork, 4, 7)));
    expectHandled(request(kAsker, kNetwork, 5, 7), false);
    expectHandled(request(kAsker, kNetwork, 5, 8), true);
    EXPECT_TRUE(node.agent.isFetchRequestCached(kAsker, 7));
    EXPECT_TRUE(node.agent.isFetchRequestCached(kAsker, 8));
}

TEST_F(FetchNode, RequestTheAskerSentStraightThroughANeighbourIsAnsweredThroughIt) {
    // The asker knows this node and sent its request here itself; the left neighbour only
    // forwarded it, so this node has never heard of the asker before.
    ASSERT_FALSE(node.agent.nodes().isKnown(kAsker));
    expectHandled(fetchMessage(kRequest, kAsker, node.din(), kAsker, kNetwork, 5, 21), true);
    EXPECT_TRUE(routedThrough(kAsker, kLeft));
}

TEST_F(FetchNode, AnsweredRequestIsForgottenAfterTenMinutes) {
    ManualClock clock(5000000);
    expectHandled(request(kAsker, kNetwork, 5, 77), true);
    clock.advance(600000 - 1);
    expectHandled(request(kAsker, kNetwork, 5, 77), false);
    clock.advance(1);
    run(std::chrono::milliseconds(50));
    EXPECT_FALSE(node.agent.isFetchRequestCached(kAsker, 77));
    expectHandled(request(kAsker, kNetwork, 5, 77), true);
}

TEST_F(FetchNode, ShortAskerIsCompletedOrTakenAsThatNodesNumber) {
    route(kAsker, kLeft);
    expectHandled(request(kAsker >> 48, kNetwork, 5, 3), true, kAsker);
    EXPECT_TRUE(node.agent.isFetchRequestCached(kAsker, 3));
    // A number no known node has still names a node, the one with that user part.
    const unsigned long long unknownNumber = 12;
    expectHandled(request(unknownNumber, kNetwork, 5, 3), true, unknownNumber << 48);
    EXPECT_TRUE(node.agent.isFetchRequestCached(unknownNumber << 48, 3));
}

TEST_F(FetchNode, AnswerForAnotherAskerIsForwardedToIt) {
    route(kAsker, kLeft);
    ASSERT_TRUE(right.sendFrame(fetchMessage(kAnswer, kRight, node.din(), kAsker, kNetwork, 3, 9)));
    ReceivedFrame frame = expectFrom(left, kAnswer);
    ASSERT_NE(frame.message, nullptr);
    EXPECT_EQ(frame.message->getDestinationDin(), kAsker);
    EXPECT_EQ(frame.message->getOrigin(), kRight);
}

TEST_F(FetchNode, AskingListsEachAnsweringNodeOnceInOrderOfFirstAnswer) {
    const unsigned long long far = 11ull << 48;
    size_t pending = Scheduler::count();
    node.api.setOptions(option_set_fetch_timeout, 1000);
    std::future<Vector<unsigned long long>> fetch =
        std::async(std::launch::async, [&] { return node.api.getAllNodes(kNetwork << 48); });
    ReceivedFrame fromLeft = left.receiveFrameOf(kRequest);
    ReceivedFrame fromRight = right.receiveFrameOf(kRequest);
    ASSERT_NE(fromLeft.message, nullptr);
    ASSERT_NE(fromRight.message, nullptr);
    const DME_FTC& asked = asFetch(fromLeft);
    EXPECT_EQ(asked.getSid(), kNetwork);
    EXPECT_EQ(asked.getTtl(), 5);
    EXPECT_EQ(asked.getRequester(), node.din());
    EXPECT_EQ(asFetch(fromRight).getRequestId(), asked.getRequestId());
    uint8_t id = asked.getRequestId();

    auto answer = [&](RawPeer& via, unsigned long long from, uint8_t requestId) {
        ASSERT_TRUE(via.sendFrame(fetchMessage(kAnswer, from, node.din(), node.din(), kNetwork, 4, requestId)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    answer(right, kRight, id);
    answer(left, far, id);                          // a node behind the left neighbour
    answer(left, kLeft, static_cast<uint8_t>(id + 1));  // an answer to some other request
    answer(right, kRight, id);                      // a second path
    answer(left, kLeft, id);
    ASSERT_EQ(fetch.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    Vector<unsigned long long> listed = fetch.get();
    EXPECT_EQ(std::vector<unsigned long long>(listed.begin(), listed.end()),
              (std::vector<unsigned long long>{kRight, far, kLeft}));
    EXPECT_EQ(Scheduler::count(), pending);
}

TEST_F(FetchNode, AskingAgainNeverReusesARequestIdTheNetworkStillRemembers) {
    // With the clock standing still every request would get the same ID, which the other
    // nodes ignore for ten minutes once they have answered it.
    ManualClock clock(7000000);
    auto askOnce = [&] {
        node.api.getAllNodes(kNetwork << 48, [] { return false; });
        ReceivedFrame frame = left.receiveFrameOf(kRequest);
        return frame.message ? int(asFetch(frame).getRequestId()) : -1;
    };
    std::vector<int> ids;
    for (int round = 0; round < 40; ++round) {
        ids.push_back(askOnce());
        ASSERT_NE(ids.back(), -1);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), ids.back()), 1) << "round " << round;
    }
    // Whole multiples of 256 ms keep the clock's low byte, from which a request ID starts.
    clock.advance((FetchList::REQUEST_MEMORY_MS + 5000) / 256 * 256 + 256);
    EXPECT_EQ(askOnce(), ids.front()) << "forgotten by now";
}

TEST(FetchAll, NodeThatKnowsNoOtherNodeGetsAnEmptyListAfterOneTimeOut) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.setOptions(option_set_fetch_timeout, 200);
    size_t pending = Scheduler::count();
    std::future<Vector<unsigned long long>> fetch;  // outlives the clock, so a fault cannot hang it
    ManualClock clock(3000000);
    fetch = std::async(std::launch::async, [&] { return node.api.getAllNodes(node.sid()); });
    ASSERT_TRUE(waitUntil([&] {
        Core::EngineGuard guard(node.agent.engineLock());
        return Scheduler::count() == pending + 1;
    }));
    clock.advance(199);
    EXPECT_EQ(fetch.wait_for(kQuiet), std::future_status::timeout) << "ended before its time-out";
    clock.advance(1);
    ASSERT_EQ(fetch.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_TRUE(fetch.get().empty());
    EXPECT_EQ(Scheduler::count(), pending);
}

TEST(FetchAll, TimeOutOfZeroStillEnds) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.setOptions(option_set_fetch_timeout, 0);
    std::future<Vector<unsigned long long>> fetch =
        std::async(std::launch::async, [&] { return node.api.getAllNodes(node.sid()); });
    ASSERT_EQ(fetch.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_TRUE(fetch.get().empty());
}

TEST(FetchAll, AskingGivenUpEarlyLeavesNothingPending) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.setOptions(option_set_fetch_timeout, 600000);
    size_t pending = Scheduler::count();
    int asked = 0;
    EXPECT_TRUE(node.api.getAllNodes(node.sid(), [&asked] { return ++asked < 3; }).empty());
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(Scheduler::count(), pending);
    node.api.setOptions(option_set_fetch_timeout, 50);
    EXPECT_TRUE(node.api.getAllNodes(node.sid()).empty());
}
