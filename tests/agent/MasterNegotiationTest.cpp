// The assigning side of network formation: creating the network, locking the joining node,
// the clock exchange, the assignment, the joining node's answer, and the time-outs that end
// a negotiation stalled at any of these steps.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "NegotiationFixture.h"
#include "drivers/restore_state.h"
#include "messages/DME_ATS.h"
#include "support/ManualClock.h"

namespace {

// Only the top 16 bits are set; kJoinerAsMember keeps those bits and adds low bits, which is the
// DIN the joiner answers with once it has joined.
constexpr unsigned long long kJoiner = 6ull << 48;
constexpr unsigned long long kJoinerAsMember = kJoiner | 0x0000055500000001ull;
constexpr unsigned short kLockAnswer = 0x8011;
constexpr unsigned short kAssignment = 0x800E;
constexpr unsigned short kAccessAnswer = 0x800F;

// Plays the joining node through a raw peer, against the real engine and the static Network and
// Scheduler state that the fixture resets between cases.
class MasterNegotiation : public NegotiationFixture {
protected:
    // What taking up the joiner's join request does, then the assignment it starts.
    void takeUp() {
        node_info_t& local = *node.agent.getLocalStatus();
        // Sets the same negotiation state that taking up a join request would, before any message
        // is exchanged.
        Network::network_in_negotiation = true;
        Network::din_in_processing = kJoiner;
        Network::din_link_in_processing = _LINK_INET4;
        // Scheduled while the policy still has its earlier value, so that restoring brings back
        // that value and not trust_all; expectClean checks that the earlier policy returns.
        Scheduler::scheduleEvent(std::make_unique<restore_state>(local, local.accept_request_policy), 1, kJoiner);
        local.accept_request_policy = trust_all;
        ASSERT_EQ(Network::assingNetwork(kJoiner), ERROR_NONE);
    }

    // The joiner's side of the exchange as far as the step asks, each message read at the
    // joiner before the next is answered; the assignment's stamp goes to assignedStamp.
    enum class Step { LOCKED, SYNCED, ASSIGNED };
    // Reads each frame before replying, so the order is fixed: lock, lock answer, the node's next
    // message, agreed clock exchange, then the node's next message and the assignment.
    void advanceTo(Step step, unsigned long long* assignedStamp = nullptr) {
        ASSERT_TRUE(frameAt(joiner, 0x8010, true).message);
        DME_LCK lockAnswer = answer(kLockAnswer);
        deliver(lockAnswer);
        ASSERT_TRUE(frameAt(joiner, 0x800A, false).message);
        if (step == Step::LOCKED) {
            return;
        }
        DME_ATS agreed = agreedStageTwo();
        deliver(agreed);
        ASSERT_TRUE(frameAt(joiner, 0x800C, false).message);
        ReceivedFrame assignment = frameAt(joiner, kAssignment, false);
        ASSERT_TRUE(assignment.message);
        // The assignment names this node's network and comes from this node's DIN.
        EXPECT_EQ(static_cast<DME_NET&>(*assignment.message).getSid(), status().sid);
        EXPECT_EQ(assignment.message->getOrigin(), status().din);
        if (assignedStamp != nullptr) {
            *assignedStamp = assignment.message->getTimestamp();
        }
    }

    DME_LCK answer(unsigned short typeset) {
        // Addressed to the node's current DIN, which takeUp may have just created.
        DME_LCK m(static_cast<unsigned long long>(status().din));
        m.setTypeset(typeset);
        m.setOrigin(kJoiner);
        return m;
    }

    // The receive stamp is the node's current time and the send stamp is shifted by delta; 0 is an
    // agreed exchange, and 5000 is used below as a clock exchange too far apart to accept.
    DME_ATS stageTwo(int64_t delta) {
        DME_ATS m(static_cast<unsigned long long>(status().din));
        m.setTypeset(0x800B);
        m.setOrigin(kJoiner);
        uint64_t now = node.agent.getLocalTimeMillis();
        m.setRecvTimestamp(now);
        m.setTimestamp(static_cast<uint64_t>(static_cast<int64_t>(now) + delta));
        return m;
    }
    DME_ATS agreedStageTwo() { return stageTwo(0); }

