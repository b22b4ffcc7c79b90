// The backup records, numbered from 0 without gaps, little-endian: the status record, the
// drivers, the channel pool entries, the nodes with their channels and waiting objects, the
// queued user messages and the feature mask.
#include <algorithm>
#include <cstring>

#include "agent/Persistence.h"
#include "messages/DME.h"
#include "messages/PayloadLimits.h"
#include "protocol/ChannelPool.h"
#include "runtime/LittleEndian.h"

namespace persistence {

namespace {

constexpr unsigned kEncodeBufferSize = 256;

// Hands records to the depot under consecutive numbers until one is refused.
class RecordWriter {
public:
    explicit RecordWriter(IDepot& depot) : depot_(depot) {}

    // Once a write was refused, later ones are not even tried.
    bool bytes(const void* data, unsigned size) {
        ok_ = ok_ && depot_.write(index_++, data, size);
        return ok_;
    }
    bool u8(uint8_t v) { return bytes(&v, 1); }
    bool u16(uint16_t v) {
        uint8_t b[2];
        le::put16(b, v);
        return bytes(b, sizeof b);
    }
    bool u32(uint32_t v) {
        uint8_t b[4];
        le::put32(b, v);
        return bytes(b, sizeof b);
    }
    bool u64(uint64_t v) {
        uint8_t b[8];
        le::put64(b, v);
        return bytes(b, sizeof b);
    }
    bool count(size_t n) { return u32(static_cast<uint32_t>(n)); }
    // The payload size record, then the payload when there is one.
    bool payload(const DDO& ddo) {
        unsigned size = ddo.getPayloadSize();
        if (!u32(size) || size == 0) {
            return ok_;
        }
        if (ddo.hasPayloadBuffer()) {
            return bytes(ddo.payloadData(), size);
        }
        std::vector<uint8_t> zeros(size);
        return bytes(zeros.data(), size);
    }
    bool ok() const { return ok_; }

private:
    IDepot& depot_;
    unsigned index_ = 0;
    bool ok_ = true;
};

// Takes records from the depot under consecutive numbers; each must hold exactly the size
// the layout gives it. The first fault stops the reading and names the record.
class RecordReader {
public:
    RecordReader(IDepot& depot, std::string& reason) : depot_(depot), reason_(reason) {}

    bool bytes(void* data, unsigned size) {
        if (failed_) {
            return false;
        }
        int stored = depot_.read(index_, data, size);
        if (stored < 0) {
            return refuse("missing");
        }
        if (static_cast<unsigned>(stored) != size) {
            return refuse("holds " + std::to_string(stored) + " bytes where " + std::to_string(size) + " belong");
        }
        ++index_;
        return true;
    }
    bool u8(uint8_t& v) { return bytes(&v, 1); }
    bool u16(uint16_t& v) { return number(v, &le::get16); }
    bool u32(uint32_t& v) { return number(v, &le::get32); }
    bool u64(uint64_t& v) { return number(v, &le::get64); }
    // A count record; above the limit the backup is refused before anything is allocated.
    bool count(uint32_t& n, uint64_t limit, const char* what) {
        if (!u32(n)) {
            return false;
        }
        return n <= limit || refuseLast(std::to_string(n) + " " + what + " is more than a backup holds");
    }
    // Rejects the record read last.
    bool refuseLast(const std::string& why) {
        --index_;
        return refuse(why);
    }

private:
    template <typename T, typename Get>
    bool number(T& v, Get get) {
        uint8_t b[sizeof(T)];
        if (!bytes(b, sizeof b)) {
            return false;
        }
        v = get(b);
        return true;
    }
    bool refuse(const std::string& why) {
        failed_ = true;
        reason_ = "record " + std::to_string(index_) + " " + why;
        return false;
    }

