// ChannelPool: the engine's list of channels. A channel's index in it is its identity for the
// rest of the node (remote-node records hold indexes), so contexts are only ever appended.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol/ChannelContext.h"
#include "protocol/IProtocol.h"
#include "runtime/Vector.h"

class DriversTab;
class OrvoNode;

class ChannelPool {
public:
    // 0xFFFF is the "no channel" index of node records, so it never names a context.
    static constexpr uint32_t MAX_CONTEXTS = 0xFFFF;

    explicit ChannelPool(DriversTab& drivers) : drivers_(drivers) {}
    ~ChannelPool();
    ChannelPool(const ChannelPool&) = delete;
    ChannelPool& operator=(const ChannelPool&) = delete;

    // A channel for a connection the driver with that identifier has accepted on sub: the
    // context joins the pool and the node's channel list. False, with nothing changed, for an
    // unknown protocol kind or driver, a null node or a full pool.
    bool createContext(OrvoNode* node, protocol_t kind, unsigned driverId, int sub);
    // Closes the context's sub-channel; the context keeps its place, protocol and address.
    bool closeContext(ChannelContext* context);
    // Whether some context has a sub-channel to that node on that driver.
    bool contextExists(unsigned long long din, unsigned driverId) const;

    // Takes the context (null keeps an empty slot); its index, or -1 when the pool is full.
    int append(std::unique_ptr<ChannelContext> context);
    uint32_t size() const { return contexts_.size(); }
    // Null for an index past the end or an empty slot.
    ChannelContext* get(uint32_t index) const;
    DriversTab& drivers() const { return drivers_; }

private:
    DriversTab& drivers_;
    Vector<ChannelContext*> contexts_;
};
