// Timed events of the node: a multi-step exchange schedules a scheduler_interface that waits
// until the engine triggers its kind or until its timeout runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

using scheduler_event = int;

class scheduler_interface {
public:
    // The scheduled time starts at the current clock; a timeout of 0 never expires.
    explicit scheduler_interface(uint64_t timeout);
    virtual ~scheduler_interface() = default;

    scheduler_interface(const scheduler_interface&) = delete;
    scheduler_interface& operator=(const scheduler_interface&) = delete;

    // Run when the event's kind is triggered and canExecute() holds.
    virtual void function() {}
    // Run when the event times out or is destroyed.
    virtual void onTimeout() {}
    // Asked before function(); it must only look, never use the scheduler.
    virtual bool canExecute() { return true; }

    void setTimeout(uint64_t timeout) { timeout_ = timeout; }
    uint64_t resetScheduledTime();

    scheduler_event getKind() const { return kind_; }
    unsigned long long getKey() const { return key_; }
    uint64_t getScheduledTime() const { return scheduledTime_; }
    uint64_t getTimeout() const { return timeout_; }

private:
    friend class Scheduler;

    scheduler_event kind_ = 0;
    unsigned long long key_ = 0;
    uint64_t scheduledTime_;
    uint64_t timeout_;
};

// The process-wide list of pending events. It owns every scheduled event and deletes it once
// it has run (function() or onTimeout()), so callers never free one. The list has no lock:
// the engine serialises every call. An event's own callbacks may schedule, trigger, reset or
// destroy events; a walk copes with the list changing under it.
class Scheduler {
public:
    // Appends the event at the tail; a null event is ignored.
    static void scheduleEvent(std::unique_ptr<scheduler_interface> event, scheduler_event kind,
                              unsigned long long key);
    // Runs function() of every pending event of the kind (any key) that can execute.
    static void triggerEvents(scheduler_event kind);
    // Runs onTimeout() of every expired event, reading the clock once.
    static void checkForTimeout();
    // Restarts the timeout of every event with this kind and key.
    static void resetEventTimeout(scheduler_event kind, unsigned long long key);
    // Runs onTimeout() of every event with this kind and key and drops it.
    static void destroyEvent(scheduler_event kind, unsigned long long key);
    // Kept for the diagnostic interface; pending events are not listed.
    static void printEvents() {}

    // Deletes every pending event without running it (engine teardown). An event whose
    // callback is running at the time is deleted as soon as that callback returns.
    static void clear();
    static size_t count();

    // The clock reading at which the first pending event times out; UINT64_MAX when none can.
    static uint64_t nextDeadline();
    // Counts the calls that may have brought a deadline nearer (scheduling, resetting), so
    // that a thread waiting for the next deadline knows when to look again.
    static uint64_t changes();
};
