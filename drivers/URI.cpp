/*
 * URIs for the fixed links get a fixed text and no parsed form; those for any other link copy the
 * given text and have it parsed by the interface manager's create_uri.
 */
#include "drivers/URI.h"

#include <cstring>

#include "drivers/driver_interface_manager.h"

std::unique_ptr<IFUri> IFUri::Factory(link_t link, const char* text) {
    return driver_interface_manager::instance()->create_uri(link, text);
}

namespace {

const char* fixedAddress(link_t link) {
    switch (link) {
    case _LINK_NONE:
        return "none:";
    case _LINK_ORVO:
        return "orvo:";
    default:
        return nullptr;
    }
}

}  // namespace

URI::URI(link_t link, const char* address) : link_(link) {
    const char* fixed = fixedAddress(link);
    if (fixed != nullptr) {
        // strncpy copies at most 255 bytes and the array starts zeroed, so address_ always keeps a
        // terminator.
        std::strncpy(address_, fixed, kAddressCapacity - 1);
        return;
    }
    if (address != nullptr) {
        std::strncpy(address_, address, kAddressCapacity - 1);
    }
    parsed_ = IFUri::Factory(link, address_);
}
