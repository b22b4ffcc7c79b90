// The node side of the benchmark, through the OrvoAPI facade: an echo node that sends objects
// back or counts a push series, a measuring node, and an idle node whose load is read from
// outside. Each role is one node process.
#pragma once

#include "Measurement.h"

namespace bench {

// The nodes' numbers: the measuring node is 1, the echo node 2, both in network 1.
constexpr unsigned long long kProberNumber = 1;
constexpr unsigned long long kEchoNumber = 2;

int runNodeEcho(const Plan& plan, const RoleIo& io);
int runNodeProber(const Plan& plan, const RoleIo& io);
// A node with its engine threads running and nothing to do until the parent says stop;
// beacon reception follows plan.discovery.
int runIdleNode(const Plan& plan, const RoleIo& io);

}  // namespace bench
