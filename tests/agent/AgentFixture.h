// AgentFixture: the process's node agent set up as node 1 of network 1, with node 2 mapped
// (without an address) and every event recorded; and helpers that build the messages a
// remote node would send it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/Agent.h"
#include "agent/Network.h"
#include "api/IOrvoApiEvent.h"
#include "messages/DME_USR.h"

// Every event as "name arg arg ...", in the order raised.
class RecordingEvents : public IOrvoApiEvent {
public:
    void dinAccepted(unsigned long long din) override { add("dinAccepted " + std::to_string(din)); }
    void ddoReceived(int size, unsigned short typeset, unsigned long long origin) override {
        add("ddoReceived " + std::to_string(size) + " " + std::to_string(typeset) + " " + std::to_string(origin));
    }
    void frisbeeReceived(unsigned long long din) override { add("frisbeeReceived " + std::to_string(din)); }
    void nodeStateReceived(unsigned long long din) override { add("nodeStateReceived " + std::to_string(din)); }
    void atsSyncCompleted(unsigned long long din) override { add("atsSyncCompleted " + std::to_string(din)); }
    void frisbeeDperfCompleted(unsigned long long din, unsigned int, unsigned int) override {
        add("frisbeeDperfCompleted " + std::to_string(din));
    }
    void networkDiscovered(unsigned long long din, unsigned long long, link_t) override {
        add("networkDiscovered " + std::to_string(din));
    }
    void nodeConnectedToNetwork(unsigned long long, unsigned long long din) override {
        add("nodeConnectedToNetwork " + std::to_string(din));
    }
    void streamInfoReceived(unsigned long long din, stream_type, unsigned int) override {
        add("streamInfoReceived " + std::to_string(din));
    }

    std::vector<std::string> events;

private:
    void add(const std::string& event) { events.push_back(event); }
};

constexpr unsigned long long LOCAL_DIN = 1ull << 48;
constexpr unsigned long long PEER_DIN = 2ull << 48;
constexpr unsigned long long STRANGER_DIN = 9ull << 48;

class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(agent.initialize_user_part(1, 1), ERROR_NONE);
        ASSERT_EQ(agent.addNode(PEER_DIN), ERROR_NONE);
        agent.setEventDispatcher(&events);
    }

    void TearDown() override {
        agent.setEventDispatcher(nullptr);
        Network::clearNegotiation();
    }

    // Hands a received message to the agent the way the receive path does.
    int receive(DME& message) {
        Core::EngineGuard guard(agent.engineLock());
        return agent.parseDME(&message);
    }

    long long stat(syscode_t code) { return agent.getMonitor().getStatistic(code); }

    Agent& agent = *Agent::instance();
    RecordingEvents events;
};

// A user-data message (or a system message carried as one) from origin to this node.
inline DME_USR userMessage(unsigned long long origin, unsigned short typeset, const std::vector<uint8_t>& payload,
                           unsigned long long destination = LOCAL_DIN) {
    DME_USR message(destination, typeset);
    message.setOrigin(origin);
    message.setPayload(payload.data(), static_cast<unsigned>(payload.size()));
    return message;
}
