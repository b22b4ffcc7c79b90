// PeerCounters: what the engine counts for each remote node as objects pass (in and out,
// retries, given up by reason), kept by the node's number so that the counts survive a node
// taking its network DIN. Guarded by the engine lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <unordered_map>

#include "api/delivery_failure.h"
#include "api/peer_statistics.h"

class PeerCounters {
public:
    void received(uint64_t din, uint64_t bytes);
    void sent(uint64_t din, uint64_t bytes);
    // An object counted as sent went back to the queue: its connection had not written it.
    void unsent(uint64_t din, uint64_t bytes);
    void retried(uint64_t din);
    void gaveUp(uint64_t din, delivery_failure_t reason);
    // The counts of din's number (all zero when nothing passed).
    peer_traffic_t of(uint64_t din) const;
    size_t size() const { return counts_.size(); }
    // Drops the counts of every number keep() refuses (nodes no longer known).
    template <typename Keep>
    void prune(Keep keep);

private:
    peer_traffic_t& entry(uint64_t din);

    std::unordered_map<uint64_t, peer_traffic_t> counts_;
    // The last entry counted: objects come in runs for one node, and a look-up in the map
    // costs more than the count. Entries keep their address until erased.
    uint64_t lastNumber_ = 0;
    peer_traffic_t* last_ = nullptr;
};

template <typename Keep>
void PeerCounters::prune(Keep keep) {
    last_ = nullptr;
    for (auto it = counts_.begin(); it != counts_.end();) {
        it = keep(it->first) ? std::next(it) : counts_.erase(it);
    }
}

// The count of one reason in a record of counts by reason (delivery or peer figures).
template <typename Counts>
uint64_t& countOfReason(Counts& counts, delivery_failure_t reason) {
    switch (reason) {
        case DELIVERY_RETRIES_EXHAUSTED:
            return counts.retries_exhausted;
        case DELIVERY_NODE_REMOVED:
            return counts.node_removed;
        case DELIVERY_ENGINE_STOPPED:
            return counts.engine_stopped;
        case DELIVERY_CONNECTION_LOST:
            return counts.connection_lost;
        case DELIVERY_NETWORK_LEFT:
            break;
    }
    return counts.network_left;
}
