// The frame protocol against a scripted driver: how frames are handed to the driver, how
// headers and payloads are read back as their bytes come, and how the stream is kept at frame
// boundaries when a message is abandoned or its payload refused.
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

// Node the protocol under test belongs to; decoded messages get it as their delivery value.
constexpr unsigned long long kNodeDin = 0x0002000000000042ull;
// Origin set on outgoing test messages, and also the local node's din installed in SetUp.
constexpr unsigned long long kOrigin = 0x0003000000000007ull;

// User message whose payload is size bytes of bytePattern, so a decoded copy can be compared byte
// for byte.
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

// Lock request whose payload is the first length bytes of address.
std::unique_ptr<DME> lockRequest(const char* address, unsigned length) {
    auto m = std::make_unique<DME_LCK>(DME_LCK::TYPESET_REQUEST);
    m->setOrigin(kOrigin);
    m->setPayload(address, length);
    return m;
}

std::unique_ptr<DME> joinRequest() {
    auto m = std::make_unique<DME_DSR>(DME_DSR::TYPESET_JOIN);
    m->setSid(0x0005000000000001ull);
    // The text has 14 characters; length 15 also takes its terminating zero, which is why the
    // split test below adds one byte for the join request.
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
    // A zero-payload user frame is header only; the four bytes at offset 26 are overwritten
    // little-endian with the declared length.
    std::vector<uint8_t> frame = frameOf(*userData(0));
    le::put32(frame.data() + 26, length);
    return frame;
}

// Takes the first frame by value and appends the second, giving two frames back to back in one
// buffer.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class FrameProtocol : public ::testing::Test {
protected:
    // Opens a sub-channel on the scripted driver and binds a protocol for kNodeDin to it; the node
    // status with din kOrigin is installed as the local node and the previous one is restored in
    // TearDown.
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
        // Header and payload must both report 1; anything else, or a message that is not a
        // DME_SYS, gives 0, so tests send only nonzero feature values.
        if (protocol->protocolDecodeHeader() != 1 || protocol->protocolDecodePayload() != 1) {
            return 0;
        }
        auto* sys = dynamic_cast<DME_SYS*>(protocol->takeDME());
        return sys != nullptr ? sys->getValue() : 0;
    }

    // Feeds the bytes one at a time, decoding after each: a frame split at every byte
    // boundary; the header is reported exactly once, when its last byte has come.
    int headersWhileTrickling(const std::vector<uint8_t>& bytes) {
        // Sums protocolDecodeHeader results, so a total of 1 means no partial header was ever
        // reported as complete.
        int headers = 0;
        for (uint8_t byte : bytes) {
            driver.feed({byte});
            headers += protocol->protocolDecodeHeader();
        }
        return headers;
    }

    // Records pauses taken while a test runs; tests that expect it empty show that decoding never
    // waited.
    PauseRecorder pauses;
    FakeDriver driver;
    int sub = -1;
    std::unique_ptr<ProtoORVOFIXHBV3> protocol;
    node_info_t status{};
    const node_info_t* previousStatus = nullptr;
};

TEST_F(FrameProtocol, EachFrameGoesToTheDriverWholeAndByteExact) {
    const std::function<std::unique_ptr<DME>()> makers[] = {
        [] { return userData(3000); },
        [] { return userData(0); },
        [] { return probe(4000); },
        [] { return lockRequest("0123456789", 10); },
        joinRequest,
        [] { return streamData(2000); },
        [] { return features(7); },
    };
    for (const auto& make : makers) {
        // A fresh driver and sender for each message, so writes() holds only that message's frame.
        FakeDriver out;
        ProtoORVOFIXHBV3 sender(kNodeDin, &out, 0, nullptr);
        sender.protocolInit();
        std::unique_ptr<DME> message = make();
        SCOPED_TRACE(message->getTypeset());

        // Encoding returns 1, and the frame is handed over in a single write that equals frameOf
        // for the same message.
        EXPECT_EQ(sender.protocolEncode(message.get()), 1);

        ASSERT_EQ(out.writes().size(), 1u) << "one frame, handed over in one piece";
        EXPECT_EQ(out.written(), frameOf(*message));
    }
}

TEST_F(FrameProtocol, AMessageGivenUpGoesWithItsFrameOnlyWhenTheDriverTakesIt) {
    FakeDriver out;
    ProtoORVOFIXHBV3 sender(kNodeDin, &out, 0, nullptr);
    sender.protocolInit();
    std::unique_ptr<DME> message = userData(3000);
    std::vector<uint8_t> frame = frameOf(*message);
    // The driver's first write is made to fail.
    out.failWrite(0, 5);

    // This overload takes the owning pointer: on a refused write it returns 0 and leaves the
    // message in place, and on success it returns 1, clears the pointer and the frame is the last
    // write.
    EXPECT_EQ(sender.protocolEncode(message), 0);
    ASSERT_NE(message, nullptr) << "a refused frame leaves the message with its sender";

    EXPECT_EQ(sender.protocolEncode(message), 1);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(out.writes().back(), frame);
}

