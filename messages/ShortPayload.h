// ShortPayload: the payload of discovery and lock messages, at most 255 bytes, kept
// NUL-terminated so that an address text reads back as it was sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class IDriver;

class ShortPayload {
public:
    static constexpr unsigned MAX_LENGTH = 255;

    // Copies length bytes; false (and nothing changed) when they do not fit.
    bool assign(const void* data, unsigned length);
    uint8_t length() const { return length_; }
    // The length announced by a received header; the bytes follow with read or copyFrom.
    void setLength(uint8_t length) {
        length_ = length;
        got_ = 0;
        bytes_[0] = 0;
    }
    const unsigned char* data() const { return bytes_; }
    // The bytes up to the first NUL (or all of them).
    std::string text() const;

    // Writes the length bytes to out.
    void encode(unsigned char* out) const;
    // Takes what has come of the announced length, never waiting, and terminates it: the
    // bytes received so far, or the failed read's result while none came (an empty text).
    int read(IDriver* driver, int sub);
    // Copies the announced length from a buffer holding available bytes; -1 and an empty text
    // when the announced length runs past the buffer.
    int copyFrom(const unsigned char* source, size_t available);

private:
    uint8_t length_ = 0;
    uint8_t got_ = 0;  // bytes received of a payload being read
    unsigned char bytes_[MAX_LENGTH + 1] = {};
};
