// Two threads on one general allocator, as the decoder uses it: one locks and
// unlocks frames (the delivery thread) while both allocate, reallocate and
// free other responses, walking the shared lists that the other's releases
// change. Run under ThreadSanitizer.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "allocator_test_support.h"
#include "libmfx_common/src/general_allocator.h"

namespace {

using alloctest::kDecoderInternal;
using alloctest::kDecoderOutput;
using alloctest::MakeRequest;

// Runs three threads against one initialised allocator: a delivery thread that locks, writes and
// unlocks the frames of a long-lived pool, and two callers of AllocateAndFree, one of them the
// test's own thread. Each caller takes shared and private responses, replaces a frame and frees
// its responses again in every round. Failures go to one atomic counter, compared with zero after
// both joins. The pool is allocated before the threads start and freed after they end, so its
// frames outlast the delivery thread.
constexpr int kRounds = 400;

void AllocateAndFree(mfxFrameAllocator& table, GeneralAllocator& allocator, mfxU32 allocId,
                     std::atomic<int>& failures) {
    for (int round = 0; round < kRounds; ++round) {
        mfxFrameAllocRequest shared = MakeRequest(kDecoderOutput, 64, 64, 2, MFX_FOURCC_NV12, allocId);
        mfxFrameAllocRequest own = MakeRequest(kDecoderInternal, 32, 32, 1, MFX_FOURCC_NV12, allocId);
        mfxFrameAllocResponse first{}, second{}, single{};
        // Failures are counted and the round goes on, so a failed step doesn't keep it from
        // reaching its frees.
        if (table.Alloc(table.pthis, &shared, &first) != MFX_ERR_NONE) ++failures;
        // The same request again: a shared response counts its holders, so first and second each
        // need their own Free.
        if (table.Alloc(table.pthis, &shared, &second) != MFX_ERR_NONE) ++failures;
        if (table.Alloc(table.pthis, &own, &single) != MFX_ERR_NONE) ++failures;

        mfxFrameData data{};
        // After a failed Alloc the zeroed mids can still be null, so the pointer is tested before
        // it is indexed.
        if (first.mids && table.Lock(table.pthis, first.mids[0], &data) == MFX_ERR_NONE) {
            data.Y[0] = static_cast<mfxU8>(round);
            table.Unlock(table.pthis, first.mids[0], &data);
        } else {
            ++failures;
        }
        mfxFrameInfo bigger = MakeRequest(kDecoderOutput, 96, 96, 1).Info;
        mfxMemId made = nullptr;
        // Success puts the new id into the response's array at index 1, so made needs no release
        // of its own: freeing the last holder covers it.
        if (first.mids && allocator.ReallocImpl(first.mids[1], &bigger, MFX_MEMTYPE_SYSTEM_MEMORY, &made) !=
                              MFX_ERR_NONE) {
            ++failures;
        }

        if (table.Free(table.pthis, &second) != MFX_ERR_NONE) ++failures;
        if (table.Free(table.pthis, &single) != MFX_ERR_NONE) ++failures;
        if (table.Free(table.pthis, &first) != MFX_ERR_NONE) ++failures;
    }
}

TEST(AllocatorStress, LockOnOneThreadWhileTwoThreadsAllocateAndFree) {
    GeneralAllocator allocator;
    ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    mfxFrameAllocator& table = allocator;

    mfxFrameAllocRequest surfaces = MakeRequest(kDecoderOutput, 128, 64, 4, MFX_FOURCC_NV12, 1);
    mfxFrameAllocResponse pool{};
    ASSERT_EQ(table.Alloc(table.pthis, &surfaces, &pool), MFX_ERR_NONE);

    std::atomic<int> failures{0};
    std::thread delivery([&] {
        for (int round = 0; round < kRounds; ++round) {
            for (mfxU16 i = 0; i < pool.NumFrameActual; ++i) {
                mfxFrameData data{};
                if (table.Lock(table.pthis, pool.mids[i], &data) != MFX_ERR_NONE) {
                    ++failures;
                    // Without a lock the plane pointers in data may still be null, so the writes
                    // below are skipped.
                    continue;
                }
                data.Y[0] = static_cast<mfxU8>(i);
                data.UV[1] = static_cast<mfxU8>(round);
                if (table.Unlock(table.pthis, pool.mids[i], &data) != MFX_ERR_NONE) ++failures;
            }
            // True in rounds 0, 4, 8 and so on up to 396, so 100 of the 400 rounds also change the
            // shared lists from this thread.
            if (round % 4 == 0) {
                mfxFrameAllocRequest request = MakeRequest(kDecoderOutput, 64, 64, 1, MFX_FOURCC_NV12, 2);
                mfxFrameAllocResponse response{};
                if (table.Alloc(table.pthis, &request, &response) != MFX_ERR_NONE) ++failures;
                if (table.Free(table.pthis, &response) != MFX_ERR_NONE) ++failures;
            }
        }
    });
    std::thread decoding([&] { AllocateAndFree(table, allocator, 3, failures); });
    AllocateAndFree(table, allocator, 4, failures);
    decoding.join();
    delivery.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(table.Free(table.pthis, &pool), MFX_ERR_NONE);
}

}  // namespace
