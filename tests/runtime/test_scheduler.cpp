// Scheduler: timeouts against a controlled clock, trigger/destroy/reset matching, the walk
// over a list that shrinks and grows under it, and ownership of the events.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/Scheduler.h"
#include "support/ManualClock.h"

namespace {

using Journal = std::vector<std::string>;

// Writes every callback and its own deletion into the journal; callbacks can run extra
// actions to use the scheduler re-entrantly.
class ProbeEvent : public scheduler_interface {
public:
    // The timeout goes to scheduler_interface; 0 means the event never expires on its own.
    ProbeEvent(std::string name, Journal& journal, uint64_t timeout)
        : scheduler_interface(timeout), name_(std::move(name)), journal_(journal) {}
    // Logs its own deletion, so the journal shows when the scheduler frees an event relative to
    // the callbacks.
    ~ProbeEvent() override { journal_.push_back("deleted " + name_); }

    // Logs the run, then calls onRun, which tests use to re-enter the Scheduler from inside a
    // walk.
    void function() override {
        journal_.push_back("run " + name_);
        if (onRun) {
            onRun();
        }
    }
    void onTimeout() override {
        journal_.push_back("timeout " + name_);
        if (onExpire) {
            onExpire();
        }
    }
    // While this returns false, triggerEvents leaves the event in the list.
    bool canExecute() override { return executable; }

    std::function<void()> onRun;
    std::function<void()> onExpire;
    bool executable = true;

private:
    std::string name_;
    // A reference, so the journal must outlive every event; TearDown clears the Scheduler while
    // the fixture's journal still exists.
    Journal& journal_;
};

class SchedulerTest : public ::testing::Test {
protected:
    void TearDown() override { Scheduler::clear(); }

    // The Scheduler takes ownership of the event. The raw pointer returned is only usable while
    // the event is still scheduled or running.
    ProbeEvent* schedule(const std::string& name, scheduler_event kind, unsigned long long key, uint64_t timeout = 0) {
        auto event = std::make_unique<ProbeEvent>(name, journal, timeout);
        ProbeEvent* raw = event.get();
        Scheduler::scheduleEvent(std::move(event), kind, key);
        return raw;
    }

    // The clock starts at 1000, which is why most tests schedule at 1000.
    ManualClock clock{1000};
    Journal journal;
};

// An event expires once now minus its scheduled time reaches its timeout. For example, 5000
// scheduled at 1000 is pending at 5999 (4999 elapsed) and expires at 6000.
TEST_F(SchedulerTest, TimeoutExpiresOnFirstCheckAtOrPastTheLimit) {
    struct Case {
        uint64_t timeout;
        uint64_t scheduledAt;
        uint64_t checkAt;
        bool expires;
    };
    // Timeout 0 never expires. UINT64_MAX expires exactly when the elapsed time equals it. A check
    // at 999, before the scheduled 1000, must not be taken as a huge unsigned elapsed time.
    const Case cases[] = {
        {5000, 1000, 5999, false},     {5000, 1000, 6000, true},       {5000, 1000, 9000, true},
        {1, 1000, 1000, false},        {1, 1000, 1001, true},          {10000, 0, 9999, false},
        {0, 1000, UINT64_MAX, false},  {0, 0, 0, false},               {UINT64_MAX, 0, UINT64_MAX, true},
        {5000, 1000, 999, false},  // the clock stepped back: not an enormous elapsed time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("timeout " + std::to_string(c.timeout) + " scheduled " + std::to_string(c.scheduledAt) +
                     " checked " + std::to_string(c.checkAt));
        clock.set(c.scheduledAt);
        schedule("a", 1, 1, c.timeout);
        clock.set(c.checkAt);
        Scheduler::checkForTimeout();
        // An expiry calls onTimeout and then deletes the event.
        EXPECT_EQ(journal, c.expires ? Journal({"timeout a", "deleted a"}) : Journal());
        EXPECT_EQ(Scheduler::count(), c.expires ? 0u : 1u);
        // The list and journal are emptied between cases, so cases do not see each other's events.
        Scheduler::clear();
        journal.clear();
    }
}

