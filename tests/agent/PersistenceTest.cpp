// Backup and restore of the node's whole state in one process: the records a backup writes,
// a round trip through a restore, refused backups (truncated, damaged, taken while the engine
// runs) that leave the node exactly as it was, and depots that refuse to open or to write.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "BackupLayout.h"
#include "agent/Agent.h"
#include "api/FileDepot.h"
#include "api/OrvoAPI.h"
#include "messages/DME_USR.h"
#include "messages/PayloadLimits.h"
#include "support/RecordingDepot.h"
#include "support/SocketTools.h"

namespace {

// The local node's DIN, matching the 5 that buildState passes to doInit; as a little-endian value,
// its byte 6 holds that 5, which is checked at byte 46 of the status record.
constexpr unsigned long long kLocal = 5ull << 48;
constexpr unsigned long long kPeerA = 6ull << 48;  // one channel, two waiting objects (one empty)
constexpr unsigned long long kPeerB = 7ull << 48;  // two channels
constexpr unsigned long long kPeerC = 8ull << 48;  // no channel, one waiting object

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

// A missing file reads as an empty vector, and the check on the .tmp file relies on that.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes only the first length bytes, so the truncation loop can produce every shorter file, down
// to an empty one.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes, size_t length) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));
}

// The lines "Restored channel ..." that a restore printed.
std::vector<std::string> restoredLines(const std::string& output) {
    // When the last line has no newline, end is npos and substr takes the rest; the next find,
    // starting from npos, then stops the loop.
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = output.find("Restored channel ", at)) != std::string::npos) {
        size_t end = output.find('\n', at);
        lines.push_back(output.substr(at, end - at));
        at = end;
    }
    return lines;
}

// For example, restoredLine(7, kPeerA) is "Restored channel 7 for node DIN 1688849860263936",
// because 6 << 48 is that number.
std::string restoredLine(unsigned index, unsigned long long din) {
    return "Restored channel " + std::to_string(index) + " for node DIN " + std::to_string(din);
}

class Persistence : public ::testing::Test {
protected:
    // agent refers to a process-wide instance, so each test ends the engine it set up.
    void TearDown() override { api.doEnd(); }

    // Driver on a free port; the local node 5 (channel 0, its loopback address); A on channel
    // 1; two empty pool entries (2, 3); B on channels 4 and 5; C without a channel. A and C
    // have sent objects not yet pulled; three objects wait in the send queue.
    void buildState() {
        // Kept so the backup's driver record can be compared with the same address.
        port = freeLoopbackPort();
        ASSERT_EQ(api.enableDriver(_LINK_INET4, address(port).c_str()), ERROR_NONE);
        ASSERT_EQ(api.doInit(1, 5), ERROR_NONE);
        ASSERT_EQ(api.map(kPeerA, _LINK_INET4, "127.0.0.1:1"), ERROR_NONE);
        {
            // The two null entries, appended under the engine lock, take pool slots 2 and 3. B's
            // two mappings therefore land on channels 4 and 5, and the backup shows two empty pool
            // entries.
            Core::EngineGuard guard(agent.engineLock());
            agent.channels().append(nullptr);
            agent.channels().append(nullptr);
        }
        ASSERT_EQ(api.map(kPeerB, _LINK_INET4, "127.0.0.1:2"), ERROR_NONE);
        ASSERT_EQ(api.map(kPeerB, _LINK_INET4, "127.0.0.1:3"), ERROR_NONE);
        ASSERT_EQ(api.map(kPeerC), ERROR_NONE);
        // Objects from A and C stay waiting until they are pulled; A gets an empty one so the test
        // can check how a zero size is stored.
        receive(kPeerA, 10, "abc", 1111);
        receive(kPeerA, 11, "", 2222);
        receive(kPeerC, 12, "xyz0", 3333);
        // The pushes enter the send queue in this order, and the queued records keep it.
        push(kPeerA, 20, bytesOf("hello"));
        push(kPeerB, 21, {});
        push(kPeerA, 22, std::vector<uint8_t>(300, 0x5A));
        ASSERT_EQ(api.addNodeFeatures(ORVO_FEATURE_2), ERROR_NONE);
        api.setDDOPolicy(ddo_policy_retry_on_failure);
        api.setAcceptRequestsLevel(trust_all);
    }

