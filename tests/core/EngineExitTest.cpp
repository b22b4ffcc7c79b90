// A node process that ends while timed events are still pending: the engine, itself a static,
// drops them on its way out, so the event list must still be there at that point.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "agent/Agent.h"
#include "runtime/Scheduler.h"

namespace {

TEST(EngineExit, ProcessEndsCleanlyWithATimedEventPending) {
    EXPECT_EXIT(
        {
            Agent::instance();  // the engine first, as in every node program
            Scheduler::scheduleEvent(std::make_unique<scheduler_interface>(10000), 1, 512);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
