// The node side of the benchmark: a prober node that pushes data objects and an echo node
// that sends them back (round trips) or counts them (one-way throughput).
#pragma once

#include <cstdint>

namespace bench {

struct NodeRun {
    uint32_t payloadSize;
    int roundTrips;
    int streamed;      // objects pushed one way
    int proberPort;
    int echoPort;
};

// Child roles; both write their figures (or nothing, on failure) to resultFd.
int runEchoNode(const NodeRun& run, int resultFd);
int runProberNode(const NodeRun& run, int resultFd);

}  // namespace bench
