// Fetch-all across node processes where some node hears the request twice (a ring and a
// mesh of five): every other node is listed exactly once, nodes of another network are
// not, and a request about another network gets no answer at all.
#include <gtest/gtest.h>

#include <algorithm>

#include "NodeNetwork.h"

namespace {

constexpr unsigned long long kNetwork = 1;

enum class Topology { Ring, Mesh };

struct FetchCase {
    NetworkShape shape;
    Topology topology;
};

void PrintTo(const FetchCase& c, std::ostream* out) {
    *out << c.shape.name << (c.topology == Topology::Ring ? " ring" : " mesh");
}

class FetchAllOverANetwork : public ::testing::TestWithParam<FetchCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(GetParam().shape.form(net));
        ASSERT_TRUE(GetParam().topology == Topology::Ring ? net.ring() : net.mesh());
        ASSERT_TRUE(net.start());
    }

    NodeNetwork net{5};
};

std::vector<unsigned long long> sorted(std::vector<unsigned long long> dins) {
    std::sort(dins.begin(), dins.end());
    return dins;
}

std::vector<FetchCase> fetchCases() {
    std::vector<FetchCase> cases;
    for (const NetworkShape& shape : networkShapes()) {
        cases.push_back({shape, Topology::Ring});
        cases.push_back({shape, Topology::Mesh});
    }
    return cases;
}

}  // namespace

TEST_P(FetchAllOverANetwork, ListsEveryOtherNodeOnce) {
    for (size_t asker : {0, 2}) {
        std::vector<unsigned long long> listed = net.allNodes(asker, kNetwork);
        EXPECT_EQ(sorted(listed), sorted(net.dinsExcept(asker))) << "asked by node " << asker;
    }
}

TEST_P(FetchAllOverANetwork, RequestAboutAnotherNetworkIsIgnored) {
    EXPECT_TRUE(net.allNodes(0, kNetwork + 1).empty());
}

INSTANTIATE_TEST_SUITE_P(Networks, FetchAllOverANetwork, ::testing::ValuesIn(fetchCases()), [](const auto& info) {
    return std::string(info.param.shape.name) + (info.param.topology == Topology::Ring ? "Ring" : "Mesh");
});

TEST(FetchAllAcrossNetworks, NodeOfAnotherNetworkIsNotListedNorPassesTheRequestOn) {
    // A line 1-2-3-4 in which node 3 belongs to network 2: it answers nothing and passes
    // nothing on, so node 4 stays out of reach.
    NodeNetwork net(4);
    ASSERT_TRUE(sharePrivateNetwork(net));
    ASSERT_EQ(net[2].process.code("init 2 3"), 0);
    ASSERT_TRUE(net.line() && net.start());
    EXPECT_EQ(net.allNodes(0, kNetwork), std::vector<unsigned long long>{net[1].din});
}

TEST(FetchAllAlone, NodeThatKnowsNoOtherNodeGetsAnEmptyList) {
    NodeNetwork net(1);
    ASSERT_TRUE(sharePrivateNetwork(net) && net.start());
    ASSERT_EQ(net[0].process.code("option 8 200"), 0);
    EXPECT_TRUE(net.allNodes(0, kNetwork).empty());
}
