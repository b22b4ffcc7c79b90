/*
 * Turns a backup's numbered records into a BackupLayout that tests can inspect, and builds altered
 * record sets. A Cursor hands out records by index and checks each one's size. decodeBackup reads
 * them in a fixed order: a 72-byte status, drivers, the link pool, nodes with their channels and
 * waiting objects, queued messages and a 4-byte feature word. Numbers are little-endian.
 */
#include "BackupLayout.h"

#include <gtest/gtest.h>

#include "api/FileDepot.h"

namespace {

// Reads from the last byte down, so {0x34, 0x12} gives 0x1234.
uint64_t le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

// Reads records in index order. The first missing or wrong-sized record is reported once, and
// every later read then returns null without a further report.
class Cursor {
public:
    explicit Cursor(const Records& records) : records_(records) {}

    // The next record, which must hold size bytes.
    const uint8_t* next(size_t size) {
        if (!ok_) {
            return nullptr;
        }
        auto found = records_.find(index_);
        if (found == records_.end() || found->second.size() != size) {
            ADD_FAILURE() << "record " << index_ << " should hold " << size << " bytes";
            ok_ = false;
            return nullptr;
        }
        ++index_;
        // An empty record returns a non-null pointer, so callers that treat null as failure accept
        // it.
        return found->second.empty() ? reinterpret_cast<const uint8_t*>("") : found->second.data();
    }
    uint64_t number(int bytes) {
        const uint8_t* p = next(static_cast<size_t>(bytes));
        return p != nullptr ? le(p, bytes) : 0;
    }
    std::vector<uint8_t> bytes(size_t size) {
        const uint8_t* p = next(size);
        return p != nullptr ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>();
    }
    // A payload size record, then the payload when it is not empty.
    std::vector<uint8_t> payload() {
        auto size = static_cast<size_t>(number(4));
        // A size of 0 reads no payload record, so an empty payload takes one record and any other
        // payload takes two.
        return size != 0 ? bytes(size) : std::vector<uint8_t>();
    }
    unsigned index() const { return index_; }
    bool ok() const { return ok_; }
    bool atEnd() const { return index_ == records_.size(); }

private:
    const Records& records_;
    unsigned index_ = 0;
    bool ok_ = true;
};

// Reads a zero-terminated field of at most 256 bytes; a null field, from a failed read, gives an
// empty string.
std::string text(const uint8_t* field) {
    size_t n = 0;
    while (n < 256 && field != nullptr && field[n] != 0) {
        ++n;
    }
    return field != nullptr ? std::string(reinterpret_cast<const char*>(field), n) : std::string();
}

// Bytes 2..7 and 28..31 of the 40-byte image are not decoded. If the image cannot be read, only
// imageRecord is set.
LayoutDdo decodeDdo(Cursor& in) {
    LayoutDdo ddo{};
    ddo.imageRecord = in.index();
    std::vector<uint8_t> image = in.bytes(40);
    if (image.size() != 40) {
        return ddo;
    }
    ddo.typeset = static_cast<uint16_t>(le(&image[0], 2));
    ddo.timestamp = le(&image[8], 8);
    ddo.size = static_cast<uint32_t>(le(&image[16], 4));
    ddo.writePosition = static_cast<uint32_t>(le(&image[20], 4));
    ddo.reference = static_cast<uint32_t>(le(&image[24], 4));
    ddo.origin = le(&image[32], 8);
    ddo.payload = in.payload();
    return ddo;
}

LayoutQueued decodeQueued(Cursor& in) {
    LayoutQueued m{};
    m.headerRecord = in.index();
    // The 36-byte header has no gaps: 2 + 8 + 8 + 8 + 4 + 4 + 2 = 36.
    std::vector<uint8_t> h = in.bytes(36);
    if (h.size() != 36) {
        return m;
    }
    m.typeset = static_cast<uint16_t>(le(&h[0], 2));
    m.origin = le(&h[2], 8);
    m.destination = le(&h[10], 8);
    m.timestamp = le(&h[18], 8);
    m.length = static_cast<uint32_t>(le(&h[26], 4));
    m.reserved = static_cast<uint32_t>(le(&h[30], 4));
    m.flags = static_cast<uint16_t>(le(&h[34], 2));
    m.payload = in.payload();
    return m;
}

}  // namespace

