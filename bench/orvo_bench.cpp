// Benchmark, on loopback, each exchange between two processes of their own: the node (the
// measuring node through the C++ facade, and the same node driven from a Python script) next to
// ZeroMQ PAIR sockets and plain TCP, with round trips and one-way push series at several
// payload sizes; then an idle node's CPU share and wake-ups, with discovery reception on and
// off, and the round trip either way.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "Measurement.h"
#include "NodeBench.h"
#include "ProcessLoad.h"
#include "PythonBench.h"
#include "Report.h"
#include "TcpBench.h"
#include "ZmqBench.h"

namespace {

using bench::Plan;
using bench::RoleIo;
using RoleFunction = int (*)(const Plan&, const RoleIo&);

// A measured system: its echo side and its measuring side, each a process of its own.
struct System {
    // The key is what --only and the results use; the label is for progress lines and the report.
    bench::SystemName name;
    RoleFunction echo;
    RoleFunction prober;
};

// Order matters: measureExchanges walks the list backwards, measureIdleNodes takes the first
// entry, and main lists systems in this order. The Python entry reuses the node's echo side.
const std::vector<System>& systems() {
    static const std::vector<System> all = {
        {{"node", "node (C++)"}, bench::runNodeEcho, bench::runNodeProber},
        {{"python", "node (Python)"}, bench::runNodeEcho, bench::runPythonProber},
        {{"zmq", "ZeroMQ"}, bench::runZmqEcho, bench::runZmqProber},
        {{"tcp", "plain TCP"}, bench::runTcpEcho, bench::runTcpProber},
    };
    return all;
}

// A 1024-byte payload gets pushSmall objects; a 4096-byte or larger payload gets pushLarge.
constexpr uint32_t kLargePayload = 4096;  // from this size on, a push series has pushLarge objects
constexpr double kSettleSeconds = 1;      // an idle node's threads get going before it is watched

// What --only can choose: the systems, and the idle-node measurements.
const std::set<std::string> kParts = {"node", "python", "zmq", "tcp", "idle"};

struct Options {
    std::vector<uint32_t> sizes = {8, 1024, 65536};
    long roundTrips = 20000;
    long pushSmall = 500000;
    long pushLarge = 20000;
    // Seconds.
    double cap = 5;
    double idleSeconds = 5;
    std::set<std::string> only = kParts;
    bool markdown = false;
};

const char kUsage[] =
    "usage: orvo_bench [options]\n"
    "  --sizes LIST        payload sizes in bytes (default 8,1024,65536)\n"
    "  --round-trips N     round trips per size (default 20000)\n"
    "  --push N            objects of a push series, payloads below 4 KiB (default 500000)\n"
    "  --push-large N      objects of a push series, payloads of 4 KiB and more (default 20000)\n"
    "  --cap SECONDS       time cap of every series (default 5)\n"
    "  --idle SECONDS      how long an idle node is watched (default 5)\n"
    "  --only LIST         of node,python,zmq,tcp,idle (default all)\n"
    "  --markdown          also print the figures as Markdown tables\n";

// Splits at commas and keeps empty items, which later checks reject. For example, "8,,16" gives
// "8", "", "16". A trailing comma adds no item, and empty text gives none.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        items.push_back(item);
    }
    return items;
}

// Accepts text only if it parses entirely as a number above zero. For example, "5s" fails because
// end stops at 's', and "0" and "" fail too.
bool positive(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && value > 0;
}

