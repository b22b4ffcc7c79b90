// The joining node's side of the assignment: which assignments it takes, the identity it
// takes from one, its answer; leaving a network again; and the identity rules of formation.
#include <gtest/gtest.h>

#include <memory>

#include "NegotiationFixture.h"
#include "agent/FormationHandlers.h"
#include "agent/lock_compleated.h"
#include "drivers/restore_state.h"
#include "messages/DME_USR.h"
#include "support/ManualClock.h"

namespace {

// The master's DIN and the network's SID are the same value: number 5 over a temporal part, as a
// master has after creating its network.
constexpr unsigned long long kMaster = (5ull << 48) | 0x0000012300000001ull;
constexpr unsigned long long kNetwork = (5ull << 48) | 0x0000012300000001ull;
constexpr unsigned short kAssignment = 0x800E;
constexpr unsigned short kAccessAnswer = 0x800F;
// The assigning master's timestamp; it becomes the temporal part the joining node takes, below the
// node's own number.
constexpr unsigned long long kStamp = 0x0000012345678ABCull;

class NetworkAccess : public NegotiationFixture {
protected:
    // The node as a master's lock left it: negotiating with the master, waiting for the
    // assignment, the lock's guard pending.
    void lockedBy(unsigned long long master) {
        // An assignment is checked against these three flags and the pending JOINING_KIND event
        // keyed by the master; the first test clears them one case at a time.
        Network::network_in_negotiation = true;
        Network::node_requested_network = true;
        Network::din_in_processing = master;
        Scheduler::scheduleEvent(std::make_unique<lock_compleated>(false, node.agent, master),
                                 lock_compleated::JOINING_KIND, master);
    }

    DME_NET assignment(unsigned long long timestamp, unsigned long long from = kMaster) {
        // Addressed to the node's current DIN, with bits 44..47 of the SID set, so the tests can
        // check that the node drops them when it takes the SID.
        return networkMessage(kAssignment, from, status().din, kNetwork | (0xFull << 44), timestamp);
    }

