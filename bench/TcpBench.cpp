#include "TcpBench.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "runtime/LittleEndian.h"

namespace bench {

namespace {

enum FrameKind : uint32_t { kEcho = 1, kStream = 2, kStreamEnd = 3, kQuit = 4 };

bool sendAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool recvAll(int fd, unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sendFrame(int fd, uint32_t kind, const std::vector<unsigned char>& body) {
    unsigned char head[8];
    le::put32(head, kind);
    le::put32(head + 4, static_cast<uint32_t>(body.size()));
    return sendAll(fd, head, sizeof head) && sendAll(fd, body.data(), body.size());
}

bool recvFrame(int fd, uint32_t& kind, std::vector<unsigned char>& body) {
    unsigned char head[8];
    if (!recvAll(fd, head, sizeof head)) {
        return false;
    }
    kind = le::get32(head);
    body.resize(le::get32(head + 4));
    return recvAll(fd, body.data(), body.size());
}

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

int runTcpServer(const NodeRun& run, int resultFd) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(run.echoPort);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
        return 1;
    }
    announceReady(resultFd);
    int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (fd < 0) {
        return 1;
    }
    noDelay(fd);
    uint32_t kind = 0;
    std::vector<unsigned char> body;
    while (recvFrame(fd, kind, body) && kind != kQuit) {
        bool ok = true;
        if (kind == kEcho) {
            ok = sendFrame(fd, kEcho, body);
        } else if (kind == kStreamEnd) {
            ok = sendFrame(fd, kStreamEnd, {});
        }
        if (!ok) {
            break;
        }
    }
    ::close(fd);
    return 0;
}

int runTcpClient(const NodeRun& run, int resultFd) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(run.echoPort);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 1;
    }
    noDelay(fd);
    std::vector<unsigned char> bytes = payload(run.payloadSize);
    std::vector<unsigned char> back;
    uint32_t kind = 0;
    std::vector<double> rtt;
    for (int i = 0; i < run.roundTrips + 5; ++i) {
        Clock::time_point start = Clock::now();
        if (!sendFrame(fd, kEcho, bytes) || !recvFrame(fd, kind, back)) {
            return 1;
        }
        if (i >= 5) {
            rtt.push_back(secondsSince(start) * 1000.0);
        }
    }
    Summary s = summarise(rtt);
    report(resultFd, "rtt_median_ms", s.median);
    report(resultFd, "rtt_p99_ms", s.p99);

    Clock::time_point start = Clock::now();
    for (int i = 0; i < run.streamed; ++i) {
        if (!sendFrame(fd, kStream, bytes)) {
            return 1;
        }
    }
    if (!sendFrame(fd, kStreamEnd, {}) || !recvFrame(fd, kind, back)) {
        return 1;
    }
    double seconds = secondsSince(start);
    report(resultFd, "objects_per_s", run.streamed / seconds);
    report(resultFd, "mb_per_s", static_cast<double>(run.streamed) * run.payloadSize / seconds / 1e6);
    sendFrame(fd, kQuit, {});
    ::close(fd);
    return 0;
}

}  // namespace bench
