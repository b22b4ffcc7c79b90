// The state of an exchange: its time-out event, retries, giving up (and cancelling a pending
// network assignment), agreement, and time-outs that forget or keep an entry.
#include <functional>
#include <memory>
#include <string>

#include "SyncFixture.h"

namespace {

// A scheduler event that records its time-out and can act from inside it.
class RecordingEvent : public scheduler_interface {
public:
    // action runs after the counter is bumped, so it can schedule or destroy events from inside
    // the scheduler's own time-out pass.
    explicit RecordingEvent(uint64_t timeout, std::function<void()> action = {})
        : scheduler_interface(timeout), action_(std::move(action)) {}
    void onTimeout() override {
        ++*expired;
        if (action_) {
            action_();
        }
    }
    // Shared with the test, so the count can still be read after the scheduler has destroyed the
    // event.
    std::shared_ptr<int> expired = std::make_shared<int>(0);

private:
    std::function<void()> action_;
};

class SyncStateTest : public SyncFixture {
protected:
    // Schedules a recording event; the returned counter outlives it.
    std::shared_ptr<int> scheduleRecorder(scheduler_event kind, unsigned long long key, uint64_t timeout,
                                          std::function<void()> action = {}) {
        auto event = std::make_unique<RecordingEvent>(timeout, std::move(action));
        std::shared_ptr<int> expired = event->expired;
        Scheduler::scheduleEvent(std::move(event), kind, key);
        return expired;
    }

    // Each call is one SYNC_STARTED: the first on an idle entry starts the exchange, later ones
    // retry or, past MAX_ATTEMPTS retries, give up.
    void start(uint64_t din, int times = 1) {
        for (int i = 0; i < times; ++i) {
            manager.setATSInSyncState(TimeSyncManager::SYNC_STARTED, din);
        }
    }
};

TEST_F(SyncStateTest, StartSchedulesOneTimeOutAndRetriesCountAttempts) {
    start(NODE_A);
    EXPECT_EQ(Scheduler::count(), 1u);
    SyncEntry entry = manager.getEntry(NODE_A);
    EXPECT_TRUE(entry.running);
    EXPECT_FALSE(entry.in_sync);
    EXPECT_EQ(entry.attempts, 0);

    // Retries only reset the time-out already filed, so one event stays scheduled while attempts
    // counts 1, 2, 3.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        start(NODE_A);
        EXPECT_EQ(Scheduler::count(), 1u);
        EXPECT_EQ(manager.getEntry(NODE_A).attempts, attempt);
    }
}

TEST_F(SyncStateTest, RetryRestartsTheTimeOut) {
    start(NODE_A);
    clock.advance(4000);
    start(NODE_A);
    // The retry at 4000 ms restarts the 5000 ms time-out, so it falls due at 9000 ms: at 8999 it
    // is still pending, and at 9000 it fires and forgets the entry, which is not in sync.
    clock.advance(4999);
    Scheduler::checkForTimeout();
    EXPECT_EQ(Scheduler::count(), 1u);
    EXPECT_TRUE(manager.hasEntry(NODE_A));

    clock.advance(1);
    Scheduler::checkForTimeout();
    EXPECT_EQ(Scheduler::count(), 0u);
    EXPECT_FALSE(manager.hasEntry(NODE_A));
}

TEST_F(SyncStateTest, FourthStartWhileRunningGivesUpAndForgetsTheOffset) {
    receiveAhead(NODE_A, 5000);
    start(NODE_A);
    start(NODE_A, 3);
    EXPECT_EQ(manager.getEntry(NODE_A).attempts, 3);
    EXPECT_EQ(manager.getEntry(NODE_A).offset, 5000);

    // With attempts at MAX_ATTEMPTS this start erases the entry and destroys its time-out.
    start(NODE_A);

    EXPECT_FALSE(manager.hasEntry(NODE_A));
    EXPECT_EQ(Scheduler::count(), 0u);
    // The read recreates the entry with offset 0, so the synced time equals the local clock, and
    // the next start finds an idle entry and starts afresh.
    EXPECT_EQ(manager.get_current_time_millis_synced(NODE_A), clock.now());

    start(NODE_A);
    EXPECT_EQ(Scheduler::count(), 1u);
    EXPECT_EQ(manager.getEntry(NODE_A).attempts, 0);
}

TEST_F(SyncStateTest, AgreementEndsTheExchangeAndKeepsTheOffset) {
    receiveAhead(NODE_A, 5000);
    // One start and two retries leave attempts at 2 before agreement resets it.
    start(NODE_A, 3);
    manager.setATSInSyncState(TimeSyncManager::SYNC_AGREED, NODE_A);

    EXPECT_EQ(Scheduler::count(), 0u);
    const SyncEntry entry = manager.getEntry(NODE_A);
    EXPECT_TRUE(entry.in_sync);
    EXPECT_FALSE(entry.running);
    EXPECT_EQ(entry.attempts, 0);
    EXPECT_EQ(entry.offset, 5000);
}

