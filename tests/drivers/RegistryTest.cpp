/*
 * Checks the driver registry singleton: which drivers are created per link kind, their identifiers
 * and the registry counter, which kinds are compiled and named, and that threads calling
 * instance() at once all get one object. Every test in the process shares the registry, so a test
 * that calls init() resets state other tests may have left.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "drivers/driver_interface_manager.h"
#include "drivers/drv_Inet4.h"

namespace {

// Gives -1 for a null driver or one that is not a drv_Inet4, so it can be used before the null
// check below.
int identifierOf(const std::unique_ptr<IDriver>& driver) {
    auto inet4 = dynamic_cast<const drv_Inet4*>(driver.get());
    return inet4 == nullptr ? -1 : inet4->getIdentifier();
}

TEST(DriverRegistry, IdentifiersCountTheDriversCreated) {
    driver_interface_manager* registry = driver_interface_manager::instance();
    // Resetting first makes the expected identifiers 1 and 2 independent of drivers made earlier
    // in the process.
    registry->init();
    auto first = registry->create_driver(_LINK_INET4, nullptr);
    auto second = registry->create_driver(_LINK_INET4, nullptr);
    EXPECT_EQ(identifierOf(first), 1);
    EXPECT_EQ(identifierOf(second), 2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->get_link(), _LINK_INET4);
    EXPECT_EQ(first->get_max_subs(), 20);
    EXPECT_EQ(first->get_mtu(), 1416);

    // Kinds without a driver give null and leave the counter alone, so it still reads 2
    // afterwards.
    for (link_t other : {_LINK_NONE, _LINK_ORVO, _LINK_LORA, _LINK_BLE, _LINK_RAW}) {
        EXPECT_EQ(registry->create_driver(other, nullptr), nullptr) << other;
    }
    EXPECT_EQ(registry->get_driver_counter(), 2u);

    registry->init();
    EXPECT_EQ(registry->get_driver_counter(), 0u);
    EXPECT_EQ(identifierOf(registry->create_driver(_LINK_INET4, nullptr)), 1);
}

TEST(DriverRegistry, NamesOnlyTheInet4Kind) {
    const driver_interface_manager* registry = driver_interface_manager::instance();
    for (int value = _LINK_NONE; value <= MAX_LINKS; ++value) {
        auto link = static_cast<link_t>(value);
        SCOPED_TRACE(value);
        EXPECT_EQ(registry->is_driver_compiled(link), link == _LINK_INET4);
        if (link == _LINK_INET4) {
            EXPECT_STREQ(registry->get_driver_name(link), "INET4");
        } else {
            EXPECT_EQ(registry->get_driver_name(link), nullptr);
        }
    }
    EXPECT_STREQ(registry->list_available_drivers(), "LOOPBACK;INET4;");
}

TEST(DriverRegistry, ConcurrentFirstUseBuildsOneInstance) {
    std::vector<driver_interface_manager*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = driver_interface_manager::instance(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto* instance : seen) {
        EXPECT_EQ(instance, seen.front());
        EXPECT_NE(instance, nullptr);
    }
}

}  // namespace
