/*
 * Unit tests of DDO payload handling: the default state, reads bounded by offset and maximum,
 * appends written at a position inside a buffer of fixed size, reallocation, clearing, and copy
 * and move. The helper contents() reads the whole payload into a vector, so each expectation
 * compares the bytes directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "messages/DDO.h"

namespace {

std::vector<unsigned char> contents(const DDO& d) {
    std::vector<unsigned char> out(d.getPayloadSize());
    // An empty payload is returned without calling getPayloadAsBinary.
    if (!out.empty()) {
        d.getPayloadAsBinary(out.data(), 0, d.getPayloadSize());
    }
    return out;
}

}  // namespace

TEST(DDO, DefaultObjectIsEmpty) {
    DDO d;
    EXPECT_EQ(d.getTypeset(), 0);
    EXPECT_EQ(d.getPayloadSize(), 0u);
    EXPECT_FALSE(d.hasPayloadBuffer());
    unsigned char out[4] = {};
    EXPECT_EQ(d.getPayloadAsBinary(out, 0, 4), 0u);
    EXPECT_EQ(DDO(5).getTypeset(), 5);
}

TEST(DDO, GetPayloadAsBinaryBoundsByOffsetAndMaximum) {
    DDO d;
    const unsigned char data[] = {1, 2, 3, 4, 5, 6, 7, 8};
    d.setPayload(data, sizeof data);
    std::array<unsigned char, 10> out{};
    // With 8 bytes, offset 8 leaves nothing to copy; offset 5 copies only bytes 6, 7 and 8
    // although 10 are allowed; offset 1 with a maximum of 2 copies bytes 2 and 3.
    EXPECT_EQ(d.getPayloadAsBinary(out.data(), 8, 10), 0u);
    EXPECT_EQ(d.getPayloadAsBinary(out.data(), 5, 10), 3u);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[2], 8);
    EXPECT_EQ(d.getPayloadAsBinary(out.data(), 1, 2), 2u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(d.getPayloadAsBinary(nullptr, 0, 10), 0u);
}

TEST(DDO, AppendWritesAtPositionAndStopsAtTheEnd) {
    DDO d;
    const unsigned char five[] = {9, 9, 9, 9, 9};
    // setPayload fixes the buffer at 5 bytes and leaves the write position at 0, so the appends
    // overwrite from the start instead of growing the payload: "ab" and "cd" cover four bytes and
    // the last 9 stays.
    ASSERT_EQ(d.setPayload(five, 5), 5u);
    EXPECT_EQ(d.appendPayloadData("ab", 2), 2u);
    EXPECT_EQ(d.appendPayloadData("cd", 2), 2u);
    EXPECT_EQ(contents(d), (std::vector<unsigned char>{'a', 'b', 'c', 'd', 9}));
    // Only one byte of room is left: the longer piece is clipped to it.
    EXPECT_EQ(d.appendPayloadData("xyz", 3), 1u);
    EXPECT_EQ(contents(d), (std::vector<unsigned char>{'a', 'b', 'c', 'd', 'x'}));
    EXPECT_EQ(d.appendPayloadData("q", 1), 0u);
    EXPECT_EQ(contents(d), (std::vector<unsigned char>{'a', 'b', 'c', 'd', 'x'}));
}

TEST(DDO, AppendWithoutBufferWritesNothing) {
    DDO d;
    EXPECT_EQ(d.appendPayloadData("a", 1), 0u);
    EXPECT_EQ(d.getWritePosition(), 0u);
}

TEST(DDO, ReallocationKeepsWritePosition) {
    DDO d;
    d.allocatePayload(4);
    d.appendPayloadData("abc", 3);
    // Growing from 4 to 6 bytes gives a zero-filled buffer but keeps the write position at 3, so
    // the next "zz" lands in bytes 3 and 4.
    EXPECT_EQ(d.allocatePayload(6), 6u);
    EXPECT_EQ(d.getWritePosition(), 3u);
    EXPECT_EQ(contents(d), std::vector<unsigned char>(6, 0));  // fresh buffers are zero-filled
    d.appendPayloadData("zz", 2);
    EXPECT_EQ(contents(d), (std::vector<unsigned char>{0, 0, 0, 'z', 'z', 0}));
    // Shrinking below the position leaves no room, and the position pointer stays in bounds.
    d.allocatePayload(2);
    EXPECT_EQ(d.appendPayloadData("y", 1), 0u);
    EXPECT_EQ(d.getPayloadCurrentPositionPointer(), d.payloadData() + 2);
}

TEST(DDO, ClearPayloadResetsOnlyWhenThereIsABuffer) {
    DDO d;
    // A zero-size allocation followed by a clear must leave a size of 0.
    d.allocatePayload(0);
    d.clearPayload();
    EXPECT_EQ(d.getPayloadSize(), 0u);

    d.allocatePayload(3);
    d.appendPayloadData("a", 1);
    d.clearPayload();
    EXPECT_EQ(d.getPayloadSize(), 0u);
    EXPECT_EQ(d.getWritePosition(), 0u);
    EXPECT_FALSE(d.hasPayloadBuffer());
}

TEST(DDO, CopiesNeverShareABuffer) {
    DDO empty(3);
    empty.setOrigin(11);
    DDO emptyCopy(empty);
    EXPECT_FALSE(emptyCopy.hasPayloadBuffer());
    EXPECT_EQ(emptyCopy.getOrigin(), 11u);

    DDO d(9);
    d.setTimestamp(1234);
    d.setPayload("hello", 5);
    d.appendPayloadData("J", 1);
    DDO copy(d);
    EXPECT_EQ(copy.getTypeset(), 9);
    EXPECT_EQ(copy.getTimestamp(), 1234u);
    // The copy gets its own buffer and starts writing at 0, although the source's position was 1
    // after appending "J".
    EXPECT_EQ(copy.getWritePosition(), 0u);
    copy.payloadData()[1] = 'A';
    EXPECT_EQ(contents(d), (std::vector<unsigned char>{'J', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(contents(copy), (std::vector<unsigned char>{'J', 'A', 'l', 'l', 'o'}));
}

TEST(DDO, MoveTakesTheBufferWithoutCopying) {
    DDO d(4);
    d.setPayload("abc", 3);
    const unsigned char* buffer = d.payloadData();
    DDO moved(std::move(d));
    EXPECT_EQ(moved.payloadData(), buffer);
    EXPECT_EQ(moved.getPayloadSize(), 3u);
    // The moved-from object reports an empty payload after its buffer was taken.
    EXPECT_EQ(d.getPayloadSize(), 0u);  // NOLINT(bugprone-use-after-move): the source is left empty
}
