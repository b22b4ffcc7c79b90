/*
 * Carries the benchmark's small protocol over plain TCP on loopback. Each frame is an 8-byte
 * little-endian header (kind, then body length) followed by the body. The echo role listens,
 * accepts a single connection, and loops over FrameReader: it sends Echo frames straight back,
 * feeds StreamBegin and Stream frames into a StreamTally, and writes the StreamReport once the
 * tally is due. The measuring role connects and drives runProbe through TcpProber, which writes
 * with writeFrame and reads through its own FrameReader.
 */
#include "TcpBench.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/LittleEndian.h"

namespace bench {

namespace {

// Bytes 0–3 hold the kind and bytes 4–7 the body length.
constexpr size_t kHeaderSize = 8;
constexpr size_t kBufferSize = 256 * 1024;
// A header announcing more than 64 MiB makes the reader report the connection as closed.
constexpr uint32_t kMaxBody = 64u * 1024 * 1024;

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Writes the header and the body with as few calls as the socket allows (one, normally).
bool writeFrame(int fd, Kind kind, const unsigned char* body, size_t size) {
    unsigned char header[kHeaderSize];
    le::put32(header, static_cast<uint32_t>(kind));
    le::put32(header + 4, static_cast<uint32_t>(size));
    // iovec takes a non-const pointer; the body is only read from.
    iovec parts[2] = {{header, kHeaderSize}, {const_cast<unsigned char*>(body), size}};
    iovec* next = parts;
    // An empty body sends the header alone.
    int count = size > 0 ? 2 : 1;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        auto written = static_cast<size_t>(n);
        // Skips the parts that were written in full and then advances into the first partial one.
        // With an 8-byte header, a 100-byte body and 50 bytes sent, the header is dropped and the
        // body starts 42 bytes in, with 58 bytes left.
        while (count > 0 && written >= next->iov_len) {
            written -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<unsigned char*>(next->iov_base) + written;
            next->iov_len -= written;
        }
    }
    return true;
}

// Reads frames from a connection through a buffer, so that small frames do not cost a call
// each; a call waits only when no whole frame is buffered.
class FrameReader {
public:
    enum class Result { Frame, Timeout, Closed };

    explicit FrameReader(int fd) : fd_(fd), buffer_(kBufferSize) {}

    // The next frame; its body stays valid until the next call.
    Result next(Kind& kind, const unsigned char*& body, size_t& size, Clock::time_point limit) {
        for (;;) {
            // A whole frame already in the buffer is returned without a system call; otherwise
            // room is made for the header or the full frame and the reader fills, then looks
            // again.
            if (end_ - start_ >= kHeaderSize) {
                uint32_t length = le::get32(&buffer_[start_ + 4]);
                if (length > kMaxBody) {
                    return Result::Closed;
                }
                if (end_ - start_ >= kHeaderSize + length) {
                    kind = static_cast<Kind>(le::get32(&buffer_[start_]));
                    body = &buffer_[start_ + kHeaderSize];
                    size = length;
                    // The body pointer refers into buffer_, and a later makeRoom may move or
                    // reallocate it, which is why it is valid only until the next call.
                    start_ += kHeaderSize + length;
                    return Result::Frame;
                }
                makeRoom(kHeaderSize + length);
            } else {
                makeRoom(kHeaderSize);
            }
            Result filled = fill(limit);
            if (filled != Result::Frame) {
                return filled;
            }
        }
    }

private:
    // Compacts only when the frame would run past the buffer's end from start_. It grows the
    // buffer only for a frame larger than the buffer, so a 1 MiB frame enlarges it once to 1 MiB
    // plus the header.
    void makeRoom(size_t frame) {
        if (start_ + frame <= buffer_.size()) {
            return;
        }
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        if (frame > buffer_.size()) {
            buffer_.resize(frame);
        }
    }

