// Fuzz target: the node setup file reader on any file content. It must never throw or crash;
// a file it takes must say the same once written out again from what was read (identity and
// every driver, in order).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ScratchFile.h"
#include "api/SetupFile.h"

namespace {

using orvo::api::SetupFile;

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::vector<uint8_t> written(const SetupFile& setup) {
    nlohmann::json doc = {{"sid", setup.sid}, {"din", setup.din}, {"drivers", nlohmann::json::array()}};
    for (const auto& driver : setup.drivers) {
        doc["drivers"].push_back({{"link", static_cast<long long>(driver.link)}, {"uri", driver.uri}});
    }
    std::string text = doc.dump();
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool sameDrivers(const SetupFile& a, const SetupFile& b) {
    if (a.drivers.size() != b.drivers.size()) {
        return false;
    }
    for (size_t i = 0; i < a.drivers.size(); ++i) {
        if (a.drivers[i].link != b.drivers[i].link || a.drivers[i].uri != b.drivers[i].uri) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScratchFile file;
    if (!file.ok() || !file.assign(std::vector<uint8_t>(data, data + size))) {
        fail("no scratch file");
    }
    SetupFile setup = orvo::api::readSetupFile(file.path());
    if (setup.code != ERROR_NONE) {
        if (setup.sid != 0 || setup.din != 0 || !setup.drivers.empty()) {
            fail("a refused file filled the setup");
        }
        return 0;
    }
    if (!setup.entryError.empty()) {
        return 0;  // the drivers stop at the faulty entry: nothing to compare
    }
    if (!file.assign(written(setup))) {
        fail("no scratch file");
    }
    SetupFile again = orvo::api::readSetupFile(file.path());
    if (again.code != ERROR_NONE || again.sid != setup.sid || again.din != setup.din || !again.entryError.empty() ||
        !sameDrivers(again, setup)) {
        fail("a setup read from a file does not read back the same");
    }
    return 0;
}
