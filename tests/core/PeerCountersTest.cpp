// The per-node counts: kept by node number across DINs, interleaved nodes kept apart, pruned
// nodes start again from zero, and taking back an object never drives a count below zero.
#include <gtest/gtest.h>

#include <vector>

#include "core/PeerCounters.h"

namespace {

constexpr uint64_t kNodeTwo = 2ull << 48;
constexpr uint64_t kNodeThree = 3ull << 48;

}  // namespace

TEST(PeerCounters, CountsEachNodeByItsNumber) {
    PeerCounters counts;
    counts.received(kNodeTwo, 10);
    counts.sent(kNodeThree, 7);
    counts.received(kNodeTwo | 0x1234, 5);  // the same node once it took its network DIN
    counts.retried(kNodeThree);
    counts.gaveUp(kNodeThree, DELIVERY_CONNECTION_LOST);
    counts.sent(kNodeTwo, 1);

    peer_traffic_t two = counts.of(kNodeTwo);
    EXPECT_EQ((std::vector<uint64_t>{two.objects_in, two.bytes_in, two.objects_out, two.bytes_out, two.given_up}),
              (std::vector<uint64_t>{2, 15, 1, 1, 0}));
    peer_traffic_t three = counts.of(kNodeThree);
    EXPECT_EQ((std::vector<uint64_t>{three.objects_out, three.bytes_out, three.retries, three.given_up,
                                     three.connection_lost, three.retries_exhausted}),
              (std::vector<uint64_t>{1, 7, 1, 1, 1, 0}));
    EXPECT_EQ(counts.of(4ull << 48).objects_in, 0u);
    EXPECT_EQ(counts.size(), 2u);
}

TEST(PeerCounters, PrunedNodesStartAgainAndTakenBackObjectsStopAtZero) {
    PeerCounters counts;
    counts.sent(kNodeTwo, 100);
    counts.sent(kNodeThree, 3);
    counts.prune([](uint64_t number) { return number == 3; });
    EXPECT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts.of(kNodeTwo).objects_out, 0u);
    counts.sent(kNodeTwo, 4);  // counted anew, not into the entry that went
    EXPECT_EQ(counts.of(kNodeTwo).bytes_out, 4u);

    counts.unsent(kNodeTwo, 10);
    counts.unsent(kNodeTwo, 10);
    peer_traffic_t two = counts.of(kNodeTwo);
    EXPECT_EQ(two.objects_out, 0u);
    EXPECT_EQ(two.bytes_out, 0u);
    EXPECT_EQ(counts.of(kNodeThree).bytes_out, 3u);
}
