/*
 * Carries out the assigning side's timed negotiation steps. A lock answer for the peer starts the
 * clock exchange and schedules the assignment wait. Once the peer's clock entry is in sync, the
 * assignment goes out with this node's SID, and a wait for the joining node's answer is scheduled
 * under the peer's DIN.
 */
#include "agent/NegotiationEvents.h"

#include <memory>

#include "agent/Agent.h"
#include "agent/Network.h"
#include "messages/DME_NET.h"

namespace {

constexpr unsigned short kAssignment = 0x800E;

}  // namespace

// negotiationCleanup returns at once unless din is still being negotiated with, so a step that
// runs out after the negotiation ended changes nothing.
void negotiation_step::onTimeout() { Network::negotiationCleanup(din_); }

bool node_locked::canExecute() { return Network::isNegotiatingWith(din_); }

void node_locked::function() {
    Agent& agent = *Agent::instance();
    Core::EngineGuard guard(agent.engineLock());
    // The exchange is tracked like any other, so that one that fails for good also ends the
    // pending assignment.
    agent.setATSInSyncState(1, din_);
    agent.sendATSStage(0x800A, din_);
    Scheduler::scheduleEvent(std::make_unique<network_assign_event>(din_), network_assign_event::KIND,
                             network_assign_event::KEY);
}

bool network_assign_event::canExecute() {
    if (!Network::isNegotiatingWith(din_)) {
        return false;
    }
    TimeSyncManager& sync = Agent::instance()->timeSync();
    // hasEntry guards getEntry, so an exchange not yet begun keeps the wait pending.
    return sync.hasEntry(din_) && sync.getEntry(din_).in_sync;
}

void network_assign_event::function() {
    Agent& agent = *Agent::instance();
    Core::EngineGuard guard(agent.engineLock());
    DME_NET assignment(din_);
    assignment.setTypeset(kAssignment);
    assignment.setOrigin(agent.getLocalStatus()->din);
    assignment.setSid(agent.getLocalStatus()->sid);
    agent.sendDME(&assignment);
    Network::last_assigment_time = agent.getLocalTimeMillis();
    // Keyed by din, so that negotiationCleanup can destroy it.
    Scheduler::scheduleEvent(std::make_unique<reset_event>(din_), reset_event::KIND, din_);
}
