// Streams and probes between node processes on loopback, each node with its engine threads:
// a stream from open to close with the events at the far end, the receive budget, a node
// with eight streams open at once, and ping and throughput probes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "NodePair.h"
#include "support/SocketTools.h"

namespace {

constexpr int kLinkInet4 = 2;

std::string din(unsigned long long value) { return std::to_string(value); }

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// The stream event of that kind (0 open, 1 data, 2 close) from the node.
bool awaitStreamEvent(NodeProcess& process, unsigned long long from, int kind) {
    std::vector<std::string> fields;
    return process.waitEvent("streamInfoReceived " + din(from) + " " + std::to_string(kind), &fields);
}

// The bytes orvo_node's streamsend sends, as streamreceive shows them.
std::string patternHex(unsigned size, unsigned seed) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        auto byte = static_cast<unsigned char>(i * 31u + seed);
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}

class StreamNodes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.start(pair.a));
        ASSERT_TRUE(pair.start(pair.b));
    }

    NodePair pair{false, false};
    NodeProcess& a = pair.a.process;
    NodeProcess& b = pair.b.process;
};

TEST_F(StreamNodes, BlocksArriveInOrderAndTheFarEndHearsOfEachStep) {
    ASSERT_EQ(b.code("option 2 100000"), 0);
    ASSERT_EQ(a.code(command("use", pair.b.din, "0 3 5000")), 1);
    ASSERT_TRUE(awaitStreamEvent(b, pair.a.din, 0));
    for (unsigned seed = 1; seed <= 3; ++seed) {
        EXPECT_EQ(a.code(command("streamsend", pair.b.din, std::to_string(seed * 1000) + " " +
                                                                std::to_string(seed) + " 5000 3")),
                  seed * 1000);
        ASSERT_TRUE(awaitStreamEvent(b, pair.a.din, 1));
    }
    for (unsigned seed = 1; seed <= 3; ++seed) {
        EXPECT_EQ(b.code(command("streamreceived", pair.a.din)), seed * 1000);
        EXPECT_EQ(b.call(command("streamreceive", pair.a.din)),
                  (std::vector<std::string>{std::to_string(seed * 1000), patternHex(seed * 1000, seed)}));
    }
    EXPECT_EQ(b.call(command("streamreceive", pair.a.din)), (std::vector<std::string>{"0", "-"}));

    // The receiving side answers on the same stream.
    EXPECT_EQ(b.code(command("streamsend", pair.a.din, "7 9 5000 3")), 7);
    ASSERT_TRUE(awaitStreamEvent(a, pair.b.din, 1));
    EXPECT_EQ(a.call(command("streamreceive", pair.b.din)), (std::vector<std::string>{"7", patternHex(7, 9)}));

    EXPECT_EQ(a.code(command("streamend", pair.b.din)), 1);
    ASSERT_TRUE(awaitStreamEvent(b, pair.a.din, 2));
    EXPECT_EQ(b.code(command("streamreceived", pair.a.din)), 0);
}

// With a receive budget of 100 bytes a chunk of 60 is kept and one of 50 more is dropped
// unacknowledged: the sender's send reports 0 after its waits instead of hanging.
TEST_F(StreamNodes, AChunkBeyondTheBudgetIsLostAndTheSenderSaysSo) {
    ASSERT_EQ(b.code("option 2 100"), 0);
    ASSERT_EQ(a.code(command("use", pair.b.din, "0 3 5000")), 1);
    EXPECT_EQ(a.code(command("streamsend", pair.b.din, "60 1 5000 3")), 60);
    ASSERT_TRUE(awaitStreamEvent(b, pair.a.din, 1));
    EXPECT_EQ(a.code(command("streamsend", pair.b.din, "50 2 100 2")), 0);
    EXPECT_EQ(b.call(command("streamreceive", pair.a.din)), (std::vector<std::string>{"60", patternHex(60, 1)}));
    EXPECT_EQ(b.code(command("streamreceived", pair.a.din)), 0);

    // Without retransmission the stream stays stuck on the lost block until it is reopened.
    EXPECT_EQ(a.code(command("streamsend", pair.b.din, "10 3 100 0")), 0);
    EXPECT_EQ(a.code(command("streamend", pair.b.din)), 1);
    ASSERT_TRUE(awaitStreamEvent(b, pair.a.din, 2));
    ASSERT_EQ(a.code(command("use", pair.b.din, "0 3 5000")), 1);
    EXPECT_EQ(a.code(command("streamsend", pair.b.din, "10 3 5000 3")), 10);
}

