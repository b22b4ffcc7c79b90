// The frame protocol against a scripted driver: how messages are cut into writes, how headers
// and payloads are read back, and how the stream is kept at frame boundaries when a message
// is abandoned or its payload cannot be read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "drivers/URI.h"
#include "messages/DME_ACK.h"
#include "messages/DME_DPF.h"
#include "messages/DME_DSR.h"
#include "messages/DME_LCK.h"
#include "messages/DME_STREAM.h"
#include "messages/DME_SYS.h"
#include "messages/DME_USR.h"
#include "messages/LocalNode.h"
#include "messages/PayloadLimits.h"
#include "protocol/ProtoORVOFIXHBV3.h"
#include "runtime/Clock.h"
#include "runtime/LittleEndian.h"
#include "support/FakeDriver.h"
#include "support/FrameImage.h"
#include "support/PauseRecorder.h"
#include "support/ScopedPeerClock.h"

namespace {

constexpr unsigned long long kNodeDin = 0x0002000000000042ull;
constexpr unsigned long long kOrigin = 0x0003000000000007ull;

std::unique_ptr<DME> userData(size_t size) {
    auto m = std::make_unique<DME_USR>(kNodeDin, static_cast<unsigned short>(0x0021));
    m->setOrigin(kOrigin);
    std::vector<uint8_t> payload = bytePattern(size, 3);
    m->setPayload(payload.data(), static_cast<unsigned>(size));
    return m;
}

std::unique_ptr<DME> probe(unsigned size) {
    auto m = std::make_unique<DME_DPF>(size);
    m->setTypeset(0x8019);
    m->setOrigin(kOrigin);
    return m;
}

std::unique_ptr<DME> lockRequest(const char* address, unsigned length) {
    auto m = std::make_unique<DME_LCK>(DME_LCK::TYPESET_REQUEST);
    m->setOrigin(kOrigin);
    m->setPayload(address, length);
    return m;
}

std::unique_ptr<DME> joinRequest() {
    auto m = std::make_unique<DME_DSR>(DME_DSR::TYPESET_JOIN);
    m->setSid(0x0005000000000001ull);
    m->setPayload("127.0.0.1:4242", 15);
    return m;
}

std::unique_ptr<DME> streamData(size_t size) {
    auto m = std::make_unique<DME_STREAM>();
    m->setTypeset(DME_STREAM::TYPESET_DATA);
    m->setOrigin(kOrigin);
    std::vector<uint8_t> payload = bytePattern(size, 3);
    m->setPayload(payload.data(), static_cast<unsigned>(size));
    return m;
}

std::unique_ptr<DME> features(uint32_t value, uint16_t flags = 0) {
    auto m = std::make_unique<DME_SYS>(static_cast<unsigned short>(0x8013));
    m->setOrigin(kOrigin);
    m->setValue(value);
    m->setFlags(flags);
    return m;
}

// A frame whose header announces a payload of `length` bytes while it carries none.
std::vector<uint8_t> userHeaderDeclaring(uint32_t length) {
    std::vector<uint8_t> frame = frameOf(*userData(0));
    le::put32(frame.data() + 26, length);
    return frame;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Bytes that reach the scripted driver during the first pause the protocol takes, as if they
// were still on their way when it began to wait.
class ArrivingDuringPause {
public:
    ArrivingDuringPause(FakeDriver& driver, std::vector<uint8_t> bytes) {
        target = &driver;
        late = std::move(bytes);
        Clock::setPauseSink(&deliver);
    }
    ~ArrivingDuringPause() {
        Clock::setPauseSink(nullptr);
        target = nullptr;
    }
    ArrivingDuringPause(const ArrivingDuringPause&) = delete;
    ArrivingDuringPause& operator=(const ArrivingDuringPause&) = delete;

private:
    static void deliver(uint32_t) {
        target->feed(late);
        late.clear();
    }

    static inline FakeDriver* target = nullptr;
    static inline std::vector<uint8_t> late;
};

class FrameProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(driver.open_sub(nullptr, sub), 0);
        protocol = std::make_unique<ProtoORVOFIXHBV3>(kNodeDin, &driver, sub, nullptr);
        ASSERT_EQ(protocol->protocolInit(), 1);
        status.din = kOrigin;
        previousStatus = LocalNode::install(&status);
    }
    void TearDown() override { LocalNode::install(previousStatus); }

