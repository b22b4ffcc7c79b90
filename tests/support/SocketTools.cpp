/*
 * Creates, binds and connects real IPv4 sockets for tests and counts a process's open descriptors
 * from its /proc fd listing. Sockets stay in a SocketFd while they are set up; connectToLoopback
 * releases the descriptor to the caller, and boundUdpSocket returns the holder itself.
 */
#include "support/SocketTools.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <string>

#include "drivers/SocketHandle.h"

namespace {

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

}  // namespace

int freeLoopbackPort() {
    // Below the system's range for outgoing connections, so that no connection of another test
    // takes the port as its own local one between this check and the node's listen.
    constexpr int kFirst = 20000;
    // Ports are drawn from 20000 to 31999; the generator and the lock are shared by all callers,
    // so concurrent tests draw one at a time.
    constexpr int kCount = 12000;
    static std::mt19937 random(std::random_device{}());
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = kFirst + static_cast<int>(random() % kCount);
        SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopbackAddress(port);
        // Only the number is returned and the probe socket is not handed out, so another process
        // can still take the port before the caller binds it.
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            return port;
        }
    }
    return -1;
}

int openDescriptorCount() {
    int count = openDescriptorCount("self");
    return count < 0 ? count : count - 1;  // the directory stream's own descriptor
}

int openDescriptorCount(pid_t pid) { return openDescriptorCount(std::to_string(pid)); }

int openDescriptorCount(const std::string& process) {
    DIR* dir = ::opendir(("/proc/" + process + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips the . and .. entries so only descriptors are counted.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

int connectToLoopback(int port) {
    SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopbackAddress(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return -1;
    }
    return fd.release();
}

bool peerHasClosed(int fd) {
    char byte = 0;
    // A non-blocking read of one byte: 0 means the peer shut down, -1 means nothing has arrived
    // yet, and 1 means data was waiting and that byte is now taken.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

sockaddr_in inet4Address(const std::string& host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

SocketFd boundUdpSocket(const std::string& host, uint16_t port, int option) {
    SocketFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    sockaddr_in address = inet4Address(host, port);
    // Sets the requested option, adds SO_REUSEADDR only for SO_REUSEPORT, then binds; the first
    // failure stops the chain, and the returned socket is closed.
    if (::setsockopt(fd.get(), SOL_SOCKET, option, &on, sizeof(on)) != 0 ||
        (option == SO_REUSEPORT && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        fd.reset();
    }
    return fd;
}

bool sendDatagram(int fd, const std::string& host, uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in to = inet4Address(host, port);
    ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // A failed send returns -1 and a short one returns fewer bytes; both differ from the size, so
    // the result is false.
    return sent == static_cast<ssize_t>(bytes.size());
}
