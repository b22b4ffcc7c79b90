/*
 * Runs benchmark roles in forked children that talk to the parent over two pipes. The child writes
 * result lines to one pipe, and the parent closes the other pipe to ask it to stop. The order is
 * startChild, then waitReady for serving roles, then finishChild, which reaps the child. The
 * timing helpers share the steady clock, and millisUntil bounds every poll so that deadlines are
 * checked at least once a second.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

// Resetting to -1 makes a second call a no-op, and finishChild's loop tests the descriptor for
// this.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void writeText(int fd, const std::string& text) {
    ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;  // a parent that went away reads nothing anyway
}

}  // namespace

Child startChild(const Role& role) {
    int results[2];
    int control[2];
    Child child;
    if (::pipe2(results, O_CLOEXEC) != 0) {
        return child;
    }
    if (::pipe2(control, O_CLOEXEC) != 0) {
        ::close(results[0]);
        ::close(results[1]);
        return child;
    }
    child.pid = ::fork();
    // Child branch. It closes its copy of the stop pipe's write end; if it kept that copy, the
    // parent closing its own end would never make the pipe hang up.
    if (child.pid == 0) {
        int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::close(results[0]);
        ::close(control[1]);
        int code = role(RoleIo{results[1], control[0]});
        ::_exit(code);
    }
    ::close(results[1]);
    ::close(control[0]);
    child.results = results[0];
    child.control = control[1];
    // Fork failed: both kept ends are closed and pid stays -1, so finishChild returns false.
    if (child.pid < 0) {
        closeFd(child.results);
        closeFd(child.control);
    }
    return child;
}

bool waitReady(Child& child, std::chrono::seconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    std::string line;
    // Reads one byte at a time so nothing after the ready line is consumed; finishChild collects
    // the rest.
    while (line != "ready\n") {
        pollfd p{child.results, POLLIN, 0};
        int ready = ::poll(&p, 1, millisUntil(deadline, 1000));
        if (ready < 0 || (ready == 0 && Clock::now() >= deadline)) {
            return false;
        }
        char c;
        // End-of-file or an error before the full line means the child ended or failed.
        if (ready > 0 && ::read(child.results, &c, 1) != 1) {
            return false;
        }
        if (ready > 0) {
            line.push_back(c);
        }
    }
    return true;
}

bool finishChild(Child& child, std::string& output, std::chrono::seconds limit) {
    if (child.pid < 0) {
        return false;
    }
    // Closing the write end makes the child's poll in stopRequested report a hangup.
    closeFd(child.control);
    Clock::time_point deadline = Clock::now() + limit;
    bool killed = false;
    char buffer[4096];
    while (child.results >= 0) {
        pollfd p{child.results, POLLIN, 0};
        // A timeout with time still left just polls again. Poll errors fall through to the read.
        if (::poll(&p, 1, millisUntil(deadline, 1000)) == 0) {
            if (Clock::now() >= deadline) {
                ::kill(child.pid, SIGKILL);
                killed = true;
                break;
            }
            continue;
        }
        ssize_t n = ::read(child.results, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    closeFd(child.results);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    child.pid = -1;
    // Success needs a normal exit with status 0 and no kill.
    return !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void announceReady(const RoleIo& io) { writeText(io.results, "ready\n"); }

bool stopRequested(const RoleIo& io, std::chrono::milliseconds wait) {
    pollfd p{io.control, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

void report(const RoleIo& io, const std::string& name, double value) {
    writeText(io.results, name + " " + std::to_string(value) + "\n");
}

int freeLoopbackPort() {
    // The port is left at zero, so bind picks a free one and getsockname reads it back. Closing
    // the socket frees the port again.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

Summary summarise(std::vector<double> samples) {
    Summary s;
    if (samples.empty()) {
        return s;
    }
    std::sort(samples.begin(), samples.end());
    // For an even count this takes the upper middle sample; with 4 samples it takes index 2.
    s.median = samples[samples.size() / 2];
    // Nearest rank: 150 samples gives ceil(148.5) = 149, which is index 148.
    auto rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(samples.size())));
    s.p99 = samples[std::max<size_t>(rank, 1) - 1];
    return s;
}

Bytes payload(uint32_t size) {
    Bytes bytes(size);
    for (uint32_t i = 0; i < size; ++i) {
        // Byte i is (i*31+7) mod 256: 7, 38, 69, …
        bytes[i] = static_cast<unsigned char>(i * 31u + 7u);
    }
    return bytes;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

uint64_t clockNanos(Clock::time_point t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Clock::time_point fromClockNanos(uint64_t nanos) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos)));
}

int millisUntil(Clock::time_point limit, int maxMillis) {
    // The +1 makes up for truncation; 0.4 ms left becomes 1, not a zero timeout that would spin. A
    // deadline already past clamps to 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<long long>(left, 0, maxMillis));
}

}  // namespace bench
