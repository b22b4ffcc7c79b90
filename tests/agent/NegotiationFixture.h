// NegotiationFixture: the process's node (an IPv4 driver on loopback, node 2 of network 1)
// for tests of the lock and assignment exchanges, with raw sockets playing the other node.
// Every test starts and ends without negotiation state or pending timed events.
#pragma once

#include <gtest/gtest.h>

#include "agent/Agent.h"
#include "agent/Network.h"
#include "messages/DME_LCK.h"
#include "messages/DME_NET.h"
#include "runtime/Scheduler.h"
#include "support/EngineNode.h"
#include "support/RawPeer.h"

class NegotiationFixture : public ::testing::Test {
protected:
    static constexpr auto kQuiet = std::chrono::milliseconds(300);

    void SetUp() override {
        forgetNegotiation();
        ASSERT_TRUE(node.ready);
        node.agent.getLocalStatus()->accept_request_policy = trust_mapped_and_same_network;
    }
    void TearDown() override { forgetNegotiation(); }

    static void forgetNegotiation() {
        Scheduler::clear();
        Network::clearNegotiation();
        Network::join_request_expiry = 0;
        Network::last_assigment_time = 0;
    }

    // Hands a message to the node the way its receive path does.
    void deliver(DME& message) {
        Core::EngineGuard guard(node.agent.engineLock());
        node.agent.parseDME(&message);
    }

    static DME_LCK lockRequest(unsigned long long master, unsigned long long destination, const std::string& address) {
        DME_LCK lock(destination);
        lock.setTypeset(DME_LCK::TYPESET_REQUEST);
        lock.setOrigin(master);
        lock.setPayload(address.c_str(), static_cast<unsigned>(address.size()));
        return lock;
    }

    static DME_NET networkMessage(unsigned short typeset, unsigned long long origin, unsigned long long destination,
                                  unsigned long long sid, unsigned long long timestamp) {
        DME_NET message(destination);
        message.setTypeset(typeset);
        message.setOrigin(origin);
        message.setSid(sid);
        message.setTimestamp(timestamp);
        return message;
    }

    // The next frame of the typeset the node sends to the peer, accepting the peer's channel
    // first when the node has not opened it yet.
    static ReceivedFrame frameAt(RawPeer& peer, unsigned short typeset, bool opensChannel) {
        if (opensChannel && (!peer.accept() || !peer.receiveHeader())) {
            return {};
        }
        return peer.receiveFrameOf(typeset);
    }

    const node_info_t& status() { return *node.agent.getLocalStatus(); }

    EngineNode node;
};
