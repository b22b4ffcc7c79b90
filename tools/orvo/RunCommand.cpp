// orvo run: a node from a setup file, printing its events as they happen until SIGINT or
// SIGTERM stops it cleanly; with --pull it also takes every data object that arrives and
// prints it. With --state it starts from the node's saved state and saves it again when it
// stops.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "Commands.h"
#include "ExitCodes.h"
#include "StopSignals.h"
#include "ToolNode.h"
#include "Values.h"
#include "api/MetricsEndpoint.h"
#include "messages/DDO.h"

namespace orvo {
namespace cli {

namespace {

struct RunOptions {
    NodeOptions node;
    std::vector<std::string> maps;
    std::string accept;
    std::string discovery;
    bool pull = false;
    unsigned showBytes = 256;
    std::string metrics;  // HOST:PORT of the metrics endpoint; empty: none
};

// Hands the origins of arrivals from the engine's threads to the command's thread, which
// pulls; ends with the stop signal.
class ArrivalQueue {
public:
    void arrived(unsigned long long origin) {
        std::lock_guard<std::mutex> guard(lock_);
        origins_.push_back(origin);
        changed_.notify_one();
    }

    void stop(int signal) {
        std::lock_guard<std::mutex> guard(lock_);
        signal_ = signal;
        changed_.notify_one();
    }

    // The next node to pull from, or nothing once a signal came.
    std::optional<unsigned long long> next() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return signal_ != 0 || !origins_.empty(); });
        if (signal_ != 0) {
            return std::nullopt;
        }
        unsigned long long origin = origins_.front();
        origins_.pop_front();
        return origin;
    }

    int signal() {
        std::lock_guard<std::mutex> guard(lock_);
        return signal_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<unsigned long long> origins_;
    int signal_ = 0;
};

// Whole UTF-8 sequences and no control characters other than tab and line ends.
bool isText(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > bytes.size() || (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') ||
            byte == 0x7F) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(bytes[i + k]) >> 6) != 0x2) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

void printObject(const DDO& ddo, unsigned long long origin, unsigned showBytes) {
    unsigned size = ddo.getPayloadSize();
    std::string shown(std::min(size, showBytes), '\0');
    if (!shown.empty()) {
        ddo.getPayloadAsBinary(reinterpret_cast<unsigned char*>(&shown[0]), 0, static_cast<unsigned>(shown.size()));
    }
    bool text = isText(shown);
    bool truncated = shown.size() < size;
    // The text form quotes text the way JSON does, so line ends and quotes stay on one line.
    std::string content = text ? Record(shown).dump() : toHex(shown);
    Record record = {{"event", "ddo"}, {"origin", origin}, {"typeset", ddo.getTypeset()}, {"size", size}};
    if (text) {
        record["text"] = shown;
    } else {
        record["hex"] = content;
    }
    record["truncated"] = truncated;
    Output::instance().line(record, textLine("ddo", {{"origin", idText(origin)},
                                                     {"typeset", std::to_string(ddo.getTypeset())},
                                                     {"size", std::to_string(size)},
                                                     {text ? "text" : "hex", content + (truncated ? "..." : "")}}));
}

// Every object waiting from that node.
void pullAll(OrvoAPI& api, unsigned long long origin, unsigned showBytes) {
    for (;;) {
        DDO* out = nullptr;
        orvo_error_t code = api.pull(origin, &out);
        std::unique_ptr<DDO> ddo(out);
        if (code != ERROR_NONE || !ddo) {
            return;
        }
        printObject(*ddo, origin, showBytes);
    }
}

// Objects restored with the node's state raised no event: they are pulled at the start.
void pullRestored(OrvoAPI& api, unsigned showBytes) {
    for (const node_network_info_t& known : api.listNodes()) {
        pullAll(api, known.din, showBytes);
    }
}

void configure(ToolNode& node, const RunOptions& options) {
    for (const std::string& text : options.maps) {
        MapSpec spec = *parseMap(text);
        node.map(spec.din, spec.link, spec.address);
    }
    if (!options.accept.empty()) {
        node.api().setAcceptRequestsLevel(*parseAccept(options.accept));
    }
    if (!options.discovery.empty()) {
        node.api().setDiscoveryState(*parseDiscovery(options.discovery));
    }
}

