// The send queue on its own: held-back messages stay ahead of the rest and keep their order
// through holds, releases, messages put back from a lost connection and removals; a
// destination's back-off doubles, ends with a send or an empty queue, and sets when the core
// thread looks again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/SendQueue.h"
#include "messages/DME_SYS.h"
#include "runtime/Clock.h"

namespace {

// Two destinations with their number in the top 16 bits, shifted by 48 like the other identities
// in these tests; the queue only needs them to differ.
constexpr unsigned long long kA = 1ull << 48;
constexpr unsigned long long kB = 2ull << 48;

using Entry = std::pair<unsigned long long, uint32_t>;  // destination, value

// Each test message carries a value next to its destination, so a listing of the queue shows which
// message sits where.
std::unique_ptr<DME> message(unsigned long long destination, uint32_t value) {
    auto m = std::make_unique<DME_SYS>(destination);
    m->setValue(value);
    return m;
}

// The downcast holds because every message these tests queue is built by message() as a DME_SYS.
uint32_t valueOf(const DME& m) { return static_cast<const DME_SYS&>(m).getValue(); }

// Lists the queue as forEach visits it; the expectations below show held-back messages are visited
// ahead of the rest.
std::vector<Entry> order(SendQueue& queue) {
    std::vector<Entry> entries;
    queue.forEach([&](DME& m) { entries.emplace_back(m.getDestinationDin(), valueOf(m)); });
    return entries;
}

// Only the values are collected, so callers compare the order of messages taken out without
// keeping them.
std::vector<uint32_t> values(const std::vector<std::unique_ptr<DME>>& messages) {
    std::vector<uint32_t> taken;
    for (const auto& m : messages) {
        taken.push_back(valueOf(*m));
    }
    return taken;
}

// A holds [1]; the queue is [B 2, A 3].
void holdFirst(SendQueue& queue) {
    // push reports true only when the queue was idle before, so the first push gives true and the
    // second, behind A 1, false.
    ASSERT_TRUE(queue.push(message(kA, 1)));
    ASSERT_FALSE(queue.push(message(kB, 2)));
    std::unique_ptr<DME> head;
    // A 1 is taken off and handed back through holdBack with time 0, a hold that waits for the
    // destination's output rather than for a time.
    ASSERT_TRUE(queue.takeFront(head));
    queue.holdBack(kA, 0, std::move(head));
    EXPECT_FALSE(queue.push(message(kA, 3))) << "a hold keeps the queue from being idle";
}

}  // namespace

TEST(SendQueueOrder, HeldBackMessagesGoFirstAndKeepTheirOrderUntilReleased) {
    SendQueue queue;
    holdFirst(queue);
    EXPECT_EQ(order(queue), (std::vector<Entry>{{kA, 1}, {kB, 2}, {kA, 3}}));
    EXPECT_EQ(queue.count(), 3u);

    std::unique_ptr<DME> head;
    ASSERT_TRUE(queue.takeFront(head));
    // addToHold refuses a message whose destination has no hold and leaves head owning it, which
    // is why it can be pushed back to the front.
    EXPECT_FALSE(queue.addToHold(head)) << "B has no hold";
    ASSERT_NE(head, nullptr);
    queue.pushFront(std::move(head));
    ASSERT_TRUE(queue.takeFront(head));
    // Taking again into head destroys B 2, so afterwards only A's messages are left: A 3 here and
    // A 1 in the hold.
    ASSERT_TRUE(queue.takeFront(head));
    EXPECT_EQ(valueOf(*head), 3u);
    EXPECT_TRUE(queue.addToHold(head)) << "a later message for A joins its hold";
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(order(queue), (std::vector<Entry>{{kA, 1}, {kA, 3}}));
    EXPECT_FALSE(queue.takeFront(head)) << "held-back messages are not taken from the queue";

    // The callback is asked per held destination and true keeps its hold, so only the second call,
    // false for A alone, releases A 1 and then A 3 in their held order.
    queue.releaseDue(false, [](unsigned long long) { return true; });
    EXPECT_FALSE(queue.takeFront(head)) << "a hold for output stays while the connection is congested";
    queue.releaseDue(false, [](unsigned long long destination) { return destination != kA; });
    for (uint32_t expected : {1u, 3u}) {
        ASSERT_TRUE(queue.takeFront(head));
        EXPECT_EQ(valueOf(*head), expected);
    }
    EXPECT_EQ(queue.count(), 0u);
}

TEST(SendQueueOrder, MessagesPutBackGoAheadOfTheirDestinationsHoldOrOfTheQueue) {
    SendQueue queue;
    holdFirst(queue);
    std::vector<std::unique_ptr<DME>> unsent;
    for (auto [destination, value] : std::vector<Entry>{{kA, 10}, {kB, 11}, {kA, 12}}) {
        unsent.push_back(message(destination, value));
    }
    // Put-back messages for A go ahead of A's hold, and the one for B goes ahead of the queue: [A
    // 10, A 12, A 1] then [B 11, B 2, A 3].
    queue.putBack(std::move(unsent));
    EXPECT_EQ(order(queue), (std::vector<Entry>{{kA, 10}, {kA, 12}, {kA, 1}, {kB, 11}, {kB, 2}, {kA, 3}}));
}

