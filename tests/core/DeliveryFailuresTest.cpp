// Frames a connection had not written when it failed: under the single-try policy each such
// object is given up and reported as a lost connection, and every object pushed is in the end
// counted either as sent or as given up.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "messages/DDO.h"
#include "runtime/LittleEndian.h"
#include "support/EngineNode.h"
#include "support/RawPeer.h"

namespace {

constexpr unsigned long long kPeer = (7ull << 48) | 0x123;
constexpr unsigned kObjects = 256;
constexpr unsigned kObjectSize = 64 * 1024;  // all of them far more than the sockets hold

}  // namespace

TEST(DeliveryFailures, FramesALostConnectionHadNotWrittenAreReportedOnce) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.enterNetworkMode();
    RawPeer peer = node.mapListeningPeer(kPeer);
    ASSERT_EQ(node.api.setOptions(option_set_ddo_tx_buffer_size, 1u << 30), ERROR_NONE);
    std::map<uint32_t, std::vector<delivery_failure_t>> reports;
    node.api.setDeliveryFailureHandler([&](unsigned long long din, const DDO& ddo, delivery_failure_t reason) {
        EXPECT_EQ(din, kPeer);
        uint8_t index[4] = {};
        ddo.getPayloadAsBinary(index, 0, sizeof index);
        reports[le::get32(index)].push_back(reason);
    });
    std::vector<uint8_t> payload(kObjectSize);
    for (uint32_t n = 0; n < kObjects; ++n) {
        le::put32(payload.data(), n);
        DDO ddo(9);
        ddo.setPayload(payload.data(), kObjectSize);
        ASSERT_EQ(node.api.push(kPeer, &ddo), ERROR_NONE);
    }
    ASSERT_TRUE(node.stepUntil([&] { return peer.accept(std::chrono::milliseconds(1)); }));
    // The peer reads nothing: the sockets fill and frames wait on the connection.
    node.stepUntil([] { return false; }, std::chrono::milliseconds(500));
    ASSERT_TRUE(reports.empty());
    {
        // Gone with unread data (the connection is reset), and nothing listens there any more.
        RawPeer gone = std::move(peer);
    }

    delivery_statistics_t s{};
    ASSERT_TRUE(node.stepUntil([&] {
        s = node.api.getDeliveryStatistics();
        return s.connection_lost > 0 && s.sent + s.given_up == kObjects && node.agent.queuedCount() == 0;
    }, std::chrono::seconds(20))) << "sent " << s.sent << " given up " << s.given_up;
    EXPECT_EQ(reports.size(), s.given_up);
    size_t lost = 0;
    for (const auto& report : reports) {
        ASSERT_LT(report.first, kObjects);
        ASSERT_EQ(report.second.size(), 1u) << "object " << report.first << " reported more than once";
        lost += report.second[0] == DELIVERY_CONNECTION_LOST ? 1 : 0;
        EXPECT_TRUE(report.second[0] == DELIVERY_CONNECTION_LOST || report.second[0] == DELIVERY_RETRIES_EXHAUSTED);
    }
    EXPECT_EQ(lost, s.connection_lost);
    EXPECT_EQ(s.given_up, s.connection_lost + s.retries_exhausted);
}
