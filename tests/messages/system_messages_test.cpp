// Wire details of the system messages: fixed values, field order, the discovery layouts
// and the local DIN, lock payloads, the fetch-all dump and the throughput filler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameHarness.h"
#include "messages/DME_ACK.h"
#include "messages/DME_ATS.h"
#include "messages/DME_DPF.h"
#include "messages/DME_DSR.h"
#include "messages/DME_FTC.h"
#include "messages/DME_LCK.h"
#include "messages/DME_LCT.h"
#include "messages/DME_NET.h"
#include "messages/DME_SYS.h"
#include "messages/LocalNode.h"
#include "runtime/LittleEndian.h"
#include "support/FakeDriver.h"
#include "support/ScopedPeerClock.h"

namespace {

// Passed unchanged to every decode call in this file.
constexpr int kSub = 1;
constexpr unsigned long long kLocalDin = 0x0001000000000005ull;

// The range must lie inside bytes; nothing here checks it.
std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// Installs a status record naming the local node for the life of the fixture.
class LocalNodeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        status_.din = kLocalDin;
        // Same pattern as the round-trip fixture: install returns the record replaced, and
        // TearDown restores it.
        previous_ = LocalNode::install(&status_);
    }
    void TearDown() override { LocalNode::install(previous_); }

    node_info_t status_{};
    const node_info_t* previous_ = nullptr;
};

TEST(LocalNodeHook, ReadsTheInstalledStatusAndZeroWithout) {
    // Runs without the fixture, so it relies on every fixture having restored an empty hook.
    EXPECT_EQ(LocalNode::din(), 0u);
    node_info_t status{};
    status.din = kLocalDin;
    EXPECT_EQ(LocalNode::install(&status), nullptr);
    EXPECT_EQ(LocalNode::din(), kLocalDin);
    // din() reads through the installed pointer on each call, so a change made in place shows at
    // once.
    status.din = kLocalDin + 1;  // the engine changes its DIN in place
    EXPECT_EQ(LocalNode::din(), kLocalDin + 1);
    EXPECT_EQ(LocalNode::install(nullptr), &status);
    EXPECT_EQ(LocalNode::din(), 0u);
}

TEST(SystemMessages, AcknowledgementCarriesItsFixedCheckValue) {
    DME_ACK ack(0x0001000000000003ull);
    ack.setTypeset(DME_ACK::TYPESET);
    // Bytes 26 and 27, right behind the 26-byte common header, are zero until calculateChecksum
    // fills them.
    EXPECT_EQ(slice(frameOf(ack), 26, 2), (std::vector<uint8_t>{0x00, 0x00}));
    ack.calculateChecksum();
    EXPECT_EQ(slice(frameOf(ack), 26, 2), (std::vector<uint8_t>{0xFE, 0x4D}));
}

