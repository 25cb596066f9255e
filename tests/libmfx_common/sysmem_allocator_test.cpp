// System-memory frames: sizes, plane maps and pitches of every format, heap
// failures and oversized frames, reallocation, and the buffer blocks below.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "allocator_test_support.h"
#include "libmfx_common/src/sysmem_allocator.h"

namespace {

using alloctest::HeapWatch;
using alloctest::kDecoderOutput;
using alloctest::MakeRequest;
using alloctest::RecordingBufferAllocator;

// Exercises system-memory frames on top of buffer blocks, mostly through a fixture that gives the
// frame allocator a recording buffer allocator. A request passes through Alloc to one buffer per
// frame, and the tests then compare the recorded events, the heap sizes seen by HeapWatch and the
// pointers filled in by Lock. Failure tests make the heap or a single free refuse, then check
// which frames remain. The lifecycle tests let the allocator make its own buffers, and the last
// tests use the buffer allocator alone. In frame data, kKept stands for a pointer that Lock left
// alone.
constexpr int64_t kKept = -1;
// Added to the plane bytes to get the heap block. A 64 x 64 NV12 frame has 6144 bytes of planes,
// so its block is 6144 + 160 = 6304 bytes.
constexpr uint32_t kBlockExtra = 96 + 64;  // frame header and buffer allowance

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Where the planes of a frame begin: its buffer's data, 32-byte aligned 32 to
// 63 bytes into the block, then the 96-byte frame header.
uintptr_t PlaneBase(mfxMemId mid) { return ((Address(mid) + 63) & ~uintptr_t{31}) + 96; }

// Each test gets a fresh allocator, already initialized, with an event log of its own. The helpers
// go through the allocator's function pointers and pthis, the way a caller holding only the
// mfxFrameAllocator interface would.
class SysMemFrames : public ::testing::Test {
protected:
    // Supplying the buffer allocator here is what makes the frame allocator's buffer calls visible
    // in m_buffers.
    void SetUp() override {
        SysMemAllocatorParams params;
        params.pBufferAllocator = &m_buffers;
        ASSERT_EQ(m_allocator.Init(&params), MFX_ERR_NONE);
    }
    // The request is taken by value so that a temporary from MakeRequest can be passed, while the
    // allocator still gets the address of a live object.
    mfxStatus Alloc(mfxFrameAllocRequest request, mfxFrameAllocResponse* response) {
        return m_allocator.Alloc(m_allocator.pthis, &request, response);
    }
    mfxStatus Lock(mfxMemId mid, mfxFrameData* data) { return m_allocator.Lock(m_allocator.pthis, mid, data); }
    mfxStatus Unlock(mfxMemId mid, mfxFrameData* data) { return m_allocator.Unlock(m_allocator.pthis, mid, data); }

    // The frame header at the start of a frame buffer's data: "FRME", the
    // frame's info, 24 zero bytes.
    void ExpectFrameHeader(mfxMemId mid, const mfxFrameInfo& info) {
        // Goes through the buffer allocator, since a frame's Lock returns pointers that already
        // lie past this header.
        mfxU8* data = nullptr;
        ASSERT_EQ(m_buffers.LockBlock(mid, &data), MFX_ERR_NONE);
        EXPECT_EQ(std::memcmp(data, "FRME", 4), 0);
        EXPECT_EQ(std::memcmp(data + 4, &info, sizeof(info)), 0);
        // The tag takes bytes 0 to 3 and the info bytes 4 to 71, which leaves 72 to 95 as zero
        // padding. The planes start at 96, a multiple of 32, and so keep the alignment of the
        // buffer's data.
        for (int i = 72; i < 96; ++i) EXPECT_EQ(data[i], 0) << i;
        EXPECT_EQ(m_buffers.UnlockBlock(mid), MFX_ERR_NONE);
    }

