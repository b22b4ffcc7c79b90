// Event dispatch: each event code reaches its handler operation with the arguments cut to
// their types, 1005 always triggers scheduler event 0, and a failing handler stays contained.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/EventDispatch.h"
#include "runtime/Scheduler.h"

namespace {

// Writes each call with its arguments, as received in their declared types.
class RecordingHandler : public IOrvoApiEvent {
public:
    // Each override writes its arguments after the dispatcher has converted them to the declared
    // parameter types, so the expected strings show what that conversion kept.
    void dinAccepted(unsigned long long din) override { record("dinAccepted", {std::to_string(din)}); }
    void ddoReceived(int size, unsigned short typeset, unsigned long long origin) override {
        record("ddoReceived", {std::to_string(size), std::to_string(typeset), std::to_string(origin)});
    }
    void frisbeeReceived(unsigned long long din) override { record("frisbeeReceived", {std::to_string(din)}); }
    void nodeStateReceived(unsigned long long din) override { record("nodeStateReceived", {std::to_string(din)}); }
    void atsSyncCompleted(unsigned long long din) override { record("atsSyncCompleted", {std::to_string(din)}); }
    void frisbeeDperfCompleted(unsigned long long din, unsigned int first, unsigned int second) override {
        record("frisbeeDperfCompleted", {std::to_string(din), std::to_string(first), std::to_string(second)});
    }
    void networkDiscovered(unsigned long long din, unsigned long long sid, link_t link) override {
        // The link is printed through int, as a number rather than by name.
        record("networkDiscovered", {std::to_string(din), std::to_string(sid), std::to_string(static_cast<int>(link))});
    }
    void nodeConnectedToNetwork(unsigned long long sid, unsigned long long din) override {
        record("nodeConnectedToNetwork", {std::to_string(sid), std::to_string(din)});
    }
    void streamInfoReceived(unsigned long long din, stream_type kind, unsigned int value) override {
        record("streamInfoReceived", {std::to_string(din), std::to_string(static_cast<int>(kind)), std::to_string(value)});
    }

    std::vector<std::string> calls;

protected:
    // Virtual so ThrowingHandler can record a call before it throws; the format is name(a,b,c),
    // with no separator before the first argument.
    virtual void record(const std::string& name, const std::vector<std::string>& args) {
        std::string line = name + "(";
        for (size_t i = 0; i < args.size(); ++i) {
            line += (i == 0 ? "" : ",") + args[i];
        }
        calls.push_back(line + ")");
    }
};

// The call is recorded before the throw, so the test can see that the handler was reached even
// though it then failed.
class ThrowingHandler : public RecordingHandler {
protected:
    void record(const std::string& name, const std::vector<std::string>& args) override {
        RecordingHandler::record(name, args);
        throw std::runtime_error("handler broke in " + name);
    }
};

// Stands for the network assignment that waits on a finished clock exchange.
class WaitingStep : public scheduler_interface {
public:
    // Counts its runs through the referenced int, so a test sees whether scheduler event 0 fired.
    explicit WaitingStep(int& runs) : scheduler_interface(0), runs_(runs) {}
    void function() override { ++runs_; }

private:
    int& runs_;
};

class EventDispatchTest : public ::testing::Test {
protected:
    // Each test starts with one WaitingStep scheduled under event 0, and TearDown clears the
    // static Scheduler so no step is left for the next test.
    void SetUp() override { Scheduler::scheduleEvent(std::make_unique<WaitingStep>(stepRuns), 0, 1024); }
    void TearDown() override { Scheduler::clear(); }

