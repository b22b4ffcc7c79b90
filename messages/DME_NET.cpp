/*
 * Network assignment frames: the 26-byte shared prefix followed by the network's 8-byte SID,
 * giving a 34-byte header.
 */
#include "messages/DME_NET.h"

#include "runtime/LittleEndian.h"

void DME_NET::decodeHeader(const unsigned char* header) {
    decodeCommonPrefix(header);
    sid_ = le::get64(atWire(header, 26));
}

void DME_NET::encodeHeader(unsigned char* buffer) const {
    encodeCommonPrefix(buffer);
    le::put64(buffer + 26, sid_);
}

std::unique_ptr<DME> DME_NET::clone() const { return std::make_unique<DME_NET>(*this); }
