// NodeNetwork: several nodes, each in a process of its own with an IPv4 driver, joined by links
// a test chooses: a node knows only the nodes it is linked to, so anything farther has to be
// reached over several hops. The nodes listen on loopback ports, or each on a host of its own
// on a test subnet (forming a network broadcasts, which needs hosts of their own). How the
// nodes come to share a network is a step of its own (a NetworkShape), so one test can run on
// each way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/NetNamespace.h"
#include "support/NodeProcess.h"

enum class Hosting { Loopback, Subnet };

struct NetworkNode {
    NodeProcess process;
    std::string address;         // where the node's driver listens
    unsigned long long din = 0;  // known once the network is formed
};

using Links = std::vector<std::pair<size_t, size_t>>;

class NodeNetwork {
public:
    explicit NodeNetwork(size_t count, Hosting hosting = Hosting::Loopback);
    // Why nodes cannot be hosted that way on this machine; empty when they can.
    static std::string unsupportedReason(Hosting hosting);

    // Every node's process runs (on its host, for a subnet).
    bool ready() const { return ready_; }
    NetworkNode& operator[](size_t i) { return *nodes_[i]; }
    size_t size() const { return nodes_.size(); }

    // Topologies: each pair of linked nodes knows the other at its address, and every node
    // forgets the nodes it knew (from forming the network, say) that it is not linked to.
    bool connect(const Links& links);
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
    // The DINs node i knows, in its registry's order.
    std::vector<unsigned long long> known(size_t i);
    std::vector<unsigned long long> dinsExcept(size_t i) const;

private:
    bool forget(size_t i, unsigned long long din);
    bool maps(size_t from, size_t to);

    std::unique_ptr<TestSubnet> subnet_;  // outlives the nodes on it
    std::vector<std::unique_ptr<NetworkNode>> nodes_;
    bool ready_ = false;
};

// One way of giving every node of the network an identity in a shared network (false when any
// step failed), and of moving one node to a network of its own with another number.
struct NetworkShape {
    const char* name;
    Hosting hosting;
    std::function<bool(NodeNetwork&)> form;
    std::function<bool(NodeNetwork&, size_t node, unsigned network)> moveToNetwork;
};

inline void PrintTo(const NetworkShape& shape, std::ostream* out) { *out << shape.name; }

// The network every shape forms: its SID's user part.
constexpr unsigned long long kSharedNetwork = 1;

// The nodes share the SID's user part and each has its number (1, 2, ...) as DIN user part:
// a private network, without a master.
bool sharePrivateNetwork(NodeNetwork& network);

// Every way a network can be formed for these tests.
std::vector<NetworkShape> networkShapes();

// Tests that run on every way of forming a network: each builds its nodes the shape's way.
template <typename Param>
class ShapedNetworkTest : public ::testing::TestWithParam<Param> {
protected:
    // A network of count nodes formed the shape's way; false when it could not be (the test is
    // skipped where the shape's hosts cannot be had, failed otherwise).
    bool form(const NetworkShape& shape, size_t count) {
        std::string reason = NodeNetwork::unsupportedReason(shape.hosting);
        if (!reason.empty()) {
            [&] { GTEST_SKIP() << reason; }();
            return false;
        }
        net = std::make_unique<NodeNetwork>(count, shape.hosting);
        if (!net->ready() || !shape.form(*net)) {
            ADD_FAILURE() << "the nodes did not form a network";
            return false;
        }
        return true;
    }

    NetworkNode& node(size_t i) { return (*net)[i]; }

    std::unique_ptr<NodeNetwork> net;
};

// Prints how long a step took, for the system tests' record.
void reportDuration(const std::string& what, std::chrono::steady_clock::duration took);
