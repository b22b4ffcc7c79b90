// ChildProcess: a program a test starts as a process of its own. Waits for its end are
// bounded; a process still running when the object goes away is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
public:
    // Starts argv[0] (looked up on PATH) with the test's standard streams.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    bool started() const { return pid_ > 0; }

    // The exit code (128 + signal number for a killed process) once the process has ended
    // within the limit; nothing while it is still running.
    std::optional<int> waitExit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// Runs a program to its end; its exit code, or -1 when it could not start or overran the
// limit (it is killed then).
int runProgram(const std::vector<std::string>& argv,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
