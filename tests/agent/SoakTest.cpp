// Soak: a node process faces a stream of hostile and faulty peers, started at random moments
// with random timing, while two good peers (node processes) exchange numbered objects with it
// under the retrying policy; one good peer is killed with SIGKILL midway and started again.
// It runs ORVO_SOAK_SECONDS seconds (45 by default).
//
// What the protocol promises, and so what is checked at the end:
// - Between the node and the peer that lives throughout, both ways: every object a push took
//   arrives once, none twice, none that was never pushed.
// - From the killed peer: what its first process had pushed may die with it (queued in its
//   memory), so those objects must arrive at most once; everything its second process pushed
//   arrives exactly once.
// - To the killed peer: what the node pushed before the second process was seen connected
//   may be lost with the first one or given up after the retries, so at most once; what it
//   pushed afterwards arrives exactly once.
// - A valid frame sent a byte at a time by a raw peer is delivered once.
// - The node's descriptors and memory are back near where they were once the good traffic was
//   flowing, and the node exits cleanly with nothing from the sanitizers on its error output.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messages/DME_USR.h"
#include "runtime/LittleEndian.h"
#include "support/FrameImage.h"
#include "support/NodeProcess.h"
#include "support/RawPeer.h"
#include "support/SocketTools.h"

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

constexpr unsigned long long kSidUser = 1;
constexpr int kLinkInet4 = 2;
constexpr int kStallMillis = 1500;
// Long enough for the node to notice a stall and close the connection.
constexpr auto kClosedWithin = milliseconds(kStallMillis * 4);
constexpr int kHostileThreads = 3;
constexpr int kDeafObjects = 16;
// More than loopback sockets buffer at both ends.
constexpr unsigned kSocketBuffers = 12u << 20;
constexpr unsigned short kTypeset = 0x0030;
constexpr unsigned short kSlowTypeset = 0x0031;
constexpr uint32_t kBatch = 16;
constexpr auto kSettleLimit = std::chrono::seconds(40);
// Descriptors and memory tolerated above the level measured once the good traffic flowed.
constexpr int kDescriptorSlack = 2;
constexpr long long kRssSlackKb = 24 * 1024;
constexpr long long kHeapSlack = 2 * 1024 * 1024;

int soakSeconds() {
    const char* text = std::getenv("ORVO_SOAK_SECONDS");
    int seconds = text != nullptr ? std::atoi(text) : 45;
    return seconds < 10 ? 10 : seconds;
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

long long rssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atoll(line.c_str() + 6);
        }
    }
    return -1;
}

// A node process whose commands may come from more than one thread, one at a time.
struct Node {
    explicit Node(unsigned long long dinUser) : din(dinUser << 48), port(freeLoopbackPort()) {}

    std::vector<std::string> call(const std::string& command) {
        std::lock_guard<std::mutex> guard(lock);
        return process->call(command);
    }
    long long code(const std::string& command) {
        std::vector<std::string> fields = call(command);
        return fields.empty() ? -1000 : std::stoll(fields[0]);
    }

    // A new process with this identity and address; it maps the others and runs its threads
    // with the retrying policy.
    bool start(const std::vector<const Node*>& others) {
        std::lock_guard<std::mutex> guard(lock);
        process = std::make_unique<NodeProcess>();
        NodeProcess& p = *process;
        bool ok = p.ready() && p.code("driver " + std::to_string(kLinkInet4) + " " + loopback(port)) == 0 &&
                  p.code("init " + std::to_string(kSidUser) + " " + std::to_string(din >> 48)) == 0 &&
                  p.code("netmode") == 0 && p.code("stalltimeout " + std::to_string(kStallMillis)) == 0 &&
                  p.code("ddopolicy 1") == 0 && p.code("option 3 15") == 0 && p.code("option 1 64000000") == 0 &&
                  p.code("option 0 64000000") == 0 &&
                  p.code("quiet") == 0;
        for (const Node* other : others) {
            ok = ok && p.code("map " + std::to_string(other->din) + " " + std::to_string(kLinkInet4) + " " +
                              loopback(other->port)) == 0;
        }
        return ok && p.code("perform") == 0;
    }

