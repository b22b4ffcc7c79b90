// Fuzz target: restoring a node from a backup file it did not write, or one whose records
// are not what a backup holds.
//
// Input: a first byte choosing how the rest is used. Even: the rest is the file as it lies on
// disk (tag, version, records, count and checksum all fuzzed). Odd: the rest is a list of
// records (FuzzInput sections) that the file depot writes itself, so the file is whole and
// only the records are wrong. The file is then restored into a node that has identity,
// mapped nodes and queued data.
//
// A restore that is refused must leave the node exactly as it was: a backup taken after it
// holds the same records as one taken before.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "FuzzNode.h"
#include "ScratchFile.h"
#include "agent/Persistence.h"
#include "api/FileDepot.h"
#include "support/RecordingDepot.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A directory of memory-backed files for the depot's own writing, removed at exit.
class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/dev/shm/orvo-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            fail("no scratch directory");
        }
        path_ = pattern;
    }
    ~ScratchDirectory() {
        std::remove((path_ + "/backup").c_str());
        std::remove((path_ + "/backup.tmp").c_str());
        std::remove(path_.c_str());
    }
    std::string file() const { return path_ + "/backup"; }

private:
    std::string path_;
};

struct Fixture {
    Fixture() {
        node.populate();
        before = snapshot();
    }

    Records snapshot() {
        RecordingDepot depot;
        if (!node.agent.backupTo(depot)) {
            fail("the node's backup failed");
        }
        return depot.records;
    }

    FuzzNode node{false};
    Records before;
    ScratchFile raw;
    ScratchDirectory directory;
};

// The records as sections, written by the depot itself: a whole file.
bool writeRecords(const std::string& path, FuzzInput& input) {
    FileDepot depot(path);
    if (!depot.open(0)) {
        return false;
    }
    for (unsigned index = 0; !input.done(); ++index) {
        std::vector<uint8_t> record = input.section();
        depot.write(index, record.data(), static_cast<unsigned>(record.size()));
    }
    return depot.close();
}

// Restoring drivers binds sockets: files that name drivers are read and checked, but not put
// into the node, so no input makes it listen anywhere.
bool bindsNothing(const std::string& path) {
    FileDepot depot(path);
    if (!depot.open(1)) {
        return true;
    }
    std::string reason;
    std::optional<persistence::SavedState> state = persistence::readState(depot, reason);
    if (!state) {
        return true;
    }
    return state->drivers.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    FuzzInput input(data, size);
    std::string path;
    if (input.byte() & 1) {
        path = fixture.directory.file();
        if (!writeRecords(path, input)) {
            fail("the depot could not write a backup");
        }
    } else {
        if (!fixture.raw.assign(input.rest())) {
            fail("no scratch file");
        }
        path = fixture.raw.path();
    }
    if (!bindsNothing(path)) {
        return 0;
    }

    FileDepot depot(path);
    if (!fixture.node.agent.restoreFrom(depot)) {
        if (fixture.snapshot() != fixture.before) {
            fail("a refused restore changed the node");
        }
        return 0;
    }
    // Taken: the node as it is now is what the next refused restore must leave.
    fixture.before = fixture.snapshot();
    return 0;
}
