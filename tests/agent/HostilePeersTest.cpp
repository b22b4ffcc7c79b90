// A node process facing hostile and faulty peers (raw sockets) while a good peer (another node
// process) keeps exchanging objects with it: peers that connect and say nothing, that announce
// a payload and never send it, that stop reading, that die in the middle of a frame, and one
// that sends a valid frame a byte at a time. The good peer's exchanges go on as usual, the
// slow frame arrives, stalled connections are closed once the stall time-out has passed, and
// the node ends with the descriptors and memory it started with.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NodePair.h"
#include "messages/DME_DPF.h"
#include "messages/DME_DSR.h"
#include "messages/DME_LCK.h"
#include "messages/DME_STREAM.h"
#include "messages/DME_USR.h"
#include "support/FrameImage.h"
#include "support/RawPeer.h"
#include "support/SocketTools.h"

namespace {

using std::chrono::milliseconds;

constexpr int kStallMillis = 1500;
constexpr auto kExchangeLimit = std::chrono::seconds(5);
// Long enough for the node to notice a stall and close the connection.
constexpr auto kClosedWithin = milliseconds(kStallMillis * 4);
constexpr unsigned long long kSidUser = 1;
// Heap growth tolerated after the peers are gone: the records of the peers the node accepted
// (a few kilobytes each) stay.
constexpr long long kMemorySlack = 64 * 1024;

std::string hexOf(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0xF]);
    }
    return text;
}

// A user-data frame of size bytes from din to the node.
std::vector<uint8_t> userFrame(unsigned long long din, unsigned long long to, size_t size, uint8_t seed) {
    DDO data(0x0021);
    std::vector<uint8_t> payload = bytePattern(size, seed);
    data.setPayload(payload.data(), static_cast<unsigned>(size));
    DME_USR message(to, data);
    message.setOrigin(din);
    return frameOf(message);
}

template <typename Message>
std::unique_ptr<Message> addressed(std::unique_ptr<Message> message, unsigned short typeset, unsigned long long from,
                                   unsigned long long to) {
    message->setTypeset(typeset);
    message->setOrigin(from);
    message->setDestinationDin(to);
    return message;
}

class HostilePeers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.start(node));
        ASSERT_TRUE(pair.start(good));
        for (PairNode* n : {&node, &good}) {
            ASSERT_EQ(n->process.code("netmode"), 0);
            ASSERT_EQ(n->process.code("stalltimeout " + std::to_string(kStallMillis)), 0);
        }
        ASSERT_EQ(node.process.code("accept 255"), 0);  // raw peers are let in under any DIN
        ASSERT_EQ(node.process.code("option 1 64000000"), 0);
        sid = std::stoull(node.process.call("getstatus").at(1));
        ASSERT_TRUE(exchange());
        startDescriptors = openDescriptorCount(node.process.pid());
        startMemory = memory();
    }

    void TearDown() override {
        if (HasFailure()) {
            std::printf("--- node\n%s--- good peer\n%s", node.process.transcript().c_str(),
                        good.process.transcript().c_str());
        }
    }

    // One round trip of an object between the good peer and the node, within the bound.
    bool exchange() {
        std::vector<uint8_t> payload = bytePattern(3, static_cast<uint8_t>(++exchanges));
        std::string hex = hexOf(payload);
        std::string arrival = "ddoReceived 3 5 ";
        return good.process.code(command("push", node.din, "5 " + hex)) == 0 &&
               node.process.waitEvent(arrival + std::to_string(good.din), nullptr, kExchangeLimit) &&
               node.process.call(command("pull", good.din)).back() == hex &&
               node.process.code(command("push", good.din, "5 " + hex)) == 0 &&
               good.process.waitEvent(arrival + std::to_string(node.din), nullptr, kExchangeLimit) &&
               good.process.call(command("pull", node.din)).back() == hex;
    }

    // Exchanges for a while; each one must complete within the bound.
    void keepExchanging(milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        do {
            ASSERT_TRUE(exchange()) << "exchange " << exchanges;
        } while (std::chrono::steady_clock::now() < end);
    }

    RawPeer connectedRawPeer(unsigned long long din) {
        RawPeer peer = RawPeer::connectTo(node.port);
        EXPECT_TRUE(peer.sendHeader(sid, din));
        EXPECT_TRUE(node.process.waitEvent("dinAccepted " + std::to_string(din), nullptr, kExchangeLimit));
        return peer;
    }

    long long memory() {
        std::vector<std::string> reply = node.process.call("memory");
        return reply.size() == 2 ? std::stoll(reply[1]) : -1;
    }

    // Once the hostile peers are gone: the node holds as many descriptors as it started with,
    // and its heap is back to where it was.
    void expectResourcesBack() {
        EXPECT_TRUE(waitUntil([&] { return openDescriptorCount(node.process.pid()) == startDescriptors; },
                              kClosedWithin))
            << openDescriptorCount(node.process.pid()) << " descriptors, " << startDescriptors << " at the start";
        EXPECT_TRUE(exchange());
        EXPECT_LE(memory(), startMemory + kMemorySlack) << "at the start " << startMemory;
    }

    NodePair pair{false, false};
    PairNode& node = pair.a;
    PairNode& good = pair.b;
    unsigned long long sid = 0;
    int exchanges = 0;
    int startDescriptors = -1;
    long long startMemory = -1;
};

