#include "NodeNetwork.h"

#include <cstdio>
#include <cstdlib>

#include "support/SocketTools.h"

namespace {

constexpr int kLinkInet4 = 2;
constexpr int kTrustMappedRoutedSameNetwork = 7;

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

bool succeeded(const std::vector<std::string>& reply) { return !reply.empty() && reply[0] == "0"; }

}  // namespace

NodeNetwork::NodeNetwork(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        nodes_.push_back(std::unique_ptr<NetworkNode>(new NetworkNode{NodeProcess(), freeLoopbackPort()}));
    }
}

bool NodeNetwork::link(size_t a, size_t b) {
    auto maps = [this](size_t from, size_t to) {
        NetworkNode& peer = *nodes_[to];
        return nodes_[from]->process.code("map " + std::to_string(peer.din) + " " + std::to_string(kLinkInet4) + " " +
                                          loopback(peer.port)) == 0;
    };
    return maps(a, b) && maps(b, a);
}

bool NodeNetwork::line() {
    bool ok = true;
    for (size_t i = 0; i + 1 < size(); ++i) {
        ok = ok && link(i, i + 1);
    }
    return ok;
}

bool NodeNetwork::ring() { return line() && link(size() - 1, 0); }

bool NodeNetwork::mesh() {
    bool ok = true;
    for (size_t a = 0; a < size(); ++a) {
        for (size_t b = a + 1; b < size(); ++b) {
            ok = ok && link(a, b);
        }
    }
    return ok;
}

bool NodeNetwork::start() {
    bool ok = true;
    for (auto& node : nodes_) {
        ok = ok && node->process.code("accept " + std::to_string(kTrustMappedRoutedSameNetwork)) == 0 &&
             node->process.code("perform") == 0;
    }
    return ok;
}

std::vector<std::string> NodeNetwork::call(size_t i, const std::string& name, size_t other, const std::string& rest,
                                           std::chrono::milliseconds limit) {
    std::string command = name + " " + std::to_string(nodes_[other]->din) + (rest.empty() ? "" : " " + rest);
    return nodes_[i]->process.call(command, limit);
}

std::vector<unsigned long long> NodeNetwork::allNodes(size_t i, unsigned long long sidUser) {
    std::vector<std::string> reply =
        nodes_[i]->process.call("allnodes " + std::to_string(sidUser << 48), std::chrono::seconds(60));
    std::vector<unsigned long long> dins;
    for (size_t k = 2; succeeded(reply) && k < reply.size(); ++k) {
        dins.push_back(std::strtoull(reply[k].c_str(), nullptr, 10));
    }
    return dins;
}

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
        node.din = static_cast<unsigned long long>(i + 1) << 48;
        ok = ok && node.process.ready() &&
             node.process.code("driver " + std::to_string(kLinkInet4) + " " + loopback(node.port)) == 0 &&
             node.process.code("init 1 " + std::to_string(i + 1)) == 0;
    }
    return ok;
}

std::vector<NetworkShape> networkShapes() { return {{"Private", sharePrivateNetwork}}; }

void reportDuration(const std::string& what, std::chrono::steady_clock::duration took) {
    std::printf("[ TIMING   ] %s took %.1f ms\n", what.c_str(),
                std::chrono::duration<double, std::milli>(took).count());
    std::fflush(stdout);
}
