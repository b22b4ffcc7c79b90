/*
 * A fixed 256-byte buffer holding up to 255 payload bytes plus a terminator, filled by assign when
 * sending, or by setLength followed by read or copyFrom when receiving.
 */
#include "messages/ShortPayload.h"

#include <algorithm>
#include <cstring>

#include "drivers/IDriver.h"

bool ShortPayload::assign(const void* data, unsigned length) {
    if (length > MAX_LENGTH) {
        return false;
    }
    // Skipped for an empty payload, so data is not touched in that case.
    if (length != 0) {
        std::memcpy(bytes_, data, length);
    }
    length_ = static_cast<uint8_t>(length);
    got_ = length_;
    bytes_[length] = 0;
    return true;
}

std::string ShortPayload::text() const {
    const unsigned char* end = bytes_ + length_;
    const unsigned char* nul = std::find(bytes_, end, 0);
    return std::string(bytes_, nul);
}

void ShortPayload::encode(unsigned char* out) const { std::memcpy(out, bytes_, length_); }

int ShortPayload::read(IDriver* driver, int sub) {
    if (got_ < length_) {
        // Asks only for the missing bytes: with 10 announced and 4 held, the next read requests 6
        // at offset 4.
        int n = driver->read(sub, bytes_ + got_, length_ - got_);
        if (n <= 0 && got_ == 0) {
            bytes_[0] = 0;
            return n;
        }
        got_ = static_cast<uint8_t>(got_ + (n > 0 ? n : 0));
    }
    bytes_[got_] = 0;
    return got_;
}

int ShortPayload::copyFrom(const unsigned char* source, size_t available) {
    if (length_ > available) {
        bytes_[0] = 0;
        return -1;
    }
    std::memcpy(bytes_, source, length_);
    got_ = length_;
    bytes_[length_] = 0;
    return length_;
}
