#include "runtime/Scheduler.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/Clock.h"

namespace {

struct Entry {
    std::unique_ptr<scheduler_interface> event;
    // Set while one of the event's callbacks runs: every walk skips it, so a re-entrant
    // walk never calls it a second time nor frees it under its own feet.
    bool running = false;
};

using Action = void (scheduler_interface::*)();
using EntryList = std::vector<std::unique_ptr<Entry>>;

// Entries are kept in the order they were scheduled; an entry's index is its position.
// The list is never destroyed: the engine, a static built before the list's first use,
// empties it from its own destructor, which runs after a static list's would have.
EntryList& entries() {
    static EntryList& list = *new EntryList;
    return list;
}

std::atomic<uint64_t> changeCount{0};

size_t positionOf(const Entry* entry) {
    EntryList& list = entries();
    auto it = std::find_if(list.begin(), list.end(), [entry](const auto& e) { return e.get() == entry; });
    return static_cast<size_t>(it - list.begin());
}

// Removes the entry and returns the position it had, which the following entry now holds.
// The entry is unlinked before the event is deleted, so an event destructor sees a whole list.
size_t removeEntry(const Entry* entry) {
    EntryList& list = entries();
    size_t position = positionOf(entry);
    std::unique_ptr<Entry> doomed = std::move(list[position]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
    return position;
}

// Runs one callback of the entry's event, then drops the entry. The callback may change the
// list, so the entry's position is looked up again afterwards.
size_t runAndRemove(Entry* entry, Action action) {
    entry->running = true;
    try {
        (entry->event.get()->*action)();
    } catch (...) {
        removeEntry(entry);
        throw;
    }
    return removeEntry(entry);
}

// Visits the entries by position. After a removal the walk stays at the same position, so
// the entry that moved up is examined next; entries appended meanwhile are reached as well.
template <typename Match>
void walk(Match matches, Action action) {
    size_t position = 0;
    while (position < entries().size()) {
        Entry* entry = entries()[position].get();
        if (!entry->running && matches(*entry->event)) {
            position = runAndRemove(entry, action);
        } else {
            ++position;
        }
    }
}

// Expired once at least timeout milliseconds have passed; a timeout of 0 never expires. A
// scheduled time later than now (a timeout restarted during this walk, or the clock stepped
// back) counts as not yet expired rather than as an enormous elapsed time.
bool hasExpired(const scheduler_interface& event, uint64_t now) {
    if (now < event.getScheduledTime()) {
        return false;
    }
    uint64_t elapsed = now - event.getScheduledTime();
    uint64_t limit = event.getTimeout() - 1;
    return elapsed > limit;
}

}  // namespace

scheduler_interface::scheduler_interface(uint64_t timeout) : scheduledTime_(Clock::nowMillis()), timeout_(timeout) {}

uint64_t scheduler_interface::resetScheduledTime() {
    scheduledTime_ = Clock::nowMillis();
    return scheduledTime_;
}

void Scheduler::scheduleEvent(std::unique_ptr<scheduler_interface> event, scheduler_event kind,
                              unsigned long long key) {
    if (!event) {
        return;
    }
    event->kind_ = kind;
    event->key_ = key;
    auto entry = std::make_unique<Entry>();
    entry->event = std::move(event);
    entries().push_back(std::move(entry));
    ++changeCount;
}

void Scheduler::triggerEvents(scheduler_event kind) {
    walk([kind](scheduler_interface& e) { return e.getKind() == kind && e.canExecute(); },
         &scheduler_interface::function);
}

void Scheduler::checkForTimeout() {
    if (entries().empty()) {
        return;
    }
    uint64_t now = Clock::nowMillis();
    walk([now](const scheduler_interface& e) { return hasExpired(e, now); }, &scheduler_interface::onTimeout);
}

void Scheduler::resetEventTimeout(scheduler_event kind, unsigned long long key) {
    for (const auto& entry : entries()) {
        if (entry->event->getKind() == kind && entry->event->getKey() == key) {
            entry->event->resetScheduledTime();
        }
    }
    ++changeCount;
}

void Scheduler::destroyEvent(scheduler_event kind, unsigned long long key) {
    walk([kind, key](const scheduler_interface& e) { return e.getKind() == kind && e.getKey() == key; },
         &scheduler_interface::onTimeout);
}

void Scheduler::clear() {
    EntryList doomed;
    EntryList& list = entries();
    for (auto& entry : list) {
        if (!entry->running) {
            doomed.push_back(std::move(entry));
        }
    }
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
}

size_t Scheduler::count() { return entries().size(); }

uint64_t Scheduler::nextDeadline() {
    uint64_t next = UINT64_MAX;
    for (const auto& entry : entries()) {
        const scheduler_interface& event = *entry->event;
        if (event.getTimeout() != 0 && !entry->running) {
            next = std::min(next, event.getScheduledTime() + event.getTimeout());
        }
    }
    return next;
}

uint64_t Scheduler::changes() { return changeCount.load(); }
