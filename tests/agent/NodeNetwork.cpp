/*
 * Builds a set of node processes for multi-node tests and drives them through their setup in a
 * fixed order. The constructor starts one process per node, on a free loopback port or on subnet
 * host i. A shape's form function then gives every node a driver and an identity and records each
 * DIN in NetworkNode::din. connect, line, ring and mesh rewrite each node's registry from those
 * recorded DINs, and start sets the acceptance policy and runs the engines. The call, allNodes and
 * known helpers read replies as space-separated fields whose first field "0" means success.
 */
#include "NodeNetwork.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/SocketTools.h"
#include "support/SubnetNode.h"

namespace {

constexpr int kLinkInet4 = 2;
constexpr int kTrustMappedRoutedSameNetwork = 7;
constexpr int kDiscoveryFull = 3;
constexpr int kSenderOnly = 1;
constexpr long long kThreadsAlreadyStarted = 16;
constexpr auto kJoinLimit = std::chrono::seconds(20);

// An empty reply, meaning the node did not answer, counts as a failure.
bool succeeded(const std::vector<std::string>& reply) { return !reply.empty() && reply[0] == "0"; }

// strtoull returns 0 for a field with no digits, so a malformed field reads as DIN 0.
unsigned long long parseDin(const std::string& field) { return std::strtoull(field.c_str(), nullptr, 10); }

// The numbers of a reply listing DINs: "0 count din...".
std::vector<unsigned long long> listedDins(const std::vector<std::string>& reply) {
    // A failed reply yields an empty list. The count field is not checked against how many DINs
    // follow.
    std::vector<unsigned long long> dins;
    // Fields 0 and 1 are the status and the count, so the DINs start at index 2: {"0","2","x","y"}
    // yields x and y.
    for (size_t k = 2; succeeded(reply) && k < reply.size(); ++k) {
        dins.push_back(parseDin(reply[k]));
    }
    return dins;
}

bool contains(const std::vector<unsigned long long>& dins, unsigned long long din) {
    return std::find(dins.begin(), dins.end(), din) != dins.end();
}

// The node's own DIN as its status reports it (0 when it did not answer).
unsigned long long ownDin(NodeProcess& node) {
    std::vector<std::string> reply = node.call("getstatus");
    // The DIN is the third field, so a reply with fewer than three fields also gives 0.
    return reply.size() >= 3 && reply[0] == "0" ? parseDin(reply[2]) : 0;
}

bool runs(NodeProcess& node, const std::vector<std::string>& commands) {
    for (const std::string& command : commands) {
        // Stops at the first command with a non-zero code and prints the node's transcript, so
        // later commands never run after a failure.
        if (node.code(command) != 0) {
            std::fprintf(stderr, "%s failed:\n%s", command.c_str(), node.transcript().c_str());
            return false;
        }
    }
    return true;
}

bool withDriver(NetworkNode& node) {
    // The && short-circuits, so no command is sent to a process that is not ready.
    return node.process.ready() && runs(node.process, {"driver " + std::to_string(kLinkInet4) + " " + node.address});
}

// Node 0 becomes the master of network 1; every other node, numbered from 2 on, joins it in
// turn by broadcast and takes the DIN the master assigns it.
bool formNetwork(NodeNetwork& network) {
    NetworkNode& master = network[0];
    if (!withDriver(master) ||
        !runs(master.process, {"init " + std::to_string(kSharedNetwork) + " 1",
                               "discoverystate " + std::to_string(kDiscoveryFull), "perform", "createnetwork"})) {
        return false;
    }
    // The master's DIN comes from createnetwork, so it is read back from the status instead of
    // being derived from the init arguments.
    master.din = ownDin(master.process);
    for (size_t i = 1; i < network.size(); ++i) {
        NetworkNode& node = network[i];
        std::vector<std::string> connected;
        if (!withDriver(node) ||
            !runs(node.process, {"init 0 " + std::to_string(i + 1), "discoverystate " + std::to_string(kSenderOnly),
                                 "perform", "join 0 " + std::to_string(kLinkInet4)}) ||
            !node.process.waitEvent("nodeConnectedToNetwork", &connected, kJoinLimit) || connected.size() != 2) {
            return false;
        }
        node.din = parseDin(connected[1]);
        // The master is done with the node once it has taken the answer, under the new DIN.
        if (!master.process.waitEvent("dinAccepted " + connected[1], nullptr, kJoinLimit)) {
            return false;
        }
    }
    // A DIN of 0 means the master's status could not be read after createnetwork.
    return master.din != 0;
}

// A member leaves its network and starts one of its own with that number.
bool moveToFormedNetwork(NodeNetwork& network, size_t i, unsigned number) {
    NetworkNode& node = network[i];
    // unbind comes before init, which drops the old membership. createnetwork assigns a new DIN,
    // so it is read back afterwards.
    if (!runs(node.process, {"unbind", "init " + std::to_string(number) + " " + std::to_string(i + 1), "createnetwork"})) {
        return false;
    }
    node.din = ownDin(node.process);
    return node.din != 0;
}

bool moveToPrivateNetwork(NodeNetwork& network, size_t i, unsigned number) {
    // Only the SID number changes. The DIN user part stays i+1, so network[i].din still matches
    // what sharePrivateNetwork recorded.
    return runs(network[i].process, {"init " + std::to_string(number) + " " + std::to_string(i + 1)});
}

}  // namespace

