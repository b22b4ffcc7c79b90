// The loop the engine's threads wait in: readiness reaches the registered handler, a
// wake-up from another thread ends a wait without a time limit, however wake-ups and waits
// interleave, and a wait that looks before it sleeps takes what comes meanwhile without
// sleeping and sleeps once its window has passed.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "runtime/EventLoop.h"

namespace {

struct Recorder : EventLoop::Handler {
    void onReady(uint32_t ready) override {
        events = ready;
        ++calls;
    }
    uint32_t events = 0;
    int calls = 0;
};

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

long voluntarySwitchesOfThisThread() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

double cpuSecondsOfThisThread() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(EventLoop, ReadinessReachesTheHandlerUntilTheDescriptorIsNoLongerWatched) {
    EventLoop loop;
    Pipe pipe;
    Recorder reader;
    ASSERT_TRUE(loop.watch(pipe.fds[0], EPOLLIN, &reader));
    EXPECT_EQ(loop.runOnce(0), 0);
    EXPECT_EQ(reader.calls, 0);

    ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
    EXPECT_EQ(loop.runOnce(1000), 1);
    EXPECT_EQ(reader.calls, 1);
    EXPECT_NE(reader.events & EPOLLIN, 0u);

    loop.unwatch(pipe.fds[0]);
    EXPECT_EQ(loop.runOnce(0), 0);
    EXPECT_EQ(reader.calls, 1);
}

// Each round the waker publishes a number and wakes the loop; the waiter waits without a
// limit of its own (a long one here, so that a lost wake-up fails instead of hanging) and
// answers with the number it saw. A wake-up taken together with the next one must not leave
// the loop believing one is still pending.
TEST(EventLoop, NoWakeUpIsLostWhenWakeUpsAndWaitsInterleave) {
    constexpr int kRounds = 100000;
    EventLoop loop;
    std::atomic<int> published{0};
    std::atomic<int> seen{0};
    std::atomic<bool> stalled{false};
    std::atomic<unsigned> spins{0};
    std::thread waiter([&] {
        while (seen.load() < kRounds) {
            if (loop.runOnce(2000) == 0 && published.load() != seen.load()) {
                stalled.store(true);
                return;
            }
            seen.store(published.load());
        }
    });
    std::minstd_rand random(7);
    for (int round = 1; round <= kRounds && !stalled.load(); ++round) {
        published.store(round);
        loop.wake();
        // A second wake-up at a varying moment: before, while or after the waiter takes the
        // first.
        for (int spin = static_cast<int>(random() % 3000); spin > 0; --spin) {
            spins.fetch_add(1, std::memory_order_relaxed);
        }
        loop.wake();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (seen.load() < round && !stalled.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    published.store(kRounds);
    loop.wake();
    waiter.join();
    EXPECT_FALSE(stalled.load()) << "a wake-up was lost after round " << seen.load();
    EXPECT_EQ(seen.load(), kRounds);
}

TEST(EventLoop, AWaitThatLooksFirstTakesWhatComesMeanwhileWithoutSleepingAndSleepsAfterwards) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
        GTEST_SKIP() << "a single CPU: the wait does not look before it sleeps";
    }
    EventLoop loop;
    Pipe pipe;
    Recorder reader;
    ASSERT_TRUE(loop.watch(pipe.fds[0], EPOLLIN, &reader));
    EventLoop::Ready ready;

    // Input coming well inside the window (which is long here, so that a slow machine keeps
    // the writer inside it) is taken by looking: the thread never went to sleep.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(::write(pipe.fds[1], "x", 1), 1);
    });
    long switches = voluntarySwitchesOfThisThread();
    EXPECT_EQ(loop.wait(ready, 10000, 5000000), 1);
    EXPECT_EQ(voluntarySwitchesOfThisThread(), switches);
    writer.join();
    char byte = 0;
    ASSERT_EQ(::read(pipe.fds[0], &byte, 1), 1);

    // Nothing comes: the looking ends with its window, then the thread sleeps out the time-out
    // (looking all along would have used the CPU for the whole wait).
    auto start = std::chrono::steady_clock::now();
    double cpu = cpuSecondsOfThisThread();
    EXPECT_EQ(loop.wait(ready, 400, 20000), 0);
    EXPECT_GE(secondsSince(start), 0.4);
    EXPECT_LT(cpuSecondsOfThisThread() - cpu, 0.2);

    // A wait without time does not look either.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.wait(ready, 0, 5000000), 0);
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(reader.calls, 0);
}

// On a single CPU, looking would only keep the writer from running: the wait sleeps at once.
// The process that waits is a child allowed on one CPU, since the loop reads the CPUs once.
TEST(EventLoop, AProcessOnASingleCpuSleepsAtOnceInsteadOfLooking) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30);  // bounded, whatever happens
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            ::_exit(2);
        }
        EventLoop loop;
        Pipe pipe;
        Recorder reader;
        loop.watch(pipe.fds[0], EPOLLIN, &reader);
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::write(pipe.fds[1], "x", 1) != 1) {
                ::_exit(3);
            }
        });
        EventLoop::Ready ready;
        long switches = voluntarySwitchesOfThisThread();
        int count = loop.wait(ready, 10000, 5000000);
        bool slept = voluntarySwitchesOfThisThread() > switches;
        writer.join();
        ::_exit(count == 1 && slept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the wait looked instead of sleeping (or took nothing); 2: no affinity; 3: no write";
}
