// Two node processes on loopback exchange data objects and status: the clock exchange that
// gates data in a private network, payloads of every size, typeset callbacks, status
// requests and answers, ping probes, and long runs of objects in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "NodePair.h"

namespace {

enum class Drive { Threaded, Stepped, Mixed };

std::string driveName(const ::testing::TestParamInfo<Drive>& info) {
    switch (info.param) {
        case Drive::Threaded:
            return "Threaded";
        case Drive::Stepped:
            return "Stepped";
        default:
            return "Mixed";
    }
}

// The payload orvo_node's pushfill sends, and its FNV-1a digest as pulldigest reports it.
unsigned long long patternDigest(unsigned size, unsigned seed) {
    unsigned long long digest = 1469598103934665603ull;
    for (unsigned i = 0; i < size; ++i) {
        digest = (digest ^ static_cast<unsigned char>(i * 31u + seed)) * 1099511628211ull;
    }
    return digest;
}

std::string din(unsigned long long value) { return std::to_string(value); }

// The sequence number carried by an object pushed with pushseq (hex of 4 little-endian bytes).
long sequenceOf(const std::string& hex) {
    if (hex.size() != 8) {
        return -1;
    }
    unsigned long value = 0;
    for (int byte = 3; byte >= 0; --byte) {
        value = value << 8 | std::stoul(hex.substr(static_cast<size_t>(byte) * 2, 2), nullptr, 16);
    }
    return static_cast<long>(value);
}

// Events of that name received and not yet taken.
size_t pendingCount(NodeProcess& process, const std::string& name) {
    std::vector<std::string> events = process.pendingEvents();
    return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                             [&](const std::string& e) { return e.rfind(name + " ", 0) == 0; }));
}

bool listsNode(NodeProcess& process, unsigned long long node) {
    std::vector<std::string> reply = process.call("nodes");
    return reply.size() > 2 && std::find(reply.begin() + 2, reply.end(), din(node)) != reply.end();
}

class TwoNodes : public ::testing::TestWithParam<Drive> {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.start(pair.a));
        ASSERT_TRUE(pair.start(pair.b));
    }

    void TearDown() override {
        if (HasFailure()) {
            std::printf("--- node A\n%s--- node B\n%s", pair.a.process.transcript().c_str(),
                        pair.b.process.transcript().c_str());
        }
    }

    NodePair pair{GetParam() == Drive::Stepped, GetParam() != Drive::Threaded};
    PairNode& a = pair.a;
    PairNode& b = pair.b;
};

TEST_P(TwoNodes, FirstPushStartsTheClockExchangeThenObjectsFlowBothWays) {
    ASSERT_EQ(a.process.code(command("push", b.din, "5 0a0b0c")), 0);
    std::vector<std::string> fields;
    ASSERT_TRUE(pair.awaitEvent(a, "atsSyncCompleted", &fields));
    EXPECT_EQ(fields, std::vector<std::string>{din(b.din)});
    ASSERT_TRUE(pair.awaitEvent(b, "atsSyncCompleted", &fields));
    EXPECT_EQ(fields, std::vector<std::string>{din(a.din)});

    // The object that started the exchange waited for it instead of being lost.
    ASSERT_TRUE(pair.awaitEvent(b, "ddoReceived", &fields));
    EXPECT_EQ(fields, (std::vector<std::string>{"3", "5", din(a.din)}));
    EXPECT_EQ(b.process.call(command("pull", a.din)),
              (std::vector<std::string>{"0", "5", din(a.din), "3", "0a0b0c"}));

    ASSERT_EQ(b.process.code(command("push", a.din, "6 ff")), 0);
    ASSERT_TRUE(pair.awaitEvent(a, "ddoReceived", &fields));
    EXPECT_EQ(fields, (std::vector<std::string>{"1", "6", din(b.din)}));
    EXPECT_EQ(a.process.call(command("pull", b.din)), (std::vector<std::string>{"0", "6", din(b.din), "1", "ff"}));
    EXPECT_EQ(a.process.code(command("pull", b.din)), 9);  // ERROR_NO_DDO_PRESENT: nothing twice
}

