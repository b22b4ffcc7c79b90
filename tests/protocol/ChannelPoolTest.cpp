// The channel pool with a real driver table: contexts for accepted connections, their
// indexes in the node records, and closing a context's sub-channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "drivers/DriversTab.h"
#include "nodes/OrvoNode.h"
#include "protocol/ChannelPool.h"
#include "support/RecordingDriverEvent.h"
#include "support/SocketTools.h"
#include "support/TableConnection.h"

namespace {

// Node identifier used for the test node; the sub-address and protocol checks below compare
// against it.
constexpr unsigned long long kDin = 0x0001000000000abcull;

// A pool over a table holding one enabled IPv4 driver on a free loopback port.
class ChannelPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(port, 0);
        ASSERT_TRUE(drivers.addDriver(&events, &address, true));
        // The table holds only the driver just added, so the front entry's identifier is the one
        // every createContext call in these tests names.
        driverId = static_cast<unsigned>(drivers.getDrivers().front().identifier);
    }

    // A connection from the test to the driver; its sub-channel index on the driver's side.
    int acceptConnection(int& peer) { return acceptThroughTable(drivers, events, port, peer); }

    // Members are initialised in declaration order, and the code depends on it: address is built
    // from port, pool takes drivers, and node takes pool.
    int port = freeLoopbackPort();
    URI address = loopbackUri(port);
    RecordingDriverEvent events;
    DriversTab drivers;
    ChannelPool pool{drivers};
    OrvoNode node{kDin, pool};
    // Stays 0 until SetUp reads the driver's identifier; identifier 0 is used below as a refused
    // case.
    unsigned driverId = 0;
};

TEST_F(ChannelPoolTest, ContextsForOneNodeTakeTheNextIndexes) {
    // A null entry appended first takes index 0, so the two contexts created next land at 1 and 2,
    // and the node records those indexes in creation order.
    ASSERT_EQ(pool.append(nullptr), 0);

    ASSERT_TRUE(pool.createContext(&node, PROTOCOL_ORVO_FIXHB_V3, driverId, 4));
    ASSERT_TRUE(pool.createContext(&node, PROTOCOL_ORVO_FIXHB_V3, driverId, 5));

    EXPECT_EQ(pool.size(), 3u);
    ASSERT_EQ(node.getChannels().size(), 2u);
    EXPECT_EQ(node.getChannels()[0], 1);
    EXPECT_EQ(node.getChannels()[1], 2);
    // get returns nullptr both for the appended null slot and for an index past the end, since
    // size is 3.
    EXPECT_EQ(pool.get(0), nullptr);
    EXPECT_EQ(pool.get(3), nullptr);
    const ChannelContext* second = pool.get(2);
    ASSERT_NE(second, nullptr);
    // A created context starts with openMarker 0, an IPv4 link and a bare "orvo:" address; its
    // sub-address ties it to the node's din, the driver and sub-channel 5, and its protocol
    // reports the node's din and features word.
    EXPECT_EQ(second->openMarker, 0u);
    EXPECT_EQ(second->link, _LINK_INET4);
    EXPECT_STREQ(second->address.getAddress(), "orvo:");
    ASSERT_NE(second->subAddress, nullptr);
    EXPECT_EQ(second->subAddress->din, kDin);
    EXPECT_EQ(second->subAddress->driver_id, driverId);
    EXPECT_EQ(second->subAddress->sub, 5);
    ASSERT_NE(second->protocol, nullptr);
    EXPECT_EQ(second->protocol->getNodeDin(), kDin);
    EXPECT_EQ(second->protocol->getNodeFeatures(), node.getFeaturesWord());
    EXPECT_EQ(second->latency, 0u);
    EXPECT_EQ(second->latencyVariation, 0u);
    EXPECT_EQ(second->lastReception, 0u);
}

