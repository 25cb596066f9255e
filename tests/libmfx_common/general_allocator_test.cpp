// The decoder's general allocator: routing to the system-memory
// sub-allocator, responses recorded on two levels, refusals of video memory,
// and the error lines it writes on standard error.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "allocator_test_support.h"
#include "libmfx_common/src/general_allocator.h"

namespace {

using alloctest::HeapWatch;
using alloctest::kDecoderInternal;
using alloctest::kDecoderOutput;
using alloctest::kDecoderVideo;
using alloctest::kNoComponent;
using alloctest::MakeRequest;

// Checks the general allocator by its statuses, its heap use and the exact text it writes to
// standard error. Most tests run it over the real system-memory sub-allocator; the last group puts
// a scripted one in its place to produce statuses that the real one doesn't give. Each expected
// error text ends with the path and position of the reporting statement in general_allocator.cpp,
// so an edit there that shifts such a statement needs new numbers here. Refusals made before the
// sub-allocator is asked are expected to write nothing.
const std::string kSourcePath = HWVIDEO_TEST_SOURCE_DIR "/libmfx_common/src/general_allocator.cpp";

// Builds the whole text, both newlines included, because the tests compare for equality. Status
// MFX_ERR_UNSUPPORTED(-3), site GeneralAllocator::AllocImpl, kNotNone and 150 give "[ERROR],
// sts=MFX_ERR_UNSUPPORTED(-3), GeneralAllocator::AllocImpl, sts!=MFX_ERR_NONE error at", then the
// source path, a colon and 150.
std::string ErrorLine(const std::string& status, const std::string& site, const std::string& message, int line) {
    return "\n[ERROR], sts=" + status + ", " + site + ", " + message + " at " + kSourcePath + ":" +
           std::to_string(line) + "\n";
}

const std::string kNotNone = "sts!=MFX_ERR_NONE error";

// Captures standard error while alive.
class StderrCapture {
public:
    // GoogleTest allows one capture of standard error at a time, so two of these objects must not
    // be alive together.
    StderrCapture() { ::testing::internal::CaptureStderr(); }
    ~StderrCapture() {
        // Ends the capture when a failed ASSERT leaves the test before take(); otherwise the next
        // capture couldn't start.
        if (!m_taken) ::testing::internal::GetCapturedStderr();
    }
    // May be called once per object, as it ends the capture; what is written later is not caught.
    std::string take() {
        m_taken = true;
        return ::testing::internal::GetCapturedStderr();
    }

private:
    bool m_taken = false;
};

// Gives each test an allocator set up with default parameters. The short wrappers go through the
// callback table and pass its own pthis, so the tests take the route a Media SDK runtime would.
class GeneralAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_allocator.Init(nullptr), MFX_ERR_NONE); }

    // The request is taken by value so that a temporary from MakeRequest can be passed and still
    // has an address to hand on.
    mfxStatus Alloc(mfxFrameAllocRequest request, mfxFrameAllocResponse* response) {
        return m_table.Alloc(m_table.pthis, &request, response);
    }
    mfxStatus Free(mfxFrameAllocResponse* response) { return m_table.Free(m_table.pthis, response); }
    mfxStatus Lock(mfxMemId mid, mfxFrameData* data) { return m_table.Lock(m_table.pthis, mid, data); }
    // Tells whether an id still names a live frame. It unlocks what it locked, so a probe leaves
    // no lock behind.
    bool Lockable(mfxMemId mid) {
        mfxFrameData data{};
        return Lock(mid, &data) == MFX_ERR_NONE && m_table.Unlock(m_table.pthis, mid, &data) == MFX_ERR_NONE;
    }

    GeneralAllocator m_allocator;
    // Bound to the base part of m_allocator, which must therefore be declared first.
    mfxFrameAllocator& m_table = m_allocator;
};

