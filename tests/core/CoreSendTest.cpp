// The send path: destination resolution, delivery to the node itself, the clock exchange
// that gates private user data, acknowledgement requests, and opening, verifying and
// reopening channels, with raw sockets playing the remote node.
#include <gtest/gtest.h>

#include <string>

#include "agent/Agent.h"
#include "messages/DME_SYS.h"
#include "messages/DME_USR.h"
#include "nodes/OrvoNode.h"
#include "protocol/ChannelContext.h"
#include "support/EngineNode.h"
#include "support/FakeDriver.h"
#include "support/ManualClock.h"
#include "support/RawPeer.h"
#include "support/SocketTools.h"

namespace {

// Node number 7 sits in the bits from 48 up and 0x123 in the low bits; the resolution test depends
// on that 7 to match both the short form 7 and the full form (7 << 48) | 0x999.
constexpr unsigned long long kPeer = (7ull << 48) | 0x123;
constexpr unsigned short kFeatures = 0x8013;
// How long the peer waits when a test expects nothing more on the wire; a null message after this
// wait means no frame was sent.
constexpr auto kQuiet = std::chrono::milliseconds(300);

// Carries only destination, origin and typeset; unlike user data, these go out to the peer at once
// without waiting for a clock exchange.
DME_SYS systemMessage(unsigned long long destination, unsigned long long origin) {
    DME_SYS message(destination);
    message.setTypeset(kFeatures);
    message.setOrigin(origin);
    return message;
}

// The fixed payload gives the self-delivery test its figures: "ddoReceived 4 256" is 4 payload
// bytes under typeset 0x0100, which is 256.
DME_USR userMessage(unsigned long long destination, unsigned long long origin) {
    DDO data(0x0100);
    const uint8_t payload[] = {1, 2, 3, 4};
    data.setPayload(payload, sizeof payload);
    DME_USR message(destination, data);
    message.setOrigin(origin);
    return message;
}

// A node with a driver and the peer kPeer mapped at a raw listening socket.
struct CoreSendToPeer : ::testing::Test {
    // Every test starts with these three facts: the node came up, the raw socket listens, and
    // mapListeningPeer made kPeer known.
    void SetUp() override {
        ASSERT_TRUE(node.ready);
        ASSERT_TRUE(peer.listening());
        ASSERT_TRUE(node.agent.nodes().isKnown(kPeer));
    }

    // Sends a system message to the peer and reads it there (accepting the channel first
    // when the send opens one).
    ReceivedFrame sendAndReceive(bool opensChannel) {
        // A send that opens a channel puts the connection header on the wire ahead of the frame,
        // so the header is accepted and read off first.
        DME_SYS message = systemMessage(kPeer, node.din());
        EXPECT_EQ(node.agent.sendDME(&message), ERROR_NONE);
        if (opensChannel) {
            EXPECT_TRUE(peer.accept());
            EXPECT_TRUE(peer.receiveHeader().has_value());
        }
        return peer.receiveFrame();
    }

    // Declared before peer on purpose: members start in declaration order, and peer's initializer
    // calls node.mapListeningPeer.
    EngineNode node;
    RawPeer peer = node.mapListeningPeer(kPeer);
};

}  // namespace

TEST(CoreSend, WithoutDriverEverySendFailsEvenToTheNodeItself) {
    // With false the node has no driver, so both sends fail with ERROR_CHANNEL_FAILURE, even the
    // one addressed to the node itself.
    EngineNode node(false);
    ASSERT_TRUE(node.ready);
    node.api.map(kPeer);
    DME_USR toSelf = userMessage(node.din(), node.din());
    DME_USR toPeer = userMessage(kPeer, node.din());

    EXPECT_EQ(node.agent.sendDME(&toSelf), ERROR_CHANNEL_FAILURE);
    EXPECT_EQ(node.agent.sendDME(&toPeer), ERROR_CHANNEL_FAILURE);
    unsigned filed = 0;
    // Zero filed shows that the self-addressed data was refused and not delivered locally.
    node.agent.availablesPull(node.din(), filed);
    EXPECT_EQ(filed, 0u);
}

