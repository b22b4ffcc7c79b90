// IProtocol: how the engine codes the messages of one channel: frames read from and written
// to a driver sub-channel. ProtoORVOFIXHBV3 is the one frame format nodes speak.
//
// Decoding never waits: a header or payload that has not fully arrived is kept as far as it
// came, and the next call goes on from there once more bytes have come in.
#pragma once

#include <cstdint>
#include <memory>

class DME;

// Frame format a node announces in its connection header.
enum protocol_t : uint8_t {
    PROTOCOL_ORVO_FIXHB_V3 = 3,
};

// The remote node's 32-bit feature word; a protocol only keeps a pointer to it.
using node_features_u = uint32_t;

class IProtocol {
public:
    // protocolDecodePayload's results: the payload was read completely; the message was
    // refused (its payload is skipped) or none is pending; the payload is still on its way.
    static constexpr int PAYLOAD_DECODED = 1;
    static constexpr int PAYLOAD_REFUSED = 0;
    static constexpr int PAYLOAD_INCOMPLETE = 2;

    virtual ~IProtocol() = default;
    virtual int protocolInit() = 0;
    virtual int protocolReset() = 0;
    // 1 when a complete header was read and decoded; its payload is then pending. 0 while no
    // complete header has come (what came is kept).
    virtual int protocolDecodeHeader() = 0;
    // PAYLOAD_DECODED, PAYLOAD_INCOMPLETE or PAYLOAD_REFUSED (above).
    virtual int protocolDecodePayload() = 0;
    // 1 when the whole frame was handed to the driver; the message stays the caller's.
    virtual int protocolEncode(DME* message) = 0;
    // The same for a message the caller gives up: on success the frame keeps it until it has
    // been written (its payload is then not copied); on failure it stays with the caller.
    virtual int protocolEncode(std::unique_ptr<DME>& message) = 0;
    // Gives up the message being received; the rest of its payload is skipped as it comes.
    virtual int protocolHalt() = 0;
    // The message last decoded; owned by the protocol and overwritten by the next header.
    virtual DME* takeDME() = 0;
};
