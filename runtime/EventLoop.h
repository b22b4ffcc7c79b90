// EventLoop: where the engine's threads wait. It watches descriptors for readiness (epoll),
// can be woken from any thread, and calls the handler registered for each ready descriptor;
// a wait ends at a time-out the caller gives, so timed work needs no timer of its own.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>

class EventLoop {
public:
    // Told which of its events (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, ...) are ready.
    class Handler {
    public:
        virtual void onReady(uint32_t events) = 0;

    protected:
        ~Handler() = default;
    };

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The loop's own descriptor: readable while a watched descriptor is ready or a wake-up is
    // pending, so that a caller can wait for several loops at once.
    int fd() const { return epoll_; }

    // Starts or changes watching fd for the events (level-triggered). The handler must stay
    // valid until fd is no longer watched; false when the system refused.
    bool watch(int fd, uint32_t events, Handler* handler);
    // Stops watching fd (nothing happens when it was not watched).
    void unwatch(int fd);
    // Makes the current or next wait return at once; safe from any thread and from handlers.
    void wake();

    static constexpr int BATCH = 64;
    using Ready = epoll_event[BATCH];

    // Waits at most timeoutMillis (-1: without limit, 0: not at all) for ready descriptors or
    // a wake-up; the number of entries of ready filled in.
    int wait(Ready& ready, int timeoutMillis);
    // The same, looking without waiting for up to pollMicros first: an answer that comes
    // within that window is taken without the thread going to sleep and being woken (which
    // costs tens of microseconds when the waker runs on another CPU). Between looks the CPU
    // goes to any thread ready to run on it (such as the application thread the last pass
    // woke), so the looking delays no one. The time-out counts from the end of the looking.
    // Looks only where the process may run on more than one CPU.
    int wait(Ready& ready, int timeoutMillis, int pollMicros);
    // Runs the handlers of what wait found ready.
    static void dispatch(const Ready& ready, int count);
    // wait, then dispatch; the number of handlers run.
    int runOnce(int timeoutMillis);

private:
    class WakeHandler : public Handler {
    public:
        explicit WakeHandler(EventLoop& loop) : loop_(loop) {}
        void onReady(uint32_t events) override;

    private:
        EventLoop& loop_;
    };

    int epoll_;
    int wakeFd_;
    WakeHandler wakeHandler_{*this};
    // Set while a wake-up is written and not yet taken, so wakes coming in bursts write once.
    std::atomic<bool> wakePending_{false};
};
