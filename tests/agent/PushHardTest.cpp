// Two node processes pushing at each other as fast as they can, from the first moment (before
// their clocks have been compared): nothing stalls and every object arrives once, in order,
// byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "NodePair.h"

namespace {

constexpr unsigned short kSmallTypeset = 21;
constexpr unsigned short kLargeTypeset = 22;
constexpr unsigned kSmallCount = 20000;
constexpr unsigned kSmallSize = 1024;
constexpr unsigned kLargeCount = 2000;
constexpr unsigned kLargeSize = 65536;
// Each node's pullmany waits for this many objects from its peer: 20000 small plus 2000 large,
// 22000 in all, because the peer pushes both typesets to it.
constexpr unsigned kTotal = kSmallCount + kLargeCount;
constexpr auto kLimit = std::chrono::seconds(240);

// Retries every failed send (up to 15 times) and lets plenty of data wait in both directions.
bool configureForBulk(NodeProcess& node) {
    // The && chain stops at the first command that does not answer 0, so the settings after a
    // failing one are never sent.
    return node.code("ddopolicy 1") == 0 && node.code("option 3 15") == 0 &&
           node.code("option 1 16000000") == 0 && node.code("option 0 400000000") == 0 && node.code("quiet") == 0;
}

// Builds a pushmany command to the given DIN with the arguments typeset, count, size and then the
// limit in seconds, for example "21 20000 1024 240".
std::string run(unsigned long long din, unsigned short typeset, unsigned count, unsigned size) {
    return command("pushmany", din,
                   std::to_string(typeset) + " " + std::to_string(count) + " " + std::to_string(size) + " " +
                       std::to_string(kLimit.count()));
}

}  // namespace

TEST(PushHard, TwoNodesPushingAtEachOtherFromTheStartLoseNothing) {
    NodePair pair(false, false);
    PairNode& a = pair.a;
    PairNode& b = pair.b;
    ASSERT_TRUE(pair.start(a));
    ASSERT_TRUE(pair.start(b));
    // Both pulls are set up before any push starts, so each receiver is already collecting when
    // the first objects arrive.
    for (PairNode* node : {&a, &b}) {
        ASSERT_TRUE(configureForBulk(node->process));
        const PairNode& peer = pair.other(*node);
        ASSERT_EQ(node->process.code(command("pullmany", peer.din, std::to_string(kTotal) + " " +
                                                                    std::to_string(kLimit.count()))),
                  0);
    }
    // All four pushes are issued without waiting for any to finish, so both directions run at
    // once.
    for (PairNode* node : {&a, &b}) {
        const PairNode& peer = pair.other(*node);
        ASSERT_EQ(node->process.code(run(peer.din, kSmallTypeset, kSmallCount, kSmallSize)), 0);
        ASSERT_EQ(node->process.code(run(peer.din, kLargeTypeset, kLargeCount, kLargeSize)), 0);
    }

    for (PairNode* node : {&a, &b}) {
        // Shifting right by 48 leaves the top 16 bits of the DIN, which serve as the node's number
        // in the trace.
        SCOPED_TRACE("node " + std::to_string(node->din >> 48));
        std::vector<std::string> fields;
        // There is one pushedall event per typeset, in whichever order they finish. Field 0 picks
        // the expected count: typeset 21 expects 20000 and any other expects 2000.
        for (int pushers = 0; pushers < 2; ++pushers) {
            ASSERT_TRUE(node->process.waitEvent("pushedall", &fields, kLimit));
            ASSERT_EQ(fields.size(), 3u);
            EXPECT_EQ(fields[1], fields[0] == std::to_string(kSmallTypeset) ? std::to_string(kSmallCount)
                                                                             : std::to_string(kLargeCount));
            EXPECT_EQ(fields[2], "0");
        }
        ASSERT_TRUE(node->process.waitEvent("collected", &fields, kLimit));
        EXPECT_EQ(fields, (std::vector<std::string>{std::to_string(kTotal), "0", "0"}))
            << "received, out of order, corrupt";
        EXPECT_EQ(node->process.call(command("available", pair.other(*node).din)),
                  (std::vector<std::string>{"0", "0"}))
            << "nothing arrived twice";
    }
    // The transcripts of both nodes are printed only when a check has failed.
    if (HasFailure()) {
        std::printf("--- node A\n%s--- node B\n%s", a.process.transcript().c_str(), b.process.transcript().c_str());
    }
}
