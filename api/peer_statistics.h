// What a node can tell about each remote node it knows and about itself: how it is reached,
// how its clock agrees, what went each way, what waits and what was given up. Figures are
// taken at one moment under the engine lock; counts run since the process started.
#pragma once

#include <cstdint>
#include <vector>

// How a remote node is reached.
enum peer_link_state_t : int {
    PEER_DISCONNECTED = 0,  // no connection of its own and no route through another node
    PEER_CONNECTED = 1,     // at least one connection of its own is open
    PEER_ROUTED = 2,        // reached through a neighbour (a route learnt by locate or fetch-all)
};

// Where the clock exchange with a remote node stands.
enum peer_clock_state_t : int {
    PEER_CLOCK_NONE = 0,      // no exchange yet, or the last one failed
    PEER_CLOCK_SYNCING = 1,   // an exchange is under way
    PEER_CLOCK_IN_SYNC = 2,   // the last exchange agreed
    PEER_CLOCK_CORRECTED = 3, // the offset was corrected once, the exchange did not end in agreement
};

// What passed between the node and one remote node, counted as it passed.
struct peer_traffic_t {
    // The application's data objects (and their payload bytes) received from it, and handed
    // to a connection for it.
    uint64_t objects_in = 0;
    uint64_t bytes_in = 0;
    uint64_t objects_out = 0;
    uint64_t bytes_out = 0;
    // Tries spent again on objects for it: after a failed send, a connection lost before the
    // object was written, or a clock exchange started for it.
    uint64_t retries = 0;
    // The application's objects for it that were given up, by reason (api/delivery_failure.h).
    uint64_t given_up = 0;
    uint64_t retries_exhausted = 0;
    uint64_t node_removed = 0;
    uint64_t engine_stopped = 0;
    uint64_t connection_lost = 0;
    uint64_t network_left = 0;
};

struct peer_statistics_t : peer_traffic_t {
    uint64_t din = 0;
    peer_link_state_t state = PEER_DISCONNECTED;
    uint32_t connections = 0;  // open connections of its own
    uint64_t via = 0;          // the neighbour it is reached through when routed, else 0
    bool master = false;       // the master of this node's network
    // Round trip estimated as twice the one-way delay its channel measured on the last
    // message received (clocks in agreement), and how much that delay varies; -1: not measured.
    int64_t round_trip_ms = -1;
    int64_t latency_variation_ms = -1;
    int64_t clock_offset_ms = 0;  // added to the local clock gives the node's clock
    peer_clock_state_t clock = PEER_CLOCK_NONE;
    uint32_t queued = 0;  // messages for it waiting in the send queue
    int64_t last_heard_ms = -1;  // milliseconds since its last message; -1: never heard
};

struct network_statistics_t {
    uint64_t din = 0;
    uint64_t sid = 0;
    bool master = false;  // this node is the master of its network
    uint64_t uptime_ms = 0;
    uint32_t connections_used = 0;      // open connections to other nodes
    uint32_t connections_capacity = 0;  // what the drivers can hold at once
    // Budgets in bytes: objects waiting to be sent, and objects waiting to be pulled.
    uint32_t tx_budget_used = 0;
    uint32_t tx_budget_size = 0;
    uint32_t rx_budget_used = 0;
    uint32_t rx_budget_size = 0;
    uint64_t events_delivered = 0;  // calls of the application's event handler
    std::vector<peer_statistics_t> peers;  // in order of DIN
};
