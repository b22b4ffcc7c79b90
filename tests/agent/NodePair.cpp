/*
 * Runs two node processes on loopback for pair tests, each with a free port chosen when its
 * PairNode is built. start configures the driver and identity, optionally maps the other node, and
 * starts threads only for nodes that are not stepped. Stepped nodes move only when awaitEvent or
 * runFor sends them "step 20", so every wait has to go through the pair.
 */
#include "NodePair.h"

#include <thread>

#include "support/SocketTools.h"

namespace {

constexpr unsigned long long kSidUser = 1;
constexpr int kLinkInet4 = 2;

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

std::string command(const std::string& name, unsigned long long din, const std::string& rest) {
    return name + " " + std::to_string(din) + (rest.empty() ? "" : " " + rest);
}

PairNode::PairNode(unsigned long long din, bool stepped) : din(din), port(freeLoopbackPort()), stepped(stepped) {}

// a gets DIN user part 1 and b gets 2.
NodePair::NodePair(bool steppedA, bool steppedB) : a(1ull << 48, steppedA), b(2ull << 48, steppedB) {}

bool NodePair::start(PairNode& node, bool mapOther) {
    const PairNode& peer = other(node);
    NodeProcess& p = node.process;
    // init takes the DIN's user part, din >> 48: 2 << 48 gives 2.
    bool ok = p.ready() && p.code("driver " + std::to_string(kLinkInet4) + " " + loopback(node.port)) == 0 &&
              p.code("init " + std::to_string(kSidUser) + " " + std::to_string(node.din >> 48)) == 0;
    if (ok && mapOther) {
        ok = p.code(command("map", peer.din, std::to_string(kLinkInet4) + " " + loopback(peer.port))) == 0;
    }
    if (ok && !node.stepped) {
        ok = p.code("perform") == 0;
    }
    return ok;
}

void NodePair::stepAll() {
    for (PairNode* node : {&a, &b}) {
        if (node->stepped) {
            node->process.call("step 20");
        }
    }
}

bool NodePair::awaitEvent(PairNode& node, const std::string& prefix, std::vector<std::string>* fields,
                          std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        stepAll();
        // Each round steps both nodes and then waits 2 ms. The do-while makes at least one round
        // even with a zero limit.
        if (node.process.waitEvent(prefix, fields, std::chrono::milliseconds(2))) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void NodePair::runFor(std::chrono::milliseconds span) {
    auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
        stepAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool NodePair::synchronise() {
    std::vector<std::string> fields;
    // Each step runs only after the previous one succeeded, and b pulls only after the object has
    // arrived.
    return a.process.code(command("push", b.din, "1 00")) == 0 && awaitEvent(a, "atsSyncCompleted") &&
           awaitEvent(b, "atsSyncCompleted") && awaitEvent(b, "ddoReceived") &&
           b.process.code(command("pull", a.din)) == 0;
}
