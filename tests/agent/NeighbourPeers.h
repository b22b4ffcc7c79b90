// NeighbourPeers: the process's node (threadless, trusting routed requests) with two raw
// peers that play its neighbours on either side: each is mapped and has connected to the
// node, so what the node sends it arrives on the peer's own connection, and what the peer
// writes there reaches the node. Used by the tests of flooded requests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "messages/DME_FTC.h"
#include "messages/DME_LCT.h"
#include "support/EngineNode.h"
#include "support/RawPeer.h"

constexpr unsigned long long kLeft = 5ull << 48;
constexpr unsigned long long kRight = 6ull << 48;
// A node behind the left neighbour, and one nobody knows.
constexpr unsigned long long kAsker = 9ull << 48;
constexpr unsigned long long kStranger = 8ull << 48;
constexpr auto kQuiet = std::chrono::milliseconds(300);

class NeighbourPeers : public ::testing::Test {
protected:
    void SetUp() override;

    // A neighbour at a mapped address (where nothing listens) that has dialled in.
    RawPeer dialIn(unsigned long long din);
    // Runs the node for a while (it has no threads of its own).
    void run(std::chrono::milliseconds span = kQuiet);
    // Runs the node until a frame of that typeset reaches the peer and reads it, skipping
    // others (null message when none came in time).
    ReceivedFrame expectFrom(RawPeer& peer, unsigned short typeset);
    // Makes din reachable through the channels of via, as a learnt route.
    void route(unsigned long long din, unsigned long long via);
    // Whether din's channels are exactly via's.
    bool routedThrough(unsigned long long din, unsigned long long via);

    EngineNode node;
    RawPeer left;
    RawPeer right;
};

DME_LCT locateMessage(unsigned short typeset, unsigned long long origin, unsigned long long destination,
                      unsigned long long requester, unsigned long long target, uint8_t ttl);
DME_FTC fetchMessage(unsigned short typeset, unsigned long long origin, unsigned long long destination,
                     unsigned long long requester, unsigned long long sid, uint8_t ttl, uint8_t id);
