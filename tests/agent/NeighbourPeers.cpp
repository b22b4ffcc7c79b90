/*
 * Sets up a node with two raw neighbours. SetUp maps each neighbour's DIN and has a raw peer
 * connect and send its header. It then waits until the node reports the DIN accepted and reads
 * away the feature frame, so later reads on that socket see only what the tests provoke. The node
 * has no threads, so every wait drives it with stepUntil. route and routedThrough work on the node
 * table under the engine lock. The two free functions build locate and fetch messages field by
 * field.
 */
#include "NeighbourPeers.h"

#include <algorithm>
#include <string>

#include "nodes/OrvoNode.h"
#include "support/SocketTools.h"

namespace {

// Typeset of the frame every connecting peer receives first; dialIn consumes it so that expectFrom
// starts after it.
constexpr unsigned short kNodeFeatures = 0x8013;

}  // namespace

void NeighbourPeers::SetUp() {
    ASSERT_TRUE(node.ready);
    // Set before any peer dials in, so the peers' own connections are already judged under this
    // level.
    node.api.setAcceptRequestsLevel(trust_mapped_and_routed_and_same_network);
    left = dialIn(kLeft);
    right = dialIn(kRight);
    ASSERT_TRUE(left.connected() && right.connected());
}

RawPeer NeighbourPeers::dialIn(unsigned long long din) {
    // The mapped address is a free loopback port where nothing listens, so the node reaches this
    // neighbour only over the connection the peer opens below.
    node.map(din, "127.0.0.1:" + std::to_string(freeLoopbackPort()));
    // Counts earlier acceptances so the wait needs exactly one more; without this, the second
    // dial-in would be satisfied by the first one's event.
    size_t accepted = node.events.count("dinAccepted");
    RawPeer peer = RawPeer::connectTo(node.port);
    EXPECT_TRUE(peer.sendHeader(node.sid(), din));
    EXPECT_TRUE(node.stepUntil([&] { return node.events.count("dinAccepted") == accepted + 1; }));
    // The node announces its features to every peer that connects.
    EXPECT_NE(peer.receiveFrameOf(kNodeFeatures).message, nullptr);
    return peer;
}

void NeighbourPeers::run(std::chrono::milliseconds span) {
    // The predicate never holds, so the node always runs for the whole span.
    node.stepUntil([] { return false; }, span);
}

ReceivedFrame NeighbourPeers::expectFrom(RawPeer& peer, unsigned short typeset) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed each pass from one 5-second deadline, so skipped frames
        // do not lengthen the total wait; a step that times out before a frame is readable returns
        // an empty frame.
        if (left.count() <= 0 || !node.stepUntil([&] { return peer.peekTypeset() >= 0; }, left)) {
            return ReceivedFrame();
        }
        ReceivedFrame frame = peer.receiveFrame();
        // A frame without a message is passed back as is so the caller sees the failure; frames of
        // other typesets are dropped and the loop reads on.
        if (!frame.message || frame.message->getTypeset() == typeset) {
            return frame;
        }
    }
}

void NeighbourPeers::route(unsigned long long din, unsigned long long via) {
    Core::EngineGuard guard(node.agent.engineLock());
    node.agent.nodes().mapToNode(din, via);
}

bool NeighbourPeers::routedThrough(unsigned long long din, unsigned long long via) {
    Core::EngineGuard guard(node.agent.engineLock());
    OrvoNode* routed = node.agent.getNode(din);
    OrvoNode* neighbour = node.agent.getNode(via);
    if (routed == nullptr || neighbour == nullptr) {
        return false;
    }
    const Vector<uint16_t>& a = routed->getChannels();
    const Vector<uint16_t>& b = neighbour->getChannels();
    // Routed means equal channel lists, element by element in the same order.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

DME_LCT locateMessage(unsigned short typeset, unsigned long long origin, unsigned long long destination,
                      unsigned long long requester, unsigned long long target, uint8_t ttl) {
    DME_LCT message(origin, ttl);
    message.setTypeset(typeset);
    message.setDestinationDin(destination);
    message.setRequester(requester);
    message.setTarget(target);
    return message;
}

DME_FTC fetchMessage(unsigned short typeset, unsigned long long origin, unsigned long long destination,
                     unsigned long long requester, unsigned long long sid, uint8_t ttl, uint8_t id) {
    DME_FTC message(origin, ttl);
    message.setTypeset(typeset);
    message.setDestinationDin(destination);
    message.setRequester(requester);
    message.setSid(sid);
    message.setRequestId(id);
    return message;
}
