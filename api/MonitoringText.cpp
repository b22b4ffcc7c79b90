// Renders the node's figures for scrapers and dashboards. Metric names follow Prometheus'
// conventions: an orvo_ prefix, base units (seconds, bytes), counters ending in _total, one
// label per remote node (din) and per reason.
#include "api/MonitoringText.h"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// One table drives both formats: each reason pairs its label value with the matching counter in
// the peer record and in the delivery record.
struct Reason {
    const char* name;
    uint64_t peer_traffic_t::*peer;
    uint64_t delivery_statistics_t::*delivery;
};

// This order is the order of the samples and of the JSON keys.
const Reason kReasons[] = {
    {"retries_exhausted", &peer_statistics_t::retries_exhausted, &delivery_statistics_t::retries_exhausted},
    {"node_removed", &peer_statistics_t::node_removed, &delivery_statistics_t::node_removed},
    {"engine_stopped", &peer_statistics_t::engine_stopped, &delivery_statistics_t::engine_stopped},
    {"connection_lost", &peer_statistics_t::connection_lost, &delivery_statistics_t::connection_lost},
    {"network_left", &peer_statistics_t::network_left, &delivery_statistics_t::network_left},
};

// %.17g prints enough digits for the text to parse back to the same double, such as 0.1 as
// 0.10000000000000001.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string number(uint64_t value) { return std::to_string(value); }

// One metric family: its HELP and TYPE lines, then its samples.
class Family {
public:
    // The HELP and TYPE lines are written as soon as a Family is built, so a family appears even
    // without samples, such as a peer family when there are no peers.
    Family(std::string& out, const char* name, const char* type, const char* help) : out_(out), name_(name) {
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }

    template <typename Value>
    void sample(const std::string& labels, Value value) {
        // Empty labels give a bare name; otherwise they are wrapped in braces, so budget="tx" and
        // 512 become orvo_node_budget_used_bytes{budget="tx"} 512.
        out_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + number(value) + "\n";
    }

private:
    // A Family writes into the caller's string, which must outlive it.
    std::string& out_;
    std::string name_;
};

std::string dinLabel(const peer_statistics_t& peer) { return "din=\"" + idLabel(peer.din) + "\""; }

// 1500 ms becomes 1.5.
double seconds(int64_t millis) { return static_cast<double>(millis) / 1000.0; }

void renderNode(std::string& out, const network_statistics_t& n) {
    // A temporary Family writes its header, takes its one sample and is gone at the end of the
    // statement.
    Family(out, "orvo_node_info", "gauge", "The node's identity (always 1).")
        .sample("din=\"" + idLabel(n.din) + "\",sid=\"" + idLabel(n.sid) + "\"", uint64_t{1});
    Family(out, "orvo_node_master", "gauge", "1 when this node is the master of its network.")
        .sample("", uint64_t{n.master ? 1u : 0u});
    Family(out, "orvo_node_uptime_seconds", "gauge", "Time since the node was started.")
        .sample("", static_cast<double>(n.uptime_ms) / 1000.0);
    Family(out, "orvo_node_connections", "gauge", "Open connections to other nodes.")
        .sample("", uint64_t{n.connections_used});
    Family(out, "orvo_node_connections_max", "gauge", "Connections the node's drivers can hold at once.")
        .sample("", uint64_t{n.connections_capacity});
    Family used(out, "orvo_node_budget_used_bytes", "gauge",
                "Bytes held in a budget: tx, objects waiting to be sent; rx, objects waiting to be pulled.");
    used.sample("budget=\"tx\"", uint64_t{n.tx_budget_used});
    used.sample("budget=\"rx\"", uint64_t{n.rx_budget_used});
    Family size(out, "orvo_node_budget_size_bytes", "gauge", "Size of a budget.");
    size.sample("budget=\"tx\"", uint64_t{n.tx_budget_size});
    size.sample("budget=\"rx\"", uint64_t{n.rx_budget_size});
    Family(out, "orvo_node_events_delivered_total", "counter", "Calls of the application's event handler.")
        .sample("", n.events_delivered);
}

