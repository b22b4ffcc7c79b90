/*
 * Sets up the process-wide agent for engine tests and adds shortcuts for mapping remote nodes,
 * mapping a listening raw peer, and asking which channel the engine would use for a node.
 */
#include "support/EngineNode.h"

#include "agent/Network.h"
#include "drivers/URI.h"
#include "nodes/OrvoNode.h"
#include "protocol/ChannelContext.h"
#include "support/SocketTools.h"

EngineNode::EngineNode(bool withDriver) : agent(*Agent::instance()), api(&events) {
    // ready stays false once any setup step fails, and the later steps are then skipped.
    ready = api.doInit(SID_USER, DIN_USER) == ERROR_NONE;
    if (withDriver) {
        port = freeLoopbackPort();
        std::string address = "127.0.0.1:" + std::to_string(port);
        ready = ready && api.enableDriver(_LINK_INET4, address.c_str()) == ERROR_NONE;
        // The driver just enabled is taken to be the last one in the agent's list; the id is -1
        // when setup failed.
        driverId = ready ? agent.drivers().getDrivers().back().identifier : -1;
    }
}

// Reinitialises the core with the SID changed by a fixed bit pattern and with the same DIN.
void EngineNode::enterNetworkMode() { agent.coreInit(sid() | 0x5A5A5ull, din()); }

OrvoNode* EngineNode::map(uint64_t din, const std::string& address) {
    api.map(din, _LINK_INET4, address.c_str());
    return agent.getNode(din);
}

RawPeer EngineNode::mapListeningPeer(uint64_t din) {
    RawPeer peer = RawPeer::listenOnLoopback();
    map(din, peer.address());
    return peer;
}

ChannelContext* EngineNode::bestChannel(uint64_t din) {
    // The engine lock is held while the node record and the channel table are read, so an engine
    // step cannot change them in between.
    Core::EngineGuard guard(agent.engineLock());
    OrvoNode* node = agent.getNode(din);
    // A node that is not mapped and a node with no channel both give nullptr.
    unsigned short index = node == nullptr ? OrvoNode::NO_CHANNEL : node->getBestChannel();
    return index == OrvoNode::NO_CHANNEL ? nullptr : agent.channels().get(index);
}
