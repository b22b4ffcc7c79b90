// Forming a network across hosts: node processes on one bridged test subnet join a master's
// network by broadcast, then exchange data as members of it.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "FormationSubnet.h"
#include "drivers/drv_Inet4.h"
#include "runtime/LittleEndian.h"
#include "support/SocketTools.h"

namespace {

// The master's number: it appears as bits 48..63 of both the network's SID and the master's DIN.
constexpr unsigned long long kMasterNumber = 1;

// number is what bits 48..63 of the member's DIN must equal; din is filled in from the member's
// connection event.
struct Member {
    std::unique_ptr<NodeProcess> node;
    unsigned number;
    unsigned long long din = 0;
};

class NetworkFormation : public FormationSubnet {};

TEST_F(NetworkFormation, TwoNodesJoiningAtOnceBothBecomeMembersAndExchangeData) {
    auto master = startNode(0, kMasterNumber, kMasterNumber, kDiscoveryFull);
    Member members[] = {{startNode(1, 0, 2, kSenderOnly), 2}, {startNode(2, 0, 3, kSenderOnly), 3}};
    ASSERT_TRUE(master && members[0].node && members[1].node);

    // The two joins are issued from two threads, so the master receives overlapping requests.
    std::thread second([&] { EXPECT_EQ(members[1].node->code("join 0 2"), 0); });
    EXPECT_EQ(members[0].node->code("join 0 2"), 0);
    second.join();

    for (Member& m : members) {
        Fields connected;
        ASSERT_TRUE(m.node->waitEvent("nodeConnectedToNetwork", &connected, std::chrono::seconds(20)))
            << m.node->transcript();
        ASSERT_EQ(connected.size(), 2u);
        // The event's second field is the member's new DIN.
        m.din = parse(connected[1]);
    }
    NodeStatus ms = status(*master);
    EXPECT_EQ(ms.sid >> 48, kMasterNumber);
    // A master's SID and DIN share a nonzero temporal part, while a member gets one of its own,
    // checked below.
    EXPECT_EQ(ms.sid & kTemporalMask, ms.din & kTemporalMask) << "the master's SID and DIN share a temporal part";
    EXPECT_NE(ms.din & kTemporalMask, 0u);

    for (Member& m : members) {
        SCOPED_TRACE(m.number);
        NodeStatus s = status(*m.node);
        EXPECT_EQ(s.sid, ms.sid);
        EXPECT_EQ(s.din, m.din);
        EXPECT_EQ(m.din >> 48, m.number) << "the node keeps its number";
        EXPECT_NE(m.din & kTemporalMask, 0u);
        EXPECT_NE(m.din & kTemporalMask, ms.din & kTemporalMask);
        EXPECT_TRUE(waitEventWith(*m.node, "dinAccepted", {decimal(ms.din)}));
        EXPECT_TRUE(waitEventWith(*master, "dinAccepted", {decimal(m.din)}));
        EXPECT_TRUE(waitEventWith(*master, "nodeConnectedToNetwork", {decimal(ms.sid), decimal(ms.din)}));
        // After success the member holds no negotiation state.
        EXPECT_EQ(negotiation(*m.node).clean(), true);
    }
    EXPECT_NE(members[0].din & kTemporalMask, members[1].din & kTemporalMask);
    EXPECT_TRUE(negotiation(*master).clean());
    EXPECT_EQ(knownNodes(*master), (std::vector<unsigned long long>{members[0].din, members[1].din}));

    // Data both ways between the master and each member.
    for (Member& m : members) {
        SCOPED_TRACE(m.number);
        // The fourth field of a pull is the payload length in bytes: a1b2 is 2, and c3 is 1.
        ASSERT_EQ(master->code("push " + decimal(m.din) + " 7 " + "a1b2"), 0);
        ASSERT_TRUE(m.node->waitEvent("ddoReceived")) << m.node->transcript();
        EXPECT_EQ(m.node->call("pull " + decimal(ms.din)), (Fields{"0", "7", decimal(ms.din), "2", "a1b2"}));
        ASSERT_EQ(m.node->code("push " + decimal(ms.din) + " 8 " + "c3"), 0);
        ASSERT_TRUE(waitEventWith(*master, "ddoReceived", {"1", "8", decimal(m.din)})) << master->transcript();
        EXPECT_EQ(master->call("pull " + decimal(m.din)), (Fields{"0", "8", decimal(m.din), "1", "c3"}));
    }
    // Each side's record of the other, asked for over the network, carries the network's SID.
    for (Member& m : members) {
        SCOPED_TRACE(m.number);
        ASSERT_EQ(master->code("fetch " + decimal(m.din)), 0);
        ASSERT_TRUE(waitEventWith(*master, "nodeStateReceived", {decimal(m.din)}));
        // Field 1 of a node's status is its SID.
        EXPECT_EQ(parse(master->call("status " + decimal(m.din)).at(1)), ms.sid);
        ASSERT_EQ(m.node->code("fetch " + decimal(ms.din)), 0);
        ASSERT_TRUE(waitEventWith(*m.node, "nodeStateReceived", {decimal(ms.din)}));
        EXPECT_EQ(parse(m.node->call("status " + decimal(ms.din)).at(1)), ms.sid);
    }
}

// A temporal part is a millisecond reading of the assigning master's clock (as synchronised
// for the member): two memberships taken within one millisecond may share it. Waits until the
// clocks have surely moved on, so that a new membership has a temporal part of its own.
void awaitNextMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// The node joins the master's network; its DIN as a member (0 when it did not join in time).
unsigned long long joinAndWait(NodeProcess& node, const std::string& sid = "0") {
    Fields connected;
    // Any failure to send the join, to see the event within 15 seconds, or to get the two expected
    // fields yields 0.
    if (node.code("join " + sid + " " + decimal(kLinkInet4)) != 0 ||
        !node.waitEvent("nodeConnectedToNetwork", &connected, std::chrono::seconds(15)) || connected.size() != 2) {
        return 0;
    }
    return parse(connected[1]);
}

TEST_F(NetworkFormation, AJoiningNodeKilledAfterAnsweringTheLockLeavesTheMasterClean) {
    auto master = startNode(0, kMasterNumber, kMasterNumber, kDiscoveryFull);
    auto doomed = startNode(1, 0, 2, kSenderOnly);
    ASSERT_TRUE(master && doomed);
    ASSERT_EQ(doomed->code("exitwhenlocked"), 0);

    ASSERT_EQ(doomed->code("join 0 2"), 0);
    // The lock answer gives the master its usual trust back while the negotiation goes on.
    ASSERT_TRUE(waitUntil(
        [&] { return negotiation(*master).inNegotiation && status(*master).policy == kTrustMappedAndSameNetwork; },
        std::chrono::seconds(5)))
        << "the lock was answered\n" << master->transcript();
    // With no further word from the joining node, the master must return to no negotiation and its
    // usual trust level on its own time-outs.
    ASSERT_TRUE(becomesClean(*master, kTrustMappedAndSameNetwork)) << master->transcript();
    EXPECT_TRUE(knownNodes(*master).empty()) << "the dead node is forgotten";

    // A later node can still join, so the aborted negotiation did not block the master.
    auto later = startNode(2, 0, 3, kSenderOnly);
    ASSERT_TRUE(later);
    unsigned long long din = joinAndWait(*later);
    EXPECT_EQ(din >> 48, 3u) << later->transcript();
    EXPECT_EQ(status(*later).sid, status(*master).sid);
}

TEST_F(NetworkFormation, OfTwoMastersLockingOneNodeOnlyTheFirstIsAnswered) {
    auto first = startNode(0, kMasterNumber, kMasterNumber, kDiscoveryFull);
    auto second = startNode(2, 5, 5, kDiscoveryFull);
    auto joining = startNode(1, 0, 2, kSenderOnly);
    ASSERT_TRUE(first && second && joining);

    unsigned long long din = joinAndWait(*joining);
    ASSERT_NE(din, 0u) << joining->transcript();
    const unsigned long long sid = status(*joining).sid;
    // The joined SID's user part tells which master's lock was answered.
    NodeProcess& winner = (sid >> 48) == kMasterNumber ? *first : *second;
    NodeProcess& loser = &winner == first.get() ? *second : *first;
    EXPECT_EQ(sid, status(winner).sid);

    // Both masters took the request up; the one whose lock came second was not answered.
    ASSERT_TRUE(becomesClean(loser, kTrustMappedAndSameNetwork)) << loser.transcript();
    EXPECT_TRUE(knownNodes(loser).empty());
    EXPECT_EQ(knownNodes(winner), std::vector<unsigned long long>{din});
    NodeStatus after = status(*joining);
    EXPECT_EQ(after.sid, sid) << "the node stays in the network it joined";
    EXPECT_EQ(after.din, din);
    EXPECT_TRUE(negotiation(*joining).clean());
}

TEST_F(NetworkFormation, AMemberAskingToJoinAnotherNetworkLeavesItsOwnFirst) {
    auto first = startNode(0, kMasterNumber, kMasterNumber, kDiscoveryFull);
    // Without full discovery, this master does not take up the member's first join request.
    auto second = startNode(2, 5, 5, kSenderOnly);  // hears no beacon yet
    auto member = startNode(1, 0, 2, kSenderOnly);
    ASSERT_TRUE(first && second && member);
    unsigned long long firstDin = joinAndWait(*member);
    ASSERT_NE(firstDin, 0u) << member->transcript();
    ASSERT_EQ(status(*member).sid, status(*first).sid);

    // Only now can the second master answer the member's next request.
    ASSERT_EQ(second->code("discoverystate 3"), 0);
    // Without the pause, the new membership could get the same temporal part as the first one, and
    // the inequality check below could fail.
    awaitNextMillisecond();
    // Asking for SID 5 means the first master, whose network is number 1, does not take the
    // request up.
    unsigned long long secondDin = joinAndWait(*member, "5");  // only the second master assigns network 5
    ASSERT_NE(secondDin, 0u) << member->transcript();
    NodeStatus s = status(*member);
    EXPECT_EQ(s.sid, status(*second).sid);
    EXPECT_EQ(s.din, secondDin);
    // The member keeps its number 2 across networks.
    EXPECT_EQ(secondDin >> 48, 2u);
    EXPECT_NE(secondDin & kTemporalMask, firstDin & kTemporalMask);
    EXPECT_TRUE(waitEventWith(*second, "dinAccepted", {decimal(secondDin)}));
    EXPECT_TRUE(negotiation(*first).clean()) << "the first master was not asked";

    // A member of the second network: data flows with its master.
    NodeStatus master = status(*second);
    ASSERT_EQ(second->code("push " + decimal(secondDin) + " 3 ff"), 0);
    ASSERT_TRUE(member->waitEvent("ddoReceived")) << member->transcript();
    EXPECT_EQ(member->call("pull " + decimal(master.din)), (Fields{"0", "3", decimal(master.din), "1", "ff"}));
}

TEST_F(NetworkFormation, UnbindingAMemberReleasesItsDataAndItCanJoinAgain) {
    auto master = startNode(0, kMasterNumber, kMasterNumber, kDiscoveryFull);
    auto member = startNode(1, 0, 2, kSenderOnly);
    ASSERT_TRUE(master && member);
    unsigned long long din = joinAndWait(*member);
    ASSERT_NE(din, 0u) << member->transcript();
    NodeStatus ms = status(*master);

    for (const char* payload : {"01", "0202"}) {
        ASSERT_EQ(master->code("push " + decimal(din) + " 4 " + payload), 0);
        ASSERT_TRUE(member->waitEvent("ddoReceived"));
    }
    // Both pushes are held for the member until pulled; unbinding must release them.
    EXPECT_EQ(member->call("available " + decimal(ms.din)), (Fields{"0", "2"}));
    ASSERT_EQ(member->code("unbind"), 0);
    NodeStatus left = status(*member);
    EXPECT_EQ(left.sid, kMasterNumber << 48) << "only the user part of the network's SID is left";
    EXPECT_EQ(left.din, 2ull << 48);
    EXPECT_EQ(member->call("available " + decimal(ms.din)), (Fields{"0", "0"}));
    EXPECT_EQ(member->call("stat 4"), (Fields{"0", "0"})) << "the receive budget is given back";
    EXPECT_EQ(member->call("stat 6"), (Fields{"0", "0"}));

    awaitNextMillisecond();
    unsigned long long again = joinAndWait(*member);
    ASSERT_NE(again, 0u) << member->transcript();
    // A new membership brings a new temporal part, so the DIN differs even with the same number.
    EXPECT_NE(again, din);
    EXPECT_EQ(status(*member).sid, ms.sid);
    ASSERT_TRUE(waitEventWith(*master, "dinAccepted", {decimal(again)}));
    // The master forgot the first DIN and keeps only the new one.
    EXPECT_EQ(knownNodes(*master), std::vector<unsigned long long>{again}) << "the earlier membership's record went";
    ASSERT_EQ(member->code("push " + decimal(ms.din) + " 6 aa"), 0);
    EXPECT_TRUE(waitEventWith(*master, "ddoReceived", {"1", "6", decimal(again)})) << master->transcript();
}

// A join request whose sender never answers the lock: a node whose engine does not run, or a
// beacon forged on a plain UDP socket naming an address where nothing listens.
enum class LoneBeacon { SILENT_NODE, FORGED };

class LoneJoinRequest : public NetworkFormation, public ::testing::WithParamInterface<LoneBeacon> {
protected:
    // Sends the join request from host 1; the returned process (if any) must outlive the test.
    std::unique_ptr<NodeProcess> sendJoinRequest() {
        if (GetParam() == LoneBeacon::SILENT_NODE) {
            // The process is returned so that it stays alive while the master negotiates with it.
            auto silent = startNode(1, 0, 2, kSenderOnly, false);
            EXPECT_TRUE(silent && silent->code("join 0 2") == 0);
            return silent;
        }
        // Fields written little-endian at fixed offsets: typeset at 0, DIN 2<<48 at 2, the address
        // length including its terminating NUL at 18, and the address text from 20; everything
        // else stays zero.
        std::vector<uint8_t> beacon(drv_Inet4::kBeaconSize, 0);
        const std::string nobody = address(1);
        le::put16(beacon.data(), 0x8009);
        le::put64(beacon.data() + 2, 2ull << 48);
        le::put8(beacon.data() + 18, static_cast<uint8_t>(nobody.size() + 1));
        std::memcpy(beacon.data() + 20, nobody.c_str(), nobody.size() + 1);
        bool sent = false;
        // Sent from inside host 1, so the datagram leaves from host 1's address, which the beacon
        // names.
        EXPECT_TRUE(subnet->host(1).runInside([&] {
            SocketFd udp = boundUdpSocket(TestSubnet::hostAddress(1), 0, SO_BROADCAST);
            sent = sendDatagram(udp.get(), TestSubnet::broadcastAddress(), drv_Inet4::kDiscoveryPort, beacon);
        }));
        EXPECT_TRUE(sent);
        return nullptr;
    }