void renderDelivery(std::string& out, const delivery_statistics_t& d) {
    Family(out, "orvo_delivery_sent_total", "counter", "The application's objects handed to a connection.")
        .sample("", d.sent);
    Family givenUp(out, "orvo_delivery_given_up_total", "counter", "The application's objects given up, by reason.");
    // Every reason gets a sample, including those still at zero.
    for (const Reason& reason : kReasons) {
        givenUp.sample(std::string("reason=\"") + reason.name + "\"", d.*reason.delivery);
    }
}

// A family with one sample per peer that has the figure.
template <typename Value, typename Get>
void perPeer(std::string& out, const network_statistics_t& n, const char* name, const char* type, const char* help,
             Get get) {
    Family family(out, name, type, help);
    for (const peer_statistics_t& peer : n.peers) {
        // get fills value and returns whether the peer has the figure; peers without it get no
        // sample.
        Value value;
        if (get(peer, value)) {
            family.sample(dinLabel(peer), value);
        }
    }
}

template <typename Value, typename Record>
void perPeerField(std::string& out, const network_statistics_t& n, const char* name, const char* type,
                  const char* help, Value Record::*field) {
    // Every peer gets a sample; the field is cast to uint64_t, so a true master flag becomes 1.
    perPeer<uint64_t>(out, n, name, type, help, [field](const peer_statistics_t& p, uint64_t& v) {
        v = static_cast<uint64_t>(p.*field);
        return true;
    });
}

void renderPeers(std::string& out, const network_statistics_t& n) {
    // Each family loops over all peers by itself, so each family's samples stay together as the
    // Prometheus text format requires, rather than grouped by peer.
    perPeerField(out, n, "orvo_peer_connections", "gauge", "Open connections of the remote node's own.",
                 &peer_statistics_t::connections);
    perPeer<uint64_t>(out, n, "orvo_peer_routed", "gauge", "1 when the remote node is reached through a neighbour.",
                      [](const peer_statistics_t& p, uint64_t& v) {
                          v = p.state == PEER_ROUTED ? 1 : 0;
                          return true;
                      });
    perPeerField(out, n, "orvo_peer_master", "gauge", "1 for the master of this node's network.",
                 &peer_statistics_t::master);
    perPeer<double>(out, n, "orvo_peer_rtt_seconds", "gauge",
                    "Round trip, twice the one-way delay the channel measured (absent until measured).",
                    [](const peer_statistics_t& p, double& v) {
                        v = seconds(p.round_trip_ms);
                        // A negative round trip means not yet measured, and that peer gets no
                        // sample.
                        return p.round_trip_ms >= 0;
                    });
    perPeer<double>(out, n, "orvo_peer_clock_offset_seconds", "gauge",
                    "Added to the local clock gives the remote node's clock.",
                    [](const peer_statistics_t& p, double& v) {
                        v = seconds(p.clock_offset_ms);
                        // Always present, and may be negative.
                        return true;
                    });
    perPeer<uint64_t>(out, n, "orvo_peer_clock_in_sync", "gauge", "1 when the last clock exchange agreed.",
                      [](const peer_statistics_t& p, uint64_t& v) {
                          v = p.clock == PEER_CLOCK_IN_SYNC ? 1 : 0;
                          return true;
                      });
    perPeerField(out, n, "orvo_peer_received_objects_total", "counter", "User data objects received from the node.",
                 &peer_statistics_t::objects_in);
    perPeerField(out, n, "orvo_peer_received_bytes_total", "counter", "Payload bytes received from the node.",
                 &peer_statistics_t::bytes_in);
    perPeerField(out, n, "orvo_peer_sent_objects_total", "counter",
                 "User data objects handed to a connection for the node.", &peer_statistics_t::objects_out);
    perPeerField(out, n, "orvo_peer_sent_bytes_total", "counter", "Payload bytes handed to a connection for the node.",
                 &peer_statistics_t::bytes_out);
    perPeerField(out, n, "orvo_peer_queued_messages", "gauge", "Messages for the node waiting in the send queue.",
                 &peer_statistics_t::queued);
    perPeerField(out, n, "orvo_peer_retries_total", "counter", "Tries spent again on objects for the node.",
                 &peer_statistics_t::retries);
    Family givenUp(out, "orvo_peer_given_up_total", "counter",
                   "The application's objects for the node given up, by reason.");
    // One sample for each peer and reason, labelled with both.
    for (const peer_statistics_t& peer : n.peers) {
        for (const Reason& reason : kReasons) {
            givenUp.sample(dinLabel(peer) + ",reason=\"" + reason.name + "\"", peer.*reason.peer);
        }
    }
    perPeer<double>(out, n, "orvo_peer_last_heard_seconds", "gauge",
                    "Time since the node's last message (absent until heard).",
                    [](const peer_statistics_t& p, double& v) {
                        v = seconds(p.last_heard_ms);
                        return p.last_heard_ms >= 0;
                    });
}

