/*
 * Holds a DDO's payload in an owned buffer exactly as long as the size field, filled whole by
 * setPayload or preparePayload, or in pieces by appendPayloadData at a write position clipped to
 * that size. Copies duplicate the buffer, and moves hand it over.
 */
#include "messages/DDO.h"

#include <algorithm>
#include <cstring>

DDO::DDO(unsigned short typeset) : typeset_(typeset) {}

DDO::DDO(const DDO& other)
    : typeset_(other.typeset_), timestamp_(other.timestamp_), size_(other.size_), origin_(other.origin_) {
    if (size_ != 0) {
        // A sized source without a buffer still yields a zero-filled buffer, keeping size and
        // buffer matched.
        payload_.reset(other.payload_ ? new unsigned char[size_] : new unsigned char[size_]());
        if (other.payload_) {
            std::memcpy(payload_.get(), other.payload_.get(), size_);
        }
    }
}

DDO::DDO(DDO&& other) noexcept
    : typeset_(other.typeset_),
      timestamp_(other.timestamp_),
      size_(other.size_),
      writePosition_(other.writePosition_),
      payload_(std::move(other.payload_)),
      origin_(other.origin_) {
    other.size_ = 0;
    other.writePosition_ = 0;
}

unsigned DDO::allocatePayload(unsigned size) {
    size_ = size;
    payload_.reset(size != 0 ? new unsigned char[size]() : nullptr);
    return size;
}

unsigned DDO::preparePayload(unsigned size) {
    size_ = size;
    payload_.reset(size != 0 ? new unsigned char[size] : nullptr);
    return size;
}

unsigned DDO::setPayload(const void* source, unsigned size) {
    if (preparePayload(size) != size) {
        return 0;
    }
    if (size != 0) {
        std::memcpy(payload_.get(), source, size);
    }
    return size;
}

unsigned DDO::appendPayloadData(const void* source, unsigned count) {
    if (writePosition_ >= size_ || !payload_) {
        return 0;
    }
    // Example: size 10, position 7, 5 bytes offered: 3 are copied, the position reaches 10, and
    // later calls return 0.
    unsigned n = std::min(count, size_ - writePosition_);
    std::memcpy(payload_.get() + writePosition_, source, n);
    writePosition_ += n;
    return n;
}

unsigned char* DDO::getPayloadCurrentPositionPointer() {
    // A position left beyond a smaller reallocation points at the end, never past it.
    return payload_ ? payload_.get() + std::min(writePosition_, size_) : nullptr;
}

unsigned DDO::getPayloadAsBinary(unsigned char* destination, unsigned offset, unsigned maximum) const {
    if (destination == nullptr || offset >= size_ || !payload_) {
        return 0;
    }
    // Example: size 10, offset 4 and maximum 100 copy the 6 bytes left.
    unsigned n = std::min(size_ - offset, maximum);
    std::memcpy(destination, payload_.get() + offset, n);
    return n;
}

void DDO::clearPayload() {
    if (!payload_) {
        return;
    }
    payload_.reset();
    size_ = 0;
    writePosition_ = 0;
}
