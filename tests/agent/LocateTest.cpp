// Locate on one node, with raw peers as its neighbours: who the request goes on to and with
// what hop budget, who answers, how the answer is measured on its way back, and the search
// itself (which runs the threadless engine while it waits).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "NeighbourPeers.h"
#include "support/ManualClock.h"

namespace {

// Typeset the tests put on locate requests; locateMessage stamps it, and expectFrom and
// receiveFrameOf match incoming frames on it.
constexpr unsigned short kRequest = 0x8002;
constexpr unsigned short kAnswer = 0x8003;
// Link mask bit of the INET4 link that the raw neighbours use; in the cases below, every answer
// the node sends or forwards has it set in its link mask.
constexpr uint32_t kInet4Bit = 1u << _LINK_INET4;

// Callers check frame.message for null first; the cast holds only for frames matched on kRequest
// or kAnswer, which carry a DME_LCT.
const DME_LCT& asLocate(const ReceivedFrame& frame) { return static_cast<const DME_LCT&>(*frame.message); }

using LocateNode = NeighbourPeers;

}  // namespace

// One request per policy, from the left neighbour, for kStranger (a node the node does not know),
// with a hop budget of 5. Under the trusting policies it must reach the right neighbour with 4.
TEST_F(LocateNode, RequestsAreProcessedOnlyWhenRoutedRequestsAreTrusted) {
    struct Case {
        accept_request_policy_t policy;
        bool passedOn;
    };
    const Case cases[] = {
        {trust_mapped_and_same_network, false},
        {static_cast<accept_request_policy_t>(4), true},
        {trust_mapped_and_routed, true},
        {trust_mapped_and_routed_and_same_network, true},
        {trust_all, true},
    };
    for (const Case& c : cases) {
        node.api.setAcceptRequestsLevel(c.policy);
        // The left neighbour is itself the requester here, so only trust in routed requests
        // decides whether the request is passed on.
        ASSERT_TRUE(left.sendFrame(locateMessage(kRequest, kLeft, node.din(), kLeft, kStranger, 5)));
        if (c.passedOn) {
            ReceivedFrame frame = expectFrom(right, kRequest);
            ASSERT_NE(frame.message, nullptr) << c.policy;
            EXPECT_EQ(asLocate(frame).getTtl(), 4) << c.policy;
        } else {
            // run() lets the engine handle the frame before the check; without it, peekTypeset
            // could see an empty queue only because nothing had been processed yet.
            run();
            EXPECT_EQ(right.peekTypeset(), -1) << c.policy;
        }
    }
    // Under no policy does the request go back to the neighbour that brought it.
    EXPECT_EQ(left.peekTypeset(), -1);
}

TEST_F(LocateNode, RequestGoesOnWithOneHopLessAndNeverBackTheWayItCame) {
    struct Case {
        uint8_t ttl;
        int passedOnTtl;  // -1: dropped
    };
    // Traces: 5 goes on as 4; 1 still goes on, as 0; 0 is dropped, so nothing reaches the right
    // neighbour.
    const Case cases[] = {{5, 4}, {1, 0}, {0, -1}};
    for (const Case& c : cases) {
        // The asker sits behind the left neighbour, which brings its request.
        ASSERT_TRUE(left.sendFrame(locateMessage(kRequest, kLeft, node.din(), kAsker, kStranger, c.ttl)));
        if (c.passedOnTtl < 0) {
            run();
            EXPECT_EQ(right.peekTypeset(), -1);
            continue;
        }
        ReceivedFrame frame = expectFrom(right, kRequest);
        ASSERT_NE(frame.message, nullptr) << int(c.ttl);
        const DME_LCT& passed = asLocate(frame);
        EXPECT_EQ(passed.getTtl(), c.passedOnTtl);
        // Passing on rewrites origin and destination to this node and the next neighbour, but
        // requester and target keep the asker's values.
        EXPECT_EQ(passed.getOrigin(), node.din());
        EXPECT_EQ(passed.getDestinationDin(), kRight);
        EXPECT_EQ(passed.getRequester(), kAsker);
        EXPECT_EQ(passed.getTarget(), kStranger);
        // The node learnt where the asker is: behind the neighbour that brought the request.
        EXPECT_TRUE(routedThrough(kAsker, kLeft));
    }
    // After all cases, run() drains the engine so that any late or duplicate frame would show up
    // on either side.
    run();
    EXPECT_EQ(left.peekTypeset(), -1);
    EXPECT_EQ(right.peekTypeset(), -1);
}

