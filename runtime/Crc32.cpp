/*
 * Computes the reflected CRC-32 with a 256-entry table built once on first use, taking one table
 * lookup per byte.
 */
#include "runtime/Crc32.h"

#include <array>

namespace {

std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

}  // namespace

uint32_t crc32Update(uint32_t crc, const void* data, size_t size) {
    static const std::array<uint32_t, 256> table = makeTable();
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The register is inverted on entry and exit, so a result passed back in as crc resumes the
    // same running value.
    uint32_t c = crc ^ 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        c = table[(c ^ bytes[i]) & 0xFFu] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}
