/*
 * Starts a node process on a subnet host and runs its setup commands in order, giving up at the
 * first one that fails.
 */
#include "support/SubnetNode.h"

#include <gtest/gtest.h>

#include <vector>

std::string subnetNodeAddress(int host) { return TestSubnet::hostAddress(host) + ":4242"; }

std::unique_ptr<NodeProcess> startSubnetNode(const TestSubnet& subnet, int host, unsigned sid, unsigned din,
                                             int discoveryState, bool perform) {
    auto node = std::make_unique<NodeProcess>(subnet.host(host).name());
    if (!node->ready()) {
        ADD_FAILURE() << "node on host " << host << " did not start";
        return nullptr;
    }
    std::vector<std::string> setup{
        "driver 2 " + subnetNodeAddress(host),
        "init " + std::to_string(sid) + " " + std::to_string(din),
        "discoverystate " + std::to_string(discoveryState),
    };
    if (perform) {
        setup.push_back("perform");
    }
    for (const std::string& command : setup) {
        // A nonzero result from code() ends the setup; returning null destroys the node, and the
        // transcript in the failure shows how far the setup got.
        if (node->code(command) != 0) {
            ADD_FAILURE() << command << " failed:\n" << node->transcript();
            return nullptr;
        }
    }
    return node;
}