TEST(SendQueueOrder, TakingOutAndForgettingReachHeldBackMessagesToo) {
    SendQueue queue;
    holdFirst(queue);
    std::unique_ptr<DME> late = message(kA, 7);
    DME* held = late.get();
    // A message joining a hold is moved out of late, so only the raw pointer is left to name it.
    ASSERT_TRUE(queue.addToHold(late));
    // forget drops the queue's entry without deleting the message; owned takes it over, and the
    // second forget finds nothing and reports false.
    ASSERT_TRUE(queue.forget(held));
    std::unique_ptr<DME> owned(held);  // the entry went; the message is the caller's
    EXPECT_FALSE(queue.forget(held));
    EXPECT_EQ(order(queue), (std::vector<Entry>{{kA, 1}, {kB, 2}, {kA, 3}}));

    // takeIf reaches both A 1 in the hold and A 3 in the queue; the values are sorted because the
    // order they come out in is not checked here.
    std::vector<uint32_t> taken = values(queue.takeIf([](const DME& m) { return m.getDestinationDin() == kA; }));
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(order(queue), (std::vector<Entry>{{kB, 2}}));

    queue.holdBack(kB, 0, message(kB, 4));
    EXPECT_EQ(values(queue.takeAll()), (std::vector<uint32_t>{4, 2})) << "the held-back one first";
    EXPECT_EQ(queue.count(), 0u);
    EXPECT_TRUE(queue.push(message(kA, 5))) << "nothing is left held back";
}

TEST(SendQueueOrder, ADestinationsBackOffDoublesAndEndsWithASendOrAnEmptyQueue) {
    SendQueue queue;
    // The delay doubles on each call from 1 and stops at 64, so the eighth call still gives 64.
    for (int64_t expected : {1, 2, 4, 8, 16, 32, 64, 64}) {
        EXPECT_EQ(queue.nextRetryDelay(kA), expected);
    }
    EXPECT_EQ(queue.nextRetryDelay(kB), 1) << "each destination backs off on its own";
    queue.sent(kA);
    EXPECT_EQ(queue.nextRetryDelay(kA), 1);

    // This holdBack gives no message, only a time far ahead, and keeps B's back-off running across
    // passEnded.
    queue.holdBack(kB, Clock::steadyMillis() + 100000);
    queue.passEnded();
    EXPECT_EQ(queue.nextRetryDelay(kB), 2) << "a hold keeps the back-off going";
    // left keeps the taken messages alive; once the queue is empty, passEnded resets every
    // destination's back-off.
    std::vector<std::unique_ptr<DME>> left = queue.takeAll();
    queue.passEnded();
    EXPECT_EQ(queue.nextRetryDelay(kA), 1) << "an empty queue starts the next back-off anew";
    EXPECT_EQ(queue.nextRetryDelay(kB), 1);
}

TEST(SendQueueOrder, TheFirstTimedHoldTellsWhenToLookAgain) {
    SendQueue queue;
    int64_t later = Clock::steadyMillis() + 100000;
    queue.push(message(kA, 1));
    queue.push(message(kB, 2));
    queue.holdBack(kA, later + 50);
    queue.holdBack(kB, later);
    // Untimed holds play no part in retryAt, so the earliest timed hold, B's at later, is what it
    // reports.
    queue.holdBack(3ull << 48, 0);  // waits for its output, not for a time
    queue.passEnded();
    EXPECT_EQ(queue.retryAt(), later);
    EXPECT_TRUE(queue.moreToSend());

    queue.releaseDue(false, [](unsigned long long) { return true; });
    EXPECT_EQ(queue.retryAt(), later) << "holds not yet due stay";
    // Ending A's back-off makes its hold due at once, even though its time is still ahead.
    queue.endBackOff(kA);
    EXPECT_EQ(queue.retryAt(), SendQueue::DUE_NOW) << "a completed clock exchange ends the wait";
    queue.releaseDue(false, [](unsigned long long) { return true; });
    EXPECT_EQ(queue.retryAt(), later) << "A's hold went, B's is next";
    // Passing true releases every timed hold whatever its time, and retryAt then reads 0.
    queue.releaseDue(true, [](unsigned long long) { return true; });
    EXPECT_EQ(queue.retryAt(), 0) << "a stepped run releases every timed hold at once";

    std::unique_ptr<DME> head;
    // Draining the queue and ending the pass leaves nothing to send, so moreToSend turns false.
    while (queue.takeFront(head)) {
    }
    queue.passEnded();
    EXPECT_FALSE(queue.moreToSend());
}