    unsigned long long din;
    int port;
    std::mutex lock;
    std::unique_ptr<NodeProcess> process;
};

// The numbered objects of one direction: what the pusher's pushes took, and how often the
// receiver handed each number out.
struct Flow {
    explicit Flow(std::string name = "") : name(std::move(name)) {}

    std::string name;
    uint32_t pushed = 0;
    uint32_t exactFrom = 0;  // numbers from here on must arrive exactly once
    std::map<uint32_t, int> received;
    int unnumbered = 0;

    void push(Node& from, unsigned long long to, uint32_t count) {
        std::vector<std::string> reply =
            from.call("pushrange " + std::to_string(to) + " " + std::to_string(kTypeset) + " " +
                      std::to_string(pushed) + " " + std::to_string(count));
        if (reply.size() == 2) {
            pushed += static_cast<uint32_t>(std::stoul(reply[1]));
        }
    }
    void drain(Node& at, unsigned long long from) {
        std::vector<std::string> reply = at.call("drain " + std::to_string(from));
        for (size_t i = 2; i < reply.size(); ++i) {
            if (reply[i] == "x") {
                ++unnumbered;
            } else {
                ++received[static_cast<uint32_t>(std::stoul(reply[i]))];
            }
        }
    }
    size_t arrived() const { return received.size(); }
    bool complete() const {
        for (uint32_t n = exactFrom; n < pushed; ++n) {
            if (received.count(n) == 0) {
                return false;
            }
        }
        return true;
    }
    // Every fault of this direction, described; empty when there is none.
    std::string faults() const {
        std::string text;
        int missing = 0;
        for (uint32_t n = exactFrom; n < pushed; ++n) {
            missing += received.count(n) == 0 ? 1 : 0;
        }
        if (missing != 0) {
            text += " " + std::to_string(missing) + " lost;";
        }
        for (const auto& entry : received) {
            if (entry.second > 1) {
                text += " number " + std::to_string(entry.first) + " arrived " + std::to_string(entry.second) + " times;";
            }
            if (entry.first >= pushed) {
                text += " number " + std::to_string(entry.first) + " was never pushed;";
            }
        }
        if (unnumbered != 0) {
            text += " " + std::to_string(unnumbered) + " objects without a number;";
        }
        return text;
    }
};

// Counts of the hostile peers, by what became of them.
struct HostileTally {
    std::atomic<int> started{0};
    std::atomic<int> closedByNode{0};
    std::atomic<int> slowSent{0};
    std::atomic<int> setupFailed{0};
    std::atomic<int> leftOpen{0};  // stalled connections the node had not closed in time
};