// The node already knows the target (its right neighbour), so it sends an answer straight to the
// target instead of a request, and still lowers the budget from 5 to 4.
TEST_F(LocateNode, NodeThatKnowsTheTargetAnswersInsteadOfPassingOn) {
    ASSERT_TRUE(left.sendFrame(locateMessage(kRequest, kLeft, node.din(), kAsker, kRight, 5)));
    ReceivedFrame frame = expectFrom(right, kAnswer);
    ASSERT_NE(frame.message, nullptr);
    const DME_LCT& answer = asLocate(frame);
    EXPECT_EQ(answer.getOrigin(), node.din());
    EXPECT_EQ(answer.getDestinationDin(), kRight);
    EXPECT_EQ(answer.getRequester(), kAsker);
    EXPECT_EQ(answer.getTarget(), kRight);
    EXPECT_EQ(answer.getTtl(), 4);
    EXPECT_TRUE(routedThrough(kAsker, kLeft));
    run();
    EXPECT_EQ(left.peekTypeset(), -1);
    EXPECT_EQ(right.peekTypeset(), -1);
}

TEST_F(LocateNode, ShortTargetIsCompletedAgainstTheKnownNodes) {
    // kRight >> 48 keeps only the top 16 bits of the DIN; the node completes it from its known
    // nodes, and the answer carries the full kRight.
    ASSERT_TRUE(left.sendFrame(locateMessage(kRequest, kLeft, node.din(), kLeft, kRight >> 48, 5)));
    ReceivedFrame frame = expectFrom(right, kAnswer);
    ASSERT_NE(frame.message, nullptr);
    EXPECT_EQ(asLocate(frame).getTarget(), kRight);
}

// This node is the target here. The answer comes back out of the left neighbour, addressed to
// whichever node set the origin, whether the node knows it or not.
TEST_F(LocateNode, LocatedNodeSendsTheAnswerBackToTheNodeThatKnewIt) {
    // The node that knew this one is the left neighbour, or a node behind it that this one
    // has never heard of.
    for (unsigned long long knewIt : {kLeft, kStranger}) {
        // Origin is knewIt and target is this node's own DIN, with a hop budget of 4.
        ASSERT_TRUE(left.sendFrame(locateMessage(kAnswer, knewIt, node.din(), kAsker, node.din(), 4)));
        ReceivedFrame frame = expectFrom(left, kAnswer);
        ASSERT_NE(frame.message, nullptr) << knewIt;
        const DME_LCT& answer = asLocate(frame);
        EXPECT_EQ(answer.getOrigin(), node.din());
        EXPECT_EQ(answer.getDestinationDin(), knewIt);
        // The located node's answer carries only the INET4 bit, since no hop has been measured
        // yet.
        EXPECT_EQ(answer.getLinkMask(), kInet4Bit);
        EXPECT_TRUE(routedThrough(kAsker, kLeft));
    }
    run();
    EXPECT_EQ(right.peekTypeset(), -1);
}

