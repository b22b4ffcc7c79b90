// The joining node's side of a node lock (a master reserves the node for one negotiation),
// and the master's wait for the lock's answer.
#include <memory>

#include "agent/Agent.h"
#include "agent/FormationHandlers.h"
#include "agent/Network.h"
#include "agent/lock_compleated.h"
#include "messages/DME_LCK.h"
#include "runtime/Scheduler.h"

namespace {

// A node that holds a network identity gives it up only when it asked to join another
// network; otherwise any master that reached it could take it out of its network.
bool acceptsLock(Agent& agent) {
    if (!Network::hasTemporalPart(agent.getLocalStatus()->din)) {
        return true;
    }
    return agent.getLocalTimeMillis() < Network::join_request_expiry;
}

}  // namespace

void processLockNodeRequest(Agent& agent, DME_LCK* m, unsigned long long origin) {
    Core::EngineGuard guard(agent.engineLock());
    if (Network::network_in_negotiation || !acceptsLock(agent)) {
        return;
    }
    Network::din_in_processing = origin;
    Network::network_in_negotiation = true;
    Network::node_requested_network = true;

    m->setTypeset(DME_LCK::TYPESET_ANSWER);
    m->setPayload(nullptr, 0);
    m->setDestinationDin(origin);
    m->setOrigin(agent.getLocalStatus()->din);
    if (agent.sendDME(m) != ERROR_NONE) {
        Network::clearNegotiation();
        return;
    }
    // A member leaves its network for the new one, keeping the connection to this master.
    if (Network::hasTemporalPart(agent.getLocalStatus()->sid)) {
        agent.leaveNetwork();
    }
    Scheduler::scheduleEvent(std::make_unique<lock_compleated>(false, agent, origin), lock_compleated::JOINING_KIND,
                             origin);
}

void Agent::awaitLockAnswer(unsigned long long din) {
    Scheduler::scheduleEvent(std::make_unique<lock_compleated>(true, *this, din), lock_compleated::MASTER_KIND, din);
}
