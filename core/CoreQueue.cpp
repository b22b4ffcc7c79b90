// The engine's side of the send queue: pushes, the batched pass that sends what is queued,
// holding a destination back (its output draining, or its sends failing), and the retry rule.
#include "core/Core.h"
#include "runtime/Clock.h"

orvo_error_t Core::queueDME(DME* const& dme) {
    EngineGuard guard(engineLock_);
    bool queueWasIdle = sendQueue_.push(std::unique_ptr<DME>(dme));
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
    return sendQueue_.forget(dme);
}

uint32_t Core::queuedCount() { return sendQueue_.count(); }

namespace {

constexpr int kBatch = 1024;  // sends per pass
constexpr int kShare = 256;   // sends per destination and pass
// Messages looked at per pass, so that many moved into holds do not keep one pass going long.
constexpr int kVisits = 4 * kBatch;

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
        sendQueue_.releaseDue(!backOff, [this](unsigned long long destination) { return channelCongested(destination); });
    }
    SendPass pass{{}, backOff};
    for (int visits = 0; visits < kVisits && pass.sent < kBatch && !pass.shareSpent; ++visits) {
        EngineGuard guard(engineLock_);
        // Taken out while it is sent, so nothing a handler does to the queue meanwhile can
        // pull it from under the send.
        std::unique_ptr<DME> head;
        if (!sendQueue_.takeFront(head)) {
            break;
        }
        sendOrHold(pass, std::move(head));
    }
    EngineGuard guard(engineLock_);
    sendQueue_.passEnded();
    return pass.result;
}

void Core::sendOrHold(SendPass& pass, std::unique_ptr<DME> head) {
    unsigned long long destination = head->getDestinationDin();
    SendPass::Share& share = pass.shareOf(destination);
    if (share.frames == kShare) {
        sendQueue_.pushFront(std::move(head));
        pass.shareSpent = true;
        return;
    }
    if (sendQueue_.addToHold(head)) {
        return;
    }
    if (share.unchecked >= kCongestionCheckBytes) {
        share.unchecked = 0;
        if (channelCongested(destination)) {
            sendQueue_.holdBack(destination, 0, std::move(head));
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
        sendQueue_.sent(destination);
        return;
    }
    // Not tried again in this pass; a stepped run (paced by the application) tries it at its
    // next step, the threads once its back-off is over.
    sendQueue_.holdBack(destination, pass.backOff ? Clock::steadyMillis() + sendQueue_.nextRetryDelay(destination)
                                                  : SendQueue::DUE_NOW);
    // Sync was running before the send unless the send itself started the exchange.
    if (pass.result == ERROR_ATS_NOT_SYNCED && waitsForSync(*head, !exchangeStarted_)) {
        sendQueue_.pushFront(std::move(head));
    } else {
        applyQueueRule(pass.result, std::move(head));
    }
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
    if (countedObject(head)) {
        peerCounters().retried(head.getDestinationDin());
    }
    return true;
}

void Core::applyQueueRule(int result, std::unique_ptr<DME> head) {
    if (result == ERROR_NONE) {
        return;  // sent: the send path has released its budget
    }
    if (mayRetry(*head)) {
        if (result == ORVO_SEND_DEFERRED) {
            sendQueue_.pushFront(std::move(head));
            return;
        }
        if (countedObject(*head)) {
            peerCounters().retried(head->getDestinationDin());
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