// A request that arrives at its own target becomes an answer addressed to kLeft, the neighbour
// that delivered it, not to the requester kAsker.
TEST_F(LocateNode, RequestThatReachesTheTargetItselfIsAnsweredThroughTheNeighbourThatBroughtIt) {
    ASSERT_TRUE(left.sendFrame(locateMessage(kRequest, kLeft, node.din(), kAsker, node.din(), 5)));
    ReceivedFrame frame = expectFrom(left, kAnswer);
    ASSERT_NE(frame.message, nullptr);
    const DME_LCT& answer = asLocate(frame);
    EXPECT_EQ(answer.getTarget(), node.din());
    EXPECT_EQ(answer.getDestinationDin(), kLeft);
    EXPECT_EQ(answer.getLinkMask(), kInet4Bit);
    run();
    EXPECT_EQ(right.peekTypeset(), -1);
}

TEST_F(LocateNode, AnswerOnItsWayBackIsMeasuredAndForwardedToTheAsker) {
    struct Case {
        // Signed, so a negative age puts the stamp after the clock's reading.
        int64_t stampAge;  // milliseconds the answer's stamp lies before its arrival
        uint32_t pathDelay, pathRate, linkMask;  // as the answer arrives
        uint32_t delay, rate, mask;               // as it is forwarded
    };
    // Delay is the larger of the incoming path delay and the transit time (negative transit is
    // taken as 0). Rate is the smaller of the incoming path rate and 55000 divided by the transit,
    // with the transit taken as at least 1. For example, 11 ms gives 55000/11 = 5000; path rate
    // 40000 over 2 ms gives min(40000, 27500); BLE is OR-ed into the forwarded mask.
    const Case cases[] = {
        {0, 0, DME_LCT::RATE_UNMEASURED, 0, 0, 55000, kInet4Bit},  // no transit time counts as 1 ms
        {1, 0, DME_LCT::RATE_UNMEASURED, 0, 1, 55000, kInet4Bit},
        {11, 0, DME_LCT::RATE_UNMEASURED, 0, 11, 5000, kInet4Bit},
        {-5, 0, DME_LCT::RATE_UNMEASURED, 0, 0, 55000, kInet4Bit},  // a stamp from the future
        {11, 20, 1000, 1u << _LINK_BLE, 20, 1000, kInet4Bit | (1u << _LINK_BLE)},  // the worst hop stays
        {2, 1, 40000, 0, 2, 27500, kInet4Bit},
    };
    // A frozen clock makes each stamp age exact, on the assumption that the node reads this clock.
    ManualClock clock(1000000);
    // Without this route the answer would have nowhere to go, as the next test shows.
    route(kAsker, kLeft);
    for (const Case& c : cases) {
        DME_LCT answer = locateMessage(kAnswer, kRight, node.din(), kAsker, kRight, 3);
        // Signed arithmetic, so that the case with age -5 produces a stamp 5 ms ahead of now.
        answer.setTimestamp(static_cast<uint64_t>(static_cast<int64_t>(clock.now()) - c.stampAge));
        answer.setPathDelay(c.pathDelay);
        answer.setPathRate(c.pathRate);
        answer.setLinkMask(c.linkMask);
        ASSERT_TRUE(right.sendFrame(answer));
        ReceivedFrame frame = expectFrom(left, kAnswer);
        ASSERT_NE(frame.message, nullptr) << c.stampAge;
        const DME_LCT& forwarded = asLocate(frame);
        EXPECT_EQ(forwarded.getDestinationDin(), kAsker);
        // Unlike a request that is passed on, a forwarded answer keeps the origin of the node that
        // made it.
        EXPECT_EQ(forwarded.getOrigin(), kRight);
        EXPECT_EQ(forwarded.getPathDelay(), c.delay) << c.stampAge;
        EXPECT_EQ(forwarded.getPathRate(), c.rate) << c.stampAge;
        EXPECT_EQ(forwarded.getLinkMask(), c.mask) << c.stampAge;
    }
}

