// The encoder's system-memory surface allocator, called directly.
#include <gtest/gtest.h>

#include "intel_encoder/surface_allocator.h"
#include "platform/platform_testing.h"

namespace {

// unique_ptr skips the deleter for null; otherwise freeSurfaceAllocator also releases the
// allocations a test leaves live.
struct AllocatorDeleter {
    void operator()(sSurfaceAllocator* a) const { freeSurfaceAllocator(a); }
};
using Allocator = std::unique_ptr<sSurfaceAllocator, AllocatorDeleter>;

mfxFrameAllocRequest request(mfxU32 fourcc, mfxU16 w, mfxU16 h, mfxU16 frames) {
    mfxFrameAllocRequest r{};
    r.Info.FourCC = fourcc;
    r.Info.Width = w;
    r.Info.Height = h;
    // Suggested and minimum counts are equal, so the expected number of frames does not depend on
    // which of them the allocator reads.
    r.NumFrameSuggested = frames;
    r.NumFrameMin = frames;
    return r;
}

struct LayoutCase {
    mfxU32 fourcc;
    mfxU16 width, height;
    uint64_t frameBytes;
    mfxU16 pitch;
    size_t secondPlane;  // offset of UV / V / G
};

TEST(IntelSurfaceAllocator, LayoutsByFormat) {
    // Heights are rounded up to a multiple of 32: 1280 x 720 NV12 becomes 1280 x 736 = 942080 luma
    // bytes, times 3 / 2 = 1413120. P010 takes two bytes a sample, hence pitch 128 for width 64.
    // The packed formats have their second component one byte into the pixel, hence offset 1.
    const LayoutCase cases[] = {
        {MFX_FOURCC_NV12, 1920, 1088, 3133440, 1920, 2088960},
        {MFX_FOURCC_NV12, 1280, 720, 1413120, 1280, 942080},
        {MFX_FOURCC_YV12, 64, 64, 6144, 64, 4096},
        {MFX_FOURCC_P010, 64, 64, 12288, 128, 8192},
        {MFX_FOURCC_YUY2, 64, 64, 8192, 128, 1},
        {MFX_FOURCC_RGB4, 64, 64, 16384, 256, 1},
        {MFX_FOURCC_A2RGB10, 64, 64, 16384, 256, 1},
        {MFX_FOURCC_RGB3, 64, 64, 12288, 192, 1},
        {MFX_FOURCC_R16, 64, 64, 8192, 128, 0},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.fourcc);
        Allocator a(createSurfaceAllocator());
        ASSERT_TRUE(a);
        mfxFrameAllocRequest r = request(c.fourcc, c.width, c.height, 3);
        mfxFrameAllocResponse resp{};
        size_t largest = 0;
        // Returning true lets each allocation through. Keeping the largest isolates the frame
        // block from smaller requests made by the same call, and it must match the expected size
        // exactly.
        platform::testing::setAllocationHook([&largest](size_t n, uint64_t) {
            largest = std::max(largest, n);
            return true;
        });
        ASSERT_EQ(a->frameAllocator->Alloc(a.get(), &r, &resp), MFX_ERR_NONE);
        platform::testing::setAllocationHook({});
        EXPECT_EQ(largest, c.frameBytes);
        ASSERT_EQ(resp.NumFrameActual, 3);
        for (int i = 0; i < 3; ++i) {
            mfxFrameData d{};
            ASSERT_EQ(a->frameAllocator->Lock(a.get(), resp.mids[i], &d), MFX_ERR_NONE);
            EXPECT_EQ(d.Pitch, c.pitch);
            // The offset is taken from the start of the block, not from d.Y: mfxFrameData shares
            // that field with R, which need not be the first byte of a packed RGB pixel.
            const uint8_t* base = static_cast<sSurfaceMemId*>(resp.mids[i])->data;
            // In YV12 the V plane comes before U, so V is the second plane, 64 x 64 = 4096 bytes
            // in.
            const uint8_t* second = (c.fourcc == MFX_FOURCC_RGB4 || c.fourcc == MFX_FOURCC_A2RGB10 ||
                                     c.fourcc == MFX_FOURCC_RGB3)
                                        ? d.G
                                        : (c.fourcc == MFX_FOURCC_YV12 || c.fourcc == MFX_FOURCC_R16) ? d.V : d.UV;
            EXPECT_EQ(static_cast<size_t>(second - base), c.secondPlane);
            // Writing the last byte of the frame stays inside the block.
            const_cast<uint8_t*>(base)[c.frameBytes - 1] = 1;
            ASSERT_EQ(a->frameAllocator->Unlock(a.get(), resp.mids[i], &d), MFX_ERR_NONE);
            // Unlock must clear what Lock filled in, so no stale plane pointer remains.
            EXPECT_EQ(d.Pitch, 0);
            EXPECT_EQ(d.Y, nullptr);
        }
        EXPECT_EQ(a->frameAllocator->Free(a.get(), &resp), MFX_ERR_NONE);
        EXPECT_EQ(resp.mids, nullptr);
    }
}