TEST_F(FrameProtocol, AFrameTheDriverDoesNotTakeFailsTheEncode) {
    const std::function<std::unique_ptr<DME>()> makers[] = {
        [] { return userData(3000); },
        [] { return probe(4000); },
        [] { return lockRequest("0123456789", 10); },
        [] { return streamData(2000); },
        [] { return features(7); },
    };
    for (const auto& make : makers) {
        FakeDriver out;
        out.failWrite(0, 5);
        ProtoORVOFIXHBV3 sender(kNodeDin, &out, 0, nullptr);
        sender.protocolInit();

        // With the first write failing, each message type returns 0 after exactly one write
        // attempt, with no retry.
        EXPECT_EQ(sender.protocolEncode(make().get()), 0);
        EXPECT_EQ(out.writes().size(), 1u);
    }
}

TEST_F(FrameProtocol, NothingIsWrittenForAnInactiveDriverOrAMessageOfTheWrongClass) {
    auto answerObject = std::make_unique<DME_DSR>(DME_DSR::TYPESET_ANSWER);
    DME plain(static_cast<unsigned short>(0x8013));
    // A DME_DSR object with the answer typeset, a plain DME, a null pointer, and any message on an
    // inactive driver are all refused before anything reaches the driver.
    EXPECT_EQ(protocol->protocolEncode(answerObject.get()), 0) << "0x8008 is decoded as a system message";
    EXPECT_EQ(protocol->protocolEncode(&plain), 0);
    EXPECT_EQ(protocol->protocolEncode(nullptr), 0);

    driver.setActive(false);
    EXPECT_EQ(protocol->protocolEncode(features(1).get()), 0);

    EXPECT_TRUE(driver.writes().empty());
}

TEST_F(FrameProtocol, AnAcknowledgementHasNoPayloadToRead) {
    std::vector<uint8_t> frame(DME_ACK::HEADER_SIZE, 0);
    // Bytes 0 and 1 hold the typeset little-endian, as the lock-answer case below writes it with
    // le::put16, and the origin follows at byte 2; the rest of the header stays zero.
    frame[0] = 0x12;
    frame[1] = 0x80;
    le::put64(frame.data() + 2, kOrigin);
    driver.feed(frame);

    ASSERT_EQ(protocol->protocolDecodeHeader(), 1);
    // Even with no payload, a decoded header leaves the decoder waiting for the payload step.
    EXPECT_EQ(protocol->getDecoderState(), ProtoORVOFIXHBV3::STATE_PAYLOAD_PENDING);
    ASSERT_NE(dynamic_cast<DME_ACK*>(protocol->takeDME()), nullptr);
    EXPECT_EQ(protocol->takeDME()->getOrigin(), kOrigin);
    int readsAfterHeader = driver.readCalls();

    // The payload step completes without any further driver read; a second call finds nothing
    // pending and returns 0, leaving the decoder idle.
    EXPECT_EQ(protocol->protocolDecodePayload(), 1);
    EXPECT_EQ(driver.readCalls(), readsAfterHeader);
    EXPECT_EQ(protocol->protocolDecodePayload(), 0) << "the payload was already taken";
    EXPECT_EQ(protocol->getDecoderState(), ProtoORVOFIXHBV3::STATE_IDLE);
}

TEST_F(FrameProtocol, ReceivedMessagesCarryTheChannelsNodeAndArrivalStamps) {
    // With the peer clock set to 1000000, the arrival stamp expected below is 1000000 + kOrigin.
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
    // Changing the taken message must not leak into the next decode: the second frame again gets
    // kNodeDin and its own flags of 0.
    first->setDelivery(5);

    ASSERT_EQ(protocol->protocolDecodeHeader(), 1);
    EXPECT_EQ(protocol->takeDME()->getDelivery(), kNodeDin);
    EXPECT_EQ(protocol->takeDME()->getFlags(), 0) << "an acknowledgement request does not stick to the template";
    EXPECT_EQ(protocol->protocolDecodePayload(), 1);
}

