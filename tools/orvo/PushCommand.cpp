// orvo push: a data object from the command line to a node. The command waits until the
// object has left the node's send queue and the peer has answered a ping sent after it over
// the same connection, which it reads only past the object.
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "Commands.h"
#include "ExitCodes.h"
#include "PeerSession.h"
#include "Values.h"
#include "messages/DDO.h"
#include "messages/PayloadLimits.h"

namespace orvo {
namespace cli {

namespace {

// Typesets from here up are the node's own (streams, ping answers, system messages).
constexpr unsigned kLastUserTypeset = 0x7FFA;
// Room in the transmit budget beyond the payload, for the queue's own bookkeeping.
constexpr unsigned kBudgetMargin = 1024;
constexpr auto kQueuePoll = std::chrono::milliseconds(2);

struct PushOptions {
    PeerOptions peer;
    unsigned typeset = 0;
    std::string data;
    std::string hex;
    std::string file;
};

std::string readPayloadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        throw ToolError(kExitUsage, "cannot read " + path);
    }
    std::streamoff size = in.tellg();
    if (size < 0 || static_cast<unsigned long long>(size) > ORVO_MAX_PAYLOAD) {
        throw ToolError(kExitUsage, path + " is larger than the " + std::to_string(ORVO_MAX_PAYLOAD) +
                                        " bytes a node accepts in one object");
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(&bytes[0], size)) {
        throw ToolError(kExitUsage, "cannot read " + path);
    }
    return bytes;
}

std::string payloadOf(const PushOptions& options) {
    if (!options.file.empty()) {
        return readPayloadFile(options.file);
    }
    return options.hex.empty() ? options.data : *parseHex(options.hex);
}

// Waits until no user object is queued; false when the deadline passed first.
bool waitUntilQueueEmpty(OrvoAPI& api, Deadline deadline) {
    while (api.getSystemStatistics(_cor_tx_buffer_count) > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kQueuePoll);
    }
    return true;
}

int push(const PushOptions& options) {
    std::string payload = payloadOf(options);
    PeerSession session(options.peer);
    OrvoAPI& api = session.api();
    unsigned long long peer = *session.peer();
    DDO ddo(static_cast<unsigned short>(options.typeset));
    ddo.setPayload(payload.data(), static_cast<unsigned>(payload.size()));
    // A failed send is tried again rather than dropped, and the object must fit the budget.
    api.setDDOPolicy(ddo_policy_retry_on_failure);
    api.setOptions(option_set_ddo_tx_buffer_size, static_cast<unsigned>(payload.size()) + kBudgetMargin);

    Deadline deadline = session.deadline();
    auto start = std::chrono::steady_clock::now();
    long long sentBefore = api.getSystemStatistics(_cor_dme_sended);
    int code = api.push(peer, &ddo);
    if (code != ERROR_NONE) {
        throw libraryError("node " + idText(peer) + " refused the object", code);
    }
    if (!waitUntilQueueEmpty(api, deadline)) {
        throw ToolError(kExitNoAnswer, "the object did not leave for node " + idText(peer) + " in time" + kSilenceHint);
    }
    double leftAfter = millisecondsSince(start);
    // Leaving the queue without the node having sent anything means it was given up.
    if (api.getSystemStatistics(_cor_dme_sended) == sentBefore) {
        throw ToolError(kExitLibrary, "the object for node " + idText(peer) + " was given up: nothing could be sent");
    }
    if (!session.ping(deadline)) {
        throw ToolError(kExitNoAnswer,
                        "the object left, but node " + idText(peer) + " did not confirm in time" + kSilenceHint);
    }
    Output::instance().line({{"result", "pushed"},
                             {"din", peer},
                             {"typeset", options.typeset},
                             {"size", payload.size()},
                             {"time_ms", leftAfter}},
                            textLine("pushed", {{"din", idText(peer)},
                                                {"typeset", std::to_string(options.typeset)},
                                                {"size", std::to_string(payload.size())}}));
    return kExitOk;
}

}  // namespace

Command addPushCommand(CLI::App& app) {
    auto options = std::make_shared<PushOptions>();
    CLI::App* command = app.add_subcommand(
        "push", "Push a data object to a node and wait until it has left and the node confirmed the connection");
    addPeerOptions(*command, options->peer, true, "Milliseconds to wait for the object to leave and be confirmed");
    command->add_option("-t,--typeset", options->typeset, "The object's typeset (a user typeset, 0-32762)")
        ->required()
        ->check(CLI::Range(0u, kLastUserTypeset))
        ->default_str("");
    CLI::Option_group* payload = command->add_option_group("payload", "The payload, exactly one of");
    payload->add_option("--data", options->data, "The payload as text");
    payload->add_option("--hex", options->hex, "The payload as hexadecimal digits")
        ->check(validatorFor(parseHex, "HEX"))
        ->type_name("HEX");
    payload->add_option("--file", options->file, "The payload read from a file")->type_name("PATH");
    payload->require_option(1);
    return {command, [options] { return push(*options); }};
}

}  // namespace cli
}  // namespace orvo
