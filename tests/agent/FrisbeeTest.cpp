// Probes against a raw peer: the ping request and its bounded wait for the answer, the last
// answer's bookkeeping, the throughput probe's packets on the wire, the counts a measured node
// reports, and the result filed at the probing node.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "PeerLink.h"
#include "messages/DME_DPF.h"
#include "messages/DME_USR.h"
#include "runtime/LittleEndian.h"

namespace {

using Frisbee = PeerLink;

constexpr unsigned short kPingRequest = 0x8001;
constexpr unsigned short kPingAnswer = 0x7FFF;
constexpr unsigned short kFirst = 0x8018;
constexpr unsigned short kMiddle = 0x8019;
constexpr unsigned short kLast = 0x801A;
constexpr unsigned short kResult = 0x801B;
constexpr unsigned long long kOther = 6ull << 48;

std::vector<uint8_t> resultPayload(const std::vector<uint64_t>& fields) {
    std::vector<uint8_t> bytes(fields.size() * 8);
    for (size_t i = 0; i < fields.size(); ++i) {
        le::put64(bytes.data() + i * 8, fields[i]);
    }
    return bytes;
}

std::vector<uint64_t> fieldsOf(const dperf_info_result& r) {
    return {r.sender_first_timestamp, r.local_end_timestamp, r.remote_first_timestamp,
            r.remote_last_timestamp,  r.remote_pkt_counter,  r.remote_data_counter};
}

DME_USR userFromPeer(unsigned long long nodeDin, unsigned short typeset, const std::vector<uint8_t>& payload) {
    DME_USR message(nodeDin, typeset);
    message.setOrigin(LINK_PEER);
    message.setPayload(payload.data(), static_cast<unsigned>(payload.size()));
    return message;
}

DME_DPF packetFromPeer(unsigned long long nodeDin, unsigned short typeset, unsigned size, uint64_t timestamp) {
    DME_DPF packet(size);
    packet.setTypeset(typeset);
    packet.setOrigin(LINK_PEER);
    packet.setDestinationDin(nodeDin);
    packet.setTimestamp(timestamp);
    return packet;
}

// Typesets and payload sizes of the frames, in order.
std::vector<std::pair<unsigned short, size_t>> shapeOf(const std::vector<ReceivedFrame>& frames) {
    std::vector<std::pair<unsigned short, size_t>> shape;
    for (const ReceivedFrame& frame : frames) {
        shape.emplace_back(frame.message->getTypeset(), frame.payload.size());
    }
    return shape;
}

TEST_F(Frisbee, TheLastAnswerIsConsumedOnceAndZeroNeverMatches) {
    Agent& agent = node.agent;
    EXPECT_EQ(agent.isLastFrisbee(0), ERROR_UNKNOWN);  // nothing stored is not an answer from 0
    EXPECT_EQ(agent.isLastFrisbee(LINK_PEER), ERROR_UNKNOWN);

    ASSERT_TRUE(deliver(userFromPeer(node.din(), kPingAnswer, {}),
                        [&] { return node.events.count("frisbeeReceived") == 1; }));
    EXPECT_EQ(agent.isLastFrisbee(kOther), ERROR_UNKNOWN);  // another node's answer is left alone
    EXPECT_EQ(agent.isLastFrisbee(LINK_PEER), ERROR_NONE);
    EXPECT_EQ(agent.isLastFrisbee(LINK_PEER), ERROR_UNKNOWN);
}

TEST_F(Frisbee, PingRequestCarriesTheAskingNode) {
    EXPECT_EQ(node.api.frisbee(9), ERROR_DIN_UNKNOWN);  // a number no known node has
    EXPECT_TRUE(allSent().empty());
    EXPECT_EQ(node.api.frisbee(5), ERROR_NONE);  // the peer's number
    ReceivedFrame request = sent(kPingRequest);
    ASSERT_NE(request.message, nullptr);
    EXPECT_EQ(request.message->getOrigin(), node.din());
    EXPECT_EQ(request.message->getDestinationDin(), LINK_PEER);
    ASSERT_EQ(request.payload.size(), 8u);
    EXPECT_EQ(le::get64(request.payload.data()), node.din());
}

TEST_F(Frisbee, IcmpToASilentNodeGivesUpAfterItsWindows) {
    struct Case {
        unsigned timeout;
        unsigned retry;
        size_t requests;
    };
    for (const Case& c : {Case{20, 3, 3}, Case{20, 0, 1}, Case{0, 2, 2}}) {
        SCOPED_TRACE("timeout " + std::to_string(c.timeout) + ", retry " + std::to_string(c.retry));
        EXPECT_EQ(node.api.frisbeeICMP(LINK_PEER, c.timeout, c.retry), ERROR_UNKNOWN);
        std::vector<ReceivedFrame> frames = allSent();
        EXPECT_EQ(shapeOf(frames), (std::vector<std::pair<unsigned short, size_t>>(c.requests, {kPingRequest, 8})));
    }
    EXPECT_EQ(node.api.frisbeeICMP(9, 20, 1), ERROR_DIN_UNKNOWN);
}

// An answer nobody consumed before the probe says nothing about the node now.
TEST_F(Frisbee, IcmpDoesNotTakeAnEarlierAnswerForItsOwn) {
    node.agent.setLastFrisbeeDin(LINK_PEER);
    EXPECT_EQ(node.api.frisbeeICMP(LINK_PEER, 20, 1), ERROR_UNKNOWN);
}

TEST_F(Frisbee, IcmpReturnsOnceTheAnswerArrives) {
    std::thread answerer([&] {
        // The second request is answered: the first window passes unanswered.
        for (int request = 1; request <= 2; ++request) {
            if (!sent(kPingRequest).message) {
                return;
            }
        }
        peer.sendFrame(userFromPeer(node.din(), kPingAnswer, {}));
    });
    EXPECT_EQ(node.api.frisbeeICMP(5, 50, 100), ERROR_NONE);
    answerer.join();
    EXPECT_EQ(node.agent.isLastFrisbee(LINK_PEER), ERROR_UNKNOWN);  // consumed by the probe
}

TEST_F(Frisbee, ThroughputProbeSendsItsPacketsThenTheLast) {
    struct Case {
        unsigned packets;
        std::vector<unsigned short> typesets;
    };
    const Case cases[] = {
        {0, {kLast}},
        {1, {kLast}},
        {2, {kFirst, kLast}},
        {5, {kFirst, kMiddle, kMiddle, kMiddle, kLast}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packets);
        EXPECT_EQ(node.api.frisbeeDPERF(LINK_PEER, c.packets, 3000, 7), ERROR_NONE);
        std::vector<std::pair<unsigned short, size_t>> expected;
        for (unsigned short typeset : c.typesets) {
            expected.emplace_back(typeset, 3000);
        }
        EXPECT_EQ(shapeOf(allSent()), expected);
    }
}

// What the measured node counts and reports back, one result per last packet.
TEST_F(Frisbee, MeasuredNodeReportsWhatItCounted) {
    struct Case {
        const char* what;
        std::vector<unsigned short> packets;
        uint64_t counted;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"a full train", {kFirst, kMiddle, kMiddle, kLast}, 4, 4 * 64},
        {"a single packet", {kLast}, 1, 64},
        {"first packet lost", {kMiddle, kLast}, 2, 2 * 64},  // bytes of earlier probes not counted again
        {"the counts start over after a result", {kLast}, 1, 64},
    };
    uint64_t stamp = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (unsigned short typeset : c.packets) {
            ASSERT_TRUE(peer.sendFrame(packetFromPeer(node.din(), typeset, 64, ++stamp)));
        }
        ASSERT_TRUE(node.stepUntil([&] { return peer.peekTypeset() == kResult; }));
        ReceivedFrame result = sent(kResult);
        ASSERT_EQ(result.payload.size(), 48u);
        EXPECT_EQ(le::get64(result.payload.data() + 32), c.counted);
        EXPECT_EQ(le::get64(result.payload.data() + 40), c.bytes);
        EXPECT_EQ(le::get64(result.payload.data()), stamp - c.packets.size() + 1);  // the first counted
        EXPECT_NE(le::get64(result.payload.data() + 24), 0u);  // the last packet's arrival
    }
    EXPECT_EQ(fieldsOf(node.api.getFrisbeeResultDPERF()), std::vector<uint64_t>(6, 0));  // measured, not probing
}