    // Must stay declared before m_allocator. Members are destroyed in reverse order, so the
    // buffers outlive the frame allocator that still releases leftover frames through them.
    RecordingBufferAllocator m_buffers;
    SysMemFrameAllocator m_allocator;
};

// ---------------------------------------------------------------------------
// Size rule and plane map of every format
// ---------------------------------------------------------------------------

struct FormatCase {
    const char* name;
    mfxU32 fourcc;
    mfxU16 width;
    mfxU16 height;
    // Bytes of all planes together, without the frame header or the buffer allowance.
    uint64_t planeBytes;
    uint32_t pitch;  // full 32-bit pitch: Pitch plus PitchHigh << 16
    int64_t y, u, v, a;  // offsets from the start of the planes, or kKept
};

// 1930 x 1080 rounds up to W = 1952, H = 1088.
constexpr uint64_t kArea = 1952ull * 1088ull;

// Size and pitch round differently for some formats. P010 at width 1930 has a pitch of 1930 * 2 =
// 3860 rounded up to 3872, yet its UV plane starts at 2 * kArea, which counts 3904 bytes a row.
// YUY2 uses 2 * 1952 = 3904 for both. In YV12 the V plane comes first, at kArea, and U follows a
// quarter of kArea later.
const FormatCase kFormats[] = {
    {"NV12_1080p", MFX_FOURCC_NV12, 1920, 1080, 3133440, 1920, 0, 2088960, 2088961, kKept},
    {"NV12", MFX_FOURCC_NV12, 1930, 1080, kArea * 3 / 2, 1952, 0, kArea, kArea + 1, kKept},
    {"NV16", MFX_FOURCC_NV16, 1930, 1080, kArea * 2, 1952, 0, kArea, kArea + 1, kKept},
    {"YV12", MFX_FOURCC_YV12, 1930, 1080, kArea * 3 / 2, 1952, 0, kArea + kArea / 4, kArea, kKept},
    {"P010", MFX_FOURCC_P010, 1930, 1080, kArea * 3, 3872, 0, 2 * kArea, 2 * kArea + 2, kKept},
    {"P016", MFX_FOURCC_P016, 1930, 1080, kArea * 3, 3872, 0, 2 * kArea, 2 * kArea + 2, kKept},
    {"P210", MFX_FOURCC_P210, 1930, 1080, kArea * 4, 3872, 0, 2 * kArea, 2 * kArea + 2, kKept},
    {"YUY2", MFX_FOURCC_YUY2, 1930, 1080, kArea * 2, 3904, 0, 1, 3, kKept},
    {"UYVY", MFX_FOURCC_UYVY, 1930, 1080, kArea * 2, 3904, 1, 0, 2, kKept},
    {"RGB2", MFX_FOURCC_RGB565, 1930, 1080, kArea * 2, 3904, 0, 0, 0, kKept},
    {"R16U", MFX_FOURCC_R16, 1930, 1080, kArea * 2, 3904, 0, kKept, 0, kKept},
    {"RGB3", MFX_FOURCC_RGB3, 1930, 1080, kArea * 3, 5856, 2, 1, 0, kKept},
    {"RGB4", MFX_FOURCC_RGB4, 1930, 1080, kArea * 4, 7808, 2, 1, 0, 3},
    {"RG10", MFX_FOURCC_A2RGB10, 1930, 1080, kArea * 4, 7808, 2, 1, 0, 3},
    {"AYUV", MFX_FOURCC_AYUV, 1930, 1080, kArea * 4, 7808, 2, 1, 0, 3},
    {"Y210", MFX_FOURCC_Y210, 1930, 1080, kArea * 4, 7808, 0, 2, 6, kKept},
    {"Y216", MFX_FOURCC_Y216, 1930, 1080, kArea * 4, 7808, 0, 2, 6, kKept},
    {"Y410", MFX_FOURCC_Y410, 1930, 1080, kArea * 4, 7808, 0, 0, 0, 0},
    {"Y416", MFX_FOURCC_Y416, 1930, 1080, kArea * 8, 15616, 2, 0, 4, 6},
    // The widest frames: 65535 rounds up to 65536, whose pitch needs PitchHigh.
    {"NV12_Widest", MFX_FOURCC_NV12, 65535, 32, 65536ull * 32 * 3 / 2, 65536, 0, 65536ull * 32, 65536ull * 32 + 1, kKept},
    {"Y416_Widest", MFX_FOURCC_Y416, 65535, 32, 65536ull * 32 * 8, 524288, 2, 0, 4, 6},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class SysMemFormats : public SysMemFrames, public ::testing::WithParamInterface<FormatCase> {};

// Takes one format through its whole life: allocate, inspect the header, lock, compare the plane
// map, unlock and free.
TEST_P(SysMemFormats, SizesPlanesAndPitch) {
    const FormatCase& c = GetParam();
    HeapWatch heap;
    mfxFrameAllocResponse response{};
    const mfxFrameAllocRequest request = MakeRequest(kDecoderOutput, c.width, c.height, 1, c.fourcc);
    ASSERT_EQ(Alloc(request, &response), MFX_ERR_NONE);
    ASSERT_EQ(response.NumFrameActual, 1);
    const mfxMemId mid = response.mids[0];
    ExpectFrameHeader(mid, request.Info);

    // One buffer of planes + header, one heap block of that + the allowance.
    const auto events = m_buffers.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bytes, c.planeBytes + 96);
    // Only the last recorded size is compared, so earlier heap requests do not matter. For
    // NV12_1080p the buffer is 3133440 + 96 = 3133536 bytes and the block 3133600.
    EXPECT_EQ(heap.sizes().back(), c.planeBytes + kBlockExtra);

    // Its address lies outside the frame, so a U or A that still holds it after Lock was not
    // written. Y is left null on purpose, because data with Y already set can be taken as mapped.
    mfxU8 sentinel = 0;
    mfxFrameData data{};
    data.U = &sentinel;
    data.A = &sentinel;
    ASSERT_EQ(Lock(mid, &data), MFX_ERR_NONE);
    // PlaneBase recomputes the address from the id alone. For an id ending in 0x10, adding 63
    // gives 0x4F, rounding down gives 0x40, and the header moves the planes to 0xA0. An id that is
    // itself 32-byte aligned has its data exactly 32 bytes in.
    const uintptr_t base = PlaneBase(mid);
    EXPECT_EQ(base % 32, 0u);
    auto offset = [&](const mfxU8* p) { return p == &sentinel ? kKept : static_cast<int64_t>(Address(p) - base); };
    EXPECT_EQ(offset(data.Y), c.y);
    EXPECT_EQ(offset(data.U), c.u);
    EXPECT_EQ(offset(data.V), c.v);
    EXPECT_EQ(offset(data.A), c.a);
    // The 32-bit pitch is split into halves. A pitch of 65536 gives Pitch 0 and PitchHigh 1, and
    // 524288 gives 0 and 8, so code reading Pitch alone would see zero for the widest frames.
    EXPECT_EQ(data.Pitch, c.pitch & 0xFFFF);
    EXPECT_EQ(data.PitchHigh, c.pitch >> 16);
    EXPECT_EQ(c.pitch % 32, 0u);

    // The last byte of the planes is inside the frame: writing it is safe.
    data.Y[c.planeBytes - 1] = 0x5A;

    ASSERT_EQ(Unlock(mid, &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(data.U, nullptr);
    EXPECT_EQ(data.V, nullptr);
    EXPECT_EQ(data.A, nullptr);
    EXPECT_EQ(data.Pitch, 0);
    EXPECT_EQ(data.PitchHigh, c.pitch >> 16);  // left as it was

    EXPECT_EQ(m_allocator.Free(m_allocator.pthis, &response), MFX_ERR_NONE);
    EXPECT_EQ(m_buffers.live(), 0);
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique,
// which binds the name column of kFormats.
INSTANTIATE_TEST_SUITE_P(EveryFormat, SysMemFormats, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Refusals and failures of AllocImpl
// ---------------------------------------------------------------------------

TEST_F(SysMemFrames, FormatsOutsideTheSizeRuleAllocateNothing) {
    // These have no size rule, so the request must be turned down before anything is allocated.
    // The zero heap calls checked at the end prove that order.
    const mfxU32 refused[] = {MFX_MAKEFOURCC('I', '4', '2', '0'), MFX_FOURCC_IYUV, MFX_FOURCC_NV21, MFX_FOURCC_P8, 0};
    HeapWatch heap;
    for (mfxU32 fourcc : refused) {
        mfxFrameAllocResponse response{};
        EXPECT_EQ(Alloc(MakeRequest(kDecoderOutput, 64, 64, 2, fourcc), &response), MFX_ERR_UNSUPPORTED) << fourcc;
        EXPECT_EQ(response.mids, nullptr);
    }
    EXPECT_EQ(heap.calls(), 0u);
}

TEST_F(SysMemFrames, HeapFailureAtTheThirdOfFiveFramesGivesTheFirstTwoBack) {
    // 6144 bytes of planes plus 160, or 6304, a size by which the frame blocks are told from other
    // heap requests.
    const size_t frameBlock = 64 * 64 * 3 / 2 + kBlockExtra;
    int frameBlocks = 0;
    // Returning true makes the request fail. The size test comes first, so the counter moves for
    // frame blocks alone and other allocations pass.
    HeapWatch heap([&](size_t size, uint64_t) { return size == frameBlock && ++frameBlocks == 3; });
    mfxFrameAllocResponse response{};
    EXPECT_EQ(Alloc(MakeRequest(kDecoderOutput, 64, 64, 5), &response), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(response.mids, nullptr);
    EXPECT_EQ(response.NumFrameActual, 0);

    // The log must read three allocations, the last of them failed, then two frees in the order
    // the frames were made. The failed frame has no buffer and so gets no free.
    const auto events = m_buffers.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].op, 'A');
    EXPECT_EQ(events[1].op, 'A');
    EXPECT_EQ(events[2].op, 'A');
    EXPECT_EQ(events[2].status, MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(events[3].op, 'F');
    EXPECT_EQ(events[3].mid, events[0].mid);
    EXPECT_EQ(events[4].op, 'F');
    EXPECT_EQ(events[4].mid, events[1].mid);
    EXPECT_EQ(m_buffers.live(), 0);

    // Nothing was recorded: the same request is made anew.
    mfxFrameAllocResponse again{};
    // HeapWatch is still active here, but the counter already stands at 3. The five new blocks
    // count from 4 to 8, so none of them is refused.
    EXPECT_EQ(Alloc(MakeRequest(kDecoderOutput, 64, 64, 5), &again), MFX_ERR_NONE);
    EXPECT_EQ(m_buffers.live(), 5);
}

TEST_F(SysMemFrames, FramesTooLargeToRepresentAreRefused) {
    struct Oversized {
        mfxU32 fourcc;
        mfxU16 width, height;
    };
    // Sides round up first, so 65535 counts as 65536. The last case is 65536 * 16384 * 4, again
    // exactly 4 GiB. Block sizes are stored in 32 bits, where 4 GiB plus the 96-byte header would
    // wrap to 96.
    const Oversized cases[] = {
        {MFX_FOURCC_NV12, 65535, 65535},    // 6 GiB of planes
        {MFX_FOURCC_Y416, 65535, 65535},    // 32 GiB
        {MFX_FOURCC_RGB4, 32768, 32768},    // exactly 4 GiB, no room for the header
        {MFX_FOURCC_P210, 65535, 16384},
    };
    HeapWatch heap;
    for (const Oversized& c : cases) {
        mfxFrameAllocResponse response{};
        EXPECT_EQ(Alloc(MakeRequest(kDecoderOutput, c.width, c.height, 1, c.fourcc), &response),
                  MFX_ERR_MEMORY_ALLOC)
            << c.width << "x" << c.height;
    }
    // The refusal has to come from the size calculation. A wrapped size would show up here as a
    // small heap request that succeeds.
    EXPECT_EQ(heap.calls(), 0u);
    EXPECT_EQ(m_buffers.live(), 0);
}

TEST_F(SysMemFrames, LargeFramesAskTheHeapForTheirFullSize) {
    // 32768 x 32768 NV12 is 1.5 GiB: representable, asked for whole (no
    // 32-bit wrap), and refused here by the heap.
    HeapWatch heap([](size_t size, uint64_t) { return size > (1u << 30); });
    mfxFrameAllocResponse response{};
    EXPECT_EQ(Alloc(MakeRequest(kDecoderOutput, 32768, 32768, 1), &response), MFX_ERR_MEMORY_ALLOC);
    // HeapWatch records refused requests too, so the last entry is the block that was just turned
    // down.
    EXPECT_EQ(heap.sizes().back(), 32768ull * 32768ull * 3 / 2 + kBlockExtra);
}

// ---------------------------------------------------------------------------
// Lock and Unlock
// ---------------------------------------------------------------------------

TEST_F(SysMemFrames, LockAndUnlockEdgeCases) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(MakeRequest(kDecoderOutput, 64, 64, 1), &response), MFX_ERR_NONE);
    mfxU8 byte = 0;

    mfxFrameData set{};
    set.Y = &byte;
    set.Pitch = 7;
    EXPECT_EQ(Lock(nullptr, &set), MFX_ERR_NONE);  // already mapped: nothing changes
    EXPECT_EQ(set.Y, &byte);
    EXPECT_EQ(set.Pitch, 7);
    EXPECT_EQ(Unlock(nullptr, &set), MFX_ERR_NONE);
    EXPECT_EQ(set.Y, &byte);

    // Shared by the refusals below, which works because a refused Lock leaves Y null. Were Y
    // filled in, a later Lock could count the data as mapped and return MFX_ERR_NONE.
    mfxFrameData empty{};
    EXPECT_EQ(Lock(nullptr, &empty), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(Lock(response.mids[0], nullptr), MFX_ERR_NULL_PTR);
    EXPECT_EQ(Unlock(nullptr, &empty), MFX_ERR_INVALID_HANDLE);
    // Data is optional when unlocking a valid id; there are then simply no pointers to clear.
    EXPECT_EQ(Unlock(response.mids[0], nullptr), MFX_ERR_NONE);

    mfxHDL handle = nullptr;
    EXPECT_EQ(m_allocator.GetHDL(m_allocator.pthis, response.mids[0], &handle), MFX_ERR_UNSUPPORTED);

    // A buffer of the same allocator without a frame header is not a frame.
    mfxMemId plain = nullptr;
    // Fresh block data is zero, so the "FRME" tag is absent. The 256 bytes leave room for the
    // 96-byte header written further down.
    ASSERT_EQ(m_buffers.AllocateBlock(256, MFX_MEMTYPE_SYSTEM_MEMORY, &plain), MFX_ERR_NONE);
    EXPECT_EQ(Lock(plain, &empty), MFX_ERR_INVALID_HANDLE);

    // A frame header naming a format without a plane map: Y and V are set to
    // the planes, nothing else is written.
    mfxU8* bytes = nullptr;
    ASSERT_EQ(m_buffers.LockBlock(plain, &bytes), MFX_ERR_NONE);
    std::memcpy(bytes, "FRME", 4);
    mfxFrameInfo i420 = MakeRequest(kDecoderOutput, 64, 64, 1, MFX_MAKEFOURCC('I', '4', '2', '0')).Info;
    std::memcpy(bytes + 4, &i420, sizeof(i420));
    // U, A and Pitch get recognizable values so that a write to them would be noticed. Y stays
    // null so that Lock does its work.
    mfxFrameData unmapped{};
    unmapped.U = &byte;
    unmapped.A = &byte;
    unmapped.Pitch = 7;
    EXPECT_EQ(Lock(plain, &unmapped), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(unmapped.Y, bytes + 96);
    EXPECT_EQ(unmapped.V, bytes + 96);
    EXPECT_EQ(unmapped.U, &byte);
    EXPECT_EQ(unmapped.A, &byte);
    EXPECT_EQ(unmapped.Pitch, 7);
    EXPECT_EQ(m_buffers.FreeBlock(plain), MFX_ERR_NONE);

    // A released frame's id is refused, not read.
    const mfxMemId released = response.mids[0];
    ASSERT_EQ(m_allocator.Free(m_allocator.pthis, &response), MFX_ERR_NONE);
    EXPECT_EQ(Lock(released, &empty), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(Unlock(released, &empty), MFX_ERR_INVALID_HANDLE);
}

// ---------------------------------------------------------------------------
// Reallocation
// ---------------------------------------------------------------------------

TEST_F(SysMemFrames, ReallocMakesTheNewFrameFirstAndKeepsTheSlot) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(MakeRequest(kDecoderOutput, 1280, 720, 3), &response), MFX_ERR_NONE);
    // The middle slot of three is used, so a replacement written to the first or last slot would
    // be caught.
    const mfxMemId old = response.mids[1];
    mfxFrameInfo info = MakeRequest(kDecoderOutput, 1920, 1088, 1).Info;
    // Drops the three allocations above, so the event indexes below count from the reallocation.
    m_buffers.clearEvents();

    mfxMemId made = nullptr;
    ASSERT_EQ(m_allocator.ReallocateFrame(old, &info, MFX_MEMTYPE_SYSTEM_MEMORY, &made), MFX_ERR_NONE);
    EXPECT_EQ(response.mids[1], made);
    const auto events = m_buffers.events();
    // The new buffer comes before the old one is freed, so a failed allocation can leave the old
    // frame usable. The price is that both frames exist at once for a moment.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].op, 'A');
    EXPECT_EQ(events[0].mid, made);
    EXPECT_EQ(events[0].bytes, 1920u * 1088u * 3 / 2 + 96);
    EXPECT_EQ(events[1].op, 'F');
    EXPECT_EQ(events[1].mid, old);
    ExpectFrameHeader(made, info);

    mfxFrameData data{};
    ASSERT_EQ(Lock(made, &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Pitch, 1920);
    // The UV plane follows 1920 * 1088 = 2088960 bytes of luma, which shows the plane map comes
    // from the new size and not from 1280 x 720.
    EXPECT_EQ(Address(data.UV) - Address(data.Y), 1920u * 1088u);
    EXPECT_EQ(Unlock(made, &data), MFX_ERR_NONE);

    ASSERT_EQ(m_allocator.Free(m_allocator.pthis, &response), MFX_ERR_NONE);
    EXPECT_EQ(m_buffers.live(), 0);
}

TEST_F(SysMemFrames, ReallocRefusalsLeaveTheFrameInPlace) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(MakeRequest(kDecoderOutput, 64, 64, 2), &response), MFX_ERR_NONE);
    const mfxMemId old = response.mids[0];
    const mfxFrameInfo bigger = MakeRequest(kDecoderOutput, 128, 128, 1).Info;
    mfxFrameInfo i420 = bigger;
    i420.FourCC = MFX_MAKEFOURCC('I', '4', '2', '0');
    mfxFrameInfo oversized = bigger;
    oversized.FourCC = MFX_FOURCC_Y416;
    oversized.Width = 65535;
    oversized.Height = 65535;
    // The variable's own address serves as an id that is not null and belongs to no response.
    mfxMemId unknown = &unknown;
    m_buffers.clearEvents();

    // withOut set to false passes a null output pointer, and heapFails makes every heap request in
    // that row fail.
    struct Refusal {
        const char* what;
        mfxMemId mid;
        const mfxFrameInfo* info;
        bool withOut;
        bool heapFails;
        mfxStatus expect;
    };
    // Each row spoils one thing in an otherwise valid call, so the status can be traced to that
    // cause. An unknown or null id reports MFX_ERR_MEMORY_ALLOC here, unlike Lock, which answers
    // MFX_ERR_INVALID_HANDLE.
    const Refusal refusals[] = {
        {"null info", old, nullptr, true, false, MFX_ERR_NULL_PTR},
        {"null out", old, &bigger, false, false, MFX_ERR_NULL_PTR},
        {"unsupported format", old, &i420, true, false, MFX_ERR_UNSUPPORTED},
        {"oversized", old, &oversized, true, false, MFX_ERR_MEMORY_ALLOC},
        {"id of no response", unknown, &bigger, true, false, MFX_ERR_MEMORY_ALLOC},
        {"null id", nullptr, &bigger, true, false, MFX_ERR_MEMORY_ALLOC},
        {"heap exhausted", old, &bigger, true, true, MFX_ERR_MEMORY_ALLOC},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        // Created anew for each row, so one row's heap failures do not reach the next.
        HeapWatch heap([&](size_t, uint64_t) { return r.heapFails; });
        mfxMemId made = nullptr;
        EXPECT_EQ(m_allocator.ReallocateFrame(r.mid, r.info, MFX_MEMTYPE_SYSTEM_MEMORY, r.withOut ? &made : nullptr),
                  r.expect);
        EXPECT_EQ(response.mids[0], old);
        mfxFrameData data{};
        EXPECT_EQ(Lock(old, &data), MFX_ERR_NONE);
        // 64 is the old frame's pitch; a frame replaced by the bigger one would show 128.
        EXPECT_EQ(data.Pitch, 64);
    }
    // Only frees are ruled out, because the row with the exhausted heap may still log a failed
    // allocation.
    for (const auto& event : m_buffers.events()) EXPECT_NE(event.op, 'F');
    EXPECT_EQ(m_buffers.live(), 2);
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

TEST(SysMemFrameAllocatorLifecycle, NotInitializedBeforeInitAndAfterClose) {
    SysMemFrameAllocator allocator;
    // Runs the same calls before Init and after Close, since both states must answer alike.
    auto expectNotInitialized = [&](const char* when) {
        SCOPED_TRACE(when);
        mfxFrameAllocRequest request = MakeRequest(kDecoderOutput, 64, 64, 1);
        mfxFrameAllocResponse response{};
        mfxFrameData data{};
        // Not null, so the expected status cannot be confused with the refusal of a null id.
        mfxMemId mid = &mid;
        mfxMemId out = nullptr;
        EXPECT_EQ(allocator.Alloc(allocator.pthis, &request, &response), MFX_ERR_NOT_INITIALIZED);
        EXPECT_EQ(allocator.AllocImpl(&request, &response), MFX_ERR_NOT_INITIALIZED);
        EXPECT_EQ(allocator.ReallocateFrame(mid, &request.Info, MFX_MEMTYPE_SYSTEM_MEMORY, &out),
                  MFX_ERR_NOT_INITIALIZED);
        EXPECT_EQ(allocator.DestroyResponseFrames(&response), MFX_ERR_NOT_INITIALIZED);
        EXPECT_EQ(allocator.Lock(allocator.pthis, mid, &data), MFX_ERR_NOT_INITIALIZED);
        EXPECT_EQ(allocator.Unlock(allocator.pthis, mid, &data), MFX_ERR_NOT_INITIALIZED);
    };
    expectNotInitialized("before Init");

    // Without parameters the allocator makes a buffer allocator of its own.
    ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    mfxFrameAllocRequest request = MakeRequest(kDecoderOutput, 64, 64, 2);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(allocator.Alloc(allocator.pthis, &request, &response), MFX_ERR_NONE);
    // The response above has not been freed, so Close has to release its two frames itself.
    EXPECT_EQ(allocator.Close(), MFX_ERR_NONE);
    expectNotInitialized("after Close");

    // Init again gives a working allocator; frames left at destruction are
    // released by it (the leak checker watches).
    ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    mfxFrameAllocResponse kept{};
    ASSERT_EQ(allocator.Alloc(allocator.pthis, &request, &kept), MFX_ERR_NONE);
}

TEST(SysMemFrameAllocatorLifecycle, InitFailsWhenItsBufferAllocatorCannotBeMade) {
    SysMemFrameAllocator allocator;
    {
        // The inner block ends the heap failure before the second Init. A failed Init must leave
        // the object uninitialized but able to be initialized again.
        HeapWatch heap([](size_t, uint64_t) { return true; });
        EXPECT_EQ(allocator.Init(nullptr), MFX_ERR_MEMORY_ALLOC);
    }
    mfxFrameAllocRequest request = MakeRequest(kDecoderOutput, 64, 64, 1);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(allocator.Alloc(allocator.pthis, &request, &response), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    EXPECT_EQ(allocator.Alloc(allocator.pthis, &request, &response), MFX_ERR_NONE);
}

TEST_F(SysMemFrames, DestroyResponseFramesOfAReleasedResponseFreesNothing) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(MakeRequest(kDecoderOutput, 64, 64, 2), &response), MFX_ERR_NONE);
    // Has a frame count of 2 but a null mids array, so the array must be checked before the count
    // is trusted for a loop.
    mfxFrameAllocResponse released{};
    released.NumFrameActual = 2;
    m_buffers.clearEvents();
    EXPECT_EQ(m_allocator.DestroyResponseFrames(&released), MFX_ERR_NONE);
    EXPECT_EQ(m_allocator.DestroyResponseFrames(nullptr), MFX_ERR_NULL_PTR);
    EXPECT_TRUE(m_buffers.events().empty());
    // The two frames of the real response are untouched.
    EXPECT_EQ(m_buffers.live(), 2);
}

TEST_F(SysMemFrames, AReleaseThatStopsPartWayNeverFreesAFrameTwice) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(MakeRequest(kDecoderOutput, 64, 64, 4), &response), MFX_ERR_NONE);
    const mfxMemId third = response.mids[2];
    const mfxMemId fourth = response.mids[3];
    // Refuses a single free of the third frame. The later attempt by Close goes through.
    m_buffers.refuseFreeOnce(third);

    EXPECT_EQ(m_allocator.Free(m_allocator.pthis, &response), MFX_ERR_UNKNOWN);
    ASSERT_NE(response.mids, nullptr);
    // Each slot is cleared once its frame is freed, and the loop stops at the first failure. The
    // ids still in the array are therefore exactly the frames still held.
    EXPECT_EQ(response.mids[0], nullptr);  // freed, and cleared
    EXPECT_EQ(response.mids[1], nullptr);
    EXPECT_EQ(response.mids[2], third);
    EXPECT_EQ(response.mids[3], fourth);
    EXPECT_EQ(m_buffers.live(), 2);
    EXPECT_EQ(m_allocator.Free(m_allocator.pthis, &response), MFX_ERR_INVALID_HANDLE);  // no longer recorded

    // Close gives back what is left, and only that.
    m_buffers.clearEvents();
    // The response can no longer be freed by the caller, yet the allocator still knows its
    // remaining frames. Two events, not four, show that the cleared slots are skipped.
    EXPECT_EQ(m_allocator.Close(), MFX_ERR_NONE);
    const auto events = m_buffers.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].mid, third);
    EXPECT_EQ(events[0].status, MFX_ERR_NONE);
    EXPECT_EQ(events[1].mid, fourth);
    EXPECT_EQ(events[1].status, MFX_ERR_NONE);
    EXPECT_EQ(m_buffers.live(), 0);
}

