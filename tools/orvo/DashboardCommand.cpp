// orvo dashboard: a live web page of a node's network, served until SIGINT or SIGTERM. The
// node is the tool's own (set up like the other commands, mapping peers or joining a network)
// or a running node whose metrics endpoint the dashboard reads (--attach).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Commands.h"
#include "DashboardServer.h"
#include "ExitCodes.h"
#include "StopSignals.h"
#include "ToolNode.h"
#include "Values.h"
#include "runtime/HttpServerThread.h"

namespace orvo {
namespace cli {

namespace {

// How often a node that has not joined yet asks again (a master takes one node at a time).
constexpr auto kJoinRetry = std::chrono::seconds(10);

// Filled by the options added in addDashboardCommand; the strings are parsed only when the command
// runs, after CLI11 has checked them.
struct DashboardOptions {
    NodeOptions node;
    std::string http;
    std::string attach;
    std::string accept;
    std::string join;  // the SID to join (0: any); empty: no joining
    // Kept within 100 to 60000 ms by the --interval check.
    unsigned intervalMs = 1000;
};

// Carries a stop signal from the StopSignals callback to serve's wait loop; once set, signal_ is
// never cleared, so every later wait returns at once.
class StopWait {
public:
    void stop(int signal) {
        std::lock_guard<std::mutex> guard(lock_);
        signal_ = signal;
        changed_.notify_all();
    }

    // The signal, or 0 when the time passed first.
    int waitFor(std::chrono::steady_clock::duration span) {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate covers a signal that came before the wait began, and spurious wake-ups.
        changed_.wait_for(guard, span, [this] { return signal_ != 0; });
        return signal_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int signal_ = 0;
};

// Taken as joined once any of the SID's low 44 bits is set.
bool joined(OrvoAPI& api) { return (api.getStatus().sid & ((1ull << 44) - 1)) != 0; }

int serve(const DashboardOptions& options, StateSource& source, StopWait& wait, OrvoAPI* api) {
    DashboardServer server(source, options.intervalMs);
    int port = server.start(options.http);
    std::string host;
    int asked = 0;
    splitListenAddress(options.http, host, asked);
    // The URL uses the port the server reports rather than the one asked for, while the host comes
    // from the --http text.
    std::string url = "http://" + host + ":" + std::to_string(port) + "/";
    Output::instance().line({{"event", "dashboard"}, {"url", url}, {"port", port}, {"source", source.name()}},
                            textLine("dashboard", {{"url", url}, {"source", source.name()}}));
    int signal = 0;
    while (signal == 0) {
        // Only an own node with --join asks, and only while not joined: once straight away, then
        // after every 10 s wait that ends without a signal; the --join check has already accepted
        // the number.
        if (api != nullptr && !options.join.empty() && !joined(*api)) {
            api->join(*parseNumber(options.join), _LINK_NONE, 0);
        }
        signal = wait.waitFor(kJoinRetry);
    }
    // Stopped before the stopped line is written, so the page is no longer served when that line
    // appears.
    server.stop();
    Output::instance().line({{"event", "stopped"}, {"signal", signalName(signal)}},
                            textLine("stopped", {{"signal", signalName(signal)}}));
    return kExitOk;
}

int dashboard(const DashboardOptions& options) {
    StopWait wait;
    // Installed before any set-up, so a signal during it is kept and ends the first wait at once.
    StopSignals signals([&wait](int signal) { wait.stop(signal); });
    // --attach builds no node: only the output is set up, the dashboard reads the endpoint, and no
    // join is made.
    if (!options.attach.empty()) {
        Output::instance().setJson(options.node.json);
        Output::instance().separateDiagnostics(options.node.quiet);
        std::unique_ptr<StateSource> source = endpointSource(options.attach);
        return serve(options, *source, wait, nullptr);
    }
    EventLog events;
    ToolNode node(events, options.node);
    node.setUp(options.node);
    if (!options.accept.empty()) {
        // The --accept check has already accepted this text, so the parse yields a value.
        node.api().setAcceptRequestsLevel(*parseAccept(options.accept));
    }
    node.start();
    std::unique_ptr<StateSource> source = ownNodeSource(node.api());
    // serve returns only after a stop signal; only then is the state saved and the node ended.
    int code = serve(options, *source, wait, &node.api());
    if (!options.node.statePath.empty()) {
        node.store(options.node.statePath);
    }
    node.api().doEnd();
    return code;
}

}  // namespace

Command addDashboardCommand(CLI::App& app) {
    // Shared with the run closure, so the option targets stay valid after this function returns,
    // until the parsed command runs.
    auto options = std::make_shared<DashboardOptions>();
    CLI::App* command = app.add_subcommand(
        "dashboard",
        "Serve a live web page of a node's network (nodes, links, routes, the master, peer figures with plots, "
        "delivery failures) until SIGINT or SIGTERM stops it (exit 0)");
    command->add_option("--http", options->http, "Where the page is served: HOST:PORT (PORT alone: loopback)")
        ->required()
        ->type_name("HOST:PORT");
    // Kept so --accept and --join can exclude it.
    CLI::Option* attach =
        command
            ->add_option("--attach", options->attach,
                         "Show a running node, read from its metrics endpoint (orvo run --metrics HOST:PORT), "
                         "instead of a node of the tool's own")
            ->type_name("HOST:PORT");
    addNodeOptions(*command, options->node);
    addStateOption(*command, options->node,
                   "The node's saved state (as orvo join or orvo run --state keep it): loaded in place of the "
                   "setup when it exists, saved at a clean stop");
    command->add_option("--accept", options->accept, std::string("Which requests to accept: ") + acceptNames())
        ->check(validatorFor(parseAccept, "LEVEL"))
        ->type_name("LEVEL")
        ->excludes(attach);
    command
        ->add_option("--join", options->join,
                     "Join a master's network (SID, 0 for any), asking again every 10 s until taken up")
        ->check(validatorFor(parseNumber, "SID"))
        ->type_name("SID")
        ->excludes(attach);
    command->add_option("--interval", options->intervalMs, "Milliseconds between readings of the node's figures")
        ->check(CLI::Range(100u, 60000u));
    addOutputOptions(*command, options->node);
    return {command, [options] { return dashboard(*options); }};
}

}  // namespace cli
}  // namespace orvo
