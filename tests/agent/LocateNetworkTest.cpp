// Locate across node processes in a line A-B-C-D, where each node maps only its neighbours:
// the route A learns, the data that then follows it, the answer's path figures, and how far
// a search gets with its hop budget and the relays' trust.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "NodeNetwork.h"

namespace {

constexpr int kLinkInet4Bit = 1 << 2;
constexpr long long kDinUnknown = 10;

unsigned long long number(const std::string& field) { return std::strtoull(field.c_str(), nullptr, 10); }

class LocateOverALine : public ShapedNetworkTest<NetworkShape> {
protected:
    void SetUp() override {
        if (form(GetParam(), 4)) {
            ASSERT_TRUE(net->line());
            ASSERT_TRUE(net->start());
        }
    }

    long long locate(size_t from, size_t target, int timeout, int ttl) {
        std::vector<std::string> reply =
            net->call(from, "locate", target, std::to_string(timeout) + " " + std::to_string(ttl));
        return reply.empty() ? -1000 : std::stoll(reply[0]);
    }

    // The addresses of the channels node i reaches node j through.
    std::vector<std::string> channelsTo(size_t i, size_t j) {
        std::vector<std::string> reply = node(i).process.call("nodemap");
        std::vector<std::string> addresses;
        for (size_t k = 2; k + 2 < reply.size(); k += 3) {
            if (number(reply[k]) == node(j).din) {
                addresses.push_back(reply[k + 2]);
            }
        }
        return addresses;
    }

    std::string address(size_t i) { return node(i).address; }
};

}  // namespace

TEST_P(LocateOverALine, FindsTheFarEndAndDataFollowsTheRoute) {
    EXPECT_TRUE(channelsTo(0, 3).empty());
    ASSERT_EQ(locate(0, 3, 10000, 10), 0);
    EXPECT_EQ(channelsTo(0, 3), std::vector<std::string>{address(1)}) << "D is reached through B";

    std::vector<std::string> path = node(0).process.call("locateresult");
    ASSERT_EQ(path.size(), 6u);
    EXPECT_EQ(number(path[1]), node(3).din);
    EXPECT_EQ(number(path[2]), node(1).din);
    unsigned long long rate = number(path[3]), delay = number(path[4]);
    // The slowest hop gives both figures; a hop of no time counts as one millisecond.
    EXPECT_EQ(rate, 55000 / std::max(delay, 1ull));
    EXPECT_EQ(number(path[5]), static_cast<unsigned long long>(kLinkInet4Bit));

    ASSERT_EQ(net->call(0, "push", 3, "77 a1b2c3d4")[0], "0");
    std::vector<std::string> arrival;
    ASSERT_TRUE(node(3).process.waitEvent("ddoReceived", &arrival, std::chrono::seconds(30)));
    EXPECT_EQ(arrival, (std::vector<std::string>{"4", "77", std::to_string(node(0).din)}));
    EXPECT_EQ(net->call(3, "pull", 0),
              (std::vector<std::string>{"0", "77", std::to_string(node(0).din), "4", "a1b2c3d4"}));
    // The only way there: B had learnt D behind C, and C A behind B.
    EXPECT_EQ(channelsTo(1, 3), std::vector<std::string>{address(2)});
    EXPECT_EQ(channelsTo(2, 0), std::vector<std::string>{address(1)});
}

TEST_P(LocateOverALine, NodeThatDoesNotExistIsNotFound) {
    const unsigned long long nobody = 9ull << 48;
    EXPECT_EQ(node(0).process.code("locate " + std::to_string(nobody) + " 300 10"), kDinUnknown);
    EXPECT_EQ(node(0).process.code("locate 9 300 10"), kDinUnknown);
    std::vector<std::string> known = node(0).process.call("nodes");
    EXPECT_EQ(std::count(known.begin(), known.end(), std::to_string(nobody)), 0);
}

TEST_P(LocateOverALine, RelayThatDoesNotTrustRoutedRequestsEndsTheSearch) {
    ASSERT_EQ(node(1).process.code("accept 3"), 0);
    EXPECT_EQ(locate(0, 3, 500, 10), kDinUnknown);
    ASSERT_EQ(node(1).process.code("accept 7"), 0);
    EXPECT_EQ(locate(0, 3, 10000, 10), 0);
}

INSTANTIATE_TEST_SUITE_P(Networks, LocateOverALine, ::testing::ValuesIn(networkShapes()),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct HopCase {
    size_t target;
    int ttl;
    bool found;
};

void PrintTo(const HopCase& c, std::ostream* out) { *out << "node " << c.target << " with ttl " << c.ttl; }

class LocateHopBudget : public ::testing::TestWithParam<HopCase> {};

}  // namespace

// A node answers for its neighbours, so a search reaches a node k hops away once the node
// before it still gets a hop to spend: a budget of k.
TEST_P(LocateHopBudget, SearchGoesAsFarAsItsHops) {
    NodeNetwork net(4);
    ASSERT_TRUE(sharePrivateNetwork(net) && net.line() && net.start());
    const HopCase& c = GetParam();
    std::string timeout = c.found ? "10000 " : "500 ";
    std::vector<std::string> reply = net.call(0, "locate", c.target, timeout + std::to_string(c.ttl));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(std::stoll(reply[0]), c.found ? 0 : kDinUnknown);
}

INSTANTIATE_TEST_SUITE_P(Line, LocateHopBudget,
                         ::testing::Values(HopCase{2, 1, false}, HopCase{2, 2, true}, HopCase{3, 2, false},
                                           HopCase{3, 3, true}),
                         [](const auto& info) {
                             return "Node" + std::to_string(info.param.target) + "Ttl" + std::to_string(info.param.ttl);
                         });
