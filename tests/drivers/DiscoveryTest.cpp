// Discovery on one node: the beacons it broadcasts and what it does with the ones it hears.
// The node's IPv4 drivers sit on 127.0.0.1 in network namespaces of the test's own, so every
// beacon is a real datagram and no other node on the machine shares the discovery port.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/Agent.h"
#include "agent/Network.h"
#include "api/OrvoAPI.h"
#include "drivers/drv_Inet4.h"
#include "drivers/restore_state.h"
#include "runtime/LittleEndian.h"
#include "runtime/Scheduler.h"
#include "support/ManualClock.h"
#include "support/NetNamespace.h"
#include "support/SocketTools.h"

namespace {

using Beacon = std::vector<uint8_t>;

constexpr unsigned long long kLocalSid = 5ull << 48;
constexpr unsigned long long kLocalDin = 1ull << 48;
constexpr unsigned long long kPeerDin = 9ull << 48;
// The scheduler kind under which discovery schedules the restore of the accept policy, as the
// restore tests fire and destroy it.
constexpr scheduler_event kRestoreKind = 1;
// A key the restore event is checked not to use; it is keyed by the peer's identity instead.
constexpr unsigned long long kDiscoveryKey = 512;
const char* const kNodeAddress = "127.0.0.1:4242";
const char* const kPeerAddress = "127.0.0.1:4343";
const char* const kBeaconTarget = "127.0.0.255";  // what 127.0.0.1 broadcasts to

// A join request as another node broadcasts it: 20-byte header, then the address and its
// terminator. A declared length other than -1 replaces the true one in byte 18.
Beacon joinRequest(unsigned long long origin, unsigned long long sid, const std::string& address,
                   int declaredLength = -1) {
    // Zero-filled, so every byte after the address and its terminator stays 0, just as in the
    // node's own join requests checked below.
    Beacon beacon(drv_Inet4::kBeaconSize, 0);
    size_t length = address.size() + 1;
    le::put16(beacon.data(), 0x8009);
    le::put64(beacon.data() + 2, origin);
    le::put64(beacon.data() + 10, sid);
    // A declared length of 255 claims an address reaching past the end of the beacon; the rest of
    // the beacon is still written the same way.
    le::put8(beacon.data() + 18, static_cast<uint8_t>(declaredLength < 0 ? static_cast<int>(length) : declaredLength));
    std::memcpy(beacon.data() + 20, address.c_str(), length);
    return beacon;
}

// An address text of exactly `length` characters that still names 127.0.0.1:4242 (the port
// is padded with leading zeros).
std::string paddedAddress(size_t length) {
    std::string host = "127.0.0.1:";
    // For length 234 the 10-character host part and "4242" leave 220 zeros; length must be at
    // least 14.
    return host + std::string(length - host.size() - 4, '0') + "4242";
}

// The terminated text at offset, never read past the beacon's end.
std::string textAt(const Beacon& beacon, size_t offset) {
    const char* text = reinterpret_cast<const char*>(beacon.data() + offset);
    // strnlen stops at the beacon's end when the text has no terminator inside it.
    return std::string(text, strnlen(text, beacon.size() - offset));
}

bool allZeroFrom(const Beacon& beacon, size_t offset) {
    for (size_t i = offset; i < beacon.size(); ++i) {
        if (beacon[i] != 0) {
            return false;
        }
    }
    return true;
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips on hosts where test namespaces cannot be made; the node's first driver, the peer
        // socket and init all run before each test.
        std::string reason = TestSubnet::unsupportedReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        node = addDriverInNamespace(kNodeAddress);
        ASSERT_NE(node, nullptr);
        ASSERT_TRUE(namespaces.front()->runInside([&] { peer = boundUdpSocket("127.0.0.2", 0, SO_BROADCAST); }));
        ASSERT_TRUE(peer.isOpen());
        // doInit takes user parts, hence the shifts by 48.
        ASSERT_EQ(api.doInit(kLocalSid >> 48, kLocalDin >> 48), ERROR_NONE);
        // Discovery fully on and the mapped-and-same-network policy give each test the same
        // starting point.
        status().discovery_state = discovery_full;
        status().accept_request_policy = trust_mapped_and_same_network;
    }

    // Enables one more IPv4 driver of the node, alone in a namespace of its own; null when
    // that failed.
    IDriver* addDriverInNamespace(const std::string& address) {
        namespaces.push_back(std::make_unique<NetNamespace>(NetNamespace::uniqueName() + "d"));
        const NetNamespace& ns = *namespaces.back();
        orvo_error_t added = ERROR_UNKNOWN;
        if (!ns.created() || !ns.ip({"link", "set", "lo", "up"}) ||
            !ns.runInside([&] { added = api.enableDriver(_LINK_INET4, address.c_str()); }) || added != ERROR_NONE) {
            return nullptr;
        }
        // The new driver is taken as the last one listed once enableDriver succeeds.
        return agent().drivers().getDrivers().back().driver.get();
    }