TEST_F(FrameProtocol, AFrameSplitAtEveryByteBoundaryDecodes) {
    const std::function<std::unique_ptr<DME>()> makers[] = {
        [] { return userData(100); },
        [] { return lockRequest("0123456789", 10); },
        [] { return streamData(50); },
        [] { return features(9); },
    };
    for (const auto& make : makers) {
        std::unique_ptr<DME> sent = make();
        SCOPED_TRACE(sent->getTypeset());
        std::vector<uint8_t> frame = frameOf(*sent);
        size_t header = static_cast<size_t>(sent->getHeaderSize());

        // Only the header bytes are trickled here, so exactly one header report is expected.
        ASSERT_EQ(headersWhileTrickling(std::vector<uint8_t>(frame.begin(), frame.begin() + header)), 1);
        int decoded = protocol->protocolDecodePayload();
        // Every payload byte but the last leaves the decode at PAYLOAD_INCOMPLETE; the final byte
        // turns it to 1.
        for (size_t i = header; i < frame.size(); ++i) {
            EXPECT_EQ(decoded, ProtoORVOFIXHBV3::PAYLOAD_INCOMPLETE);
            driver.feed({frame[i]});
            decoded = protocol->protocolDecodePayload();
        }

        EXPECT_EQ(decoded, 1);
        // Re-encoding the decoded message must give back the exact frame that was sent, and the
        // decoder must then be outside any frame.
        EXPECT_EQ(frameOf(*protocol->takeDME()), frame);
        EXPECT_FALSE(protocol->inFrame());
    }
    EXPECT_TRUE(pauses.pauses().empty()) << "nothing is waited for";
}

TEST_F(FrameProtocol, ALoneByteWaitsForItsPartner) {
    std::vector<uint8_t> frame = frameOf(*features(9));
    driver.feed({frame[0]});

    // One byte is not a header; the decoder reports 0 but keeps the byte and marks itself inside a
    // frame.
    EXPECT_EQ(protocol->protocolDecodeHeader(), 0);
    EXPECT_TRUE(protocol->inFrame());

    driver.feed(std::vector<uint8_t>(frame.begin() + 1, frame.end()));
    driver.feed(frameOf(*features(10)));
    EXPECT_EQ(nextFeatures(), 9u);
    EXPECT_EQ(nextFeatures(), 10u) << "the stream stays at frame boundaries";
}

TEST_F(FrameProtocol, AHeaderThatStopsPartWayWaitsForTheRest) {
    std::vector<uint8_t> frame = frameOf(*features(9));
    // Ten header bytes, fewer than a full header.
    driver.feed(std::vector<uint8_t>(frame.begin(), frame.begin() + 10));

    EXPECT_EQ(protocol->protocolDecodeHeader(), 0);
    // stalled counts from the first check: with the first look at 1000 and a limit of 500, 1400 is
    // still inside the limit and 1500 reaches it.
    EXPECT_FALSE(protocol->stalled(1000, 500)) << "first look";
    EXPECT_EQ(protocol->protocolDecodeHeader(), 0);
    EXPECT_TRUE(protocol->inFrame()) << "the peer owes the rest";
    EXPECT_FALSE(protocol->stalled(1400, 500));
    EXPECT_TRUE(protocol->stalled(1500, 500)) << "no step for the time-out";
    // The ten bytes already read sit inside the protocol, not back in the driver.
    EXPECT_EQ(driver.pending(), 0u) << "what came is kept by the protocol";

    driver.feed(std::vector<uint8_t>(frame.begin() + 10, frame.end()));
    EXPECT_EQ(nextFeatures(), 9u);
    EXPECT_FALSE(protocol->inFrame());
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
        // Halting right after the header drops the message and skips the rest of its frame, so the
        // following features frame is the next one decoded.
        EXPECT_EQ(protocol->protocolHalt(), 1);

        EXPECT_EQ(nextFeatures(), 77u);
        EXPECT_EQ(driver.pending(), 0u);
        EXPECT_FALSE(protocol->inFrame());
    }
}

TEST_F(FrameProtocol, AnAbandonedPayloadIsSkippedAsItComes) {
    std::vector<uint8_t> frame = frameOf(*userData(3000));
    // The frame is 3036 bytes, a 36-byte header and 3000 payload bytes; only the first 1000 arrive
    // here, leaving 2036 to skip.
    driver.feed(std::vector<uint8_t>(frame.begin(), frame.begin() + 1000));
    ASSERT_EQ(protocol->protocolDecodeHeader(), 1);

    EXPECT_EQ(protocol->protocolHalt(), 1);
    EXPECT_TRUE(protocol->inFrame()) << "2036 bytes of it are still to come";
    // While skipping, no header is reported even when bytes are available.
    EXPECT_EQ(protocol->protocolDecodeHeader(), 0);

    driver.feed(std::vector<uint8_t>(frame.begin() + 1000, frame.end()));
    driver.feed(frameOf(*features(78)));
    EXPECT_EQ(nextFeatures(), 78u);
    EXPECT_EQ(driver.pending(), 0u);
}

