// FuzzInput: splits a fuzz input into the sections a target needs. A section is announced by
// a 16-bit little-endian length and cut short where the input ends, so every input means
// something and a mutated length only moves bytes from one section to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // The next section: its announced length, then that many bytes (or what is left).
    std::vector<uint8_t> section() {
        size_t length = byte();
        length |= static_cast<size_t>(byte()) << 8;
        return bytes(length);
    }
    // The next n bytes, or what is left.
    std::vector<uint8_t> bytes(size_t n) {
        size_t take = n < size_ - at_ ? n : size_ - at_;
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + take);
        at_ += take;
        return out;
    }
    // The next byte; 0 once the input is used up.
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    bool done() const { return at_ >= size_; }
    // Everything not taken yet.
    std::vector<uint8_t> rest() { return bytes(size_ - at_); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Writes a section as FuzzInput::section reads it.
inline void appendSection(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.push_back(static_cast<uint8_t>(bytes.size()));
    out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
}
