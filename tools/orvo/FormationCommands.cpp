// orvo join, orvo create-network and orvo leave: network formation for a node whose state is
// kept in a file (--state), so that `orvo run --state FILE` goes on with the network it
// joined, formed or left. join also works without a file, to see whether a master takes a
// node up.
#include <memory>

#include "Commands.h"
#include "ExitCodes.h"
#include "PeerSession.h"
#include "Values.h"

namespace orvo {
namespace cli {

namespace {

// A master lets a joining node in for this long; one that has not joined by then asks again.
constexpr auto kJoinWindow = std::chrono::seconds(10);

struct JoinOptions {
    PeerOptions peer;
    std::string network = "0";
    std::string link = "none";
};

// The node's identifiers as one line: "<name> sid=... din=..." and the extra fields.
void printIdentity(const char* name, OrvoAPI& api, Record extra = Record::object()) {
    node_info_t status = api.getStatus();
    Record record = {{"result", name}, {"sid", status.sid}, {"din", status.din}};
    std::string text = textLine(name, {{"sid", idText(status.sid)}, {"din", idText(status.din)}});
    for (const auto& field : extra.items()) {
        record[field.key()] = field.value();
        text += " " + field.key() + "=" + idText(field.value().get<unsigned long long>());
    }
    Output::instance().line(record, text);
}

void storeIfAsked(PeerSession& session, const NodeOptions& options) {
    if (!options.statePath.empty()) {
        session.node().store(options.statePath);
    }
}

// The network's SID as given: a user part alone names network N.
unsigned long long sidOf(const std::string& text) {
    unsigned long long sid = *parseNumber(text);
    return sid < (1ull << 16) ? sid << 48 : sid;
}

int join(const JoinOptions& options) {
    PeerSession session(options.peer);
    OrvoAPI& api = session.api();
    EventLog& events = session.events();
    auto isJoined = [](const Record& event) { return event["event"] == "nodeConnectedToNetwork"; };
    Deadline deadline = session.deadline();
    std::optional<Event> joined;
    while (!joined && std::chrono::steady_clock::now() < deadline) {
        int code = api.join(sidOf(options.network), *parseLink(options.link), 0);
        if (code != ERROR_NONE) {
            throw libraryError("cannot ask to join", code);
        }
        joined = events.waitFor(isJoined, std::min(deadline, std::chrono::steady_clock::now() + kJoinWindow));
    }
    if (!joined) {
        throw ToolError(kExitNoAnswer,
                        "no master took the node up in time (a master has a network number and a discovery state "
                        "that receives: orvo run --discovery full)");
    }
    // The master is the node accepted just before the joining.
    Record extra = Record::object();
    auto isAccepted = [](const Record& event) { return event["event"] == "dinAccepted"; };
    if (std::optional<Event> master = events.lastBefore(isAccepted, joined->index)) {
        extra["master"] = master->record["din"];
    }
    storeIfAsked(session, options.peer.node);
    printIdentity("joined", api, extra);
    return kExitOk;
}

// The end of a command that changed the node: its code checked, the node saved, and its
// identifiers printed as `name`.
int saveChanged(PeerSession& session, const NodeOptions& options, int code, const std::string& what,
                const char* name) {
    if (code != ERROR_NONE) {
        throw libraryError(what, code);
    }
    storeIfAsked(session, options);
    printIdentity(name, session.api());
    return kExitOk;
}

int createNetwork(const PeerOptions& options) {
    PeerSession session(options);
    return saveChanged(session, options.node, session.api().createNetwork(), "cannot create a network", "network");
}

int leave(const PeerOptions& options) {
    PeerSession session(options);
    if (!session.node().restored()) {
        throw ToolError(kExitSetup, "there is no saved state in " + options.node.statePath);
    }
    return saveChanged(session, options.node, session.api().unbindNetwork(), "cannot leave the network", "left");
}

// The options every formation command takes: the local node, its peers and its state file.
void addFormationOptions(CLI::App& command, PeerOptions& options, const std::string& stateHelp, bool stateRequired) {
    addNodeOptions(command, options.node);
    CLI::Option* state = addStateOption(command, options.node, stateHelp);
    if (stateRequired) {
        state->required();
    }
    addOutputOptions(command, options.node);
}

}  // namespace

Command addJoinCommand(CLI::App& app) {
    auto options = std::make_shared<JoinOptions>();
    options->peer.node.sid = "0";
    options->peer.timeoutMs = 30000;
    CLI::App* command = app.add_subcommand(
        "join", "Ask a master on the link to take the node into its network; print the network and DIN it assigned "
                "(exit 4 when none did in time)");
    command->add_option("--network", options->network, "The network to join, by SID (0: any)")
        ->check(validatorFor(parseNumber, "SID"))
        ->type_name("SID");
    command->add_option("--link", options->link, std::string("The link to ask on: ") + linkNames())
        ->check(validatorFor(parseLink, "LINK"));
    command->add_option("--timeout", options->peer.timeoutMs, "Milliseconds to wait for a master")
        ->check(CLI::Range(1u, 3600000u));
    addFormationOptions(*command, options->peer,
                        "The node's saved state: loaded in place of the setup when it exists, saved once joined",
                        false);
    return {command, [options] { return join(*options); }};
}

Command addCreateNetworkCommand(CLI::App& app) {
    auto options = std::make_shared<PeerOptions>();
    CLI::App* command = app.add_subcommand(
        "create-network", "Make the node the master of a new network and save it (orvo run --state goes on with it)");
    addFormationOptions(*command, *options,
                        "The node's saved state: loaded in place of the setup when it exists, saved as master", true);
    return {command, [options] { return createNetwork(*options); }};
}

Command addLeaveCommand(CLI::App& app) {
    auto options = std::make_shared<PeerOptions>();
    CLI::App* command = app.add_subcommand(
        "leave", "Take the saved node out of its network (it keeps only its numbers) and save it again");
    addFormationOptions(*command, *options, "The node's saved state, loaded and saved again", true);
    return {command, [options] { return leave(*options); }};
}

}  // namespace cli
}  // namespace orvo
