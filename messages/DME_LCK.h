// DME_LCK: lock request (0x8010, carrying the master's address text) and lock answer
// (0x8011, no payload).
#pragma once

#include <cstdint>
#include <string>

#include "messages/DME.h"
#include "messages/ShortPayload.h"

class DME_LCK : public DME {
public:
    static constexpr unsigned short TYPESET_REQUEST = 0x8010;
    static constexpr unsigned short TYPESET_ANSWER = 0x8011;
    static constexpr int HEADER_SIZE = 19;

    using DME::DME;

    void decodeHeader(const unsigned char* header) override;
    // Writes the header and the payload behind it, so that one write sends the frame: the
    // buffer must hold HEADER_SIZE + getPayloadSize() bytes.
    void encodeHeader(unsigned char* buffer) const override;
    int getHeaderSize() const override { return HEADER_SIZE; }
    // An answer reads nothing (one announcing a payload is thereby dropped); a request reads
    // the announced length with one driver read and returns the read's result.
    int decodePayload(IDriver* driver, int sub) override;
    int getPayloadSize() const override { return payload_.length(); }
    std::unique_ptr<DME> clone() const override;

    // False when the payload is longer than 255 bytes.
    bool setPayload(const void* data, unsigned length) { return payload_.assign(data, length); }
    const unsigned char* getPayload() const { return payload_.data(); }
    std::string getPayloadText() const { return payload_.text(); }

private:
    ShortPayload payload_;
};