TEST_F(GeneralAllocatorTest, DecoderOutputIsServedOnceAndCountedOnBothLevels) {
    StderrCapture err;
    HeapWatch heap;
    mfxFrameAllocResponse first{};
    ASSERT_EQ(Alloc(MakeRequest(kDecoderOutput, 1920, 1080, 4), &first), MFX_ERR_NONE);
    ASSERT_EQ(first.NumFrameActual, 4);
    // An id array and one allocation per frame: 1 + 4 = 5.
    EXPECT_EQ(heap.calls(), 5u);  // the id array and four frames
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(Lockable(first.mids[i])) << i;

    // Served from this level's shared responses: the sub-allocator is not
    // called, nothing more is allocated.
    mfxFrameAllocResponse second{};
    ASSERT_EQ(Alloc(MakeRequest(kDecoderOutput, 1920, 1080, 4), &second), MFX_ERR_NONE);
    EXPECT_EQ(second.mids, first.mids);
    EXPECT_EQ(heap.calls(), 5u);

    // Copied out because the array behind first.mids goes away with the last holder, while the id
    // is still probed after that.
    const mfxMemId frame = first.mids[0];
    EXPECT_EQ(Free(&first), MFX_ERR_NONE);
    EXPECT_TRUE(Lockable(frame));  // the second holder still has it
    EXPECT_EQ(Free(&second), MFX_ERR_NONE);
    EXPECT_FALSE(Lockable(frame));
    // Both holders are gone by now, so a third release finds no record and is refused.
    EXPECT_EQ(Free(&second), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(err.take(), "");
}

TEST_F(GeneralAllocatorTest, InternalRequestsAreServedEachTime) {
    mfxFrameAllocResponse a{}, b{};
    ASSERT_EQ(Alloc(MakeRequest(kDecoderInternal, 64, 64, 2), &a), MFX_ERR_NONE);
    ASSERT_EQ(Alloc(MakeRequest(kDecoderInternal, 64, 64, 2), &b), MFX_ERR_NONE);
    // Different ids show that an equal internal request got frames of its own, so freeing a must
    // leave b's frames usable.
    EXPECT_NE(a.mids[0], b.mids[0]);
    const mfxMemId frameA = a.mids[0];
    EXPECT_EQ(Free(&a), MFX_ERR_NONE);
    EXPECT_FALSE(Lockable(frameA));
    EXPECT_TRUE(Lockable(b.mids[0]));
    EXPECT_EQ(Free(&b), MFX_ERR_NONE);
}

TEST_F(GeneralAllocatorTest, RefusedTypesAllocateNothingAndAreReportedWhenTheSubAllocatorRefuses) {
    struct Refused {
        const char* what;
        mfxU16 type;
        bool reported;  // refused by the sub-allocator, with one error line
    };
    // The first three types get as far as the sub-allocator, whose refusal is reported; the one
    // without a component is refused earlier and silently. The caller gets the same status either
    // way, so the error text is what tells the two routes apart.
    const Refused cases[] = {
        {"decoder video memory", kDecoderVideo, true},
        {"video memory with an internal frame", MFX_MEMTYPE_INTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE |
                                                    MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET, true},
        {"no memory bits", MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE, true},
        {"no component", kNoComponent, false},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        // Created anew for each case, so the count below starts from zero.
        HeapWatch heap;
        mfxFrameAllocResponse response{};
        StderrCapture err;
        EXPECT_EQ(Alloc(MakeRequest(c.type, 1920, 1080, 4), &response), MFX_ERR_UNSUPPORTED);
        EXPECT_EQ(err.take(), c.reported ? ErrorLine("MFX_ERR_UNSUPPORTED(-3)", "GeneralAllocator::AllocImpl",
                                                     kNotNone, 150)
                                         : "");
        // Zero means that not even the id array was allocated before the refusal.
        EXPECT_EQ(heap.calls(), 0u);
        EXPECT_EQ(response.mids, nullptr);
        // Nothing was recorded on either level.
        EXPECT_EQ(Free(&response), MFX_ERR_INVALID_HANDLE);
    }
}

TEST_F(GeneralAllocatorTest, NoFramesAskedForIsRefusedWithoutALine) {
    mfxFrameAllocResponse response{};
    StderrCapture err;
    // The same type and size with one frame or more would be served; the count of zero alone
    // brings the refusal.
    EXPECT_EQ(Alloc(MakeRequest(kDecoderOutput, 64, 64, 0), &response), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(err.take(), "");
}

TEST_F(GeneralAllocatorTest, UnsupportedFormatFromTheSubAllocatorIsReported) {
    mfxFrameAllocResponse response{};
    StderrCapture err;
    // The memory type is a valid one, so the request passes the type check and fails on the pixel
    // format in the sub-allocator, which is why a line is written.
    EXPECT_EQ(Alloc(MakeRequest(kDecoderOutput, 64, 64, 1, MFX_MAKEFOURCC('I', '4', '2', '0')), &response),
              MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(err.take(), ErrorLine("MFX_ERR_UNSUPPORTED(-3)", "GeneralAllocator::AllocImpl", kNotNone, 150));
}

TEST_F(GeneralAllocatorTest, ReallocRoutesToSystemMemoryAndReportsFailures) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(MakeRequest(kDecoderOutput, 1280, 720, 2), &response), MFX_ERR_NONE);
    mfxFrameInfo info = MakeRequest(kDecoderOutput, 1920, 1088, 1).Info;
    mfxMemId made = nullptr;
    {
        StderrCapture err;
        // Null arguments are turned down with a status of their own and without an error line,
        // unlike the unknown id below.
        EXPECT_EQ(m_allocator.ReallocImpl(response.mids[1], nullptr, kDecoderOutput, &made), MFX_ERR_NULL_PTR);
        EXPECT_EQ(m_allocator.ReallocImpl(response.mids[1], &info, kDecoderOutput, nullptr), MFX_ERR_NULL_PTR);
        EXPECT_EQ(err.take(), "");
    }
    {
        // Its own address serves as an id that is not null and belongs to no frame.
        mfxMemId unknown = &unknown;
        StderrCapture err;
        EXPECT_EQ(m_allocator.ReallocImpl(unknown, &info, kDecoderOutput, &made), MFX_ERR_MEMORY_ALLOC);
        EXPECT_EQ(err.take(), ErrorLine("MFX_ERR_MEMORY_ALLOC(-4)", "GeneralAllocator::ReallocImpl", kNotNone, 134));
    }

    // Kept because a successful reallocation overwrites this element of the response's array with
    // the new id.
    const mfxMemId old = response.mids[1];
    ASSERT_EQ(m_allocator.ReallocImpl(old, &info, kDecoderOutput, &made), MFX_ERR_NONE);
    EXPECT_EQ(response.mids[1], made);
    EXPECT_FALSE(Lockable(old));
    // The new id is in no map entry and still reaches the system-memory frames.
    mfxFrameData data{};
    ASSERT_EQ(Lock(made, &data), MFX_ERR_NONE);
    // The frame was 1280 wide before, so a pitch of 1920 shows that the lock reached the
    // replacement.
    EXPECT_EQ(data.Pitch, 1920);
    EXPECT_EQ(m_table.Unlock(m_table.pthis, made, &data), MFX_ERR_NONE);

    mfxHDL handle = nullptr;
    // Frames in system memory have no device handle to give, so this is refused even for a valid
    // id.
    EXPECT_EQ(m_table.GetHDL(m_table.pthis, made, &handle), MFX_ERR_UNSUPPORTED);
    // The response now lists the new id, so freeing it releases the replacement too; made is never
    // freed separately.
    EXPECT_EQ(Free(&response), MFX_ERR_NONE);
    EXPECT_FALSE(Lockable(made));
}

TEST_F(GeneralAllocatorTest, CloseReleasesTheFramesAndForgetsTheirResponses) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(MakeRequest(kDecoderOutput, 64, 64, 2), &response), MFX_ERR_NONE);
    const mfxMemId frame = response.mids[0];
    StderrCapture err;
    EXPECT_EQ(m_allocator.Close(), MFX_ERR_NONE);
    EXPECT_EQ(Lock(frame, nullptr), MFX_ERR_NOT_INITIALIZED);  // the sub-allocator is closed
    // Close has dropped the record of this response, so a holder that frees it late gets a refusal
    // and nothing is released twice.
    EXPECT_EQ(Free(&response), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(err.take(), "");

    // A closed allocator can be initialised again and then serves requests as before.
    ASSERT_EQ(m_allocator.Init(nullptr), MFX_ERR_NONE);
    mfxFrameAllocResponse again{};
    EXPECT_EQ(Alloc(MakeRequest(kDecoderOutput, 64, 64, 2), &again), MFX_ERR_NONE);
}

