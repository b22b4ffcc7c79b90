// The receive path: verifying and binding incoming connections, and the receive pass
// (acknowledgement, latency figures, back-off, forwarding and dropping), with raw sockets
// playing the remote nodes.
#include <gtest/gtest.h>

#include <string>

#include "agent/Agent.h"
#include "messages/DME_ACK.h"
#include "messages/DME_SYS.h"
#include "messages/DME_USR.h"
#include "nodes/OrvoNode.h"
#include "protocol/ChannelContext.h"
#include "support/EngineNode.h"
#include "support/FrameImage.h"
#include "support/ManualClock.h"
#include "support/PauseRecorder.h"
#include "support/RawPeer.h"
#include "support/SocketTools.h"

namespace {

constexpr unsigned long long kPeer = (7ull << 48) | 0x123;
constexpr unsigned long long kOther = (8ull << 48) | 0x8;
constexpr unsigned short kFeatures = 0x8013;
constexpr unsigned short kUserTypeset = 0x0100;
constexpr auto kQuiet = std::chrono::milliseconds(300);

DME_USR userMessage(unsigned long long destination, unsigned long long origin, const std::vector<uint8_t>& payload) {
    DDO data(kUserTypeset);
    data.setPayload(payload.data(), static_cast<unsigned>(payload.size()));
    DME_USR message(destination, data);
    message.setOrigin(origin);
    return message;
}

// A node features message: its value shows when it has been processed.
DME_SYS featuresMessage(unsigned long long destination, unsigned long long origin, uint32_t value) {
    DME_SYS message(destination);
    message.setTypeset(kFeatures);
    message.setOrigin(origin);
    message.setValue(value);
    return message;
}

std::vector<uint8_t> pulledPayload(EngineNode& node, unsigned long long origin) {
    DDO* out = nullptr;
    if (node.api.pull(origin, &out) != ERROR_NONE || out == nullptr) {
        return {};
    }
    std::unique_ptr<DDO> ddo(out);
    std::vector<uint8_t> bytes(ddo->getPayloadSize());
    ddo->getPayloadAsBinary(bytes.data(), 0, ddo->getPayloadSize());
    return bytes;
}

// A raw peer that has connected to the node and had its connection header accepted.
RawPeer connectedPeer(EngineNode& node, unsigned long long din) {
    size_t accepted = node.events.count("dinAccepted");
    RawPeer peer = RawPeer::connectTo(node.port);
    EXPECT_TRUE(peer.sendHeader(node.sid(), din));
    EXPECT_TRUE(node.stepUntil([&] { return node.events.count("dinAccepted") == accepted + 1; }));
    return peer;
}

// Sends user data from the peer and checks that the node files exactly that payload.
void expectDelivered(EngineNode& node, RawPeer& peer, unsigned long long origin, uint8_t seed) {
    std::vector<uint8_t> payload = bytePattern(64, seed);
    ASSERT_TRUE(peer.sendFrame(userMessage(node.din(), origin, payload)));
    unsigned filed = 0;
    ASSERT_TRUE(node.stepUntil([&] {
        node.agent.availablesPull(origin, filed);
        return filed != 0;
    }));
    EXPECT_EQ(pulledPayload(node, origin), payload);
}

// The peer's connection is bound to that channel, the pool holds that many channels, and
// data the peer sends arrives.
void expectBound(EngineNode& node, RawPeer& peer, ChannelContext* channel, uint32_t channels, uint8_t seed) {
    EXPECT_EQ(node.agent.channels().size(), channels);
    ASSERT_NE(channel, nullptr);
    ASSERT_NE(channel->subAddress, nullptr);
    EXPECT_EQ(channel->subAddress->din, kPeer);
    expectDelivered(node, peer, kPeer, seed);
}

// One of the node's own driver sub-channels with a raw peer at the far end: what the peer
// writes is what incomingRequest reads when called on that sub-channel directly.
struct DirectSub {
    explicit DirectSub(EngineNode& node) : peer(RawPeer::listenOnLoopback()) {
        URI address(_LINK_INET4, peer.address().c_str());
        opened = node.driver()->open_sub(&address, sub) == 0 && peer.accept();
    }

    RawPeer peer;
    int sub = -1;
    bool opened = false;
};

}  // namespace