TEST(IntelSurfaceAllocator, RefusesWhatItCannotHold) {
    Allocator a(createSurfaceAllocator());
    ASSERT_TRUE(a);
    mfxFrameAllocResponse resp{};
    // Pitches beyond 16 bits: a 65535-wide NV12 frame rounds to 65536, a
    // 16384-wide RGB4 frame needs 65536 bytes a row.
    mfxFrameAllocRequest wide = request(MFX_FOURCC_NV12, 65535, 16, 1);
    // resp is shared by the three refusals and checked once after the last: none of them may leave
    // mids set.
    EXPECT_EQ(a->frameAllocator->Alloc(a.get(), &wide, &resp), MFX_ERR_UNSUPPORTED);
    mfxFrameAllocRequest rgb = request(MFX_FOURCC_RGB4, 16384, 16, 1);
    EXPECT_EQ(a->frameAllocator->Alloc(a.get(), &rgb, &resp), MFX_ERR_UNSUPPORTED);
    mfxFrameAllocRequest other = request(MFX_FOURCC_P8, 64, 64, 1);
    EXPECT_EQ(a->frameAllocator->Alloc(a.get(), &other, &resp), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(resp.mids, nullptr);
    // The largest sizes that fit are computed without wrapping.
    mfxFrameAllocRequest big = request(MFX_FOURCC_NV12, 65504, 65504, 0);
    EXPECT_EQ(a->frameAllocator->Alloc(a.get(), &big, &resp), MFX_ERR_NONE);
    uint64_t bytes = 0;
    uint32_t pitch = 0;
    ASSERT_TRUE(surfaceLayout(MFX_FOURCC_NV12, 65504, 65504, &bytes, &pitch));
    EXPECT_EQ(bytes, 65504ull * (65504 + 65504 / 2));
    EXPECT_EQ(pitch, 65504u);
    EXPECT_EQ(a->frameAllocator->Lock(a.get(), nullptr, nullptr), MFX_ERR_NULL_PTR);
    EXPECT_EQ(a->frameAllocator->GetHDL(a.get(), nullptr, nullptr), MFX_ERR_UNSUPPORTED);
}

TEST(IntelSurfaceAllocator, FailedAllocationLeavesNothing) {
    Allocator a(createSurfaceAllocator());
    ASSERT_TRUE(a);
    mfxFrameAllocRequest r = request(MFX_FOURCC_NV12, 64, 64, 4);
    mfxFrameAllocResponse resp{};
    // Requests with index 0 to 2 succeed and later ones fail, so the four-frame allocation breaks
    // off part way and has to undo what it obtained.
    platform::testing::setAllocationHook([](size_t, uint64_t index) { return index < 3; });
    EXPECT_EQ(a->frameAllocator->Alloc(a.get(), &r, &resp), MFX_ERR_MEMORY_ALLOC);
    platform::testing::setAllocationHook({});
    EXPECT_EQ(resp.mids, nullptr);
    EXPECT_EQ(a->head, nullptr);
}

TEST(IntelSurfaceAllocator, FreeMatchesOnlyALiveAllocation) {
    Allocator a(createSurfaceAllocator());
    ASSERT_TRUE(a);
    mfxFrameAllocRequest r = request(MFX_FOURCC_NV12, 64, 64, 2);
    mfxFrameAllocResponse first{}, second{};
    ASSERT_EQ(a->frameAllocator->Alloc(a.get(), &r, &first), MFX_ERR_NONE);
    ASSERT_EQ(a->frameAllocator->Alloc(a.get(), &r, &second), MFX_ERR_NONE);

    // A response that matches no allocation frees nothing.
    mfxMemId stranger[2] = {reinterpret_cast<mfxMemId>(0x10), reinterpret_cast<mfxMemId>(0x20)};
    mfxFrameAllocResponse unknown{};
    unknown.mids = stranger;
    unknown.NumFrameActual = 2;
    EXPECT_EQ(a->frameAllocator->Free(a.get(), &unknown), MFX_ERR_NONE);
    EXPECT_EQ(unknown.mids, stranger);

    EXPECT_EQ(a->frameAllocator->Free(a.get(), &first), MFX_ERR_NONE);
    EXPECT_EQ(first.mids, nullptr);
    // A freed allocation stays in the list with its flag set, and new ones are appended, so head
    // is still the first.
    EXPECT_EQ(a->head->freed, 1u);
    // The same allocation again frees nothing.
    EXPECT_EQ(a->frameAllocator->Free(a.get(), &first), MFX_ERR_NONE);
    EXPECT_EQ(a->head->next->freed, 0u);
    // `second` is freed by freeSurfaceAllocator; the leak checker sees it.
}

}  // namespace
