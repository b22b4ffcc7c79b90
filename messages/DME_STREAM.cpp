/*
 * Stream control and data frames built on the 26-byte shared prefix: the stream id and sequence
 * come next, then a 32-bit length for data frames only, then the flags. A data payload is a heap
 * array owned by the message. It is filled over several decodePayload calls, and bytesReceived_
 * lets each call resume where the last one stopped, while decodeHeader starts each new frame
 * afresh.
 */
#include "messages/DME_STREAM.h"

#include <cstring>

#include "drivers/IDriver.h"
#include "messages/PayloadLimits.h"
#include "runtime/LittleEndian.h"

// unique_ptr cannot be copied, so the payload is duplicated through setPayload, which also sets
// payloadSize_; without a payload the copy keeps size 0.
DME_STREAM::DME_STREAM(const DME_STREAM& other)
    : DME(other),
      streamId_(other.streamId_),
      sequence_(other.sequence_),
      declaredLength_(other.declaredLength_),
      bytesReceived_(other.bytesReceived_) {
    if (other.payload_) {
        setPayload(other.payload_.get(), other.payloadSize_);
    }
}

void DME_STREAM::decodeHeader(const unsigned char* header) {
    decodeCommonPrefix(header);
    streamId_ = le::get32(atWire(header, 26));
    sequence_ = le::get32(atWire(header, 30));
    // Data frames put the length at 34..37 and the flags at 38..39 (40 bytes); the others put the
    // flags at 34..35 (36 bytes), as getHeaderSize reports.
    if (getTypeset() == TYPESET_DATA) {
        declaredLength_ = le::get32(atWire(header, 34));
        mergeFlags(le::get16(atWire(header, 38)));
        clearPayload();
        bytesReceived_ = 0;
    } else {
        mergeFlags(le::get16(atWire(header, 34)));
    }
}

void DME_STREAM::encodeHeader(unsigned char* buffer) const {
    encodeCommonPrefix(buffer);
    le::put32(buffer + 26, streamId_);
    le::put32(buffer + 30, sequence_);
    if (getTypeset() == TYPESET_DATA) {
        // The length sent is the size of the payload held, not declaredLength_, which only a
        // received header sets.
        le::put32(buffer + 34, payloadSize_);
        le::put16(buffer + 38, getFlags());
    } else {
        le::put16(buffer + 34, getFlags());
    }
}

int DME_STREAM::getHeaderSize() const { return getTypeset() == TYPESET_DATA ? DATA_HEADER_SIZE : HEADER_SIZE; }

int DME_STREAM::getPayloadSize() const {
    return getTypeset() == TYPESET_DATA ? static_cast<int>(payloadSize_) : 0;
}

int DME_STREAM::decodePayload(IDriver* driver, int sub) {
    if (getTypeset() != TYPESET_DATA || declaredLength_ == 0) {
        declaredLength_ = 0;
        bytesReceived_ = 0;
        return 0;
    }
    if (declaredLength_ > ORVO_MAX_PAYLOAD) {
        clearPayload();
        bytesReceived_ = 0;
        return 0;
    }
    if (!payload_) {
        allocatePayload(declaredLength_);
        bytesReceived_ = 0;
    }
    if (bytesReceived_ < declaredLength_) {
        // Resumes after the bytes already held: with 1000 declared and 600 read on the first call,
        // the next call asks for the remaining 400 at offset 600; a failed or empty read adds
        // nothing.
        int n = driver->read_direct(sub, payload_.get() + bytesReceived_, static_cast<int>(declaredLength_ - bytesReceived_));
        bytesReceived_ += n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    return static_cast<int>(bytesReceived_);
}

unsigned DME_STREAM::allocatePayload(unsigned size) {
    clearPayload();
    if (size != 0) {
        payload_.reset(new unsigned char[size]());
        payloadSize_ = size;
    }
    return size;
}

void DME_STREAM::clearPayload() {
    payload_.reset();
    payloadSize_ = 0;
}

void DME_STREAM::setPayload(const unsigned char* data, unsigned size) {
    if (allocatePayload(size) != 0) {
        std::memcpy(payload_.get(), data, size);
    }
}

std::unique_ptr<DME> DME_STREAM::clone() const { return std::make_unique<DME_STREAM>(*this); }
