#include "agent/lock_compleated.h"

#include "agent/Agent.h"
#include "agent/Network.h"

void lock_compleated::function() {
    if (!master_) {
        Network::clearNegotiation();
    }
}

void lock_compleated::onTimeout() {
    Core::EngineGuard guard(core_.engineLock());
    if (!Network::isNegotiatingWith(din_)) {
        return;
    }
    function();
    // The peer goes with what is still queued for it.
    if (auto* agent = dynamic_cast<Agent*>(&core_)) {
        agent->removeNode(din_);
    }
}
