// The assignment of a network to a locked joining node, and the joining node's answer that
// completes the negotiation on the master.
#include "agent/Agent.h"
#include "agent/FormationHandlers.h"
#include "agent/Network.h"
#include "messages/DME_NET.h"
#include "runtime/Scheduler.h"

namespace {

constexpr unsigned short kAccessAnswer = 0x800F;
constexpr int kJoinedKind = 2;  // the lock of the joining node and the master's last wait
// Where a join request's broadcast leaves the wait that puts the node's trust back.
constexpr scheduler_event kTrustRestoreKind = 1;
constexpr unsigned long long kDiscoveryTrustKey = 512;
constexpr uint64_t kSidReservedBits = 0xFull << 44;

uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value); }

// The DIN the assignment gives: the user part above the master's timestamp.
uint64_t assignedDin(uint64_t userPart, uint64_t timestamp) {
    return ((userPart << 16 | timestamp >> 32) << 32) | low32(timestamp);
}

// Records of the joined node under an earlier DIN (an earlier membership) give way to the
// new one, so that its number names one node only.
void forgetEarlierRecords(Agent& agent, unsigned long long joined) {
    Vector<node_network_info_t> known = agent.nodes().getNodesList();
    for (const node_network_info_t& entry : known) {
        if (entry.din != joined && Network::userPart(entry.din) == Network::userPart(joined)) {
            agent.removeNode(entry.din);
        }
    }
}

// The temporal part the assignment's stamp gives, kept apart from the network's own: a node
// assigned within the millisecond its master created the network would otherwise share the
// master's temporal part and pass for the master (SID and DIN temporal parts equal).
uint64_t memberTimestamp(uint64_t timestamp, uint64_t sid) {
    return Network::temporalPart(timestamp ^ sid) == 0 ? timestamp + 1 : timestamp;
}

}  // namespace

uint16_t deriveUserPart(uint32_t networkClock, uint32_t powerOn, uint32_t sid) {
    uint32_t mixed = sid ^ powerOn;
    uint32_t value = networkClock ^ (mixed & 0xFFFFu) ^ ((mixed & 0x000F00FFu) + powerOn) ^ sid;
    return static_cast<uint16_t>(~value);
}

void processNetworkAccessRequest(Agent& agent, DME_NET* m, unsigned long long) {
    Core::EngineGuard guard(agent.engineLock());
    node_info_t& status = *agent.getLocalStatus();
    const unsigned long long master = m->getOrigin();
    // Only the master that locked this node assigns it a network.
    if (Network::hasTemporalPart(status.sid) || !Network::network_in_negotiation ||
        !Network::node_requested_network || Network::userPart(master) != Network::userPart(Network::din_in_processing)) {
        return;
    }
    agent.nodes().changeNodeDin(Network::din_in_processing, master);

    const uint64_t previousSid = status.sid;
    const uint64_t previousDin = status.din;
    uint64_t user = Network::userPart(status.din);
    if (user == 0) {
        user = deriveUserPart(low32(agent.getLocalTimeMillisSynced()), low32(status.power_on_time), low32(m->getSid()));
    }
    const uint64_t timestamp = m->getTimestamp();
    if (timestamp != 0) {
        uint64_t sid = (m->getSid() != 0 ? m->getSid() : status.sid) & ~kSidReservedBits;
        uint64_t din = assignedDin(user, memberTimestamp(timestamp, sid));
        if (agent.changeIdentity(sid, din) == ERROR_NONE && !agent.nodes().isKnown(status.din)) {
            agent.nodes().addNode(status.din);
        }
    }

    m->setOrigin(status.din);
    m->setDestinationDin(master);
    m->setTypeset(kAccessAnswer);
    if (agent.sendDME(m) != ERROR_NONE) {
        // The master never learns of the new identity: the node does not keep it.
        agent.changeIdentity(previousSid, previousDin);
        return;
    }
    Network::join_request_expiry = 0;
    // Joined, the node stops letting anyone in and has its own trust back now: left to its
    // time-out, the restore would also undo any level the application sets once it has joined.
    Scheduler::destroyEvent(kTrustRestoreKind, kDiscoveryTrustKey);
    agent.sendNodeFeatures(master);
    Scheduler::triggerEvents(kJoinedKind);
    agent.triggerEvent(EVENT_DIN_ACCEPTED, master, 0, 0);
    agent.triggerEvent(EVENT_NODE_CONNECTED_TO_NETWORK, status.sid, status.din, 0);
}

void processNetworkAccessResponse(Agent& agent, DME_NET* m, unsigned long long) {
    Core::EngineGuard guard(agent.engineLock());
    const unsigned long long previous = Network::din_in_processing;
    const unsigned long long joined = m->getOrigin();
    // Only the answer of the node this master is assigning its network to.
    if (!Network::network_in_negotiation || Network::node_requested_network || previous == 0 ||
        (Network::userPart(previous) != 0 && Network::userPart(previous) != Network::userPart(joined))) {
        return;
    }
    agent.timeSync().moveEntry(previous, joined);
    agent.nodes().changeNodeDin(previous, joined);
    forgetEarlierRecords(agent, joined);
    Network::clearNegotiation();
    Scheduler::triggerEvents(kJoinedKind);
    const node_info_t& status = *agent.getLocalStatus();
    agent.triggerEvent(EVENT_DIN_ACCEPTED, joined, 0, 0);
    agent.triggerEvent(EVENT_NODE_CONNECTED_TO_NETWORK, status.sid, status.din, 0);
}
