/*
 * System frames: the 26-byte shared prefix, a 32-bit value at 26..29 and the flags at 30..31,
 * giving 32 bytes; received flags are passed to mergeFlags.
 */
#include "messages/DME_SYS.h"

#include "runtime/LittleEndian.h"

void DME_SYS::decodeHeader(const unsigned char* header) {
    decodeCommonPrefix(header);
    value_ = le::get32(atWire(header, 26));
    mergeFlags(le::get16(atWire(header, 30)));
}

void DME_SYS::encodeHeader(unsigned char* buffer) const {
    encodeCommonPrefix(buffer);
    le::put32(buffer + 26, value_);
    le::put16(buffer + 30, getFlags());
}

std::unique_ptr<DME> DME_SYS::clone() const { return std::make_unique<DME_SYS>(*this); }
