// The file depot on its own: records come back under their numbers, the file's tag, version,
// count and checksum are checked, one writer at a time, and a backup that is not committed
// leaves the previous file where it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/FileDepot.h"
#include "runtime/Crc32.h"
#include "runtime/LittleEndian.h"

namespace {

// Reads the whole file as bytes, so the depot file can be compared before and after a backup
// attempt.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates before writing, so each case fully replaces the longer file left by the case before
// it.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Used to check that the .tmp working file is gone after a commit, an abandoned backup or a failed
// one.
bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A file in the depot's layout built by the test: tag, version, (number, size, bytes) per
// record, count, CRC-32 of everything before it.
std::vector<uint8_t> handMade(const char* tag, uint32_t version, const std::vector<std::pair<uint32_t, std::string>>& records) {
    // The tag's first eight characters start the file, so every tag passed here is exactly eight
    // letters long.
    std::vector<uint8_t> file(tag, tag + 8);
    auto put32 = [&file](uint32_t v) {
        uint8_t b[4];
        le::put32(b, v);
        file.insert(file.end(), b, b + 4);
    };
    put32(version);
    for (const auto& [index, bytes] : records) {
        put32(index);
        put32(static_cast<uint32_t>(bytes.size()));
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    // The count follows the last record and the CRC covers every byte before it, count included:
    // for the good file below that is 8 + 4 + (4+4+1) + (4+4+2) + 4 = 35 bytes, 39 with the CRC.
    put32(static_cast<uint32_t>(records.size()));
    put32(crc32Update(0, file.data(), file.size()));
    return file;
}

class FileDepotTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Both the committed file and the .tmp working file are removed so nothing carries over
        // into the next test; the pid in the name keeps test processes running at once apart.
        std::remove(path.c_str());
        std::remove((path + ".tmp").c_str());
    }

    // Stores the records under their numbers and commits; true when committed.
    bool store(const std::vector<std::pair<unsigned, std::string>>& records) {
        FileDepot depot(path);
        if (!depot.open(0)) {
            return false;
        }
        for (const auto& [index, bytes] : records) {
            // Write results go unchecked here: a failed write shows up as close returning false,
            // as the last test shows.
            depot.write(index, bytes.data(), static_cast<unsigned>(bytes.size()));
        }
        return depot.close();
    }

    std::string path = testing::TempDir() + "file_depot_" + std::to_string(::getpid());
};

TEST(Crc32, MatchesTheStandardCheckValue) {
    // Feeding in pieces works by passing the previous checksum as the starting value, which
    // handMade and the tail check below rely on.
    EXPECT_EQ(crc32Update(0, "123456789", 9), 0xCBF43926u);
    // Fed in pieces, the checksum is the same.
    EXPECT_EQ(crc32Update(crc32Update(0, "1234", 4), "56789", 5), 0xCBF43926u);
}

TEST_F(FileDepotTest, RecordsComeBackUnderTheirNumbers) {
    ASSERT_TRUE(store({{5, "five"}, {0, ""}, {2, std::string(100000, 'x')}}));
    std::vector<uint8_t> file = readFile(path);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "ORVOBKUP");
    EXPECT_EQ(le::get32(file.data() + 8), FileDepot::FORMAT_VERSION);
    // The last eight bytes are the record count (3 here) and the CRC-32 of every byte before the
    // CRC.
    EXPECT_EQ(le::get32(file.data() + file.size() - 8), 3u);
    EXPECT_EQ(le::get32(file.data() + file.size() - 4), crc32Update(0, file.data(), file.size() - 4));
    // A commit leaves no .tmp working file behind.
    EXPECT_FALSE(fileExists(path + ".tmp"));

    FileDepot depot(path);
    // open(1) opens for reading and open(0) starts a write, as every test here uses them.
    ASSERT_TRUE(depot.open(1)) << depot.error();
    EXPECT_EQ(depot.records(), 3u);
    char small[2] = {};
    EXPECT_EQ(depot.read(5, small, sizeof small), 4) << "the stored size, of which two bytes were loaded";
    EXPECT_EQ(std::string(small, 2), "fi");
    // An empty record reads as length 0, distinct from the -1 of a record that was never stored,
    // like record 1 below.
    EXPECT_EQ(depot.read(0, nullptr, 0), 0);
    std::string big(100000, '\0');
    EXPECT_EQ(depot.read(2, &big[0], static_cast<unsigned>(big.size())), 100000);
    EXPECT_EQ(big, std::string(100000, 'x'));
    EXPECT_EQ(depot.read(1, small, sizeof small), -1);
    EXPECT_TRUE(depot.close());
    EXPECT_EQ(depot.read(5, small, sizeof small), -1) << "nothing is read once closed";
}

