/*
 * Runs the ZeroMQ side of the benchmark, where each message is one kind byte followed by the body.
 * The echo side binds a PAIR socket and announces that it is ready. It then takes messages without
 * waiting, and when none is there it polls the socket and the control pipe together. Echo messages
 * go straight back, and stream messages feed a StreamTally, whose report is sent as a StreamReport
 * when due. The measuring side connects and hands a ZmqProber to runProbe. Each blocking call
 * gives up after kWaitMillis, so every loop can check its own deadline.
 */
#include "ZmqBench.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <zmq.h>

namespace bench {

namespace {

constexpr int kWaitMillis = 100;   // blocking calls come back this often to look at their limit
constexpr double kSendSeconds = 20;  // how long an echo or a report may wait for room

struct ContextCloser {
    void operator()(void* context) const { zmq_ctx_term(context); }
};
struct SocketCloser {
    void operator()(void* socket) const { zmq_close(socket); }
};

// One PAIR socket with its own context; the socket is closed before the context ends, and
// nothing unsent holds the end up.
class PairSocket {
public:
    PairSocket() : context_(zmq_ctx_new()) {
        if (context_) {
            socket_.reset(zmq_socket(context_.get(), ZMQ_PAIR));
        }
        int zero = 0;
        int wait = kWaitMillis;
        if (socket_) {
            // With no linger, closing drops unsent messages. The send and receive timeouts make
            // blocking calls fail with EAGAIN every 100 ms instead of blocking forever.
            zmq_setsockopt(socket_.get(), ZMQ_LINGER, &zero, sizeof zero);
            zmq_setsockopt(socket_.get(), ZMQ_SNDTIMEO, &wait, sizeof wait);
            zmq_setsockopt(socket_.get(), ZMQ_RCVTIMEO, &wait, sizeof wait);
        }
    }

    // False when the context or socket could not be made, as well as when binding fails.
    bool bind(int port) { return socket_ && zmq_bind(socket_.get(), endpoint(port).c_str()) == 0; }
    bool connect(int port) { return socket_ && zmq_connect(socket_.get(), endpoint(port).c_str()) == 0; }
    void* get() const { return socket_.get(); }

private:
    static std::string endpoint(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

    // Declared before socket_, so it is destroyed after it; zmq_ctx_term waits for the context's
    // sockets to be closed.
    std::unique_ptr<void, ContextCloser> context_;
    std::unique_ptr<void, SocketCloser> socket_;
};

// A message buffer owned by the library, released when it goes out of scope.
class Message {
public:
    Message() { zmq_msg_init(&message_); }
    ~Message() { zmq_msg_close(&message_); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    zmq_msg_t* get() { return &message_; }
    const unsigned char* data() { return static_cast<const unsigned char*>(zmq_msg_data(&message_)); }
    size_t size() { return zmq_msg_size(&message_); }

private:
    zmq_msg_t message_;
};

// EAGAIN comes from the socket timeouts or from ZMQ_DONTWAIT, and EINTR from a signal; both are
// retried until the deadline.
bool retryable() { return zmq_errno() == EAGAIN || zmq_errno() == EINTR; }

// Each attempt blocks for up to one kWaitMillis, so the limit can be overrun by about one wait.
bool sendBytes(void* socket, const Bytes& message, Clock::time_point limit) {
    while (zmq_send(socket, message.data(), message.size(), 0) < 0) {
        if (!retryable() || Clock::now() >= limit) {
            return false;
        }
    }
    return true;
}

// A 3-byte body gives a 4-byte message with the kind at index 0. The copy is skipped for an empty
// body, whose pointer may be null.
Bytes tagged(Kind kind, const unsigned char* body, size_t size) {
    Bytes message(1 + size);
    message[0] = static_cast<unsigned char>(kind);
    if (size > 0) {
        std::memcpy(message.data() + 1, body, size);
    }
    return message;
}

class ZmqProber : public Prober {
public:
    explicit ZmqProber(void* socket) : socket_(socket) {}

    void load(Kind kind, const Bytes& body) override { message_ = tagged(kind, body.data(), body.size()); }
    bool send(Clock::time_point limit) override { return sendBytes(socket_, message_, limit); }
    // Fails on a timeout past the limit, on an empty message, or on a message of another kind. A
    // null body means the caller only needs the arrival.
    bool receive(Kind kind, Bytes* body, Clock::time_point limit) override {
        Message message;
        while (zmq_msg_recv(message.get(), socket_, 0) < 0) {
            if (!retryable() || Clock::now() >= limit) {
                return false;
            }
        }
        if (message.size() < 1 || message.data()[0] != static_cast<unsigned char>(kind)) {
            return false;
        }
        if (body != nullptr) {
            body->assign(message.data() + 1, message.data() + message.size());
        }
        return true;
    }

private:
    void* socket_;
    Bytes message_;
};

// Handles one received message; false when an echo could not be sent.
bool handle(void* socket, Message& message, StreamTally& tally) {
    // An empty message has no kind byte, so it is ignored and the loop goes on.
    if (message.size() < 1) {
        return true;
    }
    switch (static_cast<Kind>(message.data()[0])) {
        case Kind::Echo: {
            // The received message goes back as it is, without a copy.
            Clock::time_point limit = after(kSendSeconds);
            // A successful zmq_msg_send takes the content and leaves the message empty, so the
            // same Message can be received into again.
            while (zmq_msg_send(message.get(), socket, 0) < 0) {
                if (!retryable() || Clock::now() >= limit) {
                    return false;
                }
            }
            return true;
        }
        case Kind::StreamBegin:
            // The body after the kind byte is the stream's opening data.
            tally.begin(message.data() + 1, message.size() - 1);
            return true;
        case Kind::Stream:
            tally.arrived();
            return true;
        // Unknown kinds are ignored.
        default:
            return true;
    }
}

}  // namespace

int runZmqEcho(const Plan& plan, const RoleIo& io) {
    PairSocket socket;
    if (!socket.bind(plan.echoPort)) {
        return 1;
    }
    announceReady(io);
    Message message;
    StreamTally tally;
    for (;;) {
        // The receive does not wait, so messages that arrive back to back are handled without a
        // poll between them.
        if (zmq_msg_recv(message.get(), socket.get(), ZMQ_DONTWAIT) >= 0) {
            if (!handle(socket.get(), message, tally)) {
                return 1;
            }
        } else if (!retryable()) {
            return 1;
        } else {
            // A null socket makes the second item poll the control file descriptor.
            zmq_pollitem_t items[2] = {{socket.get(), 0, ZMQ_POLLIN, 0}, {nullptr, io.control, ZMQ_POLLIN, 0}};
            // Either readiness or the timeout falls through to the report check below, so a due
            // report is sent even when no traffic comes.
            zmq_poll(items, 2, millisUntil(tally.nextCheck(after(0.1)), kWaitMillis));
            if (items[1].revents != 0) {  // the stop pipe reads as an error once closed
                return 0;
            }
        }
        // Runs after every pass, whether a message arrived or not.
        if (tally.due()) {
            Bytes report = tally.takeReport();
            if (!sendBytes(socket.get(), tagged(Kind::StreamReport, report.data(), report.size()), after(kSendSeconds))) {
                return 1;
            }
        }
    }
}

int runZmqProber(const Plan& plan, const RoleIo& io) {
    PairSocket socket;
    if (!socket.connect(plan.echoPort)) {
        return 1;
    }
    ZmqProber prober(socket.get());
    return runProbe(prober, plan, io);
}

}  // namespace bench