// The port it listens on; an address it cannot listen on is a setup failure.
int serveMetrics(MetricsEndpoint& metrics, const std::string& address) {
    if (metrics.start(address) != ERROR_NONE) {
        throw ToolError(kExitSetup, "cannot serve metrics on " + address);
    }
    return metrics.port();
}

int run(const RunOptions& options) {
    ArrivalQueue arrivals;
    StopSignals signals([&arrivals](int signal) { arrivals.stop(signal); });
    EventLog events;
    events.printEvents(true);
    if (options.pull) {
        events.setListener([&arrivals](const Record& event) {
            if (event["event"] == "ddoReceived") {
                arrivals.arrived(event["origin"].get<unsigned long long>());
            }
        });
    }
    ToolNode node(events, options.node);
    const std::string& state = options.node.statePath;
    if (state.empty() || !node.restore(state)) {
        node.setUpFromFile(options.node.setupPath);
    }
    configure(node, options);
    node.start();
    MetricsEndpoint metrics(node.api());
    node_info_t status = node.api().getStatus();
    Record started = {{"event", "started"}, {"sid", status.sid}, {"din", status.din}};
    std::string text = textLine("started", {{"sid", idText(status.sid)}, {"din", idText(status.din)}});
    if (!options.metrics.empty()) {
        started["metrics_port"] = serveMetrics(metrics, options.metrics);
        text += " metrics_port=" + std::to_string(metrics.port());
    }
    if (!state.empty()) {
        started["state"] = node.restored() ? "loaded" : "new";
        text += node.restored() ? " state=loaded" : " state=new";
    }
    Output::instance().line(started, text);
    if (options.pull) {
        pullRestored(node.api(), options.showBytes);
    }
    while (std::optional<unsigned long long> origin = arrivals.next()) {
        pullAll(node.api(), *origin, options.showBytes);
    }
    metrics.stop();
    // Before the node ends: ending it forgets the nodes it knows.
    if (!state.empty()) {
        node.store(state);
    }
    node.api().doEnd();
    const char* signal = signalName(arrivals.signal());
    Output::instance().line({{"event", "stopped"}, {"signal", signal}}, textLine("stopped", {{"signal", signal}}));
    return kExitOk;
}

}  // namespace

Command addRunCommand(CLI::App& app) {
    auto options = std::make_shared<RunOptions>();
    CLI::App* command = app.add_subcommand(
        "run", "Run a node from a setup file and print its events until SIGINT or SIGTERM stops it (exit 0)");
    command
        ->add_option("setup", options->node.setupPath,
                     "The node's setup file: {\"sid\": N, \"din\": N, "
                     "\"drivers\": [{\"link\": 2, \"uri\": \"HOST:PORT\"}]}")
        ->required()
        ->type_name("SETUP.json");
    command->add_option("--map", options->maps, "Map a peer: DIN=LINK:ADDRESS, for example 2=inet4:127.0.0.1:47802")
        ->check(validatorFor(parseMap, "DIN=LINK:ADDRESS"))
        ->type_name("DIN=LINK:ADDRESS")
        ->default_str("");
    command->add_option("--accept", options->accept, std::string("Which requests to accept: ") + acceptNames())
        ->check(validatorFor(parseAccept, "LEVEL"))
        ->type_name("LEVEL");
    command
        ->add_option("--discovery", options->discovery,
                     std::string("Discovery state (receiver or full to answer discovery): ") + discoveryNames())
        ->check(validatorFor(parseDiscovery, "STATE"))
        ->type_name("STATE");
    command->add_flag("--pull", options->pull, "Pull every data object that arrives and print it");
    command
        ->add_option("--metrics", options->metrics,
                     "Serve the node's figures over HTTP: /metrics (Prometheus text format) and /state.json, on "
                     "HOST:PORT (PORT alone: loopback; port 0: any free one, printed in the started line)")
        ->type_name("HOST:PORT");
    command->add_option("--show-bytes", options->showBytes, "Payload bytes to print of each pulled object")
        ->check(CLI::Range(0u, 1u << 20));
    addStateOption(*command, options->node,
                   "The node's saved state: loaded in place of the setup file when it exists, saved at a clean "
                   "stop");
    addOutputOptions(*command, options->node);
    return {command, [options] { return run(*options); }};
}

}  // namespace cli
}  // namespace orvo