// Every flag except --markdown consumes the next argument, so such a flag given last fails. A flag
// that is repeated keeps its last value.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--markdown") {
            options.markdown = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        std::string value = argv[++i];
        double number = 0;
        if (flag == "--sizes") {
            options.sizes.clear();
            for (const std::string& item : splitList(value)) {
                // Payloads are limited to 16 MiB, and fractional sizes are cut down to whole
                // bytes.
                if (!positive(item, number) || number > 16 * 1024 * 1024) {
                    return false;
                }
                options.sizes.push_back(static_cast<uint32_t>(number));
            }
        } else if (flag == "--only") {
            std::vector<std::string> items = splitList(value);
            // Replaces the default set, and repeated names merge. Any unknown name fails the whole
            // option.
            options.only = std::set<std::string>(items.begin(), items.end());
            for (const std::string& item : items) {
                if (kParts.count(item) == 0) {
                    return false;
                }
            }
        } else if (!positive(value, number)) {
            return false;
        } else if (flag == "--round-trips") {
            options.roundTrips = static_cast<long>(number);
        } else if (flag == "--push") {
            options.pushSmall = static_cast<long>(number);
        } else if (flag == "--push-large") {
            options.pushLarge = static_cast<long>(number);
        } else if (flag == "--cap") {
            options.cap = number;
        } else if (flag == "--idle") {
            options.idleSeconds = number;
        } else {
            return false;
        }
    }
    // Fails when --sizes left no size, for example when it was given empty text.
    return !options.sizes.empty();
}

// Goes to stderr, so stdout carries only the report. It is flushed so progress shows while a child
// runs.
void progress(const std::string& what) {
    std::fprintf(stderr, "orvo_bench: %s\n", what.c_str());
    std::fflush(stderr);
}

// Reads whitespace-separated name and number pairs, skipping the bare "ready" word. For example,
// "ready x 12.5" sets figures["x"] = 12.5. A name without a number stops the reading.
bench::Measured parse(const std::string& output, bool ok) {
    bench::Measured measured;
    measured.ok = ok;
    std::istringstream in(output);
    std::string name;
    double value;
    while (in >> name) {
        if (name != "ready" && in >> value) {
            measured.figures[name] = value;
        }
    }
    return measured;
}

// Starts the echo side, then the measuring side once the first is ready; the measuring side's
// figures. Both end in bounded time, whatever the measured system does.
bench::Measured measure(const Plan& plan, const System& system) {
    // Captures by reference; plan and system outlive both children, since each is finished before
    // return.
    bench::Child echo = bench::startChild([&](const RoleIo& io) { return system.echo(plan, io); });
    std::string ignored;
    // An echo side that never gets ready is still finished, so no process is left behind, and a
    // default Measured is returned.
    if (!bench::waitReady(echo, std::chrono::seconds(10))) {
        bench::finishChild(echo, ignored, std::chrono::seconds(5));
        return bench::Measured();
    }
    bench::Child prober = bench::startChild([&](const RoleIo& io) { return system.prober(plan, io); });
    std::string output;
    // With a 5 s cap this is 130 s.
    auto limit = std::chrono::seconds(120 + static_cast<long>(2 * plan.capSeconds));
    bool ok = bench::finishChild(prober, output, limit);
    // The echo is finished only after the prober, so it serves the whole run. finishChild is
    // called before the && reads ok, so it runs even after a failed prober.
    ok = bench::finishChild(echo, ignored, std::chrono::seconds(30)) && ok;
    return parse(output, ok);
}

Plan planFor(const Options& options, uint32_t size) {
    Plan plan;
    plan.payloadSize = size;
    plan.roundTrips = options.roundTrips;
    plan.pushed = size < kLargePayload ? options.pushSmall : options.pushLarge;
    plan.capSeconds = options.cap;
    // Each plan gets fresh ports from freeLoopbackPort.
    plan.echoPort = bench::freeLoopbackPort();
    plan.proberPort = bench::freeLoopbackPort();
    return plan;
}

