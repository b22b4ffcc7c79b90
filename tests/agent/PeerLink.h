// PeerLink: the process's node (stepped, no engine threads) with one remote node played by a
// raw socket that has connected to it, so every frame the node sends to that peer can be read
// back and every frame the peer sends is processed by the node's receive pass. The node is in
// a formed network, so data probes need no clock exchange first.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "messages/DME_STREAM.h"
#include "support/EngineNode.h"
#include "support/RawPeer.h"

constexpr unsigned long long LINK_PEER = 5ull << 48;
constexpr unsigned short kOpen = DME_STREAM::TYPESET_OPEN;
constexpr unsigned short kData = DME_STREAM::TYPESET_DATA;
constexpr unsigned short kAck = DME_STREAM::TYPESET_ACK;
constexpr unsigned short kClose = DME_STREAM::TYPESET_CLOSE;
constexpr auto LINK_QUIET = std::chrono::milliseconds(300);

class PeerLink : public ::testing::Test {
protected:
    void SetUp() override;

    // A stream message from the peer to the node.
    DME_STREAM fromPeer(unsigned short typeset, uint32_t id, uint32_t sequence,
                        const std::vector<uint8_t>& payload = {}) const;
    // Sends a frame from the peer and steps the node until the condition holds.
    template <class Condition>
    bool deliver(const DME& message, Condition condition) {
        return peer.sendFrame(message) && node.stepUntil(condition);
    }
    // Sends a frame from the peer and lets the node run a while (for messages that must
    // change nothing).
    void deliverAndSettle(const DME& message);
    // The next frame of that typeset the node sent to the peer (null message when none came).
    ReceivedFrame sent(unsigned short typeset, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Every frame the node sent to the peer until it fell quiet.
    std::vector<ReceivedFrame> allSent(std::chrono::milliseconds quiet = LINK_QUIET);

    EngineNode node;
    RawPeer peer;
};

// The stream fields of a frame that carried a stream message.
struct StreamFields {
    unsigned short typeset;
    uint32_t id;
    uint32_t sequence;
    std::vector<uint8_t> payload;
    bool operator==(const StreamFields& other) const {
        return typeset == other.typeset && id == other.id && sequence == other.sequence && payload == other.payload;
    }
};

StreamFields streamFields(const ReceivedFrame& frame);
// A stream message from the peer to the node with that DIN.
DME_STREAM streamFromPeer(unsigned long long nodeDin, unsigned short typeset, uint32_t id, uint32_t sequence,
                          const std::vector<uint8_t>& payload = {});
std::ostream& operator<<(std::ostream& out, const StreamFields& fields);
