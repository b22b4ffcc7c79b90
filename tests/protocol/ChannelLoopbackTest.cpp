// Two IPv4 drivers on loopback in one process: one opens a sub-channel to the other and the
// frame protocols at both ends carry every message class across the real connection.
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>
#include <vector>

#include "messages/DME_ACK.h"
#include "messages/DME_ATS.h"
#include "messages/DME_DPF.h"
#include "messages/DME_DSR.h"
#include "messages/DME_FTC.h"
#include "messages/DME_LCK.h"
#include "messages/DME_LCT.h"
#include "messages/DME_NET.h"
#include "messages/DME_STREAM.h"
#include "messages/DME_SYS.h"
#include "messages/DME_USR.h"
#include "messages/LocalNode.h"
#include "protocol/ProtoORVOFIXHBV3.h"
#include "support/FrameImage.h"
#include "support/LoopbackDriver.h"
#include "support/SocketTools.h"

namespace {

// Identifiers for the two ends: the sender also installs its value as the local node's identifier
// in SetUp, and every message is addressed to the receiver's value.
constexpr unsigned long long kSenderDin = 0x0001000000000011ull;
constexpr unsigned long long kReceiverDin = 0x0001000000000022ull;

// Stamps the same header on every message: the given typeset, the sender as origin, the receiver
// as destination and one fixed timestamp, so the sent and received frames can be compared whole.
template <typename T>
std::unique_ptr<DME> sent(std::unique_ptr<T> message, unsigned short typeset) {
    message->setTypeset(typeset);
    message->setOrigin(kSenderDin);
    message->setDestinationDin(kReceiverDin);
    message->setTimestamp(0x0000018D00001234ull);
    return message;
}

// One message of each of the eleven classes, several with payloads bigger than one MTU.
std::vector<std::unique_ptr<DME>> oneOfEachClass() {
    std::vector<std::unique_ptr<DME>> all;
    auto user = std::make_unique<DME_USR>();
    std::vector<uint8_t> data = bytePattern(3000, 1);
    user->setPayload(data.data(), static_cast<unsigned>(data.size()));
    // A set flag means the flag field also has to survive the round trip.
    user->setFlags(DME::FLAG_ACK_REQUESTED);
    all.push_back(sent(std::move(user), 0x0021));
    all.push_back(sent(std::make_unique<DME_ATS>(), 0x800B));
    auto join = std::make_unique<DME_DSR>();
    join->setSid(0x0004000000000077ull);
    // Length 15 is the 14 visible characters plus the literal's terminating null byte.
    join->setPayload("127.0.0.1:5005", 15);
    all.push_back(sent(std::move(join), DME_DSR::TYPESET_JOIN));
    auto request = std::make_unique<DME_DSR>();
    request->setSid(0x0004000000000077ull);
    all.push_back(sent(std::move(request), DME_DSR::TYPESET_REQUEST));
    auto locate = std::make_unique<DME_LCT>(kSenderDin, 6);
    locate->setTarget(0x0009000000000001ull);
    locate->setPathRate(98765);
    locate->setLinkMask(1u << _LINK_INET4);
    all.push_back(sent(std::move(locate), 0x8002));
    auto network = std::make_unique<DME_NET>();
    network->setSid(0x0102030405060708ull);
    all.push_back(sent(std::move(network), 0x800E));
    auto lock = std::make_unique<DME_LCK>();
    lock->setPayload("127.0.0.1:5006", 15);
    all.push_back(sent(std::move(lock), DME_LCK::TYPESET_REQUEST));
    all.push_back(sent(std::make_unique<DME_DPF>(4000), 0x8019));
    auto stream = std::make_unique<DME_STREAM>();
    std::vector<uint8_t> chunk = bytePattern(2000, 9);
    stream->setStreamId(3);
    stream->setSequence(41);
    stream->setPayload(chunk.data(), static_cast<unsigned>(chunk.size()));
    all.push_back(sent(std::move(stream), DME_STREAM::TYPESET_DATA));
    auto features = std::make_unique<DME_SYS>();
    features->setValue(0x5);
    all.push_back(sent(std::move(features), 0x8013));
    auto ack = std::make_unique<DME_ACK>();
    // The checksum is filled in before encoding, so the sent frame already holds the value that
    // the received one must match.
    ack->calculateChecksum();
    all.push_back(sent(std::move(ack), DME_ACK::TYPESET));
    auto fetch = std::make_unique<DME_FTC>(kSenderDin, 3);
    fetch->setSid(0x0004000000000077ull);
    fetch->setRequestId(12);
    all.push_back(sent(std::move(fetch), 0x8016));
    return all;
}

class ChannelOverLoopback : public ::testing::Test {
protected:
    // SetUp stops at the first failed assertion, so the sub-link is only made when both drivers
    // have started; the previous local node status is kept for TearDown.
    void SetUp() override {
        status.din = kSenderDin;
        previousStatus = LocalNode::install(&status);
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(sender.start());
        ASSERT_TRUE(linkDrivers(sender, receiver, link));
    }
    // Puts back the earlier status, because the installed pointer refers to this fixture's member,
    // which dies with the fixture.
    void TearDown() override { LocalNode::install(previousStatus); }

