/*
 * Exercises the IPv4 driver end to end over loopback, with a started listener and a connector that
 * opens sub-channels to it. The tests cover how accepted connections are reported and given slots
 * from 0, and reading, flushing and writing on sub-channels. They also cover rejection and closed
 * peers, the 20-slot limit, and out-of-range or free indexes. Further tests check the
 * disable/init/enable cycle, refused remote addresses, queued frames that outlast a peer that does
 * not read, and direct reads. A few stand-alone tests check init arguments, the beacon broadcast
 * address, and beacons refused from addresses that are not the host's.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drivers/SocketHandle.h"
#include "drivers/driver_interface_manager.h"
#include "drivers/drv_Inet4.h"
#include "support/LoopbackDriver.h"
#include "support/SocketTools.h"

namespace {

// The byte at index i is i*7+1 modulo 256, so a shifted or reordered byte shows up as a wrong
// value. For example, index 0 gives 1, index 1 gives 8, and index 37 gives 260 mod 256 = 4.
std::vector<unsigned char> pattern(size_t size) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    return bytes;
}

// This is the exact line the driver prints to stdout when a send fails, built from strerror of the
// given errno.
std::string errorLine(int error) {
    return std::string("Error sending data: ") + std::strerror(error) + "\n";
}

// Two started drivers on loopback; the connector opens sub-channels to the listener.
class Inet4Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener.start());
        ASSERT_TRUE(connector.start());
    }

    // After a successful link, sub.outgoing is the connector's slot and sub.incoming is the
    // listener's slot for the same connection.
    bool link(SubLink& sub) { return linkDrivers(connector, listener, sub); }

    // A new sub-channel on which the connector has sent the data and all of it has arrived.
    bool linkWithData(SubLink& sub, const std::vector<unsigned char>& data) {
        // Succeeds only if one write took the whole vector and the listener's sub-channel then
        // holds exactly that many bytes.
        int size = static_cast<int>(data.size());
        return link(sub) && connector->write(sub.outgoing, data.data(), size) == size &&
               arrived(listener, sub.incoming, size);
    }

    // The sub-channel of `to` holds exactly `count` bytes (waits a few seconds at most).
    static bool arrived(LoopbackDriver& to, int sub, int count) {
        // It waits for exactly count, so bytes already pending on the sub-channel would make this
        // time out.
        return waitUntil([&] { return to->rx_data_ready(sub) == count; });
    }

    LoopbackDriver listener;
    LoopbackDriver connector;
};

TEST_F(Inet4Loopback, AcceptedConnectionIsReportedWithDriverIdentifierAndSlot) {
    SubLink first;
    SubLink second;
    ASSERT_TRUE(link(first));
    ASSERT_TRUE(link(second));
    ASSERT_EQ(listener.events.calls.size(), 2u);
    EXPECT_EQ(listener.events.calls[0].driver_id, listener.identifier());
    // Slots are handed out from 0 in order of acceptance, and the connector's outgoing slots
    // follow the same order.
    EXPECT_EQ(listener.events.calls[0].sub, 0);
    EXPECT_EQ(listener.events.calls[1].driver_id, listener.identifier());
    EXPECT_EQ(listener.events.calls[1].sub, 1);
    EXPECT_EQ(first.outgoing, 0);
    EXPECT_EQ(second.outgoing, 1);
    // Only the accepting side reports connections: the connector's handler is never called.
    EXPECT_TRUE(connector.events.calls.empty());
    EXPECT_TRUE(listener->is_opened());
    EXPECT_TRUE(connector->is_opened());
    EXPECT_FALSE(listener->check_sub_closed_connection(first.incoming));
}

TEST_F(Inet4Loopback, ReadTakesAtMostMaxAndOnlyWhatIsThere) {
    SubLink idle;
    ASSERT_TRUE(link(idle));
    std::vector<unsigned char> got(500, 0);
    // A linked sub-channel with nothing sent reads 0, not -1.
    EXPECT_EQ(listener->read(idle.incoming, got.data(), 500), 0);

    SubLink sub;
    const std::vector<unsigned char> sent = pattern(300);
    ASSERT_TRUE(linkWithData(sub, sent));
    // Of the 300 bytes, a read capped at 100 takes 100, the next read of up to 500 takes the
    // remaining 200, and a third read gets 0.
    ASSERT_EQ(listener->read(sub.incoming, got.data(), 100), 100);
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 100, got.begin()));
    ASSERT_EQ(listener->read(sub.incoming, got.data(), 500), 200);
    EXPECT_TRUE(std::equal(sent.begin() + 100, sent.end(), got.begin()));
    EXPECT_EQ(listener->read(sub.incoming, got.data(), 500), 0);
    EXPECT_EQ(listener->rx_data_ready(sub.incoming), 0);

    // Data flows both ways on one sub-channel: the listener writes back on its incoming slot and
    // the connector reads on its outgoing one.
    ASSERT_EQ(listener->write(sub.incoming, sent.data(), 40), 40);
    ASSERT_TRUE(arrived(connector, sub.outgoing, 40));
    ASSERT_EQ(connector->read(sub.outgoing, got.data(), 500), 40);
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 40, got.begin()));
}

TEST_F(Inet4Loopback, FlushDiscardsWhatHasComeUpToTheCountWithoutWaiting) {
    SubLink sub;
    const std::vector<unsigned char> sent = pattern(25000);
    ASSERT_TRUE(linkWithData(sub, sent));
    // All 25000 bytes have arrived. Flushing 24990 discards exactly that many and leaves the last
    // 10 for read.
    EXPECT_EQ(listener->flush(sub.incoming, 24990), 24990);
    EXPECT_EQ(listener->rx_data_ready(sub.incoming), 10);
    std::vector<unsigned char> got(10, 0);
    ASSERT_EQ(listener->read(sub.incoming, got.data(), 10), 10);
    EXPECT_TRUE(std::equal(sent.end() - 10, sent.end(), got.begin()));

    // Asked for more than has come: what is there goes, the rest is not waited for.
    ASSERT_EQ(connector->write(sub.outgoing, sent.data(), 5), 5);
    ASSERT_TRUE(arrived(listener, sub.incoming, 5));
    // Only 5 bytes have arrived, so a flush of 100 returns 5 at once, and a second flush finds
    // none.
    EXPECT_EQ(listener->flush(sub.incoming, 100), 5);
    EXPECT_EQ(listener->flush(sub.incoming, 100), 0);
}

TEST_F(Inet4Loopback, RejectedConnectionIsClosedAndItsSlotGivenAgain) {
    // With answer 1 the handler rejects the connection.
    listener.events.answer = 1;
    SubLink rejected;
    ASSERT_TRUE(link(rejected));
    // The rejected connection was still given slot 0, is closed at once and does not count as
    // opened. The connector sees the close later, hence the wait.
    EXPECT_EQ(rejected.incoming, 0);
    EXPECT_FALSE(listener->is_opened());
    EXPECT_TRUE(listener->check_sub_closed_connection(rejected.incoming));
    EXPECT_TRUE(waitUntil([&] { return connector->check_sub_closed_connection(rejected.outgoing); }));

    listener.events.answer = 0;
    SubLink accepted;
    ASSERT_TRUE(link(accepted));
    // The slot of the rejected connection is given to the next accepted connection.
    EXPECT_EQ(accepted.incoming, 0);
    EXPECT_TRUE(listener->is_opened());
}

TEST_F(Inet4Loopback, RunFreesTheSlotOfAPeerThatClosed) {
    SubLink first;
    SubLink second;
    ASSERT_TRUE(link(first));
    ASSERT_TRUE(link(second));
    EXPECT_EQ(connector->close_sub(first.outgoing), 0);
    ASSERT_TRUE(waitUntil([&] { return listener->check_sub_closed_connection(first.incoming); }));
    EXPECT_FALSE(listener->check_sub_closed_connection(second.incoming));
    // run frees the slot of the peer that closed. Without this call the next connection would get
    // slot 2.
    listener->run();

    SubLink third;
    ASSERT_TRUE(link(third));
    EXPECT_EQ(third.incoming, first.incoming);
    // Closing does not lower the count of opened sub-channels.
    EXPECT_TRUE(connector->is_opened());
}

TEST_F(Inet4Loopback, TwentySubChannelsFillTheTable) {
    for (int i = 0; i < drv_Inet4::kMaxSubs; ++i) {
        SubLink sub;
        ASSERT_TRUE(link(sub)) << i;
        EXPECT_EQ(sub.outgoing, i);
        EXPECT_EQ(sub.incoming, i);
    }
    int sub = -1;
    // With all 20 slots in use on the connector, open_sub returns -1 and leaves sub untouched.
    EXPECT_EQ(connector->open_sub(&listener.uri, sub), -1);
    EXPECT_EQ(sub, -1);

    // A 21st connection gets no slot and no handler call, and is closed at once.
    SocketFd extra(connectToLoopback(listener.port));
    ASSERT_TRUE(extra.isOpen());
    // The listener only takes in and closes the extra connection when run is called, so each poll
    // calls it again until the peer sees the close.
    EXPECT_TRUE(waitUntil([&] {
        listener->run();
        return peerHasClosed(extra.get());
    }));
    EXPECT_EQ(listener.events.calls.size(), 20u);
}

TEST_F(Inet4Loopback, WriteOfNothingFailsWithTheErrorLine) {
    SubLink sub;
    ASSERT_TRUE(link(sub));
    const unsigned char byte = 42;
    testing::internal::CaptureStdout();
    int empty = connector->write(sub.outgoing, &byte, 0);
    int negative = connector->write(sub.outgoing, &byte, -5);
    // The slot after the only linked one is free. Writing there returns -1 but prints nothing,
    // unlike lengths 0 and -5, which each print the EINVAL line.
    int unused = connector->write(sub.outgoing + 1, &byte, 1);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(empty, -1);
    EXPECT_EQ(negative, -1);
    EXPECT_EQ(unused, -1);
    EXPECT_EQ(printed, errorLine(EINVAL) + errorLine(EINVAL));
    // The failed calls leave the sub-channel usable for a normal one-byte write.
    EXPECT_EQ(connector->write(sub.outgoing, &byte, 1), 1);
}

TEST_F(Inet4Loopback, WriteToAGonePeerFailsWithoutASignal) {
    SubLink sub;
    ASSERT_TRUE(link(sub));
    EXPECT_EQ(listener->close_sub(sub.incoming), 0);
    const std::vector<unsigned char> data = pattern(64);
    testing::internal::CaptureStdout();
    // Writes right after the peer closed may still succeed, so writing repeats until one returns
    // -1. That failure prints an error line, and the process is not ended by a signal.
    bool failed = waitUntil([&] { return connector->write(sub.outgoing, data.data(), 64) == -1; });
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed);
    EXPECT_NE(printed.find("Error sending data: "), std::string::npos);
    // The slot stays taken until run finds the connection closed.
    SubLink held;
    ASSERT_TRUE(link(held));
    // While the dead connection keeps its slot, a new link gets the next one.
    EXPECT_EQ(held.outgoing, sub.outgoing + 1);
    connector->run();
    SubLink reused;
    ASSERT_TRUE(link(reused));
    // Once run has seen the close, the old slot is handed out again.
    EXPECT_EQ(reused.outgoing, sub.outgoing);
}

TEST_F(Inet4Loopback, BadAndFreeSubChannelIndexesAreHarmless) {
    unsigned char buffer[4] = {1, 2, 3, 4};
    // For out-of-range indexes, negative or from 20 up, reads and flushes give 0. Writes,
    // rx_data_ready and close_sub give -1, and the slot counts as closed.
    for (int sub : {-1, -20, INT_MIN, 20, 21, INT_MAX}) {
        SCOPED_TRACE(sub);
        EXPECT_EQ(listener->read(sub, buffer, 4), 0);
        EXPECT_EQ(listener->write(sub, buffer, 4), -1);
        EXPECT_EQ(listener->flush(sub, 4), 0);
        EXPECT_EQ(listener->rx_data_ready(sub), -1);
        EXPECT_TRUE(listener->check_sub_closed_connection(sub));
        EXPECT_EQ(listener->close_sub(sub), -1);
    }
    // Slot 3 is in range but unused. It differs from an out-of-range index in that rx_data_ready
    // returns 0 and close_sub returns 0.
    const int freeSlot = 3;
    EXPECT_EQ(listener->read(freeSlot, buffer, 4), 0);
    EXPECT_EQ(listener->write(freeSlot, buffer, 4), -1);
    EXPECT_EQ(listener->flush(freeSlot, 4), 0);
    EXPECT_EQ(listener->rx_data_ready(freeSlot), 0);
    EXPECT_TRUE(listener->check_sub_closed_connection(freeSlot));
    EXPECT_EQ(listener->close_sub(freeSlot), 0);
}

TEST_F(Inet4Loopback, BadReadArgumentsReadNothing) {
    SubLink sub;
    ASSERT_TRUE(linkWithData(sub, pattern(8)));
    unsigned char got[8] = {};
    EXPECT_EQ(listener->read(sub.incoming, got, 0), 0);
    // A zero length reads 0, while a negative length or a null buffer gives -1. None of these
    // calls consume the 8 waiting bytes.
    EXPECT_EQ(listener->read(sub.incoming, got, -1), -1);
    EXPECT_EQ(listener->read(sub.incoming, nullptr, 8), -1);
    EXPECT_EQ(listener->rx_data_ready(sub.incoming), 8);
}

TEST_F(Inet4Loopback, DisabledDriverComesBackOnlyThroughInit) {
    SubLink before;
    ASSERT_TRUE(link(before));
    // disable on an active driver returns 3 and closes its sub-channels, and the connector sees
    // that close.
    EXPECT_EQ(listener->disable(), 3);
    EXPECT_FALSE(listener->is_active());
    EXPECT_TRUE(waitUntil([&] { return connector->check_sub_closed_connection(before.outgoing); }));
    // After disable, enable returns 0 and a second disable returns 3 again, so enable alone does
    // not bring the driver back.
    EXPECT_EQ(listener->enable(), 0);
    EXPECT_EQ(listener->disable(), 3);

    EXPECT_NE(listener->init(&listener.uri), 0);
    EXPECT_FALSE(listener->is_active());
    // On a driver that is initialised but not yet enabled, disable returns 1.
    EXPECT_EQ(listener->disable(), 1);
    // After init, enable succeeds, and the driver reports active with no sub-channel opened. A
    // further enable returns 0.
    EXPECT_NE(listener->enable(), 0);
    EXPECT_TRUE(listener->is_active());
    EXPECT_FALSE(listener->is_opened());
    EXPECT_EQ(listener->enable(), 0);

    SubLink after;
    ASSERT_TRUE(link(after));
    // Slots restart from 0 after the cycle.
    EXPECT_EQ(after.incoming, 0);
    // init while enabled changes nothing: the sub-channel still carries data.
    EXPECT_NE(listener->init(&listener.uri), 0);
    EXPECT_TRUE(listener->is_active());
    const unsigned char byte = 9;
    ASSERT_EQ(connector->write(after.outgoing, &byte, 1), 1);
    EXPECT_TRUE(arrived(listener, after.incoming, 1));
}

TEST_F(Inet4Loopback, NothingIsServedBeforeEnableOrAfterDisable) {
    LoopbackDriver idle;
    int sub = -1;
    // A driver that was never initialised, or only initialised, serves nothing: run returns 0,
    // open_sub returns -1, and sub keeps -1.
    EXPECT_EQ(idle->run(), 0);
    EXPECT_EQ(idle->open_sub(&listener.uri, sub), -1);
    ASSERT_NE(idle->init(&idle.uri), 0);
    EXPECT_EQ(idle->run(), 0);
    EXPECT_EQ(idle->open_sub(&listener.uri, sub), -1);
    EXPECT_EQ(sub, -1);
    EXPECT_FALSE(idle->is_opened());

    // A disabled driver serves nothing either. The listener's handler has no calls afterwards, so
    // no connection reached it.
    EXPECT_EQ(connector->disable(), 3);
    EXPECT_EQ(connector->run(), 0);
    EXPECT_EQ(connector->open_sub(&listener.uri, sub), -1);
    EXPECT_EQ(sub, -1);
    listener->run();
    EXPECT_TRUE(listener.events.calls.empty());
}

TEST_F(Inet4Loopback, RefusedOrUnusableRemoteAddressOpensNothing) {
    // No listener is expected on a freshly found free port, so connect is refused. open_sub then
    // returns -2 and prints the connect error to stderr.
    URI nobody(_LINK_INET4, ("127.0.0.1:" + std::to_string(freeLoopbackPort())).c_str());
    int sub = -1;
    testing::internal::CaptureStderr();
    int refused = connector->open_sub(&nobody, sub);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, -2);
    EXPECT_EQ(printed, std::string("connect: ") + std::strerror(ECONNREFUSED) + "\n");

    URI unparsed(_LINK_INET4, "no-port");
    URI orvo(_LINK_ORVO, nullptr);
    // An address without a port, a non-IPv4 link and a null URI each fail, and none of them
    // changes sub or opens a sub-channel.
    EXPECT_NE(connector->open_sub(&unparsed, sub), 0);
    EXPECT_NE(connector->open_sub(&orvo, sub), 0);
    EXPECT_NE(connector->open_sub(nullptr, sub), 0);
    EXPECT_EQ(sub, -1);
    EXPECT_FALSE(connector->is_opened());

    SubLink good;
    ASSERT_TRUE(link(good));
    // The failures took no slot, so the first real link still gets slot 0.
    EXPECT_EQ(good.outgoing, 0);
}

// Released when its frame has been written (or when the driver lets it go).
class CountedFrame : public OutgoingFrame {
public:
    CountedFrame(std::vector<int>& released, int id) : released_(released), id_(id) {}
    // Appends its id to the shared list when destroyed, so the list shows in what order the driver
    // let go of its keepers.
    ~CountedFrame() override { released_.push_back(id_); }
    int id() const { return id_; }

private:
    // This is a reference: in each test the vector is declared before any frame, so it outlives
    // every keeper, including those handed back.
    std::vector<int>& released_;
    int id_;
};

// Takes in and reads everything that comes on the sub-channel until count bytes have.
std::vector<unsigned char> readAll(LoopbackDriver& to, int sub, size_t count) {
    // Each pass calls receive to take in what has come, then reads up to 64 KiB. A negative read
    // adds nothing. It stops at count bytes or after ten seconds, so a short result means a
    // timeout.
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> piece(65536);
    waitUntil([&] {
        to->receive(sub);
        int n = to->read(sub, piece.data(), static_cast<int>(piece.size()));
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + std::max(n, 0));
        return bytes.size() >= count;
    }, std::chrono::seconds(10));
    return bytes;
}

// Frames are queued without being written; writing never waits for a peer that does not read,
// and what stays queued is written, in order and whole, once the peer reads again. Borrowed
// bytes stay their keeper's until the frame has left.
TEST_F(Inet4Loopback, QueuedFramesLeaveInOrderAsThePeerTakesThem) {
    constexpr int kFrames = 64;
    constexpr size_t kFrameSize = 256 * 1024;  // 16 MiB in all: more than the sockets hold
    SubLink sub;
    ASSERT_TRUE(link(sub));
    std::vector<std::vector<unsigned char>> frames;
    std::vector<int> released;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(pattern(kFrameSize));
        frames.back()[0] = static_cast<unsigned char>(i);
        const unsigned char header[3] = {0xAA, static_cast<unsigned char>(i), 0xBB};
        // Each frame is a 3-byte header carrying its index, followed by 256 KiB from frames. The
        // header array ends with each pass. The second piece points into frames; a push_back may
        // move the inner vectors, but a moved vector keeps its heap buffer, so those pointers stay
        // valid.
        OutgoingPiece pieces[2] = {{header, sizeof header, false},
                                   {frames.back().data(), static_cast<uint32_t>(kFrameSize), true}};
        std::unique_ptr<OutgoingFrame> keeper = std::make_unique<CountedFrame>(released, i);
        // queue_frame takes the keeper, so the caller's pointer is left null.
        ASSERT_TRUE(connector->queue_frame(sub.outgoing, pieces, 2, keeper));
        EXPECT_EQ(keeper, nullptr);
    }
    // 64 × (262144 + 3) = 16777408 bytes are queued before anything is sent.
    EXPECT_EQ(connector->queued_bytes(sub.outgoing), kFrames * (kFrameSize + 3));

    // One call writes what the sockets take and returns what is left. With no reader, some of it
    // stays queued.
    long left = connector->send_queued(sub.outgoing);
    EXPECT_GT(left, 0) << "the peer does not read: the rest stays queued";
    EXPECT_LT(released.size(), static_cast<size_t>(kFrames));
    // The keepers released so far must be 0, 1, 2 and so on, with no gap.
    for (size_t i = 0; i < released.size(); ++i) {
        EXPECT_EQ(released[i], static_cast<int>(i)) << "keepers go in order, once written";
    }

    std::vector<unsigned char> expected;
    for (int i = 0; i < kFrames; ++i) {
        expected.insert(expected.end(), {0xAA, static_cast<unsigned char>(i), 0xBB});
        expected.insert(expected.end(), frames[i].begin(), frames[i].end());
    }
    std::vector<unsigned char> got;
    // The reader runs on its own thread, so the listener drains its socket while send_queued on
    // this thread keeps writing.
    std::thread reader([&] { got = readAll(listener, sub.incoming, expected.size()); });
    ASSERT_TRUE(waitUntil([&] { return connector->send_queued(sub.outgoing) == 0; }, std::chrono::seconds(10)));
    reader.join();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(released.size(), static_cast<size_t>(kFrames));
}

TEST_F(Inet4Loopback, KeepersOfFramesNotWrittenAreHandedBack) {
    SubLink sub;
    ASSERT_TRUE(link(sub));
    std::vector<int> released;
    // Three frames of 8 MiB each, 24 MiB in all, borrowed from one buffer; the assertion below
    // shows they are not all written to a peer that never reads.
    std::vector<unsigned char> big = pattern(8 * 1024 * 1024);
    for (int i = 0; i < 3; ++i) {
        OutgoingPiece piece{big.data(), static_cast<uint32_t>(big.size()), true};
        std::unique_ptr<OutgoingFrame> keeper = std::make_unique<CountedFrame>(released, i);
        ASSERT_TRUE(connector->queue_frame(sub.outgoing, &piece, 1, keeper));
    }
    ASSERT_GT(connector->send_queued(sub.outgoing), 0);

    // take_unsent hands back the keepers of frames not yet written and leaves nothing queued.
    // Keepers of frames already written were released.
    std::vector<std::unique_ptr<OutgoingFrame>> unsent = connector->take_unsent(sub.outgoing);
    ASSERT_FALSE(unsent.empty());
    std::vector<int> ids;
    for (const auto& frame : unsent) {
        ids.push_back(static_cast<const CountedFrame&>(*frame).id());
    }
    std::vector<int> expected;
    // For example, if 2 frames are unsent, the expected ids are 1 and 2: the newest frames, oldest
    // first.
    for (int i = 3 - static_cast<int>(unsent.size()); i < 3; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(ids, expected) << "the last frames, oldest first";
    EXPECT_EQ(released.size() + unsent.size(), 3u);
    EXPECT_EQ(connector->queued_bytes(sub.outgoing), 0u);
}

// A direct read that asks for more than has come takes what is there; the rest of what it
// asked for goes straight to the place it left, and the next direct read there gets it.
TEST_F(Inet4Loopback, ALongDirectReadGetsTheRestOfItsBytesWhereItAskedForThem) {
    SubLink sub;
    const std::vector<unsigned char> sent = pattern(300000);
    ASSERT_TRUE(link(sub));
    ASSERT_EQ(connector->write(sub.outgoing, sent.data(), 1000), 1000);
    ASSERT_TRUE(arrived(listener, sub.incoming, 1000));
    std::vector<unsigned char> got(sent.size(), 0);
    // Only 1000 of the 300000 bytes asked for have arrived, and read_direct returns those 1000.
    int have = listener->read_direct(sub.incoming, got.data(), static_cast<int>(got.size()));
    ASSERT_EQ(have, 1000);

    ASSERT_EQ(connector->write(sub.outgoing, sent.data() + 1000, static_cast<int>(sent.size() - 1000)),
              static_cast<int>(sent.size() - 1000));
    // Each pass pushes the connector's queue, takes in bytes on the listener and reads directly at
    // the next offset, until all 300000 bytes are in got.
    ASSERT_TRUE(waitUntil([&] {
        connector->send_queued(sub.outgoing);
        listener->receive(sub.incoming);
        int n = listener->read_direct(sub.incoming, got.data() + have, static_cast<int>(got.size()) - have);
        have += std::max(n, 0);
        return have == static_cast<int>(sent.size());
    }));
    EXPECT_EQ(got, sent);
    // Nothing is left in the sub-channel's buffer once got is complete.
    EXPECT_EQ(listener->rx_buffered(sub.incoming), 0);

    // Bytes that went to a place left behind still come first to a plain read elsewhere.
    std::vector<unsigned char> place(8000, 0);
    ASSERT_EQ(connector->write(sub.outgoing, sent.data(), 10), 10);
    ASSERT_TRUE(arrived(listener, sub.incoming, 10));
    // The 10 bytes that have come are returned at once, against a request of 8000 into place.
    ASSERT_EQ(listener->read_direct(sub.incoming, place.data(), static_cast<int>(place.size())), 10);
    ASSERT_EQ(connector->write(sub.outgoing, sent.data() + 10, 7000), 7000);
    ASSERT_TRUE(waitUntil([&] {
        listener->receive(sub.incoming);
        return listener->rx_buffered(sub.incoming) == 7000;
    }));
    std::vector<unsigned char> elsewhere(7000, 0);
    // The plain read gets the 7000 bytes that followed the first 10, in order.
    ASSERT_EQ(listener->read(sub.incoming, elsewhere.data(), 7000), 7000);
    EXPECT_TRUE(std::equal(elsewhere.begin(), elsewhere.end(), sent.begin() + 10));
}

TEST(Inet4Driver, InitNeedsAnInet4AddressWithAUsableService) {
    driver_interface_manager::instance()->init();
    auto driver = driver_interface_manager::instance()->create_driver(_LINK_INET4, nullptr);
    ASSERT_NE(driver, nullptr);
    URI noPort(_LINK_INET4, "127.0.0.1");
    URI orvo(_LINK_ORVO, "127.0.0.1:4242");
    URI unknownService(_LINK_INET4, "127.0.0.1:no-such-service");
    // A null URI, an address without a port, a non-IPv4 link and an unknown service name each make
    // init return 0. enable then returns 0 too, and the driver stays inactive.
    for (URI* uri : {static_cast<URI*>(nullptr), &noPort, &orvo, &unknownService}) {
        SCOPED_TRACE(uri == nullptr ? "null" : uri->getAddress());
        EXPECT_EQ(driver->init(uri), 0);
        EXPECT_EQ(driver->enable(), 0);
        EXPECT_FALSE(driver->is_active());
    }
}

TEST(Inet4Driver, BeaconsGoToTheBroadcastAddressOfTheHostsSlash24) {
    struct Case {
        const char* address;
        const char* broadcast;
    };
    // The first three bytes of the host address are kept and the last becomes 255. A host name
    // such as localhost gives 0.0.0.0.
    const Case cases[] = {
        {"10.1.2.3:4242", "10.1.2.255"},
        {"127.0.0.1:4242", "127.0.0.255"},
        {"198.51.100.7:1", "198.51.100.255"},
        {"192.168.200.0:80", "192.168.200.255"},
        {"localhost:4242", "0.0.0.0"},
    };
    driver_interface_manager::instance()->init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        URI uri(_LINK_INET4, c.address);
        drv_Inet4 driver(nullptr, 1);
        ASSERT_NE(driver.init(&uri), 0);
        in_addr broadcast{driver.getBroadcastAddress()};
        char text[INET_ADDRSTRLEN] = {};
        ASSERT_NE(inet_ntop(AF_INET, &broadcast, text, sizeof(text)), nullptr);
        EXPECT_STREQ(text, c.broadcast);
    }
}

TEST(Inet4Driver, SendsNoBeaconFromAnAddressThatIsNotTheHosts) {
    const char beacon[26] = "not for the wide world";
    // Both addresses initialise, but send_discovery_beacon returns -1 for each.
    for (const char* address : {"10.1.2.3:4242", "localhost:4242"}) {
        SCOPED_TRACE(address);
        URI uri(_LINK_INET4, address);
        drv_Inet4 driver(nullptr, 1);
        ASSERT_NE(driver.init(&uri), 0);
        EXPECT_EQ(driver.send_discovery_beacon(beacon, sizeof(beacon)), -1);
    }
}

}  // namespace
