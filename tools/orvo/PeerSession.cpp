/*
 * PeerSession owns an EventLog and a ToolNode that reports into it. The constructor sets the node
 * up, resolves and checks the named peer, and starts the engine last. ping and askUntil both work
 * in windows of kWindowMs that end at a caller's deadline.
 */
#include "PeerSession.h"

#include <algorithm>

#include "ExitCodes.h"
#include "Values.h"

namespace orvo {
namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// A request that goes unanswered for this long is sent again: requests that wait for a clock
// exchange are not sent at all until it is over.
constexpr unsigned kWindowMs = 100;

// An empty DIN means the command names no peer.
std::optional<unsigned long long> targetDin(const std::string& text) {
    return text.empty() ? std::nullopt : parseNumber(text);
}

// The count is clamped to 0 once the deadline has passed, so the cast to unsigned cannot wrap a
// negative.
unsigned millisecondsUntil(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<unsigned>(left) : 0;
}

}  // namespace

const char* const kSilenceHint =
    " (a node answers only the nodes it maps, or any node when it accepts all requests: orvo run --accept all)";

void addPeerOptions(CLI::App& command, PeerOptions& options, bool targetRequired, const std::string& timeoutHelp) {
    CLI::Option* target = command.add_option("din", options.target, "The peer's DIN (its user part, or the full DIN)")
                              ->check(validatorFor(parseNumber, "DIN"))
                              ->type_name("DIN");
    if (targetRequired) {
        target->required();
    }
    addNodeOptions(command, options.node);
    command.add_option("--timeout", options.timeoutMs, timeoutHelp)->check(CLI::Range(1u, 3600000u));
    addOutputOptions(command, options.node);
}

// events_ is declared before node_, so it is built before node_ receives it. The listener is
// installed before start so it sees every event.
PeerSession::PeerSession(const PeerOptions& options, EventLog::Listener listener)
    : timeoutMs_(options.timeoutMs), node_(events_, options.node) {
    events_.keepEvents(true);
    events_.setListener(std::move(listener));
    std::optional<unsigned long long> target = targetDin(options.target);
    node_.setUp(options.node, target);
    if (target) {
        // fullDin expands a user part before the knows check, so both forms of the DIN are looked
        // up the same way.
        peer_ = node_.fullDin(*target);
        if (options.targetMustBeKnown && !node_.knows(*peer_)) {
            throw ToolError(kExitUsage, "node " + idText(*peer_) +
                                            " has no address: give it with --peer DIN=HOST:PORT (or --peer HOST:PORT)");
        }
    }
    // Starting comes after setup and the address check, so a usage error is thrown before the
    // engine runs.
    node_.start();
}

Deadline PeerSession::deadline() const { return Clock::now() + std::chrono::milliseconds(timeoutMs_); }

std::optional<double> PeerSession::ping(Deadline deadline) {
    Clock::time_point start = Clock::now();
    // This takes the ceiling of the time left over the window, with at least one window. For
    // example, 250 ms left gives (250+99)/100 = 3 windows, and a passed deadline still gives 1.
    unsigned windows = std::max(1u, (millisecondsUntil(deadline) + kWindowMs - 1) / kWindowMs);
    if (api().frisbeeICMP(*peer_, kWindowMs, windows) != ERROR_NONE) {
        return std::nullopt;
    }
    // The round trip is measured from before the call, so it includes any windows that went
    // unanswered.
    return millisecondsSince(start);
}

std::optional<Event> PeerSession::askUntil(const std::function<void()>& ask, const EventLog::Match& match,
                                           Deadline deadline) {
    // The index is taken before the first ask, so an answer that arrives before waitFor starts is
    // still found, and older events are not matched.
    size_t from = events_.kept();
    for (;;) {
        ask();
        Deadline windowEnd = std::min(deadline, Clock::now() + std::chrono::milliseconds(kWindowMs));
        if (std::optional<Event> answer = events_.waitFor(match, windowEnd, from)) {
            return answer;
        }
        // The deadline is checked after the wait, so ask runs at least once even when the deadline
        // has already passed.
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace cli
}  // namespace orvo