TEST_F(FrameProtocol, AShortPayloadArrivingInPartsIsAssembled) {
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        std::string text;
    };
    const Case cases[] = {
        {"lock request", frameOf(*lockRequest("0123456789", 10)), "0123456789"},
        {"join request", frameOf(*joinRequest()), "127.0.0.1:4242"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The header is the frame less its text; the join request's payload is one byte longer
        // because of its terminating zero.
        size_t header = c.frame.size() - (c.text.size() + (c.name[0] == 'j' ? 1 : 0));
        // Delivers the header plus four payload bytes, so the payload is known but not complete.
        driver.feed(std::vector<uint8_t>(c.frame.begin(), c.frame.begin() + static_cast<long>(header) + 4));
        ASSERT_EQ(protocol->protocolDecodeHeader(), 1);
        EXPECT_EQ(protocol->protocolDecodePayload(), ProtoORVOFIXHBV3::PAYLOAD_INCOMPLETE);

        driver.feed(std::vector<uint8_t>(c.frame.begin() + static_cast<long>(header) + 4, c.frame.end()));
        driver.feed(frameOf(*features(55)));
        ASSERT_EQ(protocol->protocolDecodePayload(), 1);
        const DME* received = protocol->takeDME();
        std::string text = c.name[0] == 'l' ? static_cast<const DME_LCK*>(received)->getPayloadText()
                                            : static_cast<const DME_DSR*>(received)->getPayloadText();
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(nextFeatures(), 55u);
    }
}

// A payload its message will not take is skipped as its bytes come, however long it is and
// however slowly it comes; the frame behind it is read as usual.
TEST_F(FrameProtocol, ARefusedPayloadIsSkippedAsItsBytesCome) {
    struct Case {
        const char* name;
        std::vector<uint8_t> header;
        uint32_t declared;
    };
    std::vector<uint8_t> answerWithPayload = frameOf(*lockRequest("abcde", 5));
    // Turns the lock request frame into an answer that still declares a five-byte payload, and
    // cuts it back to the bare header.
    le::put16(answerWithPayload.data(), DME_LCK::TYPESET_ANSWER);
    answerWithPayload.resize(DME_LCK::HEADER_SIZE);
    const Case cases[] = {
        {"lock answer announcing a payload", answerWithPayload, 5},
        {"user data beyond the limit", userHeaderDeclaring(ORVO_MAX_PAYLOAD + 1), ORVO_MAX_PAYLOAD + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver.feed(c.header);
        ASSERT_EQ(protocol->protocolDecodeHeader(), 1);
        // A refused payload returns 0 at once, and the decoder switches to skipping the declared
        // length.
        EXPECT_EQ(protocol->protocolDecodePayload(), 0) << "the message is dropped";

        uint32_t left = c.declared;
        // Pieces of 1, 0 and up to 4096 bytes, capped at what is left; for the lock answer 5
        // becomes 4, stays 4, and the third piece is 4, closing the frame.
        for (uint32_t piece : {1u, 0u, 4096u}) {
            piece = std::min(piece, left);
            driver.feed(std::vector<uint8_t>(piece, 0x5A));
            left -= piece;
            EXPECT_EQ(protocol->protocolDecodeHeader(), 0);
            EXPECT_EQ(driver.pending(), 0u) << "what came is skipped at once";
            // The zero-byte piece checks that an empty read changes nothing; the decoder stays in
            // the frame until the last declared byte has been skipped.
            EXPECT_EQ(protocol->inFrame(), left != 0);
        }
        driver.feed(std::vector<uint8_t>(left, 0x5A));
        driver.feed(frameOf(*features(66)));
        EXPECT_EQ(nextFeatures(), 66u);
    }
}

TEST_F(FrameProtocol, APayloadThatStopsArrivingKeepsItsFrameOpen) {
    std::vector<uint8_t> frame = frameOf(*userData(100));
    // The 36-byte header and 60 of the 100 payload bytes.
    driver.feed(std::vector<uint8_t>(frame.begin(), frame.begin() + 36 + 60));
    ASSERT_EQ(protocol->protocolDecodeHeader(), 1);

    // Repeated calls with no new bytes keep answering PAYLOAD_INCOMPLETE without dropping the
    // message or closing the frame.
    EXPECT_EQ(protocol->protocolDecodePayload(), ProtoORVOFIXHBV3::PAYLOAD_INCOMPLETE);
    EXPECT_EQ(protocol->protocolDecodePayload(), ProtoORVOFIXHBV3::PAYLOAD_INCOMPLETE);
    EXPECT_TRUE(protocol->inFrame());

    driver.feed(std::vector<uint8_t>(frame.begin() + 36 + 60, frame.end()));
    EXPECT_EQ(protocol->protocolDecodePayload(), 1);
    EXPECT_EQ(frameOf(*protocol->takeDME()), frame);
    EXPECT_TRUE(pauses.pauses().empty());
}

}  // namespace