// Once expired, the event is gone: later checks and a trigger of its kind reach nothing.
TEST_F(SchedulerTest, PendingAt5999ExpiresAt6000AndNeverRunsAgain) {
    schedule("a", 0, 7, 5000);
    clock.set(5999);
    Scheduler::checkForTimeout();
    EXPECT_TRUE(journal.empty());
    clock.set(6000);
    Scheduler::checkForTimeout();
    clock.set(20000);
    Scheduler::checkForTimeout();
    Scheduler::triggerEvents(0);
    EXPECT_EQ(journal, Journal({"timeout a", "deleted a"}));
}

// setTimeout(50) plus a restart at 1030 puts the expiry at 1080. resetScheduledTime returns the
// new start.
TEST_F(SchedulerTest, SetTimeoutAndResetScheduledTimeMoveTheExpiry) {
    ProbeEvent* event = schedule("a", 1, 1);
    event->setTimeout(50);
    clock.set(1030);
    EXPECT_EQ(event->resetScheduledTime(), 1030u);
    clock.set(1079);
    Scheduler::checkForTimeout();
    EXPECT_TRUE(journal.empty());
    clock.set(1080);
    Scheduler::checkForTimeout();
    EXPECT_EQ(journal, Journal({"timeout a", "deleted a"}));
}

// An empty list reads no time. Three events are checked against a single reading for the whole
// walk.
TEST_F(SchedulerTest, CheckForTimeoutReadsTheClockOnceAndNotAtAllWhenEmpty) {
    Scheduler::checkForTimeout();
    EXPECT_EQ(clock.reads(), 0u);

    schedule("a", 1, 1, 10);
    schedule("b", 1, 2, 10);
    schedule("c", 2, 3, 10);
    unsigned before = clock.reads();
    clock.advance(10);
    Scheduler::checkForTimeout();
    EXPECT_EQ(clock.reads(), before + 1);
    EXPECT_EQ(Scheduler::count(), 0u);
}

// Even at UINT64_MAX a timeout-0 event stays. destroyEvent then ends it through onTimeout, while
// triggerEvents ends it through function.
TEST_F(SchedulerTest, TimeoutZeroLeavesOnlyThroughTriggerOrDestroy) {
    schedule("a", 2, 1);
    schedule("b", 2, 2);
    clock.set(UINT64_MAX);
    Scheduler::checkForTimeout();
    EXPECT_TRUE(journal.empty());

    Scheduler::destroyEvent(2, 1);
    Scheduler::triggerEvents(2);
    EXPECT_EQ(journal, Journal({"timeout a", "deleted a", "run b", "deleted b"}));
}

// triggerEvents matches the kind only, ignores the key, and runs matches in scheduling order.
TEST_F(SchedulerTest, TriggerRunsEveryEventOfTheKindWhateverItsKey) {
    schedule("a", 2, 5);
    schedule("other kind", 3, 5);
    schedule("b", 2, 6);
    Scheduler::triggerEvents(2);
    EXPECT_EQ(journal, Journal({"run a", "deleted a", "run b", "deleted b"}));
    EXPECT_EQ(Scheduler::count(), 1u);
}

// The blocked event is kept, not dropped, and runs on the first trigger after canExecute turns
// true.
TEST_F(SchedulerTest, EventThatCannotExecuteStaysUntilItCan) {
    ProbeEvent* event = schedule("a", 1, 1);
    event->executable = false;
    Scheduler::triggerEvents(1);
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(Scheduler::count(), 1u);

    event->executable = true;
    Scheduler::triggerEvents(1);
    EXPECT_EQ(journal, Journal({"run a", "deleted a"}));
}