TEST_F(FileDepotTest, FilesThatAreNotSoundBackupsAreRefusedWithTheirReason) {
    struct Case {
        const char* why;
        std::vector<uint8_t> file;
        const char* reason;
    };
    std::vector<uint8_t> good = handMade("ORVOBKUP", 1, {{0, "a"}, {1, "bc"}});
    std::vector<uint8_t> wrongCount = good;
    // Sets the low byte of the count, eight bytes from the end, to 3 and recomputes the CRC, so
    // only the count disagrees with the two records.
    wrongCount[wrongCount.size() - 8] = 3;
    le::put32(wrongCount.data() + wrongCount.size() - 4, crc32Update(0, wrongCount.data(), wrongCount.size() - 4));
    const Case cases[] = {
        {"empty", {}, "truncated"},
        {"another format", handMade("ORVOBKUX", 1, {{0, "a"}}), "not a backup file"},
        {"a later version", handMade("ORVOBKUP", 2, {{0, "a"}}), "unknown version"},
        {"a record stored twice", handMade("ORVOBKUP", 1, {{0, "a"}, {0, "b"}}), "stored twice"},
        {"a count that does not match", wrongCount, "wrong record count"},
        {"a cut file", std::vector<uint8_t>(good.begin(), good.end() - 1), "checksum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        writeFile(path, c.file);
        FileDepot depot(path);
        // Each refused open names its reason in error() and leaves nothing readable, not even an
        // empty record 0.
        EXPECT_FALSE(depot.open(1));
        EXPECT_NE(depot.error().find(c.reason), std::string::npos) << depot.error();
        EXPECT_EQ(depot.read(0, nullptr, 0), -1);
    }
    writeFile(path, good);
    FileDepot depot(path);
    EXPECT_TRUE(depot.open(1)) << "the hand-made file itself is sound";

    // A path that does not exist and a directory are refused as well.
    FileDepot missing(path + ".missing");
    EXPECT_FALSE(missing.open(1));
    FileDepot directory(testing::TempDir());
    EXPECT_FALSE(directory.open(1));
    EXPECT_FALSE(depot.open(2));
}

TEST_F(FileDepotTest, OneWriterAtATime) {
    FileDepot first(path);
    FileDepot second(path);
    ASSERT_TRUE(first.open(0));
    // While first holds the write, a second writer on the same path is refused.
    EXPECT_FALSE(second.open(0));
    EXPECT_NE(second.error().find("being written"), std::string::npos);
    ASSERT_TRUE(first.write(0, "1", 1));
    ASSERT_TRUE(first.close());
    ASSERT_TRUE(second.open(0)) << "free again once committed";
    ASSERT_TRUE(second.write(0, "2", 1));
    ASSERT_TRUE(second.close());
    FileDepot reader(path);
    ASSERT_TRUE(reader.open(1));
    char byte = 0;
    EXPECT_EQ(reader.read(0, &byte, 1), 1);
    // The second commit replaced the first, so the reader sees '2'.
    EXPECT_EQ(byte, '2');
}

// A backup that is abandoned, or in which a write failed, never replaces the previous file.
TEST_F(FileDepotTest, AnUncommittedBackupLeavesThePreviousFile) {
    ASSERT_TRUE(store({{0, "old"}}));
    std::vector<uint8_t> previous = readFile(path);
    {
        FileDepot abandoned(path);
        ASSERT_TRUE(abandoned.open(0));
        ASSERT_TRUE(abandoned.write(0, "new", 3));
    }
    // Leaving scope without close abandons the backup: the file keeps its previous bytes and the
    // working file is removed.
    EXPECT_EQ(readFile(path), previous);
    EXPECT_FALSE(fileExists(path + ".tmp"));

    FileDepot failing(path);
    ASSERT_TRUE(failing.open(0));
    ASSERT_TRUE(failing.write(0, "new", 3));
    EXPECT_FALSE(failing.write(1, nullptr, 5)) << "five bytes from nowhere";
    EXPECT_FALSE(failing.write(2, "x", 1)) << "nothing is taken after a failed write";
    // close reports the earlier failed write and commits nothing.
    EXPECT_FALSE(failing.close());
    EXPECT_EQ(readFile(path), previous);
    EXPECT_FALSE(fileExists(path + ".tmp"));

    FileDepot restarted(path);
    ASSERT_TRUE(restarted.open(0));
    ASSERT_TRUE(restarted.open(0)) << "opening again drops the first attempt and starts over";
    ASSERT_TRUE(restarted.write(0, "newer", 5));
    ASSERT_TRUE(restarted.close());
    // Only this committed backup changes the file.
    EXPECT_NE(readFile(path), previous);
}

}  // namespace
