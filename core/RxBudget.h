// RxBudget: the receive budget, what the objects waiting to be pulled hold of the node's
// receive buffer (payload plus RECEIVED_DDO_OVERHEAD each) with the payloads of objects still
// arriving, and the connections held back while it is full. Used under the engine lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class ChannelPool;
class DriversTab;
class Monitor;
class NodesMap;
struct ChannelContext;

class RxBudget {
public:
    static constexpr uint32_t RECEIVED_DDO_OVERHEAD = 40;
    // A connection by its driver's identifier and sub-channel.
    using Input = std::pair<unsigned, int>;

    // limit is the engine's option, read at each look.
    RxBudget(Monitor& monitor, const uint32_t& limit, ChannelPool& channels, NodesMap& nodes,
                  DriversTab& drivers)
        : monitor_(monitor), limit_(limit), channels_(channels), nodes_(nodes), drivers_(drivers) {}

    // An object filed from the channel being handled (null: none) charges that channel too.
    void charge(ChannelContext* receiving, unsigned long long origin, unsigned payloadSize);
    // True when this made room for connections held back.
    bool release(unsigned payloadSize);
    bool full();
    // At a frame boundary: true when the channel is held back (its driver stops reading it).
    bool holdAtFrame(ChannelContext& ctx);
    bool isHeld(const ChannelContext& ctx) const;
    bool anyHeld() const { return !held_.empty(); }
    // The connection has gone.
    void forget(Input input);
    // Once there is room, the held-back connections in the order they are read again (they
    // take turns at going first); none while the budget is full.
    std::vector<Input> takeResumable();

private:
    // Whether the channel brought in objects still waiting to be pulled.
    bool holdsBudget(ChannelContext& ctx);

    Monitor& monitor_;
    const uint32_t& limit_;
    ChannelPool& channels_;
    NodesMap& nodes_;
    DriversTab& drivers_;
    std::vector<Input> held_;
    size_t resumeTurn_ = 0;
};
