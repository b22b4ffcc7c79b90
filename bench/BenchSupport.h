// What every part of the benchmark shares: measured roles in child processes that report
// "name value" lines to their parent and stop when it says so, free loopback ports, and the
// timing and summary helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// The descriptors a role in a child process talks to its parent through.
struct RoleIo {
    int results = -1;  // the role writes its "name value" lines here
    int control = -1;  // the parent closes the other end when the role should stop
};
using Role = std::function<int(const RoleIo&)>;

// A role running in a child process, seen from the parent.
struct Child {
    pid_t pid = -1;
    int results = -1;  // read end of the result pipe
    int control = -1;  // write end of the stop pipe
};

// Forks a child that runs the role with its standard output silenced (the library's
// diagnostics would break up the report) and exits with the role's result.
Child startChild(const Role& role);
// Waits (bounded) for the child's ready line; false when it did not come.
bool waitReady(Child& child, std::chrono::seconds limit);
// Tells the child to stop, reads everything it wrote until it ends and reaps it; a child
// still running after the limit is killed. False when it failed or had to be killed.
bool finishChild(Child& child, std::string& output, std::chrono::seconds limit);

// Child side: a serving role tells its parent it is ready (listening) with this line first.
void announceReady(const RoleIo& io);
// Child side: waits up to the given time for the parent's stop; true once it has come.
bool stopRequested(const RoleIo& io, std::chrono::milliseconds wait);
// Child side: writes one "name value" result line.
void report(const RoleIo& io, const std::string& name, double value);

int freeLoopbackPort();

// Median and 99th percentile of a series of samples.
struct Summary {
    double median = 0;
    double p99 = 0;
};
Summary summarise(std::vector<double> samples);

// Payload of the given size whose bytes follow a pattern (so copies can be told apart).
Bytes payload(uint32_t size);

double secondsSince(Clock::time_point start);
Clock::time_point after(double seconds);
// The steady clock is the system's monotonic clock, so its readings in nanoseconds can be
// compared between the benchmark's processes.
uint64_t clockNanos(Clock::time_point t);
Clock::time_point fromClockNanos(uint64_t nanos);
// Milliseconds left until the limit, for poll-like calls: never negative, at most maxMillis.
int millisUntil(Clock::time_point limit, int maxMillis);

}  // namespace bench