TEST(CoreRecv, IncomingRequestUnderTrustNoneRefusesWithoutReading) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    DirectSub link(node);
    ASSERT_TRUE(link.opened);
    ASSERT_TRUE(link.peer.sendHeader(node.sid(), kPeer));
    ASSERT_TRUE(waitUntil([&] { return node.driver()->rx_data_ready(link.sub) == 40; }));

    node.api.setAcceptRequestsLevel(trust_none);
    EXPECT_EQ(node.agent.incomingRequest(node.driverId, link.sub), -3);
    EXPECT_EQ(node.driver()->rx_data_ready(link.sub), 40);
    EXPECT_FALSE(node.agent.nodes().isKnown(kPeer));
}

TEST(CoreRecv, ReceivePassUnderTrustNoneReadsNothing) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.setAcceptRequestsLevel(trust_all);
    RawPeer peer = connectedPeer(node, kPeer);
    ChannelContext* channel = node.bestChannel(kPeer);
    ASSERT_NE(channel, nullptr);
    std::vector<uint8_t> frame = frameOf(userMessage(node.din(), kPeer, bytePattern(16, 3)));
    ASSERT_TRUE(peer.send(frame));
    int sub = channel->subAddress->sub;
    ASSERT_TRUE(waitUntil([&] { return node.driver()->rx_data_ready(sub) == static_cast<int>(frame.size()); }));

    node.api.setAcceptRequestsLevel(trust_none);
    node.agent.recvDME();
    EXPECT_EQ(node.driver()->rx_data_ready(sub), static_cast<int>(frame.size()));
    EXPECT_EQ(node.events.count("ddoReceived"), 0u);

    node.api.setAcceptRequestsLevel(trust_all);
    node.agent.recvDME();
    EXPECT_EQ(node.events.count("ddoReceived"), 1u);
}

TEST(CoreRecv, HeaderWithOneBitOffIsRefused) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.setAcceptRequestsLevel(trust_all);
    DirectSub link(node);
    ASSERT_TRUE(link.opened);
    std::vector<uint8_t> header = RawPeer::headerBytes(node.sid(), kPeer);
    header[9] ^= 0x10;
    ASSERT_TRUE(link.peer.send(header));
    ASSERT_TRUE(waitUntil([&] { return node.driver()->rx_data_ready(link.sub) == 40; }));
    size_t known = node.agent.nodes().size();
    uint32_t channels = node.agent.channels().size();

    EXPECT_EQ(node.agent.incomingRequest(node.driverId, link.sub), -3);
    EXPECT_EQ(node.agent.nodes().size(), known);
    EXPECT_EQ(node.agent.channels().size(), channels);
    EXPECT_EQ(node.events.count("dinAccepted"), 0u);
}

// Asked directly before the whole header has come, the engine refuses at once and reads
// nothing; a connection whose header comes in pieces, slowly, is accepted once it is whole,
// and the engine serves other peers meanwhile.
TEST(CoreRecv, HeaderThatIsNotWholeYetIsWaitedForWithoutHoldingTheNode) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.setAcceptRequestsLevel(trust_all);
    std::vector<uint8_t> header = RawPeer::headerBytes(node.sid(), kPeer);
    {
        DirectSub link(node);
        ASSERT_TRUE(link.opened);
        ASSERT_TRUE(link.peer.send(std::vector<uint8_t>(header.begin(), header.begin() + 39)));
        ASSERT_TRUE(waitUntil([&] { return node.driver()->rx_data_ready(link.sub) == 39; }));
        PauseRecorder pauses;
        EXPECT_EQ(node.agent.incomingRequest(node.driverId, link.sub), -2);
        EXPECT_TRUE(pauses.pauses().empty());
        EXPECT_EQ(node.driver()->rx_data_ready(link.sub), 39);
    }
    EXPECT_FALSE(node.agent.nodes().isKnown(kPeer));

    RawPeer slow = RawPeer::connectTo(node.port);
    RawPeer other = connectedPeer(node, kOther);
    for (size_t sent = 0; sent < header.size(); sent += 8) {
        ASSERT_TRUE(node.stepUntil([] { return true; }));
        EXPECT_EQ(node.events.count("dinAccepted " + std::to_string(kPeer)), 0u);
        expectDelivered(node, other, kOther, static_cast<uint8_t>(sent));
        ASSERT_TRUE(slow.send(std::vector<uint8_t>(header.begin() + static_cast<long>(sent),
                                                   header.begin() + static_cast<long>(sent + 8))));
    }
    EXPECT_TRUE(node.stepUntil([&] { return node.events.count("dinAccepted " + std::to_string(kPeer)) == 1; }));
    expectDelivered(node, slow, kPeer, 9);
}

