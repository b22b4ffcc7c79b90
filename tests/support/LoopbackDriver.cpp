#include "support/LoopbackDriver.h"

#include <string>

#include "drivers/driver_interface_manager.h"
#include "drivers/drv_Inet4.h"
#include "support/SocketTools.h"

namespace {

std::string loopbackAddress(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

LoopbackDriver::LoopbackDriver()
    : port(freeLoopbackPort()),
      uri(_LINK_INET4, loopbackAddress(port).c_str()),
      driver(driver_interface_manager::instance()->create_driver(_LINK_INET4, &events)) {}

int LoopbackDriver::identifier() const {
    auto inet4 = dynamic_cast<const drv_Inet4*>(driver.get());
    return inet4 == nullptr ? -1 : inet4->getIdentifier();
}

bool runUntilReported(LoopbackDriver& node, size_t count) {
    return waitUntil([&] {
        node->run();
        return node.events.calls.size() >= count;
    });
}

bool linkDrivers(LoopbackDriver& from, LoopbackDriver& to, SubLink& link) {
    size_t reported = to.events.calls.size();
    // Counting from the reports already recorded means only a report that arrives after open_sub
    // satisfies the wait.
    if (from->open_sub(&to.uri, link.outgoing) != 0 || !runUntilReported(to, reported + 1)) {
        return false;
    }
    link.incoming = to.events.calls.back().sub;
    return true;
}
