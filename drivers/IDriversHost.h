// IDriversHost: what the driver table needs of the engine it serves for discovery: its lock,
// the local status record, registering a node heard on a link, raising an event, and
// assigning this node's network to a node whose join request was taken up.
#pragma once

#include "api/IOrvoApiEvent.h"
#include "api/orvo_types.h"

class URI;

class IDriversHost {
public:
    virtual ~IDriversHost() = default;

    // The engine lock (recursive), held around every use of the status record and the
    // negotiation state.
    virtual void lockEngine() = 0;
    virtual void unlockEngine() = 0;
    virtual node_info_t& localStatus() = 0;
    // Registers a node with the address it was heard from.
    virtual int addPeer(unsigned long long din, URI* uri) = 0;
    virtual int raiseEvent(orvo_events_t event, unsigned long long a, unsigned long long b, unsigned long long c) = 0;
    // Starts assigning this node's network to din, which asked to join it.
    virtual int assignNetwork(unsigned long long din) = 0;
};