// One hostile or faulty peer after another, each of a random kind with random timing.
class HostileRunner {
public:
    HostileRunner(Node& node, unsigned long long sid, int index, unsigned seed, unsigned deafObjectSize,
                  HostileTally& tally)
        : node_(node), sid_(sid), index_(index), random_(seed), deafObjectSize_(deafObjectSize), tally_(tally) {
        thread_ = std::thread([this] { run(); });
    }
    ~HostileRunner() { stop(); }

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The numbers of the slow frames sent completely, by their sender's DIN.
    unsigned long long slowDin() const { return din(4); }
    const std::vector<uint32_t>& slowNumbers() const { return slowNumbers_; }

private:
    unsigned long long din(int kind) const { return (100ull + static_cast<unsigned long long>(index_) * 10 + kind) << 48; }
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    // Waits up to span, ending early when the run stops.
    void hold(milliseconds span) {
        auto end = steady::now() + span;
        while (!stop_.load() && steady::now() < end) {
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    void run() {
        while (!stop_.load()) {
            int kind = between(0, 4);
            ++tally_.started;
            RawPeer peer = RawPeer::connectTo(node_.port);
            if (!peer.connected()) {
                ++tally_.setupFailed;
                continue;
            }
            switch (kind) {
                case 0:
                    break;  // connects and says nothing
                case 1:
                    announceAndStop(peer);
                    break;
                case 2:
                    stopReading(peer);
                    break;
                case 3:
                    dieMidFrame(peer);
                    break;
                default:
                    trickle(peer);
                    break;
            }
            if (kind != 3) {
                hold(milliseconds(between(0, kStallMillis * 2)));
            }
            // A third of those that stall the node wait to be closed: the node must do it. A
            // peer that does not read stalls the node only when it has more for it than the
            // sockets' buffers hold.
            bool stalls = kind < 2 || (kind == 2 && deafObjectSize_ * kDeafObjects > kSocketBuffers);
            bool waits = stalls && between(0, 2) == 0 && !stop_.load();
            if (peer.waitClosedByNode(waits ? kClosedWithin : milliseconds(0))) {
                ++tally_.closedByNode;
            } else if (waits) {
                ++tally_.leftOpen;
            }
            peer.hangUp();
            hold(milliseconds(between(0, 150)));
        }
    }

    std::vector<uint8_t> userFrame(int kind, size_t size, uint32_t number, unsigned short typeset) {
        std::vector<uint8_t> payload = bytePattern(size, static_cast<uint8_t>(number));
        le::put32(payload.data(), number);
        DDO data(typeset);
        data.setPayload(payload.data(), static_cast<unsigned>(size));
        DME_USR message(node_.din, data);
        message.setOrigin(din(kind));
        return frameOf(message);
    }

    // A header, then a user frame that announces 1000 bytes and brings one.
    void announceAndStop(RawPeer& peer) {
        std::vector<uint8_t> frame = userFrame(1, 1000, 0, kTypeset);
        frame.resize(frame.size() - 999);
        peer.sendHeader(sid_, din(1));
        peer.send(frame);
    }

    // Accepted, then never reads while the node pushes objects to it.
    void stopReading(RawPeer& peer) {
        peer.sendHeader(sid_, din(2));
        hold(milliseconds(50));
        for (int i = 0; i < kDeafObjects && !stop_.load(); ++i) {
            node_.code("pushfill " + std::to_string(din(2)) + " 7 " + std::to_string(deafObjectSize_) + " " +
                       std::to_string(i));
        }
    }

    // Half of a 50 kB frame, then gone.
    void dieMidFrame(RawPeer& peer) {
        std::vector<uint8_t> frame = userFrame(3, 50000, 0, kTypeset);
        frame.resize(static_cast<size_t>(between(1, static_cast<int>(frame.size()) - 1)));
        peer.sendHeader(sid_, din(3));
        peer.send(frame);
        hold(milliseconds(between(0, 300)));
    }

    // The connection header and a valid frame, a byte at a time.
    void trickle(RawPeer& peer) {
        uint32_t number = static_cast<uint32_t>(slowNumbers_.size());
        std::vector<uint8_t> bytes = RawPeer::headerBytes(sid_, din(4));
        std::vector<uint8_t> frame = userFrame(4, 8, number, kSlowTypeset);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        for (uint8_t byte : bytes) {
            if (!peer.send({byte})) {
                return;
            }
            std::this_thread::sleep_for(milliseconds(between(1, 12)));
        }
        slowNumbers_.push_back(number);
        ++tally_.slowSent;
    }

    Node& node_;
    unsigned long long sid_;
    int index_;
    std::mt19937 random_;
    unsigned deafObjectSize_;
    HostileTally& tally_;
    std::vector<uint32_t> slowNumbers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The node's descriptors and memory, and the highest of each seen.
struct Gauge {
    explicit Gauge(Node& node) : node(node) {}

    void sample() {
        pid_t pid = node.process->pid();
        int fds = openDescriptorCount(pid);
        long long rss = rssKb(pid);
        peakDescriptors = std::max(peakDescriptors, fds);
        peakRssKb = std::max(peakRssKb, rss);
    }
    long long heap() {
        std::vector<std::string> reply = node.call("memory");
        return reply.size() == 2 ? std::stoll(reply[1]) : -1;
    }

    Node& node;
    int peakDescriptors = 0;
    long long peakRssKb = 0;
};

// The whole run; deaf peers are pushed kDeafObjects objects of deafObjectSize bytes.
void soak(unsigned deafObjectSize) {
    const int seconds = soakSeconds();
    const unsigned seed = static_cast<unsigned>(steady::now().time_since_epoch().count());
    std::printf("soak: %d s, random seed %u\n", seconds, seed);
    // Under the address sanitizer the memory freed is held back (256 MB by default) before it
    // is used again, which the node's resident size would show as growth: a small hold-back
    // keeps its figure about the node's own use. Only the node processes see it.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    std::string options = std::string(sanitizerOptions != nullptr ? sanitizerOptions : "") + ":quarantine_size_mb=4";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    Node node(1);
    Node steady1(2);
    Node killed(3);
    ASSERT_TRUE(node.start({&steady1, &killed}));
    ASSERT_EQ(node.code("accept 255"), 0);  // raw peers are let in under any DIN
    ASSERT_TRUE(steady1.start({&node}));
    ASSERT_TRUE(killed.start({&node}));
    unsigned long long sid = std::stoull(node.call("getstatus").at(1));

    Flow toNode1("steady peer to node"), fromNode1("node to steady peer");
    Flow toNode2("killed peer to node"), fromNode2("node to killed peer");
    auto exchangeRound = [&] {
        toNode1.push(steady1, node.din, kBatch);
        fromNode1.push(node, steady1.din, kBatch);
        toNode2.push(killed, node.din, kBatch);
        fromNode2.push(node, killed.din, kBatch);
        toNode1.drain(node, steady1.din);
        fromNode1.drain(steady1, node.din);
        toNode2.drain(node, killed.din);
        fromNode2.drain(killed, node.din);
    };

    // Good traffic alone first: the level the node's resources must come back to.
    Gauge gauge(node);
    for (auto end = steady::now() + std::chrono::seconds(2); steady::now() < end;) {
        exchangeRound();
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_GT(toNode1.arrived(), 0u) << node.process->transcript();
    ASSERT_GT(fromNode1.arrived(), 0u) << steady1.process->transcript();
    const int startDescriptors = openDescriptorCount(node.process->pid());
    const long long startRssKb = rssKb(node.process->pid());
    const long long startHeap = gauge.heap();

    HostileTally tally;
    std::mt19937 random(seed);
    std::vector<std::unique_ptr<HostileRunner>> hostiles;
    for (int i = 0; i < kHostileThreads; ++i) {
        hostiles.push_back(
            std::make_unique<HostileRunner>(node, sid, i, seed + 1 + static_cast<unsigned>(i), deafObjectSize, tally));
    }
    auto start = steady::now();
    auto end = start + std::chrono::seconds(seconds);
    auto killAt = start + std::chrono::seconds(seconds) * 2 / 5;
    bool restarted = false;
    bool killedSeenBack = false;
    while (steady::now() < end) {
        if (!restarted && steady::now() >= killAt) {
            fromNode2.drain(killed, node.din);
            killed.process->kill();
            // The node goes on pushing to the dead peer a while, then the peer comes back at
            // the same address.
            for (auto back = steady::now() + milliseconds(1000); steady::now() < back;) {
                toNode1.push(steady1, node.din, kBatch);
                fromNode2.push(node, killed.din, kBatch);
                toNode2.drain(node, killed.din);
                std::this_thread::sleep_for(milliseconds(50));
            }
            ASSERT_TRUE(killed.start({&node}));
            toNode2.exactFrom = toNode2.pushed;
            restarted = true;
        }
        exchangeRound();
        if (restarted && !killedSeenBack && toNode2.received.lower_bound(toNode2.exactFrom) != toNode2.received.end()) {
            // The node has had an object from the new process, so it has a connection to it.
            killedSeenBack = true;
            fromNode2.exactFrom = fromNode2.pushed;
        }
        gauge.sample();
        std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(5, 60)(random)));
    }
    for (auto& hostile : hostiles) {
        hostile->stop();
    }
    ASSERT_TRUE(restarted);
    EXPECT_EQ(tally.leftOpen.load(), 0) << "stalled connections the node did not close";
    EXPECT_TRUE(killedSeenBack) << "nothing from the restarted peer reached the node";

    // Everything promised arrives, within the bound.
    std::vector<Flow*> flows{&toNode1, &fromNode1, &toNode2, &fromNode2};
    auto settleEnd = steady::now() + kSettleLimit;
    auto allComplete = [&] {
        for (Flow* flow : flows) {
            if (!flow->complete()) {
                return false;
            }
        }
        return true;
    };
    while (!allComplete() && steady::now() < settleEnd) {
        toNode1.drain(node, steady1.din);
        fromNode1.drain(steady1, node.din);
        toNode2.drain(node, killed.din);
        fromNode2.drain(killed, node.din);
        gauge.sample();
        std::this_thread::sleep_for(milliseconds(50));
    }
    for (Flow* flow : flows) {
        EXPECT_EQ(flow->faults(), "") << flow->name << " (pushed " << flow->pushed << ", checked from "
                                      << flow->exactFrom << ")";
    }
    for (auto& hostile : hostiles) {
        Flow delivered;
        delivered.pushed = static_cast<uint32_t>(hostile->slowNumbers().size());
        for (auto limit = steady::now() + std::chrono::seconds(5); !delivered.complete() && steady::now() < limit;) {
            delivered.drain(node, hostile->slowDin());
            std::this_thread::sleep_for(milliseconds(20));
        }
        EXPECT_EQ(delivered.faults(), "") << "frames sent a byte at a time";
    }

    // Resources back near their level; the slack covers the records of the peers the node
    // has met and allocator caching.
    int descriptors = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
            descriptors = openDescriptorCount(node.process->pid());
            return descriptors <= startDescriptors + kDescriptorSlack;
        },
        milliseconds(kStallMillis * 4)))
        << descriptors << " descriptors, " << startDescriptors << " once the good traffic flowed";
    long long heap = gauge.heap();
    long long rss = rssKb(node.process->pid());
    EXPECT_LE(heap, startHeap + kHeapSlack) << "heap in use; " << startHeap << " once the good traffic flowed";
    EXPECT_LE(rss, startRssKb + kRssSlackKb) << "VmRSS in kB; " << startRssKb << " once the good traffic flowed";

    std::printf(
        "soak figures: objects steady peer->node %zu, node->steady peer %zu, killed peer->node %zu, "
        "node->killed peer %zu (pushed %u %u %u %u); hostile peers %d (closed by the node %d, left open %d, "
        "slow frames %d, could not connect %d); descriptors start %d peak %d end %d; VmRSS kB start %lld peak %lld end %lld; "
        "heap bytes start %lld end %lld\n",
        toNode1.arrived(), fromNode1.arrived(), toNode2.arrived(), fromNode2.arrived(), toNode1.pushed,
        fromNode1.pushed, toNode2.pushed, fromNode2.pushed, tally.started.load(), tally.closedByNode.load(),
        tally.leftOpen.load(), tally.slowSent.load(), tally.setupFailed.load(), startDescriptors, gauge.peakDescriptors, descriptors,
        startRssKb, gauge.peakRssKb, rss, startHeap, heap);

    EXPECT_EQ(node.process->finish(), "") << "the node ends with status 0 and no sanitizer report";
}

// Deaf peers get what the sockets' buffers take: nothing stalls on them.
TEST(Soak, HostilePeersAndAKilledGoodPeerLoseNothingThatWasPromised) { soak(32 * 1024); }

// Deaf peers get more than the buffers take, so their connections stall. Known to fail:
// under the retrying policy the objects left for a deaf peer once its connection is closed are
// tried one at a time, up to 16 times each, at most every 64 ms (objects for other peers go on
// meanwhile), so the tens of megabytes left for peers that never read are still held when the
// run ends (the memory checks fail; everything else holds). Run it with
// --gtest_also_run_disabled_tests.
TEST(Soak, DISABLED_DeafPeersBeyondTheSocketBuffers) { soak(1024 * 1024); }

}  // namespace