TEST(SystemMessages, NewLocateCarriesAnUnmeasuredPathRate) {
    // The default and the (origin, TTL) constructors must both produce this layout.
    const DME_LCT messages[] = {DME_LCT(), DME_LCT(kLocalDin, 5)};
    for (const DME_LCT& locate : messages) {
        std::vector<uint8_t> frame = frameOf(locate);
        ASSERT_EQ(frame.size(), 55u);
        // Bytes 43 to 46 are the path rate; 47 to 54, the delay and link mask, start at zero.
        EXPECT_EQ(slice(frame, 43, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(slice(frame, 47, 8), std::vector<uint8_t>(8, 0));
    }
    EXPECT_EQ(DME_LCT(kLocalDin, 5).getOrigin(), kLocalDin);
    EXPECT_EQ(DME_LCT(kLocalDin, 5).getTtl(), 5);
}

TEST(SystemMessages, UnalignedLocateFieldsAreWrittenByteExact) {
    DME_LCT locate;
    locate.setTtl(0x11);
    locate.setPathRate(0x44332211);
    locate.setPathDelay(0x88776655);
    locate.setLinkMask(0xCCBBAA99);
    // From offset 42: TTL (1 byte), path rate, path delay and link mask (4 bytes each,
    // little-endian, unaligned), ending at 55, the frame size.
    EXPECT_EQ(slice(frameOf(locate), 42, 13),
              (std::vector<uint8_t>{0x11, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}));
}

TEST(SystemMessages, NetworkSidIsLittleEndian) {
    DME_NET net(0x0001000000000003ull);
    net.setSid(0x0102030405060708ull);
    // Eight SID bytes at offset 26, least significant first: 0x0102030405060708 goes out as 08 07
    // ... 01.
    EXPECT_EQ(slice(frameOf(net), 26, 8), (std::vector<uint8_t>{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
}

TEST(SystemMessages, SystemValueAndFlagsAreDecodedWithFlagsAdded) {
    // Frame layout: typeset at 0, value at 26, flags at 30; decodeHeader is given the frame past
    // its two typeset bytes.
    std::vector<uint8_t> frame(32, 0);
    le::put16(frame.data(), 0x8013);
    le::put32(frame.data() + 26, 0x00000005);
    le::put16(frame.data() + 30, 0x0001);
    DME_SYS sys;
    sys.setFlags(0x0004);
    sys.setTypeset(0x8013);
    sys.decodeHeader(frame.data() + 2);
    EXPECT_EQ(sys.getValue(), 5u);
    // Decoded flags are ORed into those already set: 0x0004 | 0x0001 = 0x0005.
    EXPECT_EQ(sys.getFlags(), 0x0005);
}

TEST(SystemMessages, ClockStageSendsZerosBehindTheCommonHeader) {
    DME_ATS ats(0x0001000000000003ull);
    ats.setTypeset(0x800A);
    std::vector<uint8_t> frame = frameOf(ats);
    // 34 = the 26-byte common header (typeset 2, origin 8, destination 8, timestamp 8) plus eight
    // zero bytes.
    ASSERT_EQ(frame.size(), 34u);
    EXPECT_EQ(slice(frame, 26, 8), std::vector<uint8_t>(8, 0));
}

TEST_F(LocalNodeFixture, JoinRequestCarriesTheAddressTextAndTheLocalDin) {
    const std::string address = "10.0.0.5:4242";
    DME_DSR join(DME_DSR::TYPESET_JOIN);
    join.setOrigin(0x0001000000000099ull);  // not what goes out: the engine's DIN does
    join.setSid(0x0005000000001234ull);
    // setPayload returns false above 255 bytes; the size passed counts the NUL, 13 characters + 1
    // = 14.
    ASSERT_TRUE(join.setPayload(address.c_str(), static_cast<unsigned>(address.size() + 1)));

    std::vector<uint8_t> frame = frameOf(join);

    // A join header is 20 bytes: typeset, the sender DIN at 2, SID at 10, length byte at 18, zero
    // at 19; there is no destination or timestamp.
    ASSERT_EQ(frame.size(), 20u + 14u);
    EXPECT_EQ(le::get16(frame.data()), 0x8009);
    // The local DIN installed by the fixture goes out, not the origin set above.
    EXPECT_EQ(le::get64(frame.data() + 2), kLocalDin);
    EXPECT_EQ(le::get64(frame.data() + 10), 0x0005000000001234ull);
    EXPECT_EQ(frame[18], 14);
    EXPECT_EQ(frame[19], 0);
    EXPECT_EQ(std::string(frame.begin() + 20, frame.end() - 1), address);
    EXPECT_EQ(frame.back(), 0);
}

TEST_F(LocalNodeFixture, DiscoveryLayoutsPlaceTheLengthByTypeset) {
    DME_DSR request(DME_DSR::TYPESET_REQUEST);
    request.setPayload("ab", 2);
    std::vector<uint8_t> frame = frameOf(request);
    // 26-byte request header plus 2 payload bytes. A request keeps its length at 24; bytes 18 to
    // 23 are zero because nothing set them.
    ASSERT_EQ(frame.size(), 28u);
    EXPECT_EQ(frame[24], 2);
    EXPECT_EQ(slice(frame, 18, 6), std::vector<uint8_t>(6, 0));

    DME_DSR answer(DME_DSR::TYPESET_ANSWER);
    answer.setPayload("ab", 2);
    frame = frameOf(answer);
    ASSERT_EQ(frame.size(), 28u);
    // An answer moves the length to 18, leaving 19 to 25 as zeros.
    EXPECT_EQ(frame[18], 2);
    EXPECT_EQ(slice(frame, 19, 7), std::vector<uint8_t>(7, 0)) << "unwritten bytes go out as zeros";

    // An answer travels only in beacons (over a channel its typeset is a system message).
    DME_DSR heard(DME_DSR::TYPESET_ANSWER);
    heard.decodeHeader(frame.data() + 2);
    // The buffer form of decodePayload takes its bytes from the received datagram: here the 2
    // bytes behind the header.
    EXPECT_EQ(heard.decodePayload(frame.data() + 26, frame.size() - 26), 2);
    EXPECT_EQ(frameOf(heard), frame);
}

TEST_F(LocalNodeFixture, DiscoveryRequestAuxiliaryFieldsSurviveDecoding) {
    // A request's auxiliary fields sit at 18 (32-bit), 22 (16-bit) and 25 (one byte), around the
    // length at 24, which stays 0 here.
    std::vector<uint8_t> frame(26, 0);
    le::put16(frame.data(), 0x8007);
    le::put64(frame.data() + 2, kLocalDin);
    le::put64(frame.data() + 10, 0x0005000000001234ull);
    le::put32(frame.data() + 18, 0xA1A2A3A4);
    le::put16(frame.data() + 22, 0xB1B2);
    frame[25] = 0xC1;
    DME_DSR request(DME_DSR::TYPESET_REQUEST);
    request.decodeHeader(frame.data() + 2);
    // Re-encoding reproduces them byte for byte, so decoding keeps fields it has no setter for.
    EXPECT_EQ(frameOf(request), frame);
    EXPECT_EQ(request.getOrigin(), kLocalDin);
    EXPECT_EQ(request.getSid(), 0x0005000000001234ull);
}

TEST(SystemMessages, DiscoveryPayloadReadFailureWritesNoTerminatorOutOfPlace) {
    struct Case {
        const char* name;
        std::vector<int> plan;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {"error", {FakeDriver::READ_ERROR}, -1, ""},
        {"nothing yet", {FakeDriver::EMPTY_READ}, 0, ""},
        {"short", {4}, 4, "10.0"},
        {"whole", {}, 14, "10.0.0.5:4242"},
    };
    for (const Case& c : cases) {
        // A join header without its typeset, so the length at frame offset 18 is offset 16 here:
        // 14 bytes.
        std::vector<uint8_t> header(18, 0);
        header[16] = 14;
        DME_DSR join(DME_DSR::TYPESET_JOIN);
        // The 16-byte stale payload must be replaced: in every case the size becomes the announced
        // 14.
        join.setPayload("stale text here", 16);
        join.decodeHeader(header.data());
        FakeDriver driver;
        std::string address = "10.0.0.5:4242";
        // 13 characters plus the NUL; with an empty plan the read takes all 14.
        driver.feed(std::vector<uint8_t>(address.c_str(), address.c_str() + 14));
        driver.planReads(c.plan);

        EXPECT_EQ(join.decodePayload(&driver, kSub), c.result) << c.name;
        // The text holds only what has arrived: nothing after an error or an empty read, four
        // bytes after a short read.
        EXPECT_EQ(join.getPayloadText(), c.text) << c.name;
        EXPECT_EQ(join.getPayloadSize(), 14) << c.name;
    }
}

TEST(SystemMessages, BeaconPayloadIsCopiedOnlyWhenTheBeaconHoldsIt) {
    std::vector<uint8_t> beacon(255, 0);
    le::put16(beacon.data(), 0x8009);
    const std::string address = "127.0.0.1:4242";
    std::copy(address.begin(), address.end(), beacon.begin() + 20);
    DME_DSR join(DME_DSR::TYPESET_JOIN);

    // 20 + 15 = 35 bytes, inside the 255-byte datagram.
    beacon[18] = 15;
    join.decodeHeader(beacon.data() + 2);
    EXPECT_EQ(join.decodePayload(beacon.data() + 20, beacon.size() - 20), 15);
    EXPECT_EQ(join.getPayloadText(), address);

    // 20 + 255 = 275, past the 255 bytes received, so decoding fails with -1 and leaves no text.
    beacon[18] = 255;  // runs 20 bytes past the datagram
    join.decodeHeader(beacon.data() + 2);
    EXPECT_EQ(join.decodePayload(beacon.data() + 20, beacon.size() - 20), -1);
    EXPECT_EQ(join.getPayloadText(), "");
}

TEST(SystemMessages, ShortPayloadsRefuseMoreThan255Bytes) {
    std::vector<uint8_t> big(256, 'x');
    DME_DSR join(DME_DSR::TYPESET_JOIN);
    DME_LCK lock(static_cast<unsigned short>(DME_LCK::TYPESET_REQUEST));
    // 256 does not fit the one-byte length field; the refused call leaves the size at 0.
    EXPECT_FALSE(join.setPayload(big.data(), 256));
    EXPECT_FALSE(lock.setPayload(big.data(), 256));
    EXPECT_EQ(join.getPayloadSize(), 0);
    EXPECT_EQ(lock.getPayloadSize(), 0);
    EXPECT_TRUE(lock.setPayload(big.data(), 255));
    EXPECT_EQ(lock.getPayloadSize(), 255);
}

TEST(SystemMessages, LockRequestPutsItsPayloadBehindTheHeaderAndReadsItBack) {
    DME_LCK lock(static_cast<unsigned short>(DME_LCK::TYPESET_REQUEST));
    lock.setOrigin(kLocalDin);
    lock.setDestinationDin(0x0001000000000003ull);
    lock.setPayload("hello", 5);
    std::vector<uint8_t> frame = frameOf(lock);
    // A lock request header is 19 bytes (typeset, origin, destination, length byte at 18); 19 + 5
    // = 24.
    ASSERT_EQ(frame.size(), 24u);
    EXPECT_EQ(frame[18], 5);
    EXPECT_EQ(std::string(frame.begin() + 19, frame.end()), "hello");

    FakeDriver driver;
    driver.feed(frame);
    TemplateTable templates;
    DecodedFrame decoded = decodeFrame(templates, driver, kSub);
    auto* received = dynamic_cast<DME_LCK*>(decoded.message);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(decoded.payloadResult, 5);
    EXPECT_EQ(received->getPayloadText(), "hello");
    // The decoded buffer holds a NUL one past the five payload bytes.
    EXPECT_EQ(received->getPayload()[5], 0);
    EXPECT_EQ(received->getOrigin(), kLocalDin);
    EXPECT_EQ(received->getDestinationDin(), 0x0001000000000003ull);
}

TEST(SystemMessages, LockAnswerAnnouncingAPayloadIsDropped) {
    // Typeset 0x8011 little-endian, which maps to DME_LCK, with length byte 3 at offset 18 and
    // three payload bytes behind.
    std::vector<uint8_t> frame = {0x11, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
    FakeDriver driver;
    driver.feed(frame);
    TemplateTable templates;

    DecodedFrame decoded = decodeFrame(templates, driver, kSub);

    ASSERT_NE(decoded.message, nullptr);
    EXPECT_EQ(decoded.payloadResult, 0);
    // The announced length is kept, so the 0 returned falls short of it and the frame is not
    // delivered.
    EXPECT_NE(decoded.payloadResult, decoded.message->getPayloadSize()) << "the frame layer drops it";
    EXPECT_EQ(driver.pending(), 3u) << "an answer reads nothing";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Splits on each newline; text after the last newline is dropped, and the expectation below
    // flags it.
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "every line ends with a newline";
    return out;
}

TEST(SystemMessages, FetchAllDumpsEightLinesWhenEncodedAndSevenWhenDecoded) {
    DME_FTC fetch(0x0001000000000002ull, 5);
    fetch.setTypeset(0x8016);
    fetch.setDestinationDin(0x0001000000000003ull);
    fetch.setTimestamp(0x0A0B);
    fetch.setRequester(0x00010000000000ABull);
    fetch.setSid(0x00050000000000CDull);
    fetch.setRequestId(0xEF);

    ::testing::internal::CaptureStdout();
    // Encoding prints each field's bytes in wire order, so timestamp 0x0A0B reads 0B 0A 00 ...;
    // the fields take 2 + 8 × 5 + 1 + 1 = 44 bytes, the ftc header size.
    std::vector<uint8_t> frame = frameOf(fetch);
    std::vector<std::string> encoded = lines(::testing::internal::GetCapturedStdout());

    const std::vector<std::string> expected = {
        "Typeset: 16 80",
        "Origin DIN: 02 00 00 00 00 00 01 00",
        "Dest DIN: 03 00 00 00 00 00 01 00",
        "Timestamp: 0B 0A 00 00 00 00 00 00",
        "Requester: AB 00 00 00 00 00 01 00",
        "SID: CD 00 00 00 00 00 05 00",
        "TTL: 05",
        "Request ID: EF",
    };
    EXPECT_EQ(encoded, expected);

    DME_FTC received;
    received.setTypeset(0x8016);
    ::testing::internal::CaptureStdout();
    received.decodeHeader(frame.data() + 2);
    std::vector<std::string> decoded = lines(::testing::internal::GetCapturedStdout());
    // Decoding prints the same lines without the typeset line, seven in all.
    EXPECT_EQ(decoded, std::vector<std::string>(expected.begin() + 1, expected.end()));
    EXPECT_EQ(received.getRequester(), 0x00010000000000ABull);
    EXPECT_EQ(received.getSid(), 0x00050000000000CDull);
    EXPECT_EQ(received.getTtl(), 5);
    EXPECT_EQ(received.getRequestId(), 0xEF);
}

TEST(SystemMessages, ProbeFillerIsDiscardedAndTimedOnTheSendersClock) {
    ScopedPeerClock clock(1000000);
    struct Case {
        const char* name;
        uint32_t size;
        size_t available;
        int result;
        bool arrived;
    };
    const Case cases[] = {
        {"empty probe", 0, 0, 0, true},
        {"whole filler", 4000, 4000, 4000, true},
        {"filler still arriving", 4000, 3999, 3999, false},
    };
    for (const Case& c : cases) {
        DME_DPF probe(c.size);
        probe.setTypeset(0x8018);
        probe.setOrigin(0x0001000000000002ull);
        std::vector<uint8_t> frame = frameOf(probe);
        // 30 header bytes plus as many filler bytes as are available, cutting the frame short in
        // the last case.
        frame.resize(30 + c.available);
        FakeDriver driver;
        driver.feed(frame);
        TemplateTable templates;

        DecodedFrame decoded = decodeFrame(templates, driver, kSub);
        auto* received = dynamic_cast<DME_DPF*>(decoded.message);
        ASSERT_NE(received, nullptr) << c.name;
        EXPECT_EQ(decoded.payloadResult, c.result) << c.name;
        EXPECT_EQ(received->getPayloadSize(), static_cast<int>(c.size)) << c.name;
        // On arrival the recorded time is the clock value 1000000 plus the origin
        // 0x0001000000000002; until the filler is complete it stays 0.
        EXPECT_EQ(received->getArrivalTime(), c.arrived ? 1000000u + 0x0001000000000002ull : 0u) << c.name;
        // Filler bytes are read and thrown away, so even an incomplete probe leaves nothing
        // pending.
        EXPECT_EQ(driver.pending(), 0u) << c.name << ": what came is discarded at once";
        if (!c.arrived) {
            // One more byte completes 3999 + 1 = 4000, and the arrival time is then recorded.
            driver.feed({0});
            EXPECT_EQ(received->decodePayload(&driver, kSub), static_cast<int>(c.size)) << c.name;
            EXPECT_EQ(received->getArrivalTime(), 1000000u + 0x0001000000000002ull) << c.name;
        }
    }
}

TEST(SystemMessages, ProbeSizeBeyondTheDriversCountIsRefused) {
    std::vector<uint8_t> header(28, 0);
    // Size at header offset 24 (frame offset 26); 0x80000000 does not fit a positive int.
    le::put32(header.data() + 24, 0x80000000u);
    DME_DPF probe;
    probe.decodeHeader(header.data());
    FakeDriver driver;
    EXPECT_EQ(probe.decodePayload(&driver, kSub), 0);
    EXPECT_EQ(probe.getArrivalTime(), 0u);
    // The refusal happens before the driver is touched: no flush, no arrival time.
    EXPECT_EQ(driver.flushCalls(), 0);
}

}  // namespace
