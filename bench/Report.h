// The figures one benchmark run gathered, and their report: a readable text with every figure
// next to plain TCP's, and Markdown tables ready for the README.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The "name value" lines of one measurement, and whether it went through.
struct Measured {
    bool ok = false;
    std::map<std::string, double> figures;

    bool has(const std::string& name) const { return figures.count(name) != 0; }
    double get(const std::string& name) const;
};

// An idle node's load over the watched time.
struct IdleLoad {
    bool ok = false;
    double cpuShare = 0;   // of one core, from utime + stime
    double runShare = -1;  // of one core, from the threads' run time; -1 when the kernel has none
    double wakeups = 0;    // context switches of all threads per second
};

struct SystemName {
    std::string key;    // as given to --only
    std::string label;  // in the report
};

// The reference the ratios are taken against.
constexpr const char* kReferenceKey = "tcp";

struct Results {
    std::vector<uint32_t> sizes;
    std::vector<SystemName> systems;  // in report order
    std::map<std::pair<std::string, uint32_t>, Measured> exchanges;

    bool idleRan = false;
    double idleSeconds = 0;
    uint32_t discoverySize = 8;
    IdleLoad idle[2];           // by discovery reception: [0] off, [1] on
    Measured discoveryTrips[2];  // round trips, the same way
};

void printReport(const Results& results, std::FILE* out);
void printMarkdown(const Results& results, std::FILE* out);

}  // namespace bench