    // A node of another network on host 2 pushes to the master; whether the master let it in.
    bool strangerAdmitted(NodeProcess& master, unsigned number) {
        // The stranger gets a fresh number each call, so a previous stranger's acceptance event
        // cannot satisfy the wait.
        auto stranger = startNode(2, 9, number, kSenderOnly);
        if (!stranger || stranger->code("map " + full(kMasterNumber) + " 2 " + address(0)) != 0 ||
            stranger->code("push " + full(kMasterNumber) + " 5 01") != 0) {
            ADD_FAILURE() << "stranger not set up";
            return false;
        }
        // Admitted means the master reported that stranger's DIN accepted within 3 seconds.
        return waitEventWith(master, "dinAccepted", {full(number)}, std::chrono::seconds(3));
    }
};

TEST_P(LoneJoinRequest, LeavesTheMasterCleanWithinTheTimeouts) {
    auto master = startNode(0, kMasterNumber, kMasterNumber, kDiscoveryFull);
    ASSERT_TRUE(master);
    auto sender = sendJoinRequest();

    ASSERT_TRUE(waitUntil([&] { return negotiation(*master).inNegotiation; }, std::chrono::seconds(5)));
    // The negotiation is with the requester that the beacon named, number 2.
    EXPECT_EQ(negotiation(*master).dinInProcessing, 2ull << 48);
    EXPECT_EQ(status(*master).policy, kTrustAll);
    EXPECT_TRUE(strangerAdmitted(*master, 7)) << "while negotiating the master lets anyone in";

    // Once its time-outs expire, the master has no negotiation state and is back at its usual
    // trust level.
    ASSERT_TRUE(becomesClean(*master, kTrustMappedAndSameNetwork)) << master->transcript();
    EXPECT_FALSE(strangerAdmitted(*master, 8)) << "an unmapped stranger is refused again";
    auto asker = startNode(2, 4, 4, kDiscoveryFull);
    ASSERT_TRUE(asker);
    // A node of network 4 on host 2 asks for discovery; an answer shows the master no longer stays
    // silent while negotiating.
    ASSERT_EQ(asker->code("discovery 2"), 0);
    NodeStatus ms = status(*master);
    EXPECT_TRUE(waitEventWith(*asker, "networkDiscovered", {decimal(ms.din), decimal(ms.sid), decimal(kLinkInet4)}))
        << "discovery is answered again";
}

// Names each instance after its beacon, so failures show which variant broke.
INSTANTIATE_TEST_SUITE_P(Beacons, LoneJoinRequest, ::testing::Values(LoneBeacon::SILENT_NODE, LoneBeacon::FORGED),
                         [](const auto& info) { return info.param == LoneBeacon::FORGED ? "Forged" : "SilentNode"; });

}  // namespace
