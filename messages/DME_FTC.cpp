#include "messages/DME_FTC.h"

#include <string>

#include "runtime/LittleEndian.h"
#include "runtime/Log.h"

namespace {

// One dump line: the label, then the bytes in wire order as upper-case hex pairs. The line
// is built whole, so that it is printed as one text.
void dumpField(const char* label, const unsigned char* bytes, int count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line = std::string(label) + ":";
    for (int i = 0; i < count; ++i) {
        line += ' ';
        line += digits[bytes[i] >> 4];
        line += digits[bytes[i] & 0x0F];
    }
    logDiagnostic("%s\n", line.c_str());
}

// Wire bytes 2-43, the header after its typeset.
void dumpBody(const unsigned char* body) {
    dumpField("Origin DIN", body, 8);
    dumpField("Dest DIN", body + 8, 8);
    dumpField("Timestamp", body + 16, 8);
    dumpField("Requester", body + 24, 8);
    dumpField("SID", body + 32, 8);
    dumpField("TTL", body + 40, 1);
    dumpField("Request ID", body + 41, 1);
}

}  // namespace

DME_FTC::DME_FTC(unsigned long long origin, unsigned char ttl) : ttl_(ttl) { setOrigin(origin); }

void DME_FTC::decodeHeader(const unsigned char* header) {
    decodeCommonPrefix(header);
    requester_ = le::get64(atWire(header, 26));
    sid_ = le::get64(atWire(header, 34));
    ttl_ = le::get8(atWire(header, 42));
    requestId_ = le::get8(atWire(header, 43));
    dumpBody(header);
}

void DME_FTC::encodeHeader(unsigned char* buffer) const {
    encodeCommonPrefix(buffer);
    le::put64(buffer + 26, requester_);
    le::put64(buffer + 34, sid_);
    le::put8(buffer + 42, ttl_);
    le::put8(buffer + 43, requestId_);
    dumpField("Typeset", buffer, 2);
    dumpBody(buffer + 2);
}

std::unique_ptr<DME> DME_FTC::clone() const { return std::make_unique<DME_FTC>(*this); }
