// RawPeer: a plain TCP socket on loopback playing a remote node byte for byte: it sends
// connection headers and frames it builds itself and reads back what the node writes. Every
// read waits a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/AuthHeader.h"
#include "drivers/SocketHandle.h"
#include "messages/DME.h"

// One frame as a peer reads it: the decoded header and the payload bytes behind it.
struct ReceivedFrame {
    std::unique_ptr<DME> message;
    std::vector<uint8_t> payload;
};

class RawPeer {
public:
    using millis = std::chrono::milliseconds;

    // A connection to 127.0.0.1:port; check connected().
    static RawPeer connectTo(int port);
    // A peer that waits for connections on a free loopback port; check listening().
    static RawPeer listenOnLoopback();

    bool connected() const { return connection_.isOpen(); }
    bool listening() const { return listener_.isOpen(); }
    int port() const { return port_; }
    // "127.0.0.1:<port>", the address a node maps this peer at.
    std::string address() const;

    // Takes the next connection made to the listening socket (replacing the current one).
    bool accept(millis limit = millis(5000));
    // Closes the current connection.
    void hangUp() { connection_.reset(); }

    bool send(const std::vector<uint8_t>& bytes);
    // The connection header of a node with that identity, as a node sends it.
    static std::vector<uint8_t> headerBytes(uint64_t sid, uint64_t din, uint32_t features = 1);
    bool sendHeader(uint64_t sid, uint64_t din, uint32_t features = 1);
    bool sendFrame(const DME& message);

    // Exactly n bytes, or nothing when they did not all come in time (or the link closed).
    std::optional<std::vector<uint8_t>> receive(size_t n, millis limit = millis(5000));
    // The 40-byte connection header a node opens a channel with.
    std::optional<std::vector<uint8_t>> receiveHeader(millis limit = millis(5000));
    // The next frame; a null message when none came in time.
    ReceivedFrame receiveFrame(millis limit = millis(5000));
    // The next frame of that typeset, skipping others; a null message when none came in time.
    ReceivedFrame receiveFrameOf(unsigned short typeset, millis limit = millis(5000));
    // The typeset at the head of what has arrived, left unread; -1 when less than 2 bytes wait.
    int peekTypeset() const;
    // Reads and drops whatever comes until the node closes the connection; false when it did
    // not within the limit.
    bool waitClosedByNode(millis limit = millis(5000));

private:
    SocketFd listener_;
    SocketFd connection_;
    int port_ = -1;
};