    static Agent& agent() { return *Agent::instance(); }
    static node_info_t& status() { return *agent().getLocalStatus(); }

    // A beacon from another node on 127.0.0.2.
    bool broadcast(const Beacon& beacon) { return sendDatagram(peer.get(), kBeaconTarget, drv_Inet4::kDiscoveryPort, beacon); }

    // The next beacon the driver hears (it waits up to 100 ms), if any.
    static std::optional<Beacon> heard(IDriver* driver) {
        Beacon beacon(drv_Inet4::kBeaconSize);
        // A nonzero result means nothing was heard within the wait.
        if (driver->check_discovery_beacon(reinterpret_cast<char*>(beacon.data())) != 0) {
            return std::nullopt;
        }
        return beacon;
    }

    // The node's registry entries as "din link address".
    static std::vector<std::string> nodeMap() {
        std::vector<std::string> lines;
        for (const node_map_entry_t& entry : agent().getNodeMapList()) {
            lines.push_back(std::to_string(entry.din) + " " + std::to_string(entry.link) + " " + entry.address);
        }
        return lines;
    }

    std::vector<std::unique_ptr<NetNamespace>> namespaces;  // outlive the node's sockets in them
    OrvoAPI api;
    IDriver* node = nullptr;
    SocketFd peer;
};

void expectRequest(const std::optional<Beacon>& beacon, unsigned long long sid) {
    ASSERT_TRUE(beacon.has_value());
    EXPECT_EQ(le::get16(beacon->data()), 0x8007);
    EXPECT_EQ(le::get64(beacon->data() + 2), kLocalDin);
    EXPECT_EQ(le::get64(beacon->data() + 10), sid);
    EXPECT_EQ(beacon->at(24), 0) << "a request carries no payload";
    EXPECT_TRUE(allZeroFrom(*beacon, 26));
}

TEST_F(Discovery, RunDiscoveryWhileOnlyReceivingReturns13AndSendsNothing) {
    status().discovery_state = discovery_receiver_only;

    // Both calls fail with ERROR_DISCOVERY_DISABLED and have no side effects: nothing is
    // broadcast, the policy stays, and no restore is scheduled.
    EXPECT_EQ(agent().drivers().runDiscovery(_LINK_NONE, 0, false), ERROR_DISCOVERY_DISABLED);
    EXPECT_EQ(agent().drivers().runDiscovery(_LINK_INET4, kLocalSid, true), ERROR_DISCOVERY_DISABLED);
    EXPECT_FALSE(heard(node).has_value());
    EXPECT_EQ(status().accept_request_policy, trust_mapped_and_same_network);
    EXPECT_EQ(Scheduler::count(), 0u);

    status().discovery_state = discovery_full;  // the same call does send once allowed
    // With default arguments the call sends a plain request for sid 0.
    EXPECT_EQ(agent().drivers().runDiscovery(), ERROR_NONE);
    expectRequest(heard(node), 0);
}

TEST_F(Discovery, FacadeDiscoveryRunsOnlyInTheStatesThatSend) {
    const unsigned long long askedSid = 0x0007000012345678ull;
    struct Case {
        discovery_state_t state;
        orvo_error_t expected;
    };
    // Only the sender-only and full states send, through either the link overload or the sid
    // overload of discovery.
    for (Case c : {Case{discovery_off, ERROR_DISCOVERY_DISABLED}, Case{discovery_sender_only, ERROR_NONE},
                   Case{discovery_receiver_only, ERROR_DISCOVERY_DISABLED}, Case{discovery_full, ERROR_NONE}}) {
        SCOPED_TRACE(static_cast<int>(c.state));
        api.setDiscoveryState(c.state);
        bool sends = c.expected == ERROR_NONE;

        EXPECT_EQ(api.discovery(_LINK_INET4), c.expected);
        std::optional<Beacon> byLink = heard(node);
        EXPECT_EQ(byLink.has_value(), sends);
        if (sends) {
            expectRequest(byLink, 0);
        }
        EXPECT_EQ(api.discovery(askedSid), c.expected);
        std::optional<Beacon> bySid = heard(node);
        EXPECT_EQ(bySid.has_value(), sends);
        if (sends) {
            expectRequest(bySid, askedSid);
        }
    }
    // A link with no driver still returns ERROR_NONE, but nothing goes out.
    EXPECT_EQ(api.discovery(_LINK_LORA), ERROR_NONE);
    EXPECT_FALSE(heard(node).has_value()) << "no driver serves that link";
}

