// DME_DSR: discovery request (0x8007), answer (0x8008) and join request (0x8009), sent in
// beacons or over a channel. Its header always names the local node as the sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/DME.h"
#include "messages/ShortPayload.h"

class DME_DSR : public DME {
public:
    static constexpr unsigned short TYPESET_REQUEST = 0x8007;
    static constexpr unsigned short TYPESET_ANSWER = 0x8008;
    static constexpr unsigned short TYPESET_JOIN = 0x8009;
    static constexpr int JOIN_HEADER_SIZE = 20;
    static constexpr int HEADER_SIZE = 26;

    DME_DSR() = default;
    explicit DME_DSR(unsigned short typeset) : DME(typeset) {}

    // Origin, SID, payload length and the auxiliary fields of the typeset set before.
    void decodeHeader(const unsigned char* header) override;
    // Writes the header and the payload behind it: the buffer must hold
    // getHeaderSize() + getPayloadSize() bytes. Bytes 2-9 are the local node's DIN.
    void encodeHeader(unsigned char* buffer) const override;
    int getHeaderSize() const override;
    // One driver read of the announced length; the read's result.
    int decodePayload(IDriver* driver, int sub) override;
    int getPayloadSize() const override { return payload_.length(); }
    std::unique_ptr<DME> clone() const override;

    // The payload of a beacon, taken from behind its header; available is what the beacon
    // holds from there on. -1 when the announced length runs past it.
    int decodePayload(const unsigned char* source, size_t available);

    uint64_t getSid() const { return sid_; }
    void setSid(uint64_t sid) { sid_ = sid; }
    // False when the payload is longer than 255 bytes.
    bool setPayload(const void* data, unsigned length) { return payload_.assign(data, length); }
    const unsigned char* getPayload() const { return payload_.data(); }
    std::string getPayloadText() const { return payload_.text(); }

private:
    void decodeRequestTail(const unsigned char* header);
    void decodeShortTail(const unsigned char* header);

    uint64_t sid_ = 0;
    uint16_t auxHalfWord_ = 0;
    uint8_t auxByte_ = 0;
    uint32_t auxWord_ = 0;
    ShortPayload payload_;
};
