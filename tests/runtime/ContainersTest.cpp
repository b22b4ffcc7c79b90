/*
 * Checks the runtime Vector and Queue containers. Vector grows by doubling from one, its at()
 * answers any index past the end with the first slot, copies are sized to the source's element
 * count, clear keeps storage while full_clear releases it, and reserve never shrinks. Queue keeps
 * FIFO order, can move its head to the tail, removes entries by predicate, and takes values back
 * at the head; pop on an empty queue prints a message and changes nothing, while front on an empty
 * queue ends the process. The drain helper empties a queue front to back so its order can be
 * compared as a std::vector.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Queue.h"
#include "runtime/Vector.h"

namespace {

// Uses take_front until empty, so the queue is left empty and ready for fresh pushes.
std::vector<int> drain(Queue<int>& q) {
    std::vector<int> out;
    while (!q.empty()) {
        out.push_back(q.take_front());
    }
    return out;
}

}  // namespace

TEST(Vector, GrowsByDoublingFromOne) {
    Vector<int> v;
    std::vector<uint32_t> capacities;
    for (int i = 0; i < 5; ++i) {
        v.push_back(i * 10);
        capacities.push_back(v.capacity());
    }
    // The fourth push still fits in capacity 4; the fifth doubles it to 8.
    EXPECT_EQ(capacities, (std::vector<uint32_t>{1, 2, 4, 4, 8}));
    EXPECT_EQ(v.size(), 5u);
    for (uint32_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i], static_cast<int>(i) * 10);
    }
}

TEST(Vector, AtClampsOutOfRangeIndexToFirstElement) {
    Vector<int> v;
    v.push_back(7);
    v.push_back(8);
    v.push_back(9);
    EXPECT_EQ(v.at(2), 9);
    // Indexes 3 and 7 are past the end, so both give the first element, 7, rather than failing.
    EXPECT_EQ(v.at(3), 7);
    EXPECT_EQ(v.at(7), 7);
}

TEST(Vector, AtOnReservedEmptyVectorGivesFirstStorageSlot) {
    Vector<int> v(4);
    // Vector(4) reserves four slots but holds nothing; at(0) writes into raw storage, and the next
    // push_back overwrites that slot with 5.
    v.at(0) = 42;
    EXPECT_EQ(v.size(), 0u);
    v.push_back(5);
    EXPECT_EQ(v[0], 5);
    Vector<int> bare;
    bare.at(3) = 1;  // no storage yet: a slot is made rather than touching nothing
    EXPECT_EQ(bare.size(), 0u);
    EXPECT_EQ(bare.capacity(), 1u);
}

TEST(Vector, CopyHasCapacityOfSourceSizeAndOwnStorage) {
    Vector<int> v;
    for (int i = 0; i < 3; ++i) {
        v.push_back(i);
    }
    v.reserve(8);
    ASSERT_EQ(v.capacity(), 8u);
    Vector<int> copy(v);
    // The copy's capacity matches the source's size of 3, not its capacity of 8, and writing to
    // the copy leaves the source unchanged.
    EXPECT_EQ(copy.capacity(), 3u);
    EXPECT_EQ(copy.size(), 3u);
    copy[0] = 100;
    EXPECT_EQ(v[0], 0);

    Vector<int> assigned;
    assigned.push_back(99);
    assigned = v;
    EXPECT_EQ(assigned.size(), 3u);
    EXPECT_EQ(assigned.capacity(), 3u);
    EXPECT_EQ(assigned[2], 2);
    // Self-assignment must keep the contents intact.
    assigned = assigned;
    EXPECT_EQ(assigned[2], 2);
}

TEST(Vector, ClearKeepsStorageFullClearReleasesIt) {
    Vector<int> v;
    for (int i = 0; i < 5; ++i) {
        v.push_back(i);
    }
    v.clear();
    EXPECT_EQ(v.size(), 0u);
    // Five pushes left capacity 8; clear drops the elements but keeps that storage.
    EXPECT_EQ(v.capacity(), 8u);
    v.push_back(1);
    EXPECT_EQ(v.capacity(), 8u);

    v.full_clear();
    EXPECT_EQ(v.capacity(), 0u);
    v.push_back(1);
    EXPECT_EQ(v.capacity(), 1u);
}

TEST(Vector, PopBackOnEmptyReportsFalse) {
    Vector<int> v;
    EXPECT_FALSE(v.pop_back());
    EXPECT_TRUE(v.empty());
    v.push_back(3);
    EXPECT_TRUE(v.pop_back());
    EXPECT_TRUE(v.empty());
}

TEST(Vector, ReserveOnlyGrows) {
    Vector<int> v;
    v.push_back(1);
    v.push_back(2);
    v.reserve(10);
    EXPECT_EQ(v.capacity(), 10u);
    v.reserve(3);
    EXPECT_EQ(v.capacity(), 10u);
    EXPECT_EQ(v[1], 2);
}

TEST(Queue, KeepsFifoOrderAndMovesHeadToTail) {
    Queue<int> q;
    q.push(1);
    q.push(2);
    q.push(3);
    q.move_head_to_tail();
    // Moving the head of 1, 2, 3 to the tail gives 2, 3, 1.
    EXPECT_EQ(drain(q), (std::vector<int>{2, 3, 1}));

    q.push(4);
    q.move_head_to_tail();  // a single entry stays where it is
    EXPECT_EQ(q.front(), 4);
    q.push(5);
    EXPECT_EQ(drain(q), (std::vector<int>{4, 5}));
}

TEST(Queue, PopOnEmptyQueueComplainsAndChangesNothing) {
    Queue<int> q;
    testing::internal::CaptureStderr();
    q.pop();
    // Pop on an empty queue prints exactly this line to standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Errore: la coda e' vuota. Impossibile rimuovere.\n");
    EXPECT_EQ(q.size(), 0u);
    q.push(8);  // head and tail were left consistent
    EXPECT_EQ(q.front(), 8);
}

TEST(QueueDeathTest, FrontOfEmptyQueueEndsTheProcess) {
    Queue<int> q;
    // Front on an empty queue prints its message and exits with status 1, so it runs as a death
    // test.
    EXPECT_EXIT(q.front(), testing::ExitedWithCode(1), "Errore: la coda e' vuota. Impossibile visualizzare.");
}

TEST(Queue, RemovesMatchingEntriesAndKeepsTailUsable) {
    Queue<int> q;
    for (int i = 1; i <= 6; ++i) {
        q.push(i);
    }
    // Removing the even values 2, 4 and 6 reports 3; remove_first then takes only the first match,
    // 3, leaving 1 and 5.
    EXPECT_EQ(q.remove_if([](int v) { return v % 2 == 0; }), 3u);
    EXPECT_TRUE(q.remove_first([](int v) { return v > 1; }));
    EXPECT_FALSE(q.remove_first([](int v) { return v > 100; }));
    q.push(7);  // the tail was the removed 6: appending must still work
    EXPECT_EQ(drain(q), (std::vector<int>{1, 5, 7}));
}

TEST(Queue, PushFrontPutsAValueBackAtTheHead) {
    Queue<int> q;
    q.push_front(2);  // into an empty queue: head and tail
    q.push(3);
    q.push_front(1);
    EXPECT_EQ(drain(q), (std::vector<int>{1, 2, 3}));
    q.push_front(9);
    q.push(10);  // the tail set by push_front takes appends
    EXPECT_EQ(drain(q), (std::vector<int>{9, 10}));
}

// Strings are owned by the queue: the popped 100-character string is released, and the last one
// pushed is freed by the destructor.
TEST(Queue, OwnsNonTrivialValues) {
    Queue<std::string> q;
    q.push(std::string(100, 'x'));
    q.push("short");
    q.pop();
    EXPECT_EQ(q.take_front(), "short");
    q.push("left for the destructor");
}
