// The agent's own state: option rules, node registration, typesets, the checks and the
// transmit budget of queued user data, identity arithmetic, reset and node removal.
#include <gtest/gtest.h>

#include <vector>

#include "AgentFixture.h"
#include "messages/DME_USR.h"
#include "nodes/OrvoNode.h"

namespace {

// Builds a DDO of the typeset whose payload is size bytes of one filler value.
DDO userObject(unsigned short typeset, unsigned size) {
    DDO ddo(typeset);
    std::vector<uint8_t> bytes(size, 0x5A);
    ddo.setPayload(bytes.data(), size);
    return ddo;
}

// Lists the destination DIN of each queued message, in the order forEachQueued gives them.
std::vector<unsigned long long> queuedDestinations(Agent& agent) {
    std::vector<unsigned long long> destinations;
    agent.forEachQueued([&](DME& m) { destinations.push_back(m.getDestinationDin()); });
    return destinations;
}

TEST(AgentOptions, SettersApplyTheirRules) {
    Agent& agent = *Agent::instance();
    // Each case names a setter, the option field it writes, the value passed and the value
    // expected to be stored.
    struct Case {
        int (Agent::*set)(uint32_t);
        uint32_t CoreOptions::*field;
        uint32_t value;
        uint32_t stored;
    };
    // Some values change on the way in. Rx 0 and tx 5 are stored as 76, while 76, 77 and 70000 are
    // kept. Rt 0 becomes 40, retries 0 and 100 become 1 and 15, and a nonzero auto-route flag
    // becomes 1. Route timeout 0 and TTL 0xFFFFFFFF are kept as given.
    const Case cases[] = {
        {&Agent::setDDORxBufferSize, &CoreOptions::ddoRxBufferSize, 0, 76},
        {&Agent::setDDORxBufferSize, &CoreOptions::ddoRxBufferSize, 76, 76},
        {&Agent::setDDORxBufferSize, &CoreOptions::ddoRxBufferSize, 77, 77},
        {&Agent::setDDOTxBufferSize, &CoreOptions::ddoTxBufferSize, 5, 76},
        {&Agent::setDDOTxBufferSize, &CoreOptions::ddoTxBufferSize, 70000, 70000},
        {&Agent::setRTBufferSize, &CoreOptions::rtBufferSize, 40, 40},
        {&Agent::setRTBufferSize, &CoreOptions::rtBufferSize, 41, 41},
        {&Agent::setRTBufferSize, &CoreOptions::rtBufferSize, 0, 40},
        {&Agent::setMaxDDORetry, &CoreOptions::maxDDORetry, 0, 1},
        {&Agent::setMaxDDORetry, &CoreOptions::maxDDORetry, 2, 2},
        {&Agent::setMaxDDORetry, &CoreOptions::maxDDORetry, 14, 14},
        {&Agent::setMaxDDORetry, &CoreOptions::maxDDORetry, 100, 15},
        {&Agent::setAutoRouteOnPushFailure, &CoreOptions::autoRouteOnPushFailure, 7, 1},
        {&Agent::setAutoRouteOnPushFailure, &CoreOptions::autoRouteOnPushFailure, 0, 0},
        {&Agent::setRouteTimeout, &CoreOptions::routeTimeout, 0, 0},
        {&Agent::setRouteTTL, &CoreOptions::routeTTL, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {&Agent::setPacketStatusQueueSize, &CoreOptions::packetStatusQueueSize, 9, 9},
        {&Agent::setFetchTimeout, &CoreOptions::fetchTimeout, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Every setter returns ERROR_NONE, even when it stores a changed value; the stored value
        // is read back through the data-member pointer.
        EXPECT_EQ((agent.*c.set)(c.value), ERROR_NONE);
        EXPECT_EQ(agent.options().*c.field, c.stored);
    }
}

TEST(AgentNodes, ShortDinNamesTheNodeOfThatNumberAndZeroStaysZero) {
    Agent& agent = *Agent::instance();
    // Adding 5 registers 5 << 48, the number moved into the top 16 bits, and not the plain value
    // 5.
    EXPECT_EQ(agent.addNode(5), ERROR_NONE);
    EXPECT_TRUE(agent.nodes().isKnown(5ull << 48));
    EXPECT_FALSE(agent.nodes().isKnown(5));
    // 0 shifted is still 0, so adding 0 registers DIN 0 itself.
    EXPECT_EQ(agent.addNode(0), ERROR_NONE);
    EXPECT_TRUE(agent.nodes().isKnown(0));
    // Adding a node gives it no link, so neither an INET4 link to node 5 nor a _LINK_NONE link to
    // DIN 0 is reported.
    EXPECT_FALSE(agent.isLinkedTo(5ull << 48, _LINK_INET4));
    EXPECT_FALSE(agent.isLinkedTo(0, _LINK_NONE));
}

TEST(AgentTypesets, SystemTypesetsAreRefusedAndUserOnesListedInOrder) {
    Agent& agent = *Agent::instance();
    auto callback = [](unsigned long long) {};
    // Typesets with the top bit set, here 0x8000 and 0xFFFF, are refused and leave the list empty.
    EXPECT_FALSE(agent.addTypeset(0x8000, callback));
    EXPECT_FALSE(agent.addTypeset(0xFFFF, callback));
    EXPECT_EQ(agent.getTypesets()->size(), 0u);
    EXPECT_TRUE(agent.addTypeset(0x7FFF, callback));
    EXPECT_TRUE(agent.addTypeset(3, nullptr));
    EXPECT_TRUE(agent.addTypeset(0x7FFF, callback));  // listed twice, no duplicate check
    // The list keeps insertion order, so the repeated 0x7FFF shows up both first and last, and the
    // null callback for 3 was accepted.
    EXPECT_EQ(std::vector<unsigned short>(agent.getTypesets()->begin(), agent.getTypesets()->end()),
              (std::vector<unsigned short>{0x7FFF, 3, 0x7FFF}));
}

using QueueUserDDO = AgentFixture;

TEST_F(QueueUserDDO, ChecksComeInOrderAndARefusalCountsNothing) {
    // Destination 7 names node 7, which SetUp never adds, and 949 bytes is over the budget shown
    // in the next test.
    struct Case {
        const char* what;
        unsigned short typeset;
        unsigned size;
        unsigned long long destination;
        orvo_error_t expected;
    };
    // Each later check would refuse the case too, so the order shows.
    const Case cases[] = {
        {"system typeset first", 0x8001, 2000, 7, ERROR_INVALID_USER_TYPESET},
        {"budget before destination", 1, 949, 7, ERROR_TX_QUEUE_FULL},
        {"unknown short DIN", 1, 10, 7, ERROR_DIN_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DDO ddo = userObject(c.typeset, c.size);
        EXPECT_EQ(agent.queueUserDDO(c.destination, ddo), c.expected);
        // After every refusal nothing is queued and both transmit statistics stay 0, so a refused
        // object holds no budget.
        EXPECT_EQ(agent.queuedCount(), 0u);
        EXPECT_EQ(stat(_cor_tx_buffer_size), 0);
        EXPECT_EQ(stat(_cor_tx_buffer_count), 0);
    }
}

TEST_F(QueueUserDDO, BudgetTakesPayloadPlus76AndAShortDinIsCompleted) {
    // Each object costs its payload plus 76. 949 + 76 = 1025 is refused on an empty queue, while
    // 948 + 76 = 1024 is accepted.
    DDO tooBig = userObject(1, 949);
    EXPECT_EQ(agent.queueUserDDO(PEER_DIN, tooBig), ERROR_TX_QUEUE_FULL);
    DDO fits = userObject(1, 948);
    EXPECT_EQ(agent.queueUserDDO(2, fits), ERROR_NONE);  // short DIN of the peer
    EXPECT_EQ(stat(_cor_tx_buffer_size), 1024);
    // The queued message carries the full PEER_DIN, 2 << 48, not the short 2 that was passed.
    EXPECT_EQ(queuedDestinations(agent), std::vector<unsigned long long>{PEER_DIN});
    DDO empty(1);
    // An empty payload still costs 76, and with 1024 already held it is refused.
    EXPECT_EQ(agent.queueUserDDO(PEER_DIN, empty), ERROR_TX_QUEUE_FULL);
    EXPECT_EQ(agent.queuedCount(), 1u);
    // The caller's object is copied, not taken.
    EXPECT_EQ(fits.getPayloadSize(), 948u);
}

TEST_F(QueueUserDDO, RemoveNodeReleasesItsQueuedObjectsAndTheirBudget) {
    ASSERT_EQ(agent.addNode(3ull << 48), ERROR_NONE);
    // Three 4-byte objects cost 4 + 76 = 80 each, 240 in all, and two of them are for the peer.
    for (unsigned long long destination : {PEER_DIN, 3ull << 48, PEER_DIN}) {
        DDO ddo = userObject(1, 4);
        ASSERT_EQ(agent.queueUserDDO(destination, ddo), ERROR_NONE);
    }
    EXPECT_EQ(agent.removeNode(PEER_DIN), ERROR_NONE);
    EXPECT_EQ(queuedDestinations(agent), std::vector<unsigned long long>{3ull << 48});
    // Removing the peer frees its two objects, so 240 - 160 = 80 bytes and one buffer stay
    // counted.
    EXPECT_EQ(stat(_cor_tx_buffer_size), 80);
    EXPECT_EQ(stat(_cor_tx_buffer_count), 1);
    EXPECT_EQ(agent.removeNode(PEER_DIN), ERROR_DIN_UNKNOWN);
    EXPECT_EQ(agent.queuedCount(), 1u);
}

TEST(AgentIdentity, TemporalPartZeroIsRefusedAndChangesNothing) {
    Agent& agent = *Agent::instance();
    // Node 3 of network 2 gives sid 2 << 48 and din 3 << 48, with the user parts in the top 16
    // bits.
    ASSERT_EQ(agent.initialize_user_part(2, 3), ERROR_NONE);
    EXPECT_EQ(agent.initialize_temporal_part(0, 0x1234, 7ull << 48, true), ERROR_CANNOT_INITIALIZE);
    // The refused call leaves both identities holding only their user parts.
    EXPECT_EQ(agent.getLocalStatus()->sid, 2ull << 48);
    EXPECT_EQ(agent.getLocalStatus()->din, 3ull << 48);
}

TEST(AgentIdentity, TemporalPartArithmeticAsMasterAndAsMember) {
    Agent& agent = *Agent::instance();
    struct Case {
        const char* what;
        unsigned long long sid;
        unsigned long long dinUserSource;
        bool asMaster;
        unsigned long long expectedSid;
        unsigned long long expectedDin;
    };
    // Node 3 of network 2 takes the temporal part 0x0ABC'12345678 (high word 0x0ABC).
    const unsigned long long temporal = 0x00000ABC12345678ull;
    // For the member, 0x0002F00D00000001 loses the F in bits 44..47 and becomes
    // 0x0002000D00000001. Its DIN joins 0x0007, taken from the source, to the 48-bit temporal
    // part.
    const Case cases[] = {
        // The master's SID gets the same temporal part as its DIN.
        {"master", 0, 0, true, 0x00020ABC12345678ull, 0x00030ABC12345678ull},
        // A member keeps the given SID with bits 44..47 cleared; its DIN takes the user
        // part of the given source.
        {"member", 0x0002F00D00000001ull, 7ull << 48, false, 0x0002000D00000001ull, 0x00070ABC12345678ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting first keeps the master case's identity out of the member case.
        agent.reset();
        ASSERT_EQ(agent.initialize_user_part(2, 3), ERROR_NONE);
        EXPECT_EQ(agent.initialize_temporal_part(temporal, c.sid, c.dinUserSource, c.asMaster), ERROR_NONE);
        EXPECT_EQ(agent.getLocalStatus()->sid, c.expectedSid);
        EXPECT_EQ(agent.getLocalStatus()->din, c.expectedDin);
        // isMasterNode agrees with the asMaster flag in both cases, and the new DIN becomes a
        // known node.
        EXPECT_EQ(Network::isMasterNode(*agent.getLocalStatus()), c.asMaster);
        EXPECT_TRUE(agent.nodes().isKnown(c.expectedDin));
    }
}

TEST(AgentIdentity, UnbindKeepsTheUserPartsAndResetRestoresTheDefaults) {
    Agent& agent = *Agent::instance();
    ASSERT_EQ(agent.initialize_user_part(2, 3), ERROR_NONE);
    ASSERT_EQ(agent.initialize_temporal_part(0x0000000112345678ull, 0, 0, true), ERROR_NONE);
    // Unbinding drops the temporal part from both identities and keeps the user parts 2 << 48 and
    // 3 << 48.
    EXPECT_EQ(agent.unbindNetwork(), ERROR_NONE);
    EXPECT_EQ(agent.getLocalStatus()->sid, 2ull << 48);
    EXPECT_EQ(agent.getLocalStatus()->din, 3ull << 48);

    // status refers into the agent's local status record, so the changes below and the checks
    // after reset() read the same record.
    node_info_t& status = *agent.getLocalStatus();
    status.accept_request_policy = trust_all;
    status.ddo_policy = ddo_policy_retry_on_failure;
    status.discovery_state = discovery_full;
    status.oCap_net = 42;
    status.net_in_sync = true;
    ASSERT_TRUE(agent.addTypeset(4, nullptr));
    // Unlike unbindNetwork, reset() also clears the user parts, empties the typeset list and
    // leaves the core stopped, and each changed setting returns to its default.
    EXPECT_EQ(agent.reset(), 0);
    EXPECT_EQ(status.accept_request_policy, trust_mapped_and_same_network);
    EXPECT_EQ(status.ddo_policy, ddo_policy_skip_on_failure);
    EXPECT_EQ(status.discovery_state, discovery_sender_only);
    EXPECT_EQ(status.oCap_net, 0);
    EXPECT_FALSE(status.net_in_sync);
    EXPECT_EQ(status.sid, 0u);
    EXPECT_EQ(status.din, 0u);
    EXPECT_EQ(agent.getTypesets()->size(), 0u);
    EXPECT_EQ(agent.getCoreState(), CORE_STOPPED);
}

}  // namespace
