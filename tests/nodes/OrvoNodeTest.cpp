// The remote-node record: its data-object queue, its channel list and channel choice over a
// real channel pool, and the back-off word.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/DriversTab.h"
#include "nodes/OrvoNode.h"
#include "protocol/ChannelPool.h"
#include "support/ManualClock.h"
#include "support/RecordingDriverEvent.h"
#include "support/SocketTools.h"
#include "support/TableConnection.h"

namespace {

// Tests the per-node record against a real channel pool. It covers the record's first-in first-out
// queue of data-object copies, the list of pool indexes the node is reached through, and how a
// channel is picked from the latency and latency variation stored in each context. It also covers
// the retry back-off computed from a clock. The fixture's channel helper appends a context with
// given measures and returns its index, which the node then lists; a pool slot may also hold no
// context. One test drives a real loopback driver to show that dropping the channels closes their
// sub-channels while the pool keeps its entries.
constexpr unsigned long long kDin = 0x0007000000000123ull;

std::vector<uint16_t> channelsOf(const OrvoNode& node) {
    return std::vector<uint16_t>(node.getChannels().begin(), node.getChannels().end());
}

class OrvoNodeTest : public ::testing::Test {
protected:
    // A channel of that link and performance in the pool; its index.
    uint16_t channel(link_t link, uint32_t latency, uint32_t variation) {
        // Every context gets the same address; only link and measures differ.
        auto context = std::make_unique<ChannelContext>(link, URI(link, "127.0.0.1:4000"));
        context->latency = latency;
        context->latencyVariation = variation;
        return static_cast<uint16_t>(pool.append(std::move(context)));
    }