    node_info_t status{};
    const node_info_t* previousStatus = nullptr;
    LoopbackDriver sender;
    LoopbackDriver receiver;
    SubLink link;
};

// Only the accepting side reports the new sub-channel, tagged with its own driver identifier; the
// sender opened the link, so it records no call.
TEST_F(ChannelOverLoopback, TheAcceptIsReportedWithTheDriversIdentifier) {
    ASSERT_EQ(receiver.events.calls.size(), 1u);
    EXPECT_EQ(receiver.events.calls[0].driver_id, receiver.identifier());
    EXPECT_EQ(receiver.events.calls[0].sub, link.incoming);
    EXPECT_TRUE(sender.events.calls.empty());
}

TEST_F(ChannelOverLoopback, EveryMessageClassArrivesAsTheObjectThatWasSent) {
    // Only the receiving protocol gets a features pointer, and the last check shows it is kept as
    // given.
    ProtoORVOFIXHBV3 out(kReceiverDin, sender.driver.get(), link.outgoing, nullptr);
    node_features_u senderFeatures = 0;
    ProtoORVOFIXHBV3 in(kSenderDin, receiver.driver.get(), link.incoming, &senderFeatures);
    out.protocolInit();
    in.protocolInit();
    std::vector<std::unique_ptr<DME>> messages = oneOfEachClass();

    // All eleven messages are encoded before any decoding, so their frames reach the receiver back
    // to back and the decoder has to find the boundaries between them.
    for (const auto& message : messages) {
        ASSERT_EQ(out.protocolEncode(message.get()), 1) << typeid(*message).name();
    }
    // The frames wait in the sender's queue until it is written; the receiver takes in what
    // has come before decoding it, as the engine does.
    ASSERT_TRUE(waitUntil([&] { return sender->send_queued(link.outgoing) == 0; }));
    // Moves whatever the driver has received so far into the channel; it runs before every decode
    // attempt because a large frame can arrive in several pieces.
    auto takeIn = [&] { receiver->receive(link.incoming); };
    for (const auto& message : messages) {
        SCOPED_TRACE(typeid(*message).name());
        // The header is retried until a complete one decodes to 1.
        ASSERT_TRUE(waitUntil([&] {
            takeIn();
            return in.protocolDecodeHeader() == 1;
        }));
        int decoded = 0;
        // Only PAYLOAD_INCOMPLETE keeps waiting; any other result ends the loop and must then be
        // 1.
        ASSERT_TRUE(waitUntil([&] {
            takeIn();
            decoded = in.protocolDecodePayload();
            return decoded != ProtoORVOFIXHBV3::PAYLOAD_INCOMPLETE;
        }));
        ASSERT_EQ(decoded, 1);

        DME* received = in.takeDME();
        EXPECT_EQ(typeid(*received), typeid(*message));
        EXPECT_EQ(received->getTypeset(), message->getTypeset());
        EXPECT_EQ(received->getOrigin(), kSenderDin);
        EXPECT_EQ(frameOf(*received), frameOf(*message)) << "every wire field, payload included";
        // The receiver marks where a message came from: delivery is the sender's identifier, and
        // the reception URI is the address of the receiver's own uri member.
        EXPECT_EQ(received->getDelivery(), kSenderDin);
        EXPECT_EQ(received->getReceptionURI(), &receiver.uri);
    }
    // Once the eleventh message is taken, no bytes are left over, which shows that each frame was
    // consumed exactly.
    EXPECT_EQ(receiver->rx_data_ready(link.incoming), 0);
    EXPECT_EQ(in.getNodeFeatures(), &senderFeatures);
}

}  // namespace
