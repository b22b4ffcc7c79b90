// OutputQueue: the bytes queued for one connection and not written yet. Small pieces are
// copied into shared blocks, so that many frames leave in one gathered write; borrowed pieces
// are written straight from their owner's memory. Each frame's keeper is released once the
// whole frame has been written, or handed back when the connection goes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "drivers/OutgoingFrame.h"

class OutputQueue {
public:
    // Appends a frame's pieces and takes its keeper (may be null), which goes once the frame's
    // last byte has been written.
    void append(const OutgoingPiece* pieces, int count, std::unique_ptr<OutgoingFrame> keeper);
    // One gathered write of what is queued to the socket (never waits, never raises
    // SIGPIPE): the bytes written, 0 when the socket takes nothing now, -1 on error (errno).
    long writeTo(int fd);
    size_t size() const { return queued_ - written_; }
    bool empty() const { return queued_ == written_; }
    // The keepers of the frames not completely written, oldest first; the queue is emptied.
    std::vector<std::unique_ptr<OutgoingFrame>> takeUnsent();
    void clear();

private:
    // A run of bytes: copied into a block of its own (owned) or borrowed.
    struct Chunk {
        std::unique_ptr<unsigned char[]> block;
        size_t capacity = 0;  // of the block; 0 for borrowed bytes
        const unsigned char* data = nullptr;
        size_t size = 0;
    };
    struct FrameEnd {
        uint64_t end;  // total queued bytes once the frame is in
        std::unique_ptr<OutgoingFrame> keeper;
    };

    void copy(const unsigned char* data, size_t size);
    void consume(size_t bytes);

    std::deque<Chunk> chunks_;
    size_t headOffset_ = 0;  // bytes of the first chunk already written
    std::deque<FrameEnd> frames_;
    uint64_t queued_ = 0;
    uint64_t written_ = 0;
};