TEST(CoreSend, MessageToTheNodeItselfIsProcessedWithoutEncoding) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    DME_USR data = userMessage(node.din(), node.din());
    // This second message should raise nodeStateReceived and not be filed, which is why only one
    // item is filed below.
    DDO statusRequest(0x8004);
    DME_USR request(node.din(), statusRequest);
    request.setOrigin(node.din());

    EXPECT_EQ(node.agent.sendDME(&data), ERROR_NONE);
    EXPECT_EQ(node.agent.sendDME(&request), ERROR_NONE);

    unsigned filed = 0;
    node.agent.availablesPull(node.din(), filed);
    EXPECT_EQ(filed, 1u);
    EXPECT_EQ(node.events.count("ddoReceived 4 256 " + std::to_string(node.din())), 1u);
    EXPECT_EQ(node.events.count("nodeStateReceived " + std::to_string(node.din())), 1u);
    // No sent-message count and a driver that was never opened show that self-delivery bypasses
    // encoding and the network.
    EXPECT_EQ(node.api.getSystemStatistics(_cor_dme_sended), 0);
    EXPECT_FALSE(node.driver()->is_opened());
}

TEST_F(CoreSendToPeer, DestinationIsResolvedByNodeNumber) {
    struct Case {
        unsigned long long destination;
        int result;
    };
    // Resolution looks at the node number in the upper bits: 7 and (7 << 48) | 0x999 both become
    // kPeer, while 8 in either form matches no known node.
    const Case cases[] = {
        {7, ERROR_NONE},                      // short DIN of a known node
        {(7ull << 48) | 0x999, ERROR_NONE},  // unknown full DIN, known number
        {8, ERROR_DIN_UNKNOWN},
        {(8ull << 48) | 0x999, ERROR_DIN_UNKNOWN},
    };
    // Only the first successful send opens the connection; later frames ride on it, so the header
    // is read only once.
    bool channelOpen = false;
    for (const Case& c : cases) {
        DME_SYS message = systemMessage(c.destination, node.din());
        EXPECT_EQ(node.agent.sendDME(&message), c.result) << c.destination;
        if (c.result != ERROR_NONE) {
            // A failed send leaves the destination exactly as given; a successful one replaces it
            // with kPeer's full DIN.
            EXPECT_EQ(message.getDestinationDin(), c.destination);
            continue;
        }
        EXPECT_EQ(message.getDestinationDin(), kPeer);
        if (!channelOpen) {
            ASSERT_TRUE(peer.accept());
            ASSERT_TRUE(peer.receiveHeader().has_value());
            channelOpen = true;
        }
        ReceivedFrame frame = peer.receiveFrame();
        ASSERT_NE(frame.message, nullptr);
        EXPECT_EQ(frame.message->getDestinationDin(), kPeer);
    }
    // The two failed sends put nothing on the wire.
    EXPECT_EQ(peer.receiveFrame(kQuiet).message, nullptr);
}

TEST_F(CoreSendToPeer, PrivateUserDataWaitsForExactlyOneClockExchange) {
    DME_USR data = userMessage(kPeer, node.din());
    // The refusal still starts a time-sync entry for the peer and opens a channel carrying one
    // 0x800A frame.
    EXPECT_EQ(node.agent.sendDME(&data), ERROR_ATS_NOT_SYNCED);
    EXPECT_TRUE(node.agent.timeSync().getEntry(kPeer).running);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.receiveHeader().has_value());
    ReceivedFrame stage = peer.receiveFrame();
    ASSERT_NE(stage.message, nullptr);
    EXPECT_EQ(stage.message->getTypeset(), 0x800A);

    // While that exchange is running, a second attempt is refused too and sends no second 0x800A
    // frame.
    EXPECT_EQ(node.agent.sendDME(&data), ERROR_ATS_NOT_SYNCED);
    EXPECT_EQ(peer.receiveFrame(kQuiet).message, nullptr);
}

TEST_F(CoreSendToPeer, ChannelSilentForMoreThanTenSecondsAsksForAcknowledgement) {
    struct Case {
        uint64_t now;  // the channel has never received anything: silent since 0
        bool asks;
    };
    // This is the boundary: 10000 of silence sends no request, 10001 sets FLAG_ACK_REQUESTED.
    const Case cases[] = {{10000, false}, {10001, true}};
    ManualClock clock;
    bool channelOpen = false;
    for (const Case& c : cases) {
        clock.set(c.now);
        ReceivedFrame frame = sendAndReceive(!channelOpen);
        channelOpen = true;
        ASSERT_NE(frame.message, nullptr);
        EXPECT_EQ((frame.message->getFlags() & DME::FLAG_ACK_REQUESTED) != 0, c.asks) << c.now;
    }
}

