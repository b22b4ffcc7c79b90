// The send queue: pushes, the batched pass that sends what is queued, the retry rule, and
// the messages held back for one destination (its output draining, or its sends failing).
#include <algorithm>

#include "core/Core.h"
#include "runtime/Clock.h"

orvo_error_t Core::queueDME(DME* const& dme) {
    EngineGuard guard(engineLock_);
    bool queueWasIdle;
    {
        std::lock_guard<std::mutex> queueGuard(queueLock_);
        queueWasIdle = sendQueue_.empty() && heldBack_.empty();
        sendQueue_.push(std::unique_ptr<DME>(dme));
    }
    getMonitor().incFact(_cor_tx_buffer_count, 1);
    if (pusherSends(queueWasIdle)) {
        engineLock_.runAfterRelease(&Core::sendAsPusher, this, 0, 0, 0, 0);
    } else {
        wakeCore();
    }
    return ERROR_NONE;
}

bool Core::dropDME(DME* dme) {
    EngineGuard guard(engineLock_);
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    // The entry goes; the message itself stays with whoever holds it now.
    auto isIt = [dme](std::unique_ptr<DME>& entry) {
        if (entry.get() != dme) {
            return false;
        }
        entry.release();
        return true;
    };
    if (sendQueue_.remove_first(isIt)) {
        return true;
    }
    for (HeldBack& held : heldBack_) {
        auto found = std::find_if(held.messages.begin(), held.messages.end(), isIt);
        if (found != held.messages.end()) {
            held.messages.erase(found);
            return true;
        }
    }
    return false;
}

uint32_t Core::queuedCount() {
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    uint32_t count = sendQueue_.size();
    for (const HeldBack& held : heldBack_) {
        count += static_cast<uint32_t>(held.messages.size());
    }
    return count;
}

namespace {

constexpr int kBatch = 1024;  // sends per pass
constexpr int kShare = 256;   // sends per destination and pass
// Messages looked at per pass, so that many moved into holds do not keep one pass going long.
constexpr int kVisits = 4 * kBatch;
// A destination whose send failed waits 1 ms, then twice as long each time it fails again.
constexpr int64_t kFirstRetryDelay = 1;
constexpr int64_t kLongestRetryDelay = 64;
// A time long past: due at the next pass.
constexpr int64_t kDueNow = 1;

}  // namespace

struct Core::SendPass {
    struct Share {
        unsigned long long destination;
        int frames;          // sent in this pass
        uint32_t unchecked;  // bytes sent since its connection was last looked at
    };
    std::vector<Share> shares;
    bool backOff;
    int result = ERROR_NONE;
    int sent = 0;
    bool shareSpent = false;

    Share& shareOf(unsigned long long destination) {
        for (Share& share : shares) {
            if (share.destination == destination) {
                return share;
            }
        }
        shares.push_back(Share{destination, 0, kCongestionCheckBytes});
        return shares.back();
    }
};

// Sends queued messages in order until the batch is done or a destination has had its share
// of it. A destination whose send fails, is deferred or waits for a clock exchange is held
// back with every later message for it (in order, still counted as queued), and the others go
// on. So is one whose connection's output has not drained, until it has. The result of the
// last send.
int Core::drainSendQueue(bool backOff) {
    // The engine lock is taken per message, so that pushes go on meanwhile; the frames are
    // written once, at the end.
    EngineLock::Batch writes;
    Clock::SharedReading sameTime;  // one reading stamps the batch
    {
        EngineGuard guard(engineLock_);
        workForCore_ = false;
        releaseHeldBack(!backOff);
    }
    SendPass pass{{}, backOff};
    for (int visits = 0; visits < kVisits && pass.sent < kBatch && !pass.shareSpent; ++visits) {
        EngineGuard guard(engineLock_);
        std::unique_ptr<DME> head;
        {
            std::lock_guard<std::mutex> queueGuard(queueLock_);
            if (sendQueue_.empty()) {
                break;
            }
            // Taken out while it is sent, so nothing a handler does to the queue meanwhile can
            // pull it from under the send.
            head = sendQueue_.take_front();
        }
        sendOrHold(pass, std::move(head));
    }
    EngineGuard guard(engineLock_);
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    moreToSend_ = !sendQueue_.empty();  // the pass stopped at one of its limits
    if (sendQueue_.empty() && heldBack_.empty()) {
        retryDelays_.clear();  // nothing waits: the next failure starts a new back-off
    }
    updateRetryAt();
    return pass.result;
}