NodeNetwork::NodeNetwork(size_t count, Hosting hosting) {
    if (hosting == Hosting::Subnet) {
        subnet_ = std::make_unique<TestSubnet>(static_cast<int>(count));
        if (!subnet_->ready()) {
            // nodes_ stays empty and ready_ stays false, so form() reports a failure.
            return;  // no node runs anywhere but on its host
        }
    }
    for (size_t i = 0; i < count; ++i) {
        int host = static_cast<int>(i);
        nodes_.push_back(std::unique_ptr<NetworkNode>(
            subnet_ ? new NetworkNode{NodeProcess(subnet_->host(host).name()), subnetNodeAddress(host)}
                    : new NetworkNode{NodeProcess(), "127.0.0.1:" + std::to_string(freeLoopbackPort())}));
    }
    ready_ = std::all_of(nodes_.begin(), nodes_.end(), [](const auto& node) { return node->process.ready(); });
}

std::string NodeNetwork::unsupportedReason(Hosting hosting) {
    return hosting == Hosting::Subnet ? TestSubnet::unsupportedReason() : "";
}

bool NodeNetwork::maps(size_t from, size_t to) {
    const NetworkNode& peer = *nodes_[to];
    return nodes_[from]->process.code("map " + std::to_string(peer.din) + " " + std::to_string(kLinkInet4) + " " +
                                      peer.address) == 0;
}

bool NodeNetwork::forget(size_t i, unsigned long long din) {
    return nodes_[i]->process.code("remove " + std::to_string(din)) == 0;
}

bool NodeNetwork::connect(const Links& links) {
    bool ok = true;
    for (size_t i = 0; ok && i < size(); ++i) {
        std::vector<size_t> neighbours;
        for (const auto& link : links) {
            // Links are undirected: a pair (a, b) makes each node the neighbour of the other.
            if (link.first == i || link.second == i) {
                neighbours.push_back(link.first == i ? link.second : link.first);
            }
        }
        std::vector<unsigned long long> wanted;
        for (size_t j : neighbours) {
            wanted.push_back(nodes_[j]->din);
        }
        // This is a snapshot taken before any change, so DINs mapped below are not looked up
        // again.
        std::vector<unsigned long long> knows = known(i);
        for (unsigned long long din : knows) {
            // Known DINs that no link asks for are removed. The first failure stops every later
            // remove and map, because ok short-circuits.
            ok = ok && (contains(wanted, din) || forget(i, din));
        }
        for (size_t j : neighbours) {
            ok = ok && (contains(knows, nodes_[j]->din) || maps(i, j));
        }
    }
    return ok;
}

bool NodeNetwork::line() {
    Links links;
    // Makes size()-1 links. Writing the test as i + 1 < size() keeps an empty network from
    // underflowing.
    for (size_t i = 0; i + 1 < size(); ++i) {
        links.emplace_back(i, i + 1);
    }
    return connect(links);
}

bool NodeNetwork::ring() {
    Links links;
    for (size_t i = 0; i < size(); ++i) {
        // The modulo closes the ring: with 4 nodes the last link is (3, 0).
        links.emplace_back(i, (i + 1) % size());
    }
    return connect(links);
}

bool NodeNetwork::mesh() {
    Links links;
    for (size_t a = 0; a < size(); ++a) {
        for (size_t b = a + 1; b < size(); ++b) {
            // Each unordered pair is linked once: 4 nodes give 6 links.
            links.emplace_back(a, b);
        }
    }
    return connect(links);
}

bool NodeNetwork::start() {
    bool ok = true;
    for (auto& node : nodes_) {
        // Nodes that formed a network run already.
        long long performed = node->process.code("perform");
        ok = ok && node->process.code("accept " + std::to_string(kTrustMappedRoutedSameNetwork)) == 0 &&
             (performed == 0 || performed == kThreadsAlreadyStarted);
    }
    return ok;
}

std::vector<std::string> NodeNetwork::call(size_t i, const std::string& name, size_t other, const std::string& rest,
                                           std::chrono::milliseconds limit) {
    // call(0, "locate", 3, "500 10") sends "locate <DIN of node 3> 500 10" to node 0.
    std::string command = name + " " + std::to_string(nodes_[other]->din) + (rest.empty() ? "" : " " + rest);
    return nodes_[i]->process.call(command, limit);
}

std::vector<unsigned long long> NodeNetwork::allNodes(size_t i, unsigned long long sidUser) {
    // The user part goes into the top 16 bits: sidUser 1 becomes 1 << 48.
    return listedDins(nodes_[i]->process.call("allnodes " + std::to_string(sidUser << 48), std::chrono::seconds(60)));
}

std::vector<unsigned long long> NodeNetwork::known(size_t i) { return listedDins(nodes_[i]->process.call("nodes")); }

std::vector<unsigned long long> NodeNetwork::dinsExcept(size_t i) const {
    std::vector<unsigned long long> dins;
    for (size_t k = 0; k < size(); ++k) {
        if (k != i) {
            dins.push_back(nodes_[k]->din);
        }
    }
    return dins;
}

bool sharePrivateNetwork(NodeNetwork& network) {
    bool ok = true;
    for (size_t i = 0; i < network.size(); ++i) {
        NetworkNode& node = network[i];
        // The DIN is recorded here and not read back. It equals init's second argument shifted by
        // 48: node 0 gets 1 << 48.
        node.din = static_cast<unsigned long long>(i + 1) << 48;
        ok = ok && withDriver(node) &&
             runs(node.process, {"init " + std::to_string(kSharedNetwork) + " " + std::to_string(i + 1)});
    }
    return ok;
}

std::vector<NetworkShape> networkShapes() {
    return {{"Private", Hosting::Loopback, sharePrivateNetwork, moveToPrivateNetwork},
            {"Formed", Hosting::Subnet, formNetwork, moveToFormedNetwork}};
}

void reportDuration(const std::string& what, std::chrono::steady_clock::duration took) {
    std::printf("[ TIMING   ] %s took %.1f ms\n", what.c_str(),
                std::chrono::duration<double, std::milli>(took).count());
    std::fflush(stdout);
}
