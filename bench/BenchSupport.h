// What the benchmark's measured processes share: starting a role in a child process, passing
// figures back over a pipe, free loopback ports, and the summary of a series of samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// One measured role in a child process; the role writes its figures to the given descriptor.
struct Child {
    pid_t pid = -1;
    int results = -1;  // read end of the child's result pipe
};

Child startChild(const std::function<int(int resultFd)>& role);
// Reads everything the child wrote and waits for it to end (bounded); false when it failed.
bool finishChild(Child& child, std::string& output, std::chrono::seconds limit);

int freeLoopbackPort();

// A role tells its parent it is ready (listening) with this line first.
void announceReady(int resultFd);
// Waits (bounded) for the child's ready line; false when it did not come.
bool waitReady(Child& child, std::chrono::seconds limit);
// Writes one "name value" result line.
void report(int resultFd, const std::string& name, double value);

struct Summary {
    double median = 0;
    double p99 = 0;
};
Summary summarise(std::vector<double> samples);

// Payload of the given size whose bytes follow a pattern (so copies can be told apart).
std::vector<unsigned char> payload(uint32_t size);

double secondsSince(Clock::time_point start);

}  // namespace bench