TEST(CoreRecv, LockedNodeRefusesAPeerOfItsNetworkAndKeepsAtMostAKeyFieldOfItsKey) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.map(kPeer, "127.0.0.1:1");
    node.agent.getLocalStatus()->lock = 1;
    DirectSub link(node);
    ASSERT_TRUE(link.opened);
    auth_header_t header;
    header.sid = node.sid();
    header.din = kPeer;
    header.key_length = 200;  // more than the field holds
    std::vector<uint8_t> key = bytePattern(sizeof header.key, 0x41);
    std::copy(key.begin(), key.end(), header.key);
    std::vector<uint8_t> wire(AUTH_HEADER_SIZE);
    header.encode(wire.data());
    ASSERT_TRUE(link.peer.send(wire));
    ASSERT_TRUE(waitUntil([&] { return node.driver()->rx_data_ready(link.sub) == 40; }));

    EXPECT_EQ(node.agent.incomingRequest(node.driverId, link.sub), -3);
    const uint8_t* kept = node.agent.getLocalStatus()->skey;
    EXPECT_EQ(std::vector<uint8_t>(kept, kept + sizeof header.key), key);
    EXPECT_EQ(node.agent.getLocalStatus()->lock, 1u);
    EXPECT_EQ(node.events.count("dinAccepted"), 0u);
}

TEST(CoreRecv, UnknownPeerUnderTrustAllIsAddedBoundAndAnnounced) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.setAcceptRequestsLevel(trust_all);
    uint32_t channels = node.agent.channels().size();

    RawPeer peer = connectedPeer(node, kPeer);
    EXPECT_TRUE(node.agent.nodes().isKnown(kPeer));
    EXPECT_EQ(node.events.lines(), std::vector<std::string>{"dinAccepted " + std::to_string(kPeer)});
    expectBound(node, peer, node.agent.channels().get(channels), channels + 1, 1);
}

TEST(CoreRecv, KnownPeerIsBoundToItsMappedChannel) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.map(kPeer, "127.0.0.1:1");
    ChannelContext* mapped = node.bestChannel(kPeer);
    ASSERT_NE(mapped, nullptr);
    uint32_t channels = node.agent.channels().size();

    RawPeer peer = connectedPeer(node, kPeer);
    expectBound(node, peer, mapped, channels, 2);
}

TEST(CoreRecv, SecondLiveConnectionFromTheSamePeerGetsItsOwnChannel) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.map(kPeer, "127.0.0.1:1");
    uint32_t channels = node.agent.channels().size();
    RawPeer first = connectedPeer(node, kPeer);
    RawPeer second = connectedPeer(node, kPeer);

    EXPECT_EQ(node.agent.channels().size(), channels + 1);
    expectDelivered(node, second, kPeer, 3);
    expectDelivered(node, first, kPeer, 4);
    expectDelivered(node, second, kPeer, 5);
}

// A peer whose connection died connects again: the channel it had follows it, whether the
// application mapped it or the connection created it, and whether the new connection gets
// the freed slot or another peer took that one meanwhile.
void expectReconnectRebinds(EngineNode& node, bool slotTakenMeanwhile) {
    RawPeer first = connectedPeer(node, kPeer);
    ChannelContext* channel = node.bestChannel(kPeer);
    ASSERT_NE(channel, nullptr);
    uint32_t channels = node.agent.channels().size();
    int oldSub = channel->subAddress->sub;
    first.hangUp();
    ASSERT_TRUE(waitUntil([&] { return node.driver()->check_sub_closed_connection(oldSub); }));
    node.agent.coreRun();  // the driver frees the slot of the closed connection
    RawPeer other;
    if (slotTakenMeanwhile) {
        other = connectedPeer(node, kOther);
        ++channels;
    }

    RawPeer second = connectedPeer(node, kPeer);
    expectBound(node, second, channel, channels, 6);
    EXPECT_EQ(channel->subAddress->sub == oldSub, !slotTakenMeanwhile);
}

TEST(CoreRecv, ReconnectOfAMappedPeerRebindsItsChannel) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.map(kPeer, "127.0.0.1:1");
    expectReconnectRebinds(node, false);
}

TEST(CoreRecv, ReconnectOfAPeerAdmittedByTrustAllRebindsItsChannel) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.setAcceptRequestsLevel(trust_all);
    expectReconnectRebinds(node, false);
}

TEST(CoreRecv, ReconnectAfterAnotherPeerTookTheSlotRebindsTheChannel) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.setAcceptRequestsLevel(trust_all);
    expectReconnectRebinds(node, true);
}