TEST(GeneralAllocatorUninitialised, EveryOperationAnswersNotInitialized) {
    GeneralAllocator allocator;
    mfxFrameAllocator& table = allocator;
    mfxFrameAllocRequest request = MakeRequest(kDecoderOutput, 64, 64, 1);
    mfxFrameAllocResponse response{};
    // The array's own address is a non-null id, so the statuses below can't be put down to a null
    // argument.
    mfxMemId mids[1] = {&mids};
    mfxFrameAllocResponse forged{};
    forged.mids = mids;
    forged.NumFrameActual = 1;
    mfxFrameData data{};
    mfxHDL handle = nullptr;
    mfxMemId out = nullptr;

    StderrCapture err;
    EXPECT_EQ(table.Alloc(table.pthis, &request, &response), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(table.Lock(table.pthis, mids[0], &data), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(table.Unlock(table.pthis, mids[0], &data), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(table.GetHDL(table.pthis, mids[0], &handle), MFX_ERR_NOT_INITIALIZED);
    // Free differs from the other calls: it looks for a recorded response, finds none and answers
    // with an invalid handle.
    EXPECT_EQ(table.Free(table.pthis, &forged), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(allocator.DestroyResponseFrames(&forged), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(allocator.ReallocImpl(mids[0], &request.Info, kDecoderOutput, &out), MFX_ERR_NOT_INITIALIZED);
    // Closing without a successful Init is an error too, not a silent success.
    EXPECT_EQ(allocator.Close(), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(err.take(), "");
}

TEST(GeneralAllocatorUninitialised, FailedInitIsReportedAndLeavesItUninitialised) {
    struct Failure {
        const char* what;
        uint64_t failingAllocation;  // 1: the sub-allocator, 2: its buffer allocator
    };
    // Init makes two allocations that can fail here, and both failures must end in the same status
    // and the same error text.
    for (const Failure& f : {Failure{"sub-allocator", 1}, Failure{"buffer allocator", 2}}) {
        SCOPED_TRACE(f.what);
        GeneralAllocator allocator;
        StderrCapture err;
        {
            // The index counts from 1 within this watch. The inner block removes the hook at its
            // end, so the second Init below can allocate.
            HeapWatch heap([&](size_t, uint64_t index) { return index == f.failingAllocation; });
            EXPECT_EQ(allocator.Init(nullptr), MFX_ERR_MEMORY_ALLOC);
        }
        EXPECT_EQ(err.take(),
                  ErrorLine("MFX_ERR_MEMORY_ALLOC(-4)", "GeneralAllocator::Init", "m_SYSAllocator.get failed", 77));
        mfxFrameAllocator& table = allocator;
        mfxFrameAllocRequest request = MakeRequest(kDecoderOutput, 64, 64, 1);
        mfxFrameAllocResponse response{};
        EXPECT_EQ(table.Alloc(table.pthis, &request, &response), MFX_ERR_NOT_INITIALIZED);
        // A failed Init must leave nothing behind that blocks another attempt on the same object.
        EXPECT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
        EXPECT_EQ(table.Alloc(table.pthis, &request, &response), MFX_ERR_NONE);
    }
}

// A sub-allocator whose Init, Close, allocations and reallocations answer
// what a case asks, for the statuses that the system-memory frames never give.
struct Script {
    mfxStatus init;
    mfxStatus close;
    mfxStatus alloc;
    mfxStatus realloc;
};

// Answers from the script without touching memory; operations that the script doesn't cover give
// fixed answers.
class ScriptedSubAllocator : public BaseFrameAllocator {
public:
    explicit ScriptedSubAllocator(const Script& script) noexcept : m_script(script) {}
    mfxStatus Init(mfxAllocatorParams*) noexcept override { return m_script.init; }
    mfxStatus Close() noexcept override { return m_script.close; }
    mfxStatus LockFrame(mfxMemId, mfxFrameData*) noexcept override { return MFX_ERR_UNSUPPORTED; }
    mfxStatus UnLockFrame(mfxMemId, mfxFrameData*) noexcept override { return MFX_ERR_UNSUPPORTED; }
    mfxStatus GetFrameHandle(mfxMemId, mfxHDL*) noexcept override { return MFX_ERR_UNSUPPORTED; }
    mfxStatus DestroyResponseFrames(mfxFrameAllocResponse*) noexcept override { return MFX_ERR_NONE; }
    // Leaves the response as it was, so its mids stay null even when the scripted status is a
    // warning.
    mfxStatus AllocImpl(mfxFrameAllocRequest*, mfxFrameAllocResponse*) noexcept override { return m_script.alloc; }
    mfxStatus ReallocImpl(mfxMemId, const mfxFrameInfo*, mfxU16, mfxMemId*) noexcept override {
        return m_script.realloc;
    }

private:
    Script m_script;
};

// Replaces the factory method that Init uses to get its sub-allocator, so the rest of the general
// allocator runs unchanged.
class ScriptedGeneralAllocator : public GeneralAllocator {
public:
    explicit ScriptedGeneralAllocator(const Script& script) noexcept : m_script(script) {}

protected:
    mfxheap::Ptr<BaseFrameAllocator> CreateSystemAllocator() noexcept override {
        return mfxheap::Ptr<BaseFrameAllocator>(mfxheap::create<ScriptedSubAllocator>(m_script));
    }

private:
    // Kept as a copy because the sub-allocator is created during Init, after the constructor's
    // argument may be gone.
    Script m_script;
};

enum class SubOp { Init, Close, Alloc, Realloc };

struct SubStatusCase {
    const char* name;
    SubOp op;
    mfxStatus status;    // what the sub-allocator answers to op
    std::string line;    // the error line expected, or nothing
};

const std::string kInitMessage = "m_SYSAllocator.get failed";

// ErrorLine runs while this table is being built, and objects in one source file are initialised
// in order of definition, so kSourcePath, kNotNone and kInitMessage must stay above it.
const SubStatusCase kSubStatusCases[] = {
    {"InitError", SubOp::Init, MFX_ERR_DEVICE_FAILED,
     ErrorLine("MFX_ERR_DEVICE_FAILED(-17)", "GeneralAllocator::Init", kInitMessage, 77)},
    {"InitWarning", SubOp::Init, MFX_WRN_PARTIAL_ACCELERATION, ""},
    {"CloseError", SubOp::Close, MFX_ERR_UNKNOWN,
     ErrorLine("MFX_ERR_UNKNOWN(-1)", "GeneralAllocator::Close", kInitMessage, 89)},
    {"CloseWarning", SubOp::Close, MFX_WRN_VALUE_NOT_CHANGED, ""},
    {"AllocWarning", SubOp::Alloc, MFX_WRN_PARTIAL_ACCELERATION,
     ErrorLine("MFX_WRN_PARTIAL_ACCELERATION(4)", "GeneralAllocator::AllocImpl", kNotNone, 150)},
    {"AllocError", SubOp::Alloc, MFX_ERR_DEVICE_LOST,
     ErrorLine("MFX_ERR_DEVICE_LOST(-13)", "GeneralAllocator::AllocImpl", kNotNone, 150)},
    {"ReallocWarning", SubOp::Realloc, MFX_WRN_DEVICE_BUSY,
     ErrorLine("MFX_WRN_DEVICE_BUSY(2)", "GeneralAllocator::ReallocImpl", kNotNone, 134)},
    {"ReallocError", SubOp::Realloc, MFX_ERR_LOCK_MEMORY,
     ErrorLine("MFX_ERR_LOCK_MEMORY(-7)", "GeneralAllocator::ReallocImpl", kNotNone, 134)},
};

void PrintTo(const SubStatusCase& c, std::ostream* os) { *os << c.name; }

class GeneralAllocatorSubStatus : public ::testing::TestWithParam<SubStatusCase> {};

// Init and Close report only errors; allocations and reallocations report
// every status but MFX_ERR_NONE. Each status comes back unchanged.
TEST_P(GeneralAllocatorSubStatus, IsReportedByItsSiteAndReturned) {
    const SubStatusCase& c = GetParam();
    // Everything succeeds at first; the switch then changes one answer, so a reported status can
    // come from that operation alone.
    Script script{MFX_ERR_NONE, MFX_ERR_NONE, MFX_ERR_NONE, MFX_ERR_NONE};
    switch (c.op) {
    case SubOp::Init: script.init = c.status; break;
    case SubOp::Close: script.close = c.status; break;
    case SubOp::Alloc: script.alloc = c.status; break;
    case SubOp::Realloc: script.realloc = c.status; break;
    }
    ScriptedGeneralAllocator allocator(script);
    mfxFrameAllocator& table = allocator;
    mfxFrameAllocRequest request = MakeRequest(kDecoderOutput, 64, 64, 2);
    mfxFrameAllocResponse response{};

    // Capturing starts before Init, so a case for another operation also fails if its successful
    // Init writes something.
    StderrCapture err;
    mfxStatus sts = allocator.Init(nullptr);
    if (c.op != SubOp::Init) {
        // For the other operations Init is only preparation and must succeed, or the call under
        // test would answer MFX_ERR_NOT_INITIALIZED.
        ASSERT_EQ(sts, MFX_ERR_NONE);
        mfxMemId mid = &mid;
        mfxMemId made = nullptr;
        switch (c.op) {
        case SubOp::Close: sts = allocator.Close(); break;
        case SubOp::Alloc: sts = table.Alloc(table.pthis, &request, &response); break;
        case SubOp::Realloc: sts = allocator.ReallocImpl(mid, &request.Info, kDecoderOutput, &made); break;
        // Can't be reached inside this branch; it keeps the switch complete over SubOp.
        case SubOp::Init: break;
        }
    }
    EXPECT_EQ(sts, c.status);
    EXPECT_EQ(err.take(), c.line);
    // An allocation answered with anything but MFX_ERR_NONE is not recorded.
    EXPECT_EQ(table.Free(table.pthis, &response), MFX_ERR_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Statuses, GeneralAllocatorSubStatus, ::testing::ValuesIn(kSubStatusCases),
                         [](const ::testing::TestParamInfo<SubStatusCase>& info) {
                             // GoogleTest accepts letters, digits and underscores here and needs
                             // distinct names, so the table's name fields must keep to that.
                             return std::string(info.param.name);
                         });

}  // namespace
