// Stream messages: the two header layouts, the attempt budget of a data payload and the
// independence of a clone from the template it was taken from.
#include <gtest/gtest.h>

#include <vector>

#include "FrameHarness.h"
#include "messages/DME_STREAM.h"
#include "runtime/LittleEndian.h"
#include "support/FakeDriver.h"
#include "support/PauseRecorder.h"

namespace {

// Passed unchanged to every decode call in this file.
constexpr int kSub = 4;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        // Each byte is seed ^ (i * 31) truncated to eight bits; for seed 9, byte 0 is 9 and byte 1
        // is 9 ^ 31 = 22.
        bytes[i] = static_cast<uint8_t>(seed ^ (i * 31));
    }
    return bytes;
}

std::vector<uint8_t> payloadOf(const DME_STREAM& message) {
    const unsigned char* data = message.getPayload();
    return std::vector<uint8_t>(data, data + message.getPayloadSize());
}

// A data message announcing length bytes, with its header already decoded.
DME_STREAM announcing(uint32_t length) {
    // The 38 bytes are a data frame's 40-byte header without its two typeset bytes, so the length
    // at header offset 32 is frame offset 34.
    std::vector<uint8_t> header(38, 0);
    le::put32(header.data() + 32, length);
    DME_STREAM message;
    // The typeset is set before decodeHeader because it selects which of the two layouts is read.
    message.setTypeset(DME_STREAM::TYPESET_DATA);
    message.decodeHeader(header.data());
    return message;
}

TEST(StreamMessage, ControlAndDataLayoutsPlaceTheFlagsDifferently) {
    DME_STREAM message;
    message.setTypeset(DME_STREAM::TYPESET_ACK);
    message.setStreamId(0x11223344);
    message.setSequence(0x55667788);
    message.setFlags(0x0001);
    std::vector<uint8_t> payload = pattern(100, 3);
    // The payload is kept on the message although the ack layout does not send it; switching to
    // data below makes it appear.
    message.setPayload(payload.data(), 100);

    std::vector<uint8_t> ack = frameOf(message);
    // Ack layout: stream id at 26, sequence at 30, flags at 34. The data layout inserts the 32-bit
    // length at 34, moving the flags to 38 and starting the payload at 40.
    ASSERT_EQ(ack.size(), 36u) << "a control message carries no payload";
    EXPECT_EQ(le::get32(ack.data() + 26), 0x11223344u);
    EXPECT_EQ(le::get32(ack.data() + 30), 0x55667788u);
    EXPECT_EQ(le::get16(ack.data() + 34), 0x0001);

    message.setTypeset(DME_STREAM::TYPESET_DATA);
    std::vector<uint8_t> data = frameOf(message);
    ASSERT_EQ(data.size(), 40u + 100u);
    EXPECT_EQ(le::get32(data.data() + 34), 100u);
    EXPECT_EQ(le::get16(data.data() + 38), 0x0001);
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 40, data.end()), payload);
}

TEST(StreamMessage, ControlMessagesReadNoPayload) {
    for (unsigned short typeset : {DME_STREAM::TYPESET_OPEN, DME_STREAM::TYPESET_ACK, DME_STREAM::TYPESET_CLOSE}) {
        // 34 bytes is the 36-byte control frame without its typeset; flags at header offset 32 are
        // frame offset 34.
        std::vector<uint8_t> header(34, 0);
        le::put16(header.data() + 32, 0x0001);
        DME_STREAM message;
        message.setTypeset(typeset);
        message.decodeHeader(header.data());
        FakeDriver driver;
        // Bytes are on offer, yet readCalls must stay 0: a control message never asks the driver.
        driver.feed({1, 2, 3});
        EXPECT_EQ(message.decodePayload(&driver, kSub), 0);
        EXPECT_EQ(message.getDeclaredLength(), 0u);
        EXPECT_EQ(message.getFlags(), 0x0001);
        EXPECT_EQ(driver.readCalls(), 0);
    }
}

