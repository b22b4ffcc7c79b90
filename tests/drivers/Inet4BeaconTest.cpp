/*
 * Checks IPv4 discovery beacons between two network namespaces joined on a test subnet, and skips
 * when that subnet cannot be built here. A driver is created and initialised inside host 1 on its
 * own subnet address. Datagrams are then sent from host 0, either by a separate sender program or
 * by a broadcast socket, and the driver is asked for them with check_discovery_beacon. The driver
 * takes a datagram as a beacon only when it is exactly 255 bytes long, and the bytes after the
 * sender's 26-byte text arrive as zeros.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/SocketHandle.h"
#include "drivers/URI.h"
#include "drivers/driver_interface_manager.h"
#include "drivers/drv_Inet4.h"
#include "support/ChildProcess.h"
#include "support/NetNamespace.h"
#include "support/SocketTools.h"

namespace {

using std::chrono::milliseconds;

// Size of the next datagram on the socket, waiting at most the limit; -1 when none came.
ssize_t nextDatagramSize(int fd, milliseconds limit) {
    pollfd entry{fd, POLLIN, 0};
    // poll returns 1 only when the socket became readable within the limit. A timeout (0) or an
    // error (-1) both count as no datagram.
    if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) {
        return -1;
    }
    char byte = 0;
    // With MSG_TRUNC, recv on a datagram socket returns the datagram's full length even though one
    // byte is copied. The datagram is consumed, so the next call sees the next one.
    return ::recv(fd, &byte, 1, MSG_TRUNC | MSG_DONTWAIT);
}

// Two hosts on a bridged test subnet; host 1 runs a driver that listens for beacons.
class Inet4Beacons : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason = TestSubnet::unsupportedReason();
        // A non-empty reason means the subnet cannot be built in this environment, so the test is
        // skipped instead of failing.
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        driver_interface_manager::instance()->init();
        subnet = std::make_unique<TestSubnet>(2);
        ASSERT_TRUE(subnet->ready());
        bool initialised = false;
        // The driver is created and initialised inside host 1's namespace, so the sockets it opens
        // belong to that host. A nonzero result from init counts as success.
        ASSERT_TRUE(subnet->host(1).runInside([&] {
            receiver = driver_interface_manager::instance()->create_driver(_LINK_INET4, nullptr);
            initialised = receiver->init(&receiverUri) != 0;
        }));
        ASSERT_TRUE(initialised);
    }

    // Polls the receiver for a beacon, for a few seconds at most.
    bool receiveBeacon(char* buffer) {
        // check_discovery_beacon returns 0 when it took a beacon, so this keeps asking until one
        // is taken or three seconds pass.
        return waitUntil([&] { return receiver->check_discovery_beacon(buffer) == 0; },
                         std::chrono::seconds(3));
    }

    std::unique_ptr<TestSubnet> subnet;
    // The receiver's address is host 1's own address on the subnet, with port 4242.
    URI receiverUri{_LINK_INET4, (TestSubnet::hostAddress(1) + ":4242").c_str()};
    std::unique_ptr<IDriver> receiver;
};

TEST_F(Inet4Beacons, BeaconFromOneHostReachesTheDriverOnAnotherZeroFilled) {
    const std::string text = "orvo beacon, 26 bytes long";
    ASSERT_EQ(text.size(), 26u);
    ChildProcess sender(subnet->host(0).execCommand(
        {std::string(ORVO_TEST_BIN_DIR) + "/beacon_sender", TestSubnet::hostAddress(0) + ":4242",
         text, "20", "50"}));
    ASSERT_TRUE(sender.started());

    char beacon[drv_Inet4::kBeaconSize];
    // The buffer is filled with 0x55 first, so the zero check below shows that the driver wrote
    // the zeros itself.
    std::memset(beacon, 0x55, sizeof(beacon));
    ASSERT_TRUE(receiveBeacon(beacon));
    EXPECT_EQ(std::string(beacon, text.size()), text);
    EXPECT_TRUE(std::all_of(beacon + text.size(), beacon + sizeof(beacon),
                            [](char c) { return c == 0; }));
    EXPECT_EQ(sender.waitExit(std::chrono::seconds(5)), 0);
}

TEST_F(Inet4Beacons, OnlyDatagramsOfExactly255BytesAreBeacons) {
    SocketFd broadcaster;
    SocketFd witness;  // a second listener on the port: shows that a datagram has arrived
    ASSERT_TRUE(subnet->host(0).runInside(
        [&] { broadcaster = boundUdpSocket(TestSubnet::hostAddress(0), 0, SO_BROADCAST); }));
    ASSERT_TRUE(subnet->host(1).runInside(
        [&] { witness = boundUdpSocket("0.0.0.0", drv_Inet4::kDiscoveryPort, SO_REUSEPORT); }));
    ASSERT_TRUE(broadcaster.isOpen());
    ASSERT_TRUE(witness.isOpen());

    // 255 comes last, so every shorter and longer size is refused before one is accepted. Each
    // size waits until the witness has seen its datagram, so the receiver is never asked before
    // the datagram is there.
    for (size_t size : {1, 26, 254, 256, 300, 255}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> datagram(size, 0x5a);
        ASSERT_TRUE(sendDatagram(broadcaster.get(), TestSubnet::broadcastAddress(), drv_Inet4::kDiscoveryPort,
                                 datagram));
        ASSERT_EQ(nextDatagramSize(witness.get(), std::chrono::seconds(3)),
                  static_cast<ssize_t>(size));
        char beacon[drv_Inet4::kBeaconSize] = {};
        // The expected answer is 0 only for the 255-byte datagram, and -1 for 1, 26, 254, 256 and
        // 300.
        EXPECT_EQ(receiver->check_discovery_beacon(beacon), size == 255 ? 0 : -1);
    }
}

}  // namespace
