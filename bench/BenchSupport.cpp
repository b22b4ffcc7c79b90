#include "BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

Child startChild(const std::function<int(int resultFd)>& role) {
    int fds[2];
    Child child;
    if (::pipe(fds) != 0) {
        return child;
    }
    child.pid = ::fork();
    if (child.pid == 0) {
        // The library's diagnostics would break up the results table.
        int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::close(fds[0]);
        int code = role(fds[1]);
        ::close(fds[1]);
        ::_exit(code);
    }
    ::close(fds[1]);
    child.results = fds[0];
    return child;
}

bool finishChild(Child& child, std::string& output, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    char buffer[4096];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{child.results, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) {
            ::kill(child.pid, SIGKILL);
            break;
        }
        ssize_t n = ::read(child.results, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(child.results);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

void announceReady(int resultFd) {
    static const char line[] = "ready\n";
    ssize_t written = ::write(resultFd, line, sizeof line - 1);
    (void)written;
}

bool waitReady(Child& child, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    std::string line;
    char c;
    while (line != "ready\n") {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{child.results, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0 || ::read(child.results, &c, 1) != 1) {
            return false;
        }
        line.push_back(c);
    }
    return true;
}

void report(int resultFd, const std::string& name, double value) {
    std::string line = name + " " + std::to_string(value) + "\n";
    ssize_t written = ::write(resultFd, line.data(), line.size());
    (void)written;
}

Summary summarise(std::vector<double> samples) {
    Summary s;
    if (samples.empty()) {
        return s;
    }
    std::sort(samples.begin(), samples.end());
    s.median = samples[samples.size() / 2];
    s.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return s;
}

std::vector<unsigned char> payload(uint32_t size) {
    std::vector<unsigned char> bytes(size);
    for (uint32_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 31u + 7u);
    }
    return bytes;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace bench
