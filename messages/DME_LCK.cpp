/*
 * Lock request and answer frames: a 19-byte header (typeset, origin, destination DIN, one length
 * byte) followed by at most 255 payload bytes kept in a ShortPayload.
 */
#include "messages/DME_LCK.h"

#include "runtime/LittleEndian.h"

void DME_LCK::decodeHeader(const unsigned char* header) {
    // Offsets 0..1 hold the typeset, which this method does not read.
    setOrigin(le::get64(atWire(header, 2)));
    setDestinationDin(le::get64(atWire(header, 10)));
    payload_.setLength(le::get8(atWire(header, 18)));
}

void DME_LCK::encodeHeader(unsigned char* buffer) const {
    le::put16(buffer, getTypeset());
    le::put64(buffer + 2, getOrigin());
    le::put64(buffer + 10, getDestinationDin());
    le::put8(buffer + 18, payload_.length());
    payload_.encode(buffer + HEADER_SIZE);
}

int DME_LCK::decodePayload(IDriver* driver, int sub) {
    return getTypeset() == TYPESET_ANSWER ? 0 : payload_.read(driver, sub);
}

std::unique_ptr<DME> DME_LCK::clone() const { return std::make_unique<DME_LCK>(*this); }
