// EngineLock: the engine's one lock. It is recursive: a message handler may send, and an
// event handler may call back into the node. What must not happen under it (writing to
// sockets, calling the application's handlers) is handed to it by the thread that holds it,
// and that same thread does it, in the order handed over, as soon as it has let go of the
// lock (or, inside a Batch, when the batch ends).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class IDriver;

class EngineLock {
public:
    // Run by the thread about to let go of the lock for good, still holding it.
    void setReleaseHook(std::function<void()> hook) { releaseHook_ = std::move(hook); }

    void lock();
    void unlock();
    bool heldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

    // A call handed over without allocating: function, target and four arguments.
    using Call = void (*)(void* target, unsigned long long a, unsigned long long b, unsigned long long c,
                          unsigned long long d);

    // Runs work on this thread once it holds the lock no more and no batch is open on it; at
    // once when that is already so.
    void runAfterRelease(std::function<void()> work);
    void runAfterRelease(Call call, void* target, unsigned long long a, unsigned long long b, unsigned long long c,
                         unsigned long long d);
    // Has the driver write the sub-channel's queued bytes at that same moment (once, however
    // often it is asked).
    void sendAfterRelease(IDriver* driver, int sub);

    // While one lives on a thread, the work handed over on that thread waits for its end, so
    // that a pass taking the lock several times writes and reports once.
    class Batch {
    public:
        Batch();
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
    };

private:
    static void runPending();

    std::recursive_mutex mutex_;
    int depth_ = 0;  // changed only by the holder
    std::atomic<std::thread::id> owner_{};
    std::function<void()> releaseHook_;
};
