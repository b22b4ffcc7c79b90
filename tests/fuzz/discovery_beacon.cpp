// Fuzz target: the decoding of a discovery beacon as a node hears it (a 255-byte datagram,
// zero-filled past what was sent): typeset, header, the payload behind it and the address text
// a join request carries, parsed as the link address a node would map.
//
// The fields a beacon carries must read back unchanged: encoding the decoded message again
// gives the same bytes (all but the sender field, which an encoder fills with its own DIN).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/URI.h"
#include "messages/DME_DSR.h"
#include "runtime/LittleEndian.h"

namespace {

constexpr size_t kBeaconSize = 255;
constexpr size_t kSenderFieldEnd = 10;  // bytes 2 to 9: the sender's DIN

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The header bytes that carry fields: the short layout sends zeros behind its own.
size_t carriedSize(const DME_DSR& message) {
    return message.getTypeset() == DME_DSR::TYPESET_REQUEST ? DME_DSR::HEADER_SIZE : DME_DSR::JOIN_HEADER_SIZE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kBeaconSize) {
        return -1;  // no datagram of a beacon is longer
    }
    unsigned char beacon[kBeaconSize] = {};
    std::memcpy(beacon, data, size);

    unsigned short typeset = le::get16(beacon);
    DME_DSR message(typeset);
    message.decodeHeader(beacon + 2);
    auto header = static_cast<size_t>(message.getHeaderSize());
    if (header > kBeaconSize) {
        fail("a beacon header longer than the beacon");
    }
    int payload = message.decodePayload(beacon + header, kBeaconSize - header);
    std::string text = message.getPayloadText();
    if (payload < 0) {
        if (!text.empty()) {
            fail("a refused payload left text behind");
        }
        return 0;
    }
    if (static_cast<size_t>(payload) != message.getPayloadSize() || header + static_cast<size_t>(payload) > kBeaconSize ||
        text.size() > static_cast<size_t>(payload) || std::memcmp(text.data(), beacon + header, text.size()) != 0) {
        fail("the payload does not match what the beacon holds");
    }
    URI address(_LINK_INET4, text.c_str());
    if (std::strlen(address.getAddress()) > text.size()) {
        fail("the parsed address grew");
    }

    std::vector<unsigned char> again(kBeaconSize + 1, 0);
    message.encodeHeader(again.data());
    size_t fields = carriedSize(message);
    if (std::memcmp(again.data(), beacon, 2) != 0 ||
        std::memcmp(again.data() + kSenderFieldEnd, beacon + kSenderFieldEnd, fields - kSenderFieldEnd) != 0 ||
        std::memcmp(again.data() + header, beacon + header, static_cast<size_t>(payload)) != 0) {
        fail("a field of the beacon did not read back as it was");
    }
    return 0;
}
