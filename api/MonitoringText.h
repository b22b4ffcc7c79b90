// The node's figures as text for other programs: the Prometheus text exposition format
// (version 0.0.4) and a JSON document, the one the metrics endpoint serves as /state.json.
#pragma once

#include <string>

#include "api/delivery_failure.h"
#include "api/peer_statistics.h"

// "connected", "routed", "disconnected".
const char* peerLinkStateName(peer_link_state_t state);
// "none", "syncing", "in_sync", "corrected".
const char* peerClockStateName(peer_clock_state_t state);
// A DIN or SID as a label value: "0x" and 16 hexadecimal digits.
std::string idLabel(unsigned long long id);

std::string prometheusText(const network_statistics_t& network, const delivery_statistics_t& delivery);
// {"node": {...}, "delivery": {...}, "peers": [{...}, ...]} with the field names of the
// records; states as the names above, figures not measured as null.
std::string statisticsJson(const network_statistics_t& network, const delivery_statistics_t& delivery);
