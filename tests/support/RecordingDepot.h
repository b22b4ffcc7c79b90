// RecordingDepot: a depot in memory for tests of backup and restore. It keeps the records by
// number, logs every access in order, and can be told to refuse its open or one write.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/IDepot.h"

using Records = std::map<unsigned, std::vector<uint8_t>>;

class RecordingDepot : public IDepot {
public:
    struct Access {
        unsigned index;
        unsigned size;
        bool operator==(const Access& other) const { return index == other.index && size == other.size; }
    };

    RecordingDepot() = default;
    explicit RecordingDepot(Records stored) : records(std::move(stored)) {}

    // A backup (mode 0) starts from no records; each mode starts its own log.
    bool open(int mode) override;
    bool close() override;
    bool write(unsigned index, const void* data, unsigned size) override;
    int read(unsigned index, void* data, unsigned size) override;

    Records records;
    std::vector<Access> writes;
    std::vector<Access> reads;
    // "open 0", "close", ... in the order they came.
    std::vector<std::string> calls;
    bool refuseOpen = false;
    // The write of this record number is refused (and not stored); -1 for none.
    long refuseWriteOf = -1;
};
