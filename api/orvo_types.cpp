/*
 * Turns result codes into fixed messages and converts status records to and from their 72-byte
 * little-endian wire image. Both codecs work field by field at the offsets pinned by the header's
 * static_asserts, so neither depends on the host's byte order or padding.
 */
#include "api/orvo_types.h"

#include <cstring>

#include "runtime/LittleEndian.h"

namespace {

constexpr const char* kUnrecognized = "Unrecognized error code";

// Indexed directly by the code's number. Slots 19 and 20 have no orvo_error_t member, so they read
// as unrecognized.
constexpr const char* kMessages[22] = {
    "No error",
    "Core already initialized",
    "Core stopped",
    "Cannot initialize",
    "Cannot create node",
    "DIN already exists",
    "Cannot map node",
    "Invalid user typeset",
    "Error sending DDO",
    "No DDO present",
    "Unknown DIN",
    "Channel failure",
    "ATS not synced",
    "Discovery disabled",
    "Policy strict enabled",
    "Invalid DME",
    "Threads already started",
    "Not implemented",
    "TX queue full",
    kUnrecognized,
    kUnrecognized,
    "Unknown error",
};

}  // namespace

const char* errorToString(orvo_error_t code) {
    // Widening to unsigned sends negative codes past 21, so they also read as unrecognized; for
    // example, -1 becomes 4294967295.
    auto index = static_cast<uint32_t>(code);
    return index <= 21 ? kMessages[index] : kUnrecognized;
}

void encodeNodeInfo(const node_info_t& info, uint8_t out[NODE_INFO_WIRE_SIZE]) {
    // Zeroing first leaves the reserved bytes 50–55 and 65–71 at zero, which makes the image of a
    // record fixed.
    std::memset(out, 0, NODE_INFO_WIRE_SIZE);
    le::put64(out + 0, info.power_on_time);
    le::put32(out + 8, info.linked);
    le::put32(out + 12, info.lock);
    le::put8(out + 16, info.sklen);
    std::memcpy(out + 17, info.skey, sizeof info.skey);
    le::put8(out + 31, info.accept_request_policy);
    le::put64(out + 32, info.sid);
    le::put64(out + 40, info.din);
    le::put8(out + 48, info.ddo_policy);
    le::put8(out + 49, info.discovery_state);
    le::put64(out + 56, static_cast<uint64_t>(info.oCap_net));
    le::put8(out + 64, info.net_in_sync ? 1 : 0);
}

void decodeNodeInfo(const uint8_t in[NODE_INFO_WIRE_SIZE], node_info_t& info) {
    // Starts from a zeroed record so the reserved fields never carry stale contents.
    info = node_info_t{};
    info.power_on_time = le::get64(in + 0);
    info.linked = le::get32(in + 8);
    info.lock = le::get32(in + 12);
    info.sklen = le::get8(in + 16);
    std::memcpy(info.skey, in + 17, sizeof info.skey);
    // These enumerations have fixed underlying types, so any byte a peer sends is a valid value.
    info.accept_request_policy = static_cast<accept_request_policy_t>(le::get8(in + 31));
    info.sid = le::get64(in + 32);
    info.din = le::get64(in + 40);
    info.ddo_policy = static_cast<ddo_policy_t>(le::get8(in + 48));
    info.discovery_state = static_cast<discovery_state_t>(le::get8(in + 49));
    info.oCap_net = static_cast<int64_t>(le::get64(in + 56));
    // Any non-zero byte reads as true.
    info.net_in_sync = le::get8(in + 64) != 0;
}
