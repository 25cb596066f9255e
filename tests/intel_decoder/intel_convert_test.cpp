// NV12 to I420 conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "intel_decoder/video_decoder_intel.h"

namespace {

// An NV12 source of w x h with the given pitch: luma (x + 3y), chroma pairs
// (100 + x, 200 - y) per chroma sample, pitch padding 0xEE.
struct Nv12 {
    // The pitch has to be at least twice the rounded-up chroma width, because every UV row stores
    // that many whole pairs: a width of 5 has 3 pairs and needs 6 bytes, although its luma row
    // needs only 5.
    Nv12(int w, int h, int pitch) : w(w), h(h), pitch(pitch) {
        const int ch = (h + 1) / 2, cw = (w + 1) / 2;
        // The filler goes in before the pattern, so bytes between the row end and the pitch keep
        // 0xEE and a conversion that copies padding differs from the expected samples.
        y.assign(size_t(pitch) * h, 0xEE);
        uv.assign(size_t(pitch) * ch, 0xEE);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) y[r * pitch + c] = uint8_t(c + 3 * r);
        for (int r = 0; r < ch; ++r)
            for (int c = 0; c < cw; ++c) {
                // U rises and V falls from different starts, so swapped planes show at once: the
                // first pair is 100 and 200, and column 2 of row 1 holds 112 and 188.
                uv[r * pitch + 2 * c] = uint8_t(100 + c + 10 * r);
                uv[r * pitch + 2 * c + 1] = uint8_t(200 - c - 10 * r);
            }
    }
    int w, h, pitch;
    std::vector<uint8_t> y, uv;
};

// Exactly sized I420 planes; a write past them shows under ASan.
struct I420 {
    I420(int w, int h) : w(w), h(h), cw((w + 1) / 2), ch((h + 1) / 2) {
        y.assign(size_t(w) * h, 0);
        u.assign(size_t(cw) * ch, 0);
        v.assign(size_t(cw) * ch, 0);
    }
    // The height is passed apart from h so that a test can negate it while the planes keep their
    // size. The pitch goes in twice because even and odd luma rows are equally spaced here.
    int convert(const Nv12& s, int height) {
        return convertNv12ToI420(s.y.data(), s.pitch, s.pitch, s.uv.data(), s.pitch, y.data(), w, u.data(), cw,
                                 v.data(), cw, w, height);
    }
    int w, h, cw, ch;
    std::vector<uint8_t> y, u, v;
};

TEST(ConvertNv12ToI420, CopiesLumaAndSplitsChromaForEvenOddAndPaddedSizes) {
    // A pitch of 6 is the tightest for width 5, while 16 leaves padding in both planes; 1x1 still
    // has one full chroma pair.
    struct Case {
        int w, h, pitch;
    } cases[] = {{4, 2, 4}, {5, 3, 6}, {5, 3, 16}, {1, 1, 2}, {64, 48, 64}, {63, 47, 80}};
    for (const Case& c : cases) {
        Nv12 src(c.w, c.h, c.pitch);
        I420 dst(c.w, c.h);
        ASSERT_EQ(0, dst.convert(src, c.h)) << c.w << "x" << c.h;
        for (int r = 0; r < c.h; ++r)
            for (int x = 0; x < c.w; ++x) ASSERT_EQ(uint8_t(x + 3 * r), dst.y[r * c.w + x]) << c.w << "x" << c.h;
        for (int r = 0; r < dst.ch; ++r)
            for (int x = 0; x < dst.cw; ++x) {
                // The cast repeats the wrap of the source pattern: at 64x48 the last U sample is
                // 100 + 31 + 230 = 361, stored as 105.
                ASSERT_EQ(uint8_t(100 + x + 10 * r), dst.u[r * dst.cw + x]) << c.w << "x" << c.h;
                ASSERT_EQ(uint8_t(200 - x - 10 * r), dst.v[r * dst.cw + x]) << c.w << "x" << c.h;
            }
    }
}