const LayoutNode* BackupLayout::node(uint64_t din) const {
    for (const LayoutNode& n : nodes) {
        if (n.din == din) {
            return &n;
        }
    }
    return nullptr;
}

std::optional<BackupLayout> decodeBackup(const Records& records) {
    Cursor in(records);
    BackupLayout b{};
    b.status = in.bytes(72);
    // Each driver record holds 260 bytes: a 4-byte number, then a 256-byte zero-terminated name.
    for (uint64_t n = in.number(4); in.ok() && n > 0; --n) {
        const uint8_t* record = in.next(260);
        b.drivers.push_back({record != nullptr ? static_cast<uint32_t>(le(record, 4)) : 0,
                             text(record != nullptr ? record + 4 : nullptr)});
    }
    // The index of each count record is kept in the layout, so that record can be found and
    // replaced with withRecord.
    b.poolCountRecord = in.index();
    for (uint64_t n = in.number(4); in.ok() && n > 0; --n) {
        // A pool slot opens with a 1-byte flag. A flag of 0 gives an empty slot with no more
        // records; otherwise a 4-byte link and a 256-byte name follow.
        if (in.number(1) == 0) {
            b.pool.emplace_back();
            continue;
        }
        auto link = static_cast<uint32_t>(in.number(4));
        b.pool.emplace_back(LayoutLink{link, text(in.next(256))});
    }
    b.nodeCountRecord = in.index();
    for (uint64_t n = in.number(4); in.ok() && n > 0; --n) {
        LayoutNode node{};
        node.din = in.number(8);
        for (uint64_t k = in.number(4); in.ok() && k > 0; --k) {
            node.channels.push_back(static_cast<uint16_t>(in.number(2)));
        }
        node.waitingCountRecord = in.index();
        for (uint64_t d = in.number(4); in.ok() && d > 0; --d) {
            node.waiting.push_back(decodeDdo(in));
        }
        b.nodes.push_back(node);
    }
    b.queuedCountRecord = in.index();
    for (uint64_t q = in.number(4); in.ok() && q > 0; --q) {
        b.queued.push_back(decodeQueued(in));
    }
    b.featureRecord = in.index();
    b.features = static_cast<uint32_t>(in.number(4));
    // A failed read was already reported by the cursor, and leftover records are reported here;
    // either one gives no layout.
    if (!in.ok()) {
        return std::nullopt;
    }
    if (!in.atEnd()) {
        ADD_FAILURE() << "records left over after record " << in.index();
        return std::nullopt;
    }
    return b;
}

Records withRecord(Records records, unsigned index, std::vector<uint8_t> bytes) {
    records[index] = std::move(bytes);
    return records;
}

// Keeps only the records below count, as a backup that was cut short would hold.
Records firstRecords(const Records& records, unsigned count) {
    Records kept;
    for (const auto& entry : records) {
        if (entry.first < count) {
            kept.insert(entry);
        }
    }
    return kept;
}

// Lowest byte first, so 0x01020304 gives {0x04, 0x03, 0x02, 0x01}.
std::vector<uint8_t> le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

std::optional<Records> recordsOfFile(const std::string& path) {
    FileDepot depot(path);
    if (!depot.open(1)) {
        ADD_FAILURE() << path << ": " << depot.error();
        return std::nullopt;
    }
    Records records;
    for (unsigned index = 0; index < depot.records(); ++index) {
        // A read with no buffer is used for its result, which is the record's size; a negative
        // result fails the whole file.
        int size = depot.read(index, nullptr, 0);
        if (size < 0) {
            ADD_FAILURE() << path << ": no record " << index;
            return std::nullopt;
        }
        std::vector<uint8_t>& record = records[index];
        record.resize(static_cast<size_t>(size));
        depot.read(index, record.data(), static_cast<unsigned>(size));
    }
    return records;
}
