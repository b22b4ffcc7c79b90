/*
 * Builds the agent-level fuzz node: stdout goes to /dev/null, identity is set through the API and,
 * when asked, an IPv4 driver is enabled on a free loopback port, aborting if either step fails.
 * populate then maps two peers and queues one data object for the first.
 */
#include "FuzzNode.h"

#include <cstdio>
#include <cstdlib>

#include "messages/DDO.h"
#include "support/SocketTools.h"

FuzzNode::FuzzNode(bool withDriver) : agent(*Agent::instance()) {
    // The node's diagnostics for every input would cost more than the input itself.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    if (withDriver) {
        address = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    }
    bool ready = api.doInit(SID_USER, DIN_USER) == ERROR_NONE &&
                 (address.empty() || api.enableDriver(_LINK_INET4, address.c_str()) == ERROR_NONE);
    if (!ready) {
        std::fprintf(stderr, "the fuzz node could not be set up (driver address %s)\n", address.c_str());
        std::abort();
    }
    driverId = address.empty() ? -1 : agent.drivers().getDrivers().back().identifier;
}

void FuzzNode::populate() {
    api.map(PEER_A, _LINK_INET4, "127.0.0.1:1");
    api.map(PEER_B, _LINK_INET4, "127.0.0.1:2");
    DDO ddo(0x0100);
    const char payload[] = "queued";
    // sizeof counts the closing NUL, so the payload is 7 bytes.
    ddo.setPayload(payload, sizeof payload);
    api.push(PEER_A, &ddo);
}