TEST(ConvertNv12ToI420, NegativeHeightFlipsTheOutput) {
    Nv12 src(6, 5, 8);
    I420 up(6, 5), down(6, 5);
    ASSERT_EQ(0, up.convert(src, 5));
    ASSERT_EQ(0, down.convert(src, -5));
    for (int r = 0; r < 5; ++r)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(up.y[r * 6 + x], down.y[(4 - r) * 6 + x]);
    // Five luma rows give three chroma rows, so row 0 pairs with row 2 and the middle row stays in
    // place.
    for (int r = 0; r < 3; ++r)
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(up.u[r * 3 + x], down.u[(2 - r) * 3 + x]);
            EXPECT_EQ(up.v[r * 3 + x], down.v[(2 - r) * 3 + x]);
        }
}

TEST(ConvertNv12ToI420, DifferentEvenAndOddLumaStrides) {
    // Rows 0, 1, 2, 3 of the source start at 0, 4, 10, 14: strides 4 then 6.
    std::vector<uint8_t> y(20, 0xEE), uv(8, 0x80);
    // Bytes 8 and 9 stay 0xEE, so stepping by 4 throughout would read filler at the start of row
    // 2.
    const int starts[] = {0, 4, 10, 14};
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 4; ++x) y[starts[r] + x] = uint8_t(16 * r + x);
    std::vector<uint8_t> oy(16), ou(4), ov(4);
    ASSERT_EQ(0, convertNv12ToI420(y.data(), 4, 6, uv.data(), 4, oy.data(), 4, ou.data(), 2, ov.data(), 2, 4, 4));
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(uint8_t(16 * r + x), oy[r * 4 + x]);
}

TEST(ConvertNv12ToI420, RefusesBadArgumentsWithoutWriting) {
    Nv12 src(4, 4, 4);
    // The cases share these buffers and the comparison follows the loop, so a write by any refused
    // call is caught.
    std::vector<uint8_t> y(16, 7), u(4, 7), v(4, 7);
    // Each case spoils one argument. A negative height is absent because it asks for a flip.
    struct Case {
        bool nullSrcY, nullSrcUV, nullY, nullU, nullV;
        int w, h;
    } cases[] = {{true, false, false, false, false, 4, 4}, {false, true, false, false, false, 4, 4},
                 {false, false, true, false, false, 4, 4}, {false, false, false, true, false, 4, 4},
                 {false, false, false, false, true, 4, 4}, {false, false, false, false, false, 0, 4},
                 {false, false, false, false, false, -4, 4}, {false, false, false, false, false, 4, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(-1, convertNv12ToI420(c.nullSrcY ? nullptr : src.y.data(), 4, 4, c.nullSrcUV ? nullptr : src.uv.data(),
                                        4, c.nullY ? nullptr : y.data(), 4, c.nullU ? nullptr : u.data(), 2,
                                        c.nullV ? nullptr : v.data(), 2, c.w, c.h));
    }
    EXPECT_EQ(std::vector<uint8_t>(16, 7), y);
    EXPECT_EQ(std::vector<uint8_t>(4, 7), u);
    EXPECT_EQ(std::vector<uint8_t>(4, 7), v);
}

// Strides just below their rows are refused, strides equal to them accepted
// (a 5x4 picture: luma rows of 5, chroma rows of 3 samples, 6 UV bytes).
TEST(ConvertNv12ToI420, StridesBelowTheirRowsAreRefused) {
    Nv12 src(5, 4, 8);
    // Each refused case lowers one stride to one below its minimum, and the last has all four
    // exactly at it.
    struct Case {
        int srcUV, dstY, dstU, dstV, result;
    } cases[] = {{5, 5, 3, 3, -1}, {6, 4, 3, 3, -1}, {6, 5, 2, 3, -1}, {6, 5, 3, 2, -1}, {6, 5, 3, 3, 0}};
    for (const Case& c : cases) {
        std::vector<uint8_t> y(40, 7), u(12, 7), v(12, 7);
        EXPECT_EQ(c.result, convertNv12ToI420(src.y.data(), 8, 8, src.uv.data(), c.srcUV, y.data(), c.dstY, u.data(),
                                              c.dstU, v.data(), c.dstV, 5, 4))
            << c.srcUV << " " << c.dstY << " " << c.dstU << " " << c.dstV;
        // The accepted case does write its output, so only refused calls must leave the filler.
        if (c.result != 0) {
            EXPECT_EQ(std::vector<uint8_t>(40, 7), y);
        }
    }
}

}  // namespace
