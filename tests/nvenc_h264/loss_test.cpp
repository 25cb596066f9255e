// H.264 loss recovery against the stand-in's reference model, whose
// long-term slots follow the picture parameters: pictures whose read-out
// fails never reach the host, in single losses, bursts, the loss of the IDR
// and losses during B-frames, with one and four reference frames. The host
// acknowledges, with every frame, each picture it received and could decode.
// After a loss no picture may be predicted from a picture the receiver lacks
// (nor from one it cannot decode), and the stream recovers without an IDR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "../nvenc_base/reference_check.h"
#include "session_fixture.h"

namespace h264test {
namespace {

enum class Loss { LockRefused, LockWithoutData };

struct LossRow {
    const char* name;
    int maxRefFrames;
    int lossClass;
    const char* options;
    std::vector<int> lossCalls;  // the addRawFrame calls whose read-out fails
    Loss kind;
};

const LossRow kLossRows[] = {
    {"single_loss", 4, 0, "", {4}, Loss::LockRefused},
    {"burst", 4, 0, "", {4, 5, 6}, Loss::LockRefused},
    {"loss_of_the_idr", 4, 0, "", {0}, Loss::LockRefused},
    {"lock_without_data", 4, 0, "", {4}, Loss::LockWithoutData},
    {"loss_class_2", 4, 2, "", {5}, Loss::LockRefused},
    {"previous_frame_class", 4, 3, "", {4}, Loss::LockRefused},
    {"previous_frame_class_without_data", 4, 3, "", {4}, Loss::LockWithoutData},
    {"one_reference_frame", 1, 0, "", {3}, Loss::LockRefused},
    {"one_reference_frame_burst", 1, 0, "", {2, 3, 4}, Loss::LockRefused},
    // Two B-frames: the call of frame 3 reads the anchor P3, that of frame 4
    // the B picture 1.
    {"b_frames_anchor", 4, 0, "bframes=2", {3}, Loss::LockRefused},
    {"b_frames_b_picture", 4, 0, "bframes=2", {4}, Loss::LockRefused},
};

constexpr int kFrames = 18;

class H264LossTest : public SessionTest, public ::testing::WithParamInterface<LossRow> {};

TEST_P(H264LossTest, NoPictureIsPredictedFromALostOne) {
    const LossRow& row = GetParam();
    HwVideoEncoderConfig c = makeConfig();
    c.maxRefFrames = row.maxRefFrames;
    std::snprintf(c.options, sizeof c.options, "%s", row.options);
    configure(c);
    ASSERT_TRUE(session->beginEncode(true));
    nvenctest::ReceiverCheck receiver;
    std::vector<int> acks;
    int firstLossCall = -1;
    for (int i = 0; i < kFrames; ++i) {
        const bool lose = std::find(row.lossCalls.begin(), row.lossCalls.end(), i) != row.lossCalls.end();
        if (lose) {
            if (firstLossCall < 0) firstLossCall = i;
            if (row.kind == Loss::LockRefused) {
                sim().failCall("nvEncLockBitstream", 1, NV_ENC_ERR_GENERIC);
            } else {
                sim().lockNull("nvEncLockBitstream", 1);
            }
        }
        const uint32_t flags = i + 1 == kFrames ? HW_FRAME_FLAG_END_OF_STREAM : 0;
        ASSERT_TRUE(submit(i, 1000u + 33u * i, flags, 0, static_cast<int>(acks.size()),
                           acks.empty() ? nullptr : acks.data(), row.lossClass, 0))
            << i;
        for (const HwEncodedOutputFrame& r : drain()) receiver.received(r.frameIndex, i + 1);
        // What the receiver decoded is acknowledged with the next frame.
        receiver.readRecords();
        acks.clear();
        for (int f = 0; f <= i; ++f)
            if (receiver.decodable(f)) acks.push_back(f);
    }
    receiver.readRecords();
    ASSERT_EQ(static_cast<int>(receiver.records().size()), kFrames);
    // The pictures lost are those the host never received.
    std::set<int> lost;
    for (int f = 0; f < kFrames; ++f)
        if (!receiver.hasReceived(f)) lost.insert(f);
    EXPECT_EQ(lost.size(), row.lossCalls.size());
    const std::set<uint64_t> invalidated = nvenctest::invalidatedTimestamps();
    for (int f : lost) EXPECT_EQ(invalidated.count(1000u + 33u * f), 1u) << "lost picture " << f;
    EXPECT_EQ(receiver.problemsFrom(firstLossCall + 1), "");
    EXPECT_TRUE(receiver.decodable(kFrames - 1));
}

INSTANTIATE_TEST_SUITE_P(Table, H264LossTest, ::testing::ValuesIn(kLossRows),
                         [](const ::testing::TestParamInfo<LossRow>& info) { return info.param.name; });

}  // namespace
}  // namespace h264test
