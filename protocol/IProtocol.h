// IProtocol: how the engine codes the messages of one channel: frames read from and written
// to a driver sub-channel. ProtoORVOFIXHBV3 is the one frame format nodes speak.
#pragma once

#include <cstdint>

class DME;

// Frame format a node announces in its connection header.
enum protocol_t : uint8_t {
    PROTOCOL_ORVO_FIXHB_V3 = 3,
};

// The remote node's 32-bit feature word; a protocol only keeps a pointer to it.
using node_features_u = uint32_t;

class IProtocol {
public:
    virtual ~IProtocol() = default;
    virtual int protocolInit() = 0;
    virtual int protocolReset() = 0;
    // 1 when a complete header was read and decoded; its payload is then pending.
    virtual int protocolDecodeHeader() = 0;
    // 1 when the pending payload was read completely.
    virtual int protocolDecodePayload() = 0;
    // 1 when the whole frame was written; the message stays the caller's.
    virtual int protocolEncode(DME* message) = 0;
    // Gives up the message being received.
    virtual int protocolHalt() = 0;
    // The message last decoded; owned by the protocol and overwritten by the next header.
    virtual DME* takeDME() = 0;
};
