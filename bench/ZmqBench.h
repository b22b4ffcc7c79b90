// The messaging-library reference of the benchmark: the same exchanges between two processes
// over ZeroMQ PAIR sockets on loopback TCP, one message per object (a kind byte, then the body).
#pragma once

#include "Measurement.h"

namespace bench {

int runZmqEcho(const Plan& plan, const RoleIo& io);
int runZmqProber(const Plan& plan, const RoleIo& io);

}  // namespace bench
