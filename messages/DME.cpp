/*
 * Maps typesets to the class that decodes them, and writes and reads the 26-byte little-endian
 * prefix that most headers share.
 */
#include "messages/DME.h"

#include "runtime/LittleEndian.h"

namespace {

bool within(unsigned short typeset, unsigned short first, unsigned short last) {
    return typeset >= first && typeset <= last;
}

}  // namespace

// Rule order matters: 0x7FFC is a stream typeset though it is below 0x8000, 0x7FFA is user data,
// and 0x8008, matching no rule, falls through to DME_ID_SYS.
int _getTypesetID(unsigned short typeset) {
    if (within(typeset, 0x800A, 0x800D)) {
        return DME_ID_ATS;
    }
    if (typeset == 0x8007 || typeset == 0x8009) {
        return DME_ID_DSR;
    }
    if (typeset == 0x8002 || typeset == 0x8003) {
        return DME_ID_LCT;
    }
    if (typeset == 0x800E || typeset == 0x800F) {
        return DME_ID_NET;
    }
    if (typeset == 0x8010 || typeset == 0x8011) {
        return DME_ID_LCK;
    }
    if (within(typeset, 0x8018, 0x801A)) {
        return DME_ID_DPF;
    }
    if (typeset == 0x8012) {
        return DME_ID_ACK;
    }
    if (within(typeset, 0x7FFB, 0x7FFE)) {
        return DME_ID_STREAM;
    }
    if (typeset == 0x8016 || typeset == 0x8017) {
        return DME_ID_FTC;
    }
    if (typeset < 0x8000) {
        return DME_ID_USR;
    }
    if (typeset == 0x8001 || typeset == 0x8004 || typeset == 0x8005 || typeset == 0x801B) {
        return DME_ID_USR;
    }
    return DME_ID_SYS;
}

// The copy constructor is protected, so make_unique cannot reach it; the object is built here
// directly.
std::unique_ptr<DME> DME::clone() const { return std::unique_ptr<DME>(new DME(*this)); }

void DME::encodeCommonPrefix(unsigned char* buffer) const {
    le::put16(buffer, getTypeset());
    le::put64(buffer + 2, getOrigin());
    le::put64(buffer + 10, getDestinationDin());
    le::put64(buffer + 18, getTimestamp());
}

// The typeset is not read here; the header starts at wire byte 2, so the origin lies at its byte
// 0.
void DME::decodeCommonPrefix(const unsigned char* header) {
    setOrigin(le::get64(atWire(header, 2)));
    setDestinationDin(le::get64(atWire(header, 10)));
    setTimestamp(le::get64(atWire(header, 18)));
}
