// ChannelContext: the engine's record of one channel to a remote node: the link and address
// it is reached at, the driver sub-channel carrying it, its frame protocol and how it performs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "api/orvo_types.h"
#include "drivers/URI.h"
#include "protocol/ProtoORVOFIXHBV3.h"

// Where an open channel's bytes go: the remote node, the driver (by identifier) and its
// sub-channel.
struct sub_channel_address_t {
    uint64_t din;
    uint32_t driver_id;
    int sub;
};

// The engine's side of a frame whose header has been handled while its payload is still
// arriving: where it goes once complete, and what is learnt from it then.
struct InboundFrame {
    enum Route : uint8_t { NONE, DELIVER, FORWARD, FORWARD_UNCOUNTED };
    Route route = NONE;
    uint64_t origin = 0;
    uint64_t delivery = 0;
    uint64_t destination = 0;  // as received
};

struct ChannelContext {
    ChannelContext(link_t channelLink, const URI& channelAddress) : link(channelLink), address(channelAddress) {}

    // Set for a channel the application mapped to an address; the engine opens those itself.
    uint32_t openMarker = 0;
    link_t link;
    URI address;
    // Null while the channel has no sub-channel.
    std::unique_ptr<sub_channel_address_t> subAddress;
    std::unique_ptr<ProtoORVOFIXHBV3> protocol;
    // Milliseconds; all ones after a failed open.
    uint32_t latency = 0;
    uint32_t latencyVariation = 0;
    // Local-clock milliseconds of the last message received on the channel.
    uint64_t lastReception = 0;
    InboundFrame inbound;
    // Nodes whose objects this channel brought in, while some of them wait to be pulled: the
    // channel's share of the receive budget.
    std::vector<uint64_t> budgetOrigins;
};