// destroyEvent needs both kind and key to match. It reaches every duplicate, here "a" and "a
// again".
TEST_F(SchedulerTest, DestroyRunsOnTimeoutOfTheMatchingKindAndKeyOnly) {
    schedule("a", 2, 1);
    schedule("other key", 2, 2);
    schedule("other kind", 3, 1);
    schedule("a again", 2, 1);
    Scheduler::destroyEvent(2, 1);
    EXPECT_EQ(journal, Journal({"timeout a", "deleted a", "timeout a again", "deleted a again"}));
    EXPECT_EQ(Scheduler::count(), 2u);
}

// The reset at 1900 restarts both key-7 events, moving their expiry to 2900. "other key" keeps its
// start of 1000 and expires at 2000.
TEST_F(SchedulerTest, ResetEventTimeoutRestartsEveryMatch) {
    schedule("a", 3, 7, 1000);
    schedule("b", 3, 7, 1000);
    schedule("other key", 3, 8, 1000);
    clock.set(1900);
    Scheduler::resetEventTimeout(3, 7);
    clock.set(2000);
    Scheduler::checkForTimeout();
    EXPECT_EQ(journal, Journal({"timeout other key", "deleted other key"}));

    journal.clear();
    clock.set(2899);
    Scheduler::checkForTimeout();
    EXPECT_TRUE(journal.empty());
    clock.set(2900);
    Scheduler::checkForTimeout();
    EXPECT_EQ(journal, Journal({"timeout a", "deleted a", "timeout b", "deleted b"}));
}

// Consecutive removals: the entry that moves into the freed position is examined next.
TEST_F(SchedulerTest, WalkVisitsEveryEntryOnceWhileEntriesAreRemoved) {
    schedule("a", 1, 0);
    schedule("b", 1, 0);
    schedule("c", 2, 0);
    schedule("d", 1, 0);
    schedule("e", 1, 0);
    Scheduler::triggerEvents(1);
    EXPECT_EQ(journal, Journal({"run a", "deleted a", "run b", "deleted b", "run d", "deleted d", "run e",
                                "deleted e"}));
    EXPECT_EQ(Scheduler::count(), 1u);

    journal.clear();
    schedule("f", 4, 0, 10);
    schedule("g", 4, 0, 10);
    schedule("h", 4, 0, 0);
    schedule("i", 4, 0, 10);
    clock.advance(10);
    Scheduler::checkForTimeout();
    EXPECT_EQ(journal, Journal({"timeout f", "deleted f", "timeout g", "deleted g", "timeout i", "deleted i"}));
    EXPECT_EQ(Scheduler::count(), 2u);
}

// The event scheduled by a lies ahead of the walk, so the same trigger runs it. "scheduled later"
// has kind 1 and stays.
TEST_F(SchedulerTest, EventScheduledDuringTheWalkIsReachedBecauseItIsAhead) {
    ProbeEvent* first = schedule("a", 0, 1);
    first->onRun = [this] {
        ProbeEvent* next = schedule("scheduled by a", 0, 2);
        next->onRun = [this] { schedule("scheduled later", 1, 3); };
    };
    Scheduler::triggerEvents(0);
    EXPECT_EQ(journal, Journal({"run a", "deleted a", "run scheduled by a", "deleted scheduled by a"}));
    EXPECT_EQ(Scheduler::count(), 1u);
}

// The walk must find its place again after a callback removed entries before and after it.
TEST_F(SchedulerTest, CallbackMayDestroyEntriesOnBothSidesOfItself) {
    schedule("x", 2, 7);
    ProbeEvent* a = schedule("a", 1, 0);
    schedule("y", 1, 0);
    schedule("z", 2, 7);
    a->onRun = [] { Scheduler::destroyEvent(2, 7); };
    Scheduler::triggerEvents(1);
    EXPECT_EQ(journal, Journal({"run a", "timeout x", "deleted x", "timeout z", "deleted z", "deleted a", "run y",
                                "deleted y"}));
    EXPECT_EQ(Scheduler::count(), 0u);
}