// The driver hands the slot of a connection that went to the same peer's new connection
// before the engine heard of the loss: the channel, whose binding the slot's release drops,
// follows the peer all the same.
TEST(CoreRecv, ReconnectOnTheSameSlotBeforeTheLossWasNoticedRebindsTheChannel) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.map(kPeer, "127.0.0.1:1");
    ChannelContext* channel = node.bestChannel(kPeer);
    ASSERT_NE(channel, nullptr);
    uint32_t channels = node.agent.channels().size();
    // The peer's connection header on a sub-channel of the node's own driver, then the
    // engine's answer to it.
    auto acceptOn = [&](DirectSub& link) {
        EXPECT_TRUE(link.opened && link.peer.sendHeader(node.sid(), kPeer));
        EXPECT_TRUE(waitUntil([&] { return node.driver()->rx_data_ready(link.sub) == 40; }));
        return node.agent.incomingRequest(node.driverId, link.sub);
    };
    int firstSub;
    {
        DirectSub first(node);
        ASSERT_EQ(acceptOn(first), 0);
        firstSub = first.sub;
        node.driver()->close_sub(first.sub);
    }
    DirectSub second(node);
    ASSERT_EQ(second.sub, firstSub);

    EXPECT_EQ(acceptOn(second), 0);
    EXPECT_EQ(node.agent.channels().size(), channels);
    ASSERT_NE(channel->subAddress, nullptr);
    EXPECT_EQ(channel->subAddress->din, kPeer);
    EXPECT_EQ(channel->subAddress->sub, second.sub);
}

TEST(CoreRecv, AcknowledgementGoesToTheOriginBeforeTheMessageIsProcessed) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.map(kPeer, "127.0.0.1:1");
    RawPeer peer = connectedPeer(node, kPeer);
    ASSERT_NE(peer.receiveFrameOf(kFeatures).message, nullptr);  // sent on acceptance
    int headAtProcessing = -1;
    node.events.onEvent([&](const std::string& line) {
        if (line.rfind("ddoReceived", 0) == 0) {
            headAtProcessing = peer.peekTypeset();
        }
    });
    DME_USR data = userMessage(node.din(), kPeer, bytePattern(8, 7));
    data.setFlags(DME::FLAG_ACK_REQUESTED);

    ASSERT_TRUE(peer.sendFrame(data));
    ASSERT_TRUE(node.stepUntil([&] { return node.events.count("ddoReceived") == 1; }));
    EXPECT_EQ(headAtProcessing, DME_ACK::TYPESET);
    ReceivedFrame ack = peer.receiveFrameOf(DME_ACK::TYPESET);
    ASSERT_NE(ack.message, nullptr);
    EXPECT_EQ(ack.message->getOrigin(), node.din());
    EXPECT_EQ(ack.message->getDestinationDin(), kPeer);
    EXPECT_EQ(peer.receiveFrameOf(DME_ACK::TYPESET, kQuiet).message, nullptr);
}

TEST(CoreRecv, LatencyFollowsTheClocksWhileInSync) {
    struct Case {
        bool inSync;
        uint64_t received;  // local clock, which is the peer's clock here (offset 0)
        uint64_t stamped;
        uint32_t latencyBefore;
        uint32_t variationBefore;
        uint32_t latency;
        uint32_t variation;
    };
    const Case cases[] = {
        {false, 150, 100, 0, 0, 127, 25},   // out of sync: the substitute
        {true, 150, 100, 0, 0, 50, 10},     // 0.2 * 50
        {true, 150, 200, 0, 0, 0, 0},       // stamped after it arrived
        {true, 60101, 100, 0, 0, 127, 25},  // 60001: beyond the bound
        {true, 60100, 100, 0, 0, 60000, 12000},
        {true, 170, 100, 50, 10, 70, 12},   // 0.2 * 20 + 0.8 * 10
    };
    ManualClock clock(100);
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.map(kPeer, "127.0.0.1:1");
    RawPeer peer = connectedPeer(node, kPeer);
    ChannelContext* channel = node.bestChannel(kPeer);
    ASSERT_NE(channel, nullptr);
    OrvoNode* record = node.agent.getNode(kPeer);
    uint32_t value = 10;
    for (const Case& c : cases) {
        if (c.inSync) {
            node.agent.setATSInSyncState(2, kPeer);
        }
        channel->latency = c.latencyBefore;
        channel->latencyVariation = c.variationBefore;
        clock.set(c.received);
        DME_SYS message = featuresMessage(node.din(), kPeer, ++value);
        message.setTimestamp(c.stamped);

        ASSERT_TRUE(peer.sendFrame(message));
        ASSERT_TRUE(node.stepUntil([&] { return record->getFeatures() == value; }));
        EXPECT_EQ(channel->latency, c.latency) << c.received << " " << c.stamped;
        EXPECT_EQ(channel->latencyVariation, c.variation) << c.received << " " << c.stamped;
        EXPECT_EQ(channel->lastReception, c.received);
    }
}

