// The receive budget and memory of a node process facing raw peers on loopback: a peer whose
// objects wait unpulled while the budget is full is no longer read (its bytes stay in TCP and
// its writes stop being taken) while another peer still connects and exchanges; once the
// application pulls, everything arrives exactly once and in order. A held-back peer that
// closes is noticed. A 64 MiB object leaves no 64 MiB buffer behind once handled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "messages/DME_USR.h"
#include "support/FrameImage.h"
#include "support/NodeProcess.h"
#include "support/RawPeer.h"
#include "support/SocketTools.h"

namespace {

using std::chrono::milliseconds;
using Fields = std::vector<std::string>;

constexpr unsigned long long kNodeDin = 1ull << 48;
constexpr unsigned kObjectSize = 16000;
constexpr unsigned kPerObject = kObjectSize + 40;  // what an unpulled object holds of the budget
constexpr unsigned kBudgetObjects = 8;
constexpr unsigned kBudget = kBudgetObjects * kPerObject;
// Filed while the budget had room, plus the one whose header came just before it filled.
constexpr unsigned kMostHeld = kBudgetObjects + 1;
// Small objects of a peer that closes: all of them fit in the node's socket.
constexpr unsigned kSmallSize = 1000;
constexpr unsigned short kFirstTypeset = 100;  // object i has typeset 100 + i
constexpr auto kLimit = std::chrono::seconds(10);

std::string cmd(const std::string& name, unsigned long long din, const std::string& rest = "") {
    return name + " " + std::to_string(din) + (rest.empty() ? "" : " " + rest);
}

// FNV-1a over the payload, as the node harness digests what it pulls.
unsigned long long digestOf(const std::vector<uint8_t>& bytes) {
    unsigned long long digest = 1469598103934665603ull;
    for (uint8_t b : bytes) {
        digest = (digest ^ b) * 1099511628211ull;
    }
    return digest;
}

std::vector<uint8_t> payloadOf(unsigned index, unsigned size) { return bytePattern(size, static_cast<uint8_t>(index)); }

std::vector<uint8_t> userFrame(unsigned long long from, unsigned short typeset, const std::vector<uint8_t>& payload) {
    DDO data(typeset);
    data.setPayload(payload.data(), static_cast<unsigned>(payload.size()));
    DME_USR message(kNodeDin, data);
    message.setOrigin(from);
    return frameOf(message);
}

// The frames of count objects from one peer, back to back.
std::vector<uint8_t> objectStream(unsigned long long from, unsigned count, unsigned size) {
    std::vector<uint8_t> bytes;
    for (unsigned i = 0; i < count; ++i) {
        std::vector<uint8_t> frame = userFrame(from, static_cast<unsigned short>(kFirstTypeset + i), payloadOf(i, size));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

// A peer on a non-blocking socket, so that a test sees when the node stops taking its bytes.
class Writer {
public:
    Writer(int port, unsigned long long sid, unsigned long long din) : fd_(connectToLoopback(port)) {
        std::vector<uint8_t> header = RawPeer::headerBytes(sid, din);
        ok_ = fd_.isOpen() && ::send(fd_.get(), header.data(), header.size(), MSG_NOSIGNAL) ==
                                   static_cast<ssize_t>(header.size());
        ok_ = ok_ && ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK) == 0;
    }
    bool ok() const { return ok_; }
    void queue(const std::vector<uint8_t>& bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }
    // Writes what the socket takes now; true once everything queued has left.
    bool writeSome() {
        while (written_ < pending_.size()) {
            ssize_t n = ::send(fd_.get(), pending_.data() + written_, pending_.size() - written_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                return false;
            }
            written_ += static_cast<size_t>(n);
        }
        return true;
    }
    // Whether the socket takes more bytes within the wait.
    bool writableWithin(milliseconds wait) {
        pollfd p{fd_.get(), POLLOUT, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
    }
    // Bytes written and not yet acknowledged by the node's system.
    int unacknowledged() {
        int queued = -1;
        return ::ioctl(fd_.get(), SIOCOUTQ, &queued) == 0 ? queued : -1;
    }
    // An orderly close: what the node sent is read first, so the close is no reset.
    void close() {
        uint8_t scratch[4096];
        while (::recv(fd_.get(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
        }
        fd_.reset();
    }

private:
    SocketFd fd_;
    bool ok_ = false;
    std::vector<uint8_t> pending_;
    size_t written_ = 0;
};

class ReceiveBudget : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(node.ready());
        for (const std::string& step : {"driver 2 127.0.0.1:" + std::to_string(port), std::string("init 1 1"),
                                        std::string("accept 255"), std::string("perform"), std::string("netmode"),
                                        "option 0 " + std::to_string(budget)}) {
            ASSERT_EQ(node.code(step), 0) << step;
        }
        sid = std::stoull(node.call("getstatus").at(1));
    }

    void TearDown() override {
        if (HasFailure()) {
            std::printf("--- node\n%s", node.transcript().c_str());
        }
    }

    long long stat(int code) {
        Fields reply = node.call("stat " + std::to_string(code));
        return reply.size() == 2 ? std::stoll(reply[1]) : -1;
    }
    long long memory() {
        Fields reply = node.call("memory");
        return reply.size() == 2 ? std::stoll(reply[1]) : -1;
    }
    bool accepted(unsigned long long din) { return node.waitEvent("dinAccepted " + std::to_string(din), nullptr, kLimit); }

    // Pulls object `index` of a peer, waiting (bounded) for it to come.
    Fields pullNext(unsigned long long din, Writer* writer = nullptr) {
        Fields reply;
        waitUntil(
            [&] {
                if (writer != nullptr) {
                    writer->writeSome();  // the rest goes as the node takes it
                }
                reply = node.call(cmd("pulldigest", din));
                return reply.size() == 5;
            },
            kLimit);
        return reply;
    }

    // Every object of a peer, pulled in order: typesets 100, 101, ... with their payloads.
    void expectAllInOrder(unsigned long long din, unsigned count, unsigned size, Writer* writer = nullptr) {
        for (unsigned i = 0; i < count; ++i) {
            Fields expected{"0", std::to_string(kFirstTypeset + i), std::to_string(din), std::to_string(size),
                            std::to_string(digestOf(payloadOf(i, size)))};
            ASSERT_EQ(pullNext(din, writer), expected) << "object " << i;
        }
        EXPECT_EQ(node.call(cmd("available", din)), (Fields{"0", "0"})) << "nothing twice";
        EXPECT_EQ(stat(4), 0);
        EXPECT_EQ(stat(6), 0);
    }

    // Waits until the node holds as many objects of that size as the budget lets in, then a
    // while longer: no more come in.
    void expectHeldAtTheBudget(unsigned size) {
        long long fill = (budget + size + 39) / (size + 40);
        EXPECT_TRUE(waitUntil([&] { return stat(4) >= fill; }, kLimit)) << stat(4);
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_GE(stat(4), fill);
        EXPECT_LE(stat(4), fill + 1) << "objects kept coming in with the budget full";
        EXPECT_LE(stat(6), (fill + 1) * (size + 40));
    }

    NodeProcess node;
    int port = freeLoopbackPort();
    unsigned budget = kBudget;
    unsigned long long sid = 0;
};

TEST_F(ReceiveBudget, AFullBudgetHoldsBackThePeerThatFillsItWhileAnotherStillExchanges) {
    constexpr unsigned kObjects = 2000;  // 32 MB: far more than the sockets between the two hold
    unsigned long long filler = 20ull << 48;
    Writer a(port, sid, filler);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(accepted(filler));
    a.queue(objectStream(filler, kObjects, kObjectSize));
    EXPECT_FALSE(a.writeSome());
    expectHeldAtTheBudget(kObjectSize);
    EXPECT_FALSE(a.writeSome());
    EXPECT_FALSE(a.writableWithin(milliseconds(300))) << "the node reads the peer on";

    // Another peer connects and exchanges while the first is held back.
    unsigned long long other = 30ull << 48;
    RawPeer b = RawPeer::connectTo(port);
    ASSERT_TRUE(b.sendHeader(sid, other));
    ASSERT_TRUE(accepted(other));
    ASSERT_EQ(node.code(cmd("push", other, "34 0a0b0c")), 0);
    ReceivedFrame answer = b.receiveFrameOf(34, milliseconds(5000));
    ASSERT_NE(answer.message, nullptr);
    EXPECT_EQ(answer.payload, (std::vector<uint8_t>{0x0a, 0x0b, 0x0c}));
    std::vector<uint8_t> hello = payloadOf(7, 20);
    ASSERT_TRUE(b.send(userFrame(other, 0x0021, hello)));
    ASSERT_TRUE(node.waitEvent("ddoReceived 20 33 " + std::to_string(other), nullptr, kLimit));
    EXPECT_EQ(node.call(cmd("pulldigest", other)),
              (Fields{"0", "33", std::to_string(other), "20", std::to_string(digestOf(hello))}));

    // Pulling gives the budget back: the first peer is read again, to its last object.
    expectAllInOrder(filler, kObjects, kObjectSize, &a);
    EXPECT_TRUE(a.writeSome());
}

TEST_F(ReceiveBudget, APeerThatClosesWhileHeldBackIsNoticedAndWhatItSentArrives) {
    constexpr unsigned kObjects = 40;  // all of it fits in the node's socket
    unsigned long long filler = 40ull << 48;
    budget = kBudgetObjects * (kSmallSize + 40);
    ASSERT_EQ(node.code("option 0 " + std::to_string(budget)), 0);
    int before = openDescriptorCount(node.pid());
    Writer a(port, sid, filler);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(accepted(filler));
    a.queue(objectStream(filler, kObjects, kSmallSize));
    ASSERT_TRUE(waitUntil([&] { return a.writeSome(); }, kLimit));
    ASSERT_TRUE(waitUntil([&] { return a.unacknowledged() == 0; }, kLimit)) << "all of it is in the node's socket";
    expectHeldAtTheBudget(kSmallSize);
    EXPECT_EQ(openDescriptorCount(node.pid()), before + 1);

    a.close();
    EXPECT_TRUE(waitUntil([&] { return openDescriptorCount(node.pid()) == before; }, kLimit))
        << openDescriptorCount(node.pid()) << " descriptors, " << before << " before the peer came";
    EXPECT_EQ(stat(4), kObjects) << "what the peer sent before closing is read to its end";
    expectAllInOrder(filler, kObjects, kSmallSize);
}

// Measured by the heap in use: a 64 MiB payload is held while the object waits and let go
// when it is pulled; one the node only looks at (a ping answer) is let go as soon as it is
// handled, not when the next frame comes.
TEST_F(ReceiveBudget, A64MiBObjectLeavesNoBufferBehind) {
    constexpr unsigned kBig = 64u * 1024 * 1024;
    constexpr long long kSlack = 1024 * 1024;
    // Crossing, copying and digesting 64 MiB takes the node process longer than a small
    // exchange (the digest alone outlasts 10 s under ThreadSanitizer on a busy machine).
    constexpr auto kBigLimit = std::chrono::seconds(30);
    unsigned long long peer = 50ull << 48;
    RawPeer raw = RawPeer::connectTo(port);
    ASSERT_TRUE(raw.sendHeader(sid, peer));
    ASSERT_TRUE(accepted(peer));
    long long start = memory();
    ASSERT_GT(start, 0);

    std::vector<uint8_t> big = payloadOf(3, kBig);
    ASSERT_TRUE(raw.send(userFrame(peer, 0x0021, big)));
    ASSERT_TRUE(node.waitEvent("ddoReceived " + std::to_string(kBig), nullptr, kBigLimit));
    EXPECT_GE(memory(), start + kBig) << "the object waits to be pulled";
    EXPECT_EQ(node.call(cmd("pulldigest", peer), kBigLimit),
              (Fields{"0", "33", std::to_string(peer), std::to_string(kBig), std::to_string(digestOf(big))}));
    EXPECT_LE(memory(), start + kSlack);

    DDO answerData(0x7FFF);
    answerData.setPayload(big.data(), kBig);
    DME_USR answer(kNodeDin, answerData);
    answer.setOrigin(peer);
    ASSERT_TRUE(raw.send(frameOf(answer)));
    ASSERT_TRUE(node.waitEvent("frisbeeReceived " + std::to_string(peer), nullptr, kBigLimit));
    EXPECT_LE(memory(), start + kSlack) << "the ping answer's payload stayed with the connection";
}

}  // namespace