    // Hands a user message to parseDME as if it had arrived from origin. The engine lock is held
    // because this goes past the API.
    void receive(unsigned long long origin, unsigned short typeset, const std::string& payload, uint64_t time) {
        DDO data(typeset);
        data.setPayload(payload.data(), static_cast<unsigned>(payload.size()));
        data.setTimestamp(time);
        DME_USR message(kLocal, data);
        message.setOrigin(origin);
        Core::EngineGuard guard(agent.engineLock());
        ASSERT_EQ(agent.parseDME(&message), ERROR_NONE);
    }

    void push(unsigned long long din, unsigned short typeset, const std::vector<uint8_t>& payload) {
        DDO data(typeset);
        data.setPayload(payload.data(), static_cast<unsigned>(payload.size()));
        ASSERT_EQ(api.push(din, &data), ERROR_NONE);
    }

    // Uses EXPECT rather than ASSERT because the helper returns a value; a failed store still
    // returns whatever records the depot received.
    Records backupNow() {
        RecordingDepot depot;
        EXPECT_TRUE(api.storeConfiguration(&depot));
        return depot.records;
    }

    // Loads the records and expects the load refused with the node as it was.
    void expectRefused(const Records& records, const Records& before, const std::string& why) {
        SCOPED_TRACE(why);
        RecordingDepot depot(records);
        // Stdout is captured to find the refusal message and to confirm that no channel was
        // restored before the refusal.
        testing::internal::CaptureStdout();
        bool loaded = api.loadConfiguration(&depot);
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(loaded);
        EXPECT_NE(output.find("Restore refused: "), std::string::npos) << output;
        EXPECT_TRUE(restoredLines(output).empty()) << output;
        // A fresh backup equal to before shows that the refused load changed nothing, not even in
        // part.
        EXPECT_EQ(backupNow(), before);
    }

    Agent& agent = *Agent::instance();
    OrvoAPI api;
    int port = 0;
};