TEST_F(LocateNode, AnswerForAnAskerNobodyKnowsGoesNowhere) {
    // The answer is dropped, and it does not teach the node about the asker either.
    ASSERT_TRUE(right.sendFrame(locateMessage(kAnswer, kRight, node.din(), kStranger, kRight, 3)));
    run();
    EXPECT_EQ(left.peekTypeset(), -1);
    EXPECT_EQ(right.peekTypeset(), -1);
    EXPECT_FALSE(node.agent.nodes().isKnown(kStranger));
}

TEST_F(LocateNode, SearchForANodeAlreadyKnownOrForItselfEndsAtOnceWithoutSending) {
    const unsigned long long own = node.din();
    // A known neighbour, its 16-bit short form, this node's own DIN and its short form: each
    // returns at once.
    for (unsigned long long din : {kRight, kRight >> 48, own, own >> 48}) {
        EXPECT_EQ(node.api.locate(din, 60000, 10), ERROR_NONE) << din;
    }
    run();
    EXPECT_EQ(left.peekTypeset(), -1);
    EXPECT_EQ(right.peekTypeset(), -1);
    // None of these searches leaves a result, so the result's DIN stays 0.
    EXPECT_EQ(node.api.getLocateResult().din, 0u);
}

TEST_F(LocateNode, WithoutTrustInRoutedRequestsASearchSendsNothing) {
    node.api.setAcceptRequestsLevel(trust_mapped_and_same_network);
    // Refused before anything is sent, with the same error an unanswered search gives.
    EXPECT_EQ(node.api.locate(kStranger, 60000, 10), ERROR_DIN_UNKNOWN);
    run();
    EXPECT_EQ(left.peekTypeset(), -1);
    EXPECT_EQ(right.peekTypeset(), -1);
}

TEST_F(LocateNode, UnansweredSearchFailsAfterItsPassesHavingAskedEveryNeighbour) {
    struct Case {
        int ttl;
        int sentTtl;  // -1: nothing sent
    };
    // Only the low 8 bits of the hop budget count.
    const Case cases[] = {{10, 9}, {1, 0}, {256 + 3, 2}, {0, -1}};
    for (const Case& c : cases) {
        // A 50 ms timeout keeps the blocking call short; the requests it sent during its passes
        // wait in the peers' queues until they are read below.
        EXPECT_EQ(node.api.locate(kStranger, 50, c.ttl), ERROR_DIN_UNKNOWN);
        for (RawPeer* peer : {&left, &right}) {
            if (c.sentTtl < 0) {
                run();
                EXPECT_EQ(peer->peekTypeset(), -1) << c.ttl;
                continue;
            }
            ReceivedFrame frame = expectFrom(*peer, kRequest);
            ASSERT_NE(frame.message, nullptr) << c.ttl;
            const DME_LCT& request = asLocate(frame);
            EXPECT_EQ(request.getTtl(), c.sentTtl);
            EXPECT_EQ(request.getRequester(), node.din());
            EXPECT_EQ(request.getTarget(), kStranger);
            EXPECT_EQ(request.getOrigin(), node.din());
        }
    }
    // An unanswered search adds nothing to the known nodes.
    EXPECT_FALSE(node.agent.isKnownNode(kStranger));
}