TEST_F(HostilePeers, SilentConnectionsAreClosedAfterTheStallTimeOut) {
    for (int silent : {1, 30}) {
        SCOPED_TRACE(std::to_string(silent) + " at once");
        std::vector<RawPeer> peers;
        for (int i = 0; i < silent; ++i) {
            peers.push_back(RawPeer::connectTo(node.port));
            ASSERT_TRUE(peers.back().connected());
        }
        keepExchanging(milliseconds(kStallMillis / 2));
        for (RawPeer& peer : peers) {
            EXPECT_TRUE(peer.waitClosedByNode(kClosedWithin));
        }
        for (const std::string& event : node.process.pendingEvents()) {
            EXPECT_TRUE(event.rfind("dinAccepted", 0) != 0 || event == "dinAccepted " + std::to_string(good.din))
                << "a silent peer was announced: " << event;
        }
    }
    expectResourcesBack();
}

TEST_F(HostilePeers, PayloadsAnnouncedAndNeverSentCloseOnlyTheirConnection) {
    unsigned long long din = 40ull << 48;
    std::vector<std::unique_ptr<DME>> frames;
    auto user = addressed(std::make_unique<DME_USR>(), 0x0021, din, node.din);
    std::vector<uint8_t> data = bytePattern(1000, 1);
    user->setPayload(data.data(), 1000);
    frames.push_back(std::move(user));
    auto stream = addressed(std::make_unique<DME_STREAM>(), DME_STREAM::TYPESET_DATA, din, node.din);
    stream->setPayload(data.data(), 1000);
    frames.push_back(std::move(stream));
    auto join = addressed(std::make_unique<DME_DSR>(), DME_DSR::TYPESET_JOIN, din, node.din);
    join->setPayload("127.0.0.1:1", 12);
    frames.push_back(std::move(join));
    auto lock = addressed(std::make_unique<DME_LCK>(), DME_LCK::TYPESET_REQUEST, din, node.din);
    lock->setPayload("127.0.0.1:1", 12);
    frames.push_back(std::move(lock));
    frames.push_back(addressed(std::make_unique<DME_DPF>(100000), 0x8019, din, node.din));

    std::vector<RawPeer> peers;
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame->getTypeset());
        din += 1ull << 48;
        frame->setOrigin(din);
        std::vector<uint8_t> bytes = frameOf(*frame);
        peers.push_back(connectedRawPeer(din));
        // The header and one byte of what it announced.
        ASSERT_TRUE(peers.back().send(std::vector<uint8_t>(bytes.begin(), bytes.begin() + frame->getHeaderSize() + 1)));
    }
    keepExchanging(milliseconds(kStallMillis / 2));
    for (RawPeer& peer : peers) {
        EXPECT_TRUE(peer.waitClosedByNode(kClosedWithin));
    }
    expectResourcesBack();
}

TEST_F(HostilePeers, APeerThatStopsReadingIsClosedWhileTheOthersGoOn) {
    constexpr int kObjects = 24;
    constexpr unsigned kSize = 1024 * 1024;
    unsigned long long din = 50ull << 48;
    RawPeer deaf = connectedRawPeer(din);
    for (int i = 0; i < kObjects; ++i) {
        ASSERT_EQ(node.process.code(command("pushfill", din, "7 " + std::to_string(kSize) + " " + std::to_string(i))), 0);
    }
    keepExchanging(milliseconds(kStallMillis / 2));
    EXPECT_TRUE(waitUntil([&] { return node.process.call("stat 7").back() == "0"; }, kClosedWithin))
        << "what was queued for it is given up once its connection is closed";
    EXPECT_TRUE(deaf.waitClosedByNode(kClosedWithin));
    expectResourcesBack();
}

TEST_F(HostilePeers, APeerKilledInTheMiddleOfAFrameTakesOnlyItsConnection) {
    unsigned long long din = 60ull << 48;
    std::vector<uint8_t> bytes = userFrame(din, node.din, 50000, 2);
    for (size_t cut : {size_t{20}, bytes.size() / 2}) {
        RawPeer peer = connectedRawPeer(din);
        ASSERT_TRUE(peer.send(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut))));
        keepExchanging(milliseconds(100));
        peer.hangUp();
        keepExchanging(milliseconds(100));
    }
    EXPECT_EQ(node.process.call(command("available", din)).back(), "0") << "no half frame was taken for one";
    expectResourcesBack();
}

TEST_F(HostilePeers, AFrameSentAByteEvery50MillisecondsIsDelivered) {
    unsigned long long din = 70ull << 48;
    std::vector<uint8_t> bytes = RawPeer::headerBytes(sid, din);
    std::vector<uint8_t> frame = userFrame(din, node.din, 20, 3);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    RawPeer slow = RawPeer::connectTo(node.port);
    bool sent = true;
    std::thread trickle([&] {
        for (uint8_t byte : bytes) {
            sent = sent && slow.send({byte});
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    keepExchanging(milliseconds(bytes.size() * 50));
    trickle.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(node.process.waitEvent("ddoReceived 20 33 " + std::to_string(din), nullptr, kExchangeLimit));
    EXPECT_EQ(node.process.call(command("pull", din)),
              (std::vector<std::string>{"0", "33", std::to_string(din), "20", hexOf(bytePattern(20, 3))}));
    slow.hangUp();
    expectResourcesBack();
}

}  // namespace