    // Nothing of the negotiation is left: no state, no record of the joiner, the trust
    // policy as before, nothing pending.
    void expectClean() {
        // Every negotiation flag is back to its idle value, including the joining-side flag.
        EXPECT_TRUE(!Network::network_in_negotiation && Network::din_in_processing == 0 &&
                    Network::din_link_in_processing == _LINK_NONE && !Network::node_requested_network);
        EXPECT_FALSE(node.agent.nodes().isKnown(kJoiner));
        EXPECT_EQ(status().accept_request_policy, trust_mapped_and_same_network);
        EXPECT_EQ(Scheduler::count(), 0u);
    }

    // Mapped and listening, so the node's frames to kJoiner can be read; cases that forget the
    // joiner remap it.
    RawPeer joiner = node.mapListeningPeer(kJoiner);
};

TEST_F(MasterNegotiation, AssigningCreatesANetworkOnlyWhenTheNodeHasNone) {
    struct Case {
        const char* what;
        unsigned long long sid;
        unsigned long long din;
        bool creates;
    };
    // Only the first case has a zero low part in its DIN; the other two already carry one and keep
    // both identity values unchanged.
    const Case cases[] = {
        {"a node without a network becomes its master", 1ull << 48, 2ull << 48, true},
        {"a master keeps its network", (1ull << 48) | 0x777, (2ull << 48) | 0x777, false},
        {"a member keeps its network", (1ull << 48) | 0x777, (2ull << 48) | 0x999, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the state the previous case left, since takeUp sets the static Network state.
        forgetNegotiation();
        ASSERT_EQ(node.agent.changeIdentity(c.sid, c.din), ERROR_NONE);
        takeUp();
        if (c.creates) {
            EXPECT_EQ(status().sid >> 48, 1u);
            EXPECT_EQ(status().din >> 48, 2u);
            // The created DIN keeps the top 16 bits but gains a non-zero temporal part.
            EXPECT_NE(status().din & Network::TEMPORAL_MASK, 0u);
            EXPECT_TRUE(Network::isMasterNode());
            EXPECT_TRUE(node.agent.nodes().isKnown(status().din)) << "the node's own record follows its DIN";
            EXPECT_FALSE(node.agent.nodes().isKnown(c.din));
        } else {
            EXPECT_EQ(status().sid, c.sid);
            EXPECT_EQ(status().din, c.din);
        }
    }
}

TEST_F(MasterNegotiation, TheLockRequestCarriesThisNodesAddressOnTheNegotiationLink) {
    takeUp();
    ReceivedFrame lock = frameAt(joiner, 0x8010, true);
    ASSERT_TRUE(lock.message);
    const std::string own = "127.0.0.1:" + std::to_string(node.port);
    EXPECT_EQ(lock.message->getOrigin(), status().din);
    EXPECT_EQ(lock.message->getDestinationDin(), kJoiner);
    // The payload is this node's loopback address and port on the negotiation link, compared
    // without any terminator.
    EXPECT_EQ(std::string(lock.payload.begin(), lock.payload.end()), own) << "the text without its terminator";
    // That flag marks the joining side, and this node is the assigning one.
    EXPECT_FALSE(Network::node_requested_network);
}

TEST_F(MasterNegotiation, WithoutANegotiationLinkNoLockIsSent) {
    // The loop covers a link that is not set at all and a link that has no driver.
    for (int link : {int(_LINK_NONE), int(_LINK_RAW)}) {  // none set, and a link without a driver
        SCOPED_TRACE(link);
        Network::din_link_in_processing = link;
        node.agent.lockRemoteNode(kJoiner);
        // No connection reaches the joiner within kQuiet.
        EXPECT_FALSE(joiner.accept(kQuiet));
        EXPECT_EQ(Scheduler::count(), 0u) << "no lock wait is armed";
    }
}

TEST_F(MasterNegotiation, ANegotiationStalledAtAnyStepEndsCleanWithinItsTimeouts) {
    struct Case {
        const char* what;
        bool lockAnswered;
        bool synced;
    };
    const Case cases[] = {
        {"the lock is not answered", false, false},
        {"the clock exchange is not answered", true, false},
        {"the assignment is not answered", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh frozen clock per case, so the waits below are measured from takeUp.
        ManualClock clock(7000000);
        forgetNegotiation();
        // An earlier case may have made the node forget the joiner, so the node and its peer are
        // rebuilt.
        node.agent.removeNode(kJoiner);
        joiner = node.mapListeningPeer(kJoiner);
        takeUp();
        if (c.lockAnswered) {
            advanceTo(c.synced ? Step::ASSIGNED : Step::LOCKED);
            EXPECT_EQ(status().accept_request_policy, trust_mapped_and_same_network)
                << "the lock answer restores the policy";
        } else {
            ASSERT_TRUE(frameAt(joiner, 0x8010, true).message);
            // After 5000 ms the lock's own wait has expired and the peer is forgotten, but the
            // negotiation lasts until 10000 ms.
            clock.advance(5000);
            Scheduler::checkForTimeout();
            EXPECT_FALSE(node.agent.nodes().isKnown(kJoiner)) << "the lock's own wait forgets the peer";
            EXPECT_TRUE(Network::isNegotiatingWith(kJoiner)) << "the negotiation waits for its own time-out";
            clock.advance(4999);
        }
        if (c.lockAnswered) {
            // With the lock answered, the negotiation is still alive at 9999 ms; the extra 1 ms
            // below reaches 10000 ms from takeUp, where it ends in every case.
            clock.advance(9999);
            Scheduler::checkForTimeout();
            EXPECT_TRUE(Network::isNegotiatingWith(kJoiner));
        }
        clock.advance(1);
        Scheduler::checkForTimeout();
        expectClean();
    }
}

TEST_F(MasterNegotiation, AClockExchangeThatFailsForGoodEndsTheNegotiationAtOnce) {
    takeUp();
    advanceTo(Step::LOCKED);
    // Each late exchange, 5000 ms off, keeps the negotiation alive until the fourth one ends it,
    // with no time advanced and no assignment sent.
    for (int attempt = 0; attempt < 4; ++attempt) {
        EXPECT_TRUE(Network::isNegotiatingWith(kJoiner)) << attempt;
        DME_ATS late = stageTwo(5000);
        deliver(late);
    }
    expectClean();
    EXPECT_FALSE(frameAt(joiner, kAssignment, false).message);
}

TEST_F(MasterNegotiation, AnotherNodesClockExchangeDoesNotSendTheAssignment) {
    takeUp();
    advanceTo(Step::LOCKED);
    // A completed clock exchange for a node other than the joiner must not release the assignment.
    node.agent.triggerEvent(EVENT_ATS_SYNC_COMPLETED, 9ull << 48, 0, 0);
    EXPECT_FALSE(joiner.receiveFrameOf(kAssignment, kQuiet).message);
    EXPECT_TRUE(Network::isNegotiatingWith(kJoiner));

    DME_ATS agreed = agreedStageTwo();
    deliver(agreed);
    EXPECT_TRUE(frameAt(joiner, kAssignment, false).message) << "the joiner's own exchange does";
}

TEST_F(MasterNegotiation, TheJoinersAnswerCompletesTheNegotiation) {
    // Shares the joiner's top 16 bits but has a different low part.
    const unsigned long long earlier = kJoiner | 0x0000044400000001ull;  // an earlier membership
    node.api.map(earlier);
    takeUp();
    advanceTo(Step::ASSIGNED);

    DME_NET answered = networkMessage(kAccessAnswer, kJoinerAsMember, status().din, status().sid, 1);
    // The joiner's answer from its member DIN replaces both its temporary record and the earlier
    // membership, because one top-16-bit number names one node.
    deliver(answered);

    EXPECT_TRUE(node.agent.nodes().isKnown(kJoinerAsMember));
    EXPECT_FALSE(node.agent.nodes().isKnown(kJoiner));
    EXPECT_FALSE(node.agent.nodes().isKnown(earlier)) << "its number names one node only";
    EXPECT_TRUE(!Network::network_in_negotiation && Network::din_in_processing == 0);
    EXPECT_EQ(Scheduler::count(), 0u);
    EXPECT_EQ(node.events.count("dinAccepted " + std::to_string(kJoinerAsMember)), 1u);
    EXPECT_EQ(node.events.count("nodeConnectedToNetwork " + std::to_string(status().sid) + " " +
                                std::to_string(status().din)),
              1u);
    // The assignment time is recorded once the negotiation completes.
    EXPECT_NE(Network::last_assigment_time, 0u);
}

TEST_F(MasterNegotiation, AssignmentsWithinOneMillisecondCarryDifferentStamps) {
    // The frozen clock puts both assignments in the same millisecond.
    ManualClock clock(8000000);
    unsigned long long first = 0;
    takeUp();
    advanceTo(Step::ASSIGNED, &first);

    // Another assignment in the same millisecond (as for a second node joining at once).
    DME_NET again(kJoiner);
    again.setTypeset(kAssignment);
    again.setOrigin(status().din);
    again.setSid(status().sid);
    // Sent directly, without a new negotiation, as a second assignment in the same millisecond.
    ASSERT_EQ(node.agent.sendDME(&again), ERROR_NONE);
    ReceivedFrame second = frameAt(joiner, kAssignment, false);
    ASSERT_TRUE(second.message);
    EXPECT_NE(first, 0u);
    // The stamp must still increase, because members derive their temporal part from it.
    EXPECT_GT(second.message->getTimestamp(), first) << "members take their temporal part from the stamp";
}

TEST_F(MasterNegotiation, AnswersNobodyWaitsForAreIgnored) {
    struct Case {
        const char* what;
        bool negotiating;
        bool joiningSide;  // this node is the one locked
        unsigned long long from;
    };
    const Case cases[] = {
        {"no negotiation", false, false, kJoinerAsMember},
        {"this node is the joining one", true, true, kJoinerAsMember},
        {"from a node with another number", true, false, (7ull << 48) | 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetNegotiation();
        Network::network_in_negotiation = c.negotiating;
        Network::din_in_processing = c.negotiating ? kJoiner : 0;
        Network::node_requested_network = c.joiningSide;
        // Mapping the sender makes the node know it, so the answer is ignored for the stated
        // reason and not because the sender is unknown.
        node.api.map(c.from);
        DME_NET answered = networkMessage(kAccessAnswer, c.from, status().din, status().sid, 1);
        deliver(answered);
        // The joiner's record survives, the negotiation flag is unchanged, and no event is raised.
        EXPECT_TRUE(node.agent.nodes().isKnown(kJoiner));
        EXPECT_EQ(Network::network_in_negotiation, c.negotiating);
        EXPECT_EQ(node.events.count("dinAccepted"), 0u);
        EXPECT_EQ(node.events.count("nodeConnectedToNetwork"), 0u);
    }
}

TEST_F(MasterNegotiation, TheClockStateFollowsAJoinerThatGotItsNumberWithTheNetwork) {
    // No top 16 bits set, so the joiner has no number until the network gives it one.
    const unsigned long long numberless = 0x0000000000000ABCull;
    const unsigned long long numbered = (8ull << 48) | 0x0000012300000002ull;
    node.agent.nodes().addNode(numberless);
    Network::network_in_negotiation = true;
    Network::din_in_processing = numberless;
    // getEntry creates the clock entry, as the assert below confirms.
    node.agent.timeSync().getEntry(numberless);
    ASSERT_TRUE(node.agent.timeSync().hasEntry(numberless));
    ASSERT_FALSE(node.agent.timeSync().hasEntry(numbered));

    DME_NET answered = networkMessage(kAccessAnswer, numbered, status().din, status().sid, 1);
    deliver(answered);

    // The clock entry moves to the numbered DIN rather than being copied.
    EXPECT_TRUE(node.agent.timeSync().hasEntry(numbered));
    EXPECT_FALSE(node.agent.timeSync().hasEntry(numberless));
    EXPECT_TRUE(node.agent.nodes().isKnown(numbered));
    EXPECT_FALSE(Network::network_in_negotiation);
}

}  // namespace
