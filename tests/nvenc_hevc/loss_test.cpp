// HEVC loss recovery against the stand-in's reference model: pictures that
// never reach the host (the driver refuses their lock, grants it without
// data, reports more than the buffer holds or never finishes them, or the
// pool has no buffer) in single losses, bursts, the loss of the would-be
// anchor or of the IDR, with one and four reference frames, on both driver
// paths. Each frame is finished before the next is submitted. After a
// loss no picture may be predicted from a picture the receiver lacks, every
// lost picture is invalidated, and the stream recovers without an IDR.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../nvenc_base/reference_check.h"
#include "hevc_fixture.h"
#include "platform/platform_testing.h"

namespace hevctest {
namespace {

enum class Loss { LockRefused, LockWithoutData, UnitTooLarge, NoOutputBuffer, NeverFinished };

// The driver's lock, reporting more bytes than the bitstream buffer holds
// for one picture while `g_inflateNext` is set.
PNVENCLOCKBITSTREAM g_driverLock = nullptr;
std::atomic<bool> g_inflateNext{false};
NVENCSTATUS NVENCAPI lockInflating(void* encoder, NV_ENC_LOCK_BITSTREAM* params) {
    const NVENCSTATUS status = g_driverLock(encoder, params);
    if (status == NV_ENC_SUCCESS && g_inflateNext.exchange(false))
        params->bitstreamSizeInBytes = nvenc::kBitstreamBufferSize + 1;
    return status;
}

struct LossRow {
    const char* name;
    int maxRefFrames;
    int lossClass;
    std::vector<int> lost;  // frames (= submissions) that never reach the host
    Loss kind;
    bool async;
};

const LossRow kLossRows[] = {
    {"single_loss", 4, 3, {4}, Loss::LockRefused, false},
    {"loss_of_the_would_be_anchor", 4, 3, {3}, Loss::LockRefused, false},
    {"burst_across_an_anchor", 4, 3, {4, 5, 6, 7}, Loss::LockRefused, false},
    {"loss_of_the_idr", 4, 3, {0}, Loss::LockRefused, false},
    {"lock_without_data", 4, 3, {3}, Loss::LockWithoutData, false},
    {"unit_larger_than_its_buffer", 4, 3, {3}, Loss::UnitTooLarge, false},
    {"no_output_buffer", 4, 3, {3, 4}, Loss::NoOutputBuffer, false},
    {"loss_class_0", 4, 0, {5}, Loss::LockRefused, false},
    {"one_reference_frame", 1, 3, {3}, Loss::LockRefused, false},
    {"one_reference_frame_burst", 1, 0, {2, 3, 4}, Loss::LockRefused, false},
    {"never_finished_blocking_driver", 4, 3, {3}, Loss::NeverFinished, false},
    {"never_finished_completion_events", 4, 3, {3}, Loss::NeverFinished, true},
    {"completion_events_burst", 4, 3, {4, 5, 6}, Loss::LockRefused, true},
};

constexpr int kFrames = 16;

class HevcLossTest : public HevcTest, public ::testing::WithParamInterface<LossRow> {};

TEST_P(HevcLossTest, NoPictureIsPredictedFromALostOne) {
    const LossRow& row = GetParam();
    HwVideoEncoderConfig c = makeConfig();
    c.maxRefFrames = row.maxRefFrames;
    configure(c);
    sim().setAsyncSupport(row.async ? 1 : 0);
    begin();
    // Installed while the output thread waits for its first picture.
    g_driverLock = session->m_nvencApi->nvEncLockBitstream;
    session->m_nvencApi->nvEncLockBitstream = lockInflating;
    nvenctest::ReceiverCheck receiver;
    std::vector<uint32_t> lostPts;
    for (int i = 0; i < kFrames; ++i) {
        const uint32_t pts = 1000u + 33u * i;
        const bool lose = std::find(row.lost.begin(), row.lost.end(), i) != row.lost.end();
        std::unique_ptr<platform::testing::FakeClock> clock;
        if (lose) {
            lostPts.push_back(pts);
            switch (row.kind) {
            case Loss::LockRefused: sim().failCall("nvEncLockBitstream", 1, NV_ENC_ERR_GENERIC); break;
            case Loss::LockWithoutData: sim().lockNull("nvEncLockBitstream", 1); break;
            case Loss::UnitTooLarge: g_inflateNext = true; break;
            case Loss::NoOutputBuffer:
                session->m_outputPool.clear();
                platform::testing::setAllocationHook([](size_t, uint64_t) { return false; });
                break;
            case Loss::NeverFinished:
                // The output thread's bound passes on the test clock.
                sim().holdCompletions(1);
                clock.reset(new platform::testing::FakeClock());
                break;
            }
        }
        const int32_t anchor = session->m_sharedRefAnchor.load();
        ASSERT_TRUE(submit(i, pts, 0, 0, row.lossClass, 0)) << i;
        ASSERT_TRUE(waitIdle()) << i;
        // A lost picture never becomes the anchor.
        if (lose) {
            EXPECT_EQ(session->m_sharedRefAnchor.load(), anchor) << i;
        }
        platform::testing::setAllocationHook(nullptr);
        if (clock) {
            // It completes late, after the encoder gave it up.
            clock.reset();
            sim().holdCompletions(0);
            EXPECT_EQ(sim().releasePicture(i), 0);
        }
        for (const HwEncodedOutputFrame& r : drain()) receiver.received(r.frameIndex, i + 1);
    }
    receiver.readRecords();
    ASSERT_EQ(static_cast<int>(receiver.records().size()), kFrames);
    const std::set<uint64_t> invalidated = nvenctest::invalidatedTimestamps();
    for (uint32_t pts : lostPts) EXPECT_EQ(invalidated.count(pts), 1u) << "lost picture with pts " << pts;
    for (int i = 0; i < kFrames; ++i) {
        const bool lost = std::find(row.lost.begin(), row.lost.end(), i) != row.lost.end();
        EXPECT_EQ(receiver.decodable(i), !lost) << "picture " << i;
    }
    EXPECT_EQ(receiver.problemsFrom(row.lost.front() + 1), "");
    session->m_nvencApi->nvEncLockBitstream = g_driverLock;
}

INSTANTIATE_TEST_SUITE_P(Table, HevcLossTest, ::testing::ValuesIn(kLossRows),
                         [](const ::testing::TestParamInfo<LossRow>& info) { return info.param.name; });

}  // namespace
}  // namespace hevctest