// However the payload is cut and however many reads find nothing, each call takes what has
// come and the message is complete exactly when all of it has.
TEST(StreamMessage, DataPayloadIsTakenAsItComes) {
    struct Case {
        const char* name;
        uint32_t length;
        std::vector<int> plan;  // one read per call
    };
    // 999 empty reads followed by one 5-byte read, 1000 calls in all.
    std::vector<int> emptyThenWhole(999, FakeDriver::EMPTY_READ);
    emptyThenWhole.push_back(5);
    const Case cases[] = {
        {"1001 one-byte reads", 1001, std::vector<int>(1001, 1)},
        {"2000 bytes in two reads", 2000, {1416, 584}},
        {"999 empty reads then the payload", 5, emptyThenWhole},
        {"errors between the pieces", 300, {100, FakeDriver::READ_ERROR, 100, FakeDriver::EMPTY_READ, 100}},
    };
    for (const Case& c : cases) {
        PauseRecorder pauses;
        std::vector<uint8_t> payload = pattern(c.length, 9);
        FakeDriver driver;
        driver.feed(payload);
        driver.planReads(c.plan);
        DME_STREAM message = announcing(c.length);
        uint32_t received = 0;
        // One decodePayload call per planned step. The result is the running total, so errors and
        // empty reads return the count so far: in the error case 100, 100, 200, 200, 300.
        for (int step : c.plan) {
            int result = message.decodePayload(&driver, kSub);
            received += step > 0 ? static_cast<uint32_t>(step) : 0;
            ASSERT_EQ(result, static_cast<int>(received)) << c.name;
            // The result reaches the payload size on the call that brings the last byte and not
            // before.
            EXPECT_EQ(result == message.getPayloadSize(), received == c.length) << c.name << ": complete only when whole";
        }
        EXPECT_EQ(message.getBytesReceived(), c.length) << c.name;
        EXPECT_EQ(payloadOf(message), payload) << c.name;
        EXPECT_TRUE(pauses.pauses().empty()) << c.name;
    }
}

TEST(StreamMessage, CloneKeepsItsPayloadWhenTheTemplateDecodesTheNextFrame) {
    FakeDriver driver;
    std::vector<uint8_t> first = pattern(300, 1);
    std::vector<uint8_t> second = pattern(50, 2);
    // Two data frames of 300 and 50 bytes, back to back in one driver.
    for (const auto& payload : {first, second}) {
        DME_STREAM sent;
        sent.setTypeset(DME_STREAM::TYPESET_DATA);
        sent.setPayload(payload.data(), static_cast<unsigned>(payload.size()));
        driver.feed(frameOf(sent));
    }
    TemplateTable templates;

    DecodedFrame decoded = decodeFrame(templates, driver, kSub);
    ASSERT_NE(decoded.message, nullptr);
    std::unique_ptr<DME> clone = decoded.message->clone();
    DecodedFrame next = decodeFrame(templates, driver, kSub);
    // The second frame lands in the same template object, overwriting its payload.
    ASSERT_EQ(next.message, decoded.message) << "the same template is reused";

    auto* copy = dynamic_cast<DME_STREAM*>(clone.get());
    ASSERT_NE(copy, nullptr);
    // The clone still holds the first 300 bytes, so cloning copies the payload rather than sharing
    // the template's buffer.
    EXPECT_EQ(payloadOf(*copy), first);
    EXPECT_EQ(copy->getBytesReceived(), 300u);
    EXPECT_EQ(payloadOf(*dynamic_cast<DME_STREAM*>(next.message)), second);
}

TEST(StreamMessage, PayloadAllocationReplacesAndClears) {
    DME_STREAM message;
    message.setTypeset(DME_STREAM::TYPESET_DATA);
    // The new buffer is zero-filled and replaces any earlier one.
    EXPECT_EQ(message.allocatePayload(16), 16u);
    EXPECT_EQ(payloadOf(message), std::vector<uint8_t>(16, 0));
    // A zero size leaves no buffer at all: a null pointer and size 0, the same state clearPayload
    // gives.
    EXPECT_EQ(message.allocatePayload(0), 0u);
    EXPECT_EQ(message.getPayload(), nullptr);
    EXPECT_EQ(message.getPayloadSize(), 0);
    message.allocatePayload(8);
    message.clearPayload();
    EXPECT_EQ(message.getPayload(), nullptr);
    EXPECT_EQ(message.getPayloadSize(), 0);
}

}  // namespace
