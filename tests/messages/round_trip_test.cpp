// Every message class survives the trip through a byte stream: what one node encodes, the
// other decodes (header, then payload read from the driver) into the same fields, and a
// clone of the decoded message encodes to the same bytes again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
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
#include "messages/DME_STREAM.h"
#include "messages/DME_SYS.h"
#include "messages/DME_USR.h"
#include "messages/LocalNode.h"
#include "support/FakeDriver.h"
#include "support/PauseRecorder.h"

namespace {

constexpr unsigned long long kOrigin = 0x0001000000000002ull;
constexpr unsigned long long kDestination = 0x0001000000000003ull;
// Passed unchanged to every decodeFrame call in this file.
constexpr int kSub = 2;

// Origin, destination and timestamp, through the virtual setters every class honours.
template <typename T>
std::unique_ptr<T> addressed(std::unique_ptr<T> message, unsigned short typeset) {
    // The typeset also picks the layout for classes with several (discovery, lock, stream), so
    // each factory passes the one its case exercises.
    message->setTypeset(typeset);
    message->setOrigin(kOrigin);
    message->setDestinationDin(kDestination);
    // A fixed timestamp makes every encoding of the same message byte-identical, which the frame
    // comparisons below depend on.
    message->setTimestamp(0x0000018C12345678ull);
    return message;
}

std::unique_ptr<DME> userMessage() {
    auto m = addressed(std::make_unique<DME_USR>(), 0x0010);
    // 3000 bytes is more than the largest choppy piece (700), so the payload must be gathered over
    // several reads.
    std::vector<uint8_t> payload = bytePattern(3000, 1);
    m->setPayload(payload.data(), static_cast<unsigned>(payload.size()));
    m->setFlags(DME::FLAG_ACK_REQUESTED);
    return m;
}

// 0x8004 lies in the system range yet maps to DME_ID_USR, so the typeid check proves the decoder
// picks DME_USR there too.
std::unique_ptr<DME> statusRequest() { return addressed(std::make_unique<DME_USR>(), 0x8004); }

std::unique_ptr<DME> acknowledgement() {
    auto m = addressed(std::make_unique<DME_ACK>(), DME_ACK::TYPESET);
    // Without this, bytes 26 and 27 of the acknowledgement stay zero and the check value would go
    // untested.
    m->calculateChecksum();
    return m;
}

std::unique_ptr<DME> clockStage() { return addressed(std::make_unique<DME_ATS>(), 0x800B); }

std::unique_ptr<DME> discoveryRequest() {
    auto m = addressed(std::make_unique<DME_DSR>(), DME_DSR::TYPESET_REQUEST);
    m->setSid(0x0005000000001234ull);
    return m;
}

std::unique_ptr<DME> joinRequest() {
    auto m = addressed(std::make_unique<DME_DSR>(), DME_DSR::TYPESET_JOIN);
    m->setSid(0x0005000000001234ull);
    // The literal holds 14 characters; 15 counts its terminating NUL as well.
    m->setPayload("127.0.0.1:4242", 15);
    return m;
}

std::unique_ptr<DME> fetchAll() {
    // The constructor takes the origin and the TTL (here 5), as the fetch-all dump test shows.
    auto m = addressed(std::make_unique<DME_FTC>(kOrigin, 5), 0x8017);
    m->setRequester(0x0001000000000009ull);
    m->setSid(0x0005000000001234ull);
    m->setRequestId(0x7E);
    return m;
}

std::unique_ptr<DME> lockRequest() {
    auto m = addressed(std::make_unique<DME_LCK>(), DME_LCK::TYPESET_REQUEST);
    m->setPayload("127.0.0.1:4243", 15);
    return m;
}

std::unique_ptr<DME> lockAnswer() { return addressed(std::make_unique<DME_LCK>(), DME_LCK::TYPESET_ANSWER); }

std::unique_ptr<DME> locate() {
    // Origin and TTL 4 come from the constructor; the setters below fill the fields that follow
    // the TTL.
    auto m = addressed(std::make_unique<DME_LCT>(kOrigin, 4), 0x8003);
    m->setRequester(0x0001000000000009ull);
    m->setTarget(0x000100000000000Aull);
    m->setPathRate(123456);
    m->setPathDelay(17);
    m->setLinkMask(1u << _LINK_INET4);
    return m;
}

std::unique_ptr<DME> networkAssignment() {
    auto m = addressed(std::make_unique<DME_NET>(), 0x800E);
    m->setSid(0x0102030405060708ull);
    return m;
}

std::unique_ptr<DME> nodeFeatures() {
    auto m = addressed(std::make_unique<DME_SYS>(), 0x8013);
    m->setValue(0x00000007);
    m->setFlags(DME::FLAG_ACK_REQUESTED);
    return m;
}

// The constructor argument is the filler size, which decoding reports back as the payload size
// (4000).
std::unique_ptr<DME> probePacket() { return addressed(std::make_unique<DME_DPF>(4000), 0x8019); }

std::unique_ptr<DME> streamData() {
    auto m = addressed(std::make_unique<DME_STREAM>(), DME_STREAM::TYPESET_DATA);
    m->setStreamId(0x01020304);
    m->setSequence(9);
    std::vector<uint8_t> payload = bytePattern(2000, 5);
    m->setPayload(payload.data(), static_cast<unsigned>(payload.size()));
    m->setFlags(DME::FLAG_ACK_REQUESTED);
    return m;
}

std::unique_ptr<DME> streamClose() {
    auto m = addressed(std::make_unique<DME_STREAM>(), DME_STREAM::TYPESET_CLOSE);
    m->setStreamId(0x01020304);
    m->setSequence(10);
    return m;
}

// Odd piece sizes with empty reads and errors between them, so frames and headers split at
// arbitrary places and decoders meet a driver that has nothing now and then.
std::vector<int> choppyPlan() {
    // Piece sizes are 1 + (i * 37) % 700, so 1 to 700 bytes: i = 0 gives 1, i = 1 gives 38, i = 2
    // gives 75. Every fifth step adds an empty read and every eleventh an error; i = 0 gets both.
    std::vector<int> plan;
    for (int i = 0; i < 2000; ++i) {
        plan.push_back(1 + (i * 37) % 700);
        if (i % 5 == 0) {
            plan.push_back(FakeDriver::EMPTY_READ);
        }
        if (i % 11 == 0) {
            plan.push_back(FakeDriver::READ_ERROR);
        }
    }
    return plan;
}

// Discovery and lock payloads are taken with a single read, so only their header is split.
std::vector<int> splitHeaderPlan() {
    // The planned pieces total seven bytes, fewer than the smallest header among these cases (19
    // for a lock), so the split always falls inside the header.
    return {FakeDriver::EMPTY_READ, 1, FakeDriver::READ_ERROR, 1, 5, FakeDriver::EMPTY_READ};
}

struct RoundTripCase {
    const char* name;
    // Factories rather than objects, so every test builds fresh messages it may change freely;
    // plan is likewise rebuilt per run.
    std::function<std::unique_ptr<DME>()> make;
    std::function<std::vector<int>()> plan;
};

// Order matters: BackToBackFramesKeepTheirBoundaries feeds frames in this order and names failures
// by kCases[i].
const RoundTripCase kCases[] = {
    {"user data", userMessage, choppyPlan},
    {"status request", statusRequest, choppyPlan},
    {"acknowledgement", acknowledgement, choppyPlan},
    {"clock stage", clockStage, choppyPlan},
    {"discovery request", discoveryRequest, splitHeaderPlan},
    {"join request", joinRequest, splitHeaderPlan},
    {"fetch-all answer", fetchAll, choppyPlan},
    {"lock request", lockRequest, splitHeaderPlan},
    {"lock answer", lockAnswer, splitHeaderPlan},
    {"locate answer", locate, choppyPlan},
    {"network assignment", networkAssignment, choppyPlan},
    {"node features", nodeFeatures, choppyPlan},
    {"throughput probe", probePacket, choppyPlan},
    {"stream data", streamData, choppyPlan},
    {"stream close", streamClose, choppyPlan},
};

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        status_.din = kOrigin;
        // install returns the record it replaces; TearDown puts that one back so later tests see
        // the hook as they found it. status_ is a member, so it outlives the installation.
        previous_ = LocalNode::install(&status_);
    }
    void TearDown() override { LocalNode::install(previous_); }

    node_info_t status_{};
    const node_info_t* previous_ = nullptr;
    PauseRecorder pauses_;
};

