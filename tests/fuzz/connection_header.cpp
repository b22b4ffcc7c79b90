// Fuzz target: the check of the connection header a node makes when a peer connects.
//
// Input: one byte of node settings (accept policy, lock, a mapped peer), then the bytes the
// peer sends first (at most two headers' worth). They go over a real loopback connection to
// the node's IPv4 driver and the engine is asked to accept it. Whatever the bytes, the engine
// must refuse a header that is short or fails its checksum without learning anything from
// it, and accept only a sound one, whose node it then knows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FuzzInput.h"
#include "FuzzNode.h"
#include "core/AuthHeader.h"
#include "drivers/URI.h"
#include "nodes/NodesMap.h"
#include "protocol/ChannelPool.h"
#include "support/RawPeer.h"
#include "support/SocketTools.h"

namespace {

constexpr size_t kMaxSent = 2 * AUTH_HEADER_SIZE;
constexpr unsigned long long kMappedPeer = (7ull << 48) | 0x123;

const accept_request_policy_t kPolicies[] = {trust_none, trust_mapped_only, trust_mapped_and_same_network,
                                             trust_mapped_and_routed, trust_all};

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Fixture {
    FuzzNode node{true};
    RawPeer peer = RawPeer::listenOnLoopback();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    FuzzNode& node = fixture.node;
    if (size > 1 + kMaxSent) {
        return -1;
    }
    FuzzInput input(data, size);
    uint8_t settings = input.byte();
    std::vector<uint8_t> sent = input.rest();

    node.api.setAcceptRequestsLevel(kPolicies[settings % 5]);
    node.agent.getLocalStatus()->lock = (settings >> 3) & 1;
    if (settings & 0x10) {
        node.api.map(kMappedPeer, _LINK_INET4, "127.0.0.1:1");
    }

    // The node's driver holds the connection's near end: what the peer sends is what the
    // engine reads from that sub-channel.
    IDriver* driver = node.agent.drivers().getDriver(node.driverId);
    URI peerAddress(_LINK_INET4, fixture.peer.address().c_str());
    int sub = -1;
    if (driver->open_sub(&peerAddress, sub) != 0 || !fixture.peer.accept() || !fixture.peer.send(sent) ||
        !waitUntil([&] { return driver->rx_data_ready(sub) >= static_cast<int>(sent.size()); })) {
        fail("no loopback connection to the node");
    }

    size_t nodesBefore = node.agent.nodes().size();
    uint32_t channelsBefore = node.agent.channels().size();
    int result = node.agent.incomingRequest(node.driverId, sub);

    bool whole = sent.size() >= AUTH_HEADER_SIZE;
    bool sound = whole && auth_header_t::verify(sent.data());
    if (!sound && (result == 0 || node.agent.nodes().size() != nodesBefore ||
                   node.agent.channels().size() != channelsBefore)) {
        fail("a short or damaged connection header was taken");
    }
    if (result == 0) {
        auth_header_t header = auth_header_t::decode(sent.data());
        if (header.protocol != AUTH_PROTOCOL_FIXHBV3 ||
            (!node.agent.nodes().isKnown(header.din) && !node.agent.isKnownNode(header.din))) {
            fail("a connection was accepted for a node the engine does not know");
        }
    }
    driver->close_sub(sub);
    fixture.peer.hangUp();
    return 0;
}