    // Maps kMaster to a listening raw peer, so the node's answer arrives as an incoming connection
    // that frameAt accepts.
    RawPeer master = node.mapListeningPeer(kMaster);
};

TEST_F(NetworkAccess, AssignmentsThatNoLockAnnouncedAreIgnored) {
    struct Case {
        const char* what;
        bool hasNetwork;
        bool negotiating;
        bool requested;
        unsigned long long from;
    };
    // Each case breaks one of the conditions lockedBy sets up, while the rest stay as a real lock
    // would leave them.
    const Case cases[] = {
        {"the node already has a network", true, true, true, kMaster},
        {"no negotiation", false, false, false, kMaster},
        {"no lock", false, true, false, kMaster},
        {"from a node other than the one that locked", false, true, true, (7ull << 48) | 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets flags and events so that one case's negotiation state does not leak into the
        // next.
        forgetNegotiation();
        // Nonzero low bits in both IDs give the node a network; without them it holds only its
        // numbers.
        ASSERT_EQ(node.agent.changeIdentity((1ull << 48) | (c.hasNetwork ? 0x55 : 0), (2ull << 48) | (c.hasNetwork ? 0x66 : 0)),
                  ERROR_NONE);
        const node_info_t before = status();
        Network::network_in_negotiation = c.negotiating;
        Network::node_requested_network = c.requested;
        Network::din_in_processing = c.negotiating ? kMaster : 0;
        DME_NET m = assignment(kStamp, c.from);
        deliver(m);
        EXPECT_EQ(status().sid, before.sid);
        EXPECT_EQ(status().din, before.din);
        EXPECT_EQ(node.events.count("nodeConnectedToNetwork"), 0u);
    }
    // Checked once for all cases: no connection reached the master's peer within kQuiet, so none
    // of the four assignments was answered.
    EXPECT_FALSE(master.accept(kQuiet)) << "none was answered";
}

TEST_F(NetworkAccess, AnAssignmentGivesTheNetworkAndATemporalDinAndIsAnswered) {
    const unsigned long long numberOnly = status().din;
    // The lock was taken while the master's record carried an older DIN; after the assignment from
    // kMaster, the record must be known only under kMaster.
    const unsigned long long masterAtLock = (5ull << 48) | 0x0000099900000001ull;  // the same master, renamed since
    node.agent.nodes().changeNodeDin(kMaster, masterAtLock);
    lockedBy(masterAtLock);
    // A join request is still pending, so the test can check that taking the assignment clears it
    // to zero.
    Network::join_request_expiry = node.agent.getLocalTimeMillis() + 10000;

    DME_NET m = assignment(kStamp);
    deliver(m);

    const unsigned long long din = 0x0002012345678ABCull;  // own number above the master's stamp
    EXPECT_EQ(status().din, din);
    EXPECT_EQ(status().sid, kNetwork) << "the network's SID without bits 44..47";
    EXPECT_TRUE(node.agent.nodes().isKnown(din));
    EXPECT_FALSE(node.agent.nodes().isKnown(numberOnly)) << "the node's own record moved with its DIN";
    EXPECT_TRUE(node.agent.nodes().isKnown(kMaster));
    EXPECT_FALSE(node.agent.nodes().isKnown(masterAtLock));

    // The answer opens the channel; the feature frame follows on the same connection, hence false
    // for the second frameAt.
    ReceivedFrame answer = frameAt(master, kAccessAnswer, true);
    ASSERT_TRUE(answer.message);
    EXPECT_EQ(answer.message->getOrigin(), din);
    EXPECT_EQ(answer.message->getDestinationDin(), kMaster);
    ReceivedFrame features = frameAt(master, 0x8013, false);
    ASSERT_TRUE(features.message);
    EXPECT_EQ(features.message->getOrigin(), din);

    EXPECT_EQ(node.events.count("dinAccepted " + std::to_string(kMaster)), 1u);
    EXPECT_EQ(node.events.count("nodeConnectedToNetwork " + std::to_string(kNetwork) + " " + std::to_string(din)), 1u);
    EXPECT_FALSE(Network::network_in_negotiation || Network::node_requested_network);
    // No pending events: the lock_compleated guard scheduled by lockedBy was cancelled rather than
    // left to time out.
    EXPECT_EQ(Scheduler::count(), 0u) << "the lock ended";
    EXPECT_EQ(Network::join_request_expiry, 0u) << "the node no longer asks to join";
}

TEST_F(NetworkAccess, AnAssignmentStampedInTheMillisecondTheNetworkWasCreatedLeavesTheNodeAMember) {
    lockedBy(kMaster);
    // The stamp collides with the master's own temporal part; the expected DIN shows the node
    // moves past it instead of copying the master's identity.
    DME_NET m = assignment(Network::temporalPart(kNetwork));
    deliver(m);

    const unsigned long long din = 0x0002012300000002ull;  // one past the network's own temporal part
    EXPECT_EQ(status().din, din);
    EXPECT_EQ(status().sid, kNetwork);
    EXPECT_FALSE(Network::isMasterNode()) << "a member does not pass for the network's master";
    ReceivedFrame answer = frameAt(master, kAccessAnswer, true);
    ASSERT_TRUE(answer.message);
    EXPECT_EQ(answer.message->getOrigin(), din) << "the master learns the DIN the node took";
}

TEST_F(NetworkAccess, AJoinedNodeHasItsOwnTrustBackAndKeepsALevelSetAfterwards) {
    // A manual clock lets restore_state::TIMEOUT be crossed below without waiting.
    ManualClock clock(9000000);
    node.api.setDiscoveryState(discovery_sender_only);
    // Joining raises the level to trust_all; the test checks that taking the assignment restores
    // the usual level.
    ASSERT_EQ(node.api.join(0, _LINK_INET4, 0), ERROR_NONE);
    ASSERT_EQ(status().accept_request_policy, trust_all) << "the join lets the master in";
    lockedBy(kMaster);
    DME_NET m = assignment(kStamp);
    deliver(m);
    ASSERT_EQ(node.events.count("nodeConnectedToNetwork"), 1u);
    EXPECT_EQ(status().accept_request_policy, trust_mapped_and_same_network) << "no longer everyone's, once joined";

    node.api.setAcceptRequestsLevel(trust_mapped_and_routed_and_same_network);
    // Crossing restore_state's time-out after a level was set shows that no pending restore
    // overwrites that level.
    clock.advance(restore_state::TIMEOUT + 1);
    node.stepUntil([] { return false; }, kQuiet);
    EXPECT_EQ(status().accept_request_policy, trust_mapped_and_routed_and_same_network)
        << "the level set after joining stays";
}

TEST_F(NetworkAccess, AnAssignmentStampedZeroKeepsTheIdentityButIsAnswered) {
    const node_info_t before = status();
    lockedBy(kMaster);
    // With a zero stamp the node keeps its identity, yet it still answers and reports itself
    // connected.
    DME_NET m = assignment(0);
    deliver(m);
    EXPECT_EQ(status().sid, before.sid);
    EXPECT_EQ(status().din, before.din);
    ReceivedFrame answer = frameAt(master, kAccessAnswer, true);
    ASSERT_TRUE(answer.message);
    EXPECT_EQ(answer.message->getOrigin(), before.din);
    EXPECT_EQ(node.events.count("nodeConnectedToNetwork"), 1u);
}

TEST_F(NetworkAccess, AnAnswerThatCannotLeaveUndoesTheIdentityAndRaisesNothing) {
    // Removed and mapped again with no address, so the answer cannot be sent and the node must
    // roll back the identity it took.
    node.agent.removeNode(kMaster);
    node.api.map(kMaster);  // known, with no way to reach it
    const node_info_t before = status();
    lockedBy(kMaster);
    DME_NET m = assignment(kStamp);
    deliver(m);
    EXPECT_EQ(status().sid, before.sid);
    EXPECT_EQ(status().din, before.din);
    EXPECT_TRUE(node.agent.nodes().isKnown(before.din));
    EXPECT_EQ(node.events.count("dinAccepted"), 0u);
    EXPECT_EQ(node.events.count("nodeConnectedToNetwork"), 0u);
    EXPECT_TRUE(Network::isNegotiatingWith(kMaster)) << "the lock's own time-out ends it";
}

TEST_F(NetworkAccess, ANodeWithoutANumberTakesOneFromTheClocksAndTheSid) {
    struct Case {
        uint32_t networkClock;
        uint32_t powerOn;
        uint32_t sid;
        uint16_t expected;
    };
    // Worked by hand: X = S ^ P, U = low 16 bits of ~(N ^ (X & 0xFFFF) ^ ((X & 0x000F00FF) + P) ^ S).
    const Case cases[] = {
        {0x12345678, 0x0000ABCD, 0x00001234, 0xAE8C},
        {0x7777F8F4, 0x0000ABCD, 0x00001234, 0x0000},
    };
    // First case traced: X = 0x1234 ^ 0xABCD = 0xB9F9, (X & 0x000F00FF) + P = 0xF9 + 0xABCD =
    // 0xACC6, and the low halves give 0x5678 ^ 0xB9F9 ^ 0xACC6 ^ 0x1234 = 0x5173, whose complement
    // is 0xAE8C. The second clock makes the same steps give 0xFFFF, so the part is 0.
    for (const Case& c : cases) {
        EXPECT_EQ(deriveUserPart(c.networkClock, c.powerOn, c.sid), c.expected) << std::hex << c.networkClock;
    }

    // Through the assignment: the network clock, the power-on time and the carried SID.
    ManualClock clock(0x0000017712345678ull);
    // A DIN of 0 leaves the node without a number, so it must derive one.
    ASSERT_EQ(node.agent.changeIdentity(1ull << 48, 0), ERROR_NONE);
    node.agent.getLocalStatus()->power_on_time = 0x000001770000ABCDull;
    node.agent.getLocalStatus()->oCap_net = 0;
    lockedBy(kMaster);
    DME_NET m = networkMessage(kAssignment, kMaster, 0, (5ull << 48) | 0x1234, kStamp);
    deliver(m);
    EXPECT_EQ(status().din, 0xAE8C012345678ABCull);
}

TEST_F(NetworkAccess, UnbindingKeepsTheUserPartsAndReleasesWhatIsHeldForPeers) {
    constexpr unsigned long long kPeer = (3ull << 48) | 0x42;
    node.api.map(kPeer);
    ASSERT_EQ(node.agent.changeIdentity(0x0001000000001234ull, 0x0002000000005678ull), ERROR_NONE);
    DDO data(9);
    const uint8_t bytes[] = {1, 2, 3};
    data.setPayload(bytes, sizeof bytes);
    // One message is queued to each of two peers, and one arrives from kPeer and waits to be
    // pulled; unbinding must drop all three.
    ASSERT_EQ(node.agent.queueUserDDO(kPeer, data), ERROR_NONE);
    ASSERT_EQ(node.agent.queueUserDDO(kMaster, data), ERROR_NONE);
    DME_USR arrived(status().din, data);
    arrived.setOrigin(kPeer);
    deliver(arrived);
    unsigned waiting = 0;
    ASSERT_EQ(node.agent.availablesPull(kPeer, waiting), ERROR_NONE);
    ASSERT_EQ(waiting, 1u);
    // Set so the test can check that unbinding also clears a pending network request.
    Network::node_requested_network = true;

    EXPECT_EQ(node.api.unbindNetwork(), ERROR_NONE);

    // Only bits 48..63 of each ID survive: 0x0001000000001234 becomes 0x0001000000000000.
    EXPECT_EQ(status().sid, 0x0001000000000000ull);
    EXPECT_EQ(status().din, 0x0002000000000000ull);
    EXPECT_TRUE(node.agent.nodes().isKnown(0x0002000000000000ull));
    EXPECT_EQ(node.agent.queuedCount(), 0u);
    ASSERT_EQ(node.agent.availablesPull(kPeer, waiting), ERROR_NONE);
    EXPECT_EQ(waiting, 0u);
    Monitor& stats = node.agent.getMonitor();
    // All four buffer counters read zero once the queued and held messages are released.
    for (syscode_t code : {_cor_tx_buffer_count, _cor_tx_buffer_size, _cor_rx_buffer_count, _cor_rx_buffer_size}) {
        EXPECT_EQ(stats.getStatistic(code), 0) << "budget " << code << " given back";
    }
    EXPECT_FALSE(Network::node_requested_network);
}

TEST_F(NetworkAccess, IdentityRulesOfFormation) {
    ASSERT_EQ(node.agent.changeIdentity(1ull << 48, 2ull << 48), ERROR_NONE);
    EXPECT_FALSE(Network::isMasterNode()) << "no temporal parts";
    // Without temporal parts the node may still assign, as long as its SID has a user part; the
    // last check takes that away.
    EXPECT_TRUE(Network::checkIfCanAssignNet(9, 0));
    ASSERT_EQ(node.api.createNetwork(), ERROR_NONE);
    EXPECT_TRUE(Network::isMasterNode());
    const node_info_t master = status();
    // Refused because the node already heads a network, and its identity stays as it was.
    EXPECT_EQ(node.api.createNetwork(), ERROR_CORE_ALREADY_INITIALIZED) << "a network is not replaced under its members";
    EXPECT_EQ(status().sid, master.sid);
    EXPECT_EQ(status().din, master.din);

    // Only remote temporal parts strictly lower than this one count as older; a DIN of 0 never
    // does.
    const unsigned long long own = status().din & Network::TEMPORAL_MASK;
    struct Older {
        unsigned long long din;
        bool older;
    };
    const Older cases[] = {
        {0, false},
        {(7ull << 48) | (own - 1), true},
        {(7ull << 48) | own, false},
        {(7ull << 48) | (own + 1), false},
        {(7ull << 48) | (own & 0xFFFFFFFFull), true},                 // lower bits 32..43
        {(7ull << 48) | ((own + (1ull << 32)) & ~0xFFFFFFFFull), false},  // higher bits 32..43
    };
    for (const Older& c : cases) {
        EXPECT_EQ(Network::isRemoteOlder(c.din), c.older) << std::hex << c.din;
    }

    ASSERT_EQ(node.agent.changeIdentity(0, 2ull << 48), ERROR_NONE);
    EXPECT_FALSE(Network::checkIfCanAssignNet(9, 0)) << "a node whose SID has no user part assigns nothing";
}

TEST_F(NetworkAccess, PowerOnTimeCountsFromTheStatusRecordModulo32Bits) {
    ManualClock clock(0x0000000500000000ull + 1000);
    node.agent.getLocalStatus()->power_on_time = 0x0000000500000000ull;
    // 0x500000000 + 1000 - 0x500000000 = 1000.
    EXPECT_EQ(node.agent.getPoweronTime(), 1000u);
    node.agent.getLocalStatus()->power_on_time = 0x00000004FFFFFFFFull;
    // Modulo 2^32, 0x000003E8 - 0xFFFFFFFF = 0x3E9 = 1001, the true elapsed time, although the low
    // word of the record exceeds the clock's.
    EXPECT_EQ(node.agent.getPoweronTime(), 1001u) << "across a wrap of the low 32 bits";
}

}  // namespace
