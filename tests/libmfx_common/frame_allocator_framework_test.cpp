// The shared behaviour of every frame allocator, driven through the callback
// table exactly as a Media SDK runtime calls it: response reuse with
// reference counts, private responses, releases and their refusals.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_test_support.h"
#include "libmfx_common/src/sysmem_allocator.h"

namespace {

using alloctest::HeapWatch;
using alloctest::kDecoderInternal;
using alloctest::kDecoderOutput;
using alloctest::kDecoderVideo;
using alloctest::kNoComponent;
using alloctest::MakeRequest;
using alloctest::RecordingBufferAllocator;

// Plays scripted sequences of calls against a system-memory frame allocator that draws its blocks
// from a recording buffer allocator. A case is a list of steps, and a step holds one operation
// with the status, heap count and number of live frames expected after it. The fixture sets up a
// new allocator for each case, and the test body carries out the steps in order, since later
// expectations build on earlier ones. kUnchecked marks a value that a step leaves uncompared; as
// -1 it can't be mistaken for a count or a slot.
constexpr int kUnchecked = -1;

// These two are internal frames like kDecoderInternal, yet equal requests share one response; a
// request of the other component type gets its own.
constexpr mfxU16 kEncInternal = MFX_MEMTYPE_INTERNAL_FRAME | MFX_MEMTYPE_FROM_ENC | MFX_MEMTYPE_SYSTEM_MEMORY;
constexpr mfxU16 kPakInternal = MFX_MEMTYPE_INTERNAL_FRAME | MFX_MEMTYPE_FROM_PAK | MFX_MEMTYPE_SYSTEM_MEMORY;

// AllocNulls: a null request, then a null response.
enum class Op { Alloc, AllocNulls, Free, FreeNull, FreeForged, Close, NullPthis };

// One call and what must hold after it. The slot indexes the test's array of four responses, so it
// must be 0 to 3. The heap count is cumulative: a step that allocates nothing repeats the number
// before it. The live frame count has no unchecked value and is compared after each step.
struct Step {
    Op op;
    int slot;
    mfxU16 type;
    mfxU16 width;
    mfxU16 height;
    mfxU16 frames;
    mfxStatus expect;
    int heapCalls;   // heap allocations since the case began (frames and id arrays)
    int liveFrames;  // frames alive after the step
    int sameAs;      // slot whose response this one must equal
};

// A new response costs one heap allocation per frame plus one for the id array, so two frames
// raise heapCalls by 3 and liveFrames by 2.
Step Alloc(int slot, mfxU16 type, mfxU16 width, mfxU16 height, mfxU16 frames, mfxStatus expect, int heapCalls,
           int liveFrames, int sameAs = kUnchecked) {
    return Step{Op::Alloc, slot, type, width, height, frames, expect, heapCalls, liveFrames, sameAs};
}
Step Free(int slot, mfxStatus expect, int liveFrames) {
    return Step{Op::Free, slot, 0, 0, 0, 0, expect, kUnchecked, liveFrames, kUnchecked};
}
// For operations that need no slot of their own; the zeros in the request fields are not read.
Step Other(Op op, mfxStatus expect, int liveFrames) {
    return Step{op, 0, 0, 0, 0, 0, expect, kUnchecked, liveFrames, kUnchecked};
}

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Sharing goes by the newest entry that fits, not the closest. In the smaller-request case slot 2
// asks for 64x64 and gets slot 1's 128x64 frames although slot 0 matches exactly, so two frames
// stay alive until slots 1 and 2 are both freed. In the more-frames case three frames are refused
// because the newest fitting entry has two, although an older one has four. That refusal takes no
// reference: one Free of slot 1 still brings the count to 0.
const Case kCases[] = {
    {"ZeroFramesRefusedBeforeTypeCheck",
     {Alloc(0, kDecoderOutput, 64, 64, 0, MFX_ERR_MEMORY_ALLOC, 0, 0),
      Alloc(0, kNoComponent, 64, 64, 0, MFX_ERR_MEMORY_ALLOC, 0, 0)}},
    {"SameRequestTwiceSharesOneAllocation",
     {Alloc(0, kDecoderOutput, 64, 64, 2, MFX_ERR_NONE, 3, 2),
      Alloc(1, kDecoderOutput, 64, 64, 2, MFX_ERR_NONE, 3, 2, 0),
      Free(0, MFX_ERR_NONE, 2),
      Free(1, MFX_ERR_NONE, 0),
      Free(1, MFX_ERR_INVALID_HANDLE, 0)}},
    {"SmallerRequestGetsOnlyTheNewestFittingEntry",
     {Alloc(0, kDecoderOutput, 64, 64, 2, MFX_ERR_NONE, 3, 2),
      Alloc(1, kDecoderOutput, 128, 64, 2, MFX_ERR_NONE, 6, 4),
      Alloc(2, kDecoderOutput, 64, 64, 2, MFX_ERR_NONE, 6, 4, 1),
      Free(0, MFX_ERR_NONE, 2),
      Free(1, MFX_ERR_NONE, 2),
      Free(2, MFX_ERR_NONE, 0)}},
    {"MoreFramesThanStoredRefusedWithoutCounting",
     {Alloc(0, kDecoderOutput, 64, 64, 4, MFX_ERR_NONE, 5, 4),
      Alloc(1, kDecoderOutput, 128, 128, 2, MFX_ERR_NONE, 8, 6),
      Alloc(2, kDecoderOutput, 64, 64, 3, MFX_ERR_MEMORY_ALLOC, 8, 6),
      Free(0, MFX_ERR_NONE, 2),
      Free(1, MFX_ERR_NONE, 0)}},
    {"PrivateRequestAllocatesEachTime",
     {Alloc(0, kDecoderInternal, 64, 64, 2, MFX_ERR_NONE, 3, 2),
      Alloc(1, kDecoderInternal, 64, 64, 2, MFX_ERR_NONE, 6, 4),
      Free(0, MFX_ERR_NONE, 2),
      Free(0, MFX_ERR_INVALID_HANDLE, 2),
      Free(1, MFX_ERR_NONE, 0)}},
    {"EncAndPakInternalFramesAreSharedByComponent",
     {Alloc(0, kEncInternal, 64, 64, 2, MFX_ERR_NONE, 3, 2),
      Alloc(1, kEncInternal, 64, 64, 2, MFX_ERR_NONE, 3, 2, 0),
      Alloc(2, kPakInternal, 64, 64, 2, MFX_ERR_NONE, 6, 4),
      Alloc(3, kDecoderOutput, 64, 64, 2, MFX_ERR_NONE, 9, 6),
      Free(0, MFX_ERR_NONE, 6),
      Free(1, MFX_ERR_NONE, 4),
      Free(2, MFX_ERR_NONE, 2),
      Free(3, MFX_ERR_NONE, 0)}},
    {"NullRequestOrResponseRefused", {Other(Op::AllocNulls, MFX_ERR_MEMORY_ALLOC, 0)}},
    {"RefusedTypesAllocateNothing",
     {Alloc(0, kNoComponent, 64, 64, 2, MFX_ERR_UNSUPPORTED, 0, 0),
      Alloc(0, kDecoderVideo, 64, 64, 2, MFX_ERR_UNSUPPORTED, 0, 0)}},
    {"NullOrUnknownResponsesRefused",
     {Other(Op::FreeNull, MFX_ERR_INVALID_HANDLE, 0),
      Free(0, MFX_ERR_INVALID_HANDLE, 0),
      Alloc(1, kDecoderOutput, 64, 64, 1, MFX_ERR_NONE, 2, 1),
      Other(Op::FreeForged, MFX_ERR_INVALID_HANDLE, 1),
      Free(1, MFX_ERR_NONE, 0)}},
    {"CloseReleasesEverything",
     {Alloc(0, kDecoderOutput, 64, 64, 2, MFX_ERR_NONE, 3, 2),
      Alloc(1, kDecoderOutput, 64, 64, 2, MFX_ERR_NONE, 3, 2, 0),
      Alloc(2, kDecoderInternal, 64, 64, 2, MFX_ERR_NONE, 6, 4),
      Other(Op::Close, MFX_ERR_NONE, 0),
      Free(0, MFX_ERR_INVALID_HANDLE, 0),
      Free(2, MFX_ERR_INVALID_HANDLE, 0)}},
    {"NullPthisRefusedByEveryEntry", {Other(Op::NullPthis, MFX_ERR_MEMORY_ALLOC, 0)}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FrameAllocatorFramework : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        SysMemAllocatorParams params;
        params.pBufferAllocator = &m_buffers;
        ASSERT_EQ(m_allocator.Init(&params), MFX_ERR_NONE);
    }

    // Every entry of both callback tables, called with a null pthis.
    void CallEveryEntryWithNullPthis(mfxStatus expect) {
        mfxFrameAllocator& frames = m_allocator;
        mfxFrameAllocRequest request = MakeRequest(kDecoderOutput, 64, 64, 1);
        mfxFrameAllocResponse response{};
        mfxFrameData data{};
        mfxHDL handle = nullptr;
        mfxMemId mid = nullptr;
        mfxU8* bytes = nullptr;
        // With a null pthis there is no object to forward to, so the table entry itself has to
        // give the answer.
        EXPECT_EQ(frames.Alloc(nullptr, &request, &response), expect);
        EXPECT_EQ(frames.Lock(nullptr, nullptr, &data), expect);
        EXPECT_EQ(frames.Unlock(nullptr, nullptr, &data), expect);
        EXPECT_EQ(frames.GetHDL(nullptr, nullptr, &handle), expect);
        EXPECT_EQ(frames.Free(nullptr, &response), expect);
        mfxBufferAllocator& buffers = m_buffers;
        EXPECT_EQ(buffers.Alloc(nullptr, 16, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), expect);
        EXPECT_EQ(buffers.Lock(nullptr, mid, &bytes), expect);
        EXPECT_EQ(buffers.Unlock(nullptr, mid), expect);
        EXPECT_EQ(buffers.Free(nullptr, mid), expect);
        EXPECT_EQ(m_buffers.live(), 0);
    }

    // Members are destroyed in reverse order of declaration, so this one must stay above
    // m_allocator, which holds a pointer to it.
    RecordingBufferAllocator m_buffers;  // outlives the frame allocator
    SysMemFrameAllocator m_allocator;
};

TEST_P(FrameAllocatorFramework, FollowsTheScript) {
    // Created after SetUp has run, so the allocations of Init are not in the counts and a script
    // starts from zero.
    HeapWatch heap;
    mfxFrameAllocator& table = m_allocator;
    mfxFrameAllocResponse responses[4] = {};
    // Holds its own address: a non-null id that the allocator can't have handed out.
    mfxMemId forgedId = &forgedId;
    mfxFrameAllocResponse forged{};
    forged.mids = &forgedId;
    forged.NumFrameActual = 1;

    int index = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        // Starts as an error so that an operation that sets no status can't pass for MFX_ERR_NONE.
        mfxStatus sts = MFX_ERR_UNKNOWN;
        switch (step.op) {
        case Op::Alloc: {
            mfxFrameAllocRequest request = MakeRequest(step.type, step.width, step.height, step.frames);
            sts = table.Alloc(table.pthis, &request, &responses[step.slot]);
            break;
        }
        case Op::AllocNulls: {
            mfxFrameAllocRequest request = MakeRequest(kDecoderOutput, 64, 64, 1);
            // The null request is checked here; the null response leaves its status in sts for the
            // common check below.
            EXPECT_EQ(table.Alloc(table.pthis, nullptr, &responses[0]), step.expect);
            sts = table.Alloc(table.pthis, &request, nullptr);
            break;
        }
        case Op::Free:
            sts = table.Free(table.pthis, &responses[step.slot]);
            break;
        case Op::FreeNull:
            sts = table.Free(table.pthis, nullptr);
            break;
        case Op::FreeForged:
            sts = table.Free(table.pthis, &forged);
            break;
        case Op::Close:
            // Close is not an entry of the callback table, so it is called on the object.
            sts = m_allocator.Close();
            break;
        case Op::NullPthis:
            CallEveryEntryWithNullPthis(step.expect);
            // The helper has made its own comparisons, so the common check below is given the
            // value it expects.
            sts = step.expect;
            break;
        }
        EXPECT_EQ(sts, step.expect);
        if (step.heapCalls != kUnchecked) {
            EXPECT_EQ(heap.calls(), static_cast<size_t>(step.heapCalls));
        }
        EXPECT_EQ(m_buffers.live(), step.liveFrames);
        if (step.sameAs != kUnchecked) {
            // Compares the pointers, not the ids behind them: holders of a shared response get the
            // same array.
            EXPECT_EQ(responses[step.slot].mids, responses[step.sameAs].mids);
            EXPECT_EQ(responses[step.slot].NumFrameActual, responses[step.sameAs].NumFrameActual);
        }
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FrameAllocatorFramework, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
