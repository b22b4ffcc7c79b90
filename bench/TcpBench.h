// The plain TCP baseline of the benchmark: the same round trips and one-way stream between
// two processes over one loopback connection, with a small length-prefixed framing.
#pragma once

#include "NodeBench.h"

namespace bench {

int runTcpServer(const NodeRun& run, int resultFd);
int runTcpClient(const NodeRun& run, int resultFd);

}  // namespace bench
