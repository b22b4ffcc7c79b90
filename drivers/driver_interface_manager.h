// driver_interface_manager: the registry of the driver kinds built into the library. It
// parses link addresses, creates drivers and hands out their identifiers (1, 2, ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/orvo_types.h"
#include "drivers/IDriver.h"
#include "drivers/URI.h"

class IDriverEvent;

// A new driver of kind T with its event handler and identifier.
template <class T>
std::unique_ptr<IDriver> CreateDriver(IDriverEvent* handler, int identifier) {
    return std::make_unique<T>(handler, identifier);
}

class driver_interface_manager {
public:
    static driver_interface_manager* instance();

    void init() { driver_counter_ = 0; }
    bool is_driver_compiled(link_t link) const { return link == _LINK_INET4; }

    std::unique_ptr<IFUri> create_uri(link_t link, const char* text) const;

    // Counts the driver only when the kind exists, so identifiers have no gaps.
    std::unique_ptr<IDriver> create_driver(link_t link, IDriverEvent* handler);

    uint32_t get_driver_counter() const { return driver_counter_; }
    const char* get_driver_name(link_t link) const;
    const char* list_available_drivers() const { return get_compiled_drivers_str(); }

private:
    driver_interface_manager() = default;

    static const char* get_compiled_drivers_str() { return "LOOPBACK;INET4;"; }

    std::atomic<uint32_t> driver_counter_{0};
};