TEST_F(StreamNodes, PingProbeReturnsOnceAnsweredAndGivesUpOnADeadNode) {
    // The first window starts the clock exchange that gates the request; a later one is answered.
    std::vector<std::string> live = a.call(command("icmp", pair.b.din, "100 100"), std::chrono::seconds(20));
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0], "0");
    EXPECT_TRUE(a.waitEvent("frisbeeReceived " + din(pair.b.din)));

    // A mapped node nobody runs: three windows, then ERROR_UNKNOWN.
    unsigned long long dead = 3ull << 48;
    ASSERT_EQ(a.code(command("map", dead, std::to_string(kLinkInet4) + " " + loopback(freeLoopbackPort()))), 0);
    EXPECT_EQ(a.code(command("icmp", dead, "50 3")), 21);
}

TEST_F(StreamNodes, ThroughputProbeCountsEveryPacket) {
    ASSERT_EQ(a.code(command("icmp", pair.b.din, "100 100"), std::chrono::seconds(20)), 0);  // clocks agree
    struct Case {
        unsigned packets;
        unsigned block;
        std::string counted;
        std::string bytes;
    };
    for (const Case& c : {Case{100, 1024, "100", "102400"}, Case{1, 4000, "1", "4000"}, Case{0, 10, "1", "10"}}) {
        SCOPED_TRACE(c.packets);
        ASSERT_EQ(a.code(command("dperf", pair.b.din, std::to_string(c.packets) + " " + std::to_string(c.block))), 0);
        std::vector<std::string> fields;
        ASSERT_TRUE(a.waitEvent("frisbeeDperfCompleted", &fields));
        EXPECT_EQ(fields, (std::vector<std::string>{din(pair.b.din), std::to_string(c.packets), std::to_string(c.block)}));
        std::vector<std::string> result = a.call("dperfresult");
        ASSERT_EQ(result.size(), 7u);
        EXPECT_EQ(result[5], c.counted);
        EXPECT_EQ(result[6], c.bytes);
        EXPECT_NE(result[2], "0");  // completion time at this node
    }
}

// One node opens a stream to each of eight others: a ninth open fails for want of a record
// until one of the eight is closed.
TEST(StreamTable, EightOpenStreamsAtOnce) {
    constexpr unsigned kPeers = 9;
    const unsigned long long hubDin = 1ull << 48;
    int hubPort = freeLoopbackPort();
    NodeProcess hub;
    ASSERT_TRUE(hub.ready());
    ASSERT_EQ(hub.code("driver 2 " + loopback(hubPort)), 0);
    ASSERT_EQ(hub.code("init 1 1"), 0);
    std::vector<std::unique_ptr<NodeProcess>> peers;
    std::vector<unsigned long long> dins;
    for (unsigned i = 0; i < kPeers; ++i) {
        unsigned long long peerDin = static_cast<unsigned long long>(i + 2) << 48;
        int port = freeLoopbackPort();
        peers.push_back(std::make_unique<NodeProcess>());
        NodeProcess& p = *peers.back();
        ASSERT_TRUE(p.ready());
        ASSERT_EQ(p.code("driver 2 " + loopback(port)), 0);
        ASSERT_EQ(p.code("init 1 " + std::to_string(i + 2)), 0);
        ASSERT_EQ(p.code(command("map", hubDin, "2 " + loopback(hubPort))), 0);
        ASSERT_EQ(p.code("perform"), 0);
        ASSERT_EQ(hub.code(command("map", peerDin, "2 " + loopback(port))), 0);
        dins.push_back(peerDin);
    }
    ASSERT_EQ(hub.code("perform"), 0);

    for (unsigned i = 0; i < 8; ++i) {
        ASSERT_EQ(hub.code(command("use", dins[i], "0 3 5000")), 1) << i;
        ASSERT_TRUE(awaitStreamEvent(*peers[i], hubDin, 0));
    }
    EXPECT_EQ(hub.code(command("use", dins[8], "0 2 100")), 0);
    EXPECT_TRUE(peers[8]->pendingEvents().empty());  // no open ever reached it

    EXPECT_EQ(hub.code(command("streamend", dins[3])), 1);
    ASSERT_TRUE(awaitStreamEvent(*peers[3], hubDin, 2));
    EXPECT_EQ(hub.code(command("use", dins[8], "0 3 5000")), 1);
    ASSERT_TRUE(awaitStreamEvent(*peers[8], hubDin, 0));
    EXPECT_EQ(hub.code(command("streamsend", dins[8], "100 5 5000 3")), 100);
    EXPECT_EQ(peers[8]->call(command("streamreceive", hubDin)),
              (std::vector<std::string>{"100", patternHex(100, 5)}));
}

}  // namespace