void Core::sendOrHold(SendPass& pass, std::unique_ptr<DME> head) {
    unsigned long long destination = head->getDestinationDin();
    SendPass::Share& share = pass.shareOf(destination);
    if (share.frames == kShare) {
        std::lock_guard<std::mutex> queueGuard(queueLock_);
        sendQueue_.push_front(std::move(head));
        pass.shareSpent = true;
        return;
    }
    if (HeldBack* held = heldBackFor(destination)) {
        std::lock_guard<std::mutex> queueGuard(queueLock_);
        held->messages.push_back(std::move(head));
        return;
    }
    if (share.unchecked >= kCongestionCheckBytes) {
        share.unchecked = 0;
        if (channelCongested(destination)) {
            std::lock_guard<std::mutex> queueGuard(queueLock_);
            holdBack(destination, 0).messages.push_back(std::move(head));
            return;
        }
    }
    ++share.frames;
    share.unchecked += static_cast<uint32_t>(head->getPayloadSize()) + QUEUED_DDO_OVERHEAD;
    handover_ = &head;
    exchangeStarted_ = false;
    pass.result = sendDME(head.get());
    handover_ = nullptr;
    if (pass.result == ERROR_NONE) {
        ++pass.sent;  // on its connection, which keeps it until it has left, or released here
        if (!retryDelays_.empty()) {
            retryDelays_.erase(destination);
        }
        return;
    }
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    // Not tried again in this pass; a stepped run (paced by the application) tries it at its
    // next step, the threads once its back-off is over.
    holdBack(destination, pass.backOff ? Clock::steadyMillis() + nextRetryDelay(destination) : kDueNow);
    // Sync was running before the send unless the send itself started the exchange.
    if (pass.result == ERROR_ATS_NOT_SYNCED && waitsForSync(*head, !exchangeStarted_)) {
        sendQueue_.push_front(std::move(head));
    } else {
        applyQueueRule(pass.result, std::move(head));
    }
}

int64_t Core::nextRetryDelay(unsigned long long destination) {
    int64_t& next = retryDelays_[destination];
    int64_t delay = next == 0 ? kFirstRetryDelay : next;
    next = std::min(delay * 2, kLongestRetryDelay);
    return delay;
}

void Core::updateRetryAt() {
    retryAt_ = 0;
    for (const HeldBack& held : heldBack_) {
        if (held.until != 0 && (retryAt_ == 0 || held.until < retryAt_)) {
            retryAt_ = held.until;
        }
    }
}

void Core::endBackOff(unsigned long long destination) {
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    HeldBack* held = heldBackFor(destination);
    if (held != nullptr && held->until != 0) {
        held->until = kDueNow;
        retryAt_ = kDueNow;
    }
}

Core::HeldBack* Core::heldBackFor(unsigned long long destination) {
    for (HeldBack& held : heldBack_) {
        if (held.destination == destination) {
            return &held;
        }
    }
    return nullptr;
}

// The caller holds the queue lock.
Core::HeldBack& Core::holdBack(unsigned long long destination, int64_t until) {
    heldBack_.push_back(HeldBack{destination, until, {}});
    return heldBack_.back();
}

// Messages held back for a connection that has drained (or gone), or for a destination whose
// back-off is over, go back to the head of the queue in their order.
void Core::releaseHeldBack(bool releaseTimed) {
    int64_t now = Clock::steadyMillis();
    for (auto held = heldBack_.begin(); held != heldBack_.end();) {
        bool due = held->until != 0 ? releaseTimed || now >= held->until : !channelCongested(held->destination);
        if (!due) {
            ++held;
            continue;
        }
        std::lock_guard<std::mutex> queueGuard(queueLock_);
        for (auto it = held->messages.rbegin(); it != held->messages.rend(); ++it) {
            sendQueue_.push_front(std::move(*it));
        }
        held = heldBack_.erase(held);
    }
    updateRetryAt();
}

bool Core::syncRunning(unsigned long long din) {
    return timeSync_.hasEntry(din) && timeSync_.getEntry(din).running;
}

bool Core::waitsForSync(DME& head, bool syncWasRunning) {
    // Data held back for a clock exchange has not failed: it stays at the head (keeping the
    // order of the sender's messages) while the exchange runs. Only starting an exchange
    // costs a try, so data for a node whose clock never agrees is still given up.
    if (!syncRunning(head.getDestinationDin())) {
        return false;
    }
    if (syncWasRunning) {
        return true;
    }
    uint32_t tries = head.getRetryCounter();
    uint32_t allowed = status_.ddo_policy == ddo_policy_skip_on_failure ? 1 : options_.maxDDORetry;
    if (tries >= allowed || tries > MAX_QUEUE_RETRIES) {
        return false;
    }
    head.setRetryCounter(tries + 1);
    return true;
}

void Core::applyQueueRule(int result, std::unique_ptr<DME> head) {
    if (result == ERROR_NONE) {
        return;  // sent: the send path has released its budget
    }
    if (mayRetry(*head)) {
        if (result == ORVO_SEND_DEFERRED) {
            sendQueue_.push_front(std::move(head));
            return;
        }
        head->setRetryCounter(head->getRetryCounter() + 1);
        sendQueue_.push(std::move(head));  // behind the others; alone it is the head again
        return;
    }
    giveUp(std::move(head), DELIVERY_RETRIES_EXHAUSTED);
}

bool Core::mayRetry(const DME& message) const {
    uint32_t tries = message.getRetryCounter();
    return status_.ddo_policy != ddo_policy_skip_on_failure && tries <= MAX_QUEUE_RETRIES &&
           tries < options_.maxDDORetry;
}

