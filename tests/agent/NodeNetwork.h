// NodeNetwork: several nodes, each in a process of its own with an IPv4 driver on a loopback
// port, joined by links a test chooses: a node maps only the nodes it is linked to, so
// anything farther has to be reached over several hops. How the nodes come to share a
// network is a step of its own (a NetworkFormation), so one test can run on each way.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/NodeProcess.h"

struct NetworkNode {
    NodeProcess process;
    int port;
    unsigned long long din = 0;  // known once the network is formed
};

class NodeNetwork {
public:
    explicit NodeNetwork(size_t count);

    NetworkNode& operator[](size_t i) { return *nodes_[i]; }
    size_t size() const { return nodes_.size(); }

    // Topologies: each pair of linked nodes maps the other at its address.
    bool link(size_t a, size_t b);
    bool line();
    bool ring();
    bool mesh();
    // Every node trusts routed requests and runs its engine threads.
    bool start();

    // A command at node i naming the DIN of another node, e.g. call(0, "locate", 3, "500 10").
    std::vector<std::string> call(size_t i, const std::string& name, size_t other, const std::string& rest = "",
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The DINs that getAllNodes at node i lists for the SID's user part, in order.
    std::vector<unsigned long long> allNodes(size_t i, unsigned long long sidUser);
    std::vector<unsigned long long> dinsExcept(size_t i) const;

private:
    std::vector<std::unique_ptr<NetworkNode>> nodes_;
};

// Gives every node of the network an identity in a shared network; false when any step
// failed.
using NetworkFormation = std::function<bool(NodeNetwork&)>;
struct NetworkShape {
    const char* name;
    NetworkFormation form;
};

inline void PrintTo(const NetworkShape& shape, std::ostream* out) { *out << shape.name; }

// The nodes share the SID's user part (1) and each has its number (1, 2, ...) as DIN user
// part: a private network, without a master.
bool sharePrivateNetwork(NodeNetwork& network);

// Every way a network can be formed for these tests.
std::vector<NetworkShape> networkShapes();

// Prints how long a step took, for the system tests' record.
void reportDuration(const std::string& what, std::chrono::steady_clock::duration took);
