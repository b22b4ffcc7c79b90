// What the commands that talk to a peer share: the options (the peer's DIN, the local node,
// --peer addresses, --timeout), the tool node set up and started with its peers mapped, and
// the two ways of waiting for the peer: a ping, and a request repeated until its answer's
// event arrives.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "EventLog.h"
#include "ToolNode.h"

namespace orvo {
namespace cli {

struct PeerOptions {
    NodeOptions node;
    std::string target;  // the DIN the command names; empty when it names none
    unsigned timeoutMs = 5000;
    // Whether the named node must have an address here (commands that search for it need none).
    bool targetMustBeKnown = true;
};

// The peer's DIN as a positional argument (required or not), the local node's options and
// --timeout.
void addPeerOptions(CLI::App& command, PeerOptions& options, bool targetRequired, const std::string& timeoutHelp);

class PeerSession {
public:
    // Sets the node up, maps the peers and starts the engine; the listener, when given, sees
    // every event from the start.
    explicit PeerSession(const PeerOptions& options, EventLog::Listener listener = nullptr);

    OrvoAPI& api() { return node_.api(); }
    ToolNode& node() { return node_; }
    EventLog& events() { return events_; }
    // The full DIN of the node the command names (none when it names none).
    std::optional<unsigned long long> peer() const { return peer_; }
    // Now plus --timeout.
    Deadline deadline() const;

    // Sends ping requests to the peer until one is answered or the deadline passes: the
    // round trip in milliseconds, or nothing. In a private network the first ping also waits
    // for the clock exchange that lets data move.
    std::optional<double> ping(Deadline deadline);
    // Runs `ask` again every window until an event that `match` accepts arrives (the event),
    // or the deadline passes (nothing).
    std::optional<Event> askUntil(const std::function<void()>& ask, const EventLog::Match& match, Deadline deadline);

private:
    unsigned timeoutMs_;
    EventLog events_;
    ToolNode node_;
    std::optional<unsigned long long> peer_;
};

// Why a node may stay silent, for the messages of commands that got no answer.
extern const char* const kSilenceHint;

// Milliseconds since `start`.
double millisecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace cli
}  // namespace orvo
