// NetworkState: the process-wide state of a network negotiation (one at a time) and the rules
// on identifiers that network formation, the engine, discovery and time synchronisation share.
// The state is read and written only under the engine lock.
#pragma once

#include <cstdint>

#include "api/orvo_types.h"

namespace Network {

extern unsigned long long din_in_processing;
extern int din_link_in_processing;
extern bool network_in_negotiation;
extern bool node_requested_network;
extern unsigned long long last_assigment_time;
// Local clock until which this node asks to join a network (0: it does not).
extern unsigned long long join_request_expiry;

// Temporal parts are compared on bits 0..43 only.
constexpr uint64_t TEMPORAL_MASK = (1ull << 44) - 1;
inline uint64_t temporalPart(uint64_t id) { return id & TEMPORAL_MASK; }
inline bool hasTemporalPart(uint64_t id) { return temporalPart(id) != 0; }
inline uint64_t userPart(uint64_t id) { return id >> 48; }
// A DIN that names a node by its number alone: no user part, a non-zero temporal part.
inline bool isShortDin(uint64_t din) { return userPart(din) == 0 && hasTemporalPart(din); }

// The same rules on an explicit status record, for code that is not the agent itself.
bool isMasterNode(const node_info_t& local);
bool isRemoteOlder(const node_info_t& local, unsigned long long din);
bool checkIfCanAssignNet(const node_info_t& local, unsigned long long din, unsigned long long sid);

// Ends any negotiation state (all four fields cleared).
void clearNegotiation();
// A negotiation with that node is under way.
bool isNegotiatingWith(unsigned long long din);

}  // namespace Network