// A negative value, meaning not measured, becomes null instead of a number.
Json orNull(int64_t value) { return value < 0 ? Json() : Json(value); }

Json peerJson(const peer_statistics_t& p) {
    // ordered_json keeps this insertion order; the reason counters come after these keys and
    // last_heard_ms comes last.
    Json peer = {{"din", p.din},
                 {"state", peerLinkStateName(p.state)},
                 {"connections", p.connections},
                 {"via", p.via},
                 {"master", p.master},
                 {"round_trip_ms", orNull(p.round_trip_ms)},
                 {"latency_variation_ms", orNull(p.latency_variation_ms)},
                 {"clock_offset_ms", p.clock_offset_ms},
                 {"clock", peerClockStateName(p.clock)},
                 {"objects_in", p.objects_in},
                 {"bytes_in", p.bytes_in},
                 {"objects_out", p.objects_out},
                 {"bytes_out", p.bytes_out},
                 {"queued", p.queued},
                 {"retries", p.retries},
                 {"given_up", p.given_up}};
    for (const Reason& reason : kReasons) {
        peer[reason.name] = p.*reason.peer;
    }
    peer["last_heard_ms"] = orNull(p.last_heard_ms);
    return peer;
}

}  // namespace

const char* peerLinkStateName(peer_link_state_t state) {
    switch (state) {
        case PEER_CONNECTED:
            return "connected";
        case PEER_ROUTED:
            return "routed";
        case PEER_DISCONNECTED:
            break;
    }
    // Values outside the listed cases end up here as well, giving "disconnected".
    return "disconnected";
}

const char* peerClockStateName(peer_clock_state_t state) {
    switch (state) {
        case PEER_CLOCK_SYNCING:
            return "syncing";
        case PEER_CLOCK_IN_SYNC:
            return "in_sync";
        case PEER_CLOCK_CORRECTED:
            return "corrected";
        case PEER_CLOCK_NONE:
            break;
    }
    // As above, anything not listed is named "none".
    return "none";
}

std::string idLabel(unsigned long long id) {
    char text[24];
    // Always 16 zero-padded hex digits: 0x2a becomes "0x000000000000002a", 18 characters, within
    // the 24-byte buffer.
    std::snprintf(text, sizeof text, "0x%016llx", id);
    return text;
}

std::string prometheusText(const network_statistics_t& network, const delivery_statistics_t& delivery) {
    std::string out;
    // Node figures come first, then delivery, then the per-peer families.
    renderNode(out, network);
    renderDelivery(out, delivery);
    renderPeers(out, network);
    return out;
}

std::string statisticsJson(const network_statistics_t& n, const delivery_statistics_t& d) {
    Json node = {{"din", n.din},
                 {"sid", n.sid},
                 {"master", n.master},
                 {"uptime_ms", n.uptime_ms},
                 {"connections_used", n.connections_used},
                 {"connections_capacity", n.connections_capacity},
                 {"tx_budget_used", n.tx_budget_used},
                 {"tx_budget_size", n.tx_budget_size},
                 {"rx_budget_used", n.rx_budget_used},
                 {"rx_budget_size", n.rx_budget_size},
                 {"events_delivered", n.events_delivered}};
    // The total given_up sits next to the counts per reason added below.
    Json delivery = {{"sent", d.sent}, {"given_up", d.given_up}};
    for (const Reason& reason : kReasons) {
        delivery[reason.name] = d.*reason.delivery;
    }
    // Starting from an explicit array makes no peers show as [] rather than null.
    Json peers = Json::array();
    for (const peer_statistics_t& peer : n.peers) {
        peers.push_back(peerJson(peer));
    }
    // dump() with no indent gives the whole document on one line.
    return Json{{"node", node}, {"delivery", delivery}, {"peers", peers}}.dump();
}
