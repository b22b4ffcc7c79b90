// Network: network formation on the local node, the agent's side of the negotiation state
// and identifier rules of messages/NetworkState.h (included, so that one include gives both).
#pragma once

#include "api/orvo_types.h"
#include "messages/NetworkState.h"

namespace Network {

// The rules on the local node (the agent's status record).
bool isMasterNode();
bool isRemoteOlder(unsigned long long din);
bool checkIfCanAssignNet(unsigned long long din, unsigned long long sid);

// Makes the local node the master of a new network: its DIN and SID take the same temporal
// part from the clock.
orvo_error_t createNetwork();
// Starts assigning this node's network to din, whose join request was taken up: a node
// without a network creates one first. Locks din and waits for its answer.
int assingNetwork(unsigned long long din);
// The clean-up of a stalled negotiation with din: the state is cleared and the peer
// forgotten. Nothing when no negotiation with din is under way.
void negotiationCleanup(unsigned long long din);

}  // namespace Network