TEST_F(RoundTrip, EachClassDecodesAndClonesToTheBytesItWasSentAs) {
    for (const RoundTripCase& c : kCases) {
        std::unique_ptr<DME> sent = c.make();
        std::vector<uint8_t> frame = frameOf(*sent);
        FakeDriver driver;
        driver.feed(frame);
        driver.planReads(c.plan());
        // A fresh table per case; decodeFrame hands back a pointer into it, valid only while the
        // table lives.
        TemplateTable templates;

        DecodedFrame decoded = decodeFrame(templates, driver, kSub);

        ASSERT_NE(decoded.message, nullptr) << c.name;
        EXPECT_EQ(typeid(*decoded.message), typeid(*sent)) << c.name;
        // A complete payload read returns the full payload size; anything less means decoding
        // stopped early.
        EXPECT_EQ(decoded.payloadResult, sent->getPayloadSize()) << c.name;
        // No byte may be left over, so the decoder neither stops short nor reads into a following
        // frame.
        EXPECT_EQ(driver.pending(), 0u) << c.name << ": the frame is consumed exactly";
        EXPECT_EQ(decoded.message->getOrigin(), kOrigin) << c.name;
        // Re-encoding the template must reproduce the sent bytes exactly, so every field that
        // travels was decoded.
        EXPECT_EQ(frameOf(*decoded.message), frame) << c.name;
        // The clone is taken from the table's template, so it must copy everything the template
        // holds.
        std::unique_ptr<DME> clone = decoded.message->clone();
        EXPECT_EQ(typeid(*clone), typeid(*sent)) << c.name;
        EXPECT_EQ(frameOf(*clone), frame) << c.name;
    }
}