TEST_F(Persistence, BackupWritesEveryRecordOfTheLayoutInOrder) {
    buildState();
    // A connecting node known only by a temporary identity is not part of the saved state.
    ASSERT_EQ(agent.addNode(0), ERROR_NONE);
    RecordingDepot depot;
    ASSERT_TRUE(api.storeConfiguration(&depot));
    // A store opens its depot with 0 and closes it once; a load opens with 1, as the round trip's
    // call list shows.
    EXPECT_EQ(depot.calls, (std::vector<std::string>{"open 0", "close"}));
    for (unsigned i = 0; i < depot.writes.size(); ++i) {
        ASSERT_EQ(depot.writes[i].index, i) << "records are numbered from 0 without gaps";
    }
    std::optional<BackupLayout> backup = decodeBackup(depot.records);
    ASSERT_TRUE(backup);

    // The status record must be the local status as encodeNodeInfo encodes it, byte for byte.
    uint8_t status[NODE_INFO_WIRE_SIZE];
    encodeNodeInfo(*agent.getLocalStatus(), status);
    EXPECT_EQ(backup->status, std::vector<uint8_t>(status, status + sizeof status));
    // Byte 31 holds the accept-request level that buildState set to trust_all.
    EXPECT_EQ(backup->status[31], trust_all);
    EXPECT_EQ(backup->status[40 + 6], 5) << "the DIN's user part, little-endian at offset 40";
    EXPECT_EQ(backup->drivers, (std::vector<LayoutLink>{{_LINK_INET4, address(port)}}));
    // Entry 0 is the local node's placeholder channel, 1 is A, 2 and 3 are the null entries, and 4
    // and 5 are B; C has none.
    std::vector<std::optional<LayoutLink>> pool = {
        LayoutLink{_LINK_ORVO, "orvo:"}, LayoutLink{_LINK_INET4, "127.0.0.1:1"}, std::nullopt, std::nullopt,
        LayoutLink{_LINK_INET4, "127.0.0.1:2"}, LayoutLink{_LINK_INET4, "127.0.0.1:3"}};
    EXPECT_EQ(backup->pool, pool);

    ASSERT_EQ(backup->nodes.size(), 4u);
    const LayoutNode* local = backup->node(kLocal);
    const LayoutNode* a = backup->node(kPeerA);
    const LayoutNode* b = backup->node(kPeerB);
    const LayoutNode* c = backup->node(kPeerC);
    ASSERT_TRUE(local && a && b && c);
    EXPECT_EQ(local->channels, std::vector<uint16_t>{0});
    EXPECT_EQ(a->channels, std::vector<uint16_t>{1});
    EXPECT_EQ(b->channels, (std::vector<uint16_t>{4, 5}));
    EXPECT_TRUE(c->channels.empty());
    ASSERT_EQ(a->waiting.size(), 2u);
    // Waiting objects keep the order they arrived in. The fourth field is the payload size: 3 for
    // abc, 0 for the empty object, and 4 for xyz0 below.
    EXPECT_EQ(a->waiting[0], (LayoutDdo{0, 10, 1111, 3, 0, 0, kPeerA, bytesOf("abc")}));
    EXPECT_EQ(a->waiting[1], (LayoutDdo{0, 11, 2222, 0, 0, 0, kPeerA, {}}));
    // An empty object is its image and a size of 0, and nothing more.
    EXPECT_EQ(depot.records.at(a->waiting[1].imageRecord + 1), le32(0));
    for (const LayoutDdo& ddo : a->waiting) {
        EXPECT_EQ(ddo.reference, 0u) << "no address of this process is stored";
    }
    ASSERT_EQ(c->waiting.size(), 1u);
    EXPECT_EQ(c->waiting[0], (LayoutDdo{0, 12, 3333, 4, 0, 0, kPeerC, bytesOf("xyz0")}));

    ASSERT_EQ(backup->queued.size(), 3u);
    // Queued entries keep push order, and the sixth field carries the payload size: 5, 0 and 300.
    EXPECT_EQ(backup->queued[0], (LayoutQueued{0, 20, kLocal, kPeerA, 0, 5, 0, 0, bytesOf("hello")}));
    EXPECT_EQ(backup->queued[1], (LayoutQueued{0, 21, kLocal, kPeerB, 0, 0, 0, 0, {}}));
    EXPECT_EQ(backup->queued[2], (LayoutQueued{0, 22, kLocal, kPeerA, 0, 300, 0, 0, std::vector<uint8_t>(300, 0x5A)}));
    EXPECT_EQ(backup->features, 5u) << "bit 0 and feature 2 shifted left by one";
}

TEST_F(Persistence, NodeWithoutDriversWritesACountOfZeroThenThePoolSize) {
    ASSERT_EQ(api.doInit(1, 5), ERROR_NONE);
    Records records = backupNow();
    // With no drivers, index 1 is a count of 0 and the pool size moves up to index 2. In
    // buildState's backup, index 2 holds the driver record instead.
    EXPECT_EQ(records.at(1), le32(0));
    EXPECT_EQ(records.at(2), le32(1)) << "the local node's loopback channel";
    EXPECT_TRUE(decodeBackup(records));
}

