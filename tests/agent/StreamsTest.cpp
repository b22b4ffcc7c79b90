// The agent's streams against a raw peer: opening, stop-and-wait data with acknowledgements,
// the receive budget, closing, the table of eight records, and the chunk a caller holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PeerLink.h"
#include "agent/StreamTable.h"
#include "support/FrameImage.h"

namespace {

using Streams = PeerLink;

constexpr unsigned long long kNowhere = 6ull << 48;

std::string streamEvent(stream_type kind, uint32_t id) {
    return "streamInfoReceived " + std::to_string(LINK_PEER) + " " + std::to_string(kind) + " " + std::to_string(id);
}

int usedRecords() {
    std::lock_guard<std::mutex> guard(streamsLock());
    int used = 0;
    for (const stream_record& record : streams) {
        used += record.state != STREAM_STATE_FREE ? 1 : 0;
    }
    return used;
}

std::vector<uint8_t> received(Agent& agent, unsigned long long din) {
    unsigned char* bytes = nullptr;
    int n = agent.recvStream(din, &bytes);
    return n > 0 ? std::vector<uint8_t>(bytes, bytes + n) : std::vector<uint8_t>();
}

// The node opens a stream to the peer, which acknowledges it.
class OpenedStream : public Streams {
protected:
    void SetUp() override {
        Streams::SetUp();
        ASSERT_EQ(node.agent.openStream(LINK_PEER, 0), 1);
        ReceivedFrame open = sent(kOpen);
        ASSERT_NE(open.message, nullptr);
        id = streamFields(open).id;
        ASSERT_TRUE(deliver(fromPeer(kAck, id, 0), [&] { return node.agent.isStreamOpen(LINK_PEER); }));
    }

