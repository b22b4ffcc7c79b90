// The facade's operations over several hops: locating a node and listing a network's nodes.
#include "agent/Agent.h"
#include "agent/Network.h"
#include "api/OrvoAPI.h"

namespace {

// Each call reaches the same Agent singleton as the main facade file.
Agent& agent() { return *Agent::instance(); }

// The local DIN, or its number alone.
bool namesThisNode(unsigned long long din) {
    Core::EngineGuard guard(agent().engineLock());
    unsigned long long local = agent().getLocalStatus()->din;
    // A value below 2^32 also matches when it equals the user part of the local DIN, so a short
    // form of this node's number counts as this node.
    return din == local || (din < (1ull << 32) && din == Network::userPart(local));
}

}  // namespace

Vector<unsigned long long> OrvoAPI::getAllNodes(unsigned long long sid) { return agent().fetchAllNodes(sid); }

Vector<unsigned long long> OrvoAPI::getAllNodes(unsigned long long sid, const std::function<bool()>& keepWaiting) {
    return agent().fetchAllNodes(sid, keepWaiting);
}

orvo_error_t OrvoAPI::locate(unsigned long long din, int timeout, int ttl) {
    // An empty std::function is passed, so the wait is never ended early.
    return locate(din, timeout, ttl, std::function<bool()>());
}

orvo_error_t OrvoAPI::locate(unsigned long long din, int timeout, int ttl,
                             const std::function<bool()>& keepWaiting) {
    // Locating this node succeeds at once, and the agent's locate is not called.
    if (namesThisNode(din)) {
        return ERROR_NONE;
    }
    // The DIN is completed before the search starts.
    return agent().locate(compleate_din(din), timeout, ttl, keepWaiting);
}

orvo_error_t OrvoAPI::locate(feature_t, int, int) { return ERROR_NOT_IMPLEMENTED; }

locate_result_t OrvoAPI::getLocateResult() const { return agent().getLocateResult(); }
