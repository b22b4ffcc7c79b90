// The clock's shared readings: inside one, the clock is read once and the reading stands,
// also for nested ones, until the outermost ends or the thread pauses; other threads and
// code outside read the clock as it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "runtime/Clock.h"

namespace {

// A clock that moves on by one millisecond at every reading.
std::atomic<uint64_t> ticks{1000};
uint64_t tickingNow() { return ticks.fetch_add(1); }
void noPause(uint32_t) {}

class SharedReading : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setNowSource(tickingNow);
        Clock::setPauseSink(noPause);
    }
    void TearDown() override {
        Clock::setNowSource(nullptr);
        Clock::setPauseSink(nullptr);
    }
};

}  // namespace

TEST_F(SharedReading, OneReadingStandsUntilTheOutermostScopeEnds) {
    uint64_t outside = Clock::nowMillis();
    EXPECT_NE(Clock::nowMillis(), outside) << "outside a scope every call reads the clock";
    uint64_t first;
    {
        Clock::SharedReading batch;
        first = Clock::nowMillis();
        EXPECT_EQ(Clock::nowMillis(), first);
        {
            Clock::SharedReading inner;
            EXPECT_EQ(Clock::nowMillis(), first);
        }
        EXPECT_EQ(Clock::nowMillis(), first) << "an inner scope's end keeps the outer reading";
        uint64_t elsewhere = 0;
        std::thread other([&] { elsewhere = Clock::nowMillis(); });
        other.join();
        EXPECT_GT(elsewhere, first) << "another thread reads its own clock";
        EXPECT_EQ(Clock::nowMillis(), first);
    }
    EXPECT_GT(Clock::nowMillis(), first);
}

TEST_F(SharedReading, APauseInsideAScopeLetsTimeGoOn) {
    Clock::SharedReading batch;
    uint64_t before = Clock::nowMillis();
    Clock::pauseMillis(1);
    uint64_t after = Clock::nowMillis();
    EXPECT_GT(after, before) << "a wait inside a batch would otherwise never see its time-out";
    EXPECT_EQ(Clock::nowMillis(), after);
    int64_t steadyBefore = Clock::steadyMillis();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(Clock::steadyMillis(), steadyBefore) << "the steady clock is shared too";
    Clock::pauseMillis(1);
    EXPECT_GE(Clock::steadyMillis(), steadyBefore + 3);
}
