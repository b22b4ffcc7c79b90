// InputBuffer: the bytes one connection has received and nobody has read yet. Reads are
// served from memory; a long read that wants more than is there may leave its destination
// behind, so that the next bytes from the socket go straight to it instead of through the
// buffer (a long payload is received into its final place).
#pragma once

#include <cstddef>
#include <memory>

class InputBuffer {
public:
    static constexpr size_t CAPACITY = 64 * 1024;
    // A read left short by at least this much leaves its destination for the socket's bytes.
    static constexpr size_t DIRECT_MIN = 4096;

    // Takes in from the socket without waiting, into a waiting reader's destination when one
    // is there, else into the buffer: the bytes taken, 0 when the socket had none (or there is
    // no room), -1 once the peer has closed or the connection failed.
    long fillFrom(int fd);
    // At most max bytes, in order. With leavePlace, a read left short by DIRECT_MIN or more
    // leaves the rest of out for the socket's next bytes, which the next such read there takes
    // without a copy; out must then stay valid until that read or cancelRead.
    int read(unsigned char* out, int max, bool leavePlace);
    // Drops up to max bytes, those received straight to a reader's place first; the number
    // dropped. That place is forgotten.
    int discard(int max);
    // Forgets the place a short read left for the next bytes (its memory is about to go).
    void cancelRead() { dropTarget(); }
    // Bytes received and not read yet.
    size_t size() const { return (end_ - start_) + targetFilled_; }
    bool full() const { return end_ - start_ == CAPACITY && !targetWaiting(); }
    // Forgets everything and gives the memory back.
    void clear();

private:
    bool targetWaiting() const { return target_ != nullptr && targetFilled_ < targetSize_; }
    size_t takeReceivedStraight(unsigned char* out, size_t wanted);
    int copyOut(unsigned char* out, size_t max);
    void dropTarget();

    std::unique_ptr<unsigned char[]> data_;  // allocated when first needed
    size_t start_ = 0;
    size_t end_ = 0;
    unsigned char* target_ = nullptr;
    size_t targetSize_ = 0;
    size_t targetFilled_ = 0;
    bool longPayloads_ = false;  // the last long read had to wait for its bytes
};
