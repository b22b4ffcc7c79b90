// Where a flooded request (locate, fetch-all) goes next from this node.
#pragma once

#include "runtime/Vector.h"

class Core;

// Every known node except the node the request came from, the node that asked, and the
// nodes this one reaches only through the neighbour that delivered the request: nothing
// goes back the way it came. Called under the engine lock.
Vector<unsigned long long> passOnTargets(Core& core, unsigned long long origin, unsigned long long requester,
                                         unsigned long long delivery);
