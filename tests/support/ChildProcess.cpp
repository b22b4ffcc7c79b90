#include "support/ChildProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace {

// Closes the file actions however the constructor leaves.
struct SpawnActions {
    SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
    posix_spawn_file_actions_t actions;
};

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    SpawnActions spawn;
    if (errors_.fd() >= 0) {
        ::posix_spawn_file_actions_adddup2(&spawn.actions, errors_.fd(), 2);
    }
    pid_t pid = -1;
    if (!argv.empty() && ::posix_spawnp(&pid, args[0], &spawn.actions, nullptr, args.data(), environ) == 0) {
        pid_ = pid;
        name_ = argv[0];
    }
}

ChildProcess::~ChildProcess() {
    if (!started()) {
        return;
    }
    // A process still running is the test's to end: its own kill is no fault.
    if (!end_ && !reapIfEnded()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string errorText = errors_.text();
    if (!errorText.empty()) {
        // Kept in the test's output, where the child's standard error used to go directly.
        std::fprintf(stderr, "-- standard error of %s --\n%s", name_.c_str(), errorText.c_str());
    }
    // An exit code the test was given is the test's to judge; one it never saw must be clean.
    ChildEnd actual = end_.value_or(ChildEnd());
    ChildEnd expected = end_ && !endSeen_ ? ChildEnd::exited(0) : actual;
    std::string problem = endProblem(name_, actual, expected, errorText);
    if (!problem.empty()) {
        ADD_FAILURE() << problem;
    }
}

bool ChildProcess::reapIfEnded() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) {
        return false;
    }
    end_ = ChildEnd::fromWaitStatus(status);
    return true;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (started() && !end_ && !reapIfEnded()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!end_) {
        return std::nullopt;
    }
    endSeen_ = true;
    return end_->signalled ? 128 + end_->value : end_->value;
}

int runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    ChildProcess process(argv);
    return process.waitExit(limit).value_or(-1);
}
