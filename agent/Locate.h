// Locate: a request flooded with a hop budget finds a node this one cannot reach directly;
// the answer travels back along the path, teaching every node on the way a route and
// gathering the path's rate, delay and link kinds.
#pragma once

class Core;
class DME_LCT;

// The request (0x8002): answered by a node that knows the target, otherwise passed on with
// one hop less.
void processLocateRequest(Core& core, DME_LCT* m, unsigned long long origin);
// The answer (0x8003): measured and passed back towards the node that searched, which
// learns its route to the target from it.
void processLocateResponse(Core& core, DME_LCT* m, unsigned long long origin);
