// Small socket and process helpers for tests on real sockets: free loopback ports, UDP
// sockets and datagrams, the process's open descriptor count, and bounded polling.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "drivers/SocketHandle.h"

// A TCP port on 127.0.0.1 that was free a moment ago (outside the range of outgoing ports).
int freeLoopbackPort();

// Number of descriptors the process has open (entries of /proc/self/fd), or another one has
// (/proc/<pid>/fd, /proc/<name>/fd); -1 when they cannot be listed.
int openDescriptorCount();
int openDescriptorCount(pid_t pid);
int openDescriptorCount(const std::string& process);

// Checks the condition every millisecond until it holds or the limit has passed; true when
// it held.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A TCP connection to 127.0.0.1:port (blocking connect); -1 when it fails. The caller closes it.
int connectToLoopback(int port);

// True when the peer of a connected socket has closed its end (nothing left to read, EOF).
bool peerHasClosed(int fd);

sockaddr_in inet4Address(const std::string& host, uint16_t port);

// A UDP socket bound to host:port with the socket option set to 1 (SO_REUSEPORT comes with
// SO_REUSEADDR), opened in the calling thread's network namespace; closed when that fails.
SocketFd boundUdpSocket(const std::string& host, uint16_t port, int option);

// Sends the bytes as one datagram to host:port; true when all of them left.
bool sendDatagram(int fd, const std::string& host, uint16_t port, const std::vector<uint8_t>& bytes);
