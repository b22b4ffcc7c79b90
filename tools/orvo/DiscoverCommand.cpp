// orvo discover: asks on a link which networks are near and lists each node that answers,
// until --timeout. Nodes answer when their discovery state lets them receive requests and
// they have a network; requests are broadcast from the local address (--listen or the setup
// file) to its subnet.
#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include "Commands.h"
#include "ExitCodes.h"
#include "PeerSession.h"
#include "Values.h"

namespace orvo {
namespace cli {

namespace {

struct DiscoverOptions {
    PeerOptions peer;
    std::string link = "inet4";
    unsigned intervalMs = 1000;
};

using Answer = std::tuple<unsigned long long, unsigned long long, int>;  // din, sid, link

int discover(const DiscoverOptions& options) {
    PeerSession session(options.peer);
    OrvoAPI& api = session.api();
    api.setDiscoveryState(discovery_full);
    link_t link = *parseLink(options.link);
    Deadline deadline = session.deadline();
    std::set<Answer> found;
    auto isAnswer = [](const Record& event) { return event["event"] == "networkDiscovered"; };
    size_t next = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        int code = api.discovery(link);
        if (code != ERROR_NONE) {
            throw libraryError("cannot send a discovery request", code);
        }
        Deadline round =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(options.intervalMs));
        while (std::optional<Event> event = session.events().waitFor(isAnswer, round, next)) {
            next = event->index + 1;
            const Record& record = event->record;
            if (found.insert(Answer{record["din"], record["sid"], record["link"]}).second) {
                Output::instance().line(record, event->text);
            }
        }
    }
    if (found.empty()) {
        throw ToolError(kExitNoAnswer, "no network answered on link " + linkText(link) + " in time");
    }
    return kExitOk;
}

}  // namespace

Command addDiscoverCommand(CLI::App& app) {
    auto options = std::make_shared<DiscoverOptions>();
    CLI::App* command = app.add_subcommand(
        "discover", "List the networks that answer discovery on a link (exit 4 when none answers in time)");
    addNodeOptions(*command, options->peer.node);
    command->add_option("--link", options->link, std::string("The link to ask on: ") + linkNames())
        ->check(validatorFor(parseLink, "LINK"));
    options->peer.timeoutMs = 3000;
    command->add_option("--timeout", options->peer.timeoutMs, "Milliseconds to listen for answers")
        ->check(CLI::Range(1u, 3600000u));
    command->add_option("--interval", options->intervalMs, "Milliseconds between requests")
        ->check(CLI::Range(10u, 3600000u));
    addOutputOptions(*command, options->peer.node);
    return {command, [options] { return discover(*options); }};
}

}  // namespace cli
}  // namespace orvo
