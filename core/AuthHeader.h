// auth_header_t: the 40-byte connection header a node sends once on every sub-channel it
// opens, and that the accepting node verifies before binding the connection.
#pragma once

#include <cstdint>

constexpr uint32_t AUTH_HEADER_SIZE = 40;
constexpr uint32_t AUTH_HEADER_CHECKED_SIZE = 24;  // bytes covered by the checksum
constexpr uint8_t AUTH_PROTOCOL_FIXHBV3 = 3;

struct auth_header_t {
    uint64_t sid = 0;
    uint64_t din = 0;
    uint32_t features = 0;
    uint8_t key_length = 0;
    uint8_t protocol = AUTH_PROTOCOL_FIXHBV3;
    uint16_t checksum = 0;
    uint8_t key[14] = {};

    // Writes the header; the checksum field is computed from bytes 0 to 23.
    void encode(uint8_t out[AUTH_HEADER_SIZE]) const;
    // Reads the header as received (the checksum is taken as sent, not verified).
    static auth_header_t decode(const uint8_t in[AUTH_HEADER_SIZE]);
    // Whether the received checksum matches bytes 0 to 23 of the wire image.
    static bool verify(const uint8_t in[AUTH_HEADER_SIZE]);
};

// CRC-16/EN-13757 (polynomial 0x3D65, initial value 0, no reflection, result inverted) of the
// first 24 bytes.
uint16_t compute_value(const char* bytes);

// The same CRC over any length; compute_value is this over 24 bytes.
uint16_t crc16_en13757(const uint8_t* bytes, uint32_t length);

// The wire is little-endian and written byte by byte on every host.
int check_endianess();
