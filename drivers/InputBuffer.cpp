#include "drivers/InputBuffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// At most this much goes through the buffer per call, so that the rest of a long payload is
// left for its reader's own place; less while long payloads come, so that little more than
// the next header goes through it.
constexpr size_t kBufferedRead = 32 * 1024;
constexpr size_t kHeaderRead = 512;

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
    size_t share = longPayloads_ && start_ == end_ ? kHeaderRead : kBufferedRead;
    long got = receiveInto(fd, data_.get() + end_, std::min(CAPACITY - end_, share));
    if (got > 0) {
        end_ += static_cast<size_t>(got);
    }
    return got;
}

int InputBuffer::read(unsigned char* out, int max, bool leavePlace) {
    if (out == nullptr || max <= 0) {
        return 0;
    }
    size_t wanted = static_cast<size_t>(max);
    size_t placed = takeReceivedStraight(out, wanted);
    if (targetFilled_ != 0) {
        return static_cast<int>(placed);  // more came there than is asked for now
    }
    bool goesOn = leavePlace && target_ == out + placed && targetSize_ != 0;
    if (!goesOn) {
        dropTarget();
    }
    placed += static_cast<size_t>(copyOut(out + placed, wanted - placed));
    if (!leavePlace || wanted < DIRECT_MIN) {
        return static_cast<int>(placed);
    }
    if (wanted - placed >= DIRECT_MIN && start_ == end_) {
        target_ = out + placed;
        targetSize_ = wanted - placed;
        longPayloads_ = true;
    } else {
        longPayloads_ = false;  // it was all there: reading ahead serves better
    }
    return static_cast<int>(placed);
}

// Bytes received straight to the place a short read left come first in the stream: they are
// handed out where asked for (moved there when that is another place).
size_t InputBuffer::takeReceivedStraight(unsigned char* out, size_t wanted) {
    if (target_ == nullptr || targetFilled_ == 0) {
        return 0;
    }
    size_t n = std::min(targetFilled_, wanted);
    if (out != target_) {
        std::memmove(out, target_, n);
    }
    target_ += n;
    targetSize_ -= n;
    targetFilled_ -= n;
    return n;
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
    longPayloads_ = false;
    dropTarget();
}