    DriversTab drivers;
    ChannelPool pool{drivers};
    OrvoNode node{kDin, pool};
};

TEST_F(OrvoNodeTest, StartsWithItsDinAndNothingElse) {
    node_info_t expected{};
    expected.din = kDin;
    // Byte for byte, the status is a zeroed node_info_t with only the DIN filled in.
    EXPECT_EQ(std::memcmp(&node.getStatus(), &expected, sizeof(expected)), 0);
    EXPECT_EQ(node.getFeatures(), 0u);
    EXPECT_EQ(node.availableDDO(), 0u);
    EXPECT_TRUE(node.getChannels().empty());
    EXPECT_EQ(node.getNextRetryTime(), 0u);
    EXPECT_EQ(node.getRetryCount(), 0);
    EXPECT_EQ(node.getLastUsedChannel(), OrvoNode::NO_CHANNEL);
}

TEST_F(OrvoNodeTest, DataObjectsComeOutInTheOrderTheyWentIn) {
    DDO sentinel;
    DDO* out = &sentinel;
    // Pulling from an empty queue reports ERROR_NO_DDO_PRESENT and leaves the caller's pointer
    // untouched.
    EXPECT_EQ(node.pullDDO(&out), ERROR_NO_DDO_PRESENT);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(node.pullDDO(nullptr), ERROR_NO_DDO_PRESENT);

    DDO first(0x0011);
    first.setPayload("one", 3);
    DDO second(0x0022);
    EXPECT_EQ(node.pushDDO(&first), 0);
    EXPECT_EQ(node.availableDDO(), 1u);
    EXPECT_EQ(node.pushDDO(&second), 0);
    // A null push returns 0 but queues nothing, and a pull into a null pointer fails without
    // consuming the front object.
    EXPECT_EQ(node.pushDDO(nullptr), 0);
    EXPECT_EQ(node.availableDDO(), 2u);
    EXPECT_EQ(node.pullDDO(nullptr), ERROR_NO_DDO_PRESENT);
    EXPECT_EQ(node.availableDDO(), 2u);
    // Changing the original after pushing must not reach the queued object.
    first.setPayload("changed", 7);

    ASSERT_EQ(node.pullDDO(&out), ERROR_NONE);
    // A pulled object belongs to the caller, who must delete it.
    std::unique_ptr<DDO> pulled(out);
    EXPECT_EQ(node.availableDDO(), 1u);
    EXPECT_EQ(pulled->getTypeset(), 0x0011);
    ASSERT_EQ(pulled->getPayloadSize(), 3u);
    EXPECT_EQ(std::memcmp(pulled->payloadData(), "one", 3), 0) << "the queue holds its own copy";
    ASSERT_EQ(node.pullDDO(&out), ERROR_NONE);
    pulled.reset(out);
    EXPECT_EQ(pulled->getTypeset(), 0x0022);
    EXPECT_EQ(node.availableDDO(), 0u);
}

TEST_F(OrvoNodeTest, AChannelIsListedOnce) {
    // addChannel returns 1 whether or not the index was already listed, and keeps first-seen
    // order.
    EXPECT_EQ(node.addChannel(3), 1);
    EXPECT_EQ(node.addChannel(3), 1);
    EXPECT_EQ(node.addChannel(1), 1);
    EXPECT_EQ(channelsOf(node), (std::vector<uint16_t>{3, 1}));
}

TEST_F(OrvoNodeTest, TheBestChannelMustBeBetterInBothMeasures) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> channels;  // latency, variation
        int chosen;                                            // position in the list, -1 for none
    };
    // A later channel replaces the current pick only when both its latency and its variation are
    // strictly lower: {5, 7} loses to {10, 5} on variation, {5, 4} wins, and an equal pair keeps
    // the first. A measure of 0xFFFFFFFF rules a channel out, so with both channels ruled out
    // nothing is chosen.
    const Case cases[] = {
        {"better latency only", {{10, 5}, {5, 7}}, 0},
        {"better in both", {{10, 5}, {5, 4}}, 1},
        {"equal is not better", {{10, 5}, {10, 5}}, 0},
        {"failed opens never win", {{0xFFFFFFFF, 3}, {3, 0xFFFFFFFF}}, -1},
        {"no channels", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvoNode fresh(kDin, pool);
        std::vector<uint16_t> indexes;
        for (const auto& measures : c.channels) {
            indexes.push_back(channel(_LINK_INET4, measures.first, measures.second));
            fresh.addChannel(indexes.back());
        }
        uint16_t expected = c.chosen < 0 ? OrvoNode::NO_CHANNEL : indexes[static_cast<size_t>(c.chosen)];
        EXPECT_EQ(fresh.getBestChannel(), expected);
    }
}

TEST_F(OrvoNodeTest, AChosenChannelSticksUntilTheChoiceIsReset) {
    node.addChannel(channel(_LINK_INET4, 10, 10));
    uint16_t chosen = node.getBestChannel();
    node.addChannel(channel(_LINK_INET4, 1, 1));
    // The first pick is remembered as the last used channel and returned again, even though the
    // new channel is better in both measures.
    EXPECT_EQ(node.getBestChannel(), chosen);
    EXPECT_EQ(node.getLastUsedChannel(), chosen);

    // A link lookup that finds no channel also forgets the remembered pick, so the next call
    // chooses afresh and takes the {1, 1} channel at position 1.
    EXPECT_EQ(node.getChannelByLink(_LINK_LORA), OrvoNode::NO_CHANNEL);
    EXPECT_EQ(node.getLastUsedChannel(), OrvoNode::NO_CHANNEL);
    EXPECT_EQ(node.getBestChannel(), node.getChannels()[1]);

    EXPECT_EQ(node.removeAllChannels(), OrvoNode::NO_CHANNEL);
    EXPECT_EQ(node.getBestChannel(), OrvoNode::NO_CHANNEL);
    EXPECT_TRUE(node.getChannels().empty());
    EXPECT_EQ(pool.size(), 2u) << "the contexts stay in the pool";
}

