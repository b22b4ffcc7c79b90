/*
 * Keeps the fixed record table and the chunks still held from freed records. Lookups are linear
 * scans in index order, so the lowest matching index wins. free_stream moves a record's handed-out
 * chunk into keptChunks under that record's node, and those chunks live until release_kept_chunks
 * or stream_init drops them.
 */
#include "agent/StreamTable.h"

#include <algorithm>
#include <utility>

stream_record streams[STREAM_RECORDS];

namespace {

struct KeptChunk {
    unsigned long long din;
    std::vector<unsigned char> bytes;
};

// One entry per freed record that held a chunk, so a node can have several; release_kept_chunks
// drops them all at once.
std::vector<KeptChunk> keptChunks;

}  // namespace

std::mutex& streamsLock() {
    static std::mutex lock;
    return lock;
}

int find_free_stream() {
    for (int i = 0; i < STREAM_RECORDS; ++i) {
        if (streams[i].state == STREAM_STATE_FREE) {
            return i;
        }
    }
    return -1;
}

int alloc_stream(unsigned long long din, bool opener) {
    int index = find_free_stream();
    if (index < 0) {
        return -1;
    }
    stream_record& record = streams[index];
    record.state = STREAM_STATE_OPENING;
    record.remote_din = din;
    // An opener's ID is its record index, so record 2 gives ID 2; an accepting side gets 0 here,
    // and its caller sets the peer's ID.
    record.stream_id = opener ? static_cast<uint32_t>(index) : 0;
    return index;
}

int find_stream(unsigned long long din, unsigned id) {
    for (int i = 0; i < STREAM_RECORDS; ++i) {
        const stream_record& record = streams[i];
        if (record.state != STREAM_STATE_FREE && record.remote_din == din && record.stream_id == id) {
            return i;
        }
    }
    return -1;
}

int find_stream_in(unsigned long long din, uint8_t state, uint8_t other_state) {
    for (int i = 0; i < STREAM_RECORDS; ++i) {
        const stream_record& record = streams[i];
        // Free records are not excluded here: a free record has remote_din 0 and state FREE, so it
        // can match only when din is 0 and FREE is one of the states passed.
        if (record.remote_din == din && (record.state == state || record.state == other_state)) {
            return i;
        }
    }
    return -1;
}

void free_stream(int index) {
    if (index < 0 || index >= STREAM_RECORDS) {
        return;
    }
    stream_record& record = streams[index];
    // Moving the vector keeps its buffer, so the pointer recvStream returned still reaches the
    // same bytes.
    if (!record.handed_out.empty()) {
        keptChunks.push_back({record.remote_din, std::move(record.handed_out)});
    }
    record.remote_din = 0;
    record.stream_id = 0;
    record.next_sequence = 0;
    record.awaited_sequence = 0;
    record.expected_sequence = 0;
    record.waiting = false;
    record.state = STREAM_STATE_FREE;
    record.handed_out = {};
    record.chunks.clear();
    record.buffered = 0;
}

void stream_init() {
    for (int i = 0; i < STREAM_RECORDS; ++i) {
        free_stream(i);
    }
    // Runs after the loop because the loop itself may have moved chunks into keptChunks.
    keptChunks.clear();
}

void release_kept_chunks(unsigned long long din) {
    keptChunks.erase(std::remove_if(keptChunks.begin(), keptChunks.end(),
                                    [din](const KeptChunk& kept) { return kept.din == din; }),
                     keptChunks.end());
}
