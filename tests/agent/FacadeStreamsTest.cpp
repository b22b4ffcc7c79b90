// The facade's stream operations against a raw peer that answers (or not) from a thread of
// its own while the caller waits: use with its attempts, send with its waits, receive and end.
// The node has no engine threads, so the waiting calls drive it themselves.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "PeerLink.h"
#include "support/FrameImage.h"

namespace {

using FacadeStreams = PeerLink;

constexpr unsigned long long kShortPeer = 5;  // the peer's number alone

std::vector<unsigned short> typesetsOf(const std::vector<ReceivedFrame>& frames) {
    std::vector<unsigned short> typesets;
    for (const ReceivedFrame& frame : frames) {
        typesets.push_back(frame.message->getTypeset());
    }
    return typesets;
}

// Plays the peer on its own thread: acknowledges the first stream message of a typeset after
// a delay.
class Answerer {
public:
    Answerer(RawPeer& peer, unsigned long long nodeDin, unsigned short awaited, std::chrono::milliseconds delay)
        : thread_([&peer, nodeDin, awaited, delay, this] {
              ReceivedFrame frame = peer.receiveFrameOf(awaited, std::chrono::seconds(5));
              if (!frame.message) {
                  return;
              }
              answered = streamFields(frame);
              std::this_thread::sleep_for(delay);
              peer.sendFrame(streamFromPeer(nodeDin, kAck, answered.id, answered.sequence));
          }) {}
    ~Answerer() { join(); }
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    StreamFields answered{0, 0, 0, {}};

private:
    std::thread thread_;
};

TEST_F(FacadeStreams, UseWaitsForTheAcknowledgement) {
    bool opened = false;
    {
        Answerer answerer(peer, node.din(), kOpen, std::chrono::milliseconds(50));
        opened = node.api.use(kShortPeer, 0, 3, 5000);
    }
    EXPECT_TRUE(opened);
    EXPECT_TRUE(node.agent.isStreamOpen(LINK_PEER));
    EXPECT_TRUE(allSent().empty());  // one open, answered at the first attempt
}

TEST_F(FacadeStreams, UseGivesUpAfterItsAttempts) {
    struct Case {
        const char* what;
        unsigned retry;
        unsigned timeout;
        size_t attempts;
    };
    const Case cases[] = {
        {"three waits", 3, 30, 3},
        {"one attempt", 1, 30, 1},
        {"no waiting at all", 2, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(node.api.use(LINK_PEER, 0, c.retry, c.timeout));
        std::vector<ReceivedFrame> frames = allSent();
        std::vector<unsigned short> expected;
        for (size_t i = 0; i < c.attempts; ++i) {
            expected.insert(expected.end(), {kOpen, kClose});
        }
        EXPECT_EQ(typesetsOf(frames), expected);
        EXPECT_FALSE(node.agent.isStreamWaitingAck(LINK_PEER));  // every attempt closed again
    }
}

TEST_F(FacadeStreams, UseOfAStreamThePeerOpenedSendsNothing) {
    ASSERT_TRUE(deliver(fromPeer(kOpen, 4, 0), [&] { return node.agent.isStreamOpen(LINK_PEER); }));
    ASSERT_NE(sent(kAck).message, nullptr);
    EXPECT_TRUE(node.api.use(LINK_PEER, 0, 3, 1000));
    EXPECT_TRUE(allSent().empty());
}

// The peer opened the stream, so this node's first block is sequence 0.
class FacadeSend : public PeerLink {
protected:
    void SetUp() override {
        PeerLink::SetUp();
        ASSERT_TRUE(deliver(fromPeer(kOpen, 2, 0), [&] { return node.agent.isStreamOpen(LINK_PEER); }));
        ASSERT_NE(sent(kAck).message, nullptr);
    }

    std::vector<uint8_t> block = bytePattern(4000, 6);
};

TEST_F(FacadeSend, ABlockAcknowledgedInTimeReportsItsLength) {
    int result = 0;
    StreamFields answered{0, 0, 0, {}};
    {
        Answerer answerer(peer, node.din(), kData, std::chrono::milliseconds(0));
        result = node.api.send(kShortPeer, block.data(), 4000, 5000, 3);
        answerer.join();
        answered = answerer.answered;
    }
    EXPECT_EQ(answered, (StreamFields{kData, 2, 0, block}));
    EXPECT_EQ(result, 4000);
    EXPECT_TRUE(allSent().empty());
}

// The acknowledgement comes after the first wait: the retries wait on for it without sending
// the block again, and the block counts as delivered.
TEST_F(FacadeSend, ALateAcknowledgementStillCountsAndTheBlockGoesOnce) {
    int result = 0;
    {
        Answerer answerer(peer, node.din(), kData, std::chrono::milliseconds(250));
        result = node.api.send(LINK_PEER, block.data(), 4000, 100, 20);
    }
    EXPECT_EQ(result, 4000);
    EXPECT_TRUE(allSent().empty());
    EXPECT_TRUE(node.agent.isStreamOpen(LINK_PEER));
}

TEST_F(FacadeSend, AnUnacknowledgedBlockReportsZeroAndIsSentOnce) {
    struct Case {
        const char* what;
        unsigned timeout;
        unsigned retry;
    };
    for (const Case& c : {Case{"with waits", 20, 2}, Case{"without waits", 0, 3}}) {
        SCOPED_TRACE(c.what);
        node.agent.closeStream(LINK_PEER);
        ASSERT_NE(sent(kClose).message, nullptr);
        ASSERT_TRUE(deliver(fromPeer(kOpen, 2, 0), [&] { return node.agent.isStreamOpen(LINK_PEER); }));
        ASSERT_NE(sent(kAck).message, nullptr);

        EXPECT_EQ(node.api.send(LINK_PEER, block.data(), 4000, c.timeout, c.retry), 0);
        EXPECT_EQ(typesetsOf(allSent()), std::vector<unsigned short>{kData});
        EXPECT_TRUE(node.agent.isStreamWaitingAck(LINK_PEER));  // no retransmission: it stays in flight
    }
}

TEST_F(FacadeStreams, SendWithoutAnOpenStreamReportsZeroAtOnce) {
    unsigned char byte = 1;
    EXPECT_EQ(node.api.send(LINK_PEER, &byte, 1, 60000, 3), 0);
    EXPECT_TRUE(allSent().empty());
}

TEST_F(FacadeSend, ReceiveHandsOutChunksInOrderAndNeverANegativeLength) {
    for (uint32_t sequence : {1u, 2u}) {
        ASSERT_TRUE(deliver(fromPeer(kData, 2, sequence, bytePattern(sequence * 10, 1)),
                            [&] { return peer.peekTypeset() >= 0; }));
        ASSERT_NE(sent(kAck).message, nullptr);
    }
    EXPECT_EQ(node.api.received(kShortPeer), 10);
    unsigned char* chunk = nullptr;
    ASSERT_EQ(node.api.receive(kShortPeer, chunk), 10);
    EXPECT_EQ(std::vector<uint8_t>(chunk, chunk + 10), bytePattern(10, 1));
    std::vector<unsigned char> copy;
    EXPECT_EQ(node.api.receive(LINK_PEER, copy), 20);
    EXPECT_EQ(copy, bytePattern(20, 1));
    EXPECT_EQ(node.api.receive(LINK_PEER, chunk), 0);
    EXPECT_EQ(chunk, nullptr);

    EXPECT_TRUE(node.api.end(kShortPeer));
    EXPECT_EQ(streamFields(sent(kClose)), (StreamFields{kClose, 2, 0, {}}));
    EXPECT_EQ(node.api.receive(LINK_PEER, chunk), 0);  // no stream: -1 from the agent
    EXPECT_EQ(node.api.receive(LINK_PEER, copy), 0);
    EXPECT_EQ(node.api.received(LINK_PEER), 0);
    EXPECT_TRUE(node.api.end(LINK_PEER));  // nothing left to close
    EXPECT_TRUE(allSent().empty());
}

}  // namespace
