/*
 * Checks the authentication header: its CRC-16 EN 13757 function against the standard check
 * string, the little-endian layout that encode writes and decode reads, and that verify rejects
 * any single flipped bit in the checked bytes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/AuthHeader.h"

TEST(ComputeValue, IsCrc16En13757) {
    const char check[] = "123456789";
    EXPECT_EQ(crc16_en13757(reinterpret_cast<const uint8_t*>(check), 9), 0xC2B7);
    EXPECT_EQ(crc16_en13757(nullptr, 0), 0xFFFF);  // initial value 0, inverted
}

TEST(AuthHeader, LaysOutIdentityLittleEndianWithChecksum) {
    auth_header_t h;
    h.sid = 1ull << 48;
    h.din = 2ull << 48;
    h.features = 1;
    uint8_t wire[AUTH_HEADER_SIZE];
    // encode fills the protocol itself: byte 22 holds 3 and decode reads back 3 though the test
    // never sets it.
    h.encode(wire);

    // User parts sit in the top bytes of each little-endian identifier.
    EXPECT_EQ(wire[6], 0x01);
    EXPECT_EQ(wire[7], 0x00);
    EXPECT_EQ(wire[14], 0x02);
    EXPECT_EQ(wire[15], 0x00);
    EXPECT_EQ(wire[16], 1);
    EXPECT_EQ(wire[20], 0);
    EXPECT_EQ(wire[22], 3);
    // The checksum is computed over the encoded bytes and stored little-endian at bytes 24-25;
    // bytes 26 onward stay zero.
    uint16_t sum = compute_value(reinterpret_cast<const char*>(wire));
    EXPECT_EQ(wire[24], sum & 0xFF);
    EXPECT_EQ(wire[25], sum >> 8);
    for (uint32_t i = 26; i < AUTH_HEADER_SIZE; ++i) {
        EXPECT_EQ(wire[i], 0) << i;
    }
    EXPECT_TRUE(auth_header_t::verify(wire));

    auth_header_t back = auth_header_t::decode(wire);
    EXPECT_EQ(back.sid, h.sid);
    EXPECT_EQ(back.din, h.din);
    EXPECT_EQ(back.features, 1u);
    EXPECT_EQ(back.protocol, 3);
    EXPECT_EQ(back.checksum, sum);
}

TEST(AuthHeader, AnySingleBitFlipInCheckedBytesFailsVerification) {
    auth_header_t h;
    h.sid = 0x0001000012345678ull;
    h.din = 0x00020000ABCDEF01ull;
    h.features = 5;
    uint8_t wire[AUTH_HEADER_SIZE];
    h.encode(wire);
    // Flips each bit of bytes 0 to 25, the checksum included, one at a time on a fresh copy; the
    // zero tail from byte 26 is not tried.
    for (uint32_t byte = 0; byte < 26; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            uint8_t copy[AUTH_HEADER_SIZE];
            std::memcpy(copy, wire, sizeof copy);
            copy[byte] ^= static_cast<uint8_t>(1u << bit);
            EXPECT_FALSE(auth_header_t::verify(copy)) << "byte " << byte << " bit " << bit;
        }
    }
}