// Watches an idle node for the given time through /proc.
bench::IdleLoad measureIdle(bool discovery, double seconds) {
    // Only the port and the discovery switch are set; the exchange counts keep their defaults.
    Plan plan;
    plan.echoPort = bench::freeLoopbackPort();
    plan.discovery = discovery;
    bench::Child child = bench::startChild([&](const RoleIo& io) { return bench::runIdleNode(plan, io); });
    bench::IdleLoad load;
    bench::ProcessLoad before;
    bench::ProcessLoad after;
    if (bench::waitReady(child, std::chrono::seconds(10))) {
        std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
        bench::Clock::time_point start = bench::Clock::now();
        // The start time is taken before the first reading, so elapsed covers both reads.
        bool read = bench::readProcessLoad(child.pid, before);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        read = bench::readProcessLoad(child.pid, after) && read;
        double elapsed = bench::secondsSince(start);
        load.ok = read;
        // CPU seconds per wall second; for example, 0.05 s of CPU over 5 s gives 0.01. A negative
        // run time in either reading yields -1. Wake-ups are context switches per second.
        load.cpuShare = (after.cpuSeconds - before.cpuSeconds) / elapsed;
        load.runShare = before.runSeconds < 0 || after.runSeconds < 0 ? -1 : (after.runSeconds - before.runSeconds) / elapsed;
        load.wakeups = static_cast<double>(after.switches - before.switches) / elapsed;
    }
    std::string ignored;
    // Called even when the node never got ready, and the result is only ok if the measurement also
    // was.
    load.ok = bench::finishChild(child, ignored, std::chrono::seconds(30)) && load.ok;
    return load;
}

void measureExchanges(const Options& options, bench::Results& results) {
    for (uint32_t size : options.sizes) {
        // Plain TCP first: the others are read against it.
        for (auto system = systems().rbegin(); system != systems().rend(); ++system) {
            if (options.only.count(system->name.key) == 0) {
                continue;
            }
            Plan plan = planFor(options, size);
            progress(system->name.label + ", " + std::to_string(size) + "-byte payloads");
            // Keyed by system key and payload size.
            results.exchanges[{system->name.key, size}] = measure(plan, *system);
        }
    }
}

void measureIdleNodes(const Options& options, bench::Results& results) {
    results.idleRan = true;
    results.idleSeconds = options.idleSeconds;
    // Discovery round trips use the first listed size.
    results.discoverySize = options.sizes.front();
    // on indexes the two-entry arrays: 0 is reception off, 1 is on.
    for (int on = 0; on <= 1; ++on) {
        progress(std::string("idle node, discovery reception ") + (on ? "on" : "off"));
        results.idle[on] = measureIdle(on == 1, options.idleSeconds);
        Plan plan = planFor(options, results.discoverySize);
        // No push series, only round trips.
        plan.pushed = 0;
        plan.discovery = on == 1;
        progress(std::string("node round trips, discovery reception ") + (on ? "on" : "off"));
        // The first entry is the node driven from C++.
        results.discoveryTrips[on] = measure(plan, systems().front());
    }
}

bool allWent(const bench::Results& results) {
    bool ok = true;
    for (const auto& entry : results.exchanges) {
        ok = ok && entry.second.ok;
    }
    // The idle entries count only when the idle part ran.
    for (int on = 0; results.idleRan && on <= 1; ++on) {
        ok = ok && results.idle[on].ok && results.discoveryTrips[on].ok;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    bench::Results results;
    results.sizes = options.sizes;
    // The report lists systems in table order, even though they were measured in reverse.
    for (const System& system : systems()) {
        if (options.only.count(system.name.key) != 0) {
            results.systems.push_back(system.name);
        }
    }
    std::printf("orvo_bench on loopback: up to %ld round trips per size; push series of up to %ld objects (%ld from "
                "4 KiB on); every series capped at %.0f s\n\n",
                options.roundTrips, options.pushSmall, options.pushLarge, options.cap);
    std::fflush(stdout);  // the children start with a copy of this buffer
    measureExchanges(options, results);
    if (options.only.count("idle") != 0) {
        measureIdleNodes(options, results);
    }
    bench::printReport(results, stdout);
    if (options.markdown) {
        bench::printMarkdown(results, stdout);
    }
    // Exit code 1 when any run failed, and 2 (above) for bad options.
    return allWent(results) ? 0 : 1;
}