TEST_F(SyncStateTest, OtherTypesChangeNothing) {
    // Only 1 and 2 act; these types reach neither the entries nor the scheduler.
    for (unsigned type : {0u, 3u, 0xFFFFFFFFu}) {
        manager.setATSInSyncState(type, NODE_A);
    }
    EXPECT_FALSE(manager.hasEntry(NODE_A));
    EXPECT_EQ(Scheduler::count(), 0u);
}

TEST_F(SyncStateTest, TimeOutForgetsOnlyAnEntryThatIsNotInSync) {
    // The node's DIN changed during the exchange: agreement under the new DIN leaves the
    // time-out filed under the old one pending, with the shared entry in sync.
    const uint64_t renamedA = NODE_A + 1;
    start(NODE_A);
    start(NODE_B);
    receiveAhead(NODE_A, 5000);
    // Entries are keyed by the DIN's top 16 bits but time-outs by the full DIN, so agreeing under
    // renamedA marks NODE_A's entry in sync without destroying the time-out filed under NODE_A.
    manager.setATSInSyncState(TimeSyncManager::SYNC_AGREED, renamedA);
    EXPECT_EQ(Scheduler::count(), 2u);

    clock.advance(5000);
    // Both time-outs fire: NODE_A's finds its entry in sync and keeps it with its offset, NODE_B's
    // forgets its unagreed entry.
    Scheduler::checkForTimeout();

    EXPECT_EQ(Scheduler::count(), 0u);
    EXPECT_TRUE(manager.hasEntry(NODE_A));
    EXPECT_EQ(manager.getEntry(NODE_A).offset, 5000);
    EXPECT_FALSE(manager.hasEntry(NODE_B));
}

TEST_F(SyncStateTest, GivingUpCancelsTheAssignmentOnlyWhenNegotiatingWithThatNode) {
    struct Case {
        bool negotiating;
        uint64_t inProcessing;
        bool assignmentCancelled;
    };
    const Case cases[] = {
        {true, NODE_A, true},
        {true, NODE_B, false},
        {false, NODE_A, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.negotiating ? "negotiating" : "idle") + " with " + std::to_string(c.inProcessing));
        Network::network_in_negotiation = c.negotiating;
        Network::din_in_processing = c.inProcessing;
        // Kind 0 and key 1024 are where the manager files the network assignment; destroying an
        // event runs its onTimeout, so a count of 1 shows a cancellation.
        std::shared_ptr<int> assignment = scheduleRecorder(0, 1024, 10000);

        start(NODE_A, 5);

        EXPECT_EQ(*assignment, c.assignmentCancelled ? 1 : 0);
        // Whichever was not destroyed is still pending: the assignment or the time-out.
        EXPECT_EQ(Scheduler::count(), 1u);
        EXPECT_FALSE(manager.hasEntry(NODE_A));
        Scheduler::clear();
    }
}

TEST_F(SyncStateTest, AgreementFromInsideAnotherEventsTimeOut) {
    start(NODE_A);
    // Its action agrees with NODE_A from inside checkForTimeout, destroying the exchange's
    // time-out during the same pass; agree finds or recreates the entry in sync whichever event
    // fires first.
    std::shared_ptr<int> other = scheduleRecorder(
        5, 99, 1000, [this] { manager.setATSInSyncState(TimeSyncManager::SYNC_AGREED, NODE_A); });

    clock.advance(5000);
    Scheduler::checkForTimeout();

    EXPECT_EQ(*other, 1);
    EXPECT_EQ(Scheduler::count(), 0u);
    EXPECT_TRUE(manager.getEntry(NODE_A).in_sync);
}

TEST_F(SyncStateTest, TimeOutAfterTheManagerIsGoneDoesNothing) {
    auto doomed = std::make_unique<TimeSyncManager>(local);
    doomed->setATSInSyncState(TimeSyncManager::SYNC_STARTED, NODE_B);
    // The doomed manager's time-out stays scheduled with a weak handle that no longer locks, so
    // when it fires it does nothing.
    doomed.reset();
    // The live manager's own exchange with NODE_B is what forgets the entry on time-out.
    manager.setATSInSyncState(TimeSyncManager::SYNC_STARTED, NODE_B);

    clock.advance(5000);
    Scheduler::checkForTimeout();

    EXPECT_EQ(Scheduler::count(), 0u);
    EXPECT_FALSE(manager.hasEntry(NODE_B));
}

}  // namespace
