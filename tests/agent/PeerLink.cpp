/*
 * Builds the fixture. SetUp puts the stepped node in network mode, connects the raw peer as
 * LINK_PEER, waits for the node to accept it and drains the node's features frame. The helpers
 * then build stream messages for the node's DIN, send them from the peer and read back what the
 * node sent.
 */
#include "PeerLink.h"

#include <ostream>

namespace {

constexpr unsigned short kNodeFeatures = 0x8013;

}  // namespace

void PeerLink::SetUp() {
    ASSERT_TRUE(node.ready);
    node.enterNetworkMode();
    node.map(LINK_PEER, "127.0.0.1:1");  // reached over the connection the peer opens
    // Counted before connecting, so the wait below needs exactly one new acceptance, whatever
    // earlier events already hold.
    size_t accepted = node.events.count("dinAccepted");
    peer = RawPeer::connectTo(node.port);
    ASSERT_TRUE(peer.sendHeader(node.sid(), LINK_PEER));
    ASSERT_TRUE(node.stepUntil([&] { return node.events.count("dinAccepted") == accepted + 1; }));
    // The node answers a new peer with its features; taken here, so tests see their own frames.
    ASSERT_NE(peer.receiveFrameOf(kNodeFeatures).message, nullptr);
}

DME_STREAM PeerLink::fromPeer(unsigned short typeset, uint32_t id, uint32_t sequence,
                              const std::vector<uint8_t>& payload) const {
    return streamFromPeer(node.din(), typeset, id, sequence, payload);
}

DME_STREAM streamFromPeer(unsigned long long nodeDin, unsigned short typeset, uint32_t id, uint32_t sequence,
                          const std::vector<uint8_t>& payload) {
    DME_STREAM message;
    message.setTypeset(typeset);
    message.setOrigin(LINK_PEER);
    message.setDestinationDin(nodeDin);
    message.setStreamId(id);
    message.setSequence(sequence);
    // An empty payload leaves the message without one.
    if (!payload.empty()) {
        message.setPayload(payload.data(), static_cast<unsigned>(payload.size()));
    }
    return message;
}

void PeerLink::deliverAndSettle(const DME& message) {
    ASSERT_TRUE(peer.sendFrame(message));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    // The condition turns true only once 100 ms have passed, so the node keeps stepping for that
    // whole window.
    node.stepUntil([&] { return std::chrono::steady_clock::now() >= until; });
}

ReceivedFrame PeerLink::sent(unsigned short typeset, std::chrono::milliseconds limit) {
    return peer.receiveFrameOf(typeset, limit);
}

std::vector<ReceivedFrame> PeerLink::allSent(std::chrono::milliseconds quiet) {
    std::vector<ReceivedFrame> frames;
    for (;;) {
        ReceivedFrame frame = peer.receiveFrame(quiet);
        // A null message means nothing came within quiet, so a call always lasts at least that
        // long.
        if (!frame.message) {
            return frames;
        }
        frames.push_back(std::move(frame));
    }
}

StreamFields streamFields(const ReceivedFrame& frame) {
    const auto* stream = dynamic_cast<const DME_STREAM*>(frame.message.get());
    // A frame without a stream message yields zeros and no payload.
    if (stream == nullptr) {
        return {0, 0, 0, {}};
    }
    return {stream->getTypeset(), stream->getStreamId(), stream->getSequence(), frame.payload};
}

std::ostream& operator<<(std::ostream& out, const StreamFields& f) {
    // Back to decimal, so the id, the sequence and any later output on the stream are not printed
    // in hex.
    return out << "{typeset " << std::hex << f.typeset << std::dec << ", id " << f.id << ", seq " << f.sequence
               << ", " << f.payload.size() << " bytes}";
}