TEST_P(TwoNodes, FirstPushesFromBothSidesAtOnceBothArrive) {
    // Both nodes start an exchange and open a channel to the other at the same moment.
    ASSERT_EQ(a.process.code(command("push", b.din, "5 aa")), 0);
    ASSERT_EQ(b.process.code(command("push", a.din, "6 bb")), 0);
    std::vector<std::string> fields;
    ASSERT_TRUE(pair.awaitEvent(b, "ddoReceived", &fields));
    EXPECT_EQ(fields, (std::vector<std::string>{"1", "5", din(a.din)}));
    ASSERT_TRUE(pair.awaitEvent(a, "ddoReceived", &fields));
    EXPECT_EQ(fields, (std::vector<std::string>{"1", "6", din(b.din)}));
    EXPECT_EQ(b.process.call(command("pull", a.din)), (std::vector<std::string>{"0", "5", din(a.din), "1", "aa"}));
    EXPECT_EQ(a.process.call(command("pull", b.din)), (std::vector<std::string>{"0", "6", din(b.din), "1", "bb"}));
}

TEST_P(TwoNodes, PayloadsOfEverySizeArriveWithTheirExactBytes) {
    ASSERT_TRUE(pair.synchronise());
    struct Case {
        unsigned size;
        unsigned txBudget;  // 0: the default 1024 bytes
    };
    // 948 + 76 fills the default budget exactly; 64 KiB spans many frames of one MTU.
    const Case cases[] = {{0, 0}, {1, 0}, {948, 0}, {65536, 70000}};
    unsigned seed = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE("payload of " + std::to_string(c.size) + " bytes");
        if (c.txBudget != 0) {
            ASSERT_EQ(a.process.code("option 1 " + std::to_string(c.txBudget)), 0);
        }
        ASSERT_EQ(a.process.code(command("pushfill", b.din, "7 " + std::to_string(c.size) + " " + std::to_string(seed))),
                  0);
        std::vector<std::string> fields;
        ASSERT_TRUE(pair.awaitEvent(b, "ddoReceived", &fields));
        EXPECT_EQ(fields, (std::vector<std::string>{std::to_string(c.size), "7", din(a.din)}));
        // Received data counts against the receive budget (payload plus 40) until pulled.
        EXPECT_EQ(b.process.call("stat 6"), (std::vector<std::string>{"0", std::to_string(c.size + 40)}));
        EXPECT_EQ(b.process.call(command("pulldigest", a.din)),
                  (std::vector<std::string>{"0", "7", din(a.din), std::to_string(c.size),
                                            std::to_string(patternDigest(c.size, seed))}));
        EXPECT_EQ(b.process.call("stat 6"), (std::vector<std::string>{"0", "0"}));
        ++seed;
    }
}

TEST_P(TwoNodes, TypesetWithCallbackGetsTheCallbackAndNoEvent) {
    ASSERT_EQ(b.process.code("typeset 9 callback"), 0);
    ASSERT_EQ(b.process.code("typeset 10"), 0);
    EXPECT_EQ(b.process.call("typesets"), (std::vector<std::string>{"0", "2", "9", "10"}));
    ASSERT_TRUE(pair.synchronise());

    ASSERT_EQ(a.process.code(command("push", b.din, "9 01")), 0);
    ASSERT_EQ(a.process.code(command("push", b.din, "10 02")), 0);
    std::vector<std::string> fields;
    ASSERT_TRUE(pair.awaitEvent(b, "callback", &fields));
    EXPECT_EQ(fields, (std::vector<std::string>{"9", din(a.din)}));
    ASSERT_TRUE(pair.awaitEvent(b, "ddoReceived", &fields));
    // Objects from one sender arrive in order, so an event for typeset 9 would be here now.
    EXPECT_EQ(fields, (std::vector<std::string>{"1", "10", din(a.din)}));
    EXPECT_EQ(pendingCount(b.process, "ddoReceived"), 0u);
    // Both objects wait to be pulled, the one announced by callback included.
    EXPECT_EQ(b.process.call(command("available", a.din)), (std::vector<std::string>{"0", "2"}));
    EXPECT_EQ(b.process.call(command("pull", a.din)), (std::vector<std::string>{"0", "9", din(a.din), "1", "01"}));
}

