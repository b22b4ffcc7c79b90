// The driver table over real IPv4 drivers on loopback: what it adds, how it finds drivers by
// the identifier they report and by link, and how it starts and stops them together.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "drivers/DriversTab.h"
#include "drivers/SocketHandle.h"
#include "drivers/driver_interface_manager.h"
#include "support/RecordingDriverEvent.h"
#include "support/SocketTools.h"
#include "support/TableConnection.h"

namespace {

// A socket listening on 127.0.0.1:port, so that no driver can listen there.
SocketFd occupy(int port) {
    // A stream socket is bound and set listening on the loopback port. If bind or listen fails,
    // the handle is reset, and the tests assert isOpen before treating the port as taken.
    SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd.get(), 1) != 0) {
        fd.reset();
    }
    return fd;
}

class DriversTabTest : public ::testing::Test {
protected:
    // The manager is a process-wide singleton, so it is initialised before each test rather than
    // once for the suite.
    void SetUp() override { driver_interface_manager::instance()->init(); }

    // Connects to the port and runs the table until a driver reports the connection.
    bool acceptOn(int port, int& peer) { return acceptThroughTable(drivers, events, port, peer) >= 0; }

    // It records every handler call, so a test can read which driver identifier and sub-channel
    // each accepted connection was reported with.
    RecordingDriverEvent events;
    DriversTab drivers;
};

// Orvo and none links are accepted with no entry added, while a null address and a LoRa link are
// refused. In all four cases the table stays empty and the counter stays at 0, so identifier 1
// finds nothing.
TEST_F(DriversTabTest, LinksWithoutADriverAddNothing) {
    URI orvo(_LINK_ORVO, "");
    URI none(_LINK_NONE, "");
    URI lora(_LINK_LORA, "node-7");

    EXPECT_TRUE(drivers.addDriver(&events, &orvo, true));
    EXPECT_TRUE(drivers.addDriver(&events, &none, true));
    EXPECT_FALSE(drivers.addDriver(&events, nullptr, true));
    EXPECT_FALSE(drivers.addDriver(&events, &lora, true));

    EXPECT_TRUE(drivers.getDrivers().empty());
    EXPECT_EQ(drivers.getDriversCounter(), 0u);
    EXPECT_EQ(drivers.getDriver(1), nullptr);
}

TEST_F(DriversTabTest, ADriverThatCannotListenIsNotAddedAndLaterOnesKeepTheirIdentifiers) {
    int busyPort = freeLoopbackPort();
    SocketFd occupant = occupy(busyPort);
    ASSERT_TRUE(occupant.isOpen());
    URI busy = loopbackUri(busyPort);
    int port = freeLoopbackPort();
    URI usable = loopbackUri(port);

    // The occupied port keeps this driver from listening, so addDriver returns false and no entry
    // is kept.
    EXPECT_FALSE(drivers.addDriver(&events, &busy, true));
    EXPECT_TRUE(drivers.getDrivers().empty());
    ASSERT_TRUE(drivers.addDriver(&events, &usable, true));

    ASSERT_EQ(drivers.getDrivers().size(), 1u);
    const DriverEntry& entry = drivers.getDrivers().front();
    EXPECT_EQ(entry.identifier, 2) << "the failed driver used up identifier 1";
    // Position is the entry's index in the vector (0 here), so after a failure it no longer equals
    // identifier minus one.
    EXPECT_EQ(entry.position, 0u);
    EXPECT_STREQ(entry.address->getAddress(), usable.getAddress());
    EXPECT_EQ(entry.driver->getURI(), entry.address.get()) << "the driver uses the table's own copy";
    // The counter is 2 while the table holds one entry: it counted the failed driver too.
    EXPECT_EQ(drivers.getDriversCounter(), 2u);
    int peer = -1;
    // A real connection shows that the accepting driver reports identifier 2, and getDriver maps
    // that reported identifier back to the same driver.
    ASSERT_TRUE(acceptOn(port, peer));
    EXPECT_EQ(events.calls[0].driver_id, 2);
    EXPECT_EQ(drivers.getDriver(events.calls[0].driver_id), entry.driver.get());
    // Identifier 1 stays unassigned: getDriver does not fall back to looking up by position.
    EXPECT_EQ(drivers.getDriver(1), nullptr);
    ::close(peer);
}

// With two drivers, identifiers 1 and 2 map to positions 0 and 1. Zero, negative values and 3 (one
// past the count) all give null, and getBestDriverFor with a null argument gives null too.
TEST_F(DriversTabTest, IdentifiersOutsideTheCountFindNothing) {
    URI first = loopbackUri(freeLoopbackPort());
    URI second = loopbackUri(freeLoopbackPort());
    ASSERT_TRUE(drivers.addDriver(&events, &first, true));
    ASSERT_TRUE(drivers.addDriver(&events, &second, true));

    EXPECT_EQ(drivers.getDriver(1), drivers.getDrivers()[0].driver.get());
    EXPECT_EQ(drivers.getDriver(2), drivers.getDrivers()[1].driver.get());
    for (int identifier : {0, -1, 3}) {
        EXPECT_EQ(drivers.getDriver(identifier), nullptr) << identifier;
    }
    EXPECT_EQ(drivers.getBestDriverFor(nullptr), nullptr);
}

TEST_F(DriversTabTest, ALinkFindsOnlyAnActiveDriver) {
    URI address = loopbackUri(freeLoopbackPort());
    // Added with false, the driver exists but is not enabled: lookup by identifier finds it,
    // lookup by link does not.
    ASSERT_TRUE(drivers.addDriver(&events, &address, false));
    IDriver* driver = drivers.getDriver(1);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(drivers.getDriver(_LINK_INET4), nullptr);

    // Once enabled, the driver is found by its own link, while a different link still finds
    // nothing.
    EXPECT_TRUE(drivers.enableDrivers());
    EXPECT_EQ(drivers.getDriver(_LINK_INET4), driver);
    EXPECT_EQ(drivers.getDriver(_LINK_LORA), nullptr);

    // After disableDrivers, lookup by link fails again.
    EXPECT_TRUE(drivers.disableDrivers());
    EXPECT_EQ(drivers.getDriver(_LINK_INET4), nullptr);
    EXPECT_FALSE(drivers.enableDrivers()) << "a disabled IPv4 driver needs init again";
}

// resetDrivers closes accepted sub-channels, and the peer sees the close, but it leaves the
// drivers enabled.
TEST_F(DriversTabTest, ResetClosesEverySubChannel) {
    int port = freeLoopbackPort();
    URI address = loopbackUri(port);
    ASSERT_TRUE(drivers.addDriver(&events, &address, true));
    int peer = -1;
    ASSERT_TRUE(acceptOn(port, peer));
    EXPECT_FALSE(peerHasClosed(peer));

    EXPECT_TRUE(drivers.resetDrivers());

    // The peer sees the close some time after the call, so the check is polled rather than made
    // once.
    EXPECT_TRUE(waitUntil([&] { return peerHasClosed(peer); }));
    EXPECT_NE(drivers.getDriver(_LINK_INET4), nullptr) << "the drivers stay enabled";
    ::close(peer);
}

}  // namespace
