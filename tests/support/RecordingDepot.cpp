/*
 * Keeps depot records in memory by number and logs every open, write and read, even those it
 * refuses.
 */
#include "support/RecordingDepot.h"

#include <algorithm>
#include <cstring>

bool RecordingDepot::open(int mode) {
    calls.push_back("open " + std::to_string(mode));
    if (refuseOpen) {
        return false;
    }
    // Only a backup start drops the stored records; other modes keep them so a later read can find
    // them.
    if (mode == 0) {
        records.clear();
        writes.clear();
    } else {
        reads.clear();
    }
    return true;
}

bool RecordingDepot::close() {
    calls.push_back("close");
    return true;
}

bool RecordingDepot::write(unsigned index, const void* data, unsigned size) {
    writes.push_back({index, size});
    if (static_cast<long>(index) == refuseWriteOf) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    records[index].assign(bytes, bytes + size);
    return true;
}

int RecordingDepot::read(unsigned index, void* data, unsigned size) {
    reads.push_back({index, size});
    auto found = records.find(index);
    if (found == records.end()) {
        return -1;
    }
    const std::vector<uint8_t>& record = found->second;
    // Copies at most size bytes yet returns the whole length: a 10-byte record read into 4 bytes
    // copies 4 and returns 10.
    if (!record.empty() && size != 0) {
        std::memcpy(data, record.data(), std::min<size_t>(size, record.size()));
    }
    return static_cast<int>(record.size());
}
