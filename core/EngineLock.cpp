#include "core/EngineLock.h"

#include <deque>
#include <utility>
#include <vector>

#include "drivers/IDriver.h"

namespace {

// A piece of work: a plain call, or (call null) a function object.
struct Work {
    EngineLock::Call call;
    void* target;
    unsigned long long args[4];
    std::function<void()> function;

    void operator()() {
        if (call != nullptr) {
            call(target, args[0], args[1], args[2], args[3]);
        } else {
            function();
        }
    }
};

// Set once this thread's Pending is gone (a thread's last steps, such as the destruction of
// static objects at process exit): work is then done at once.
thread_local bool pendingGone = false;

// Work handed over on this thread, waiting for it to let go of the engine lock.
struct Pending {
    ~Pending() { pendingGone = true; }

    std::vector<std::pair<IDriver*, int>> sends;
    std::deque<Work> work;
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
    if (!pendingGone) {
        ++pending.holds;
    }
}

void EngineLock::unlock() {
    if (depth_ == 1 && releaseHook_) {
        releaseHook_();
    }
    if (--depth_ == 0) {
        owner_.store(std::thread::id());
    }
    mutex_.unlock();
    if (!pendingGone && --pending.holds == 0) {
        runPending();
    }
}

void EngineLock::runAfterRelease(std::function<void()> work) {
    if (pendingGone) {
        work();
        return;
    }
    pending.work.push_back(Work{nullptr, nullptr, {}, std::move(work)});
    if (pending.holds == 0) {
        runPending();
    }
}

void EngineLock::runAfterRelease(Call call, void* target, unsigned long long a, unsigned long long b,
                                 unsigned long long c, unsigned long long d) {
    if (pendingGone) {
        call(target, a, b, c, d);
        return;
    }
    pending.work.push_back(Work{call, target, {a, b, c, d}, {}});
    if (pending.holds == 0) {
        runPending();
    }
}

void EngineLock::sendAfterRelease(IDriver* driver, int sub) {
    if (pendingGone) {
        driver->send_queued(sub);
        return;
    }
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
        Work next = std::move(pending.work.front());
        pending.work.pop_front();
        next();
        flushSends();
    }
}

EngineLock::Batch::Batch() {
    if (!pendingGone) {
        ++pending.holds;
    }
}

EngineLock::Batch::~Batch() {
    if (!pendingGone && --pending.holds == 0) {
        runPending();
    }
}