// The node is emptied as far as it can be (the pool and the drivers stay), so the restored
// channels land behind the old ones: entry k of the backup becomes channel 6 + k.
TEST_F(Persistence, RoundTripBringsEveryRecordBackAndReadsWhatWasWritten) {
    buildState();
    RecordingDepot depot;
    ASSERT_TRUE(api.storeConfiguration(&depot));
    std::optional<BackupLayout> saved = decodeBackup(depot.records);
    ASSERT_TRUE(saved);
    // The reset, the removal of the local node and the dropping of every queued message leave no
    // node. The pool's six entries and the driver remain.
    ASSERT_EQ(api.doReset(), ERROR_NONE);
    ASSERT_EQ(api.remove(kLocal), ERROR_NONE);  // the halt leaves the node's own record
    agent.removeQueued([](const DME&) { return true; }, DELIVERY_NODE_REMOVED);
    ASSERT_EQ(api.listNodes().size(), 0u);

    testing::internal::CaptureStdout();
    bool loaded = api.loadConfiguration(&depot);
    std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded) << output;
    // Each record index and size read back equal what the store wrote.
    EXPECT_EQ(depot.reads, depot.writes) << "the restore reads the numbers and sizes the backup wrote";
    EXPECT_EQ(depot.calls, (std::vector<std::string>{"open 0", "close", "open 1", "close"}));
    std::vector<std::string> lines = restoredLines(output);
    // The old pool had six entries (0 to 5), so backup entry k becomes channel 6 + k: local goes
    // from 0 to 6, A from 1 to 7, and B from 4 and 5 to 10 and 11; C has no channel. A multiset is
    // used because the order of the lines is not checked.
    std::multiset<std::string> expectedLines = {restoredLine(6, kLocal), restoredLine(7, kPeerA),
                                                restoredLine(10, kPeerB), restoredLine(11, kPeerB)};
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expectedLines);

    std::optional<BackupLayout> again = decodeBackup(backupNow());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, saved->status);
    EXPECT_EQ(again->drivers, saved->drivers) << "the driver already enabled is kept, not added twice";
    std::vector<std::optional<LayoutLink>> pool = saved->pool;
    // The pool is now the old six entries followed by the same six restored ones.
    pool.insert(pool.end(), saved->pool.begin(), saved->pool.end());
    EXPECT_EQ(again->pool, pool);
    ASSERT_EQ(again->nodes.size(), saved->nodes.size());
    for (const LayoutNode& before : saved->nodes) {
        const LayoutNode* after = again->node(before.din);
        ASSERT_NE(after, nullptr) << before.din;
        std::vector<uint16_t> moved;
        for (uint16_t channel : before.channels) {
            moved.push_back(static_cast<uint16_t>(channel + 6));
        }
        EXPECT_EQ(after->channels, moved);
        EXPECT_EQ(after->waiting, before.waiting);
    }
    EXPECT_EQ(again->queued, saved->queued);
    EXPECT_EQ(again->features, saved->features);
    {
        // A mapped address is opened again by the engine when it has data for the node; a
        // placeholder address ("orvo:") is kept as one, never dialled.
        Core::EngineGuard guard(agent.engineLock());
        ASSERT_NE(agent.channels().get(7), nullptr);
        EXPECT_EQ(agent.channels().get(7)->openMarker, 1u);
        EXPECT_EQ(agent.channels().get(7)->address.getLink(), _LINK_INET4);
        ASSERT_NE(agent.channels().get(6), nullptr);
        EXPECT_EQ(agent.channels().get(6)->openMarker, 0u);
        EXPECT_EQ(agent.channels().get(6)->address.getLink(), _LINK_ORVO);
        // Backup entry 2 was empty, so channel 6 + 2 = 8 is null.
        EXPECT_EQ(agent.channels().get(8), nullptr) << "an empty entry stays empty";
    }

    // Restored objects count against the budgets like received and pushed ones, so pulling
    // and sending give back exactly what they took.
    EXPECT_EQ(api.getSystemStatistics(_cor_rx_buffer_count), 3);
    // Worked totals: received objects count 43 + 40 + 44 = 127, and queued ones count 81 + 76 +
    // 376 = 533.
    EXPECT_EQ(api.getSystemStatistics(_cor_rx_buffer_size), (3 + 40) + (0 + 40) + (4 + 40));
    EXPECT_EQ(api.getSystemStatistics(_cor_tx_buffer_size), (5 + 76) + (0 + 76) + (300 + 76));
    // The three restored messages are back in the send queue.
    EXPECT_EQ(agent.queuedCount(), 3u);
    DDO* pulled = nullptr;
    // A's oldest waiting object comes first. The caller owns the pulled object, hence the
    // unique_ptr.
    ASSERT_EQ(api.pull(kPeerA, &pulled), ERROR_NONE);
    std::unique_ptr<DDO> first(pulled);
    EXPECT_EQ(first->getTypeset(), 10);
    EXPECT_EQ(first->getOrigin(), kPeerA);
    EXPECT_EQ(first->getTimestamp(), 1111u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->payloadData()), first->getPayloadSize()), "abc");
    // Pulling abc gives back its 3 + 40 = 43, leaving 40 + 44 = 84.
    EXPECT_EQ(api.getSystemStatistics(_cor_rx_buffer_size), (0 + 40) + (4 + 40));
    EXPECT_EQ(agent.getCoreState(), CORE_READY);
}

