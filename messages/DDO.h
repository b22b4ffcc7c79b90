// DDO: the unit of user data that nodes exchange: a typeset, the producing node's DIN, a
// timestamp and an owned byte payload. A user-data message carries one as its second base.
#pragma once

#include <cstdint>
#include <memory>

class DDO {
public:
    DDO() = default;
    explicit DDO(unsigned short typeset);
    DDO(const DDO& other);
    DDO(DDO&& other) noexcept;
    DDO& operator=(const DDO&) = delete;
    DDO& operator=(DDO&&) = delete;
    ~DDO() = default;

    void setTypeset(unsigned short typeset) { typeset_ = typeset; }
    unsigned short getTypeset() const { return typeset_; }
    void setOrigin(unsigned long long origin) { origin_ = origin; }
    unsigned long long getOrigin() const { return origin_; }
    void setTimestamp(unsigned long long timestamp) { timestamp_ = timestamp; }
    unsigned long long getTimestamp() const { return timestamp_; }

    // Payload size field; the buffer, when there is one, is exactly this long.
    unsigned getPayloadSize() const { return size_; }
    bool hasPayloadBuffer() const { return payload_ != nullptr; }
    unsigned getWritePosition() const { return writePosition_; }

    // Replaces the buffer with a zero-filled one of the given size; the write position stays.
    unsigned allocatePayload(unsigned size);
    // The same, for a buffer whose every byte the caller writes next: it is not zero-filled.
    unsigned preparePayload(unsigned size);
    unsigned setPayload(const void* source, unsigned size);
    // Copies at the write position. A piece longer than the room left is clipped to it; the
    // result is the number of bytes written (0 when the buffer is full or absent).
    unsigned appendPayloadData(const void* source, unsigned count);
    unsigned char* getPayloadCurrentPositionPointer();
    unsigned getPayloadAsBinary(unsigned char* destination, unsigned offset, unsigned maximum) const;
    // Direct access to the buffer (null when there is none), for decoders that fill it in place.
    unsigned char* payloadData() { return payload_.get(); }
    const unsigned char* payloadData() const { return payload_.get(); }
    void clearPayload();

private:
    unsigned short typeset_ = 0;
    unsigned long long timestamp_ = 0;
    unsigned size_ = 0;
    unsigned writePosition_ = 0;
    std::unique_ptr<unsigned char[]> payload_;
    unsigned long long origin_ = 0;
};
