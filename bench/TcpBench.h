// The plain TCP baseline of the benchmark: the same exchanges between two processes over one
// loopback connection with TCP_NODELAY, in frames of an 8-byte header (kind, length) and the
// body, each written with one gathered write and read through a buffer.
#pragma once

#include "Measurement.h"

namespace bench {

int runTcpEcho(const Plan& plan, const RoleIo& io);
int runTcpProber(const Plan& plan, const RoleIo& io);

}  // namespace bench
