// The node registry over a real channel pool: adding and mapping nodes, the lists it produces,
// and renaming a node, whether first known by a temporary DIN or by the DIN it had before it
// joined a network.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "drivers/DriversTab.h"
#include "messages/DME_SYS.h"
#include "nodes/NodesMap.h"
#include "protocol/ChannelPool.h"
#include "support/FakeDriver.h"
#include "support/FrameImage.h"

namespace {

// Exercises the node registry over a real channel pool: adding nodes with or without an address,
// mapping a node through another so it shares that node's channels, removing nodes, and the node
// and (node, channel) lists it reports. The fixture builds channel contexts that look like
// accepted connections, each with a sub-channel address and a protocol reading a scripted driver.
// The renaming tests check that a node first known as DIN 0 is moved under its definitive DIN with
// its connections rebound and their protocol initialised again. They also check that a node
// renamed onto an existing record takes over that record's channels and queued objects.
constexpr unsigned long long kLocal = 0x0001000000000001ull;
constexpr unsigned long long kA = 0x0002000000000002ull;
constexpr unsigned long long kB = 0x0003000000000003ull;

std::vector<uint16_t> channelsOf(const OrvoNode* node) {
    return std::vector<uint16_t>(node->getChannels().begin(), node->getChannels().end());
}

class NodesMapTest : public ::testing::Test {
protected:
    NodesMapTest() { local.din = kLocal; }

    // A channel context bound to a sub-channel of a scripted driver, as an accepted
    // connection leaves it; its pool index.
    uint16_t connectedChannel(unsigned long long peerDin) {
        // The context's link is INET4 but its address is an empty ORVO URI, so map-list entries
        // for it show no address. The sub-channel address is {peer DIN, driver 7, sub 3}, and the
        // protocol reads the fixture's scripted wire on sub 3 and is initialised before the
        // context enters the pool.
        auto context = std::make_unique<ChannelContext>(_LINK_INET4, URI(_LINK_ORVO, ""));
        context->subAddress = std::make_unique<sub_channel_address_t>(sub_channel_address_t{peerDin, 7, 3});
        context->protocol = std::make_unique<ProtoORVOFIXHBV3>(peerDin, &wire, 3, nullptr);
        context->protocol->protocolInit();
        return static_cast<uint16_t>(pool.append(std::move(context)));
    }

