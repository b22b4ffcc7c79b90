/*
 * Implements RawPeer with one listening socket and one connected socket on loopback. Sends loop
 * until every byte is written, and reads go through receive, which polls against one deadline and
 * yields nothing unless exactly n bytes arrive. receiveFrame reads the 2-byte typeset, picks a
 * message template for it, and reads and decodes the rest of that message's header. It then reads
 * as many payload bytes as the header calls for.
 */
#include "support/RawPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "messages/DME_STREAM.h"
#include "messages/DME_USR.h"
#include "protocol/MessageTemplates.h"
#include "support/FrameImage.h"
#include "support/SocketTools.h"

namespace {

using steady = std::chrono::steady_clock;

// Waits until fd is readable or the deadline has passed.
bool readableBefore(int fd, steady::time_point deadline) {
    // Once the deadline has passed, the remaining time is negative; it is clamped to 0 so poll
    // only checks.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    pollfd entry{fd, POLLIN, 0};
    // Only a result of exactly one ready descriptor counts. A timeout or a poll error means not
    // readable, while a hang-up still reports the socket ready, so the following recv sees it.
    return ::poll(&entry, 1, static_cast<int>(left < 0 ? 0 : left)) == 1;
}

// USR and STREAM messages are sized by the length their header declares, and other messages by
// getPayloadSize.
size_t payloadLength(const DME& message) {
    if (auto* user = dynamic_cast<const DME_USR*>(&message)) {
        return user->getDeclaredLength();
    }
    if (auto* stream = dynamic_cast<const DME_STREAM*>(&message)) {
        return stream->getDeclaredLength();
    }
    return static_cast<size_t>(message.getPayloadSize());
}

}  // namespace

RawPeer RawPeer::connectTo(int port) {
    RawPeer peer;
    peer.connection_.reset(connectToLoopback(port));
    peer.port_ = port;
    return peer;
}

RawPeer RawPeer::listenOnLoopback() {
    RawPeer peer;
    // The port stays 0 from value-initialization, so bind lets the kernel choose a free one, and
    // getsockname reads it back.
    SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // On any failure the peer has no listener, and listening() is false.
        return peer;
    }
    peer.port_ = ntohs(address.sin_port);
    peer.listener_ = std::move(fd);
    return peer;
}

std::string RawPeer::address() const { return "127.0.0.1:" + std::to_string(port_); }

bool RawPeer::accept(millis limit) {
    if (!listener_.isOpen() || !readableBefore(listener_.get(), steady::now() + limit)) {
        return false;
    }
    // The new connection replaces the current one; accept fails when no connection was ready in
    // time.
    connection_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return connection_.isOpen();
}

bool RawPeer::send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of
        // SIGPIPE.
        ssize_t n = ::send(connection_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> RawPeer::headerBytes(uint64_t sid, uint64_t din, uint32_t features) {
    auth_header_t header;
    header.sid = sid;
    header.din = din;
    header.features = features;
    // The buffer has AUTH_HEADER_SIZE bytes, and encode fills it.
    std::vector<uint8_t> wire(AUTH_HEADER_SIZE);
    header.encode(wire.data());
    return wire;
}

bool RawPeer::sendHeader(uint64_t sid, uint64_t din, uint32_t features) {
    return send(headerBytes(sid, din, features));
}

bool RawPeer::sendFrame(const DME& message) { return send(frameOf(message)); }

std::optional<std::vector<uint8_t>> RawPeer::receive(size_t n, millis limit) {
    std::vector<uint8_t> bytes(n);
    size_t done = 0;
    // One deadline covers the whole read, not each recv.
    auto deadline = steady::now() + limit;
    while (done < n) {
        if (!readableBefore(connection_.get(), deadline)) {
            return std::nullopt;
        }
        ssize_t got = ::recv(connection_.get(), bytes.data() + done, n - done, 0);
        // recv returns 0 when the other side has closed in order.
        if (got <= 0) {
            return std::nullopt;
        }
        done += static_cast<size_t>(got);
    }
    return bytes;
}

std::optional<std::vector<uint8_t>> RawPeer::receiveHeader(millis limit) { return receive(AUTH_HEADER_SIZE, limit); }

ReceivedFrame RawPeer::receiveFrame(millis limit) {
    ReceivedFrame frame;
    auto typeset = receive(2, limit);
    if (!typeset) {
        return frame;
    }
    // The typeset is little-endian: bytes 0x34 0x12 give 0x1234.
    unsigned short kind = static_cast<unsigned short>((*typeset)[0] | ((*typeset)[1] << 8));
    MessageTemplates templates = createMessageTemplates();
    // Takes the message out of a template set made for this call, so each frame gets its own
    // object.
    std::unique_ptr<DME> message = std::move(templates[_getTypesetID(kind)]);
    message->setTypeset(kind);
    // The header size includes the two typeset bytes already read.
    auto rest = receive(static_cast<size_t>(message->getHeaderSize() - 2), limit);
    if (!rest) {
        return frame;
    }
    message->decodeHeader(rest->data());
    auto payload = receive(payloadLength(*message), limit);
    if (!payload) {
        return frame;
    }
    frame.payload = std::move(*payload);
    frame.message = std::move(message);
    return frame;
}

ReceivedFrame RawPeer::receiveFrameOf(unsigned short typeset, millis limit) {
    auto deadline = steady::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<millis>(deadline - steady::now());
        // Each attempt gets what remains of one overall deadline. A frame of another typeset is
        // read whole and dropped, so the stream stays on a frame boundary.
        ReceivedFrame frame = receiveFrame(left < millis(0) ? millis(0) : left);
        if (!frame.message || frame.message->getTypeset() == typeset) {
            return frame;
        }
    }
}

int RawPeer::peekTypeset() const {
    uint8_t head[2];
    // MSG_PEEK leaves the bytes queued, and MSG_DONTWAIT returns at once, so a partial head gives
    // -1.
    if (::recv(connection_.get(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT) != 2) {
        return -1;
    }
    return head[0] | (head[1] << 8);
}

bool RawPeer::waitClosedByNode(millis limit) {
    auto deadline = steady::now() + limit;
    uint8_t scratch[65536];
    // Drains incoming data until recv reports a close or an error. If no data or close comes
    // before the deadline, the result is false.
    while (readableBefore(connection_.get(), deadline)) {
        ssize_t got = ::recv(connection_.get(), scratch, sizeof scratch, 0);
        if (got <= 0) {
            return true;  // closed, or reset
        }
    }
    return false;
}