TEST_F(RoundTrip, BackToBackFramesKeepTheirBoundaries) {
    FakeDriver driver;
    std::vector<std::vector<uint8_t>> frames;
    for (const RoundTripCase& c : kCases) {
        frames.push_back(frameOf(*c.make()));
        driver.feed(frames.back());
    }
    // One table for all frames, so templates of one class (two discovery, two lock, two stream
    // frames) are reused and must be fully overwritten by each decode.
    TemplateTable templates;

    for (size_t i = 0; i < frames.size(); ++i) {
        DecodedFrame decoded = decodeFrame(templates, driver, kSub);
        ASSERT_NE(decoded.message, nullptr) << kCases[i].name;
        EXPECT_EQ(frameOf(*decoded.message), frames[i]) << kCases[i].name;
    }
    EXPECT_EQ(driver.pending(), 0u);
}

TEST_F(RoundTrip, ClonesCarryTheFieldsThatNeverTravel) {
    for (const RoundTripCase& c : kCases) {
        std::unique_ptr<DME> message = c.make();
        message->setDelivery(0x0001000000000077ull);
        message->setRetryCounter(3);
        message->setRecvTimestamp(123456789);
        // Overrides any flag the factory set, so the expectation below is the same for every case.
        message->setFlags(0x0005);

        std::unique_ptr<DME> clone = message->clone();

        EXPECT_EQ(clone->getDelivery(), 0x0001000000000077ull) << c.name;
        EXPECT_EQ(clone->getRetryCounter(), 3u) << c.name;
        EXPECT_EQ(clone->getRecvTimestamp(), 123456789u) << c.name;
        EXPECT_EQ(clone->getFlags(), 0x0005) << c.name;
        EXPECT_EQ(clone->getTypeset(), message->getTypeset()) << c.name;
        EXPECT_EQ(clone->getDestinationDin(), kDestination) << c.name;
    }
}

TEST_F(RoundTrip, IsDestinatedComparesTheDestinationForEveryClass) {
    for (const RoundTripCase& c : kCases) {
        std::unique_ptr<DME> message = c.make();
        EXPECT_TRUE(message->isDestinated(kDestination)) << c.name;
        EXPECT_FALSE(message->isDestinated(kOrigin)) << c.name;
        // kDestination & 0xFFFF keeps only 0x0003, the low bits, so a partial match on the DIN
        // must be refused.
        EXPECT_FALSE(message->isDestinated(kDestination & 0xFFFF)) << c.name;
    }
}

}  // namespace
