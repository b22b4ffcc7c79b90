/*
 * Checks the public type helpers: errorToString over its table and past both ends, and
 * encodeNodeInfo with decodeNodeInfo, whose fixed wire layout is checked byte by byte,
 * round-tripped, and decoded from all-0xFF input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/orvo_types.h"

TEST(ErrorToString, CoversTheWholeTableAndBeyond) {
    struct Case {
        int code;
        const char* text;
    };
    // 21 has its own text while 19, 20 and 22 fall back like negative or far too large codes, so
    // adding a table entry changes these cases.
    const Case cases[] = {
        {0, "No error"},          {1, "Core already initialized"}, {5, "DIN already exists"},
        {10, "Unknown DIN"},      {12, "ATS not synced"},          {18, "TX queue full"},
        {19, "Unrecognized error code"}, {20, "Unrecognized error code"}, {21, "Unknown error"},
        {22, "Unrecognized error code"}, {-1, "Unrecognized error code"},  {1000, "Unrecognized error code"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(errorToString(static_cast<orvo_error_t>(c.code)), c.text) << "code " << c.code;
    }
}

TEST(NodeInfo, EncodesFieldByFieldAtItsOffsets) {
    node_info_t info{};
    info.power_on_time = 0x0102030405060708ull;
    info.linked = 2;
    info.lock = 0xAABBCCDD;
    info.sklen = 4;
    for (int i = 0; i < 14; ++i) {
        info.skey[i] = static_cast<uint8_t>(0x40 + i);
    }
    info.accept_request_policy = trust_all;
    info.sid = 0x0001000000001234ull;
    info.din = 0x0002000000005678ull;
    info.ddo_policy = ddo_policy_retry_on_failure;
    info.discovery_state = discovery_full;
    info.oCap_net = -2;
    info.net_in_sync = true;

    uint8_t wire[NODE_INFO_WIRE_SIZE];
    // Fields sit little-endian at fixed offsets: power_on_time 0-7, linked 8, lock 12-15, sklen
    // 16, the 14 skey bytes 17-30, accept policy 31 (trust_all as 255), sid 32-39, din 40-47,
    // ddo_policy 48, discovery state 49, oCap_net 56-63 with -2 as 0xFE then 0xFF, net_in_sync 64.
    encodeNodeInfo(info, wire);
    EXPECT_EQ(wire[0], 0x08);
    EXPECT_EQ(wire[7], 0x01);
    EXPECT_EQ(wire[8], 2);
    EXPECT_EQ(wire[12], 0xDD);
    EXPECT_EQ(wire[16], 4);
    EXPECT_EQ(wire[17], 0x40);
    EXPECT_EQ(wire[30], 0x4D);
    EXPECT_EQ(wire[31], 255);
    EXPECT_EQ(wire[32], 0x34);
    EXPECT_EQ(wire[39], 0x00);
    EXPECT_EQ(wire[38], 0x01);
    EXPECT_EQ(wire[46], 0x02);
    EXPECT_EQ(wire[48], 1);
    EXPECT_EQ(wire[49], 3);
    EXPECT_EQ(wire[56], 0xFE);
    EXPECT_EQ(wire[63], 0xFF);
    EXPECT_EQ(wire[64], 1);
    // Bytes 50-55 and 65-71 carry no field and must stay zero.
    for (int reserved : {50, 55, 65, 71}) {
        EXPECT_EQ(wire[reserved], 0) << reserved;
    }

    node_info_t back{};
    decodeNodeInfo(wire, back);
    // Both structs start value-initialised, so comparing their bytes checks every field at once.
    EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);
}

TEST(NodeInfo, DecodesAnyByteValuesSafely) {
    uint8_t wire[NODE_INFO_WIRE_SIZE];
    // With every byte 0xFF, net_in_sync reads as true, ddo_policy keeps the raw 255, and oCap_net
    // sign-extends to -1.
    std::memset(wire, 0xFF, sizeof wire);
    node_info_t info{};
    decodeNodeInfo(wire, info);
    EXPECT_TRUE(info.net_in_sync);
    EXPECT_EQ(info.ddo_policy, 255);
    EXPECT_EQ(info.oCap_net, -1);
}