TEST_F(ChannelPoolTest, AClosedContextKeepsItsPlaceAndItsAddress) {
    // A context built straight from a link and URI, with no sub-address; taking index 0 puts the
    // created context at index 1.
    auto mapped = std::make_unique<ChannelContext>(_LINK_INET4, address);
    mapped->openMarker = 1;
    ASSERT_EQ(pool.append(std::move(mapped)), 0);
    EXPECT_FALSE(pool.contextExists(kDin, driverId)) << "a context without a sub-channel does not count";

    int peer = -1;
    // A real loopback connection through the table, so closing the context shuts a socket whose
    // other end the test holds.
    int sub = acceptConnection(peer);
    ASSERT_GE(sub, 0);
    ASSERT_TRUE(pool.createContext(&node, PROTOCOL_ORVO_FIXHB_V3, driverId, sub));
    ChannelContext* context = pool.get(1);
    EXPECT_TRUE(pool.contextExists(kDin, driverId));
    // contextExists matches on both din and driver identifier; changing either one by one finds
    // nothing.
    EXPECT_FALSE(pool.contextExists(kDin, driverId + 1));
    EXPECT_FALSE(pool.contextExists(kDin + 1, driverId));

    EXPECT_TRUE(pool.closeContext(context));

    // The close shows up at the peer's end of the socket; it is waited for with waitUntil rather
    // than checked once.
    EXPECT_TRUE(waitUntil([&] { return peerHasClosed(peer); }));
    // Closing neither removes nor frees the entry: the same pointer stays at index 1 with its
    // protocol, and it still counts for contextExists.
    EXPECT_EQ(pool.get(1), context);
    EXPECT_NE(context->protocol, nullptr);
    EXPECT_TRUE(pool.contextExists(kDin, driverId));
    EXPECT_FALSE(pool.closeContext(nullptr));
    ::close(peer);
}

TEST_F(ChannelPoolTest, RefusedContextsLeavePoolAndNodeAsTheyWere) {
    struct Case {
        const char* name;
        OrvoNode* node;
        protocol_t kind;
        unsigned driver;
    };
    // Each case changes one argument of an otherwise valid call: protocol kind 2, an identifier
    // the table lacks, identifier 0, or a null node.
    const Case cases[] = {
        {"protocol kind 2", &node, static_cast<protocol_t>(2), driverId},
        {"no driver with that identifier", &node, PROTOCOL_ORVO_FIXHB_V3, driverId + 1},
        {"identifier 0", &node, PROTOCOL_ORVO_FIXHB_V3, 0},
        {"no node", nullptr, PROTOCOL_ORVO_FIXHB_V3, driverId},
    };
    ASSERT_TRUE(pool.createContext(&node, PROTOCOL_ORVO_FIXHB_V3, driverId, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sub-channel 2 is otherwise unused; after each refusal the pool still holds only the
        // context created above and the node still lists one index.
        EXPECT_FALSE(pool.createContext(c.node, c.kind, c.driver, 2));
        EXPECT_EQ(pool.size(), 1u);
        EXPECT_EQ(node.getChannels().size(), 1u);
    }
}

TEST_F(ChannelPoolTest, IndexesStopShortOfTheNoChannelMark) {
    // Fills indexes 0 through MAX_CONTEXTS - 2 with null entries, leaving exactly one free slot.
    for (uint32_t i = 0; i + 1 < ChannelPool::MAX_CONTEXTS; ++i) {
        ASSERT_GE(pool.append(nullptr), 0);
    }
    ASSERT_TRUE(pool.createContext(&node, PROTOCOL_ORVO_FIXHB_V3, driverId, 1));
    // The last slot is index MAX_CONTEXTS - 1, which the test expects to be 0xFFFE, so
    // MAX_CONTEXTS is 0xFFFF and no index reaches 0xFFFF.
    EXPECT_EQ(node.getChannels()[0], 0xFFFE);

    // With the pool full, createContext refuses and append reports -1; size stays at MAX_CONTEXTS
    // and the node gains no index.
    EXPECT_FALSE(pool.createContext(&node, PROTOCOL_ORVO_FIXHB_V3, driverId, 2));
    EXPECT_EQ(pool.append(std::make_unique<ChannelContext>(_LINK_INET4, address)), -1);
    EXPECT_EQ(pool.size(), ChannelPool::MAX_CONTEXTS);
    EXPECT_EQ(node.getChannels().size(), 1u);
}

}  // namespace