TEST_P(TwoNodes, StatusRequestAndStatusMessageFileThePeersRecord) {
    // Status travels as a node's own data: the first request waits for the clocks to agree.
    ASSERT_EQ(b.process.code("accept 7"), 0);
    ASSERT_EQ(b.process.code("ddopolicy 1"), 0);
    ASSERT_EQ(a.process.code(command("fetch", b.din)), 0);
    ASSERT_TRUE(pair.awaitEvent(a, "atsSyncCompleted"));
    ASSERT_TRUE(pair.awaitEvent(b, "atsSyncCompleted"));

    std::vector<std::string> fields;
    ASSERT_EQ(a.process.code(command("fetch", b.din)), 0);
    ASSERT_TRUE(pair.awaitEvent(a, "nodeStateReceived", &fields));
    EXPECT_EQ(fields, std::vector<std::string>{din(b.din)});
    // sid, din, accept policy, ddo policy, discovery state, ...
    std::vector<std::string> record = a.process.call(command("status", b.din));
    ASSERT_GE(record.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(record.begin(), record.begin() + 6),
              (std::vector<std::string>{"0", din(1ull << 48), din(b.din), "7", "1", "1"}));

    ASSERT_EQ(b.process.code("discoverystate 3"), 0);
    ASSERT_EQ(b.process.code(command("sendstatus", a.din)), 0);
    ASSERT_TRUE(pair.awaitEvent(a, "nodeStateReceived", &fields));
    EXPECT_EQ(fields, std::vector<std::string>{din(b.din)});
    record = a.process.call(command("status", b.din));
    ASSERT_GE(record.size(), 6u);
    EXPECT_EQ(record[5], "3");

    EXPECT_EQ(a.process.code(command("sendstatus", 9ull << 48)), 10);  // ERROR_DIN_UNKNOWN
}

TEST_P(TwoNodes, ManyObjectsFromBothSidesArriveInOrderOnce) {
    constexpr int kCount = 200;
    ASSERT_TRUE(pair.synchronise());
    // 200 objects of 4 + 76 bytes queued at once, and of 4 + 40 bytes waiting to be pulled.
    for (PairNode* node : {&a, &b}) {
        ASSERT_EQ(node->process.code("option 1 20000"), 0);
        ASSERT_EQ(node->process.code("option 0 20000"), 0);
    }
    EXPECT_EQ(a.process.call(command("pushseq", b.din, "11 " + std::to_string(kCount))),
              (std::vector<std::string>{"0", std::to_string(kCount)}));
    EXPECT_EQ(b.process.call(command("pushseq", a.din, "12 " + std::to_string(kCount))),
              (std::vector<std::string>{"0", std::to_string(kCount)}));

    for (PairNode* receiver : {&a, &b}) {
        const PairNode& sender = pair.other(*receiver);
        SCOPED_TRACE("objects from " + din(sender.din));
        for (int i = 0; i < kCount; ++i) {
            ASSERT_TRUE(pair.awaitEvent(*receiver, "ddoReceived")) << "object " << i;
        }
        for (long expected = 0; expected < kCount; ++expected) {
            std::vector<std::string> pulled = receiver->process.call(command("pull", sender.din));
            ASSERT_EQ(pulled.size(), 5u);
            ASSERT_EQ(sequenceOf(pulled[4]), expected);
        }
        EXPECT_EQ(receiver->process.code(command("pull", sender.din)), 9);  // none duplicated
        EXPECT_EQ(pendingCount(receiver->process, "ddoReceived"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, TwoNodes, ::testing::Values(Drive::Threaded, Drive::Stepped, Drive::Mixed),
                         driveName);

// A ping request from a node the asked node has not mapped: refused while it trusts mapped
// nodes and its network only, answered (and the asker then known) once it trusts all.
TEST(TwoNodesPing, UnknownAskerIsAnsweredOnlyUnderTrustAll) {
    NodePair pair(false, false);
    PairNode& a = pair.a;
    PairNode& b = pair.b;
    ASSERT_TRUE(pair.start(a, false));
    ASSERT_TRUE(pair.start(b));

    ASSERT_EQ(b.process.code(command("ping", a.din)), 12);  // ERROR_ATS_NOT_SYNCED: exchange started
    pair.runFor(std::chrono::seconds(2));
    EXPECT_FALSE(listsNode(a.process, b.din));
    EXPECT_EQ(pendingCount(b.process, "frisbeeReceived"), 0u);

    ASSERT_EQ(a.process.code("accept 255"), 0);
    bool answered = false;
    std::vector<std::string> fields;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        b.process.call(command("ping", a.din));
        answered = b.process.waitEvent("frisbeeReceived", &fields, std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(answered) << b.process.transcript() << a.process.transcript();
    EXPECT_EQ(fields, std::vector<std::string>{din(a.din)});
    EXPECT_TRUE(listsNode(a.process, b.din));
}

}  // namespace
