// The engine's worker threads against concurrent application calls: one peer streams data
// in while the application pushes to another peer, maps nodes and pulls what arrived; trust
// and discovery settings change while peers connect and send; and a handler that takes its
// time holds up later events only, not the application's calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/Agent.h"
#include "drivers/restore_state.h"
#include "messages/DME_USR.h"
#include "runtime/Scheduler.h"
#include "support/EngineNode.h"
#include "support/FrameImage.h"
#include "support/RawPeer.h"
#include "support/SocketTools.h"

namespace {

constexpr unsigned long long kSource = (7ull << 48) | 0x7;
constexpr unsigned long long kSink = (9ull << 48) | 0x9;
constexpr unsigned short kTypeset = 0x0100;
constexpr int kStreamed = 200;
constexpr int kPushed = 100;
constexpr int kMapped = 40;
constexpr size_t kPayload = 24;

std::vector<uint8_t> payloadOf(int index) { return bytePattern(kPayload, static_cast<uint8_t>(index)); }

// The object of that index as the source node sends it to the node.
bool sendFromSource(RawPeer& source, unsigned long long to, int index) {
    DDO data(kTypeset);
    std::vector<uint8_t> payload = payloadOf(index);
    data.setPayload(payload.data(), kPayload);
    DME_USR message(to, data);
    message.setOrigin(kSource);
    return source.sendFrame(message);
}

// Pushes one data object, waiting (bounded) while the transmit budget is full.
bool pushWhenRoom(OrvoAPI& api, const std::vector<uint8_t>& payload) {
    DDO data(kTypeset);
    data.setPayload(payload.data(), static_cast<unsigned>(payload.size()));
    return waitUntil([&] { return api.push(kSink, &data) == ERROR_NONE; });
}

// Takes whatever the source has sent so far.
void pullAll(OrvoAPI& api, std::vector<std::vector<uint8_t>>& into) {
    DDO* out = nullptr;
    while (api.pull(kSource, &out) == ERROR_NONE && out != nullptr) {
        std::unique_ptr<DDO> ddo(out);
        std::vector<uint8_t> bytes(ddo->getPayloadSize());
        ddo->getPayloadAsBinary(bytes.data(), 0, ddo->getPayloadSize());
        into.push_back(std::move(bytes));
        out = nullptr;
    }
}

}  // namespace

TEST(CoreThreads, ApplicationCallsAndPeerTrafficWhileTheWorkersRun) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.enterNetworkMode();
    RawPeer sink = node.mapListeningPeer(kSink);
    node.map(kSource, "127.0.0.1:1");
    ASSERT_EQ(node.api.doPerform(PERFORM_CORE_THREAD), ERROR_NONE);

    RawPeer source = RawPeer::connectTo(node.port);
    ASSERT_TRUE(source.sendHeader(node.sid(), kSource));
    ASSERT_TRUE(waitUntil([&] { return node.events.count("dinAccepted") == 1; }));

    std::vector<std::vector<uint8_t>> atSink;
    std::thread sinkReader([&] {
        if (!sink.accept() || !sink.receiveHeader()) {
            return;
        }
        while (atSink.size() < kPushed) {
            ReceivedFrame frame = sink.receiveFrameOf(kTypeset);
            if (!frame.message) {
                return;
            }
            atSink.push_back(std::move(frame.payload));
        }
    });
    std::atomic<bool> streamed{true};
    std::thread streamer([&] {
        for (int i = 0; i < kStreamed; ++i) {
            if (!sendFromSource(source, node.din(), i)) {
                streamed = false;
            }
        }
    });

    std::vector<std::vector<uint8_t>> fromSource;
    for (int i = 0; i < kPushed; ++i) {
        ASSERT_TRUE(pushWhenRoom(node.api, payloadOf(1000 + i))) << i;
        if (i < kMapped) {
            EXPECT_EQ(node.api.map((static_cast<unsigned long long>(20 + i) << 48) | 1), ERROR_NONE);
        }
        pullAll(node.api, fromSource);
    }
    streamer.join();
    EXPECT_TRUE(waitUntil([&] {
        pullAll(node.api, fromSource);
        return fromSource.size() >= kStreamed;
    }, std::chrono::seconds(20)));
    sinkReader.join();
    EXPECT_EQ(node.agent.queuedCount(), 0u);
    EXPECT_EQ(node.api.getSystemStatistics(_cor_dme_received), kStreamed);
    EXPECT_EQ(node.api.doEnd(), ERROR_NONE);

    EXPECT_TRUE(streamed.load());
    ASSERT_EQ(fromSource.size(), static_cast<size_t>(kStreamed));
    for (int i = 0; i < kStreamed; ++i) {
        EXPECT_EQ(fromSource[i], payloadOf(i)) << i;
    }
    ASSERT_EQ(atSink.size(), static_cast<size_t>(kPushed));
    for (int i = 0; i < kPushed; ++i) {
        EXPECT_EQ(atSink[i], payloadOf(1000 + i)) << i;
    }
}