TEST_F(OrvoNodeTest, TheLastChannelOfALinkIsChosen) {
    uint16_t first = channel(_LINK_INET4, 1, 1);
    uint16_t lora = channel(_LINK_LORA, 1, 1);
    uint16_t last = channel(_LINK_INET4, 9, 9);
    for (uint16_t index : {first, lora, last}) {
        node.addChannel(index);
    }
    // A pool slot with no context is listed too; the lookups below pass over it.
    node.addChannel(static_cast<uint16_t>(pool.append(nullptr)));

    // The lookup takes the last INET4 channel in the list even though the earlier one measures
    // better. That choice becomes the remembered pick, which getBestChannel then returns.
    EXPECT_EQ(node.getChannelByLink(_LINK_INET4), last);
    EXPECT_EQ(node.getBestChannel(), last);
    EXPECT_EQ(node.getChannelByLink(_LINK_LORA), lora);
}

TEST_F(OrvoNodeTest, RemovingTheChannelsClosesTheirSubChannels) {
    RecordingDriverEvent events;
    int port = freeLoopbackPort();
    URI address = loopbackUri(port);
    ASSERT_TRUE(drivers.addDriver(&events, &address, true));
    int peer = -1;
    int sub = acceptThroughTable(drivers, events, port, peer);
    ASSERT_GE(sub, 0);
    node.addChannel(static_cast<uint16_t>(pool.append(nullptr)));
    // The null slot holds index 0, so the context created for the accepted sub-channel is the one
    // checked at index 1.
    ASSERT_TRUE(pool.createContext(&node, PROTOCOL_ORVO_FIXHB_V3, static_cast<unsigned>(events.calls[0].driver_id), sub));

    // Dropping the channels closes the sub-channel, which the peer socket sees, while the pool
    // keeps the context.
    EXPECT_EQ(node.removeAllChannels(), OrvoNode::NO_CHANNEL);

    EXPECT_TRUE(waitUntil([&] { return peerHasClosed(peer); }));
    EXPECT_TRUE(node.getChannels().empty());
    EXPECT_NE(pool.get(1), nullptr);
    ::close(peer);
}

TEST_F(OrvoNodeTest, TheRetryDelayDoublesUpToSixteenSteps) {
    ManualClock clock(1000);
    // The result packs the retry count above bit 48 and the next retry time into the low 48 bits.
    // The delay is 5000, doubled for each earlier retry: at 1000 the first retry is due at 6000
    // with count 1, and at 6000 the second is due at 6000 + 10000 = 16000 with count 2.
    EXPECT_EQ(node.calculateNextRetryTime(), (uint64_t{1} << 48) | 6000);
    EXPECT_EQ(node.getNextRetryTime(), 6000u);
    EXPECT_EQ(node.getRetryCount(), 1);
    clock.set(6000);
    EXPECT_EQ(node.calculateNextRetryTime(), (uint64_t{2} << 48) | 16000);

    // Calls 3 to 16 bring the count to its cap; from then on the delay stays at 5000 × 2^16 =
    // 327680000 after the current time.
    for (int call = 3; call <= 16; ++call) {
        node.calculateNextRetryTime();
    }
    EXPECT_EQ(node.getRetryCount(), 16);
    for (uint64_t now : {7000ull, 123456789ull}) {
        clock.set(now);
        node.calculateNextRetryTime();
        EXPECT_EQ(node.getRetryCount(), 16);
        EXPECT_EQ(node.getNextRetryTime(), now + 327680000u);
    }

    // With now 1000 below 2^48, the sum wraps within 48 bits, leaving 327680000 - 1000 in the time
    // field while the count stays 16.
    clock.set((uint64_t{1} << 48) - 1000);
    EXPECT_EQ(node.calculateNextRetryTime(), (uint64_t{16} << 48) | (327680000u - 1000u))
        << "the time is kept in 48 bits";
    // clearRetry zeroes both the time and the count.
    node.clearRetry();
    EXPECT_EQ(node.getNextRetryTime(), 0u);
    EXPECT_EQ(node.getRetryCount(), 0);
}

}  // namespace
