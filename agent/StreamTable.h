// The node's table of eight stream records, shared by the receive path and the application,
// and the lookups on it. Every function here expects the caller to hold streamsLock().
//
// Lock order: the engine lock may be held when streamsLock() is taken, never the reverse.
// streamsLock() is a leaf: while it is held nothing sends, raises an event or takes another
// lock, so it cannot deadlock with the engine lock, the interpreter lock or itself.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

enum stream_state_t : uint8_t {
    STREAM_STATE_FREE = 0,
    STREAM_STATE_OPENING = 1,  // open sent, its acknowledgement not yet in
    STREAM_STATE_OPEN = 2,
    STREAM_STATE_IN_FLIGHT = 3,  // a data message awaits its acknowledgement
};

struct stream_record {
    unsigned long long remote_din = 0;
    uint32_t stream_id = 0;
    uint32_t next_sequence = 0;
    uint32_t awaited_sequence = 0;
    uint32_t expected_sequence = 0;
    bool waiting = false;
    uint8_t state = STREAM_STATE_FREE;
    // Received chunks not yet pulled, oldest first.
    std::deque<std::vector<unsigned char>> chunks;
    // The chunk the last recvStream handed out; its bytes stay where they are until released.
    std::vector<unsigned char> handed_out;
    uint32_t capacity = 0;
    uint32_t buffered = 0;
};

constexpr int STREAM_RECORDS = 8;

extern stream_record streams[STREAM_RECORDS];

std::mutex& streamsLock();

// The first free record, or -1.
int find_free_stream();
// Takes the first free record for a stream with din (its ID is the record's index when this
// node opens it, 0 otherwise); the index, or -1 when all are in use.
int alloc_stream(unsigned long long din, bool opener);
// The first record in use for that node and stream ID, or -1.
int find_stream(unsigned long long din, unsigned id);
// The first record in use for that node whose state is one of the two given, or -1.
int find_stream_in(unsigned long long din, uint8_t state, uint8_t other_state);
// Frees a record (the capacity stays). A chunk the application still holds is kept until its
// next recvStream for that node, so a stream closed under it never leaves it dangling.
void free_stream(int index);
// Frees every record and drops the kept chunks.
void stream_init();
// Releases the chunks kept for din by free_stream.
void release_kept_chunks(unsigned long long din);
