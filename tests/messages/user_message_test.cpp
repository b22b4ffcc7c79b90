// The user-data message: its wire layout, how its payload is read from a driver, and what a
// clone owns.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FrameHarness.h"
#include "messages/DME_USR.h"
#include "runtime/LittleEndian.h"
#include "support/FakeDriver.h"
#include "support/PauseRecorder.h"
#include "support/ScopedPeerClock.h"

namespace {

// Checks the user-data message end to end. A message built through its setters encodes to a fixed
// 39-byte frame, and that frame decodes back through the frame harness into equal fields. The
// payload is read from a scripted driver in as many pieces as happen to arrive. The helpers build
// the worked example, rewrite its announced length for a fresh header, and read a payload back
// through the data-object part. Later tests cover how flags and the reserved word are treated,
// that a new header drops an unfinished payload, and that a clone keeps its own payload after its
// source is gone.
constexpr int kSub = 3;

// All fields are little-endian. Counted from the frame's start, the origin is at offset 2,
// destination at 10, timestamp at 18 (0xE8 0x03 is 1000), payload length at 26, reserved word at
// 30, flags at 34 and the payload at 36, giving 2 + 8 + 8 + 8 + 4 + 4 + 2 + 3 = 39 bytes.
const std::vector<uint8_t> kWorkedExample = {
    0x10, 0x00,                                            // typeset
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,        // origin
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,        // destination
    0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // timestamp
    0x03, 0x00, 0x00, 0x00,                                // payload length
    0x00, 0x00, 0x00, 0x00,                                // reserved
    0x01, 0x00,                                            // flags
    0x61, 0x62, 0x63,                                      // payload
};

// The same message built through setters; the first test requires its encoding to equal
// kWorkedExample byte for byte, so the two must change together.
DME_USR workedExample() {
    DDO data(0x0010);
    data.setOrigin(0x0001000000000002ull);
    data.setTimestamp(1000);
    data.setPayload("abc", 3);
    DME_USR message(0x0001000000000003ull, data);
    message.setFlags(0x0001);
    return message;
}

// A received header announcing a payload of the given length, decoded into a fresh message.
void decodeAnnouncing(DME_USR& message, uint32_t length) {
    // Starts from the encoded worked example and rewrites only the length word at offset 26.
    // decodeHeader is handed the bytes after the two-byte typeset, so the typeset is set directly
    // beforehand.
    std::vector<uint8_t> header = frameOf(workedExample());
    le::put32(header.data() + 26, length);
    message.setTypeset(0x0010);
    message.decodeHeader(header.data() + 2);
}

// Byte i is i * 7 + i / 251 truncated to eight bits; the second term shifts the sequence after
// every 251 bytes, so byte 0 is 0 and byte 251 is 1758 mod 256 = 222.
std::vector<uint8_t> countingBytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

// The size is asked of the DDO part with a qualified call, which bypasses any DME_USR override,
// and the whole payload is copied out from offset 0.
std::vector<uint8_t> payloadBytes(const DME_USR& message) {
    std::vector<uint8_t> bytes(message.DDO::getPayloadSize());
    message.getPayloadAsBinary(bytes.data(), 0, static_cast<unsigned>(bytes.size()));
    return bytes;
}

TEST(UserMessage, WorkedExampleEncodesToItsThirtyNineBytes) {
    EXPECT_EQ(frameOf(workedExample()), kWorkedExample);
}

TEST(UserMessage, WorkedExampleDecodesBackToEqualFields) {
    ScopedPeerClock clock(5000);
    FakeDriver driver;
    driver.feed(kWorkedExample);
    TemplateTable templates;

    DecodedFrame frame = decodeFrame(templates, driver, kSub);

    auto* message = dynamic_cast<DME_USR*>(frame.message);
    ASSERT_NE(message, nullptr);
    // payloadResult is what the harness's payload decode returned: the three bytes of "abc",
    // already taken.
    EXPECT_EQ(frame.payloadResult, 3);
    EXPECT_EQ(message->getTypeset(), 0x0010);
    EXPECT_EQ(message->getOrigin(), 0x0001000000000002ull);
    EXPECT_EQ(message->getDestinationDin(), 0x0001000000000003ull);
    EXPECT_EQ(message->getTimestamp(), 1000u);
    EXPECT_EQ(message->getFlags(), 0x0001);
    EXPECT_EQ(message->getDeclaredLength(), 3u);
    EXPECT_EQ(message->getBytesReceived(), 3);
    EXPECT_EQ(payloadBytes(*message), (std::vector<uint8_t>{0x61, 0x62, 0x63}));
    // Once the payload is whole, the completion time is the peer clock's 5000 plus the origin
    // value.
    EXPECT_EQ(message->getCompletionTime(), 5000u + 0x0001000000000002ull);
    // The driver was read on the sub-channel the harness was given.
    EXPECT_EQ(driver.lastSub(), kSub);
}

TEST(UserMessage, DataObjectPartHoldsTypesetOriginAndTimestamp) {
    DME_USR message(0x0001000000000003ull, static_cast<unsigned short>(0x0042));
    message.setOrigin(0x0001000000000009ull);
    message.setTimestamp(77);
    const DDO& data = message;
    EXPECT_EQ(data.getTypeset(), 0x0042);
    EXPECT_EQ(data.getOrigin(), 0x0001000000000009ull);
    EXPECT_EQ(data.getTimestamp(), 77u);
    EXPECT_EQ(message.getDestinationDin(), 0x0001000000000003ull);
}

TEST(UserMessage, EmptyPayloadHasNothingAfterTheHeaderAndCompletesAtReceiveTime) {
    DME_USR empty(0x0001000000000003ull, static_cast<unsigned short>(0x0010));
    std::vector<uint8_t> frame = frameOf(empty);
    // With no payload the frame ends after the 36-byte header, which is 39 minus the three bytes
    // of "abc".
    ASSERT_EQ(frame.size(), 36u);
    EXPECT_EQ(le::get32(frame.data() + 26), 0u);

    FakeDriver driver;
    driver.feed(frame);
    TemplateTable templates;
    // With no payload to wait for, the completion time comes from the template's receive
    // timestamp, so 4242 is expected.
    templates.forTypeset(0x0010).setRecvTimestamp(4242);
    DecodedFrame decoded = decodeFrame(templates, driver, kSub);
    auto* message = dynamic_cast<DME_USR*>(decoded.message);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(decoded.payloadResult, 0);
    EXPECT_EQ(message->getCompletionTime(), 4242u);
    EXPECT_FALSE(message->hasPayloadBuffer());
    EXPECT_EQ(driver.readCalls(), 2);  // typeset and header only
}

TEST(UserMessage, ReceivedFlagsAreAddedNeverCleared) {
    DME_USR message;
    // Flags set before decoding are ORed with the received ones: 0x0002 | 0x0001 gives 0x0003.
    message.setFlags(0x0002);
    decodeAnnouncing(message, 3);  // the header carries flags 0x0001
    EXPECT_EQ(message.getFlags(), 0x0003);

    std::vector<uint8_t> noFlags = kWorkedExample;
    // Offset 34 is the flags' low byte, so this header carries flags 0; decoding it still leaves
    // 0x0003.
    noFlags[34] = 0;
    message.decodeHeader(noFlags.data() + 2);
    EXPECT_EQ(message.getFlags(), 0x0003);
}

TEST(UserMessage, ReservedWordIsKeptAsReceivedAndSentAsZero) {
    std::vector<uint8_t> frame = kWorkedExample;
    // Writes a nonzero reserved word at offset 30; decoding stores it, yet the re-encoded frame
    // has zero there.
    le::put32(frame.data() + 30, 0xDDCCBBAA);
    DME_USR message;
    message.decodeHeader(frame.data() + 2);
    EXPECT_EQ(message.getReservedWord(), 0xDDCCBBAAu);
    EXPECT_EQ(le::get32(frameOf(message).data() + 30), 0u);
}

// Each call takes what has come, never waiting, and tells how much of the payload is there;
// a failed or empty read changes nothing, and the completion time is taken once it is whole.
TEST(UserMessage, PayloadArrivingInPiecesIsTakenAsItComes) {
    ScopedPeerClock clock(7000);
    PauseRecorder pauses;
    std::vector<uint8_t> payload = countingBytes(3000);
    struct Step {
        size_t arriving;
        int readResult;  // what the driver's next read does (a positive step serves as usual)
        int received;
    };
    // Trace: nothing has arrived, so 0; 1416 arrive and are taken; a failed read keeps 1416; 1416
    // more arrive but the read comes back empty, still 1416; with nothing new arriving, the
    // buffered 1416 are taken, giving 2832; the last 168 complete the 3000, and only then is the
    // completion time set.
    const Step steps[] = {
        {0, 3000, 0},          {1416, 3000, 1416}, {0, FakeDriver::READ_ERROR, 1416},
        {1416, FakeDriver::EMPTY_READ, 1416}, {0, 3000, 2832}, {168, 3000, 3000},
    };
    FakeDriver driver;
    DME_USR message;
    decodeAnnouncing(message, 3000);
    size_t fed = 0;
    for (const Step& step : steps) {
        driver.feed(std::vector<uint8_t>(payload.begin() + static_cast<long>(fed),
                                         payload.begin() + static_cast<long>(fed + step.arriving)));
        fed += step.arriving;
        // Scripts the outcome of exactly one driver read for the decodePayload call below.
        driver.planReads({step.readResult});
        EXPECT_EQ(message.decodePayload(&driver, kSub), step.received) << "after " << fed << " bytes";
        EXPECT_EQ(message.getCompletionTime(), step.received == 3000 ? 7000u + 0x0001000000000002ull : 0u);
    }
    EXPECT_EQ(message.getBytesReceived(), 3000);
    EXPECT_EQ(payloadBytes(message), payload);
    EXPECT_TRUE(pauses.pauses().empty()) << "a decoder never waits";
}

TEST(UserMessage, NextHeaderStartsAFreshPayload) {
    FakeDriver driver;
    driver.feed({0x61, 0x62});
    DME_USR message;
    decodeAnnouncing(message, 3);
    ASSERT_EQ(message.decodePayload(&driver, kSub), 2);

    // A second header arrives while one byte of the first payload is still outstanding; the two
    // bytes already taken and their buffer are dropped, and counting restarts from zero.
    decodeAnnouncing(message, 3);
    EXPECT_FALSE(message.hasPayloadBuffer());
    EXPECT_EQ(message.getBytesReceived(), 0);
    driver.feed({0x78, 0x79, 0x7A});
    EXPECT_EQ(message.decodePayload(&driver, kSub), 3);
    EXPECT_EQ(payloadBytes(message), (std::vector<uint8_t>{0x78, 0x79, 0x7A}));
}

TEST(UserMessage, CloneOwnsItsPayloadAndSurvivesTheSource) {
    FakeDriver driver;
    driver.feed(kWorkedExample);
    TemplateTable templates;
    DecodedFrame frame = decodeFrame(templates, driver, kSub);
    ASSERT_NE(frame.message, nullptr);
    frame.message->setDelivery(0x0001000000000007ull);
    frame.message->setRetryCounter(4);
    frame.message->setRecvTimestamp(999);

    // The source is a separate copy, so it can be destroyed while the harness's template lives on.
    auto source = std::make_unique<DME_USR>(*dynamic_cast<DME_USR*>(frame.message));
    std::unique_ptr<DME> clone = source->clone();
    // Destroying the source before the clone is read shows the clone does not point into it.
    source.reset();
    // Overwrite the template the way the next frame would.
    dynamic_cast<DME_USR*>(frame.message)->setPayload("xyz", 3);

    auto* copy = dynamic_cast<DME_USR*>(clone.get());
    ASSERT_NE(copy, nullptr);
    // The clone still holds "abc" and encodes to the worked example. It carries the delivery,
    // retry counter and receive timestamp set on the template, its read state, and a write
    // position of 0.
    EXPECT_EQ(payloadBytes(*copy), (std::vector<uint8_t>{0x61, 0x62, 0x63}));
    EXPECT_EQ(frameOf(*copy), kWorkedExample);
    EXPECT_EQ(copy->getDelivery(), 0x0001000000000007ull);
    EXPECT_EQ(copy->getRetryCounter(), 4u);
    EXPECT_EQ(copy->getRecvTimestamp(), 999u);
    EXPECT_EQ(copy->getDeclaredLength(), 3u);
    EXPECT_EQ(copy->getBytesReceived(), 3);
    EXPECT_EQ(copy->getWritePosition(), 0u);
}

}  // namespace
