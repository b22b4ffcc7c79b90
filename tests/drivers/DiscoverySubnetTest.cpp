// Discovery between node processes on one bridged test subnet (198.51.100.0/24): requests,
// answers and join requests travel as real broadcasts from namespace to namespace.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/NetNamespace.h"
#include "support/NodeProcess.h"
#include "support/SocketTools.h"
#include "support/SubnetNode.h"

namespace {

using Fields = std::vector<std::string>;

constexpr int kInet4 = 2;  // _LINK_INET4 as the harness prints it

std::string full(unsigned long long userPart) { return std::to_string(userPart << 48); }

bool isDiscoveryEvent(const std::string& event) { return event.rfind("networkDiscovered", 0) == 0; }

size_t discoveryEvents(NodeProcess& node) {
    size_t count = 0;
    for (const std::string& event : node.pendingEvents()) {
        count += isDiscoveryEvent(event) ? 1 : 0;
    }
    return count;
}

class DiscoveryAcrossSubnet : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason = TestSubnet::unsupportedReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        subnet = std::make_unique<TestSubnet>(3);
        ASSERT_TRUE(subnet->ready());
    }

    // A node on host `host` with the identity's user parts and that discovery state, its
    // engine running on its own threads unless asked otherwise; null when any step failed.
    std::unique_ptr<NodeProcess> startNode(int host, unsigned sid, unsigned din, int discoveryState,
                                           bool perform = true) {
        return startSubnetNode(*subnet, host, sid, din, discoveryState, perform);
    }

    std::unique_ptr<TestSubnet> subnet;
};

TEST_F(DiscoveryAcrossSubnet, OnlyNodesWithANetworkAnswerAndNoNodeAnswersItself) {
    auto asker = startNode(0, 7, 1, 3);    // sends and receives, and has a network of its own
    auto member = startNode(1, 5, 2, 2);   // receives only
    auto loner = startNode(2, 0, 3, 3);    // receives, but has no network
    ASSERT_TRUE(asker && member && loner);
    const Fields memberFound{full(2), full(5), std::to_string(kInet4)};

    ASSERT_EQ(asker->code("discovery 2"), 0);
    Fields found;
    ASSERT_TRUE(asker->waitEvent("networkDiscovered", &found)) << asker->transcript();
    EXPECT_EQ(found, memberFound);
    // The loner hears the member's answer after the request, so it has dealt with both.
    ASSERT_TRUE(loner->waitEvent("networkDiscovered", &found)) << loner->transcript();
    EXPECT_EQ(found, memberFound);

    // Whatever answered the first request reaches the asker before the answer to this one.
    ASSERT_EQ(asker->code("discoverysid " + full(5)), 0);
    ASSERT_TRUE(asker->waitEvent("networkDiscovered", &found)) << asker->transcript();
    EXPECT_EQ(found, memberFound);

    EXPECT_EQ(discoveryEvents(*asker), 0u) << "neither the loner nor the asker itself answered";
    ASSERT_EQ(member->code("getstatus"), 0);  // its earlier events are in by now
    EXPECT_EQ(discoveryEvents(*member), 0u) << "the asker answered its own request";
}

TEST_F(DiscoveryAcrossSubnet, JoinRequestMakesTheReceiverRecordTheSenderWithItsAddress) {
    // The joiner's engine does not run: it never answers, so the receiver's negotiation with
    // it (and the record) stays for a few seconds instead of completing at once.
    auto joiner = startNode(0, 0, 1, 1, false);
    auto member = startNode(1, 5, 2, 2);
    ASSERT_TRUE(joiner && member);
    const std::string joinerAddress = TestSubnet::hostAddress(0) + ":4242";

    ASSERT_EQ(joiner->code("joinbeacon 2 " + full(5)), 0);

    const std::string takenUp = "Values: din_linked_in_processing: 2, din_in_processing: " + full(1) + "\n";
    ASSERT_TRUE(waitUntil([&] { return member->transcript().find(takenUp) != std::string::npos; },
                          std::chrono::seconds(10)))
        << member->transcript();
    EXPECT_EQ(member->call("nodemap"), (Fields{"0", "1", full(1), std::to_string(kInet4), joinerAddress}));
    Fields status = member->call("getstatus");
    ASSERT_GE(status.size(), 4u);
    EXPECT_EQ(status[3], "255") << "the member accepts the joiner's connection";
}

}  // namespace
