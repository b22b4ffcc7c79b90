/*
 * Codes the three discovery typesets in two layouts chosen by typeset: the request's, with
 * auxiliary fields at wire bytes 18-23, and a short one with only the length and auxiliary byte at
 * 18-19, followed by the payload, whose length fits one byte.
 */
#include "messages/DME_DSR.h"

#include <cstring>

#include "messages/LocalNode.h"
#include "runtime/LittleEndian.h"

void DME_DSR::decodeHeader(const unsigned char* header) {
    // Only origin and SID are taken: bytes 10-17 hold the SID where other headers put the
    // destination.
    setOrigin(le::get64(atWire(header, 2)));
    sid_ = le::get64(atWire(header, 10));
    if (getTypeset() == TYPESET_REQUEST) {
        decodeRequestTail(header);
    } else {
        decodeShortTail(header);
    }
}

void DME_DSR::decodeRequestTail(const unsigned char* header) {
    auxWord_ = le::get32(atWire(header, 18));
    auxHalfWord_ = le::get16(atWire(header, 22));
    payload_.setLength(le::get8(atWire(header, 24)));
    auxByte_ = le::get8(atWire(header, 25));
}

void DME_DSR::decodeShortTail(const unsigned char* header) {
    payload_.setLength(le::get8(atWire(header, 18)));
    auxByte_ = le::get8(atWire(header, 19));
}

void DME_DSR::encodeHeader(unsigned char* buffer) const {
    le::put16(buffer, getTypeset());
    le::put64(buffer + 2, LocalNode::din());
    le::put64(buffer + 10, sid_);
    if (getTypeset() == TYPESET_REQUEST) {
        le::put32(buffer + 18, auxWord_);
        le::put16(buffer + 22, auxHalfWord_);
        le::put8(buffer + 24, payload_.length());
        le::put8(buffer + 25, auxByte_);
    } else {
        le::put8(buffer + 18, payload_.length());
        le::put8(buffer + 19, auxByte_);
        // Bytes 20-25 of the long layout carry nothing; they are sent as zeros.
        std::memset(buffer + JOIN_HEADER_SIZE, 0, getHeaderSize() - JOIN_HEADER_SIZE);
    }
    payload_.encode(buffer + getHeaderSize());
}

// Only the join typeset takes the 20-byte header; an answer, though it uses the short layout, is
// 26 bytes long, which is why encodeHeader pads it.
int DME_DSR::getHeaderSize() const { return getTypeset() == TYPESET_JOIN ? JOIN_HEADER_SIZE : HEADER_SIZE; }

int DME_DSR::decodePayload(IDriver* driver, int sub) { return payload_.read(driver, sub); }

int DME_DSR::decodePayload(const unsigned char* source, size_t available) {
    return payload_.copyFrom(source, available);
}

std::unique_ptr<DME> DME_DSR::clone() const { return std::make_unique<DME_DSR>(*this); }
