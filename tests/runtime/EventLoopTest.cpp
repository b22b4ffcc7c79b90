// The loop the engine's threads wait in: readiness reaches the registered handler, and a
// wake-up from another thread ends a wait without a time limit, however wake-ups and waits
// interleave.
#include <gtest/gtest.h>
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
