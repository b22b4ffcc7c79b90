// A node process whose channel diagnostics (a channel opened to a live node, a refused
// connection with its error on standard error) go to the standard streams by default, to the
// application's sink when one is installed, and nowhere when silenced: the same texts each
// time, byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "api/OrvoAPI.h"
#include "messages/DDO.h"
#include "support/NodeProcess.h"
#include "support/SocketTools.h"

namespace {

constexpr int kLinkInet4 = 2;
constexpr unsigned long long kB = 2ull << 48;
// Nodes mapped to ports nobody listens on, one per round: a node that could not be reached is
// not tried again while its clock exchange is pending.
constexpr int kRefused = 4;

unsigned long long refusedDin(int round) { return static_cast<unsigned long long>(3 + round) << 48; }

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string fromHex(const std::string& hex) {
    std::string text;
    for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
        text.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return text;
}

// The library's own lines (neither replies nor events) in a transcript, from an offset on.
std::vector<std::string> libraryLines(const std::string& transcript, size_t from) {
    std::vector<std::string> lines;
    size_t at = from;
    size_t end;
    while ((end = transcript.find('\n', at)) != std::string::npos) {
        std::string line = transcript.substr(at, end - at);
        if (line.rfind("@", 0) != 0) {
            lines.push_back(line + "\n");
        }
        at = end + 1;
    }
    return lines;
}

class LogRoutingNodes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.ready() && b.ready());
        ASSERT_EQ(b.code("driver " + std::to_string(kLinkInet4) + " " + loopback(portB)), 0);
        ASSERT_EQ(b.code("init 1 2"), 0);
        ASSERT_EQ(b.code("perform"), 0);
        ASSERT_EQ(a.code("driver " + std::to_string(kLinkInet4) + " " + loopback(freeLoopbackPort())), 0);
        ASSERT_EQ(a.code("init 1 1"), 0);
        ASSERT_EQ(a.code("map " + std::to_string(kB) + " 2 " + loopback(portB)), 0);
        for (int round = 0; round < kRefused; ++round) {
            refusedPorts.push_back(freeLoopbackPort());
            ASSERT_EQ(a.code("map " + std::to_string(refusedDin(round)) + " 2 " + loopback(refusedPorts.back())), 0);
        }
        ASSERT_EQ(a.code("perform"), 0);
    }

    void TearDown() override {
        if (HasFailure()) {
            std::printf("--- node A\n%s", a.transcript().c_str());
        }
    }

    // What A printed while it pinged din (the ping sends at once, on the command's thread).
    std::vector<std::string> printedByPing(unsigned long long din) {
        size_t from = a.transcript().size();
        a.call("ping " + std::to_string(din));
        return libraryLines(a.transcript(), from);
    }

    // What opening a channel prints: every channel of the pool, then the driver count.
    std::vector<std::string> channelListing() const {
        std::vector<std::string> lines = {"Channel index 0: mapped 1, link 1, address URI orvo:\n",
                                          "Channel index 1: mapped 1, link 2, address URI " + loopback(portB) + "\n"};
        for (int round = 0; round < kRefused; ++round) {
            lines.push_back("Channel index " + std::to_string(2 + round) + ": mapped 1, link 2, address URI " +
                            loopback(refusedPorts[static_cast<size_t>(round)]) + "\n");
        }
        lines.push_back("Driver counter: 1\n");
        return lines;
    }

    // What a refused connection prints in round: the listing, the system's error (on standard
    // error) and the failure.
    std::vector<std::string> refusedTexts(int round) const {
        std::vector<std::string> lines = channelListing();
        lines.push_back(std::string("connect: ") + std::strerror(ECONNREFUSED) + "\n");
        lines.push_back("Failed to open channel for DIN " + std::to_string(refusedDin(round)) + " on channel index " +
                        std::to_string(2 + round) + "\n");
        return lines;
    }

    int portB = freeLoopbackPort();
    std::vector<int> refusedPorts;
    NodeProcess a{"", true};
    NodeProcess b;
};

TEST_F(LogRoutingNodes, ChannelDiagnosticsGoToTheStreamsToASinkOrNowhere) {
    EXPECT_EQ(printedByPing(kB), channelListing());
    EXPECT_EQ(printedByPing(refusedDin(0)), refusedTexts(0));

    // A sink gets the same texts, each whole with its kind (errors are what went to standard
    // error), and the process prints none of them.
    ASSERT_EQ(a.code("log capture"), 0);
    EXPECT_EQ(printedByPing(refusedDin(1)), std::vector<std::string>());
    std::vector<std::string> captured;
    std::vector<std::string> fields;
    while (a.waitEvent("log", &fields, std::chrono::milliseconds(200))) {
        ASSERT_EQ(fields.size(), 2u);
        std::string text = fromHex(fields[1]);
        EXPECT_EQ(fields[0], text.rfind("connect: ", 0) == 0 ? "1" : "0") << text;
        captured.push_back(text);
    }
    EXPECT_EQ(captured, refusedTexts(1));

    ASSERT_EQ(a.code("log silent"), 0);
    EXPECT_EQ(printedByPing(refusedDin(2)), std::vector<std::string>());
    EXPECT_FALSE(a.waitEvent("log", nullptr, std::chrono::milliseconds(200)));

    ASSERT_EQ(a.code("log default"), 0);
    EXPECT_EQ(printedByPing(refusedDin(3)), refusedTexts(3));
}

// The engine's core thread prints while the application replaces its sink over and over: every
// text reaches one of the sinks whole, and none is used once gone (the sanitizer build checks
// the sinks' own state).
TEST(LogRoutingEngine, SinksReplacedWhileTheCoreThreadPrints) {
    constexpr int kNodes = 3;  // one a pass, passes further apart after each failure
    OrvoAPI api;
    ASSERT_EQ(api.enableDriver(_LINK_INET4, loopback(freeLoopbackPort()).c_str()), ERROR_NONE);
    ASSERT_EQ(api.doInit(1, 1), ERROR_NONE);
    for (int round = 0; round < kNodes; ++round) {
        ASSERT_EQ(api.map(refusedDin(round), _LINK_INET4, loopback(freeLoopbackPort()).c_str()), ERROR_NONE);
    }
    std::atomic<int> failures{0};
    std::atomic<int> broken{0};
    auto makeSink = [&failures, &broken](int generation) {
        auto owned = std::make_shared<int>(generation);
        return [owned, &failures, &broken](orvo_log_kind_t, const char* text) {
            std::string line(text);
            if (*owned < 0 || line.empty() || line.find('\n') != line.size() - 1) {
                broken.fetch_add(1);
            }
            if (line.rfind("Failed to open channel for DIN ", 0) == 0) {
                failures.fetch_add(1);
            }
        };
    };
    setOrvoLogSink(makeSink(0));
    ASSERT_EQ(api.doPerform(PERFORM_CORE_THREAD), ERROR_NONE);
    unsigned char byte = 7;
    for (int round = 0; round < kNodes; ++round) {
        DDO ddo(42);
        ddo.setPayload(&byte, 1);
        ASSERT_EQ(api.push(refusedDin(round), &ddo), ERROR_NONE);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int generation = 1;
    while (failures.load() < kNodes && std::chrono::steady_clock::now() < deadline) {
        setOrvoLogSink(makeSink(generation++));
        std::this_thread::yield();
    }
    api.doEnd();
    setOrvoLogSink(orvo_log_sink_t());
    EXPECT_GE(failures.load(), kNodes);
    EXPECT_EQ(broken.load(), 0);
}

}  // namespace
