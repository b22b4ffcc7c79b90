// The joining node's side of a node lock: which lock requests it answers, what answering does
// to its state and its network membership, and the lock's time-out.
#include <gtest/gtest.h>

#include "NegotiationFixture.h"
#include "support/ManualClock.h"
#include "support/SocketTools.h"

namespace {

constexpr unsigned long long kMaster = (5ull << 48) | 0x0000012345678ull;
constexpr unsigned long long kOtherMaster = (6ull << 48) | 0x0000012345699ull;
constexpr unsigned long long kNetworkTemporal = 0x00000ABC00000001ull;

class NodeLock : public NegotiationFixture {
protected:
    // The node's identity for a case: its own numbers, as a member or as the master of a network.
    enum class Identity { FREE, MEMBER, MASTER };

    void become(Identity identity) {
        unsigned long long sid = 1ull << 48;
        unsigned long long din = 2ull << 48;
        if (identity != Identity::FREE) {
            sid |= kNetworkTemporal;
            din |= identity == Identity::MASTER ? kNetworkTemporal : kNetworkTemporal + 7;
        }
        ASSERT_EQ(node.agent.changeIdentity(sid, din), ERROR_NONE);
    }

    void askToJoin() { Network::join_request_expiry = node.agent.getLocalTimeMillis() + 10000; }

    // A master at a raw socket locks the node; whether the node's answer reached it.
    bool lockedAndAnswered(RawPeer& peer, unsigned long long master) {
        DME_LCK lock = lockRequest(master, status().din, "198.51.100.1:4242");
        deliver(lock);
        return frameAt(peer, DME_LCK::TYPESET_ANSWER, true).message != nullptr;
    }
};

TEST_F(NodeLock, WhichLockRequestsAreAnswered) {
    struct Case {
        const char* what;
        Identity identity;
        bool askedToJoin;
        bool negotiating;  // with another master already
        bool answered;
    };
    const Case cases[] = {
        {"a node without a network", Identity::FREE, false, false, true},
        {"one already negotiating", Identity::FREE, true, true, false},
        {"a member that did not ask to join", Identity::MEMBER, false, false, false},
        {"a member asking to join", Identity::MEMBER, true, false, true},
        {"a master that did not ask to join", Identity::MASTER, false, false, false},
    };
    unsigned long long master = kMaster;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetNegotiation();
        become(c.identity);
        if (c.askedToJoin) {
            askToJoin();
        }
        if (c.negotiating) {
            Network::network_in_negotiation = true;
            Network::din_in_processing = kOtherMaster;
        }
        master += 1ull << 48;
        RawPeer peer = node.mapListeningPeer(master);
        const unsigned long long before = status().din;

        DME_LCK lock = lockRequest(master, before, "198.51.100.1:4242");
        deliver(lock);

        if (!c.answered) {
            EXPECT_FALSE(peer.accept(kQuiet)) << "nothing is sent to the master";
            EXPECT_EQ(Network::din_in_processing, c.negotiating ? kOtherMaster : 0u);
            EXPECT_EQ(status().din, before);
            continue;
        }
        ReceivedFrame answer = frameAt(peer, DME_LCK::TYPESET_ANSWER, true);
        ASSERT_TRUE(answer.message);
        EXPECT_EQ(answer.message->getOrigin(), before);
        EXPECT_EQ(answer.message->getDestinationDin(), master);
        EXPECT_EQ(answer.message->getPayloadSize(), 0);
        EXPECT_TRUE(Network::isNegotiatingWith(master));
        EXPECT_TRUE(Network::node_requested_network) << "the node waits for the assignment";
        // A member answers, then leaves its network: only the user parts are left.
        EXPECT_EQ(status().sid, 1ull << 48);
        EXPECT_EQ(status().din, 2ull << 48);
        EXPECT_EQ(Scheduler::count(), 1u) << "the lock's guard";
    }
}

TEST_F(NodeLock, AFailedAnswerLeavesNoNegotiation) {
    node.api.map(kMaster);  // known, but with no way to reach it
    DME_LCK lock = lockRequest(kMaster, status().din, "198.51.100.1:4242");
    deliver(lock);

    EXPECT_FALSE(Network::network_in_negotiation);
    EXPECT_FALSE(Network::node_requested_network);
    EXPECT_EQ(Network::din_in_processing, 0u);
    EXPECT_EQ(Scheduler::count(), 0u);
}

TEST_F(NodeLock, WithoutAnAssignmentTheMasterIsForgottenAfterFiveSecondsAndTheNodeIsFreeAgain) {
    ManualClock clock(5000000);
    RawPeer first = node.mapListeningPeer(kMaster);
    ASSERT_TRUE(lockedAndAnswered(first, kMaster));

    clock.advance(4999);
    Scheduler::checkForTimeout();
    EXPECT_TRUE(Network::isNegotiatingWith(kMaster));
    EXPECT_TRUE(node.agent.nodes().isKnown(kMaster));
    clock.advance(1);
    Scheduler::checkForTimeout();
    EXPECT_FALSE(Network::network_in_negotiation);
    EXPECT_FALSE(Network::node_requested_network);
    EXPECT_FALSE(node.agent.nodes().isKnown(kMaster));

    RawPeer second = node.mapListeningPeer(kOtherMaster);
    EXPECT_TRUE(lockedAndAnswered(second, kOtherMaster)) << "a new lock is accepted";
    EXPECT_TRUE(Network::isNegotiatingWith(kOtherMaster));
}

TEST_F(NodeLock, TheLockEndsOnlyForTheNodeUnderNegotiation) {
    ManualClock clock(5000000);
    RawPeer peer = node.mapListeningPeer(kMaster);
    ASSERT_TRUE(lockedAndAnswered(peer, kMaster));
    // The negotiation ended another way and a new one started meanwhile.
    Network::din_in_processing = kOtherMaster;

    clock.advance(5000);
    Scheduler::checkForTimeout();
    EXPECT_TRUE(Network::isNegotiatingWith(kOtherMaster));
    EXPECT_TRUE(node.agent.nodes().isKnown(kMaster));
    EXPECT_EQ(Scheduler::count(), 0u);
}

}  // namespace