    IDepot& depot_;
    std::string& reason_;
    unsigned index_ = 0;
    bool failed_ = false;
};

void putAddress(uint8_t* field, const std::string& address) {
    std::memset(field, 0, URI_FIELD_SIZE);
    std::memcpy(field, address.data(), std::min<size_t>(address.size(), URI_FIELD_SIZE));
}

bool writeLink(RecordWriter& out, const SavedLink& link) {
    uint8_t record[DRIVER_RECORD_SIZE];
    le::put32(record, static_cast<uint32_t>(link.link));
    putAddress(record + 4, link.address);
    return out.bytes(record, sizeof record);
}

bool writeChannel(RecordWriter& out, const std::optional<SavedLink>& entry) {
    out.u8(entry ? 1 : 0);
    if (entry) {
        uint8_t address[URI_FIELD_SIZE];
        putAddress(address, entry->address);
        out.u32(static_cast<uint32_t>(entry->link));
        out.bytes(address, sizeof address);
    }
    return out.ok();
}

bool writeNode(RecordWriter& out, const SavedNode& node) {
    out.u64(node.din);
    out.count(node.channels.size());
    for (uint16_t channel : node.channels) {
        out.u16(channel);
    }
    out.count(node.waiting.size());
    for (const DDO& ddo : node.waiting) {
        uint8_t image[DDO_IMAGE_SIZE];
        encodeDdoImage(ddo, image);
        out.bytes(image, sizeof image);
        out.payload(ddo);
    }
    return out.ok();
}

bool writeQueued(RecordWriter& out, const DME_USR& message) {
    uint8_t header[kEncodeBufferSize] = {};
    message.encodeHeader(header);
    out.bytes(header, DME_USR::HEADER_SIZE);
    return out.payload(message);
}

// The text of an address field: at most 255 characters, so the field must hold a terminator.
bool readAddress(RecordReader& in, const uint8_t* field, std::string& address) {
    const void* end = std::memchr(field, '\0', URI_FIELD_SIZE);
    if (end == nullptr) {
        return in.refuseLast("holds an address without its terminator");
    }
    address.assign(reinterpret_cast<const char*>(field), static_cast<const uint8_t*>(end) - field);
    return true;
}

// What the engine's limits allow for the data objects of one backup.
class ObjectBudget {
public:
    uint64_t objectsLeft() const { return MAX_OBJECTS - objects_; }
    void countObjects(uint32_t n) { objects_ += n; }
    bool takePayload(RecordReader& in, uint32_t size) {
        if (size > ORVO_MAX_PAYLOAD || size > MAX_PAYLOAD_BYTES - bytes_) {
            return in.refuseLast("announces a payload of " + std::to_string(size) + " bytes, more than a backup holds");
        }
        bytes_ += size;
        return true;
    }

private:
    uint64_t objects_ = 0;
    uint64_t bytes_ = 0;
};

// The payload size record (which must match the size the object announced), then the payload.
bool readPayload(RecordReader& in, ObjectBudget& budget, DDO& ddo, uint32_t announced) {
    uint32_t size = 0;
    if (!in.u32(size) || !budget.takePayload(in, size)) {
        return false;
    }
    if (size != announced) {
        return in.refuseLast("gives a payload size of " + std::to_string(size) + " where " +
                             std::to_string(announced) + " was announced");
    }
    // The object starts without a buffer and gets a new one of the stored size.
    ddo.clearPayload();
    ddo.allocatePayload(size);
    return size == 0 || in.bytes(ddo.payloadData(), size);
}

bool readDriver(RecordReader& in, SavedLink& driver) {
    uint8_t record[DRIVER_RECORD_SIZE];
    if (!in.bytes(record, sizeof record)) {
        return false;
    }
    driver.link = static_cast<link_t>(le::get32(record));
    return readAddress(in, record + 4, driver.address);
}

bool readChannel(RecordReader& in, std::optional<SavedLink>& entry) {
    uint8_t inUse = 0;
    if (!in.u8(inUse)) {
        return false;
    }
    if (inUse == 0) {
        return true;
    }
    uint32_t link = 0;
    uint8_t address[URI_FIELD_SIZE];
    if (!in.u32(link) || !in.bytes(address, sizeof address)) {
        return false;
    }
    entry.emplace(SavedLink{static_cast<link_t>(link), {}});
    return readAddress(in, address, entry->address);
}

bool readWaiting(RecordReader& in, ObjectBudget& budget, std::vector<DDO>& waiting) {
    uint8_t image[DDO_IMAGE_SIZE];
    if (!in.bytes(image, sizeof image)) {
        return false;
    }
    // Typeset, timestamp and origin come from the image; its payload reference is
    // meaningless here and its write position is not kept by a copy.
    DDO ddo(le::get16(image));
    ddo.setTimestamp(le::get64(image + 8));
    ddo.setOrigin(le::get64(image + 32));
    if (!readPayload(in, budget, ddo, le::get32(image + 16))) {
        return false;
    }
    waiting.push_back(std::move(ddo));
    return true;
}

bool readNode(RecordReader& in, ObjectBudget& budget, SavedNode& node) {
    uint32_t channels = 0;
    if (!in.u64(node.din) || !in.count(channels, ChannelPool::MAX_CONTEXTS, "channels")) {
        return false;
    }
    for (uint32_t i = 0; i < channels; ++i) {
        uint16_t channel = 0;
        if (!in.u16(channel)) {
            return false;
        }
        node.channels.push_back(channel);
    }
    uint32_t waiting = 0;
    if (!in.count(waiting, budget.objectsLeft(), "data objects")) {
        return false;
    }
    budget.countObjects(waiting);
    for (uint32_t i = 0; i < waiting; ++i) {
        if (!readWaiting(in, budget, node.waiting)) {
            return false;
        }
    }
    return true;
}

bool readQueued(RecordReader& in, ObjectBudget& budget, std::vector<std::unique_ptr<DME_USR>>& queued) {
    uint8_t header[DME_USR::HEADER_SIZE];
    if (!in.bytes(header, sizeof header)) {
        return false;
    }
    auto message = std::make_unique<DME_USR>();
    message->setTypeset(le::get16(header));
    if (message->getTypesetID() != DME_ID_USR) {
        return in.refuseLast("holds a message that is not user data");
    }
    message->decodeHeader(header + 2);
    if (!readPayload(in, budget, *message, message->getDeclaredLength())) {
        return false;
    }
    queued.push_back(std::move(message));
    return true;
}

// A count record, then that many items; the list grows only as items actually arrive.
template <typename T, typename ReadOne>
bool readList(RecordReader& in, std::vector<T>& list, uint64_t limit, const char* what, ReadOne readOne) {
    uint32_t n = 0;
    if (!in.count(n, limit, what)) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        list.emplace_back();
        if (!readOne(list.back())) {
            return false;
        }
    }
    return true;
}

}  // namespace

