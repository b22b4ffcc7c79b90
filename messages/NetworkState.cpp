/*
 * Holds the global state of the single negotiation and the identifier rules built on the temporal
 * and user parts of DINs and SIDs.
 */
#include "messages/NetworkState.h"

namespace Network {

unsigned long long din_in_processing = 0;
int din_link_in_processing = _LINK_NONE;
bool network_in_negotiation = false;
bool node_requested_network = false;
unsigned long long last_assigment_time = 0;
unsigned long long join_request_expiry = 0;

bool isMasterNode(const node_info_t& local) {
    // The node is master when the SID's temporal part equals its own non-zero temporal part.
    return temporalPart(local.sid) == temporalPart(local.din) && hasTemporalPart(local.din);
}

bool isRemoteOlder(const node_info_t& local, unsigned long long din) {
    uint64_t remote = temporalPart(din);
    uint64_t own = temporalPart(local.din);
    // A remote DIN without a temporal part never counts as older; otherwise the smaller value
    // wins, so remote 0x100 against own 0x200 is older.
    if (remote == 0) {
        return false;
    }
    // Bits 32..43 first, then the low 32 bits as unsigned: together this is the plain order.
    return remote < own;
}

bool checkIfCanAssignNet(const node_info_t& local, unsigned long long /*din*/, unsigned long long sid) {
    if (userPart(local.sid) == 0) {
        return false;
    }
    if (sid == 0 || sid == local.sid) {
        return true;
    }
    // A 32-bit SID matches when it equals the top 16 bits of the local SID: a local SID with user
    // part 5 accepts sid 5.
    return (sid >> 32) == 0 && static_cast<uint32_t>(sid) == userPart(local.sid);
}

void clearNegotiation() {
    din_in_processing = 0;
    din_link_in_processing = _LINK_NONE;
    network_in_negotiation = false;
    node_requested_network = false;
}

bool isNegotiatingWith(unsigned long long din) { return network_in_negotiation && din_in_processing == din; }

}  // namespace Network
