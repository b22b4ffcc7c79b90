// ChildProcess: a program a test starts as a process of its own. Waits for its end are
// bounded; a process still running when the object goes away is killed and reaped. Its
// standard error is kept: when the object goes away the running test fails if it holds a
// sanitizer report, or if the process ended by itself with an exit the test never looked at
// and that was not a clean one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildEnd.h"

class ChildProcess {
public:
    // Starts argv[0] (looked up on PATH) with the test's standard input and output.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    bool started() const { return pid_ > 0; }

    // The exit code (128 + signal number for a killed process) once the process has ended
    // within the limit; nothing while it is still running.
    std::optional<int> waitExit(std::chrono::milliseconds limit);

private:
    bool reapIfEnded();

    std::string name_;
    pid_t pid_ = -1;
    ErrorCapture errors_;
    std::optional<ChildEnd> end_;
    bool endSeen_ = false;  // the test has been given the exit code
};

// Runs a program to its end; its exit code, or -1 when it could not start or overran the
// limit (it is killed then).
int runProgram(const std::vector<std::string>& argv,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
