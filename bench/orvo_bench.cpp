// Benchmark: data-object round trips and one-way throughput between two node processes on
// loopback, next to the same exchanges over a plain TCP connection between two processes.
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "BenchSupport.h"
#include "NodeBench.h"
#include "TcpBench.h"

namespace {

using Figures = std::map<std::string, double>;

Figures parse(const std::string& output) {
    Figures figures;
    std::istringstream in(output);
    std::string name;
    double value;
    while (in >> name) {
        if (name != "ready" && in >> value) {
            figures[name] = value;
        }
    }
    return figures;
}

// Starts the server-like role, then the measuring role once the first is ready; the
// measuring role's figures.
bool measure(const bench::NodeRun& run, int (*server)(const bench::NodeRun&, int),
             int (*client)(const bench::NodeRun&, int), Figures& figures) {
    bench::Child serving = bench::startChild([&](int fd) { return server(run, fd); });
    if (!bench::waitReady(serving, std::chrono::seconds(10))) {
        std::string ignored;
        bench::finishChild(serving, ignored, std::chrono::seconds(1));
        return false;
    }
    bench::Child measuring = bench::startChild([&](int fd) { return client(run, fd); });
    std::string output;
    std::string serverOutput;
    bool ok = bench::finishChild(measuring, output, std::chrono::seconds(180));
    ok = bench::finishChild(serving, serverOutput, std::chrono::seconds(30)) && ok;
    figures = parse(output);
    return ok && figures.size() == 4;
}

std::string sizeName(uint32_t size) {
    return size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
}

}  // namespace

int main() {
    struct Case {
        uint32_t size;
        int roundTrips;
        int streamed;
    };
    const Case cases[] = {{8, 300, 3000}, {1024, 300, 3000}, {65536, 100, 400}};
    std::printf("| Payload | RTT median node / TCP (ms) | RTT p99 node / TCP (ms) | RTT ratio (median) | "
                "Push node / TCP (objects/s) | Push node / TCP (MB/s) | Throughput ratio |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    int failures = 0;
    for (const Case& c : cases) {
        bench::NodeRun run{c.size, c.roundTrips, c.streamed, bench::freeLoopbackPort(), bench::freeLoopbackPort()};
        Figures node;
        Figures tcp;
        if (!measure(run, bench::runEchoNode, bench::runProberNode, node) ||
            !measure(run, bench::runTcpServer, bench::runTcpClient, tcp)) {
            std::printf("| %s | measurement failed |\n", sizeName(c.size).c_str());
            ++failures;
            continue;
        }
        std::printf("| %s | %.3f / %.3f | %.3f / %.3f | %.1fx | %.0f / %.0f | %.2f / %.2f | %.3f |\n",
                    sizeName(c.size).c_str(), node["rtt_median_ms"], tcp["rtt_median_ms"], node["rtt_p99_ms"],
                    tcp["rtt_p99_ms"], node["rtt_median_ms"] / tcp["rtt_median_ms"], node["objects_per_s"],
                    tcp["objects_per_s"], node["mb_per_s"], tcp["mb_per_s"], node["objects_per_s"] / tcp["objects_per_s"]);
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
