// orvo locate and orvo nodes: routes over several hops. locate searches the network for a node
// the tool's node does not know and prints the route the answer came back on with the path's
// figures; nodes lists every node of a network that answers a fetch-all. Both need nodes that
// trust routed requests (orvo run --accept all, or mapped-routed).
#include <memory>

#include "Commands.h"
#include "ExitCodes.h"
#include "PeerSession.h"
#include "Values.h"

namespace orvo {
namespace cli {

namespace {

struct LocateOptions {
    PeerOptions peer;
    int ttl = 10;
};

struct NodesOptions {
    PeerOptions peer;
    std::string network;
    unsigned fetchTimeoutMs = 1000;
};

// The names of the link kinds set in a mask, "inet4,ble".
std::string linksText(uint32_t mask) {
    std::string text;
    for (int link = 0; link < MAX_LINKS; ++link) {
        if ((mask >> link) & 1u) {
            text += (text.empty() ? "" : ",") + linkText(static_cast<link_t>(link));
        }
    }
    return text.empty() ? "-" : text;
}

int locate(const LocateOptions& options) {
    PeerSession session(options.peer);
    OrvoAPI& api = session.api();
    unsigned long long target = *session.peer();
    // A node that does not trust routed requests sends no search at all.
    api.setAcceptRequestsLevel(trust_mapped_and_routed_and_same_network);
    bool known = session.node().knows(target);
    // A pass of the search takes about a millisecond.
    int passes = static_cast<int>(std::min(options.peer.timeoutMs, 2147483647u));
    if (api.locate(target, passes, options.ttl) != ERROR_NONE) {
        throw ToolError(kExitNoAnswer, "node " + idText(target) + " was not found within " +
                                           std::to_string(options.peer.timeoutMs) + " ms over at most " +
                                           std::to_string(options.ttl) + " hops (every node on the way must trust "
                                           "routed requests: orvo run --accept all)");
    }
    locate_result_t path = api.getLocateResult();
    if (known || path.din != target) {
        Output::instance().line({{"result", "located"}, {"din", target}, {"known", true}},
                                textLine("located", {{"din", idText(target)}, {"known", "true"}}));
        return kExitOk;
    }
    Output::instance().line({{"result", "located"},
                             {"din", target},
                             {"via", path.via},
                             {"path_delay_ms", path.path_delay},
                             {"path_rate", path.path_rate},
                             {"link_mask", path.link_mask}},
                            textLine("located", {{"din", idText(target)},
                                                 {"via", idText(path.via)},
                                                 {"path_delay_ms", std::to_string(path.path_delay)},
                                                 {"path_rate", std::to_string(path.path_rate)},
                                                 {"links", linksText(path.link_mask)}}));
    return kExitOk;
}

int nodes(const NodesOptions& options) {
    PeerSession session(options.peer);
    OrvoAPI& api = session.api();
    // Answers from nodes further away come passed on by the neighbours.
    api.setAcceptRequestsLevel(trust_mapped_and_routed_and_same_network);
    api.setOptions(option_set_fetch_timeout, options.fetchTimeoutMs);
    unsigned long long sid = *parseNumber(options.network);
    sid = sid < (1ull << 16) ? sid << 48 : sid;
    Vector<unsigned long long> found = api.getAllNodes(sid);
    for (unsigned long long din : found) {
        Output::instance().line({{"result", "node"}, {"din", din}, {"sid", sid}},
                                textLine("node", {{"din", idText(din)}, {"sid", idText(sid)}}));
    }
    if (found.size() == 0) {
        throw ToolError(kExitNoAnswer, "no node of network " + idText(sid) + " answered" + kSilenceHint);
    }
    return kExitOk;
}

}  // namespace

Command addLocateCommand(CLI::App& app) {
    auto options = std::make_shared<LocateOptions>();
    options->peer.targetMustBeKnown = false;
    options->peer.timeoutMs = 3000;
    CLI::App* command = app.add_subcommand(
        "locate", "Search the network for a node and print the route to it with the path's figures (exit 4 when "
                  "it is not found)");
    addPeerOptions(*command, options->peer, true, "Milliseconds to search");
    command->add_option("--ttl", options->ttl, "Hops the search may travel")->check(CLI::Range(1, 255));
    return {command, [options] { return locate(*options); }};
}

Command addNodesCommand(CLI::App& app) {
    auto options = std::make_shared<NodesOptions>();
    CLI::App* command = app.add_subcommand(
        "nodes", "List every node of a network that answers, including those the tool's node never talked to "
                 "(exit 4 when none answers)");
    command->add_option("sid", options->network, "The network's SID (its user part, or the full SID)")
        ->required()
        ->check(validatorFor(parseNumber, "SID"))
        ->type_name("SID");
    addNodeOptions(*command, options->peer.node);
    command
        ->add_option("--fetch-timeout", options->fetchTimeoutMs,
                     "Milliseconds without a new answer after which the list is complete")
        ->check(CLI::Range(1u, 3600000u));
    addOutputOptions(*command, options->peer.node);
    return {command, [options] { return nodes(*options); }};
}

}  // namespace cli
}  // namespace orvo