    // The features value of the next frame, or 0 when none decodes.
    uint32_t nextFeatures() {
        if (protocol->protocolDecodeHeader() != 1 || protocol->protocolDecodePayload() != 1) {
            return 0;
        }
        auto* sys = dynamic_cast<DME_SYS*>(protocol->takeDME());
        return sys != nullptr ? sys->getValue() : 0;
    }

    bool subClosedByProtocol() { return protocol->isSubClosed() && driver.check_sub_closed_connection(sub); }

    PauseRecorder pauses;
    FakeDriver driver;
    int sub = -1;
    std::unique_ptr<ProtoORVOFIXHBV3> protocol;
    node_info_t status{};
    const node_info_t* previousStatus = nullptr;
};

TEST_F(FrameProtocol, WritesEachFrameInPiecesOfAtMostOneMtu) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<DME>()> make;
        std::vector<size_t> writes;
    };
    const Case cases[] = {
        {"user data of 3000 bytes", [] { return userData(3000); }, {36, 1416, 1416, 168}},
        {"empty user data", [] { return userData(0); }, {36}},
        {"probe of 4000 bytes", [] { return probe(4000); }, {30, 1416, 1416, 1168}},
        {"lock request with 10 bytes", [] { return lockRequest("0123456789", 10); }, {29}},
        {"join request with its address", joinRequest, {35}},
        {"stream data of 2000 bytes", [] { return streamData(2000); }, {40, 1416, 584}},
        {"node features", [] { return features(7); }, {32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDriver out;
        ProtoORVOFIXHBV3 sender(kNodeDin, &out, 0, nullptr);
        sender.protocolInit();
        std::unique_ptr<DME> message = c.make();

        EXPECT_EQ(sender.protocolEncode(message.get()), 1);

        EXPECT_EQ(out.writeSizes(), c.writes);
        EXPECT_EQ(out.written(), frameOf(*message));
    }
}

TEST_F(FrameProtocol, AWriteThatComesBackShortFailsTheFrame) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<DME>()> make;
        size_t failingWrite;
    };
    const Case cases[] = {
        {"user header", [] { return userData(3000); }, 0},
        {"user payload piece", [] { return userData(3000); }, 2},
        {"probe header", [] { return probe(4000); }, 0},
        {"probe filler", [] { return probe(4000); }, 3},
        {"lock frame", [] { return lockRequest("0123456789", 10); }, 0},
        {"stream header", [] { return streamData(2000); }, 0},
        {"stream piece", [] { return streamData(2000); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDriver out;
        out.failWrite(c.failingWrite, 5);
        ProtoORVOFIXHBV3 sender(kNodeDin, &out, 0, nullptr);
        sender.protocolInit();

        EXPECT_EQ(sender.protocolEncode(c.make().get()), 0);
        EXPECT_EQ(out.writes().size(), c.failingWrite + 1) << "nothing is written after the short write";
    }
}

TEST_F(FrameProtocol, NothingIsWrittenForAnInactiveDriverOrAMessageOfTheWrongClass) {
    auto answerObject = std::make_unique<DME_DSR>(DME_DSR::TYPESET_ANSWER);
    DME plain(static_cast<unsigned short>(0x8013));
    EXPECT_EQ(protocol->protocolEncode(answerObject.get()), 0) << "0x8008 is decoded as a system message";
    EXPECT_EQ(protocol->protocolEncode(&plain), 0);
    EXPECT_EQ(protocol->protocolEncode(nullptr), 0);

    driver.setActive(false);
    EXPECT_EQ(protocol->protocolEncode(features(1).get()), 0);

    EXPECT_TRUE(driver.writes().empty());
}

TEST_F(FrameProtocol, AnAcknowledgementHasNoPayloadToRead) {
    std::vector<uint8_t> frame(DME_ACK::HEADER_SIZE, 0);
    frame[0] = 0x12;
    frame[1] = 0x80;
    le::put64(frame.data() + 2, kOrigin);
    driver.feed(frame);

    ASSERT_EQ(protocol->protocolDecodeHeader(), 1);
    EXPECT_EQ(protocol->getDecoderState(), ProtoORVOFIXHBV3::STATE_PAYLOAD_PENDING);
    ASSERT_NE(dynamic_cast<DME_ACK*>(protocol->takeDME()), nullptr);
    EXPECT_EQ(protocol->takeDME()->getOrigin(), kOrigin);
    int readsAfterHeader = driver.readCalls();

    EXPECT_EQ(protocol->protocolDecodePayload(), 1);
    EXPECT_EQ(driver.readCalls(), readsAfterHeader);
    EXPECT_EQ(protocol->protocolDecodePayload(), 0) << "the payload was already taken";
    EXPECT_EQ(protocol->getDecoderState(), ProtoORVOFIXHBV3::STATE_IDLE);
}

TEST_F(FrameProtocol, ReceivedMessagesCarryTheChannelsNodeAndArrivalStamps) {
    ScopedPeerClock clock(1000000);
    URI own(_LINK_INET4, "127.0.0.1:4000");
    driver.init(&own);
    driver.feed(concat(frameOf(*features(1, DME::FLAG_ACK_REQUESTED)), frameOf(*features(2))));

    ASSERT_EQ(protocol->protocolDecodeHeader(), 1);
    DME* first = protocol->takeDME();
    EXPECT_EQ(first->getDelivery(), kNodeDin);
    EXPECT_EQ(first->getFlags(), DME::FLAG_ACK_REQUESTED);
    EXPECT_EQ(first->getReceptionURI(), &own);
    EXPECT_EQ(first->getRecvTimestamp(), 1000000 + kOrigin) << "the origin's clock stamps the arrival";
    ASSERT_EQ(protocol->protocolDecodePayload(), 1);
    first->setDelivery(5);

    ASSERT_EQ(protocol->protocolDecodeHeader(), 1);
    EXPECT_EQ(protocol->takeDME()->getDelivery(), kNodeDin);
    EXPECT_EQ(protocol->takeDME()->getFlags(), 0) << "an acknowledgement request does not stick to the template";
    EXPECT_EQ(protocol->protocolDecodePayload(), 1);
}

TEST_F(FrameProtocol, AHeaderArrivingInPiecesIsAssembled) {
    std::unique_ptr<DME> sent = userData(100);
    driver.feed(frameOf(*sent));
    driver.planReads({1, FakeDriver::EMPTY_READ, 1, 5, FakeDriver::EMPTY_READ, FakeDriver::EMPTY_READ, 7});

    ASSERT_EQ(protocol->protocolDecodeHeader(), 1);
    ASSERT_EQ(protocol->protocolDecodePayload(), 1);

    EXPECT_EQ(frameOf(*protocol->takeDME()), frameOf(*sent));
    EXPECT_FALSE(pauses.pauses().empty());
    EXPECT_EQ(driver.pending(), 0u);
}

TEST_F(FrameProtocol, ALoneByteWaitsForTheRestOfTheTypeset) {
    std::vector<uint8_t> frame = frameOf(*features(9));
    driver.feed({frame[0]});

    EXPECT_EQ(protocol->protocolDecodeHeader(), 0);
    EXPECT_EQ(driver.readCalls(), 0);
    EXPECT_EQ(driver.pending(), 1u);

    driver.feed(std::vector<uint8_t>(frame.begin() + 1, frame.end()));
    EXPECT_EQ(nextFeatures(), 9u);
}

TEST_F(FrameProtocol, AHeaderThatNeverCompletesClosesTheSubChannel) {
    std::vector<uint8_t> frame = frameOf(*features(9));
    driver.feed(std::vector<uint8_t>(frame.begin(), frame.begin() + 10));

    EXPECT_EQ(protocol->protocolDecodeHeader(), 0);
    EXPECT_TRUE(subClosedByProtocol());

    driver.feed(std::vector<uint8_t>(frame.begin() + 10, frame.end()));
    driver.feed(frameOf(*features(10)));
    size_t waiting = driver.pending();
    EXPECT_EQ(protocol->protocolDecodeHeader(), 0);
    EXPECT_EQ(driver.pending(), waiting) << "a closed channel is not read again";
    EXPECT_EQ(protocol->protocolEncode(features(1).get()), 0);
}

TEST_F(FrameProtocol, AnAbandonedMessageIsSkippedToTheNextFrame) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<DME>()> make;
    };
    const Case cases[] = {
        {"user data", [] { return userData(3000); }},
        {"stream data", [] { return streamData(2000); }},
        {"probe", [] { return probe(4000); }},
        {"lock request", [] { return lockRequest("0123456789", 10); }},
        {"node features", [] { return features(3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver.feed(concat(frameOf(*c.make()), frameOf(*features(77))));

        ASSERT_EQ(protocol->protocolDecodeHeader(), 1);
        EXPECT_EQ(protocol->protocolHalt(), 1);

        EXPECT_EQ(nextFeatures(), 77u);
        EXPECT_EQ(driver.pending(), 0u);
        EXPECT_FALSE(protocol->isSubClosed());
    }
}

TEST_F(FrameProtocol, AShortPayloadReadIsCompletedBySkippingTheRest) {
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        std::vector<int> plan;  // typeset, rest of header, payload
    };
    std::vector<uint8_t> answerWithPayload = frameOf(*lockRequest("abcde", 5));
    le::put16(answerWithPayload.data(), DME_LCK::TYPESET_ANSWER);
    const Case cases[] = {
        {"lock request read in part", frameOf(*lockRequest("0123456789", 10)), {2, 17, 4}},
        {"lock request read failing", frameOf(*lockRequest("0123456789", 10)), {2, 17, FakeDriver::EMPTY_READ}},
        {"lock answer announcing a payload", answerWithPayload, {2, 17}},
        {"join request read in part", frameOf(*joinRequest()), {2, 18, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver.feed(concat(c.frame, frameOf(*features(55))));
        driver.planReads(c.plan);

        ASSERT_EQ(protocol->protocolDecodeHeader(), 1);
        EXPECT_EQ(protocol->protocolDecodePayload(), 0);

        EXPECT_EQ(nextFeatures(), 55u);
        EXPECT_FALSE(protocol->isSubClosed());
    }
}

TEST_F(FrameProtocol, AShortPayloadStillOnItsWayIsWaitedFor) {
    std::vector<uint8_t> frame = frameOf(*lockRequest("0123456789", 10));
    driver.feed(std::vector<uint8_t>(frame.begin(), frame.begin() + DME_LCK::HEADER_SIZE));
    ASSERT_EQ(protocol->protocolDecodeHeader(), 1);
    ArrivingDuringPause late(driver, std::vector<uint8_t>(frame.begin() + DME_LCK::HEADER_SIZE, frame.end()));

    ASSERT_EQ(protocol->protocolDecodePayload(), 1);

    EXPECT_EQ(static_cast<DME_LCK*>(protocol->takeDME())->getPayloadText(), "0123456789");
}

TEST_F(FrameProtocol, APayloadThatCannotBeSkippedClosesTheSubChannel) {
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        bool halt;  // abandoned after the header rather than read
    };
    std::vector<uint8_t> streamHeader = frameOf(*streamData(0));
    le::put32(streamHeader.data() + 34, ORVO_MAX_PAYLOAD + 1);
    std::vector<uint8_t> stalledUser = frameOf(*userData(100));
    stalledUser.resize(36 + 60);
    std::vector<uint8_t> stalledStream = frameOf(*streamData(100));
    stalledStream.resize(40 + 60);
    const Case cases[] = {
        {"user data refused for its size", userHeaderDeclaring(ORVO_MAX_PAYLOAD + 1), false},
        {"user data abandoned with a refused size", userHeaderDeclaring(0xFFFFFFFF), true},
        {"stream data refused for its size", streamHeader, false},
        {"user data that stops arriving", stalledUser, false},
        {"stream data that stops arriving", stalledStream, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDriver in;
        int inSub = -1;
        ASSERT_EQ(in.open_sub(nullptr, inSub), 0);
        ProtoORVOFIXHBV3 receiver(kNodeDin, &in, inSub, nullptr);
        receiver.protocolInit();
        in.feed(c.frame);

        ASSERT_EQ(receiver.protocolDecodeHeader(), 1);
        EXPECT_EQ(c.halt ? 0 : receiver.protocolDecodePayload(), 0);
        receiver.protocolHalt();

        EXPECT_TRUE(receiver.isSubClosed());
        EXPECT_TRUE(in.check_sub_closed_connection(inSub));
        in.feed(frameOf(*features(1)));
        EXPECT_EQ(receiver.protocolDecodeHeader(), 0) << "nothing after the lost boundary is taken for a frame";
    }
}

}  // namespace