TEST_F(Discovery, OpenedPolicyGoesBackAfterTenSecondsWithOrWithoutAddress) {
    ManualClock clock(1000000);
    for (bool withAddress : {true, false}) {
        SCOPED_TRACE(withAddress);
        ASSERT_EQ(agent().drivers().runDiscovery(_LINK_INET4, kLocalSid, withAddress), ERROR_NONE);
        EXPECT_EQ(status().accept_request_policy, trust_all);

        // At 9999 ms the policy is still open; one more millisecond reaches the ten seconds and
        // restores it, leaving the scheduler empty.
        clock.advance(9999);
        Scheduler::checkForTimeout();
        EXPECT_EQ(status().accept_request_policy, trust_all);
        clock.advance(1);
        Scheduler::checkForTimeout();
        EXPECT_EQ(status().accept_request_policy, trust_mapped_and_same_network);
        EXPECT_EQ(Scheduler::count(), 0u);
    }
}

TEST_F(Discovery, ALevelTheApplicationSetsWhileThePolicyIsOpenIsNotUndone) {
    ManualClock clock(1000000);
    struct Case {
        const char* name;
        void (*fire)(ManualClock&);
    };
    // Whether the restore fires by time-out or is triggered, it leaves a level the application set
    // in the meantime in place and still removes its event.
    const Case cases[] = {
        {"time-out", [](ManualClock& c) { c.advance(restore_state::TIMEOUT); Scheduler::checkForTimeout(); }},
        {"triggered", [](ManualClock&) { Scheduler::triggerEvents(kRestoreKind); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api.setAcceptRequestsLevel(trust_mapped_and_same_network);
        ASSERT_EQ(agent().drivers().runDiscovery(_LINK_INET4, kLocalSid, true), ERROR_NONE);
        ASSERT_EQ(status().accept_request_policy, trust_all);
        api.setAcceptRequestsLevel(trust_mapped_only);
        c.fire(clock);
        EXPECT_EQ(Scheduler::count(), 0u);
        EXPECT_EQ(status().accept_request_policy, trust_mapped_only) << "the application's choice stays";
    }
}

TEST_F(Discovery, DiscoveryWhileThePolicyIsOpenRestartsTheWaitAndKeepsTheOriginalPolicy) {
    ManualClock clock(1000000);
    ASSERT_EQ(agent().drivers().runDiscovery(_LINK_INET4, kLocalSid, true), ERROR_NONE);
    clock.advance(6000);
    // A second call 6000 ms in restarts the ten-second wait, so the first deadline at 10000 passes
    // with the policy still open.
    ASSERT_EQ(agent().drivers().runDiscovery(), ERROR_NONE);

    clock.advance(4000);  // ten seconds after the first call
    Scheduler::checkForTimeout();
    EXPECT_EQ(status().accept_request_policy, trust_all);
    clock.advance(6000);  // ten seconds after the second
    Scheduler::checkForTimeout();
    // At 16000 ms the policy goes back to the one from before the first call, not to the trust_all
    // in force at the second.
    EXPECT_EQ(status().accept_request_policy, trust_mapped_and_same_network);
    EXPECT_EQ(Scheduler::count(), 0u);
}

TEST_F(Discovery, JoinRequestCarriesTheAddressOnlyWhereItFitsTheBeacon) {
    // 20 header bytes plus 234 characters and the terminator fill the beacon; at 235 characters
    // that driver sends no join request at all.
    IDriver* longest = addDriverInNamespace(paddedAddress(234));
    IDriver* tooLong = addDriverInNamespace(paddedAddress(235));
    ASSERT_NE(longest, nullptr);
    ASSERT_NE(tooLong, nullptr);

    ASSERT_EQ(agent().drivers().runDiscovery(_LINK_INET4, kLocalSid, true), ERROR_NONE);

    for (auto [driver, address] : {std::pair{node, std::string(kNodeAddress)}, std::pair{longest, paddedAddress(234)}}) {
        SCOPED_TRACE(address.size());
        std::optional<Beacon> beacon = heard(driver);
        ASSERT_TRUE(beacon.has_value());
        EXPECT_EQ(le::get16(beacon->data()), 0x8009);
        EXPECT_EQ(le::get64(beacon->data() + 2), kLocalDin);
        EXPECT_EQ(le::get64(beacon->data() + 10), kLocalSid);
        // The declared length includes the terminator: 235 for the longest address.
        EXPECT_EQ(beacon->at(18), address.size() + 1);
        EXPECT_EQ(textAt(*beacon, 20), address);
        EXPECT_TRUE(allZeroFrom(*beacon, 20 + address.size()));
    }
    EXPECT_FALSE(heard(tooLong).has_value()) << "235 characters do not fit behind the header";
}

TEST_F(Discovery, OwnJoinRequestIsHeardAndIgnored) {
    ASSERT_EQ(agent().drivers().runDiscovery(_LINK_INET4, kLocalSid, true), ERROR_NONE);

    // The node reads its own join request off the socket but records nothing and starts no
    // negotiation.
    agent().drivers().checkDiscoveryPacket();

    EXPECT_FALSE(heard(node).has_value()) << "the beacon was taken from the socket";
    EXPECT_TRUE(nodeMap().empty());
    EXPECT_FALSE(Network::network_in_negotiation);
    EXPECT_EQ(Network::din_in_processing, 0u);
}

TEST_F(Discovery, JoinRequestWaitsWhileANegotiationIsUnderWay) {
    const unsigned long long negotiating = 7ull << 48;
    // The negotiation is faked by setting Network's statics directly.
    Network::network_in_negotiation = true;
    Network::din_in_processing = negotiating;
    ASSERT_TRUE(broadcast(joinRequest(kPeerDin, kLocalSid, kPeerAddress)));

    // While a negotiation runs, the request is neither taken up nor read away; once it is cleared,
    // the next check finds the same request.
    agent().drivers().checkDiscoveryPacket();
    EXPECT_TRUE(nodeMap().empty());
    EXPECT_EQ(Network::din_in_processing, negotiating);
    EXPECT_EQ(status().accept_request_policy, trust_mapped_and_same_network);
    EXPECT_EQ(Scheduler::count(), 0u);

    Network::clearNegotiation();
    agent().drivers().checkDiscoveryPacket();
    EXPECT_EQ(Network::din_in_processing, kPeerDin) << "the request is still there once the negotiation ended";
}

TEST_F(Discovery, TakingUpAJoinRequestRecordsThePeerAndOpensThePolicyForIt) {
    ASSERT_TRUE(broadcast(joinRequest(kPeerDin, kLocalSid, kPeerAddress)));

    testing::internal::CaptureStdout();
    // Stdout is captured to check the line printed when the request is taken up.
    agent().drivers().checkDiscoveryPacket();
    std::string output = testing::internal::GetCapturedStdout();

    // The entry records link 2, which is _LINK_INET4, and the address the request carried.
    EXPECT_EQ(nodeMap(), std::vector<std::string>{std::to_string(kPeerDin) + " 2 " + kPeerAddress});
    EXPECT_TRUE(Network::network_in_negotiation);
    EXPECT_EQ(Network::din_in_processing, kPeerDin);
    EXPECT_EQ(Network::din_link_in_processing, _LINK_INET4);
    EXPECT_NE(output.find("Values: din_linked_in_processing: 2, din_in_processing: " + std::to_string(kPeerDin) + "\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(status().accept_request_policy, trust_all);

    // Destroying the restore event under the peer's identity puts the policy back at once;
    // destroying it under 512 changes nothing.
    Scheduler::destroyEvent(kRestoreKind, kDiscoveryKey);
    EXPECT_EQ(status().accept_request_policy, trust_all) << "the restore is keyed by the peer, not 512";
    Scheduler::destroyEvent(kRestoreKind, kPeerDin);
    EXPECT_EQ(status().accept_request_policy, trust_mapped_and_same_network);
}

TEST_F(Discovery, JoinRequestIsTakenUpOnlyForANetworkThisNodeCanAssign) {
    struct Case {
        const char* name;
        unsigned long long localSid;  // user part given to init
        unsigned long long requestedSid;
        int declaredLength;
        bool takenUp;
    };
    // Sid 0 asks for any network and 5 matches by user part alone; another network, a node without
    // one, or a length running past the beacon is refused.
    const Case cases[] = {
        {"any network", 5, 0, -1, true},
        {"this network", 5, kLocalSid, -1, true},
        {"this network by its number", 5, 5, -1, true},
        {"another network", 5, 6ull << 48, -1, false},
        {"node without a network", 0, 0, -1, false},
        {"address running past the beacon", 5, kLocalSid, 255, false},
    };
    unsigned long long origin = kPeerDin;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A request taken up makes this node a master: each case starts without a network.
        Network::clearNegotiation();
        Scheduler::clear();
        agent().unbindNetwork();
        ASSERT_EQ(api.doInit(c.localSid, kLocalDin >> 48), ERROR_NONE);
        // Each case's request comes from a new origin, so a peer recorded by an earlier case
        // cannot make a later one look taken up.
        origin += 1ull << 48;
        ASSERT_TRUE(broadcast(joinRequest(origin, c.requestedSid, kPeerAddress, c.declaredLength)));

        agent().drivers().checkDiscoveryPacket();

        // Taken up or not, the request is read away from the socket.
        EXPECT_FALSE(heard(node).has_value()) << "the beacon was taken from the socket";
        EXPECT_EQ(agent().nodes().isKnown(origin), c.takenUp);
        EXPECT_EQ(Network::network_in_negotiation, c.takenUp);
    }
}

}  // namespace
