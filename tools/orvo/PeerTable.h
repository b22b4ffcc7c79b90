// `orvo status --peers`: a node's figures as a line about the node and a table of its peers,
// or, with --json, one JSON line for the node and one per peer.
#pragma once

#include "Output.h"

namespace orvo {
namespace cli {

// The figures document of api/MonitoringText.h.
void printPeerTable(const Record& state);

}  // namespace cli
}  // namespace orvo