TEST_F(LocateNode, SearchEndsWithARouteThroughTheNeighbourWhoseAnswerCameHome) {
    struct Case {
        unsigned long long target;
        int64_t stampAge;
        uint32_t delay, rate;
    };
    // A last hop of no time counts as 1 ms here too.
    const Case cases[] = {{kStranger, 0, 0, 55000}, {kStranger + (1ull << 48), 4, 4, 13750}};
    ManualClock clock(1000000);
    for (const Case& c : cases) {
        std::future<orvo_error_t> search =
            std::async(std::launch::async, [&] { return node.api.locate(c.target, 20000, 5); });
        ReceivedFrame request = left.receiveFrameOf(kRequest);
        ASSERT_NE(request.message, nullptr);
        // Addressed to this node as both destination and requester, which is what ends the waiting
        // search.
        DME_LCT answer = locateMessage(kAnswer, kLeft, node.din(), node.din(), c.target, 2);
        answer.setTimestamp(static_cast<uint64_t>(static_cast<int64_t>(clock.now()) - c.stampAge));
        answer.setLinkMask(1u << _LINK_BLE);
        ASSERT_TRUE(left.sendFrame(answer));
        // The 15 s bound turns a search that hangs into a failure rather than a stuck test.
        ASSERT_EQ(search.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        EXPECT_EQ(search.get(), ERROR_NONE);
        EXPECT_TRUE(routedThrough(c.target, kLeft));
        locate_result_t result = node.api.getLocateResult();
        EXPECT_EQ(result.din, c.target);
        EXPECT_EQ(result.via, kLeft);
        EXPECT_EQ(result.path_delay, c.delay);
        EXPECT_EQ(result.path_rate, c.rate);
        EXPECT_EQ(result.link_mask, kInet4Bit | (1u << _LINK_BLE));
        // The right neighbour's copy of the request is read so that it does not stay queued into
        // the next case.
        ASSERT_NE(right.receiveFrameOf(kRequest).message, nullptr);
    }
}

TEST_F(LocateNode, SearchEndsOnItsAnswerNotOnARouteLearntBeforeIt) {
    // The route to the target is learnt while the search waits, before its answer is handled
    // (as a node does with an answer it takes up from its send queue): the search waits on
    // for the answer, so the result it leaves is that answer's.
    std::future<orvo_error_t> search =
        std::async(std::launch::async, [&] { return node.api.locate(kStranger, 20000, 5); });
    ASSERT_NE(left.receiveFrameOf(kRequest).message, nullptr);
    route(kStranger, kLeft);
    // Learning the route alone must not end the search; it has to go on waiting for the answer.
    EXPECT_EQ(search.wait_for(kQuiet), std::future_status::timeout) << "ended without its answer";
    ASSERT_TRUE(left.sendFrame(locateMessage(kAnswer, kLeft, node.din(), node.din(), kStranger, 2)));
    ASSERT_EQ(search.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(search.get(), ERROR_NONE);
    EXPECT_EQ(node.api.getLocateResult().din, kStranger);
    EXPECT_EQ(node.api.getLocateResult().via, kLeft);

    // Unanswered, a search still finds a node that is reachable once its passes are over.
    const unsigned long long other = kStranger + (1ull << 48);
    // A 300 ms timeout with no answer: once the passes are over, the route learnt meanwhile makes
    // the search succeed.
    std::future<orvo_error_t> unanswered = std::async(std::launch::async, [&] { return node.api.locate(other, 300, 5); });
    ASSERT_NE(left.receiveFrameOf(kRequest).message, nullptr);
    route(other, kLeft);
    ASSERT_EQ(unanswered.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(unanswered.get(), ERROR_NONE);
}

TEST_F(LocateNode, WaitEndsAsSoonAsTheCallerStopsWaiting) {
    int asked = 0;
    // Returns true on the first two calls and false on the third, which ends the wait despite a
    // timeout of about 2^30 ms.
    auto stopAtThird = [&asked] { return ++asked < 3; };
    EXPECT_EQ(node.api.locate(kStranger, 1 << 30, 10, stopAtThird), ERROR_DIN_UNKNOWN);
    // Exactly 3 calls: locate stops asking once the callback returns false.
    EXPECT_EQ(asked, 3);
}

// Uses its own EngineNode without the neighbour fixture; even under trust_all, and even with a
// zero timeout and zero budget, feature values are refused.
TEST(LocateFacade, LocatingByFeatureIsNotOffered) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.setAcceptRequestsLevel(trust_all);
    EXPECT_EQ(node.api.locate(ORVO_FEATURE_1, 1000, 10), ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(node.api.locate(ORVO_FEATURE_2, 0, 0), ERROR_NOT_IMPLEMENTED);
}