    // Reads what has come; waits for more only when nothing has. Frame means "read some".
    Result fill(Clock::time_point limit) {
        for (;;) {
            // The non-blocking read takes whatever has arrived, up to the free space; poll below
            // does the waiting.
            ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
            if (n > 0) {
                end_ += static_cast<size_t>(n);
                return Result::Frame;
            }
            // 0 means the peer closed the connection; any error other than would-block or an
            // interruption is treated the same way.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return Result::Closed;
            }
            pollfd p{fd_, POLLIN, 0};
            // A timeout is reported only when poll timed out and the limit has passed; readiness
            // or an early poll return goes back to recv.
            if (::poll(&p, 1, millisUntil(limit, 1000)) == 0 && Clock::now() >= limit) {
                return Result::Timeout;
            }
        }
    }

    int fd_;
    Bytes buffer_;
    size_t start_ = 0;
    size_t end_ = 0;
};

class TcpProber : public Prober {
public:
    explicit TcpProber(int fd) : fd_(fd), reader_(fd) {}

    void load(Kind kind, const Bytes& body) override {
        kind_ = kind;
        body_ = body;
    }
    // The limit is ignored, because writeFrame blocks until the frame is written or fails.
    bool send(Clock::time_point) override { return writeFrame(fd_, kind_, body_.data(), body_.size()); }
    bool receive(Kind kind, Bytes* body, Clock::time_point limit) override {
        Kind got;
        const unsigned char* data = nullptr;
        size_t size = 0;
        // A frame of the wrong kind is consumed and the call fails.
        if (reader_.next(got, data, size, limit) != FrameReader::Result::Frame || got != kind) {
            return false;
        }
        if (body != nullptr) {
            body->assign(data, data + size);
        }
        return true;
    }

private:
    int fd_;
    FrameReader reader_;
    Kind kind_ = Kind::Echo;
    Bytes body_;
};

// Accepts the one connection, or gives up when the parent says stop.
int acceptOne(int listener, const RoleIo& io) {
    // Both the listener and the control descriptor are watched; -1 is returned when only the
    // control side became readable.
    pollfd p[2] = {{listener, POLLIN, 0}, {io.control, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    return (p[0].revents & POLLIN) != 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

}  // namespace

int runTcpEcho(const Plan& plan, const RoleIo& io) {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(plan.echoPort);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0) {
        return 1;
    }
    // Announced only after listen succeeds, so that the measuring side's single connect attempt
    // finds the listener.
    announceReady(io);
    Fd connection(acceptOne(listener.get(), io));
    if (connection.get() < 0) {
        return 1;
    }
    int fd = connection.get();
    noDelay(fd);
    FrameReader reader(fd);
    StreamTally tally;
    for (;;) {
        Kind kind;
        const unsigned char* body = nullptr;
        size_t size = 0;
        // The read waits at most until the tally's next check, taking the time from after(0.1) as
        // the idle bound, so that a series cut by its deadline is still reported without any frame
        // arriving.
        FrameReader::Result got = reader.next(kind, body, size, tally.nextCheck(after(0.1)));
        // A closed connection ends the role with 0; a timeout ends it only when a stop has been
        // requested, and otherwise the loop goes on.
        if (got == FrameReader::Result::Closed || (got == FrameReader::Result::Timeout && stopRequested(io, {}))) {
            break;
        }
        bool ok = true;
        if (got == FrameReader::Result::Frame && kind == Kind::Echo) {
            ok = writeFrame(fd, Kind::Echo, body, size);
        } else if (got == FrameReader::Result::Frame && kind == Kind::StreamBegin) {
            tally.begin(body, size);
        } else if (got == FrameReader::Result::Frame && kind == Kind::Stream) {
            tally.arrived();
        }
        // due() is checked on every pass, timeouts included, so the report goes out either on the
        // last Stream frame or after the deadline.
        if (ok && tally.due()) {
            Bytes report = tally.takeReport();
            ok = writeFrame(fd, Kind::StreamReport, report.data(), report.size());
        }
        if (!ok) {
            return 1;
        }
    }
    return 0;
}

int runTcpProber(const Plan& plan, const RoleIo& io) {
    Fd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(plan.echoPort);
    // A single connect attempt with no retry, which relies on the echo side announcing only after
    // it listens.
    if (::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 1;
    }
    noDelay(connection.get());
    TcpProber prober(connection.get());
    // The connection stays open until runProbe returns, and Fd closes it after that.
    return runProbe(prober, plan, io);
}

}  // namespace bench
