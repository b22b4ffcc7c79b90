/*
 * Keeps the messages to send in one ordered queue, plus a list of per-destination holds that sit
 * logically ahead of it, all behind lock_. The sender takes from the head with takeFront and gives
 * back what a connection did not write with pushFront or putBack. A failed destination gets a
 * timed hold whose delay comes from nextRetryDelay, and a congested one gets a hold with until 0.
 * releaseDue moves due holds back to the head of the queue, and updateRetryAt leaves retryAt_ at
 * the earliest time a remaining timed hold is due.
 */
#include "core/SendQueue.h"

#include "runtime/Clock.h"

namespace {

// A destination whose send failed waits 1 ms, then twice as long each time it fails again.
constexpr int64_t kFirstRetryDelay = 1;
// Doubling from 1 gives delays of 1, 2, 4, 8, 16, 32 and 64, then 64 for every further failure.
constexpr int64_t kLongestRetryDelay = 64;

}  // namespace

bool SendQueue::push(std::unique_ptr<DME> message) {
    std::lock_guard<std::mutex> guard(lock_);
    // Held messages count too: a push while only holds exist returns false.
    bool wasIdle = queue_.empty() && held_.empty();
    queue_.push(std::move(message));
    return wasIdle;
}

void SendQueue::pushFront(std::unique_ptr<DME> message) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_front(std::move(message));
}

bool SendQueue::takeFront(std::unique_ptr<DME>& head) {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.empty()) {
        return false;
    }
    head = queue_.take_front();
    return true;
}

void SendQueue::putBack(std::vector<std::unique_ptr<DME>> messages) {
    std::lock_guard<std::mutex> guard(lock_);
    // Walking backwards with push_front keeps the order: A, B, C are placed C, then B, then A, so
    // A leads its hold or the queue.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        std::unique_ptr<DME>& message = *it;
        if (HeldBack* held = heldBackFor(message->getDestinationDin())) {
            held->messages.push_front(std::move(message));
        } else {
            queue_.push_front(std::move(message));
        }
    }
}

bool SendQueue::forget(const DME* message) {
    std::lock_guard<std::mutex> guard(lock_);
    auto isIt = [message](std::unique_ptr<DME>& entry) {
        if (entry.get() != message) {
            return false;
        }
        // The entry gives up ownership without deleting the message, so the caller still owns it
        // once the entry is dropped.
        entry.release();
        return true;
    };
    if (queue_.remove_first(isIt)) {
        return true;
    }
    for (HeldBack& held : held_) {
        auto found = std::find_if(held.messages.begin(), held.messages.end(), isIt);
        if (found != held.messages.end()) {
            held.messages.erase(found);
            return true;
        }
    }
    return false;
}

uint32_t SendQueue::count() {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t count = queue_.size();
    for (const HeldBack& held : held_) {
        count += static_cast<uint32_t>(held.messages.size());
    }
    return count;
}

std::vector<std::unique_ptr<DME>> SendQueue::takeAll() {
    std::vector<std::unique_ptr<DME>> taken;
    std::lock_guard<std::mutex> guard(lock_);
    for (HeldBack& held : held_) {
        for (std::unique_ptr<DME>& message : held.messages) {
            taken.push_back(std::move(message));
        }
    }
    held_.clear();
    while (!queue_.empty()) {
        taken.push_back(queue_.take_front());
    }
    return taken;
}

bool SendQueue::addToHold(std::unique_ptr<DME>& message) {
    std::lock_guard<std::mutex> guard(lock_);
    HeldBack* held = heldBackFor(message->getDestinationDin());
    if (held == nullptr) {
        return false;
    }
    held->messages.push_back(std::move(message));
    return true;
}

void SendQueue::holdBack(unsigned long long destination, int64_t until, std::unique_ptr<DME> first) {
    std::lock_guard<std::mutex> guard(lock_);
    held_.push_back(HeldBack{destination, until, {}});
    if (first) {
        held_.back().messages.push_back(std::move(first));
    }
}

// The congestion test asks the connection, so it runs outside the queue lock (a connection's
// lock may be held when the queue lock is taken, never the reverse).
void SendQueue::releaseDue(bool releaseTimed, const std::function<bool(unsigned long long)>& congested) {
    int64_t now = Clock::steadyMillis();
    for (auto held = held_.begin(); held != held_.end();) {
        // A timed hold (until not 0) is due when releaseTimed is set or its time has come; a drain
        // hold (until 0) is due once congested reports its destination clear.
        bool due = held->until != 0 ? releaseTimed || now >= held->until : !congested(held->destination);
        if (!due) {
            ++held;
            continue;
        }
        std::lock_guard<std::mutex> guard(lock_);
        // Each released hold goes to the head, so when several are due in one call, a later hold
        // in held_ ends up ahead of an earlier one.
        for (auto it = held->messages.rbegin(); it != held->messages.rend(); ++it) {
            queue_.push_front(std::move(*it));
        }
        held = held_.erase(held);
    }
    updateRetryAt();
}

void SendQueue::endBackOff(unsigned long long destination) {
    std::lock_guard<std::mutex> guard(lock_);
    HeldBack* held = heldBackFor(destination);
    if (held != nullptr && held->until != 0) {
        // DUE_NOW is nonzero, so the hold stays timed and is taken at the next pass; drain holds
        // with until 0 are left alone.
        held->until = DUE_NOW;
        retryAt_ = DUE_NOW;
    }
}

int64_t SendQueue::nextRetryDelay(unsigned long long destination) {
    // operator[] starts a new destination at 0: the first failure returns 1 and stores 2, the next
    // returns 2 and stores 4, and once 64 is reached it stays at 64.
    int64_t& next = retryDelays_[destination];
    int64_t delay = next == 0 ? kFirstRetryDelay : next;
    next = std::min(delay * 2, kLongestRetryDelay);
    return delay;
}

void SendQueue::sent(unsigned long long destination) {
    // Skips the map lookup when no destination is backing off.
    if (!retryDelays_.empty()) {
        retryDelays_.erase(destination);
    }
}

void SendQueue::passEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    moreToSend_ = !queue_.empty();  // the pass stopped at one of its limits
    if (queue_.empty() && held_.empty()) {
        retryDelays_.clear();  // nothing waits: the next failure starts a new back-off
    }
    updateRetryAt();
}

SendQueue::HeldBack* SendQueue::heldBackFor(unsigned long long destination) {
    for (HeldBack& held : held_) {
        if (held.destination == destination) {
            return &held;
        }
    }
    return nullptr;
}

void SendQueue::updateRetryAt() {
    retryAt_ = 0;
    for (const HeldBack& held : held_) {
        // The smallest nonzero until wins: holds with until 0, 500 and 300 give 300, and no timed
        // hold gives 0.
        if (held.until != 0 && (retryAt_ == 0 || held.until < retryAt_)) {
            retryAt_ = held.until;
        }
    }
}
