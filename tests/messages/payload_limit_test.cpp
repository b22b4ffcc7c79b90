// A payload length read from the wire never makes the node allocate beyond the ceiling.
#include <gtest/gtest.h>

#include <vector>

#include "messages/DME_STREAM.h"
#include "messages/DME_USR.h"
#include "messages/PayloadLimits.h"
#include "runtime/LittleEndian.h"
#include "messages/AllocationProbe.h"
#include "support/FakeDriver.h"
#include "support/PauseRecorder.h"

namespace {

constexpr int kSub = 0;

const uint32_t kRefusedLengths[] = {0xFFFFFFFFu, ORVO_MAX_PAYLOAD + 1};

// Wire bytes 2-35 of a user header announcing length payload bytes.
std::vector<uint8_t> userHeader(uint32_t length) {
    std::vector<uint8_t> header(34, 0);
    le::put64(header.data(), 0x0001000000000002ull);
    le::put64(header.data() + 8, 0x0001000000000003ull);
    le::put32(header.data() + 24, length);
    return header;
}

// Wire bytes 2-39 of a stream data header announcing length payload bytes.
std::vector<uint8_t> streamDataHeader(uint32_t length) {
    std::vector<uint8_t> header(38, 0);
    le::put64(header.data(), 0x0001000000000002ull);
    le::put32(header.data() + 32, length);
    return header;
}

// Lets a message whose header announced length read its payload from a driver holding 64
// bytes, and checks it refused: nothing allocated, read, consumed or waited for.
template <typename Message>
void expectRefused(Message& message, uint32_t length) {
    PauseRecorder pauses;
    FakeDriver driver;
    driver.feed(std::vector<uint8_t>(64, 0x5A));

    AllocationProbe probe;
    EXPECT_EQ(message.decodePayload(&driver, kSub), 0) << length;
    EXPECT_LT(probe.largestRequest(), 4096u) << length;
    EXPECT_EQ(message.getBytesReceived(), decltype(message.getBytesReceived()){0}) << length;
    EXPECT_EQ(message.getDeclaredLength(), length);
    EXPECT_EQ(message.getPayloadSize(), 0) << length;
    EXPECT_EQ(driver.readCalls(), 0) << length;
    EXPECT_EQ(driver.pending(), 64u) << length;
    EXPECT_TRUE(pauses.pauses().empty()) << length;
}

TEST(PayloadLimit, UserPayloadAboveCeilingIsRefusedWithoutAllocating) {
    for (uint32_t length : kRefusedLengths) {
        DME_USR message;
        message.setTypeset(0x0010);
        message.decodeHeader(userHeader(length).data());
        expectRefused(message, length);
        EXPECT_FALSE(message.hasPayloadBuffer()) << length;
    }
}

TEST(PayloadLimit, StreamPayloadAboveCeilingIsRefusedWithoutAllocating) {
    for (uint32_t length : kRefusedLengths) {
        DME_STREAM message;
        message.setTypeset(DME_STREAM::TYPESET_DATA);
        const unsigned char earlier[] = {'o', 'l', 'd'};
        message.setPayload(earlier, sizeof earlier);
        message.decodeHeader(streamDataHeader(length).data());
        expectRefused(message, length);
        EXPECT_EQ(message.getPayload(), nullptr) << "no stale payload from an earlier frame";
    }
}

TEST(PayloadLimit, ProbeSeesAnAllocationOfTheAnnouncedSize) {
    // The probe itself must be able to fail: an accepted length is allocated in one piece.
    FakeDriver driver;
    driver.feed(std::vector<uint8_t>(100000, 1));
    DME_USR message;
    message.decodeHeader(userHeader(100000).data());
    AllocationProbe probe;
    EXPECT_EQ(message.decodePayload(&driver, kSub), 100000);
    EXPECT_GE(probe.largestRequest(), 100000u);
}

}  // namespace