// While the application's handler is busy with one arrival on an engine thread, the
// application goes on using the node from its own thread; the later arrivals wait for the
// handler and then come, in order, on that same engine thread.
TEST(CoreThreads, ASlowHandlerDelaysEventsOnlyNotTheApplication) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.api.setAcceptRequestsLevel(trust_all);
    RawPeer sink = node.mapListeningPeer(kSink);
    ASSERT_EQ(node.api.doPerform(PERFORM_CORE_THREAD), ERROR_NONE);
    RawPeer source = RawPeer::connectTo(node.port);
    ASSERT_TRUE(source.sendHeader(node.sid(), kSource));
    ASSERT_TRUE(waitUntil([&] { return node.events.count("dinAccepted") == 1; }));

    std::mutex lock;
    std::condition_variable changed;
    bool inHandler = false;
    bool released = false;
    std::vector<std::thread::id> handlerThreads;
    node.events.onEvent([&](const std::string& line) {
        if (line.rfind("ddoReceived", 0) != 0) {
            return;
        }
        std::unique_lock<std::mutex> guard(lock);
        handlerThreads.push_back(std::this_thread::get_id());
        inHandler = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return released; });
    });
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sendFromSource(source, node.din(), i));
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return inHandler; }));
    }

    // The node stays at the application's service meanwhile.
    auto calls = std::async(std::launch::async, [&] {
        std::vector<uint8_t> payload = payloadOf(50);
        DDO data(kTypeset);
        data.setPayload(payload.data(), kPayload);
        std::vector<std::vector<uint8_t>> into;
        pullAll(node.api, into);
        return node.api.map(30ull << 48) == ERROR_NONE && node.api.push(kSink, &data) == ERROR_NONE &&
               node.api.getSystemStatistics(_cor_dme_received) >= 1 && into.size() >= 1;
    });
    ASSERT_EQ(calls.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(calls.get());
    EXPECT_EQ(node.events.count("ddoReceived"), 0u) << "the first event is still being handled";

    {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    ASSERT_TRUE(waitUntil([&] { return node.events.count("ddoReceived") == 3; }));
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(handlerThreads.size(), 3u);
    EXPECT_NE(handlerThreads[0], std::this_thread::get_id()) << "events come on the engine's threads";
    EXPECT_EQ(handlerThreads[1], handlerThreads[0]);
    EXPECT_EQ(handlerThreads[2], handlerThreads[0]);
    EXPECT_EQ(node.api.doEnd(), ERROR_NONE);
}

// Arrivals from a peer (handled on the receive thread) and objects the node pushes to itself
// (handled where its queue is drained) raise events on different threads; the application's
// handler is still called for one at a time.
TEST(CoreThreads, HandlerCallsFromDifferentThreadsNeverOverlap) {
    constexpr int kEach = 30;
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.enterNetworkMode();  // the node's own record, for pushes to itself
    node.api.setAcceptRequestsLevel(trust_all);
    ASSERT_EQ(node.api.doPerform(PERFORM_CORE_THREAD), ERROR_NONE);
    RawPeer source = RawPeer::connectTo(node.port);
    ASSERT_TRUE(source.sendHeader(node.sid(), kSource));
    ASSERT_TRUE(waitUntil([&] { return node.events.count("dinAccepted") == 1; }));

    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::mutex lock;
    std::vector<std::thread::id> threads;
    node.events.onEvent([&](const std::string& line) {
        if (line.rfind("ddoReceived", 0) != 0) {
            return;
        }
        if (inside.fetch_add(1) != 0) {
            overlaps.fetch_add(1);
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            threads.push_back(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inside.fetch_sub(1);
    });
    std::thread peer([&] {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_TRUE(sendFromSource(source, node.din(), i));
        }
    });
    // Taking what arrived keeps the receive budget open for the rest.
    std::vector<std::vector<uint8_t>> taken;
    auto takeArrivals = [&] {
        pullAll(node.api, taken);
        DDO* out = nullptr;
        while (node.api.pull(node.din(), &out) == ERROR_NONE && out != nullptr) {
            std::unique_ptr<DDO> own(out);
            out = nullptr;
            taken.emplace_back();
        }
    };
    for (int i = 0; i < kEach; ++i) {
        DDO data(kTypeset);
        std::vector<uint8_t> payload = payloadOf(100 + i);
        data.setPayload(payload.data(), kPayload);
        EXPECT_TRUE(waitUntil([&] {
            takeArrivals();
            return node.api.push(node.din(), &data) == ERROR_NONE;
        }));
    }
    peer.join();
    ASSERT_TRUE(waitUntil([&] {
        takeArrivals();
        return node.events.count("ddoReceived") == 2 * kEach;
    }, std::chrono::seconds(20))) << node.events.count("ddoReceived");
    EXPECT_EQ(overlaps.load(), 0);
    std::lock_guard<std::mutex> guard(lock);
    std::sort(threads.begin(), threads.end());
    EXPECT_GE(std::unique(threads.begin(), threads.end()) - threads.begin(), 2) << "events came on more than one thread";
    EXPECT_EQ(node.api.doEnd(), ERROR_NONE);
}

// The application changes how the node trusts peers and whether it listens for beacons, and
// timed events put a trust level back, while peers connect and send: the engine's threads
// read both settings for every connection and every frame. Each level used here accepts the
// mapped source, so all its objects arrive, in order, over connection after connection.
TEST(CoreThreads, TrustAndDiscoverySettingsChangeWhilePeersConnectAndSend) {
    constexpr int kConnections = 5;
    constexpr int kPerConnection = 20;
    const accept_request_policy_t levels[] = {trust_all, trust_mapped_only, trust_mapped_and_same_network,
                                              trust_mapped_and_routed_and_same_network};
    const discovery_state_t states[] = {discovery_full, discovery_off, discovery_receiver_only,
                                        discovery_sender_only};
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.enterNetworkMode();
    node.map(kSource, "127.0.0.1:1");
    ASSERT_EQ(node.api.doPerform(PERFORM_CORE_THREAD), ERROR_NONE);

    std::atomic<bool> stop{false};
    std::thread settings([&] {
        for (unsigned i = 0; !stop.load(); ++i) {
            node.api.setAcceptRequestsLevel(levels[i % 4]);
            node.api.setDiscoveryState(states[i % 4]);
            Core::EngineGuard guard(node.agent.engineLock());
            if (Scheduler::count() >= 16) {
                continue;  // the engine has yet to run the ones already due
            }
            auto restore = std::make_unique<restore_state>(*node.agent.getLocalStatus(), levels[(i + 1) % 4]);
            restore->setTimeout(1);
            Scheduler::scheduleEvent(std::move(restore), 1, 0x7000 + i % 8);
        }
    });
    std::vector<std::vector<uint8_t>> fromSource;
    for (int c = 0; c < kConnections; ++c) {
        SCOPED_TRACE("connection " + std::to_string(c));
        RawPeer source = RawPeer::connectTo(node.port);
        ASSERT_TRUE(source.sendHeader(node.sid(), kSource));
        for (int i = 0; i < kPerConnection; ++i) {
            ASSERT_TRUE(sendFromSource(source, node.din(), c * kPerConnection + i));
        }
        // All of them taken before the connection goes, so that none can overtake another.
        ASSERT_TRUE(waitUntil([&] {
            pullAll(node.api, fromSource);
            return fromSource.size() >= static_cast<size_t>((c + 1) * kPerConnection);
        }, std::chrono::seconds(20))) << fromSource.size();
    }
    stop = true;
    settings.join();
    EXPECT_EQ(node.api.doEnd(), ERROR_NONE);
    ASSERT_EQ(fromSource.size(), static_cast<size_t>(kConnections * kPerConnection));
    for (int i = 0; i < kConnections * kPerConnection; ++i) {
        EXPECT_EQ(fromSource[i], payloadOf(i)) << i;
    }
}

// An object pushed now and then, while the core thread sleeps, leaves before push returns
// (the pushing thread writes it); what such a send raises for the application still comes
// on an engine thread: here the report of an object the node gave up at once.
TEST(CoreThreads, AnOccasionalPushLeavesAtOnceAndItsReportsComeOnAnEngineThread) {
    EngineNode node;
    ASSERT_TRUE(node.ready);
    node.enterNetworkMode();  // no clock exchange before data
    RawPeer sink = node.mapListeningPeer(kSink);
    constexpr unsigned long long kNobody = (11ull << 48) | 0xb;
    ASSERT_EQ(node.api.map(kNobody, _LINK_INET4, ("127.0.0.1:" + std::to_string(freeLoopbackPort())).c_str()),
              ERROR_NONE);
    node.api.setDDOPolicy(ddo_policy_skip_on_failure);
    std::mutex lock;
    std::vector<std::thread::id> reportThreads;
    node.api.setDeliveryFailureHandler([&](unsigned long long din, const DDO&, delivery_failure_t) {
        EXPECT_EQ(din, kNobody);
        std::lock_guard<std::mutex> guard(lock);
        reportThreads.push_back(std::this_thread::get_id());
    });
    ASSERT_EQ(node.api.doPerform(PERFORM_CORE_THREAD), ERROR_NONE);

    std::vector<uint8_t> payload = payloadOf(1);
    DDO data(kTypeset);
    data.setPayload(payload.data(), kPayload);
    ASSERT_EQ(node.api.push(kSink, &data), ERROR_NONE);
    ASSERT_TRUE(sink.accept() && sink.receiveHeader()) << "the first object opens the connection";
    ASSERT_EQ(sink.receiveFrameOf(kTypeset).payload, payload);
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the core thread goes to sleep
        while (sink.peekTypeset() != -1) {
            ASSERT_TRUE(sink.receiveFrame().message);  // what the node sent besides
        }
        ASSERT_EQ(node.api.push(kSink, &data), ERROR_NONE);
        EXPECT_NE(sink.peekTypeset(), -1) << "push " << i << " returned before its object left";
        EXPECT_EQ(sink.receiveFrameOf(kTypeset).payload, payload);
    }

    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(node.api.push(kNobody, &data), ERROR_NONE);
    }
    ASSERT_TRUE(waitUntil([&] { return node.api.getDeliveryStatistics().given_up == 5; }));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return reportThreads.size() == 5;
    }));
    std::lock_guard<std::mutex> guard(lock);
    for (std::thread::id thread : reportThreads) {
        EXPECT_NE(thread, std::this_thread::get_id()) << "reports come on the engine's threads";
    }
    EXPECT_EQ(node.api.doEnd(), ERROR_NONE);
}
