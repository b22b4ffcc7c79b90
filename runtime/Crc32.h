// CRC-32 (the IEEE polynomial, reflected, as zlib and PNG use it) over a byte range, for
// checking that stored files come back as they were written.
#pragma once

#include <cstddef>
#include <cstdint>

// Continues a running checksum: start with crc32Update(0, ...) and feed further ranges with
// the previous result.
uint32_t crc32Update(uint32_t crc, const void* data, size_t size);
