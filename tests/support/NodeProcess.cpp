/*
 * Runs orvo_node as a child process wired to two pipes and scripts it line by line. The
 * constructor forks and execs the program, optionally under `ip netns exec`, starts readLoop on a
 * thread, and waits for a reply starting with "ready". readLoop cuts the output into lines and
 * adds each to the transcript; lines tagged "@R " are filed as replies and "@E " as events, and
 * waiters are woken. call, code and waitEvent take matching lines under the same mutex, each with
 * a deadline. finish, which the destructor runs unless a test already did, sends "quit", reaps the
 * child within a limit, joins the reader, and compares the child's end with the expected one.
 */
#include "support/NodeProcess.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// Time a node has to end after "quit" (its engine threads stop, what it queued is given up
// and reported, and under the sanitizers the leak check runs): generous, since a sanitizer
// build on a loaded machine is slow, yet a node that hangs still fails its test.
constexpr std::chrono::milliseconds kQuitLimit{30000};

std::string nodeProgram() { return std::string(ORVO_TEST_PROGRAM_DIR) + "/orvo_node"; }

// Loops because a pipe write may be partial. It gives up quietly on an error, for example once the
// node has gone and SIGPIPE is ignored.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Where each thread of a process that will not end is, read with gdb when it is installed.
std::string threadStacks(pid_t pid) {
    // timeout bounds gdb itself, and 2>&1 puts gdb's own complaints into the text. An empty string
    // comes back when popen fails.
    std::string command = "timeout 60 gdb -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) {
        return {};
    }
    std::string text = "threads of the node:\n";
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        text += line;
    }
    ::pclose(out);
    return text;
}

}  // namespace

// The >> operator skips any run of whitespace, so "0  12" gives {"0", "12"} and an empty line
// gives no fields.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (in >> field) {
        fields.push_back(field);
    }
    return fields;
}

NodeProcess::NodeProcess(const std::string& netns, bool withErrors) : errorsInTranscript_(withErrors) {
    // A node may end on its own (a test has it exit): writing to it then fails rather than
    // ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    int input[2];
    int output[2];
    // With O_CLOEXEC the pipe ends close on exec; the copies dup2 makes on 0, 1 and 2 do not carry
    // that flag, so only they reach the program. On failure pid_ stays -1 and ready_ stays false.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> argv;
    if (!netns.empty()) {
        argv = {"ip", "netns", "exec", netns};
    }
    argv.push_back(nodeProgram());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        // withErrors sends standard error into the output pipe, so readLoop puts those lines in
        // the transcript. Otherwise standard error goes to the capture, when it has an open
        // descriptor.
        if (withErrors) {
            ::dup2(output[1], 2);
        } else if (errors_.fd() >= 0) {
            ::dup2(errors_.fd(), 2);
        }
        // The argv strings stay owned by the vector, and execvp needs a null-terminated array. If
        // exec fails, the child ends with status 127.
        std::vector<char*> args;
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    // The parent keeps only the write end of the input and the read end of the output. Closing the
    // child's ends lets the reader see end-of-file once the node exits.
    toChild_ = input[1];
    fromChild_ = output[0];
    reader_ = std::thread(&NodeProcess::readLoop, this);
    std::string line;
    // The reader thread must already be running, since only it fills replies_.
    ready_ = pid_ > 0 && takeLine(replies_, "ready", line, std::chrono::seconds(10));
}

NodeProcess::~NodeProcess() {
    // A non-empty problem fails the running test, together with everything the node wrote.
    std::string problem = finish();
    if (!problem.empty()) {
        ADD_FAILURE() << problem << "output of the node:\n" << transcript();
    }
}

std::string NodeProcess::finish() {
    if (finished_) {
        return {};
    }
    finished_ = true;
    // A stopped process could not read "quit", so it is continued first.
    resume();  // a node a test left stopped ends by itself too
    if (toChild_ >= 0) {
        // Closing the input after "quit" also gives the node end-of-file on its standard input.
        writeAll(toChild_, "quit\n");
        ::close(toChild_);
        toChild_ = -1;
    }
    std::string problem;
    // If the node outlives kQuitLimit, its thread stacks go into the problem before the SIGKILL.
    // expectedEnd_ then becomes that kill, so the end check does not report it a second time.
    if (pid_ > 0 && !reaped_ && !reap(kQuitLimit)) {
        problem = "orvo_node did not end within " + std::to_string(kQuitLimit.count()) + " ms of \"quit\"\n" +
                  threadStacks(pid_);
        ::kill(pid_, SIGKILL);
        reap(kQuitLimit);
        expectedEnd_ = ChildEnd::killedBy(SIGKILL);  // reported above already
    }
    // The reader ends at end-of-file on the output pipe, so it is joined only after the child has
    // been reaped or killed.
    if (reader_.joinable()) {
        reader_.join();
    }
    if (fromChild_ >= 0) {
        ::close(fromChild_);
        fromChild_ = -1;
    }
    std::string errorText = errors_.text();
    if (!errorText.empty()) {
        // Kept in the test's output, where the node's standard error used to go directly.
        std::fprintf(stderr, "-- standard error of orvo_node %d --\n%s", static_cast<int>(pid_), errorText.c_str());
    }
    // With merged standard error, the transcript is the text searched for error reports.
    if (errorsInTranscript_) {
        errorText = transcript();  // the standard error was joined to the output
    }
    if (pid_ > 0) {
        problem += reaped_ ? endProblem("orvo_node", end_, expectedEnd_, errorText)
                           : "orvo_node could not be reaped\n";
    }
    return problem;
}