    node_info_t local{};
    FakeDriver wire;
    URI address{_LINK_INET4, "127.0.0.1:4100"};
    DriversTab drivers;
    // Declaration order matters: the pool is built on drivers, and the map on the pool and the
    // local record, so these members must stay below what they use.
    ChannelPool pool{drivers};
    NodesMap map{pool, local};
};

TEST_F(NodesMapTest, ANodeIsAddedOnce) {
    EXPECT_EQ(map.addNode(kA), ERROR_NONE);
    EXPECT_EQ(map.addNode(kA), ERROR_DIN_ALREADY_EXIST);
    EXPECT_TRUE(map.isKnown(kA));
    EXPECT_EQ(map.getNode(kA)->getDin(), kA);
    EXPECT_TRUE(map.getNode(kA)->getChannels().empty());
    EXPECT_EQ(map.getNode(kB), nullptr);
}

TEST_F(NodesMapTest, AnAddressBecomesAMappedChannelOfTheNode) {
    // An empty slot takes pool index 0, so the context created for the address lands at index 1.
    pool.append(nullptr);
    EXPECT_EQ(map.addNode(kA, &address), ERROR_NONE);

    EXPECT_EQ(channelsOf(map.getNode(kA)), (std::vector<uint16_t>{1}));
    const ChannelContext* context = pool.get(1);
    ASSERT_NE(context, nullptr);
    // A mapped address gives a context that is marked open but has no sub-channel address or
    // protocol yet.
    EXPECT_EQ(context->openMarker, 1u);
    EXPECT_EQ(context->link, _LINK_INET4);
    EXPECT_STREQ(context->address.getAddress(), "127.0.0.1:4100");
    EXPECT_EQ(context->subAddress, nullptr);
    EXPECT_EQ(context->protocol, nullptr);

    URI second(_LINK_INET4, "127.0.0.1:4101");
    EXPECT_EQ(map.addNode(kA, &second, "key"), ERROR_NONE);
    EXPECT_EQ(channelsOf(map.getNode(kA)), (std::vector<uint16_t>{1, 2})) << "a known node gets the new channel";
}

TEST_F(NodesMapTest, MappingThroughAnotherNodeSharesItsChannels) {
    // Mapping a node through itself succeeds but creates nothing, while mapping through an unknown
    // node fails and also creates nothing.
    EXPECT_EQ(map.mapToNode(kA, kA), ERROR_NONE);
    EXPECT_FALSE(map.isKnown(kA));
    EXPECT_EQ(map.mapToNode(kA, kB), ERROR_DIN_UNKNOWN);
    EXPECT_FALSE(map.isKnown(kA));

    map.addNode(kB);
    map.getNode(kB)->addChannel(2);
    map.getNode(kB)->addChannel(5);
    map.addNode(kA);
    map.getNode(kA)->addChannel(1);
    map.getNode(kA)->addChannel(5);
    // kA keeps its channels in order and gains those of kB's it lacks: {1, 5} merged with {2, 5}
    // gives {1, 5, 2}.
    EXPECT_EQ(map.mapToNode(kA, kB), ERROR_NONE);
    EXPECT_EQ(channelsOf(map.getNode(kA)), (std::vector<uint16_t>{1, 5, 2}));

    const unsigned long long newcomer = 0x0009000000000009ull;
    // A node not yet known is created with the via node's channels, in that node's order.
    EXPECT_EQ(map.mapToNode(newcomer, kB), ERROR_NONE);
    EXPECT_EQ(channelsOf(map.getNode(newcomer)), (std::vector<uint16_t>{2, 5}));
}

TEST_F(NodesMapTest, RemovedNodesAreForgottenButTheirSidStays) {
    EXPECT_EQ(map.remove(kA), 0);
    map.addNode(kA, &address);
    map.updateNodeSid(kA, 0x0004000000000004ull);

    // remove returns how many records it dropped, 0 for an unknown DIN. The SID recorded for kA
    // outlives the record, and its mapped context stays in the pool.
    EXPECT_EQ(map.remove(kA), 1);

    EXPECT_FALSE(map.isKnown(kA));
    EXPECT_EQ(map.getNodeSid(kA), 0x0004000000000004ull);
    EXPECT_EQ(pool.size(), 1u);
    map.addNode(kA);
    map.addNode(kB);
    map.removeAll();
    EXPECT_EQ(map.size(), 0u);
}

TEST_F(NodesMapTest, TheNodeListLeavesOutTheLocalNodeAndDinZero) {
    // kLocal and DIN 0 are added like any other node, but the list below reports only kA and kB,
    // with kA having no SID recorded.
    for (unsigned long long din : {kLocal, 0ull, kA, kB}) {
        map.addNode(din);
    }
    map.updateNodeSid(kB, 0x0004000000000004ull);

    Vector<node_network_info_t> list = map.getNodesList();

    std::set<std::pair<unsigned long long, unsigned long long>> listed;
    for (const node_network_info_t& entry : list) {
        listed.insert({entry.din, entry.sid});
    }
    EXPECT_EQ(listed, (std::set<std::pair<unsigned long long, unsigned long long>>{{kA, 0}, {kB, 0x0004000000000004ull}}));
    EXPECT_EQ(list.size(), 2u);
}

TEST_F(NodesMapTest, TheMapListHasOneEntryPerDistinctChannel) {
    // Setup: kLocal and DIN 0 get address channels that the list must ignore. kA gets two equal
    // address contexts and an empty pool slot. kB gets a connected channel, which mapping kA
    // through kB also gives to kA.
    for (unsigned long long din : {kLocal, 0ull}) {
        map.addNode(din, &address);
    }
    map.addNode(kA, &address);
    map.addNode(kA, &address);  // a second context equal to the first
    map.getNode(kA)->addChannel(static_cast<uint16_t>(pool.append(nullptr)));
    map.addNode(kB);
    map.getNode(kB)->addChannel(connectedChannel(kB));
    map.mapToNode(kA, kB);

    Vector<node_map_entry_t> list = map.getNodeMapList();

    // Three entries: the equal contexts of kA count once, the empty slot gives none, and kB's
    // connection appears once for kB and once for kA.
    ASSERT_EQ(list.size(), 3u);
    std::set<std::string> seen;
    for (const node_map_entry_t& entry : list) {
        EXPECT_TRUE(entry.din == kA || entry.din == kB);
        EXPECT_EQ(entry.link, _LINK_INET4);
        // channel_din is the DIN on the sub-address for a connection and the node's own DIN for an
        // address context; only a connection to the node itself is direct.
        bool connected = entry.channel_din == kB;
        EXPECT_STREQ(entry.address, connected ? "" : "127.0.0.1:4100");
        EXPECT_EQ(entry.direct, connected && entry.din == kB);
        seen.insert(std::to_string(entry.din) + "/" + std::to_string(entry.channel_din));
    }
    EXPECT_EQ(seen, (std::set<std::string>{std::to_string(kA) + "/" + std::to_string(kA),
                                           std::to_string(kA) + "/" + std::to_string(kB),
                                           std::to_string(kB) + "/" + std::to_string(kB)}));
}

TEST_F(NodesMapTest, RenamingWithoutAnOldRecord) {
    // Renaming an unknown DIN to itself succeeds without creating a record, and renaming a known
    // one to itself leaves it in place.
    EXPECT_EQ(map.changeNodeDin(kA, kA), ERROR_NONE);
    EXPECT_FALSE(map.isKnown(kA));
    map.addNode(kA);
    EXPECT_EQ(map.changeNodeDin(kA, kA), ERROR_NONE);
    EXPECT_TRUE(map.isKnown(kA));
    // Renaming a DIN that is not known fails and leaves kA alone.
    EXPECT_EQ(map.changeNodeDin(kB, kA), ERROR_DIN_UNKNOWN);
    EXPECT_TRUE(map.isKnown(kA));
}

TEST_F(NodesMapTest, ATemporaryNodeTakesItsDefinitiveDinWithItsConnection) {
    map.addNode(0);
    OrvoNode* temporary = map.getNode(0);
    uint16_t mapped = static_cast<uint16_t>(pool.append(std::make_unique<ChannelContext>(_LINK_INET4, address)));
    temporary->addChannel(mapped);
    uint16_t connected = connectedChannel(0);
    temporary->addChannel(connected);
    DME_SYS pending(static_cast<unsigned short>(0x8013));
    wire.feed(frameOf(pending));
    ProtoORVOFIXHBV3& protocol = *pool.get(connected)->protocol;
    // One frame header has been decoded on the connection, so its protocol is mid-frame when the
    // rename happens.
    ASSERT_EQ(protocol.protocolDecodeHeader(), 1);

    EXPECT_EQ(map.changeNodeDin(0, kA), ERROR_NONE);

    EXPECT_FALSE(map.isKnown(0));
    // The record object itself moves to kA rather than being replaced.
    ASSERT_EQ(map.getNode(kA), temporary);
    EXPECT_EQ(temporary->getDin(), kA);
    // Only the DIN of the sub-channel address changes; driver 7 and sub 3 from connectedChannel
    // stay.
    const sub_channel_address_t& rebound = *pool.get(connected)->subAddress;
    EXPECT_EQ(rebound.din, kA);
    EXPECT_EQ(rebound.driver_id, 7u);
    EXPECT_EQ(rebound.sub, 3);
    EXPECT_EQ(protocol.getDecoderState(), ProtoORVOFIXHBV3::STATE_IDLE) << "the protocol was initialised again";
    wire.feed(frameOf(pending));
    ASSERT_EQ(protocol.protocolDecodeHeader(), 1);
    EXPECT_EQ(protocol.takeDME()->getDelivery(), kA) << "later frames carry the definitive DIN";
}

TEST_F(NodesMapTest, ARenamedNodeKeepsWhatTheRecordItReplacesHeld) {
    map.addNode(kB, &address);
    DDO waiting(0x0031);
    map.getNode(kB)->pushDDO(&waiting);
    map.addNode(kA);
    map.getNode(kA)->addChannel(connectedChannel(kA));

    // kA is renamed onto kB's existing record. The result lists kA's connected channel (index 1)
    // ahead of the address channel (index 0) that kB had, and the object kB had queued is still
    // there.
    EXPECT_EQ(map.changeNodeDin(kA, kB), ERROR_NONE);

    EXPECT_FALSE(map.isKnown(kA));
    OrvoNode* renamed = map.getNode(kB);
    EXPECT_EQ(renamed->getDin(), kB);
    EXPECT_EQ(channelsOf(renamed), (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(renamed->availableDDO(), 1u);
}

TEST_F(NodesMapTest, ARenamedNodeIsNamedSoOnItsConnections) {
    // kA, reached over its own connection, also relays for kC; then kA joins a network (kB).
    constexpr unsigned long long kC = 0x0004000000000004ull;
    constexpr unsigned long long kD = 0x0005000000000005ull;
    map.addNode(kA);
    uint16_t connected = connectedChannel(kA);
    map.getNode(kA)->addChannel(connected);
    ASSERT_EQ(map.mapToNode(kC, kA), ERROR_NONE);
    ProtoORVOFIXHBV3& protocol = *pool.get(connected)->protocol;
    DME_SYS relayed(static_cast<unsigned short>(0x8013));
    relayed.setOrigin(kC);
    wire.feed(frameOf(relayed));
    ASSERT_EQ(protocol.protocolDecodeHeader(), 1);

    EXPECT_EQ(map.changeNodeDin(kA, kB), ERROR_NONE);
    EXPECT_EQ(pool.get(connected)->subAddress->din, kB);
    EXPECT_EQ(pool.get(connected)->subAddress->sub, 3);
    // Unlike the DIN 0 rename above, renaming a node that already had a definitive DIN leaves its
    // protocol mid-frame; the sub-address takes kB and keeps sub 3.
    EXPECT_EQ(protocol.getDecoderState(), ProtoORVOFIXHBV3::STATE_PAYLOAD_PENDING) << "the frame under way goes on";
    wire.feed(frameOf(relayed));
    ASSERT_EQ(protocol.protocolDecodeHeader(), 1);
    EXPECT_EQ(protocol.takeDME()->getDelivery(), kB) << "what it relays is credited to its new DIN";
    // The map succeeds only because the delivery DIN, kB, is a known node.
    ASSERT_EQ(map.mapToNode(kD, protocol.takeDME()->getDelivery()), ERROR_NONE) << "so routes behind it can be learnt";

    // Renaming a node reached only through a relay leaves the relay's connection alone.
    EXPECT_EQ(map.changeNodeDin(kC, 0x0006000000000006ull), ERROR_NONE);
    EXPECT_EQ(pool.get(connected)->subAddress->din, kB);
    EXPECT_EQ(protocol.getNodeDin(), kB);
}

}  // namespace
