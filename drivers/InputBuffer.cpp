#include "drivers/InputBuffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// At most this much goes through the buffer per call, so that the rest of a long payload is
// left for its reader's own place.
constexpr size_t kBufferedRead = 32 * 1024;

long receiveInto(int fd, unsigned char* into, size_t size) {
    ssize_t got;
    do {
        got = ::recv(fd, into, size, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        return static_cast<long>(got);
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
    }
    return -1;
}

}  // namespace

long InputBuffer::fillFrom(int fd) {
    if (targetWaiting() && start_ == end_) {
        long got = receiveInto(fd, target_ + targetFilled_, targetSize_ - targetFilled_);
        if (got > 0) {
            targetFilled_ += static_cast<size_t>(got);
        }
        return got;
    }
    if (!data_) {
        data_.reset(new unsigned char[CAPACITY]);
    }
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (end_ == CAPACITY && start_ != 0) {
        std::memmove(data_.get(), data_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (end_ == CAPACITY) {
        return 0;
    }
    long got = receiveInto(fd, data_.get() + end_, std::min(CAPACITY - end_, kBufferedRead));
    if (got > 0) {
        end_ += static_cast<size_t>(got);
    }
    return got;
}

int InputBuffer::read(unsigned char* out, int max) {
    if (out == nullptr || max <= 0) {
        return 0;
    }
    size_t wanted = static_cast<size_t>(max);
    size_t placed = 0;
    if (target_ != nullptr && out == target_) {
        // These bytes were received straight to where they are asked for.
        placed = std::min(targetFilled_, wanted);
        target_ += placed;
        targetSize_ -= placed;
        targetFilled_ -= placed;
        if (targetSize_ == 0 || targetFilled_ != 0) {
            // Done with, or the reader stopped short of what came: nothing more goes there.
            placed += static_cast<size_t>(copyOut(out + placed, wanted - placed));
            if (targetFilled_ == 0) {
                dropTarget();
            }
            return static_cast<int>(placed);
        }
    } else {
        dropTarget();
    }
    placed += static_cast<size_t>(copyOut(out + placed, wanted - placed));
    if (wanted - placed >= DIRECT_MIN && start_ == end_) {
        target_ = out + placed;
        targetSize_ = wanted - placed;
        targetFilled_ = 0;
    }
    return static_cast<int>(placed);
}

int InputBuffer::copyOut(unsigned char* out, size_t max) {
    size_t n = std::min(max, end_ - start_);
    if (n != 0) {
        std::memcpy(out, data_.get() + start_, n);
        start_ += n;
    }
    return static_cast<int>(n);
}

int InputBuffer::discard(int max) {
    if (max <= 0) {
        return 0;
    }
    size_t wanted = static_cast<size_t>(max);
    size_t n = std::min(wanted, target_ != nullptr ? targetFilled_ : 0);
    dropTarget();
    size_t buffered = std::min(wanted - n, end_ - start_);
    start_ += buffered;
    return static_cast<int>(n + buffered);
}

void InputBuffer::dropTarget() {
    target_ = nullptr;
    targetSize_ = 0;
    targetFilled_ = 0;
}

void InputBuffer::clear() {
    data_.reset();
    start_ = end_ = 0;
    dropTarget();
}
