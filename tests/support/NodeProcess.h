// NodeProcess: one node in a process of its own (the orvo_node program), scripted over its
// standard input. Replies and events are read from its output by a reader thread; every wait
// is bounded. When it goes away it checks how the process ended (status 0 after "quit", or
// the SIGKILL of kill()) and that its standard error holds no sanitizer report, and fails the
// running test otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "support/ChildEnd.h"

class NodeProcess {
public:
    // Starts the program; with a namespace name it runs inside it (ip netns exec). With
    // withErrors its standard error joins its output, so its lines are in the transcript too.
    explicit NodeProcess(const std::string& netns = "", bool withErrors = false);
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;
    ~NodeProcess();

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // Ends the process at once with SIGKILL, whatever it is doing, and waits for it.
    void kill();
    // Has the process quit (or be killed when it does not end in time) and returns what was
    // wrong with its end, or nothing. The object checks no more afterwards.
    std::string finish();

    // Stops the whole process (SIGSTOP) and lets it go on again (SIGCONT): meanwhile what
    // peers send it waits in its sockets. True when the signal was sent.
    bool pause();
    bool resume();

    // Sends one command and returns the fields of its reply (empty when none came in time).
    std::vector<std::string> call(const std::string& command,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The reply's first field as a number (-1000 when there was no reply).
    long long code(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Waits for an event line whose text starts with prefix (e.g. "atsSyncCompleted") and
    // takes it; the fields after the name, or nothing when none came in time.
    bool waitEvent(const std::string& prefix, std::vector<std::string>* fields = nullptr,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Events received and not yet taken, oldest first.
    std::vector<std::string> pendingEvents();
    // Every line the process wrote, for diagnostics.
    std::string transcript();

private:
    void readLoop();
    // Reaps the process when it has ended, within the limit; true once it is reaped.
    bool reap(std::chrono::milliseconds limit);
    bool takeLine(std::deque<std::string>& from, const std::string& prefix, std::string& line,
                  std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    ErrorCapture errors_;
    bool errorsInTranscript_ = false;
    ChildEnd end_;
    ChildEnd expectedEnd_ = ChildEnd::exited(0);
    bool reaped_ = false;
    bool finished_ = false;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool ready_ = false;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<std::string> replies_;
    std::deque<std::string> events_;
    std::string transcript_;
    bool closed_ = false;
};

// Splits a line at spaces.
std::vector<std::string> splitFields(const std::string& line);

// "127.0.0.1:port".
std::string loopbackAddress(int port);
// Gives a started node an IPv4 driver on that loopback port and the number in network 1.
bool startLoopbackNode(NodeProcess& node, int port, unsigned number);
// The four payload bytes of object n of a pushed sequence (pushseq, pushrange), in hex.
std::string sequenceHex(unsigned n);
