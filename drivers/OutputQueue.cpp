/*
 * Frames are queued as a deque of chunks: copied pieces are packed into owned blocks, and borrowed
 * pieces are referenced where they lie. writeTo gathers up to 64 chunks, starting headOffset_
 * bytes into the first, into one non-blocking sendmsg. consume then advances the head and releases
 * the keepers whose frame end has been reached by written_; both counters count bytes since the
 * queue was made. takeUnsent and clear drop everything queued, setting written_ to queued_, so
 * size() reads zero.
 */
#include "drivers/OutputQueue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kBlockSize = 16 * 1024;
constexpr int kMaxPieces = 64;  // per gathered write

}  // namespace

// Zero-size pieces add no chunk. A keeper's end is queued_ after all of its pieces. For example,
// with queued_ at 100 and pieces of 10 and 30 bytes, the end is 140, and the keeper is released
// once written_ reaches 140. A null keeper records no frame end.
void OutputQueue::append(const OutgoingPiece* pieces, int count, std::unique_ptr<OutgoingFrame> keeper) {
    for (int i = 0; i < count; ++i) {
        const OutgoingPiece& piece = pieces[i];
        if (piece.size == 0) {
            continue;
        }
        if (piece.borrowed) {
            Chunk chunk;
            chunk.data = piece.data;
            chunk.size = piece.size;
            chunks_.push_back(std::move(chunk));
        } else {
            copy(piece.data, piece.size);
        }
        queued_ += piece.size;
    }
    if (keeper) {
        frames_.push_back(FrameEnd{queued_, std::move(keeper)});
    }
}

// Fills the last block while it has room, then starts new ones.
void OutputQueue::copy(const unsigned char* data, size_t size) {
    while (size != 0) {
        // A new block is started when there is no chunk yet, when the last chunk is borrowed (it
        // has no block) or when the last block is full, so copied bytes are never written into
        // borrowed memory.
        if (chunks_.empty() || !chunks_.back().block || chunks_.back().size == chunks_.back().capacity) {
            Chunk chunk;
            // A piece larger than a block gets one block of its own size: 40000 bytes go into a
            // single 40000-byte block rather than three.
            chunk.capacity = std::max(kBlockSize, size);
            chunk.block.reset(new unsigned char[chunk.capacity]);
            chunk.data = chunk.block.get();
            chunks_.push_back(std::move(chunk));
        }
        Chunk& last = chunks_.back();
        size_t n = std::min(size, last.capacity - last.size);
        std::memcpy(last.block.get() + last.size, data, n);
        last.size += n;
        data += n;
        size -= n;
    }
}

long OutputQueue::writeTo(int fd) {
    iovec pieces[kMaxPieces];
    int count = 0;
    size_t offset = headOffset_;
    // Only the first chunk starts past its written part; every later chunk is sent from its
    // beginning.
    for (auto it = chunks_.begin(); it != chunks_.end() && count < kMaxPieces; ++it) {
        pieces[count].iov_base = const_cast<unsigned char*>(it->data + offset);
        pieces[count].iov_len = it->size - offset;
        ++count;
        offset = 0;
    }
    if (count == 0) {
        return 0;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent;
    do {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a call interrupted by a signal is
        // simply repeated.
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    consume(static_cast<size_t>(sent));
    return static_cast<long>(sent);
}

void OutputQueue::consume(size_t bytes) {
    written_ += bytes;
    while (bytes != 0) {
        Chunk& head = chunks_.front();
        size_t left = head.size - headOffset_;
        // For a partial write, the offset moves inside the head chunk: with a 100-byte head at
        // offset 0 and 60 bytes sent, the offset becomes 60 and the chunk stays.
        if (bytes < left) {
            headOffset_ += bytes;
            break;
        }
        bytes -= left;
        headOffset_ = 0;
        chunks_.pop_front();
    }
    // Frame ends are in queue order, so keepers are released from the front only, as far as the
    // written total reaches.
    while (!frames_.empty() && frames_.front().end <= written_) {
        frames_.pop_front();
    }
}

std::vector<std::unique_ptr<OutgoingFrame>> OutputQueue::takeUnsent() {
    std::vector<std::unique_ptr<OutgoingFrame>> unsent;
    for (FrameEnd& frame : frames_) {
        unsent.push_back(std::move(frame.keeper));
    }
    clear();
    return unsent;
}

void OutputQueue::clear() {
    chunks_.clear();
    frames_.clear();
    headOffset_ = 0;
    // Rather than zeroing both counters, written_ catches up with queued_, so the ends recorded
    // for later frames keep using the same running count.
    written_ = queued_;
}
