// A node process on a host of a test subnet, listening on <host address>:4242, set up with
// an identity's user parts and a discovery state, its engine on its own threads if asked.
#pragma once

#include <memory>
#include <string>

#include "support/NetNamespace.h"
#include "support/NodeProcess.h"

// Null (and a test failure added) when any step failed.
std::unique_ptr<NodeProcess> startSubnetNode(const TestSubnet& subnet, int host, unsigned sid, unsigned din,
                                             int discoveryState, bool perform = true);
// The address a node of startSubnetNode listens on.
std::string subnetNodeAddress(int host);
