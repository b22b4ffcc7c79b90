// What the node tells the application about the data objects it could not deliver: why one
// was given up, the handler that hears of each, and the counts of sent and given-up objects.
#pragma once

#include <cstdint>
#include <functional>

class DDO;

enum delivery_failure_t : int {
    // Every try allowed by the DDO policy and the retry option failed.
    DELIVERY_RETRIES_EXHAUSTED = 1,
    // The destination was removed from the node registry while the object waited.
    DELIVERY_NODE_REMOVED = 2,
    // The engine was stopped (doEnd, doReset, the facade destroyed) while the object waited.
    DELIVERY_ENGINE_STOPPED = 3,
    // Its connection failed before the object was written, and it had no try left.
    DELIVERY_CONNECTION_LOST = 4,
    // The node left its network while the object waited.
    DELIVERY_NETWORK_LEFT = 5,
};

// Counts of the application's own pushed objects since the process started. An object counts
// as sent once it is handed to a connection (or delivered to the node itself); one whose
// connection fails before writing it stops counting as sent.
struct delivery_statistics_t {
    uint64_t sent = 0;
    uint64_t given_up = 0;  // all reasons
    uint64_t retries_exhausted = 0;
    uint64_t node_removed = 0;
    uint64_t engine_stopped = 0;
    uint64_t connection_lost = 0;
    uint64_t network_left = 0;
};

// Called once for each given-up object with its destination DIN, the object itself (its
// typeset, origin, timestamp and payload tell the application which one it was) and the
// reason. It runs on the thread that gave the object up, never under the engine lock; it may
// call back into the node.
using delivery_failure_handler_t =
    std::function<void(unsigned long long din, const DDO& ddo, delivery_failure_t reason)>;

