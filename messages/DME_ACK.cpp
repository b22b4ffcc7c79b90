/*
 * Adds to the common prefix a two-byte check value at wire bytes 26-27, which calculateChecksum
 * fills in.
 */
#include "messages/DME_ACK.h"

#include "runtime/LittleEndian.h"

void DME_ACK::decodeHeader(const unsigned char* header) {
    decodeCommonPrefix(header);
    checkValue_ = le::get16(atWire(header, 26));
}

void DME_ACK::encodeHeader(unsigned char* buffer) const {
    encodeCommonPrefix(buffer);
    le::put16(buffer + 26, checkValue_);
}

std::unique_ptr<DME> DME_ACK::clone() const { return std::make_unique<DME_ACK>(*this); }
