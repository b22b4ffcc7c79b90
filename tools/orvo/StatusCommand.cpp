// orvo status: the local node's status record and the nodes it knows, or, for a node named
// on the command line, that node's own status record, asked for and awaited.
#include <map>
#include <memory>
#include <thread>

#include "Commands.h"
#include "ExitCodes.h"
#include "PeerSession.h"
#include "PeerTable.h"
#include "StateSource.h"
#include "Values.h"
#include "nodes/NodesMap.h"

namespace orvo {
namespace cli {

namespace {

// attach, peers and a DIN are tried in that order by status, so --attach wins over the others.
struct StatusOptions {
    PeerOptions peer;
    unsigned waitMs = 0;
    bool peers = false;
    std::string attach;  // a running node's metrics endpoint
};

// A value outside the three known policies prints as its number, for example 7 prints "7".
std::string ddoPolicyText(ddo_policy_t policy) {
    switch (policy) {
        case ddo_policy_skip_on_failure:
            return "skip";
        case ddo_policy_retry_on_failure:
            return "retry";
        case ddo_policy_exponential_backoff_retry_on_failure:
            return "backoff";
    }
    return std::to_string(policy);
}

// The status record (without its security key) as one line; "node" says whose it is.
void printStatus(const node_info_t& s, const char* node, Record extra = Record::object()) {
    // The JSON record keeps the raw enum numbers, while the text line maps accept, ddo_policy and
    // discovery to names.
    Record record = {{"result", "status"},
                     {"node", node},
                     {"sid", s.sid},
                     {"din", s.din},
                     {"accept_request_policy", s.accept_request_policy},
                     {"ddo_policy", s.ddo_policy},
                     {"discovery_state", s.discovery_state},
                     {"linked", s.linked},
                     {"lock", s.lock},
                     {"power_on_time", s.power_on_time},
                     {"oCap_net", s.oCap_net},
                     {"net_in_sync", s.net_in_sync}};
    std::string text = textLine("status", {{"node", node},
                                           {"sid", idText(s.sid)},
                                           {"din", idText(s.din)},
                                           {"accept", acceptText(s.accept_request_policy)},
                                           {"ddo_policy", ddoPolicyText(s.ddo_policy)},
                                           {"discovery", discoveryText(s.discovery_state)},
                                           {"linked", std::to_string(s.linked)},
                                           {"lock", std::to_string(s.lock)},
                                           {"power_on_time", std::to_string(s.power_on_time)},
                                           {"oCap_net", std::to_string(s.oCap_net)},
                                           {"net_in_sync", s.net_in_sync ? "true" : "false"}});
    // Extra fields go into both forms; the text uses dump, so a count prints as messages_sent=12
    // and a string would keep its quotes.
    for (const auto& field : extra.items()) {
        record[field.key()] = field.value();
        text += " " + field.key() + "=" + field.value().dump();
    }
    Output::instance().line(record, text);
}

// Every known node with its SID and the channels that reach it.
void printKnownNodes(OrvoAPI& api) {
    // getNodeList can hold several entries for one DIN, one per channel, so they are gathered into
    // an array per DIN first.
    std::map<unsigned long long, Record> channels;
    for (const node_map_entry_t& entry : api.getNodeList()) {
        Record channel = {
            {"link", static_cast<int>(entry.link)}, {"address", std::string(entry.address)}, {"direct", entry.direct}};
        channels[entry.din].push_back(channel);
    }
    for (const node_network_info_t& node : api.listNodes()) {
        // count is checked first so a node with no channel gets an empty array without adding a
        // key to channels; its text shows "-".
        Record reached = channels.count(node.din) != 0 ? channels[node.din] : Record::array();
        std::string text;
        for (const Record& channel : reached) {
            std::string address = channel["address"];
            text += (text.empty() ? "" : ",") + linkText(static_cast<link_t>(channel["link"].get<int>())) + ":" +
                    (address.empty() ? "incoming" : address);
        }
        Output::instance().line(
            {{"result", "node"}, {"din", node.din}, {"sid", node.sid}, {"channels", reached}},
            textLine("node",
                     {{"din", idText(node.din)}, {"sid", idText(node.sid)}, {"channels", text.empty() ? "-" : text}}));
    }
}

int showLocal(PeerSession& session, unsigned waitMs) {
    // Time for peers to connect, so they show among the known nodes.
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    OrvoAPI& api = session.api();
    printStatus(api.getStatus(), "local",
                {{"messages_sent", api.getSystemStatistics(_cor_dme_sended)},
                 {"messages_received", api.getSystemStatistics(_cor_dme_received)}});
    printKnownNodes(api);
    return kExitOk;
}

int showPeer(PeerSession& session, unsigned long long peer) {
    OrvoAPI& api = session.api();
    // The fetch is given to askUntil with the nodeStateReceived event from this peer and the
    // session's deadline; a false result ends the command with kExitNoAnswer.
    if (!session.askUntil([&api, peer] { api.fetch(peer, 0); }, eventFrom("nodeStateReceived", peer),
                          session.deadline())) {
        throw ToolError(kExitNoAnswer, "node " + idText(peer) + " did not report its status in time" + kSilenceHint);
    }
    // api.status(peer) reads the record that the awaited answer brought in.
    printStatus(api.status(peer), "peer");
    return kExitOk;
}

// The figures of a running node, read from its metrics endpoint: no node of the tool's own.
int showAttached(const std::string& address, const NodeOptions& output) {
    // No ToolNode is built on this path, so Output is set here the way ToolNode's constructor does
    // it.
    Output::instance().setJson(output.json);
    Output::instance().separateDiagnostics(output.quiet);
    // A malformed address throws a usage error here, before any request is sent.
    std::unique_ptr<StateSource> source = endpointSource(address);
    // There is one read and no retry: a failed connection, a status other than 200, or a body
    // without "node" and "peers" all give nothing.
    std::optional<Record> state = source->read();
    if (!state) {
        throw ToolError(kExitNoAnswer, "no figures from " + source->name());
    }
    printPeerTable(*state);
    return kExitOk;
}

int showPeerFigures(PeerSession& session, unsigned waitMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    // OwnNode's read is dereferenced without a check: it parses the JSON built from the node's own
    // statistics.
    printPeerTable(*ownNodeSource(session.api())->read());
    return kExitOk;
}

int status(const StatusOptions& options) {
    if (!options.attach.empty()) {
        return showAttached(options.attach, options.peer.node);
    }
    PeerSession session(options.peer);
    if (options.peers) {
        return showPeerFigures(session, options.waitMs);
    }
    std::optional<unsigned long long> peer = session.peer();
    // Without a DIN on the command line the local view is shown, after the optional wait.
    return peer ? showPeer(session, *peer) : showLocal(session, options.waitMs);
}

}  // namespace

Command addStatusCommand(CLI::App& app) {
    auto options = std::make_shared<StatusOptions>();
    CLI::App* command = app.add_subcommand(
        "status", "Show the local node's status and the nodes it knows, or, given a DIN, that node's own status");
    addPeerOptions(*command, options->peer, false, "Milliseconds to wait for the node's status");
    // Range from 0 to 3600000 ms, so the wait is at most an hour.
    command->add_option("--wait", options->waitMs, "Milliseconds to listen before showing the local node")
        ->check(CLI::Range(0u, 3600000u));
    command->add_flag("--peers", options->peers,
                      "Show the node's figures: connections, budgets, events, and a table of the nodes it knows "
                      "(state, round trip, clock, objects and bytes each way, queue, retries, last heard, given up)");
    command
        ->add_option("--attach", options->attach,
                     "Show the figures (as --peers) of a running node instead, read from its metrics endpoint "
                     "(orvo run --metrics)")
        ->type_name("HOST:PORT");
    return {command, [options] { return status(*options); }};
}

}  // namespace cli
}  // namespace orvo
