// The system messages of network formation: the lock request a master sends a joining node,
// the assignment of the network to it and the joining node's answer.
#pragma once

#include <cstdint>

class Agent;
class DME_LCK;
class DME_NET;

// 0x8010 on a joining node: reserves the node for this master's negotiation and answers.
void processLockNodeRequest(Agent& agent, DME_LCK* m, unsigned long long origin);
// 0x800E on a locked joining node: takes the network's SID and a temporal DIN, and answers.
void processNetworkAccessRequest(Agent& agent, DME_NET* m, unsigned long long origin);
// 0x800F on the master: the joining node is a member under its new DIN.
void processNetworkAccessResponse(Agent& agent, DME_NET* m, unsigned long long origin);

// The user part a joining node without one takes: from the network clock reading, its power-on
// time and the SID it is given (low 32 bits each). 0 leaves the node without a user part.
uint16_t deriveUserPart(uint32_t networkClock, uint32_t powerOn, uint32_t sid);
