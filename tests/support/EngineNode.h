// EngineNode: the process's node agent set up for engine tests: identity from user parts,
// optionally an IPv4 driver on a free loopback port, and a recording event handler. The
// node is stopped when the object goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "agent/Agent.h"
#include "api/OrvoAPI.h"
#include "support/RawPeer.h"
#include "support/RecordingApiEvent.h"

class EngineNode {
public:
    static constexpr uint64_t SID_USER = 1;
    static constexpr uint64_t DIN_USER = 2;

    explicit EngineNode(bool withDriver = true);

    uint64_t din() const { return agent.getLocalStatus()->din; }
    uint64_t sid() const { return agent.getLocalStatus()->sid; }
    IDriver* driver() const { return agent.drivers().getDriver(driverId); }
    // Gives the local SID a temporal part: the node then belongs to a formed network.
    void enterNetworkMode();
    // Maps a remote node at a loopback address and returns its record.
    OrvoNode* map(uint64_t din, const std::string& address);
    // Maps a remote node at a raw peer that listens for the channels the node opens to it.
    RawPeer mapListeningPeer(uint64_t din);
    // The channel the engine would send to that node on now.
    ChannelContext* bestChannel(uint64_t din);

    // Runs single engine steps until the condition holds (bounded); true when it did.
    template <class Condition>
    bool stepUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            agent.coreRun();
            if (condition()) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Agent& agent;
    RecordingApiEvent events;
    OrvoAPI api;  // stops the node when it goes
    int port = -1;
    int driverId = -1;
    bool ready = false;
};
