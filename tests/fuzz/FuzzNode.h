// FuzzNode: the process's node agent as the agent-level fuzz targets use it: identity,
// optionally one IPv4 driver on a free loopback port, and a little state for inputs to disturb.
#pragma once

#include <cstdint>
#include <string>

#include "agent/Agent.h"
#include "api/OrvoAPI.h"

class FuzzNode {
public:
    static constexpr unsigned long long SID_USER = 1;
    static constexpr unsigned long long DIN_USER = 2;
    static constexpr unsigned long long PEER_A = (7ull << 48) | 0x123;
    static constexpr unsigned long long PEER_B = 8ull << 48;

    explicit FuzzNode(bool withDriver);

    // Maps two peers and queues a data object for one: state for an input to disturb.
    void populate();

    Agent& agent;
    OrvoAPI api;
    std::string address;  // the driver's; empty without one
    int driverId = -1;
};
