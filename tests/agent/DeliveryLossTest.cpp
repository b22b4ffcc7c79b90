// No silent loss, with real node processes: every object a node accepts is in the end either
// delivered or reported to the application as given up (never both, never neither), and the
// delivery statistics agree with what was delivered and reported.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/orvo_types.h"
#include "support/NodeProcess.h"
#include "support/SocketTools.h"

namespace {

constexpr unsigned long long kA = 1ull << 48;
constexpr unsigned long long kB = 2ull << 48;
constexpr unsigned long long kC = 3ull << 48;
constexpr int kTypeset = 9;

std::string din(unsigned long long value) { return std::to_string(value); }

// Pushes objects first.. to the node; the payloads it accepted.
std::vector<std::string> pushRange(NodeProcess& node, unsigned long long to, unsigned first, unsigned count) {
    std::vector<std::string> reply = node.call("pushrange " + din(to) + " " + std::to_string(kTypeset) + " " +
                                               std::to_string(first) + " " + std::to_string(count));
    std::vector<std::string> accepted;
    unsigned taken = reply.size() == 2 ? static_cast<unsigned>(std::stoul(reply[1])) : 0;
    for (unsigned n = first; n < first + taken; ++n) {
        accepted.push_back(sequenceHex(n));
    }
    return accepted;
}

struct Statistics {
    unsigned long long sent, givenUp, retriesExhausted, nodeRemoved, engineStopped, connectionLost, networkLeft;
};

Statistics statistics(NodeProcess& node) {
    std::vector<std::string> f = node.call("deliverystats");
    EXPECT_EQ(f.size(), 8u);
    if (f.size() != 8) {
        return {};
    }
    auto n = [&](size_t i) { return std::stoull(f[i]); };
    return {n(1), n(2), n(3), n(4), n(5), n(6), n(7)};
}

// Payload -> reason of every loss the node reported so far (taken from its events).
void takeLosses(NodeProcess& node, unsigned long long to, std::map<std::string, std::vector<int>>& losses) {
    std::vector<std::string> fields;
    while (node.waitEvent("deliveryFailed", &fields, std::chrono::milliseconds(1))) {
        ASSERT_EQ(fields.size(), 4u);
        EXPECT_EQ(fields[0], din(to));
        EXPECT_EQ(fields[1], std::to_string(kTypeset));
        losses[fields[3]].push_back(std::stoi(fields[2]));
    }
}

// Pulls everything that has arrived from the node; payload -> how often it arrived.
void takeArrivals(NodeProcess& node, unsigned long long from, std::map<std::string, int>& arrivals) {
    for (;;) {
        std::vector<std::string> pulled = node.call("pull " + din(from));
        if (pulled.size() != 5 || pulled[0] != "0") {
            return;
        }
        ++arrivals[pulled[4]];
    }
}

size_t total(const std::map<std::string, int>& arrivals) {
    size_t n = 0;
    for (const auto& entry : arrivals) {
        n += static_cast<size_t>(entry.second);
    }
    return n;
}

template <typename Done>
bool waitFor(Done done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool startReceiver(NodeProcess& b, int portA, int portB) {
    return startLoopbackNode(b, portB, 2) && b.code("quiet") == 0 && b.code("map " + din(kA) + " 2 " + loopbackAddress(portA)) == 0 &&
           b.code("perform") == 0;
}

// A pushes objects to B in steps while B runs, after B was killed (once A has seen its
// connections go) and while B starts again. Each object arrives once or is reported once.
void killAndRestartWhilePushing(int policy) {
    int portA = freeLoopbackPort();
    int portB = freeLoopbackPort();
    NodeProcess a;
    ASSERT_TRUE(startLoopbackNode(a, portA, 1));
    ASSERT_EQ(a.code("map " + din(kB) + " 2 " + loopbackAddress(portB)), 0);
    ASSERT_EQ(a.code("ddopolicy " + std::to_string(policy)), 0);
    ASSERT_EQ(a.code("option 1 1000000"), 0);  // room for every object in the transmit budget
    ASSERT_EQ(a.code("lossreport"), 0);
    ASSERT_EQ(a.code("perform"), 0);

    std::vector<std::string> accepted;
    std::map<std::string, int> arrivals;
    auto pushInSteps = [&](unsigned first, unsigned count) {
        for (unsigned n = first; n < first + count; n += 10) {
            for (const std::string& payload : pushRange(a, kB, n, 10)) {
                accepted.push_back(payload);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    };
    {
        auto b = std::make_unique<NodeProcess>();
        ASSERT_TRUE(startReceiver(*b, portA, portB));
        pushInSteps(0, 30);
        ASSERT_TRUE(waitFor([&] {
            takeArrivals(*b, kA, arrivals);
            return total(arrivals) == accepted.size();
        }, std::chrono::seconds(40))) << a.transcript();
        // Killed with nothing in flight, and pushed to again only once the sender has seen its
        // connections go: what the kernel took for a dead peer could not be accounted for.
        b->kill();
        ASSERT_TRUE(waitFor([&] { return a.call("openchannels " + din(kB)) == std::vector<std::string>{"0", "0"}; },
                            std::chrono::seconds(10)));
    }
    pushInSteps(30, 60);  // while the peer is down
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    NodeProcess b;
    ASSERT_TRUE(startReceiver(b, portA, portB));
    pushInSteps(90, 40);  // while it comes back and after

    std::map<std::string, std::vector<int>> losses;
    Statistics s{};
    ASSERT_TRUE(waitFor([&] {
        takeLosses(a, kB, losses);
        takeArrivals(b, kA, arrivals);
        s = statistics(a);
        return a.call("queued") == std::vector<std::string>{"0", "0"} && s.sent + s.givenUp == accepted.size() &&
               total(arrivals) == s.sent && losses.size() == s.givenUp;
    }, std::chrono::seconds(60))) << "sent " << s.sent << " given up " << s.givenUp << " arrived " << total(arrivals)
                                  << " reported " << losses.size() << " accepted " << accepted.size();

    ASSERT_EQ(accepted.size(), 130u);
    for (const std::string& payload : accepted) {
        int arrived = arrivals.count(payload) ? arrivals[payload] : 0;
        size_t reported = losses.count(payload) ? losses[payload].size() : 0;
        EXPECT_EQ(arrived + reported, 1u) << payload << " arrived " << arrived << " reported " << reported;
    }
    EXPECT_EQ(total(arrivals) + losses.size(), accepted.size());
    EXPECT_EQ(s.givenUp, s.retriesExhausted + s.connectionLost);
    size_t lateArrivals = total(arrivals) - 30;
    if (policy == ddo_policy_skip_on_failure) {
        // One try each: what was tried while B was down is given up.
        EXPECT_GT(s.givenUp, 0u);
    } else {
        // Tried again until B is back: what was pushed meanwhile arrives late.
        EXPECT_GE(lateArrivals, 60u);
    }
    EXPECT_GT(lateArrivals, 0u) << "objects pushed once B was back";
    unsigned long long retries = 0;
    unsigned long long connections = 0;
    for (const auto& loss : losses) {
        for (int reason : loss.second) {
            retries += reason == 1 ? 1 : 0;
            connections += reason == 4 ? 1 : 0;
        }
    }
    EXPECT_EQ(retries, s.retriesExhausted);
    EXPECT_EQ(connections, s.connectionLost);
}

}  // namespace

TEST(DeliveryLoss, PeerKilledAndRestartedWhileObjectsArePushedLosesNoneSilently) {
    for (int policy : {ddo_policy_skip_on_failure, ddo_policy_retry_on_failure}) {
        SCOPED_TRACE("ddo policy " + std::to_string(policy));
        killAndRestartWhilePushing(policy);
    }
}

// Objects waiting in the queue when the engine gives them up: each is reported once, with its
// payload and the reason, and counted under that reason.
TEST(DeliveryLoss, QueuedObjectsGivenUpAreReportedWithTheirReason) {
    struct Case {
        const char* name;
        std::vector<std::string> before;  // commands before the pushes
        std::vector<std::string> after;   // the command that gives them up
        int reason;
    };
    const std::vector<Case> cases = {
        {"engine stopped", {}, {"end"}, 3},
        {"node removed", {}, {"remove " + din(kC)}, 2},
        {"network left", {}, {"unbind"}, 5},
        // In a formed network no clock exchange holds the objects back first.
        {"retries spent", {"netmode", "ddopolicy 1", "option 3 3"}, {"perform"}, 1},
        {"single try failed", {"netmode"}, {"perform"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeProcess a;
        ASSERT_TRUE(startLoopbackNode(a, freeLoopbackPort(), 1));
        // Nobody listens there: nothing can leave.
        ASSERT_EQ(a.code("map " + din(kC) + " 2 " + loopbackAddress(freeLoopbackPort())), 0);
        ASSERT_EQ(a.code("lossreport"), 0);
        for (const std::string& command : c.before) {
            ASSERT_EQ(a.code(command), 0) << command;
        }
        std::vector<std::string> accepted = pushRange(a, kC, 40, 4);
        ASSERT_EQ(accepted.size(), 4u);
        for (const std::string& command : c.after) {
            ASSERT_EQ(a.code(command), 0) << command;
        }
        std::map<std::string, std::vector<int>> losses;
        ASSERT_TRUE(waitFor([&] {
            takeLosses(a, kC, losses);
            return losses.size() == accepted.size();
        }, std::chrono::seconds(20))) << a.transcript();
        for (const std::string& payload : accepted) {
            EXPECT_EQ(losses[payload], std::vector<int>{c.reason}) << payload;
        }
        Statistics s = statistics(a);
        EXPECT_EQ(s.sent, 0u);
        EXPECT_EQ(s.givenUp, 4u);
        unsigned long long byReason[] = {s.retriesExhausted, s.nodeRemoved, s.engineStopped, s.connectionLost,
                                         s.networkLeft};
        for (int reason = 1; reason <= 5; ++reason) {
            EXPECT_EQ(byReason[reason - 1], reason == c.reason ? 4u : 0u) << "reason " << reason;
        }
        EXPECT_EQ(a.call("queued"), (std::vector<std::string>{"0", "0"}));
        // Nothing is reported twice.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(a.waitEvent("deliveryFailed", nullptr, std::chrono::milliseconds(10)));
    }
}