// ---------------------------------------------------------------------------
// Buffer blocks
// ---------------------------------------------------------------------------

TEST(SysMemBufferAllocator, BlockHeaderAlignmentAndRefusals) {
    SysMemBufferAllocator buffers;
    mfxMemId mid = nullptr;
    EXPECT_EQ(buffers.AllocateBlock(100, MFX_MEMTYPE_SYSTEM_MEMORY, nullptr), MFX_ERR_NULL_PTR);
    // The type lacks the system memory flag, so it is refused although the size and the output
    // pointer are fine.
    EXPECT_EQ(buffers.AllocateBlock(100, MFX_MEMTYPE_DXVA2_DECODER_TARGET, &mid), MFX_ERR_UNSUPPORTED);
    {
        HeapWatch heap([](size_t, uint64_t) { return true; });
        EXPECT_EQ(buffers.AllocateBlock(100, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_MEMORY_ALLOC);
    }

    // The extra flag must not cause a refusal, and is stored along with the memory flag.
    const mfxU16 type = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE;
    {
        HeapWatch heap;
        ASSERT_EQ(buffers.AllocateBlock(100, type, &mid), MFX_ERR_NONE);
        // 100 bytes plus the allowance of 64, all in one heap request.
        EXPECT_EQ(heap.sizes(), std::vector<size_t>{164});
    }
    const mfxU8* block = static_cast<const mfxU8*>(mid);
    EXPECT_EQ(std::memcmp(block, "BUFF", 4), 0);
    uint32_t size = 0;
    uint16_t storedType = 0;
    // Bytes 4 to 7 hold the requested size, without the allowance, and bytes 8 and 9 the type.
    // Copying avoids reading the raw bytes through pointers of another type.
    std::memcpy(&size, block + 4, 4);
    std::memcpy(&storedType, block + 8, 2);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(storedType, type);

    mfxU8* data = nullptr;
    EXPECT_EQ(buffers.LockBlock(mid, nullptr), MFX_ERR_NULL_PTR);
    EXPECT_EQ(buffers.LockBlock(nullptr, &data), MFX_ERR_INVALID_HANDLE);
    ASSERT_EQ(buffers.LockBlock(mid, &data), MFX_ERR_NONE);
    // The data begins at the first 32-byte boundary at least 32 bytes into the block. At the
    // largest offset it ends at 63 + 100 = 163, still inside the 164 bytes.
    const uintptr_t offset = Address(data) - Address(block);
    EXPECT_EQ(Address(data) % 32, 0u);
    EXPECT_GE(offset, 32u);
    EXPECT_LE(offset, 63u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(data[i], 0) << i;
    // The header's fields end at byte 9, and the gap up to the data is zero.
    for (uintptr_t i = 10; i < offset; ++i) EXPECT_EQ(block[i], 0) << i;
    EXPECT_EQ(buffers.UnlockBlock(mid), MFX_ERR_NONE);

    EXPECT_EQ(buffers.FreeBlock(mid), MFX_ERR_NONE);
    // The freed memory must not be read for its tag, so the answer has to come from the
    // allocator's own record of live blocks.
    EXPECT_EQ(buffers.FreeBlock(mid), MFX_ERR_INVALID_HANDLE);  // already given back
    EXPECT_EQ(buffers.LockBlock(mid, &data), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.UnlockBlock(mid), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.UnlockBlock(nullptr), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.FreeBlock(nullptr), MFX_ERR_INVALID_HANDLE);
}

TEST(SysMemBufferAllocator, BlocksItDidNotMakeAreRefusedEvenWithATag) {
    SysMemBufferAllocator buffers;
    // Imitates a real block, with the tag, a size of 64 in the low byte and the right alignment.
    // It is still refused, so a matching tag is not enough to be accepted.
    alignas(32) mfxU8 forged[128] = {'B', 'U', 'F', 'F', 64};
    mfxU8* data = nullptr;
    EXPECT_EQ(buffers.LockBlock(forged, &data), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.UnlockBlock(forged), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.FreeBlock(forged), MFX_ERR_INVALID_HANDLE);
}

TEST(SysMemBufferAllocator, DestructionGivesBackBlocksStillHeld) {
    // Left to the leak checker: a block never freed goes with its allocator.
    SysMemBufferAllocator buffers;
    mfxMemId mid = nullptr;
    // The id is deliberately dropped here, and the 1064-byte block is released when buffers goes
    // out of scope.
    ASSERT_EQ(buffers.AllocateBlock(1000, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_NONE);
}

}  // namespace
