// FormationSubnet: node processes on hosts of one bridged test subnet (198.51.100.0/24), for
// tests of joining networks by broadcast. Each node listens on <host address>:4242; the
// fixture reads identities and events back from them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/NetNamespace.h"
#include "support/NodeProcess.h"

using Fields = std::vector<std::string>;

constexpr int kLinkInet4 = 2;     // _LINK_INET4 as the harness prints it
constexpr int kDiscoveryFull = 3;
constexpr int kSenderOnly = 1;
constexpr int kTrustMappedAndSameNetwork = 3;
constexpr int kTrustAll = 255;
// Long enough for every negotiation time-out (10 s) to have run out, with room to spare.
constexpr std::chrono::seconds kPastTimeouts{13};

std::string decimal(unsigned long long value);
unsigned long long parse(const std::string& field);
// A DIN or SID made of a user part only.
std::string full(unsigned long long userPart);
constexpr unsigned long long kTemporalMask = (1ull << 44) - 1;

// What a node's status reply holds (harness "getstatus").
struct NodeStatus {
    unsigned long long sid = 0;
    unsigned long long din = 0;
    int policy = -1;
};
// What a node's negotiation reply holds (harness "negotiation").
struct Negotiation {
    bool inNegotiation = true;
    unsigned long long dinInProcessing = ~0ull;
    bool requested = true;
    int link = -1;
    bool clean() const { return !inNegotiation && dinInProcessing == 0 && !requested && link == 0; }
};

class FormationSubnet : public ::testing::Test {
protected:
    static constexpr int kHosts = 3;

    void SetUp() override;

    // A node on the host with the identity's user parts and the discovery state; its engine
    // runs on its own threads when asked. Null (and a failure added) when any step failed.
    std::unique_ptr<NodeProcess> startNode(int host, unsigned sid, unsigned din, int discoveryState,
                                           bool perform = true);
    static std::string address(int host);

    static NodeStatus status(NodeProcess& node);
    static Negotiation negotiation(NodeProcess& node);
    // Waits (bounded) until the node has no negotiation and its trust policy is back to policy.
    static bool becomesClean(NodeProcess& node, int policy, std::chrono::milliseconds limit = kPastTimeouts);
    // The DINs the node lists as known.
    static std::vector<unsigned long long> knownNodes(NodeProcess& node);
    // Waits for (and takes) the node's event of that name with exactly these fields; its other
    // events stay.
    static bool waitEventWith(NodeProcess& node, const std::string& name, const Fields& fields,
                              std::chrono::milliseconds limit = std::chrono::seconds(15));

    std::unique_ptr<TestSubnet> subnet;
};
