// The lock request a node assigning its network sends the node it is negotiating with.
#include <cstring>

#include "core/Core.h"
#include "drivers/IDriver.h"
#include "drivers/URI.h"
#include "messages/DME_LCK.h"
#include "messages/NetworkState.h"
#include "messages/ShortPayload.h"

// Sends a lock request for din over the link the network negotiation is processing, with this
// node's DIN as origin and its driver's address as payload. It returns without sending when no
// link is in processing or that link has no driver, and it waits for an answer only after a
// successful send.
void Core::lockRemoteNode(unsigned long long din) {
    EngineGuard guard(engineLock_);
    if (Network::din_link_in_processing == _LINK_NONE) {
        return;
    }
    IDriver* driver = drivers_.getDriver(static_cast<link_t>(Network::din_link_in_processing));
    if (driver == nullptr) {
        return;
    }
    DME_LCK request(din);
    request.setTypeset(DME_LCK::TYPESET_REQUEST);
    request.setOrigin(status_.din);
    // A driver without a URI sends an empty address; strnlen caps the payload at
    // ShortPayload::MAX_LENGTH bytes, so a longer address is cut short.
    const char* address = driver->getURI() != nullptr ? driver->getURI()->getAddress() : "";
    request.setPayload(address, static_cast<unsigned>(strnlen(address, ShortPayload::MAX_LENGTH)));
    if (sendDME(&request) == ERROR_NONE) {
        awaitLockAnswer(din);
    }
}
