// Fetch-all across node processes where some node hears the request twice (a ring and a
// mesh of five), on every way of forming the network: every other node is listed exactly
// once, in the order the answers came; nodes of another network are not listed, and a request
// about another network gets no answer at all; the routes the answers leave carry data.
#include <gtest/gtest.h>

#include <algorithm>

#include "NodeNetwork.h"
#include "support/SocketTools.h"

namespace {

constexpr unsigned long long kOtherNetwork = kSharedNetwork + 1;

enum class Topology { Ring, Mesh };

struct FetchCase {
    NetworkShape shape;
    Topology topology;
};

void PrintTo(const FetchCase& c, std::ostream* out) {
    *out << c.shape.name << (c.topology == Topology::Ring ? " ring" : " mesh");
}

class FetchAllOverANetwork : public ShapedNetworkTest<FetchCase> {
protected:
    void SetUp() override {
        if (form(GetParam().shape, 5)) {
            ASSERT_TRUE(GetParam().topology == Topology::Ring ? net->ring() : net->mesh());
            ASSERT_TRUE(net->start());
        }
    }
};

std::vector<unsigned long long> sorted(std::vector<unsigned long long> dins) {
    std::sort(dins.begin(), dins.end());
    return dins;
}

bool contains(const std::vector<unsigned long long>& dins, unsigned long long din) {
    return std::find(dins.begin(), dins.end(), din) != dins.end();
}

std::vector<FetchCase> fetchCases() {
    std::vector<FetchCase> cases;
    for (const NetworkShape& shape : networkShapes()) {
        cases.push_back({shape, Topology::Ring});
        cases.push_back({shape, Topology::Mesh});
    }
    return cases;
}

std::string shapeName(const ::testing::TestParamInfo<NetworkShape>& info) { return info.param.name; }

}  // namespace

TEST_P(FetchAllOverANetwork, ListsEveryOtherNodeOnce) {
    for (size_t asker : {0, 2}) {
        std::vector<unsigned long long> listed = net->allNodes(asker, kSharedNetwork);
        EXPECT_EQ(sorted(listed), sorted(net->dinsExcept(asker))) << "asked by node " << asker;
    }
}

TEST_P(FetchAllOverANetwork, RequestAboutAnotherNetworkIsIgnored) {
    EXPECT_TRUE(net->allNodes(0, kOtherNetwork).empty());
}

INSTANTIATE_TEST_SUITE_P(Networks, FetchAllOverANetwork, ::testing::ValuesIn(fetchCases()), [](const auto& info) {
    return std::string(info.param.shape.name) + (info.param.topology == Topology::Ring ? "Ring" : "Mesh");
});

namespace {

// A ring 0-1-2-3-4-0 of five.
class FetchAllOverARing : public ShapedNetworkTest<NetworkShape> {
protected:
    void SetUp() override {
        if (form(GetParam(), 5)) {
            ASSERT_TRUE(net->ring() && net->start());
        }
    }

    std::string din(size_t i) { return std::to_string(node(i).din); }
};

}  // namespace

TEST_P(FetchAllOverARing, ListsTheNodesInTheOrderTheirAnswersCame) {
    // Node 0 asks while 1, 2 and 3 are held stopped: 4 answers first and passes the request
    // on the long way round, where 3 and then 2 answer behind it over the same links. 1 heard
    // the request first of all, and again from 2, but is let go only once 2's answer has come
    // (0 has learnt where 2 lies from it), so its answer comes last.
    for (size_t i : {1, 2, 3}) {
        ASSERT_TRUE(node(i).process.pause());
    }
    ASSERT_EQ(node(0).process.code("option 8 5000"), 0);  // room for the held nodes' turns
    ASSERT_EQ(node(0).process.code("allnodesasync " + std::to_string(kSharedNetwork << 48)), 0);
    ASSERT_TRUE(node(3).process.resume() && node(2).process.resume());
    EXPECT_TRUE(waitUntil([&] { return contains(net->known(0), node(2).din); }, std::chrono::seconds(30)))
        << node(0).process.transcript();
    ASSERT_TRUE(node(1).process.resume());

    std::vector<std::string> listed;
    ASSERT_TRUE(node(0).process.waitEvent("allNodes", &listed, std::chrono::seconds(60)));
    EXPECT_EQ(listed, (std::vector<std::string>{"4", din(4), din(3), din(2), din(1)}));
}

TEST_P(FetchAllOverARing, DataFollowsTheRoutesTheAnswersLeft) {
    ASSERT_EQ(sorted(net->allNodes(0, kSharedNetwork)), sorted(net->dinsExcept(0)));
    // Node 2 lies two hops away either way round: whichever neighbour it is reached through
    // forwards the data.
    ASSERT_EQ(net->call(0, "push", 2, "41 0a0b")[0], "0");
    std::vector<std::string> arrival;
    ASSERT_TRUE(node(2).process.waitEvent("ddoReceived", &arrival, std::chrono::seconds(30)))
        << node(2).process.transcript();
    EXPECT_EQ(arrival, (std::vector<std::string>{"2", "41", din(0)}));
    EXPECT_EQ(net->call(2, "pull", 0), (std::vector<std::string>{"0", "41", din(0), "2", "0a0b"}));

    ASSERT_EQ(net->call(2, "push", 0, "42 0c")[0], "0");
    ASSERT_TRUE(node(0).process.waitEvent("ddoReceived", &arrival, std::chrono::seconds(30)))
        << node(0).process.transcript();
    EXPECT_EQ(arrival, (std::vector<std::string>{"1", "42", din(2)}));
    EXPECT_EQ(net->call(0, "pull", 2), (std::vector<std::string>{"0", "42", din(2), "1", "0c"}));
}

INSTANTIATE_TEST_SUITE_P(Networks, FetchAllOverARing, ::testing::ValuesIn(networkShapes()), shapeName);

namespace {

class FetchAllAcrossNetworks : public ShapedNetworkTest<NetworkShape> {
protected:
    void SetUp() override { form(GetParam(), 4); }
};

class FetchAllAlone : public ShapedNetworkTest<NetworkShape> {
protected:
    void SetUp() override { form(GetParam(), 2); }
};

}  // namespace

TEST_P(FetchAllAcrossNetworks, NodeOfAnotherNetworkIsNotListedNorPassesTheRequestOn) {
    // A line 0-1-2-3 in which node 2 belongs to another network: it answers nothing and passes
    // nothing on, so node 3 stays out of reach.
    ASSERT_TRUE(GetParam().moveToNetwork(*net, 2, kOtherNetwork));
    ASSERT_TRUE(net->line() && net->start());
    EXPECT_EQ(net->allNodes(0, kSharedNetwork), std::vector<unsigned long long>{node(1).din});
}

TEST_P(FetchAllAlone, NodeThatKnowsNoOtherNodeGetsAnEmptyList) {
    // A member of the network that has forgotten every other node.
    ASSERT_TRUE(net->connect({}) && net->start());
    ASSERT_TRUE(net->known(1).empty());
    ASSERT_EQ(node(1).process.code("option 8 200"), 0);
    EXPECT_TRUE(net->allNodes(1, kSharedNetwork).empty());
}

INSTANTIATE_TEST_SUITE_P(Networks, FetchAllAcrossNetworks, ::testing::ValuesIn(networkShapes()), shapeName);
INSTANTIATE_TEST_SUITE_P(Networks, FetchAllAlone, ::testing::ValuesIn(networkShapes()), shapeName);
