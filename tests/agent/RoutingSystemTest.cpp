// System test: ten node processes in a line, each mapping only its neighbours. Fetch-all
// from one end reaches as far as its hop budget; locate finds the other end nine hops away
// and data follows; fetch-all from the middle lists everyone. Each step prints its time.
#include <gtest/gtest.h>

#include <algorithm>

#include "NodeNetwork.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kNodes = 10;
constexpr unsigned long long kNetwork = 1;
constexpr size_t kFetchReach = 5;  // the hop budget of a fetch-all request

std::vector<unsigned long long> sorted(std::vector<unsigned long long> dins) {
    std::sort(dins.begin(), dins.end());
    return dins;
}

}  // namespace

TEST(RoutingSystem, TenNodesInALine) {
    Clock::time_point started = Clock::now();
    NodeNetwork net(kNodes);
    ASSERT_TRUE(sharePrivateNetwork(net) && net.line() && net.start());
    reportDuration("starting ten nodes", Clock::now() - started);

    started = Clock::now();
    std::vector<unsigned long long> nearEnd = net.allNodes(0, kNetwork);
    reportDuration("fetch-all from one end", Clock::now() - started);
    std::vector<unsigned long long> reachable;
    for (size_t i = 1; i <= kFetchReach; ++i) {
        reachable.push_back(net[i].din);
    }
    EXPECT_EQ(sorted(nearEnd), reachable);

    started = Clock::now();
    std::vector<std::string> located = net.call(0, "locate", kNodes - 1, "30000 10");
    reportDuration("locate nine hops away", Clock::now() - started);
    ASSERT_EQ(located, std::vector<std::string>{"0"});

    started = Clock::now();
    ASSERT_EQ(net.call(0, "push", kNodes - 1, "9 0a0b0c")[0], "0");
    std::vector<std::string> arrival;
    ASSERT_TRUE(net[kNodes - 1].process.waitEvent("ddoReceived", &arrival, std::chrono::seconds(60)));
    reportDuration("first data object end to end (with clock exchange)", Clock::now() - started);
    EXPECT_EQ(arrival, (std::vector<std::string>{"3", "9", std::to_string(net[0].din)}));

    started = Clock::now();
    std::vector<unsigned long long> fromMiddle = net.allNodes(kNodes / 2 - 1, kNetwork);
    reportDuration("fetch-all from the middle", Clock::now() - started);
    EXPECT_EQ(sorted(fromMiddle), net.dinsExcept(kNodes / 2 - 1));
}
