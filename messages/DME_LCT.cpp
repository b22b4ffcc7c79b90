/*
 * Locate request and answer frames: the 26-byte shared prefix, then the requester and target DINs,
 * a hop budget and the path's rate, delay and link mask, read and written at the same fixed
 * offsets up to byte 55.
 */
#include "messages/DME_LCT.h"

#include "runtime/LittleEndian.h"

DME_LCT::DME_LCT(unsigned long long origin, unsigned char ttl) : ttl_(ttl) { setOrigin(origin); }

void DME_LCT::decodeHeader(const unsigned char* header) {
    decodeCommonPrefix(header);
    requester_ = le::get64(atWire(header, 26));
    target_ = le::get64(atWire(header, 34));
    // One byte, so a hop budget ranges from 0 to 255.
    ttl_ = le::get8(atWire(header, 42));
    pathRate_ = le::get32(atWire(header, 43));
    pathDelay_ = le::get32(atWire(header, 47));
    linkMask_ = le::get32(atWire(header, 51));
}

void DME_LCT::encodeHeader(unsigned char* buffer) const {
    encodeCommonPrefix(buffer);
    le::put64(buffer + 26, requester_);
    le::put64(buffer + 34, target_);
    le::put8(buffer + 42, ttl_);
    le::put32(buffer + 43, pathRate_);
    le::put32(buffer + 47, pathDelay_);
    le::put32(buffer + 51, linkMask_);
}

std::unique_ptr<DME> DME_LCT::clone() const { return std::make_unique<DME_LCT>(*this); }