void encodeDdoImage(const DDO& ddo, uint8_t out[DDO_IMAGE_SIZE]) {
    std::memset(out, 0, DDO_IMAGE_SIZE);
    le::put16(out, ddo.getTypeset());
    le::put64(out + 8, ddo.getTimestamp());
    le::put32(out + 16, ddo.getPayloadSize());
    le::put32(out + 20, ddo.getWritePosition());
    le::put64(out + 32, ddo.getOrigin());
}

bool writeState(const SavedState& state, IDepot& depot) {
    RecordWriter out(depot);
    uint8_t status[NODE_INFO_WIRE_SIZE];
    encodeNodeInfo(state.status, status);
    out.bytes(status, sizeof status);
    out.count(state.drivers.size());
    for (const SavedLink& driver : state.drivers) {
        writeLink(out, driver);
    }
    out.count(state.pool.size());
    for (const std::optional<SavedLink>& entry : state.pool) {
        writeChannel(out, entry);
    }
    out.count(state.nodes.size());
    for (const SavedNode& node : state.nodes) {
        writeNode(out, node);
    }
    out.count(state.queued.size());
    for (const auto& message : state.queued) {
        writeQueued(out, *message);
    }
    return out.u32(state.featureMask);
}

std::optional<SavedState> readState(IDepot& depot, std::string& reason) {
    RecordReader in(depot, reason);
    ObjectBudget budget;
    SavedState state;
    uint8_t status[NODE_INFO_WIRE_SIZE];
    if (!in.bytes(status, sizeof status)) {
        return std::nullopt;
    }
    decodeNodeInfo(status, state.status);
    bool complete =
        readList(in, state.drivers, MAX_DRIVERS, "drivers", [&](SavedLink& d) { return readDriver(in, d); }) &&
        readList(in, state.pool, ChannelPool::MAX_CONTEXTS, "channels",
                 [&](std::optional<SavedLink>& e) { return readChannel(in, e); }) &&
        readList(in, state.nodes, MAX_NODES, "nodes", [&](SavedNode& n) { return readNode(in, budget, n); });
    uint32_t queued = 0;
    complete = complete && in.count(queued, budget.objectsLeft(), "queued messages");
    for (uint32_t i = 0; complete && i < queued; ++i) {
        complete = readQueued(in, budget, state.queued);
    }
    if (!complete || !in.u32(state.featureMask)) {
        return std::nullopt;
    }
    // Bit 0 of a feature mask is always set; without it the record is not a mask.
    if ((state.featureMask & 1u) == 0) {
        in.refuseLast("holds no feature mask");
        return std::nullopt;
    }
    return state;
}

}  // namespace persistence
