// The harness's check of how the processes a test starts end: a node that crashed or a child
// that wrote a sanitizer report must fail the test even when every reply looked right. The
// failures are caught here, so these cases pass exactly when the check does fail.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "support/ChildProcess.h"
#include "support/NodeProcess.h"

namespace {

std::vector<std::string> shell(const std::string& script) { return {"sh", "-c", script}; }

}  // namespace

TEST(ChildEndCheck, NodeEndedBySomeoneElsesSignalFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            NodeProcess node;
            if (node.ready() && node.code("init 1 1") == 0) {
                ::kill(node.pid(), SIGTERM);
            }
        },
        "orvo_node killed by signal 15 (Terminated), expected: exited with status 0");
}

TEST(ChildEndCheck, NodeThatQuitsOrIsKilledByTheTestPasses) {
    NodeProcess quitting;
    ASSERT_TRUE(quitting.ready());
    EXPECT_EQ(quitting.finish(), "");
    NodeProcess killed;
    ASSERT_TRUE(killed.ready());
    killed.kill();
    EXPECT_EQ(killed.finish(), "");
}

TEST(ChildEndCheck, SanitizerReportOnStandardErrorFailsTheTestWhateverTheExitCode) {
    const char* reports[] = {
        "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010",
        "core/Core.cpp:12:5: runtime error: signed integer overflow",
        "WARNING: ThreadSanitizer: data race (pid=7)",
        "==7==ERROR: LeakSanitizer: detected memory leaks",
    };
    for (const char* report : reports) {
        SCOPED_TRACE(report);
        EXPECT_NONFATAL_FAILURE(
            {
                ChildProcess child(shell(std::string("echo 'some diagnostics'; echo '") + report + "' >&2"));
                EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 0);
            },
            report);
    }
    ChildProcess plain(shell("echo 'a plain diagnostic' >&2; exit 3"));
    EXPECT_EQ(plain.waitExit(std::chrono::seconds(10)), 3);  // the test saw it: its own to judge
}
