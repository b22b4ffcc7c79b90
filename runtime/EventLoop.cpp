#include "runtime/EventLoop.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <thread>

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    watch(wakeFd_, EPOLLIN, &wakeHandler_);
}

EventLoop::~EventLoop() {
    for (int fd : {wakeFd_, epoll_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool EventLoop::watch(int fd, uint32_t events, Handler* handler) {
    epoll_event entry{};
    entry.events = events;
    entry.data.ptr = handler;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &entry) == 0) {
        return true;
    }
    return errno == ENOENT && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &entry) == 0;
}

void EventLoop::unwatch(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::wake() {
    if (wakePending_.exchange(true)) {
        return;
    }
    uint64_t one = 1;
    ssize_t written = ::write(wakeFd_, &one, sizeof one);
    (void)written;  // a full counter is a pending wake-up too
}

void EventLoop::WakeHandler::onReady(uint32_t) {
    // Cleared only once the counter is read: cleared before, a wake-up written in between
    // would be read with it and leave the flag set with nothing to read, and every later
    // wake-up would be skipped. One that finds the flag still set meets a thread that is
    // awake and looks at its work after this.
    uint64_t count = 0;
    ssize_t taken = ::read(loop_.wakeFd_, &count, sizeof count);
    (void)taken;  // nothing to take means another thread took it
    loop_.wakePending_.store(false);
}

int EventLoop::wait(Ready& ready, int timeoutMillis) {
    int count = ::epoll_wait(epoll_, ready, BATCH, timeoutMillis);
    return count < 0 ? 0 : count;
}

namespace {

// The CPUs this process may run on (a container or taskset may allow fewer than are online).
bool runsOnSeveralCpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        return CPU_COUNT(&allowed) > 1;
    }
    return std::thread::hardware_concurrency() > 1;
}

}  // namespace

int EventLoop::wait(Ready& ready, int timeoutMillis, int pollMicros) {
    static const bool severalCpus = runsOnSeveralCpus();
    if (timeoutMillis != 0 && pollMicros > 0 && severalCpus) {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pollMicros);
        do {
            int count = wait(ready, 0);
            if (count > 0) {
                return count;
            }
            sched_yield();  // a thread waiting for this CPU runs first
        } while (std::chrono::steady_clock::now() < until);
    }
    return wait(ready, timeoutMillis);
}

void EventLoop::dispatch(const Ready& ready, int count) {
    for (int i = 0; i < count; ++i) {
        static_cast<Handler*>(ready[i].data.ptr)->onReady(ready[i].events);
    }
}

int EventLoop::runOnce(int timeoutMillis) {
    Ready ready;
    int count = wait(ready, timeoutMillis);
    dispatch(ready, count);
    return count;
}
