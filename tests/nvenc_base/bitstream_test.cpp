// The start-code scanner and the length-prefixed rewrite, as tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nvenc/nvenc_bitstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row of the scanner table. The expected value is the index of the first byte after 00 00 01,
// or -1 if none is found: {AA, 0, 0, 1, 67} gives 4.
struct FindCase {
    const char* name;
    Bytes data;
    // Exclusive bound. Cutting the six-byte row at 5 leaves no byte after its 00 00 01, so the
    // result turns from 5 to -1.
    int32_t end;    // -1: the whole data
    int32_t start;
    int32_t expected;
};

TEST(FindStartCode, Table) {
    const FindCase cases[] = {
        {"three-byte at 0", {0, 0, 1, 0x67, 0xAA}, -1, 0, 3},
        {"four-byte form gives the same index", {0, 0, 0, 1, 0x67}, -1, 0, 4},
        {"three-byte at 1", {0xAA, 0, 0, 1, 0x67}, -1, 0, 4},
        {"leading bytes", {0x11, 0x22, 0x33, 0, 0, 1, 0x65}, -1, 0, 6},
        {"none", {0x11, 0x22, 0x33, 0x44, 0x55}, -1, 0, -1},
        {"00 00 01 in the last three bytes", {0xAA, 0xBB, 0, 0, 1}, -1, 0, -1},
        {"one byte after it is enough", {0xAA, 0xBB, 0, 0, 1, 0x41}, -1, 0, 5},
        {"end cuts the data", {0xAA, 0xBB, 0, 0, 1, 0x41}, 5, 0, -1},
        {"start skips the first", {0, 0, 1, 0x41, 0, 0, 1, 0x42}, -1, 1, 7},
        {"zero run", {0, 0, 0, 0, 0, 1, 0x41}, -1, 0, 6},
        {"too short", {0, 0, 1}, -1, 0, -1},
        {"empty", {}, -1, 0, -1},
        {"negative start scans from 0", {0, 0, 1, 0x41}, -1, -5, 3},
    };
    for (const FindCase& c : cases) {
        const int32_t end = c.end < 0 ? static_cast<int32_t>(c.data.size()) : c.end;
        EXPECT_EQ(nvenc::findStartCode(c.data.data(), end, c.start), c.expected) << c.name;
    }
    // The length of 10 claims data that a null pointer cannot supply, so the scanner has to return
    // before it reads.
    EXPECT_EQ(nvenc::findStartCode(nullptr, 10, 0), -1);
}

// Both inputs give index 4 from the scanner; only the byte before 00 00 01 tells the forms apart.
// A zero there belongs to the start code (begin 0), while 0xAA does not (begin 1).
TEST(FindStartCode, BeginOfBothForms) {
    const Bytes four = {0, 0, 0, 1, 0x67};
    const Bytes three = {0xAA, 0, 0, 1, 0x67};
    EXPECT_EQ(nvenc::startCodeBegin(four.data(), nvenc::findStartCode(four.data(), 5, 0)), 0);
    EXPECT_EQ(nvenc::startCodeBegin(three.data(), nvenc::findStartCode(three.data(), 5, 0)), 1);
}

struct PrefixCase {
    const char* name;
    Bytes in;
    Bytes expected;
};

// Each start code becomes a four-byte big-endian length, and a unit ends where the next start code
// begins. In the zero-run row the second code takes one extra zero, so the first unit keeps 65 AA
// 00 and its length is 3.
TEST(ToLengthPrefixed, Table) {
    const PrefixCase cases[] = {
        {"four- and three-byte start codes",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB},
         {0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 2, 0x68, 0xBB}},
        {"no start code", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, {}},
        {"bytes before the first start code are dropped",
         {0x11, 0x22, 0, 0, 1, 0x65, 0x77},
         {0, 0, 0, 2, 0x65, 0x77}},
        {"a start code in the last three bytes stays in the unit",
         {0, 0, 1, 0x65, 0xAA, 0, 0, 1},
         {0, 0, 0, 5, 0x65, 0xAA, 0, 0, 1}},
        {"a zero run gives one zero to the start code",
         {0, 0, 1, 0x65, 0xAA, 0, 0, 0, 0, 1, 0x41},
         {0, 0, 0, 3, 0x65, 0xAA, 0, 0, 0, 0, 1, 0x41}},
        {"three-byte start codes grow by one byte each",
         {0, 0, 1, 0x41, 0, 0, 1, 0x42},
         {0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x42}},
        {"empty unit between two start codes",
         {0, 0, 1, 0, 0, 1, 0x41},
         {0, 0, 0, 0, 0, 0, 0, 1, 0x41}},
        {"empty input", {}, {}},
    };
    for (const PrefixCase& c : cases) {
        Bytes out(c.in.size() + c.in.size() / 2 + 16, 0xEE);
        const int32_t written =
            nvenc::toLengthPrefixed(out.data(), out.size(), c.in.data(), static_cast<int32_t>(c.in.size()));
        // Fatal on mismatch, because the next line uses the count as an iterator offset.
        ASSERT_EQ(written, static_cast<int32_t>(c.expected.size())) << c.name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + written), c.expected) << c.name;
    }
}

TEST(ToLengthPrefixed, NeverWritesPastItsCapacity) {
    // Worst-case growth: one-byte units behind three-byte start codes make the
    // output 5/4 of the input.
    Bytes in;
    for (int i = 0; i < 64; ++i) {
        in.insert(in.end(), {0, 0, 1});
        // Values stay within 0x41 to 0x50, so no unit byte can be taken for part of a start code.
        in.push_back(static_cast<uint8_t>(0x41 + (i % 16)));
    }
    // 64 units of 4 bytes give 256 bytes in and 320 out.
    const size_t needed = in.size() / 4 * 5;  // 4 length bytes + 1 unit byte each
    for (size_t capacity : {needed - 1, needed / 2, size_t{3}, size_t{0}}) {
        // The 32 bytes past the stated capacity are a guard zone: a write there changes 0xEE
        // without leaving the vector.
        Bytes out(capacity + 32, 0xEE);
        EXPECT_EQ(nvenc::toLengthPrefixed(out.data(), capacity, in.data(), static_cast<int32_t>(in.size())),
                  nvenc::kLengthPrefixedOverflow)
            << "capacity " << capacity;
        for (size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "capacity " << capacity;
    }
    // An exact fit must succeed, which puts the overflow limit between 319 and 320.
    Bytes out(needed, 0);
    EXPECT_EQ(nvenc::toLengthPrefixed(out.data(), needed, in.data(), static_cast<int32_t>(in.size())),
              static_cast<int32_t>(needed));
    // Each output record takes 5 bytes, so the unit bytes sit at offsets 4 and 9.
    EXPECT_EQ(out[4], 0x41);
    EXPECT_EQ(out[9], 0x42);
}

}  // namespace