TEST(CoreRecv, MessageFromANodeEndsItsBackOff) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.map(kPeer, "127.0.0.1:1");
    RawPeer peer = connectedPeer(node, kPeer);
    OrvoNode* record = node.agent.getNode(kPeer);
    record->calculateNextRetryTime();
    record->calculateNextRetryTime();
    ASSERT_EQ(record->getRetryCount(), 2u);

    ASSERT_TRUE(peer.sendFrame(featuresMessage(node.din(), kPeer, 0x55)));
    ASSERT_TRUE(node.stepUntil([&] { return record->getFeatures() == 0x55; }));
    EXPECT_EQ(record->getRetryCount(), 0u);
    EXPECT_EQ(record->getNextRetryTime(), 0u);
}

TEST(CoreRecv, NetworkModeForwardsWhatItCanResolveAndDropsTheRest) {
    constexpr unsigned long long kTarget = (9ull << 48) | 0x9;
    constexpr unsigned long long kNowhere = (11ull << 48) | 0xB;
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.enterNetworkMode();
    RawPeer target = node.mapListeningPeer(kTarget);
    node.map(kPeer, "127.0.0.1:1");
    RawPeer peer = connectedPeer(node, kPeer);

    std::vector<uint8_t> routed = bytePattern(100, 9);
    ASSERT_TRUE(peer.sendFrame(userMessage(kTarget, kPeer, routed)));
    ASSERT_TRUE(node.stepUntil([&] { return target.accept(std::chrono::milliseconds(1)); }));
    ASSERT_TRUE(target.receiveHeader().has_value());
    ReceivedFrame forwarded = target.receiveFrameOf(kUserTypeset);
    ASSERT_NE(forwarded.message, nullptr);
    EXPECT_EQ(forwarded.message->getOrigin(), kPeer);
    EXPECT_EQ(forwarded.message->getDestinationDin(), kTarget);
    EXPECT_EQ(forwarded.payload, routed);

    // The unroutable frame is skipped whole: the one behind it arrives intact.
    ASSERT_TRUE(peer.sendFrame(userMessage(kNowhere, kPeer, bytePattern(300, 11))));
    expectDelivered(node, peer, kPeer, 12);
    EXPECT_EQ(node.agent.queuedCount(), 0u);
    EXPECT_EQ(target.receiveFrameOf(kUserTypeset, kQuiet).message, nullptr);
}

// A message for this node from a node it does not know is taken only when a known neighbour
// brought it and routed messages are trusted; it is never queued to be sent on (which would
// hand it back to this node past every check).
TEST(CoreRecv, NetworkModeTakesAMessageFromAnUnknownOriginOnlyThroughATrustedNeighbour) {
    constexpr unsigned long long kStranger = (12ull << 48) | 0xC;
    struct Case {
        accept_request_policy_t level;
        bool taken;
    };
    for (Case c : {Case{trust_mapped_and_routed_and_same_network, true}, Case{trust_mapped_and_same_network, false},
                   Case{trust_mapped_only, false}}) {
        SCOPED_TRACE(static_cast<int>(c.level));
        EngineNode node;
        ASSERT_TRUE(node.ready);
        node.enterNetworkMode();
        node.map(kPeer, "127.0.0.1:1");
        RawPeer peer = connectedPeer(node, kPeer);
        node.api.setAcceptRequestsLevel(c.level);

        std::vector<uint8_t> relayed = bytePattern(80, 21);
        ASSERT_TRUE(peer.sendFrame(userMessage(node.din(), kStranger, relayed)));
        // A message of the neighbour's own, handled after it, shows that it has been handled.
        expectDelivered(node, peer, kPeer, 22);
        EXPECT_EQ(node.agent.queuedCount(), 0u);
        if (c.taken) {
            EXPECT_EQ(pulledPayload(node, kStranger), relayed);
        } else {
            EXPECT_EQ(node.agent.getNode(kStranger), nullptr);
            EXPECT_TRUE(pulledPayload(node, kStranger).empty());
        }
    }
}
