/*
 * Checks that IPv4 drivers on loopback give back their file descriptors. Repeated init, init after
 * disable, accepted and rejected connections and a full disable-init-enable cycle with new
 * sub-channels must all leave the process's count of open descriptors where it was.
 */
#include <gtest/gtest.h>

#include "drivers/driver_interface_manager.h"
#include "support/LoopbackDriver.h"
#include "support/SocketTools.h"

namespace {

TEST(Inet4Descriptors, ReinitInAnyStateKeepsTheDescriptorCount) {
    driver_interface_manager::instance()->init();
    LoopbackDriver driver;
    ASSERT_NE(driver->init(&driver.uri), 0);
    const int initialised = openDescriptorCount();
    ASSERT_NE(driver->init(&driver.uri), 0);
    EXPECT_EQ(openDescriptorCount(), initialised);

    ASSERT_NE(driver->enable(), 0);
    // After enable, disable returns 3, and init on the disabled driver must still leave the count
    // unchanged.
    ASSERT_EQ(driver->disable(), 3);
    ASSERT_NE(driver->init(&driver.uri), 0);
    EXPECT_EQ(openDescriptorCount(), initialised);
}

TEST(Inet4Descriptors, DriversGiveBackEveryDescriptorTheyOpened) {
    driver_interface_manager::instance()->init();
    const int before = openDescriptorCount();
    {
        LoopbackDriver listener;
        LoopbackDriver connector;
        ASSERT_TRUE(listener.start());
        ASSERT_TRUE(connector.start());
        SubLink kept;
        SubLink rejected;
        ASSERT_TRUE(linkDrivers(connector, listener, kept));
        // Answer 1 makes the listener's handler reject the next connection, so the descriptor of a
        // refused sub-channel is exercised as well.
        listener.events.answer = 1;
        ASSERT_TRUE(linkDrivers(connector, listener, rejected));
        listener.events.answer = 0;

        ASSERT_EQ(listener->disable(), 3);
        ASSERT_NE(listener->init(&listener.uri), 0);
        ASSERT_TRUE(listener->enable());
        SubLink afterCycle;
        ASSERT_TRUE(linkDrivers(connector, listener, afterCycle));
        ASSERT_TRUE(listener->is_opened());
    }
    // Both drivers are destroyed at the end of the block, so every descriptor they opened must be
    // closed by then.
    EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