TEST_F(CoreSendToPeer, OpeningAChannelSendsTheConnectionHeader) {
    DME_SYS message = systemMessage(kPeer, node.din());
    ASSERT_EQ(node.agent.sendDME(&message), ERROR_NONE);
    ASSERT_TRUE(peer.accept());
    auto wire = peer.receiveHeader();
    ASSERT_TRUE(wire.has_value());

    // The 40-byte header must pass verify and decode to this node's sid and din; bytes 26 to 39,
    // 14 in all, must be zero.
    EXPECT_TRUE(auth_header_t::verify(wire->data()));
    auth_header_t header = auth_header_t::decode(wire->data());
    EXPECT_EQ(header.sid, node.sid());
    EXPECT_EQ(header.din, node.din());
    EXPECT_EQ(header.features, 1u);
    EXPECT_EQ(header.key_length, 0);
    EXPECT_EQ(header.protocol, AUTH_PROTOCOL_FIXHBV3);
    EXPECT_EQ(std::vector<uint8_t>(wire->begin() + 26, wire->end()), std::vector<uint8_t>(14, 0));
    // The frame follows the header directly.
    ReceivedFrame frame = peer.receiveFrame();
    ASSERT_NE(frame.message, nullptr);
    EXPECT_EQ(frame.message->getTypeset(), kFeatures);
}

TEST_F(CoreSendToPeer, ChannelClosedByThePeerIsReopenedByTheNextSend) {
    ASSERT_NE(sendAndReceive(true).message, nullptr);
    ChannelContext* channel = node.bestChannel(kPeer);
    ASSERT_NE(channel, nullptr);
    ASSERT_NE(channel->subAddress, nullptr);
    int sub = channel->subAddress->sub;
    // Waiting until the driver reports the sub closed makes the next send meet a dead connection
    // instead of racing the hang-up.
    peer.hangUp();
    ASSERT_TRUE(waitUntil([&] { return node.driver()->check_sub_closed_connection(sub); }));

    ReceivedFrame frame = sendAndReceive(true);
    ASSERT_NE(frame.message, nullptr);
    EXPECT_EQ(frame.message->getTypeset(), kFeatures);
}

TEST_F(CoreSendToPeer, FailedHeaderWriteLeavesTheChannelClosedForTheNextSend) {
    // Passed as the channel index to requestNewChannel, which still tries the header write through
    // the fake driver.
    constexpr unsigned kNotInTable = 99;
    FakeDriver broken;
    broken.failWrite(0, 10);
    OrvoNode* record = node.agent.getNode(kPeer);

    EXPECT_FALSE(node.agent.requestNewChannel(record, kNotInTable, &broken));
    // The broken driver saw exactly one write attempt, of 10 bytes, before the request returned
    // false.
    ASSERT_EQ(broken.writeSizes(), std::vector<size_t>{10});
    ChannelContext* channel = node.bestChannel(kPeer);
    ASSERT_NE(channel, nullptr);
    // With no sub address and no protocol left on the channel, the next send treats it as closed
    // and opens a real connection.
    EXPECT_EQ(channel->subAddress, nullptr);
    EXPECT_EQ(channel->protocol, nullptr);

    ReceivedFrame frame = sendAndReceive(true);
    ASSERT_NE(frame.message, nullptr);
    EXPECT_EQ(frame.message->getTypeset(), kFeatures);
}

TEST(CoreSend, OpeningTheNoChannelIndexFails) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    OrvoNode* record = node.map(kPeer, "127.0.0.1:1");
    ASSERT_NE(record, nullptr);
    // openChannel reports the miss on stdout, so the output is captured to compare the exact text
    // for index 65535.
    testing::internal::CaptureStdout();
    int result = node.agent.openChannel(record, 0xFFFF);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -2);
    EXPECT_EQ(printed, "Channel context 65535 not found\n");
}

TEST(CoreSend, ThisNodeDinMatchesItselfAndItsShortForm) {
    struct Case {
        unsigned long long a;
        unsigned long long b;
        bool same;
    };
    const unsigned long long d = (5ull << 48) | 0xABC;
    // A bare number (upper bits zero) matches d's node number, but a full DIN must match whole: 5
    // << 48 has 5 in its upper bits and zero low bits, yet it does not match d.
    const Case cases[] = {
        {5, d, true}, {d, d, true}, {0, 0, true}, {6, d, false}, {(5ull << 48) | 0xABD, d, false}, {5ull << 48, d, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isThisNodeDin(c.a, c.b), c.same) << std::hex << c.a << " " << c.b;
    }
}
