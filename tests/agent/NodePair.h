// NodePair: two nodes in processes of their own, each with an IPv4 driver on loopback and
// (optionally) the other mapped by address, both in one private network. Nodes that are
// stepped instead of threaded are driven by the pair while a test waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/NodeProcess.h"

struct PairNode {
    PairNode(unsigned long long din, bool stepped);

    NodeProcess process;
    unsigned long long din;
    int port;
    bool stepped;
};

class NodePair {
public:
    NodePair(bool steppedA, bool steppedB);

    // Gives the node its driver and identity, maps the other node when asked and starts its
    // threads unless it is stepped; false when any command failed.
    bool start(PairNode& node, bool mapOther = true);
    // Waits for an event at node, stepping the stepped nodes meanwhile (bounded).
    bool awaitEvent(PairNode& node, const std::string& prefix, std::vector<std::string>* fields = nullptr,
                    std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Lets both nodes run for a while (stepping the stepped ones).
    void runFor(std::chrono::milliseconds span);
    // The first push from a to b starts the clock exchange; true once both ends agreed and
    // the object arrived and was pulled.
    bool synchronise();

    PairNode& other(const PairNode& node) { return &node == &a ? b : a; }

    PairNode a;
    PairNode b;

private:
    void stepAll();
};

// A command with the node's DIN and more words, e.g. command("pull", din, "7").
std::string command(const std::string& name, unsigned long long din, const std::string& rest = "");