TEST_F(Frisbee, ProbingNodeFilesTheResultAndAnnouncesItsRequest) {
    EXPECT_EQ(fieldsOf(node.api.getFrisbeeResultDPERF()), std::vector<uint64_t>(6, 0));
    ASSERT_EQ(node.api.frisbeeDPERF(LINK_PEER, 3, 16, 0), ERROR_NONE);
    allSent();

    // A result too short to be one changes nothing.
    deliverAndSettle(userFromPeer(node.din(), kResult, std::vector<uint8_t>(47, 1)));
    EXPECT_EQ(fieldsOf(node.api.getFrisbeeResultDPERF()), std::vector<uint64_t>(6, 0));
    EXPECT_EQ(node.events.count("frisbeeDperfCompleted"), 0u);

    ASSERT_TRUE(deliver(userFromPeer(node.din(), kResult, resultPayload({11, 22, 33, 44, 3, 48})),
                        [&] { return node.events.count("frisbeeDperfCompleted") == 1; }));
    EXPECT_EQ(node.events.lines().back(), "frisbeeDperfCompleted " + std::to_string(LINK_PEER) + " 3 16");
    std::vector<uint64_t> fields = fieldsOf(node.api.getFrisbeeResultDPERF());
    EXPECT_NE(fields[1], 22u);  // the local completion time, not the peer's field
    EXPECT_NE(fields[1], 0u);
    fields[1] = 0;
    EXPECT_EQ(fields, (std::vector<uint64_t>{11, 0, 33, 44, 3, 48}));
}

}  // namespace