    uint32_t id = 0;
};

TEST_F(Streams, FullExchangeFromTheOpeningSide) {
    Agent& agent = node.agent;
    ASSERT_EQ(agent.openStream(LINK_PEER, 0), 1);
    EXPECT_EQ(streamFields(sent(kOpen)), (StreamFields{kOpen, 0, 0, {}}));  // the first record's index
    EXPECT_FALSE(agent.isStreamOpen(LINK_PEER));
    EXPECT_TRUE(agent.isStreamWaitingAck(LINK_PEER));
    EXPECT_EQ(agent.sendStream(LINK_PEER, reinterpret_cast<const unsigned char*>("x"), 1), 0);  // not open yet

    ASSERT_TRUE(deliver(fromPeer(kAck, 0, 0), [&] { return agent.isStreamOpen(LINK_PEER); }));
    EXPECT_FALSE(agent.isStreamWaitingAck(LINK_PEER));

    std::vector<uint8_t> block = bytePattern(3000, 1);
    ASSERT_EQ(agent.sendStream(LINK_PEER, block.data(), 3000), 3000);
    EXPECT_FALSE(agent.isStreamOpen(LINK_PEER));  // in flight
    EXPECT_TRUE(agent.isStreamWaitingAck(LINK_PEER));
    EXPECT_EQ(agent.sendStream(LINK_PEER, block.data(), 10), 0);  // one block at a time
    EXPECT_EQ(streamFields(sent(kData)), (StreamFields{kData, 0, 1, block}));

    deliverAndSettle(fromPeer(kAck, 0, 7));  // not the awaited sequence
    EXPECT_TRUE(agent.isStreamWaitingAck(LINK_PEER));
    ASSERT_TRUE(deliver(fromPeer(kAck, 0, 1), [&] { return agent.isStreamOpen(LINK_PEER); }));
    ASSERT_EQ(agent.sendStream(LINK_PEER, block.data(), 5), 5);
    EXPECT_EQ(streamFields(sent(kData)).sequence, 2u);

    EXPECT_TRUE(agent.closeStream(LINK_PEER));
    EXPECT_EQ(streamFields(sent(kClose)), (StreamFields{kClose, 0, 0, {}}));
    EXPECT_EQ(usedRecords(), 0);
    EXPECT_FALSE(agent.isStreamWaitingAck(LINK_PEER));
    EXPECT_EQ(node.events.count("streamInfoReceived"), 0u);  // the opening side is told nothing
}

TEST_F(Streams, FullExchangeFromTheReceivingSide) {
    Agent& agent = node.agent;
    ASSERT_TRUE(deliver(fromPeer(kOpen, 7, 0), [&] { return agent.isStreamOpen(LINK_PEER); }));
    EXPECT_EQ(streamFields(sent(kAck)), (StreamFields{kAck, 7, 0, {}}));
    EXPECT_FALSE(agent.isStreamWaitingAck(LINK_PEER));

    // A repeated open is acknowledged again without a second announcement.
    ASSERT_TRUE(peer.sendFrame(fromPeer(kOpen, 7, 0)));
    ASSERT_TRUE(node.stepUntil([&] { return peer.peekTypeset() >= 0; }));
    EXPECT_EQ(streamFields(sent(kAck)), (StreamFields{kAck, 7, 0, {}}));
    EXPECT_EQ(usedRecords(), 1);

    std::vector<uint8_t> first = bytePattern(10, 3), second = bytePattern(1000, 4);
    ASSERT_TRUE(deliver(fromPeer(kData, 7, 1, first), [&] { return agent.availableStreamBytes(LINK_PEER) != 0; }));
    EXPECT_EQ(streamFields(sent(kAck)), (StreamFields{kAck, 7, 1, {}}));
    ASSERT_TRUE(deliver(fromPeer(kData, 7, 2, second), [&] { return peer.peekTypeset() >= 0; }));
    EXPECT_EQ(streamFields(sent(kAck)), (StreamFields{kAck, 7, 2, {}}));

    EXPECT_EQ(agent.availableStreamBytes(LINK_PEER), 10);  // the oldest chunk, not the total
    EXPECT_EQ(received(agent, LINK_PEER), first);
    EXPECT_EQ(agent.availableStreamBytes(LINK_PEER), 1000);
    EXPECT_EQ(received(agent, LINK_PEER), second);
    unsigned char* none = nullptr;
    EXPECT_EQ(agent.recvStream(LINK_PEER, &none), 0);
    EXPECT_EQ(agent.recvStream(LINK_PEER, nullptr), -1);
    EXPECT_EQ(agent.recvStream(kNowhere, &none), -1);

    ASSERT_TRUE(deliver(fromPeer(kClose, 7, 0), [&] { return !agent.isStreamOpen(LINK_PEER); }));
    EXPECT_EQ(usedRecords(), 0);
    EXPECT_EQ(agent.recvStream(LINK_PEER, &none), -1);
    EXPECT_EQ(node.events.lines(),
              (std::vector<std::string>{"dinAccepted " + std::to_string(LINK_PEER), streamEvent(STREAM_OPEN, 7),
                                        streamEvent(STREAM_DATA, 7), streamEvent(STREAM_DATA, 7),
                                        streamEvent(STREAM_CLOSE, 7)}));
}

// Data that does not fit the budget, is empty or is out of sequence is neither kept nor
// acknowledged; the first two still use up their sequence number.
TEST_F(Streams, DataOutsideTheBudgetOrSequenceIsDroppedUnacknowledged) {
    Agent& agent = node.agent;
    ASSERT_EQ(agent.setRTBufferSize(100), ERROR_NONE);
    ASSERT_TRUE(deliver(fromPeer(kOpen, 2, 0), [&] { return agent.isStreamOpen(LINK_PEER); }));
    ASSERT_NE(sent(kAck).message, nullptr);

    struct Case {
        const char* what;
        uint32_t sequence;
        size_t size;
        bool kept;
    };
    const Case cases[] = {
        {"60 bytes fit", 1, 60, true},
        {"50 more do not", 2, 50, false},
        {"the sequence moved on anyway", 3, 40, true},
        {"the budget is full", 4, 1, false},
        {"an empty chunk", 5, 0, false},
        {"an old sequence", 3, 1, false},
        {"a sequence from the future", 9, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        deliverAndSettle(fromPeer(kData, 2, c.sequence, bytePattern(c.size, 7)));
        ReceivedFrame ack = sent(kAck, LINK_QUIET);
        if (c.kept) {
            EXPECT_EQ(streamFields(ack), (StreamFields{kAck, 2, c.sequence, {}}));
        } else {
            EXPECT_EQ(ack.message, nullptr);
        }
    }
    EXPECT_EQ(received(agent, LINK_PEER), bytePattern(60, 7));
    EXPECT_EQ(received(agent, LINK_PEER), bytePattern(40, 7));
    EXPECT_EQ(agent.availableStreamBytes(LINK_PEER), 0);
    EXPECT_EQ(node.events.count("streamInfoReceived " + std::to_string(LINK_PEER) + " 1"), 2u);

    // Pulling made room again: the next chunk in sequence is kept.
    deliverAndSettle(fromPeer(kData, 2, 6, bytePattern(100, 8)));
    EXPECT_EQ(streamFields(sent(kAck)).sequence, 6u);
}

TEST_F(Streams, MessagesForAStreamNobodyOpenedAreIgnored) {
    for (unsigned short typeset : {kData, kAck, kClose}) {
        SCOPED_TRACE(typeset);
        deliverAndSettle(fromPeer(typeset, 4, 1, typeset == kData ? bytePattern(5, 1) : std::vector<uint8_t>()));
        EXPECT_TRUE(allSent().empty());
    }
    EXPECT_EQ(usedRecords(), 0);
    EXPECT_EQ(node.events.count("streamInfoReceived"), 0u);
}

TEST_F(Streams, EightRecordsAtMost) {
    Agent& agent = node.agent;
    for (uint32_t id = 0; id < STREAM_RECORDS; ++id) {
        ASSERT_TRUE(deliver(fromPeer(kOpen, id, 0), [&] { return usedRecords() == static_cast<int>(id) + 1; }));
        EXPECT_EQ(streamFields(sent(kAck)).id, id);
    }
    // A ninth open from the peer is ignored, unanswered; one from this node is refused.
    deliverAndSettle(fromPeer(kOpen, 8, 0));
    EXPECT_EQ(sent(kAck, LINK_QUIET).message, nullptr);
    EXPECT_EQ(node.events.count("streamInfoReceived"), 8u);
    EXPECT_EQ(agent.openStream(kNowhere, 0), 0);
    // A node with an open stream gets it back without a new open.
    EXPECT_EQ(agent.openStream(LINK_PEER, 0), 1);
    EXPECT_TRUE(allSent().empty());

    // A close from the peer frees its record, which the next open takes.
    ASSERT_TRUE(deliver(fromPeer(kClose, 3, 0), [&] { return usedRecords() == 7; }));
    ASSERT_TRUE(deliver(fromPeer(kOpen, 8, 0), [&] { return usedRecords() == 8; }));
    EXPECT_EQ(streamFields(sent(kAck)).id, 8u);
}

// Every record of the node is closed with a close of its own: the peer keeps one record per
// stream, and one left behind would hold a place in its table for good.
TEST_F(OpenedStream, ClosingSendsOneCloseForEachRecordOfTheNode) {
    ASSERT_TRUE(deliver(fromPeer(kOpen, 6, 0), [&] { return usedRecords() == 2; }));
    ASSERT_NE(sent(kAck).message, nullptr);
    EXPECT_TRUE(node.agent.closeStream(LINK_PEER));
    std::vector<uint32_t> closed;
    for (const ReceivedFrame& frame : allSent()) {
        ASSERT_EQ(frame.message->getTypeset(), kClose);
        closed.push_back(streamFields(frame).id);
    }
    EXPECT_EQ(closed, (std::vector<uint32_t>{id, 6}));
    EXPECT_EQ(usedRecords(), 0);
}

TEST_F(Streams, ClosingWithoutARecordSendsNothing) {
    struct Case {
        const char* what;
        unsigned long long din;
    };
    for (const Case& c : {Case{"unknown node", kNowhere}, Case{"DIN 0 while every record is free", 0}}) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(node.agent.closeStream(c.din));
        EXPECT_TRUE(allSent().empty());
    }
}

TEST_F(OpenedStream, EmptyAndOversizedBlocksAreRefusedAndLeaveTheStreamUsable) {
    Agent& agent = node.agent;
    unsigned char byte = 1;
    EXPECT_EQ(agent.sendStream(LINK_PEER, &byte, 0), 0);
    EXPECT_EQ(agent.sendStream(LINK_PEER, nullptr, 4), 0);
    EXPECT_EQ(agent.sendStream(LINK_PEER, &byte, 64u * 1024 * 1024 + 1), 0);
    EXPECT_TRUE(allSent().empty());
    EXPECT_TRUE(agent.isStreamOpen(LINK_PEER));
    EXPECT_EQ(agent.sendStream(LINK_PEER, &byte, 1), 1);
}

// A data message the engine refuses to send (here: while a clock exchange with the peer
// runs) is not left waiting for an acknowledgement that cannot come.
TEST_F(OpenedStream, ABlockTheEngineRefusesLeavesTheStreamOpen) {
    Agent& agent = node.agent;
    std::vector<uint8_t> block = bytePattern(20, 5);
    agent.setATSInSyncState(TimeSyncManager::SYNC_STARTED, LINK_PEER);
    EXPECT_EQ(agent.sendStream(LINK_PEER, block.data(), 20), 0);
    EXPECT_TRUE(agent.isStreamOpen(LINK_PEER));
    EXPECT_FALSE(agent.isStreamWaitingAck(LINK_PEER));
    agent.setATSInSyncState(TimeSyncManager::SYNC_AGREED, LINK_PEER);
    EXPECT_EQ(agent.sendStream(LINK_PEER, block.data(), 20), 20);
    EXPECT_EQ(streamFields(sent(kData)), (StreamFields{kData, id, 1, block}));
}

TEST_F(Streams, AnOpenThatCannotBeSentHoldsNoRecord) {
    EXPECT_EQ(node.agent.openStream(kNowhere, 0), 0);  // no such node
    EXPECT_EQ(usedRecords(), 0);
}

// Data the peer sends on a stream this node opened is kept up to the capacity the open asked
// for, or the option's when it asked for none. The opener expects the peer's first block as
// sequence 0.
TEST_F(Streams, TheOpenersCapacityBoundsWhatItKeeps) {
    Agent& agent = node.agent;
    struct Case {
        unsigned asked;
        uint32_t option;
        uint32_t capacity;
    };
    for (const Case& c : {Case{0, 1024, 1024}, Case{30, 1024, 30}, Case{0, 50, 50}}) {
        SCOPED_TRACE("asked " + std::to_string(c.asked) + ", option " + std::to_string(c.option));
        ASSERT_EQ(agent.setRTBufferSize(c.option), ERROR_NONE);
        ASSERT_EQ(agent.openStream(LINK_PEER, c.asked), 1);
        uint32_t id = streamFields(sent(kOpen)).id;
        ASSERT_TRUE(deliver(fromPeer(kAck, id, 0), [&] { return agent.isStreamOpen(LINK_PEER); }));
        deliverAndSettle(fromPeer(kData, id, 0, bytePattern(c.capacity + 1, 1)));
        EXPECT_EQ(sent(kAck, LINK_QUIET).message, nullptr);
        deliverAndSettle(fromPeer(kData, id, 1, bytePattern(c.capacity, 1)));
        EXPECT_EQ(streamFields(sent(kAck)), (StreamFields{kAck, id, 1, {}}));
        ASSERT_TRUE(agent.closeStream(LINK_PEER));
        ASSERT_NE(sent(kClose).message, nullptr);
    }
}

// The chunk a caller was handed stays readable after the peer closes the stream under it,
// until the caller's next call for that node.
TEST_F(Streams, AHeldChunkOutlivesTheClose) {
    Agent& agent = node.agent;
    ASSERT_TRUE(deliver(fromPeer(kOpen, 1, 0), [&] { return agent.isStreamOpen(LINK_PEER); }));
    std::vector<uint8_t> chunk = bytePattern(500, 9);
    ASSERT_TRUE(deliver(fromPeer(kData, 1, 1, chunk), [&] { return agent.availableStreamBytes(LINK_PEER) != 0; }));
    unsigned char* held = nullptr;
    ASSERT_EQ(agent.recvStream(LINK_PEER, &held), 500);

    ASSERT_TRUE(deliver(fromPeer(kClose, 1, 0), [&] { return usedRecords() == 0; }));
    ASSERT_TRUE(deliver(fromPeer(kOpen, 2, 0), [&] { return usedRecords() == 1; }));  // reuses the record
    EXPECT_EQ(std::vector<uint8_t>(held, held + 500), chunk);
    unsigned char* next = nullptr;
    EXPECT_EQ(agent.recvStream(LINK_PEER, &next), 0);
}

TEST_F(Streams, ChunksStayReadableWhileThisSidesOwnBlockIsInFlight) {
    Agent& agent = node.agent;
    ASSERT_TRUE(deliver(fromPeer(kOpen, 3, 0), [&] { return agent.isStreamOpen(LINK_PEER); }));
    ASSERT_TRUE(deliver(fromPeer(kData, 3, 1, bytePattern(8, 2)), [&] {
        return agent.availableStreamBytes(LINK_PEER) != 0;
    }));
    // The receiving side answers on the same stream.
    unsigned char reply = 7;
    ASSERT_EQ(agent.sendStream(LINK_PEER, &reply, 1), 1);
    EXPECT_EQ(streamFields(sent(kData)), (StreamFields{kData, 3, 0, {7}}));
    EXPECT_EQ(agent.availableStreamBytes(LINK_PEER), 8);
    std::vector<uint8_t> copy;
    EXPECT_EQ(agent.recvStreamCopy(LINK_PEER, copy), 8);
    EXPECT_EQ(copy, bytePattern(8, 2));
    EXPECT_EQ(agent.recvStreamCopy(LINK_PEER, copy), 0);
    EXPECT_EQ(agent.recvStreamCopy(kNowhere, copy), -1);
}

TEST_F(OpenedStream, ResetFreesEveryRecord) {
    EXPECT_EQ(usedRecords(), 1);
    node.agent.reset();
    EXPECT_EQ(usedRecords(), 0);
    EXPECT_FALSE(node.agent.isStreamOpen(LINK_PEER));
}

}  // namespace
