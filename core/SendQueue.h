// SendQueue: the engine's messages waiting to be sent, in order, and those held back for one
// destination (while its connection's output drains, or after a failed send until its
// back-off is over), which still count as queued and go back to the head once released. Its
// own lock guards the messages, so that the application may count and visit them at any time;
// the back-off figures are read and written under the engine lock only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "messages/DME.h"
#include "runtime/Queue.h"

class SendQueue {
public:
    // A hold whose time is this is due at the next pass.
    static constexpr int64_t DUE_NOW = 1;

    // Appends a message; true when nothing was queued or held back before.
    bool push(std::unique_ptr<DME> message);
    // Puts a message at the head (one taken out that stays first).
    void pushFront(std::unique_ptr<DME> message);
    // Takes the head out; false when none waits outside the holds.
    bool takeFront(std::unique_ptr<DME>& head);
    // Messages a lost connection had not written, in the order they were sent: each goes to
    // the head of its destination's hold, or of the queue, so a node still gets them in order.
    void putBack(std::vector<std::unique_ptr<DME>> messages);
    // The message's entry goes; the message itself stays with whoever holds it now.
    bool forget(const DME* message);
    uint32_t count();
    // Takes out every message, held back or queued, for which pred holds.
    template <typename Pred>
    std::vector<std::unique_ptr<DME>> takeIf(Pred pred);
    // Takes out everything, the held-back messages first.
    std::vector<std::unique_ptr<DME>> takeAll();
    // Visits every message in order, the held-back ones first.
    template <typename F>
    void forEach(F visit);

    // Appends the message to its destination's hold when it has one (true); otherwise the
    // message is left as it is.
    bool addToHold(std::unique_ptr<DME>& message);
    // Holds the destination's messages back: until its output has drained (until 0), or until
    // a steady-clock time; first, when given, is the first message held.
    void holdBack(unsigned long long destination, int64_t until, std::unique_ptr<DME> first = nullptr);
    // Holds that are due (timed ones at once with releaseTimed, the others once their
    // destination's output is no longer congested) go back to the head of the queue in order.
    void releaseDue(bool releaseTimed, const std::function<bool(unsigned long long)>& congested);
    // The destination's timed hold is due now (its clock exchange completed).
    void endBackOff(unsigned long long destination);

    // How long the destination waits after this failure: doubling while its sends fail.
    int64_t nextRetryDelay(unsigned long long destination);
    // A message to the destination left: its next failure starts a new back-off.
    void sent(unsigned long long destination);
    // At the end of a pass: whether it stopped at a limit with messages left, and when the
    // first timed hold is due.
    void passEnded();
    // The steady time the first timed hold is due (0: none).
    int64_t retryAt() const { return retryAt_; }
    bool moreToSend() const { return moreToSend_; }

private:
    struct HeldBack {
        unsigned long long destination;
        int64_t until;
        std::deque<std::unique_ptr<DME>> messages;
    };

    HeldBack* heldBackFor(unsigned long long destination);
    void updateRetryAt();

    std::mutex lock_;
    Queue<std::unique_ptr<DME>> queue_;
    // Logically at the head of the queue.
    std::list<HeldBack> held_;
    int64_t retryAt_ = 0;
    std::unordered_map<unsigned long long, int64_t> retryDelays_;
    bool moreToSend_ = false;
};

template <typename Pred>
std::vector<std::unique_ptr<DME>> SendQueue::takeIf(Pred pred) {
    std::vector<std::unique_ptr<DME>> taken;
    std::lock_guard<std::mutex> guard(lock_);
    auto takes = [&](std::unique_ptr<DME>& m) {
        if (!m || !pred(*m)) {
            return false;
        }
        taken.push_back(std::move(m));
        return true;
    };
    queue_.remove_if(takes);
    for (HeldBack& held : held_) {
        auto kept = std::remove_if(held.messages.begin(), held.messages.end(), takes);
        held.messages.erase(kept, held.messages.end());
    }
    return taken;
}

template <typename F>
void SendQueue::forEach(F visit) {
    std::lock_guard<std::mutex> guard(lock_);
    for (HeldBack& held : held_) {
        for (std::unique_ptr<DME>& m : held.messages) {
            visit(*m);
        }
    }
    queue_.for_each([&](std::unique_ptr<DME>& m) { visit(*m); });
}
