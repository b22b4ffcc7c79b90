/*
 * Picks the nodes a flooded request is forwarded to. hasChannel scans the node's channel list for
 * one index, and reachedOnlyThrough applies it to every channel of a candidate, so a node is
 * dropped when all its channels are also the delivering neighbour's.
 */
#include "agent/PassOn.h"

#include "core/Core.h"
#include "nodes/OrvoNode.h"

namespace {

bool hasChannel(const OrvoNode& node, uint16_t index) {
    for (uint16_t own : node.getChannels()) {
        if (own == index) {
            return true;
        }
    }
    return false;
}

// Whether every channel of the node is one of the neighbour's.
bool reachedOnlyThrough(const OrvoNode& node, const OrvoNode& neighbour) {
    // A node with no channels is never treated as reached through the neighbour, so it stays a
    // target.
    if (node.getChannels().empty()) {
        return false;
    }
    for (uint16_t index : node.getChannels()) {
        if (!hasChannel(neighbour, index)) {
            return false;
        }
    }
    return true;
}

}  // namespace

Vector<unsigned long long> passOnTargets(Core& core, unsigned long long origin, unsigned long long requester,
                                         unsigned long long delivery) {
    NodesMap& nodes = core.nodes();
    // A delivery of 0, or one with no node record, disables the channel check and only origin and
    // requester are skipped.
    const OrvoNode* neighbour = delivery != 0 ? nodes.getNode(delivery) : nullptr;
    Vector<unsigned long long> targets;
    for (const node_network_info_t& entry : nodes.getNodesList()) {
        const OrvoNode* node = nodes.getNode(entry.din);
        if (entry.din == origin || entry.din == requester || node == nullptr) {
            continue;
        }
        if (neighbour != nullptr && reachedOnlyThrough(*node, *neighbour)) {
            continue;
        }
        targets.push_back(entry.din);
    }
    return targets;
}