    int stepRuns = 0;
};

// High bits that must disappear wherever an argument is cut to 32 bits or fewer.
constexpr unsigned long long kHigh = 0xABCD000000000000ull;

TEST_F(EventDispatchTest, EachCodeReachesItsOperationWithTruncatedArguments) {
    struct Case {
        int code;
        unsigned long long a, b, c;
        std::string expected;
    };
    // Worked cuts: kHigh | 0xFFFFFFF6 as int gives -10, 0x7777002A as unsigned short gives 42, and
    // 0x102 as stream_type keeps 2; the 64-bit identities of 1002, 1007 and 1008 pass whole, and
    // 1008 hands a over as sid and b as din.
    const Case cases[] = {
        {1001, 10, 42, 0x1234, "ddoReceived(10,42,4660)"},
        {1001, kHigh | 0xFFFFFFF6u, 0x7777002Au, 18446744073709551615ull, "ddoReceived(-10,42,18446744073709551615)"},
        {1002, 18446744073709551615ull, 1, 2, "dinAccepted(18446744073709551615)"},
        {1003, 77, 1, 2, "frisbeeReceived(77)"},
        {1004, 78, 1, 2, "nodeStateReceived(78)"},
        {1005, 79, 1, 2, "atsSyncCompleted(79)"},
        {1006, 80, kHigh | 7u, kHigh | 0xFFFFFFFFu, "frisbeeDperfCompleted(80,7,4294967295)"},
        {1007, 81, kHigh | 5u, kHigh | 2u, "networkDiscovered(81," + std::to_string(kHigh | 5u) + ",2)"},
        {1008, 0x1000000000000001ull, 82, 3, "nodeConnectedToNetwork(1152921504606846977,82)"},
        {1009, 83, kHigh | 0x102u, kHigh | 9u, "streamInfoReceived(83,2,9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        RecordingHandler handler;
        // Every known code returns 0, and each handler sees exactly one call.
        EXPECT_EQ(dispatchOrvoEvent(&handler, c.code, c.a, c.b, c.c), 0);
        EXPECT_EQ(handler.calls, std::vector<std::string>({c.expected}));
    }
}

TEST_F(EventDispatchTest, UnknownCodesCallNothing) {
    RecordingHandler handler;
    // Codes just outside 1001 to 1009 and a negative 1005 call no operation and do not trigger the
    // step either.
    for (int code : {0, 1000, 1010, -1005}) {
        EXPECT_EQ(dispatchOrvoEvent(&handler, code, 1, 2, 3), 0);
    }
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_EQ(stepRuns, 0);
}

TEST_F(EventDispatchTest, SyncCompletedTriggersSchedulerEventZeroOnlyForItsCode) {
    RecordingHandler handler;
    for (int code = 1001; code <= 1009; ++code) {
        if (code != 1005) {
            dispatchOrvoEvent(&handler, code, 1, 2, 3);
        }
    }
    EXPECT_EQ(stepRuns, 0);
    dispatchOrvoEvent(&handler, 1005, 1, 2, 3);
    EXPECT_EQ(stepRuns, 1);
    // Triggering runs the step once and removes it from the scheduler.
    EXPECT_EQ(Scheduler::count(), 0u);
}

TEST_F(EventDispatchTest, SyncCompletedWithoutHandlerStillTriggersSchedulerEventZero) {
    // A null handler is skipped, but 1005 still triggers the scheduler step.
    EXPECT_EQ(dispatchOrvoEvent(nullptr, 1005, 1, 2, 3), 0);
    EXPECT_EQ(stepRuns, 1);
}

TEST_F(EventDispatchTest, ThrowingHandlerIsReportedAndContained) {
    ThrowingHandler handler;
    testing::internal::CaptureStderr();
    // The exception is caught inside dispatch and printed to stderr with an "Event handler error:
    // " prefix; dispatch still returns 0, and for 1005 the step still runs.
    EXPECT_EQ(dispatchOrvoEvent(&handler, 1005, 5, 0, 0), 0);
    EXPECT_EQ(dispatchOrvoEvent(&handler, 1002, 6, 0, 0), 0);
    std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(handler.calls, std::vector<std::string>({"atsSyncCompleted(5)", "dinAccepted(6)"}));
    EXPECT_EQ(stepRuns, 1);
    EXPECT_EQ(errors,
              "Event handler error: handler broke in atsSyncCompleted\n"
              "Event handler error: handler broke in dinAccepted\n");
}

}  // namespace
