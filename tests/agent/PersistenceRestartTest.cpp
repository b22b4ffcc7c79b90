// Backups across real process restarts: a node that crashes after a backup comes back with its
// identity, its peers, the objects it had received and not handed out, and the objects it had
// not yet sent, which then reach their node exactly once and in order; and a node killed while
// it writes backups always leaves a backup that restores whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BackupLayout.h"
#include "support/NodeProcess.h"
#include "support/SocketTools.h"

namespace {

constexpr unsigned long long kA = 1ull << 48;
constexpr unsigned long long kB = 2ull << 48;
constexpr unsigned long long kC = 3ull << 48;

std::string din(unsigned long long value) { return std::to_string(value); }
std::string tempPath(const std::string& name) {
    return testing::TempDir() + name + "_" + std::to_string(::getpid());
}

// Two backups hold the same state (the order of the nodes aside).
void expectSameState(const BackupLayout& a, const BackupLayout& b) {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.drivers, b.drivers);
    EXPECT_EQ(a.pool, b.pool);
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    for (const LayoutNode& node : a.nodes) {
        const LayoutNode* other = b.node(node.din);
        ASSERT_NE(other, nullptr) << node.din;
        EXPECT_EQ(node.channels, other->channels);
        EXPECT_EQ(node.waiting, other->waiting);
    }
    EXPECT_EQ(a.queued, b.queued);
    EXPECT_EQ(a.features, b.features);
}

class PersistenceRestart : public ::testing::Test {
protected:
    void TearDown() override {
        for (const std::string& path : files) {
            std::remove(path.c_str());
            std::remove((path + ".tmp").c_str());
        }
    }

    std::vector<std::string> files;
};

TEST_F(PersistenceRestart, QueuedAndReceivedObjectsSurviveACrashAfterTheBackup) {
    int portA = freeLoopbackPort();
    int portB = freeLoopbackPort();
    int portC = freeLoopbackPort();
    std::string backup = tempPath("restart_a");
    std::string again = tempPath("restart_a_again");
    files = {backup, again};

    NodeProcess c;
    ASSERT_TRUE(startLoopbackNode(c, portC, 3));
    ASSERT_EQ(c.code("map " + din(kA) + " 2 " + loopbackAddress(portA)), 0);
    ASSERT_EQ(c.code("perform"), 0);
    {
        NodeProcess a;
        ASSERT_TRUE(startLoopbackNode(a, portA, 1));
        ASSERT_EQ(a.code("map " + din(kC) + " 2 " + loopbackAddress(portC)), 0);
        ASSERT_EQ(a.code("map " + din(kB) + " 2 " + loopbackAddress(portB)), 0);
        // B is away: its objects wait with a growing back-off instead of being given up.
        ASSERT_EQ(a.code("ddopolicy 2"), 0);
        ASSERT_EQ(a.code("option 3 15"), 0);
        ASSERT_EQ(a.code("perform"), 0);
        ASSERT_EQ(c.call("pushseq " + din(kA) + " 7 3"), (std::vector<std::string>{"0", "3"}));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(a.waitEvent("ddoReceived", nullptr, std::chrono::seconds(15))) << a.transcript();
        }
        ASSERT_EQ(a.call("pushseq " + din(kB) + " 9 5"), (std::vector<std::string>{"0", "5"}));
        ASSERT_EQ(a.code("store " + backup), 1) << a.transcript();
        a.kill();
    }

    NodeProcess restarted;
    ASSERT_TRUE(restarted.ready());
    ASSERT_EQ(restarted.code("load " + backup), 1) << restarted.transcript();
    std::vector<std::string> queued = restarted.call("queued");
    std::vector<std::string> expectedQueue = {"0", "5"};
    for (unsigned n = 0; n < 5; ++n) {
        expectedQueue.push_back(din(kB) + ":9:" + sequenceHex(n));
    }
    EXPECT_EQ(queued, expectedQueue);
    EXPECT_EQ(restarted.call("getstatus").at(2), din(kA));
    // A fresh node restored from the backup backs up the very same state.
    ASSERT_EQ(restarted.code("store " + again), 1);
    std::optional<Records> first = recordsOfFile(backup);
    std::optional<Records> second = recordsOfFile(again);
    ASSERT_TRUE(first && second);
    std::optional<BackupLayout> before = decodeBackup(*first);
    std::optional<BackupLayout> after = decodeBackup(*second);
    ASSERT_TRUE(before && after);
    expectSameState(*before, *after);
    ASSERT_EQ(restarted.code("perform"), 0);

    NodeProcess b;
    ASSERT_TRUE(startLoopbackNode(b, portB, 2));
    ASSERT_EQ(b.code("map " + din(kA) + " 2 " + loopbackAddress(portA)), 0);
    ASSERT_EQ(b.code("perform"), 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(b.waitEvent("ddoReceived", nullptr, std::chrono::seconds(40)))
            << "object " << i << "\n--- restarted\n" << restarted.transcript() << "--- b\n" << b.transcript();
    }
    for (unsigned n = 0; n < 5; ++n) {
        EXPECT_EQ(b.call("pull " + din(kA)), (std::vector<std::string>{"0", "9", din(kA), "4", sequenceHex(n)}));
    }
    // Nothing comes twice, even once the sender has had time for its retries.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(b.waitEvent("ddoReceived", nullptr, std::chrono::milliseconds(10)));
    EXPECT_EQ(b.code("pull " + din(kA)), 9);

    for (unsigned n = 0; n < 3; ++n) {
        EXPECT_EQ(restarted.call("pull " + din(kC)), (std::vector<std::string>{"0", "7", din(kC), "4", sequenceHex(n)}));
    }
    EXPECT_EQ(restarted.code("pull " + din(kC)), 9);
}

// Each writer stores backups back to back (a 1 MiB object keeps every one busy on the disk)
// and is killed after a different short delay; whatever the moment, the file then restores
// as one complete backup: the filler and an unbroken run of the objects pushed so far.
TEST_F(PersistenceRestart, AKillWhileABackupIsWrittenLeavesACompleteBackup) {
    std::string backup = tempPath("killed");
    files = {backup};
    const int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            NodeProcess writer;
            ASSERT_TRUE(writer.ready());
            ASSERT_EQ(writer.code("init 1 1"), 0);
            ASSERT_EQ(writer.code("option 1 100000000"), 0);
            ASSERT_EQ(writer.code("map " + din(kB) + " 2 127.0.0.1:1"), 0);
            ASSERT_EQ(writer.code("pushfill " + din(kB) + " 8 1048576 1"), 0);
            ASSERT_EQ(writer.code("storeloop " + backup + " " + din(kB) + " 9"), 1) << writer.transcript();
            std::this_thread::sleep_for(std::chrono::milliseconds((round * 7) % 31));
            writer.kill();
        }
        NodeProcess reader;
        ASSERT_TRUE(reader.ready());
        ASSERT_EQ(reader.code("load " + backup), 1) << reader.transcript();
        std::vector<std::string> queued = reader.call("queued");
        ASSERT_GE(queued.size(), 4u);
        ASSERT_EQ(queued[1], std::to_string(queued.size() - 2));
        EXPECT_EQ(queued[2], din(kB) + ":8:1048576");
        for (size_t i = 3; i < queued.size(); ++i) {
            ASSERT_EQ(queued[i], din(kB) + ":9:" + sequenceHex(static_cast<unsigned>(i - 3)));
        }
    }
}

}  // namespace