// Every damage a restore must notice, in the records of a generic depot (no checksum there).
TEST_F(Persistence, DamagedOrTruncatedRecordsAreRefusedAndTheNodeStaysAsItWas) {
    buildState();
    Records good = backupNow();
    std::optional<BackupLayout> layout = decodeBackup(good);
    ASSERT_TRUE(layout);
    // Every prefix, from no records up to all but the last, must be refused.
    for (unsigned count = 0; count < good.size(); ++count) {
        expectRefused(firstRecords(good, count), good, "only the first " + std::to_string(count) + " records");
    }

    const LayoutNode& a = *layout->node(kPeerA);
    const LayoutDdo& abc = a.waiting[0];
    const LayoutQueued& hello = layout->queued[0];
    std::vector<uint8_t> image = good.at(abc.imageRecord);
    image[16] = 0xFF;  // the image announces a size its size record does not give
    std::vector<uint8_t> header = good.at(hello.headerRecord);
    header[26] = 6;  // announces 6 payload bytes, the size record says 5
    std::vector<uint8_t> notUserData = good.at(hello.headerRecord);
    notUserData[0] = 0x12;
    notUserData[1] = 0x80;  // an acknowledgement
    std::vector<uint8_t> driver = good.at(2);
    // The first 4 bytes stay. The address field after them is filled with 'a', so no zero byte
    // ends it.
    std::fill(driver.begin() + 4, driver.end(), 'a');
    struct Case {
        const char* why;
        Records records;
    };
    // Count records are 4-byte little-endian values, so 5 bytes is one too many. 0x10000 is one
    // entry more than a 16-bit channel number can address. A mask of 4 lacks bit 0, which the
    // saved mask of 5 had.
    const Case cases[] = {
        {"a status record one byte short", withRecord(good, 0, std::vector<uint8_t>(71))},
        {"a count record one byte long", withRecord(good, 1, std::vector<uint8_t>(5))},
        {"a driver count no backup has", withRecord(good, 1, le32(0xFFFFFFFF))},
        {"a driver address without its terminator", withRecord(good, 2, driver)},
        {"a pool larger than the pool can be", withRecord(good, layout->poolCountRecord, le32(0x10000))},
        {"a node count no backup has", withRecord(good, layout->nodeCountRecord, le32(0xFFFFFFFF))},
        {"a waiting count no backup has", withRecord(good, a.waitingCountRecord, le32(0xFFFFFFFF))},
        {"a payload above the ceiling", withRecord(withRecord(good, abc.imageRecord + 1, le32(ORVO_MAX_PAYLOAD + 1)),
                                                   abc.imageRecord, image)},
        {"an image and a size record that disagree", withRecord(good, abc.imageRecord, image)},
        {"a payload record one byte short", withRecord(good, abc.imageRecord + 2, bytesOf("ab"))},
        {"a queued count no backup has", withRecord(good, layout->queuedCountRecord, le32(0xFFFFFFFF))},
        {"a queued header and its size record that disagree", withRecord(good, hello.headerRecord, header)},
        {"a queued message that is not user data", withRecord(good, hello.headerRecord, notUserData)},
        {"a feature mask without bit 0", withRecord(good, layout->featureRecord, le32(4))},
    };
    for (const Case& c : cases) {
        // Each case alters only the named record or records of good, so every other record stays
        // valid and the refusal can only come from that damage.
        expectRefused(c.records, good, c.why);
    }
}

