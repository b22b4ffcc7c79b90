#include "core/EngineLock.h"

#include <deque>
#include <utility>
#include <vector>

#include "drivers/IDriver.h"

namespace {

// Work handed over on this thread, waiting for it to let go of the engine lock.
struct Pending {
    std::vector<std::pair<IDriver*, int>> sends;
    std::deque<std::function<void()>> work;
    int holds = 0;         // engine lock depth plus open batches
    bool running = false;  // work is being run further up this thread's stack
};

thread_local Pending pending;

void flushSends() {
    while (!pending.sends.empty()) {
        std::vector<std::pair<IDriver*, int>> sends;
        sends.swap(pending.sends);
        for (const auto& send : sends) {
            send.first->send_queued(send.second);
        }
    }
}

}  // namespace

void EngineLock::lock() {
    mutex_.lock();
    if (depth_++ == 0) {
        owner_.store(std::this_thread::get_id());
    }
    ++pending.holds;
}

void EngineLock::unlock() {
    if (depth_ == 1 && releaseHook_) {
        releaseHook_();
    }
    if (--depth_ == 0) {
        owner_.store(std::thread::id());
    }
    mutex_.unlock();
    if (--pending.holds == 0) {
        runPending();
    }
}

void EngineLock::runAfterRelease(std::function<void()> work) {
    pending.work.push_back(std::move(work));
    if (pending.holds == 0) {
        runPending();
    }
}

void EngineLock::sendAfterRelease(IDriver* driver, int sub) {
    for (const auto& send : pending.sends) {
        if (send.first == driver && send.second == sub) {
            return;
        }
    }
    pending.sends.emplace_back(driver, sub);
    if (pending.holds == 0) {
        runPending();
    }
}

// Writes always go at once, also from inside a handler (which may wait for an answer to what
// it sent). Work runs in the order handed over: work handed over while some runs (a handler
// calling back into the node) waits for it and joins the end.
void EngineLock::runPending() {
    flushSends();
    if (pending.running) {
        return;
    }
    pending.running = true;
    struct Done {
        ~Done() { pending.running = false; }
    } done;
    while (!pending.work.empty()) {
        std::function<void()> next = std::move(pending.work.front());
        pending.work.pop_front();
        next();
        flushSends();
    }
}

EngineLock::Batch::Batch() { ++pending.holds; }

EngineLock::Batch::~Batch() {
    if (--pending.holds == 0) {
        runPending();
    }
}
