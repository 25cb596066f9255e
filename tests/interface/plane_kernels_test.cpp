// The plane kernels and the start-code scanner against the plain rules they
// stand for, byte for byte, on ragged widths, odd heights, strides wider than
// the rows and pitches that leave padding (which must stay untouched).
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "hw_plane_copy.h"
#include "hw_start_code.h"

namespace {

const size_t kWidths[] = {1, 2, 3, 15, 16, 17, 33, 1920, 4096};
const size_t kHeights[] = {1, 3, 5};
constexpr uint8_t kPad = 0xA5;

template <class T>
std::vector<T> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(rng());
    return v;
}

// Layouts of one case: source stride and destination pitch past the row.
struct Layout {
    size_t srcExtra;
    size_t dstExtra;
};
const Layout kLayouts[] = {{0, 0}, {7, 13}, {64, 1}};

template <class T>
void expectCopyMatches() {
    for (size_t w : kWidths)
        for (size_t h : kHeights)
            for (const Layout& l : kLayouts)
                for (bool bottomUp : {false, true}) {
                    const size_t stride = w + l.srcExtra, pitch = w + l.dstExtra;
                    const std::vector<T> src = noise<T>(stride * h, static_cast<uint32_t>(w * 31 + h));
                    const T* first = bottomUp ? src.data() + (h - 1) * stride : src.data();
                    const ptrdiff_t s = bottomUp ? -static_cast<ptrdiff_t>(stride) : static_cast<ptrdiff_t>(stride);
                    std::vector<T> want(pitch * h + 8, kPad), got(want);
                    for (size_t r = 0; r < h; ++r)
                        for (size_t x = 0; x < w; ++x) want[r * pitch + x] = first[static_cast<ptrdiff_t>(r) * s + static_cast<ptrdiff_t>(x)];
                    if constexpr (sizeof(T) == 1)
                        HwCopyPlane(got.data(), pitch, first, s, w, h);
                    else
                        HwCopyPlane16(got.data(), pitch, first, s, w, h);
                    ASSERT_EQ(want, got) << "w " << w << " h " << h << " stride " << s << " pitch " << pitch;
                }
}

TEST(PlaneKernels, CopyMatchesRowByRowCopy) {
    expectCopyMatches<uint8_t>();
    expectCopyMatches<uint16_t>();
}

// Row limits: the whole interleaved row, one sample short (an odd cut) and
// a pitch narrower than the row.
template <class T>
void expectInterleaveMatches() {
    for (size_t w : kWidths)
        for (size_t h : kHeights)
            for (const Layout& l : kLayouts) {
                const size_t pairs = w, stride = pairs + l.srcExtra, pitch = 2 * pairs + l.dstExtra;
                const std::vector<T> u = noise<T>(stride * h, static_cast<uint32_t>(w + 1));
                const std::vector<T> v = noise<T>(stride * h, static_cast<uint32_t>(w + 2));
                for (size_t limit : {2 * pairs, 2 * pairs - 1, pairs, pitch}) {
                    std::vector<T> want(pitch * h + 8, kPad), got(want);
                    for (size_t r = 0; r < h; ++r)
                        for (size_t k = 0; k < pairs; ++k) {
                            if (2 * k < limit) want[r * pitch + 2 * k] = u[r * stride + k];
                            if (2 * k + 1 < limit) want[r * pitch + 2 * k + 1] = v[r * stride + k];
                        }
                    const ptrdiff_t s = static_cast<ptrdiff_t>(stride);
                    if constexpr (sizeof(T) == 1)
                        HwInterleaveChroma(got.data(), pitch, u.data(), s, v.data(), s, pairs, h, limit);
                    else
                        HwInterleaveChroma16(got.data(), pitch, u.data(), s, v.data(), s, pairs, h, limit);
                    ASSERT_EQ(want, got) << "pairs " << pairs << " h " << h << " limit " << limit << " pitch " << pitch;
                }
            }
}

TEST(PlaneKernels, InterleaveMatchesAlternatingCopyWithinTheRowLimit) {
    expectInterleaveMatches<uint8_t>();
    expectInterleaveMatches<uint16_t>();
}

template <class T>
void expectSplitMatches() {
    for (size_t w : kWidths)
        for (size_t h : kHeights)
            for (const Layout& l : kLayouts) {
                const size_t pairs = w, stride = 2 * pairs + l.srcExtra, pitch = pairs + l.dstExtra;
                const std::vector<T> uv = noise<T>(stride * h, static_cast<uint32_t>(w + 3));
                std::vector<T> wantU(pitch * h + 8, kPad), wantV(wantU), gotU(wantU), gotV(wantU);
                for (size_t r = 0; r < h; ++r)
                    for (size_t k = 0; k < pairs; ++k) {
                        wantU[r * pitch + k] = uv[r * stride + 2 * k];
                        wantV[r * pitch + k] = uv[r * stride + 2 * k + 1];
                    }
                const ptrdiff_t s = static_cast<ptrdiff_t>(stride);
                if constexpr (sizeof(T) == 1)
                    HwSplitChroma(gotU.data(), pitch, gotV.data(), pitch, uv.data(), s, pairs, h);
                else
                    HwSplitChroma16(gotU.data(), pitch, gotV.data(), pitch, uv.data(), s, pairs, h);
                ASSERT_EQ(wantU, gotU) << "pairs " << pairs << " h " << h << " pitch " << pitch;
                ASSERT_EQ(wantV, gotV) << "pairs " << pairs << " h " << h << " pitch " << pitch;
            }
}

TEST(PlaneKernels, SplitMatchesAlternatingCopy) {
    expectSplitMatches<uint8_t>();
    expectSplitMatches<uint16_t>();
}

TEST(PlaneKernels, EmptyCopiesWriteNothing) {
    std::vector<uint8_t> dst(16, kPad);
    const uint8_t src[4] = {1, 2, 3, 4};
    HwCopyPlane(dst.data(), 4, src, 4, 0, 3);
    HwCopyPlane(dst.data(), 4, src, 4, 4, 0);
    HwInterleaveChroma(dst.data(), 4, src, 2, src, 2, 2, 2, 0);
    HwSplitChroma(dst.data(), 4, dst.data() + 8, 4, src, 4, 0, 2);
    EXPECT_EQ(std::vector<uint8_t>(16, kPad), dst);
}

// The byte loop the scanner replaces.
int64_t plainFindStartCode(const uint8_t* data, size_t size, size_t from) {
    for (size_t p = from; p + 2 < size; ++p)
        if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) return static_cast<int64_t>(p);
    return -1;
}

TEST(StartCodeScanner, FindsWhatTheByteLoopFinds) {
    // Bytes drawn mostly from {0, 1} so start codes, near misses and runs of
    // zeros are frequent, at every start offset.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const size_t size = rng() % 64;
        std::vector<uint8_t> data(size);
        for (uint8_t& b : data) {
            const uint32_t r = rng() % 8;
            b = r < 4 ? 0 : r < 6 ? 1 : static_cast<uint8_t>(rng());
        }
        for (size_t from = 0; from <= size + 2; ++from)
            ASSERT_EQ(plainFindStartCode(data.data(), size, from), HwFindStartCode(data.data(), size, from))
                << "trial " << trial << " from " << from;
    }
    EXPECT_EQ(-1, HwFindStartCode(nullptr, 10, 0));
    const uint8_t tail[] = {9, 0, 0, 0, 1};
    EXPECT_EQ(2, HwFindStartCode(tail, sizeof(tail), 0));
    EXPECT_EQ(-1, HwFindStartCode(tail, 4, 0));
}

}  // namespace