// A callback that reaches its own event again must not run it twice or free it early.
TEST_F(SchedulerTest, CallbackReachingItsOwnEventRunsItOnce) {
    ProbeEvent* a = schedule("a", 1, 4, 10);
    a->onExpire = [] {
        Scheduler::destroyEvent(1, 4);
        Scheduler::triggerEvents(1);
    };
    ProbeEvent* b = schedule("b", 2, 5);
    b->onRun = [] { Scheduler::triggerEvents(2); };
    clock.advance(10);
    Scheduler::checkForTimeout();
    Scheduler::triggerEvents(2);
    EXPECT_EQ(journal, Journal({"timeout a", "deleted a", "run b", "deleted b"}));
}

// b runs and is deleted inside a's handler, before a is deleted. b therefore never times out, and
// the walk goes on to c.
TEST_F(SchedulerTest, TimeoutHandlerMayTriggerLaterEventsOfTheSameWalk) {
    ProbeEvent* a = schedule("a", 1, 0, 10);
    schedule("b", 0, 0, 10);
    schedule("c", 1, 0, 10);
    a->onExpire = [] { Scheduler::triggerEvents(0); };
    clock.advance(10);
    Scheduler::checkForTimeout();
    EXPECT_EQ(journal, Journal({"timeout a", "run b", "deleted b", "deleted a", "timeout c", "deleted c"}));
}

// A timeout restarted by an earlier handler of the same walk lies after the walk's reading
// of the clock; it must wait its full time instead of expiring at once.
TEST_F(SchedulerTest, TimeoutRestartedDuringTheWalkWaitsItsFullTime) {
    ProbeEvent* a = schedule("a", 1, 1, 10);
    schedule("b", 2, 2, 5);
    a->onExpire = [this] {
        clock.set(1020);
        Scheduler::resetEventTimeout(2, 2);
    };
    clock.set(1010);
    Scheduler::checkForTimeout();
    EXPECT_EQ(journal, Journal({"timeout a", "deleted a"}));

    journal.clear();
    clock.set(1024);
    Scheduler::checkForTimeout();
    EXPECT_TRUE(journal.empty());
    clock.set(1025);
    Scheduler::checkForTimeout();
    EXPECT_EQ(journal, Journal({"timeout b", "deleted b"}));
}

// A null event is not added, so the count stays 2. clear deletes without calling function or
// onTimeout.
TEST_F(SchedulerTest, ClearDeletesPendingEventsWithoutRunningThem) {
    schedule("a", 1, 1, 10);
    schedule("b", 2, 2);
    Scheduler::scheduleEvent(nullptr, 1, 3);
    EXPECT_EQ(Scheduler::count(), 2u);
    Scheduler::clear();
    EXPECT_EQ(journal, Journal({"deleted a", "deleted b"}));
    EXPECT_EQ(Scheduler::count(), 0u);
}

// b is deleted at once, but a, which is running, is deleted only after its callback returns.
TEST_F(SchedulerTest, ClearFromACallbackDeletesTheRunningEventWhenItReturns) {
    ProbeEvent* a = schedule("a", 1, 1);
    schedule("b", 1, 2);
    a->onRun = [this] {
        Scheduler::clear();
        journal.push_back("cleared");
    };
    Scheduler::triggerEvents(1);
    EXPECT_EQ(journal, Journal({"run a", "deleted b", "cleared", "deleted a"}));
    EXPECT_EQ(Scheduler::count(), 0u);
}

// The exception leaves triggerEvents, yet a is still deleted and removed. The walk stops, so b
// neither runs nor leaves.
TEST_F(SchedulerTest, CallbackThatThrowsStillLeavesTheList) {
    ProbeEvent* a = schedule("a", 1, 1);
    schedule("b", 1, 2);
    a->onRun = [] { throw std::runtime_error("step failed"); };
    EXPECT_THROW(Scheduler::triggerEvents(1), std::runtime_error);
    EXPECT_EQ(journal, Journal({"run a", "deleted a"}));
    EXPECT_EQ(Scheduler::count(), 1u);
}

}  // namespace
