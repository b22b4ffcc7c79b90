/*
 * Only the INET4 link kind is built in, so every method here returns null for any other link.
 * create_uri returns an address only when its text parsed as valid, and create_driver gives each
 * new driver the next number from the shared counter.
 */
#include "drivers/driver_interface_manager.h"

#include "drivers/Uri_Inet4.h"
#include "drivers/drv_Inet4.h"

driver_interface_manager* driver_interface_manager::instance() {
    static driver_interface_manager manager;
    return &manager;
}

std::unique_ptr<IFUri> driver_interface_manager::create_uri(link_t link, const char* text) const {
    if (link != _LINK_INET4) {
        return nullptr;
    }
    auto uri = std::make_unique<Uri_Inet4>(text);
    // Validity only means the text held a ':' after at least one character; whether host and port
    // can be used is checked later, when the driver resolves the address.
    if (!uri->isValid()) {
        return nullptr;
    }
    return uri;
}

std::unique_ptr<IDriver> driver_interface_manager::create_driver(link_t link,
                                                                 IDriverEvent* handler) {
    if (link != _LINK_INET4) {
        return nullptr;
    }
    // Pre-increment after init() zeroes the counter gives the first driver 1.
    int identifier = static_cast<int>(++driver_counter_);
    return CreateDriver<drv_Inet4>(handler, identifier);
}

const char* driver_interface_manager::get_driver_name(link_t link) const {
    return link == _LINK_INET4 ? "INET4" : nullptr;
}
