// SyncEntry: what this node knows about one remote node's clock: the offset from the local
// clock, its smoothed error, and the state of the clock exchange with that node.
#pragma once

#include <cstdint>

struct SyncEntry {
    uint32_t state = 0;        // 2 once a clock message has been processed
    int64_t offset = 0;        // added to the local clock, in ms, gives the remote node's clock
    uint64_t epsilon = 0;      // smoothed error of the offset, in ms
    uint64_t last_delta = 0;   // last absolute difference seen on user data, in ms
    uint8_t attempts = 0;      // retries of the running exchange
    uint32_t max_delta = 1;    // largest absolute difference seen (low 32 bits); never 0
    bool running = false;      // an exchange with the node is in progress
    bool synced_once = false;  // the offset has been corrected at least once
    bool in_sync = false;      // the last exchange ended in agreement
};
