/*
 * Helpers for the subnet fixture, which read a node process's reply fields and turn them into
 * status, negotiation, node-list and event checks. SetUp builds the three-host subnet for each
 * test, and skips the test when the platform reports a reason it cannot. A reply only counts when
 * its first field is "0"; otherwise the struct comes back with its default values.
 */
#include "FormationSubnet.h"

#include <algorithm>
#include <cstdlib>

#include "support/SocketTools.h"
#include "support/SubnetNode.h"

std::string decimal(unsigned long long value) { return std::to_string(value); }

unsigned long long parse(const std::string& field) { return std::strtoull(field.c_str(), nullptr, 10); }

// The user part sits above bit 48, so 5 becomes 5 << 48 = 1407374883553280.
std::string full(unsigned long long userPart) { return decimal(userPart << 48); }

void FormationSubnet::SetUp() {
    std::string reason = TestSubnet::unsupportedReason();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    subnet = std::make_unique<TestSubnet>(kHosts);
    ASSERT_TRUE(subnet->ready());
}

std::string FormationSubnet::address(int host) { return subnetNodeAddress(host); }

std::unique_ptr<NodeProcess> FormationSubnet::startNode(int host, unsigned sid, unsigned din, int discoveryState,
                                                        bool perform) {
    return startSubnetNode(*subnet, host, sid, din, discoveryState, perform);
}

NodeStatus FormationSubnet::status(NodeProcess& node) {
    Fields reply = node.call("getstatus");
    NodeStatus s;
    // A short or failed reply leaves the defaults, so policy stays -1 and never equals a real
    // policy.
    if (reply.size() >= 4 && reply[0] == "0") {
        s.sid = parse(reply[1]);
        s.din = parse(reply[2]);
        s.policy = std::atoi(reply[3].c_str());
    }
    return s;
}

Negotiation FormationSubnet::negotiation(NodeProcess& node) {
    Fields reply = node.call("negotiation");
    Negotiation n;
    // Anything but exactly five fields keeps the defaults, whose clean() is false, so a bad reply
    // reads as still negotiating.
    if (reply.size() == 5 && reply[0] == "0") {
        n.inNegotiation = reply[1] == "1";
        n.dinInProcessing = parse(reply[2]);
        n.requested = reply[3] == "1";
        n.link = std::atoi(reply[4].c_str());
    }
    return n;
}

bool FormationSubnet::becomesClean(NodeProcess& node, int policy, std::chrono::milliseconds limit) {
    return waitUntil([&] { return negotiation(node).clean() && status(node).policy == policy; }, limit);
}

std::vector<unsigned long long> FormationSubnet::knownNodes(NodeProcess& node) {
    Fields reply = node.call("nodes");
    std::vector<unsigned long long> dins;
    // The first two fields are skipped, and sorting lets tests compare against an ordered list.
    for (size_t i = 2; i < reply.size(); ++i) {
        dins.push_back(parse(reply[i]));
    }
    std::sort(dins.begin(), dins.end());
    return dins;
}

bool FormationSubnet::waitEventWith(NodeProcess& node, const std::string& name, const Fields& fields,
                                    std::chrono::milliseconds limit) {
    // Looked for by its whole text, so that the node's other events of that name stay.
    std::string text = name;
    for (const std::string& field : fields) {
        text += " " + field;
    }
    Fields got;
    // Success also needs the fields that waitEvent reports to equal fields exactly.
    return node.waitEvent(text, &got, limit) && got == fields;
}
