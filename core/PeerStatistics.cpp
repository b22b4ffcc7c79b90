// The engine's figures about each remote node it knows and about itself, gathered at one
// moment under the engine lock from the channels, the clock entries, the send queue and the
// per-node counts.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "messages/NetworkState.h"
#include "core/Core.h"
#include "drivers/IDriver.h"
#include "protocol/ChannelContext.h"

namespace {

// How the channel writes "not measured": all ones after a failed open, 127 while clocks
// disagree (a real 127 ms delay reads as not measured too).
constexpr uint32_t kLatencyFailedOpen = 0xFFFFFFFFu;
constexpr uint32_t kLatencyNotMeasured = 127;
// The first typeset that is not the application's: the ping answer, then system messages.
constexpr unsigned short kPingAnswer = 0x7FFF;

bool sameTemporalPart(uint64_t a, uint64_t b) {
    return Network::hasTemporalPart(a) && Network::temporalPart(a) == Network::temporalPart(b);
}

peer_clock_state_t clockState(const SyncEntry& entry) {
    if (entry.running) {
        return PEER_CLOCK_SYNCING;
    }
    if (entry.in_sync) {
        return PEER_CLOCK_IN_SYNC;
    }
    return entry.synced_once ? PEER_CLOCK_CORRECTED : PEER_CLOCK_NONE;
}

}  // namespace

bool Core::countedObject(const DME& dme) {
    return dme.getTypesetID() == DME_ID_USR && dme.getTypeset() < kPingAnswer;
}

PeerCounters& Core::peerCounters() {
    // Counts of nodes no longer known go once they outnumber the known ones by far.
    if (peerCounters_.size() > nodes_.size() + kSpareCountedPeers) {
        prunePeerCounters();
    }
    return peerCounters_;
}

void Core::prunePeerCounters() {
    std::unordered_set<uint64_t> known;
    nodes_.forEachNode([&](const OrvoNode& node) { known.insert(Network::userPart(node.getDin())); });
    peerCounters_.prune([&](uint64_t number) { return known.count(number) != 0; });
}

void Core::linkFigures(const OrvoNode& node, uint64_t now, peer_statistics_t& peer) {
    uint64_t heard = 0;
    for (uint32_t i = 0; i < node.getChannels().size(); ++i) {
        const ChannelContext* ctx = channels_.get(node.getChannels()[i]);
        if (ctx == nullptr) {
            continue;
        }
        if (ctx->subAddress && ctx->subAddress->din != node.getDin()) {
            peer.via = ctx->subAddress->din;  // a neighbour's connection
            continue;
        }
        heard = std::max(heard, ctx->lastReception);
        if (!ctx->subAddress) {
            continue;
        }
        ++peer.connections;
        if (ctx->lastReception != 0 && ctx->latency != kLatencyFailedOpen && ctx->latency != kLatencyNotMeasured) {
            peer.round_trip_ms = 2 * static_cast<int64_t>(ctx->latency);
            peer.latency_variation_ms = ctx->latencyVariation;
        }
    }
    peer.state = peer.connections > 0 ? PEER_CONNECTED : peer.via != 0 ? PEER_ROUTED : PEER_DISCONNECTED;
    if (peer.state != PEER_ROUTED) {
        peer.via = 0;
    }
    if (heard != 0) {
        peer.last_heard_ms = now > heard ? static_cast<int64_t>(now - heard) : 0;
    }
}

network_statistics_t Core::networkStatistics() {
    EngineGuard guard(engineLock_);
    network_statistics_t figures;
    uint64_t now = timeSync_.get_current_time_millis();
    figures.din = status_.din;
    figures.sid = status_.sid;
    figures.master = Network::isMasterNode(status_);
    figures.uptime_ms = now > status_.power_on_time ? now - status_.power_on_time : 0;
    Monitor& monitor = getMonitor();
    figures.tx_budget_used = static_cast<uint32_t>(monitor.getStatistic(_cor_tx_buffer_size));
    figures.tx_budget_size = options_.ddoTxBufferSize;
    figures.rx_budget_used = static_cast<uint32_t>(monitor.getStatistic(_cor_rx_buffer_size));
    figures.rx_budget_size = options_.ddoRxBufferSize;
    figures.events_delivered = eventsDelivered_.load();
    for (const DriverEntry& entry : drivers_.getDrivers()) {
        if (entry.driver && entry.driver->get_max_subs() > 0) {
            figures.connections_capacity += static_cast<uint32_t>(entry.driver->get_max_subs());
        }
    }
    prunePeerCounters();
    nodes_.forEachNode([&](const OrvoNode& node) {
        if (node.getDin() == status_.din) {
            return;  // the node's own loopback entry
        }
        peer_statistics_t peer;
        peer.din = node.getDin();
        peer.master = sameTemporalPart(status_.sid, peer.din) && !figures.master;
        linkFigures(node, now, peer);
        if (timeSync_.hasEntry(peer.din)) {
            SyncEntry entry = timeSync_.getEntry(peer.din);
            peer.clock_offset_ms = entry.offset;
            peer.clock = clockState(entry);
        }
        static_cast<peer_traffic_t&>(peer) = peerCounters_.of(peer.din);
        figures.connections_used += peer.connections;
        figures.peers.push_back(peer);
    });
    std::sort(figures.peers.begin(), figures.peers.end(),
              [](const peer_statistics_t& a, const peer_statistics_t& b) { return a.din < b.din; });
    std::unordered_map<uint64_t, peer_statistics_t*> byNumber;
    for (peer_statistics_t& peer : figures.peers) {
        byNumber[Network::userPart(peer.din)] = &peer;
    }
    forEachQueued([&](const DME& message) {
        auto found = byNumber.find(Network::userPart(message.getDestinationDin()));
        if (found != byNumber.end()) {
            ++found->second->queued;
        }
    });
    return figures;
}