// Polls waitpid with WNOHANG every 10 ms until the deadline; a successful poll stores the end
// status and marks the child reaped.
bool NodeProcess::reap(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            end_ = ChildEnd::fromWaitStatus(status);
            reaped_ = true;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void NodeProcess::kill() {
    if (toChild_ >= 0) {
        ::close(toChild_);  // nothing is written to a dead process (it would raise SIGPIPE)
        toChild_ = -1;
    }
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        reap(kQuitLimit);
        // A node that had ended by itself just before (exitwhenlocked) ended well too.
        if (end_ != ChildEnd::exited(0)) {
            expectedEnd_ = ChildEnd::killedBy(SIGKILL);
        }
    }
}

// Both return false once the child is reaped, so no signal goes to a pid the system may have given
// to another process.
bool NodeProcess::pause() { return pid_ > 0 && !reaped_ && ::kill(pid_, SIGSTOP) == 0; }

bool NodeProcess::resume() { return pid_ > 0 && !reaped_ && ::kill(pid_, SIGCONT) == 0; }

// A partial line waits in pending until its newline arrives, and each full line is filed under the
// lock. End-of-file or a read error ends the loop and sets closed_, so waiters stop waiting.
void NodeProcess::readLoop() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::lock_guard<std::mutex> guard(lock_);
            transcript_ += line + "\n";
            // "@R 0 5" is stored as the reply "0 5", and untagged lines go only to the transcript.
            if (line.rfind("@R ", 0) == 0) {
                replies_.push_back(line.substr(3));
            } else if (line.rfind("@E ", 0) == 0) {
                events_.push_back(line.substr(3));
            }
            arrived_.notify_all();
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    arrived_.notify_all();
}

// Takes the oldest line in `from` that starts with prefix; an empty prefix matches any line. Lines
// already queued are still found after closed_, because the scan runs before that check.
bool NodeProcess::takeLine(std::deque<std::string>& from, const std::string& prefix, std::string& line,
                           std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto it = from.begin(); it != from.end(); ++it) {
            if (it->rfind(prefix, 0) == 0) {
                line = *it;
                from.erase(it);
                return true;
            }
        }
        // wait_until may also wake spuriously; the loop then scans again.
        if (closed_ || arrived_.wait_until(guard, deadline) == std::cv_status::timeout) {
            return false;
        }
    }
}

std::vector<std::string> NodeProcess::call(const std::string& command, std::chrono::milliseconds limit) {
    writeAll(toChild_, command + "\n");
    std::string line;
    // With an empty prefix the oldest reply is taken, so replies are matched to commands by order.
    if (!takeLine(replies_, "", line, limit)) {
        return {};
    }
    return splitFields(line);
}

long long NodeProcess::code(const std::string& command, std::chrono::milliseconds limit) {
    std::vector<std::string> fields = call(command, limit);
    // -1000 stands for "no reply". std::stoll throws when the first field is not a number.
    return fields.empty() ? -1000 : std::stoll(fields[0]);
}

bool NodeProcess::waitEvent(const std::string& prefix, std::vector<std::string>* fields,
                            std::chrono::milliseconds limit) {
    std::string line;
    if (!takeLine(events_, prefix, line, limit)) {
        return false;
    }
    if (fields != nullptr) {
        *fields = splitFields(line);
        // Drops the event name: "atsSyncCompleted 7" leaves {"7"}.
        fields->erase(fields->begin());
    }
    return true;
}

std::vector<std::string> NodeProcess::pendingEvents() {
    std::lock_guard<std::mutex> guard(lock_);
    return {events_.begin(), events_.end()};
}

std::string NodeProcess::transcript() {
    std::lock_guard<std::mutex> guard(lock_);
    return transcript_;
}

std::string loopbackAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

// && stops at the first step that fails, so init is sent only after the driver command returned 0.
bool startLoopbackNode(NodeProcess& node, int port, unsigned number) {
    return node.ready() && node.code("driver 2 " + loopbackAddress(port)) == 0 &&
           node.code("init 1 " + std::to_string(number)) == 0;
}

std::string sequenceHex(unsigned n) {
    char text[9];
    // Least significant byte first: n = 0x01020304 gives "04030201". Each byte is at most 0xFF, so
    // the eight digits and the terminator fit in nine chars.
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF, n >> 24);
    return text;
}