TEST_F(Persistence, TruncatedOrFlippedFilesAreRefusedAndTheNodeStaysAsItWas) {
    buildState();
    std::string path = testing::TempDir() + "persist_file_" + std::to_string(::getpid());
    FileDepot file(path);
    ASSERT_TRUE(api.storeConfiguration(&file));
    std::vector<uint8_t> image = readFile(path);
    Records before = backupNow();
    std::string damaged = path + ".damaged";
    // Every cut, from 0 bytes up to one byte short of the full file, must fail and leave an error
    // text in the depot.
    for (size_t length = 0; length < image.size(); ++length) {
        SCOPED_TRACE("cut to " + std::to_string(length) + " bytes");
        writeFile(damaged, image, length);
        FileDepot depot(damaged);
        EXPECT_FALSE(api.loadConfiguration(&depot));
        EXPECT_FALSE(depot.error().empty());
    }
    // Flipping bit 0x20 of any single byte must also be refused.
    for (size_t at = 0; at < image.size(); ++at) {
        SCOPED_TRACE("byte " + std::to_string(at) + " flipped");
        std::vector<uint8_t> flipped = image;
        flipped[at] ^= 0x20;
        writeFile(damaged, flipped, flipped.size());
        FileDepot depot(damaged);
        EXPECT_FALSE(api.loadConfiguration(&depot));
    }
    // After all the refused loads, the node's state and its three queued messages are unchanged.
    EXPECT_EQ(backupNow(), before);
    EXPECT_EQ(agent.queuedCount(), 3u);
    std::remove(path.c_str());
    std::remove(damaged.c_str());
}

TEST_F(Persistence, RestoreIsRefusedWhileTheEngineRuns) {
    buildState();
    Records good = backupNow();
    // Once the engine runs on its own thread, a restore is refused before the depot is opened.
    ASSERT_EQ(api.doPerform(PERFORM_CORE_THREAD), ERROR_NONE);
    RecordingDepot depot(good);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(api.loadConfiguration(&depot));
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Restore refused: the engine is running"), std::string::npos) << output;
    EXPECT_TRUE(depot.calls.empty()) << "the depot is not even opened";
    EXPECT_EQ(api.listNodes().size(), 3u);
    // A backup of the running node is allowed.
    EXPECT_TRUE(decodeBackup(backupNow()));
}

TEST_F(Persistence, DepotsThatRefuseToOpenOrWriteFailTheOperation) {
    buildState();
    Records before = backupNow();
    // A null depot fails store and load alike.
    EXPECT_FALSE(api.storeConfiguration(nullptr));
    EXPECT_FALSE(api.loadConfiguration(nullptr));

    RecordingDepot closed(before);
    // refuseOpen makes each open fail; neither operation reads or writes, and no close follows.
    closed.refuseOpen = true;
    EXPECT_FALSE(api.storeConfiguration(&closed));
    EXPECT_FALSE(api.loadConfiguration(&closed));
    EXPECT_TRUE(closed.writes.empty());
    EXPECT_TRUE(closed.reads.empty());
    EXPECT_EQ(closed.calls, (std::vector<std::string>{"open 0", "open 1"}));

    RecordingDepot failing;
    // The depot refuses record 3. Records 0 to 3 were attempted, none after them, and the depot is
    // still closed.
    failing.refuseWriteOf = 3;
    EXPECT_FALSE(api.storeConfiguration(&failing));
    ASSERT_EQ(failing.writes.size(), 4u) << "nothing is written after the refused record";
    EXPECT_EQ(failing.writes.back().index, 3u);
    EXPECT_EQ(failing.calls, (std::vector<std::string>{"open 0", "close"}));
    EXPECT_EQ(backupNow(), before);
}

