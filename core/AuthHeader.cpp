/*
 * Encodes and decodes the 40-byte little-endian header and checks its CRC-16 over bytes 0 to 23.
 * decode takes the fields as sent; verify recomputes the CRC from the received bytes and compares
 * it with bytes 24 and 25.
 */
#include "core/AuthHeader.h"

#include <cstring>

#include "runtime/LittleEndian.h"

uint16_t crc16_en13757(const uint8_t* bytes, uint32_t length) {
    uint16_t crc = 0;
    for (uint32_t i = 0; i < length; ++i) {
        // Each byte enters the top 8 bits and is shifted out most significant bit first.
        crc ^= static_cast<uint16_t>(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x3D65) : static_cast<uint16_t>(crc << 1);
        }
    }
    return static_cast<uint16_t>(crc ^ 0xFFFF);
}

uint16_t compute_value(const char* bytes) {
    return crc16_en13757(reinterpret_cast<const uint8_t*>(bytes), AUTH_HEADER_CHECKED_SIZE);
}

int check_endianess() { return 1; }

void auth_header_t::encode(uint8_t out[AUTH_HEADER_SIZE]) const {
    // Zeroing keeps the padding bytes 21 and 23 at zero before they are checksummed.
    std::memset(out, 0, AUTH_HEADER_SIZE);
    le::put64(out + 0, sid);
    le::put64(out + 8, din);
    le::put32(out + 16, features);
    le::put8(out + 20, key_length);
    le::put8(out + 22, protocol);
    // The 14-byte key at 26 to 39 is written after this, outside the checked range.
    le::put16(out + 24, crc16_en13757(out, AUTH_HEADER_CHECKED_SIZE));
    std::memcpy(out + 26, key, sizeof key);
}

auth_header_t auth_header_t::decode(const uint8_t in[AUTH_HEADER_SIZE]) {
    auth_header_t h;
    h.sid = le::get64(in + 0);
    h.din = le::get64(in + 8);
    h.features = le::get32(in + 16);
    h.key_length = le::get8(in + 20);
    h.protocol = le::get8(in + 22);
    h.checksum = le::get16(in + 24);
    std::memcpy(h.key, in + 26, sizeof h.key);
    return h;
}

bool auth_header_t::verify(const uint8_t in[AUTH_HEADER_SIZE]) {
    return crc16_en13757(in, AUTH_HEADER_CHECKED_SIZE) == le::get16(in + 24);
}
