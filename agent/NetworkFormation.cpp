// Forming a network on the assigning side: becoming a master, taking up a joining node by
// locking it, and the clean-up of a negotiation that stalled. Also the agent's operations
// that start a network or ask to join one.
#include <memory>

#include "agent/Agent.h"
#include "agent/NegotiationEvents.h"
#include "agent/Network.h"
#include "runtime/Scheduler.h"

namespace {

// How long a node that asked to join accepts a lock while it is a member of a network: as
// long as it accepts the connections of strangers after asking.
constexpr unsigned long long kJoinRequestMillis = 10000;
// The kind under which a clock exchange waits for its agreement, keyed by the peer.
constexpr scheduler_event kClockExchangeKind = 0;

}  // namespace

namespace Network {

bool isMasterNode() { return isMasterNode(*Agent::instance()->getLocalStatus()); }

bool isRemoteOlder(unsigned long long din) { return isRemoteOlder(*Agent::instance()->getLocalStatus(), din); }

bool checkIfCanAssignNet(unsigned long long din, unsigned long long sid) {
    return checkIfCanAssignNet(*Agent::instance()->getLocalStatus(), din, sid);
}

orvo_error_t createNetwork() {
    Agent& agent = *Agent::instance();
    Core::EngineGuard guard(agent.engineLock());
    const node_info_t& status = *agent.getLocalStatus();
    return agent.initialize_temporal_part(agent.getLocalTimeMillis(), status.sid, status.din, true);
}

int assingNetwork(unsigned long long din) {
    Agent& agent = *Agent::instance();
    Core::EngineGuard guard(agent.engineLock());
    // A node without a network creates one for the joining node; one that has a network
    // keeps it, or every member it already has would be cut off.
    if (!hasTemporalPart(agent.getLocalStatus()->sid)) {
        orvo_error_t created = createNetwork();
        if (created != ERROR_NONE) {
            negotiationCleanup(din);
            return created;
        }
    }
    node_requested_network = false;
    agent.lockRemoteNode(din);
    Scheduler::scheduleEvent(std::make_unique<node_locked>(din), node_locked::KIND, din);
    return ERROR_NONE;
}

void negotiationCleanup(unsigned long long din) {
    Agent& agent = *Agent::instance();
    Core::EngineGuard guard(agent.engineLock());
    if (!isNegotiatingWith(din)) {
        return;
    }
    clearNegotiation();
    agent.removeNode(din);
    // Whatever else waits on this negotiation ends with it (the peer's clock exchange too),
    // and the trust opened for the peer is withdrawn at once rather than when its own wait
    // runs out.
    Scheduler::destroyEvent(node_locked::KIND, din);
    Scheduler::destroyEvent(network_assign_event::KIND, network_assign_event::KEY);
    Scheduler::destroyEvent(kClockExchangeKind, din);
    Scheduler::destroyEvent(reset_event::KIND, din);
}

}  // namespace Network

orvo_error_t Agent::createNetwork() { return Network::createNetwork(); }

int Agent::assignNetwork(unsigned long long din) { return Network::assingNetwork(din); }

orvo_error_t Agent::joinNetwork(unsigned long long sid, link_t link) {
    EngineGuard guard(engineLock());
    orvo_error_t result = drivers().runDiscovery(link, sid, true);
    if (result == ERROR_NONE) {
        Network::join_request_expiry = getLocalTimeMillis() + kJoinRequestMillis;
    }
    return result;
}