// The drivers are the one part of a restore that can fail once the backup has been read; a
// backup whose second driver cannot bind its port enables none of them and changes nothing.
TEST_F(Persistence, ADriverThatCannotBeEnabledRefusesTheWholeRestore) {
    buildState();
    Records good = backupNow();
    // A listening socket on a kernel-chosen port keeps that port taken; getsockname then reads
    // back which port it got.
    SocketFd taken(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in where = inet4Address("127.0.0.1", 0);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    socklen_t length = sizeof where;
    ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&where), &length), 0);
    int free = freeLoopbackPort();

    Records twoDrivers;
    // Records after index 2 move up by two to make room for two more driver records at 3 and 4.
    // Index 1 below then sets the driver count to 3.
    for (const auto& [index, bytes] : good) {
        twoDrivers[index <= 2 ? index : index + 2] = bytes;
    }
    std::vector<uint8_t> driver = good.at(2);
    // Keeps the existing record's first 4 bytes, puts the address text after them and pads the
    // record with zeros to 260 bytes.
    auto driverTo = [&driver](int port) {
        std::vector<uint8_t> record(driver.begin(), driver.begin() + 4);
        std::string text = address(port);
        record.insert(record.end(), text.begin(), text.end());
        record.resize(260, 0);
        return record;
    };
    twoDrivers[1] = le32(3);
    twoDrivers[3] = driverTo(free);
    // sin_port is in network byte order.
    twoDrivers[4] = driverTo(ntohs(where.sin_port));
    size_t driversBefore = agent.drivers().getDrivers().size();
    // The first driver is the one the node has already (kept), the second can bind, the
    // third cannot.
    expectRefused(twoDrivers, good, "the third driver's port is taken");
    // No driver was added, and the port that could bind is no longer listening.
    EXPECT_EQ(agent.drivers().getDrivers().size(), driversBefore);
    int probe = connectToLoopback(free);
    EXPECT_LT(probe, 0) << "the driver that could bind was closed again";
    if (probe >= 0) {
        ::close(probe);
    }
}

// A backup that cannot be written completely (here: the file may not grow past 2000 bytes)
// is reported, and the file depot keeps the backup that was there before.
TEST_F(Persistence, AFailedFileBackupKeepsThePreviousFile) {
    // Only doInit runs here, so the first backup stays under 2000 bytes and fits the limit set
    // below.
    std::string path = testing::TempDir() + "persist_limit_" + std::to_string(::getpid());
    ASSERT_EQ(api.doInit(1, 5), ERROR_NONE);
    FileDepot depot(path);
    ASSERT_TRUE(api.storeConfiguration(&depot));
    std::vector<uint8_t> previous = readFile(path);
    ASSERT_LT(previous.size(), 2000u);

    ASSERT_EQ(api.map(kPeerA, _LINK_INET4, "127.0.0.1:1"), ERROR_NONE);
    // A 1 MiB send buffer lets the 200000-byte push be queued, which makes the next backup far
    // larger than 2000 bytes.
    ASSERT_EQ(api.setOptions(option_set_ddo_tx_buffer_size, 1 << 20), ERROR_NONE);
    push(kPeerA, 20, std::vector<uint8_t>(200000, 1));
    // Ignored so that going past the file size limit makes the write fail instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    rlimit small = original;
    small.rlim_cur = 2000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit is restored right after this call, so later writes in this process are not capped.
    bool stored = api.storeConfiguration(&depot);
    ::setrlimit(RLIMIT_FSIZE, &original);

    EXPECT_FALSE(stored);
    EXPECT_FALSE(depot.error().empty());
    // The failed store leaves the earlier backup in place and no .tmp file behind.
    EXPECT_EQ(readFile(path), previous);
    EXPECT_TRUE(readFile(path + ".tmp").empty()) << "the unfinished file is removed";
    // With the limit lifted, the same depot stores the full backup.
    ASSERT_TRUE(api.storeConfiguration(&depot));
    EXPECT_GT(readFile(path).size(), 200000u);
    std::remove(path.c_str());
}

}  // namespace
