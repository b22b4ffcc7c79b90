// What the agent does with each message the receive path hands it: user data filed and
// announced (or given to its typeset's callback), ping answers, status requests and
// answers, node features, ping requests, and the system typesets it leaves alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AgentFixture.h"
#include "messages/DME_SYS.h"
#include "nodes/OrvoNode.h"
#include "runtime/LittleEndian.h"

namespace {

using ParseDME = AgentFixture;

std::vector<uint8_t> recordOf(const node_info_t& info) {
    // Records are compared as their wire bytes, NODE_INFO_WIRE_SIZE long.
    std::vector<uint8_t> bytes(NODE_INFO_WIRE_SIZE);
    encodeNodeInfo(info, bytes.data());
    return bytes;
}

std::vector<uint8_t> dinBytes(unsigned long long din) {
    // An 8-byte little-endian DIN, the payload the ping requests below carry.
    std::vector<uint8_t> bytes(8);
    le::put64(bytes.data(), din);
    return bytes;
}

TEST_F(ParseDME, UserDataWithACallbackIsStoredAndCalledBackWithoutEvent) {
    std::vector<unsigned long long> calls;
    // The callback receives the message's origin. The message is still filed for pulling, and no
    // event is raised.
    ASSERT_TRUE(agent.addTypeset(5, [&](unsigned long long origin) { calls.push_back(origin); }));
    DME_USR message = userMessage(PEER_DIN, 5, {1, 2, 3});
    EXPECT_EQ(receive(message), ERROR_NONE);
    EXPECT_EQ(calls, std::vector<unsigned long long>{PEER_DIN});
    EXPECT_TRUE(events.events.empty());

    unsigned count = 0;
    EXPECT_EQ(agent.availablesPull(PEER_DIN, count), ERROR_NONE);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(stat(_cor_rx_buffer_count), 1);
    EXPECT_EQ(stat(_cor_rx_buffer_size), 43);
    DDO* pulled = nullptr;
    ASSERT_EQ(agent.getDDO(2, &pulled), ERROR_NONE);  // a short DIN names the peer
    std::unique_ptr<DDO> owned(pulled);
    EXPECT_EQ(owned->getTypeset(), 5);
    ASSERT_EQ(owned->getPayloadSize(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(owned->payloadData(), owned->payloadData() + 3), (std::vector<uint8_t>{1, 2, 3}));
    // Pulling the only message brings both receive counters back to zero.
    EXPECT_EQ(stat(_cor_rx_buffer_count), 0);
    EXPECT_EQ(stat(_cor_rx_buffer_size), 0);
    // A message is handed out once: a second pull finds nothing.
    EXPECT_EQ(agent.getDDO(PEER_DIN, &pulled), ERROR_NO_DDO_PRESENT);
    // A DIN the agent does not know is refused outright, not reported as zero messages.
    EXPECT_EQ(agent.availablesPull(STRANGER_DIN, count), ERROR_DIN_UNKNOWN);
}

TEST_F(ParseDME, UserDataWithoutACallbackRaisesDdoReceived) {
    // A typeset registered without a callback is announced like an unregistered one.
    ASSERT_TRUE(agent.addTypeset(6, nullptr));
    // Typeset 6 is registered without a callback and 7 is not registered at all, yet both raise
    // the same event: size, typeset, origin.
    for (unsigned short typeset : {6, 7}) {
        DME_USR message = userMessage(PEER_DIN, typeset, std::vector<uint8_t>(300, 9));
        EXPECT_EQ(receive(message), ERROR_NONE);
    }
    EXPECT_EQ(events.events, (std::vector<std::string>{"ddoReceived 300 6 " + std::to_string(PEER_DIN),
                                                       "ddoReceived 300 7 " + std::to_string(PEER_DIN)}));
    unsigned count = 0;
    EXPECT_EQ(agent.availablesPull(PEER_DIN, count), ERROR_NONE);
    EXPECT_EQ(count, 2u);
}

TEST_F(ParseDME, UserDataFromANodeWithoutRecordIsRefusedUncounted) {
    DME_USR message = userMessage(STRANGER_DIN, 5, {1});
    // The message is refused before it is filed, so no counter moves and no event is raised.
    EXPECT_EQ(receive(message), ERROR_UNKNOWN);
    EXPECT_TRUE(events.events.empty());
    EXPECT_EQ(stat(_cor_rx_buffer_count), 0);
    EXPECT_EQ(stat(_cor_rx_buffer_size), 0);
}

TEST_F(ParseDME, PingAnswerCountsOnlyWhenAddressedToThisNodesNumber) {
    struct Case {
        unsigned long long destination;
        unsigned long long lastFrisbee;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {STRANGER_DIN, 0, {}},
        {LOCAL_DIN | 0x77, PEER_DIN, {"frisbeeReceived " + std::to_string(PEER_DIN)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        events.events.clear();
        DME_USR answer = userMessage(PEER_DIN, 0x7FFF, {}, c.destination);
        EXPECT_EQ(receive(answer), ERROR_NONE);
        EXPECT_EQ(agent.getLastFrisbeeDin(), c.lastFrisbee);
        EXPECT_EQ(events.events, c.events);
    }
}

TEST_F(ParseDME, UnhandledSystemTypesetsChangeNothing) {
    const node_info_t before = *agent.getLocalStatus();
    const std::vector<uint8_t> peerBefore = recordOf(agent.getNode(PEER_DIN)->getStatus());
    // Each typeset gets the same 72-byte payload. Nothing about the local or peer record, the
    // registry, the queue, the buffers or the events may change.
    const unsigned short typesets[] = {0x8006, 0x8007, 0x8008, 0x8009, 0x800D, 0x8012,
                                       0x8014, 0x8015, 0x801C, 0x9000, 0xFFFF};
    for (unsigned short typeset : typesets) {
        SCOPED_TRACE(typeset);
        DME_USR message = userMessage(PEER_DIN, typeset, std::vector<uint8_t>(72, 0xEE));
        EXPECT_EQ(receive(message), ERROR_NONE);
        EXPECT_EQ(message.getTypeset(), typeset);  // not turned into an answer
        EXPECT_EQ(recordOf(*agent.getLocalStatus()), recordOf(before));
        EXPECT_EQ(recordOf(agent.getNode(PEER_DIN)->getStatus()), peerBefore);
        EXPECT_EQ(agent.getNodesList().size(), 1u);
        EXPECT_EQ(agent.queuedCount(), 0u);
        EXPECT_EQ(stat(_cor_rx_buffer_count), 0);
        EXPECT_TRUE(events.events.empty());
    }
}

TEST_F(ParseDME, StatusAnswerIsFiledOnlyWhenWholeAndFromAKnownNode) {
    node_info_t reported{};
    reported.sid = 1ull << 48;
    reported.din = PEER_DIN;
    reported.accept_request_policy = trust_all;
    reported.oCap_net = -5;
    struct Case {
        const char* what;
        unsigned long long origin;
        size_t size;
        bool filed;
    };
    const std::vector<uint8_t> peerBefore = recordOf(agent.getNode(PEER_DIN)->getStatus());
    // Order matters: the unknown-node and short cases run before the whole record replaces the
    // peer's, so peerBefore still holds for them.
    const Case cases[] = {
        {"unknown node", STRANGER_DIN, NODE_INFO_WIRE_SIZE, false},
        {"one byte short", PEER_DIN, NODE_INFO_WIRE_SIZE - 1, false},
        {"whole record", PEER_DIN, NODE_INFO_WIRE_SIZE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.events.clear();
        std::vector<uint8_t> payload = recordOf(reported);
        // Truncating one byte from a record built with encodeNodeInfo produces the short case.
        payload.resize(c.size);
        DME_USR answer = userMessage(c.origin, 0x8005, payload);
        EXPECT_EQ(receive(answer), ERROR_NONE);
        EXPECT_EQ(recordOf(agent.getNode(PEER_DIN)->getStatus()), c.filed ? recordOf(reported) : peerBefore);
        EXPECT_EQ(events.events, c.filed ? std::vector<std::string>{"nodeStateReceived " + std::to_string(PEER_DIN)}
                                         : std::vector<std::string>{});
        // A status answer from a stranger never adds it to the registry as a side effect.
        EXPECT_FALSE(agent.nodes().isKnown(STRANGER_DIN));
    }
}

TEST_F(ParseDME, StatusRequestFromAKnownNodeBecomesTheAnswer) {
    agent.getLocalStatus()->discovery_state = discovery_full;
    DME_USR stranger = userMessage(STRANGER_DIN, 0x8004, {});
    EXPECT_EQ(receive(stranger), ERROR_NONE);
    // A stranger's request is left as it was, not turned into an answer.
    EXPECT_EQ(stranger.getTypeset(), 0x8004);

    DME_USR request = userMessage(PEER_DIN, 0x8004, {});
    EXPECT_EQ(receive(request), ERROR_NONE);
    // The request is rewritten in place: typeset 0x8005, addressed back to the peer, from
    // LOCAL_DIN, with the local record as payload.
    EXPECT_EQ(request.getTypeset(), 0x8005);
    EXPECT_EQ(request.getDestinationDin(), PEER_DIN);
    EXPECT_EQ(request.getOrigin(), LOCAL_DIN);
    ASSERT_EQ(request.getPayloadSize(), static_cast<int>(NODE_INFO_WIRE_SIZE));
    EXPECT_EQ(std::vector<uint8_t>(request.payloadData(), request.payloadData() + NODE_INFO_WIRE_SIZE),
              recordOf(*agent.getLocalStatus()));
}

TEST_F(ParseDME, FeaturesAreStoredForAKnownNodeOnly) {
    for (unsigned long long origin : {PEER_DIN, STRANGER_DIN}) {
        DME_SYS features(LOCAL_DIN);
        features.setTypeset(0x8013);
        features.setOrigin(origin);
        features.setValue(0x5);
        // Every receive succeeds, but only the known peer's value is kept.
        EXPECT_EQ(receive(features), ERROR_NONE);
    }
    EXPECT_EQ(agent.getNode(PEER_DIN)->getFeatures(), 0x5u);
    EXPECT_FALSE(agent.nodes().isKnown(STRANGER_DIN));
}

TEST_F(ParseDME, PingRequestFromAnUnknownNodeIsAnsweredOnlyUnderTrustAll) {
    struct Case {
        accept_request_policy_t policy;
        bool answered;
    };
    const Case cases[] = {{trust_mapped_and_same_network, false}, {trust_mapped_and_routed_and_same_network, false},
                          {trust_all, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        agent.getLocalStatus()->accept_request_policy = c.policy;
        DME_USR request = userMessage(STRANGER_DIN, 0x8001, dinBytes(STRANGER_DIN));
        EXPECT_EQ(receive(request), ERROR_NONE);
        // Under trust_all, answering also registers the stranger. Under the other two policies the
        // message comes back untouched.
        EXPECT_EQ(agent.nodes().isKnown(STRANGER_DIN), c.answered);
        // The request itself is thrown back as the answer.
        EXPECT_EQ(request.getTypeset(), c.answered ? 0x7FFF : 0x8001);
        EXPECT_EQ(request.getOrigin(), c.answered ? LOCAL_DIN : STRANGER_DIN);
        EXPECT_EQ(request.getDestinationDin(), c.answered ? STRANGER_DIN : LOCAL_DIN);
    }
}

TEST_F(ParseDME, PingRequestFromAKnownNodeIsAnsweredUnderAnyPolicy) {
    agent.getLocalStatus()->accept_request_policy = trust_mapped_only;
    DME_USR request = userMessage(PEER_DIN, 0x8001, dinBytes(PEER_DIN));
    EXPECT_EQ(receive(request), ERROR_NONE);
    // A mapped peer is answered even under the narrowest policy.
    EXPECT_EQ(request.getTypeset(), 0x7FFF);
    EXPECT_EQ(request.getDestinationDin(), PEER_DIN);
}

}  // namespace
