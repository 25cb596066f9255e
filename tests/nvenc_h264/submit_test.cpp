// Frame submission and output of the H.264 session on the stand-in in its
// synthetic mode: the long-term reference choice, presentation and decoding
// times, host data, queue limits, refusals and the B-frame hold.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "session_fixture.h"

namespace h264test {
namespace {

using H264SubmitTest = SessionTest;

// One submission of a reference-choice scenario and what the picture must
// carry: the long-term index it is marked with and the bitmap it may use.
struct RefStep {
    int frameNumber;
    std::vector<int> acks;
    int lossClass;
    int base;
    int expectedRef;        // m_refAnchor afterwards
    uint32_t markIdx;
    uint32_t useBitmap;
};

struct RefScenario {
    const char* name;
    int maxRefFrames;  // slot count with the stand-in's 8 long-term frames
    int startAnchor;
    std::vector<RefStep> steps;
};

// The stand-in reports each picture's long-term index as the index it was
// marked with, so a reference's bitmap bit is the reference's own mark.
const RefScenario kRefScenarios[] = {
    {"without_acks_then_acks", 8, 0,
     {
         {0, {}, 0, 0, 0, 0, 1u << 1},    // fn = base: kept; no entry yet: index 1
         {1, {}, 0, 0, 0, 1, 1u << 0},
         {7, {}, 0, 0, 0, 7, 1u << 0},    // 7 < 8 back
         {8, {}, 0, 0, 7, 0, 1u << 7},    // 8 is not < 8: previous frame
         {9, {}, 0, 0, 7, 1, 1u << 7},
         {14, {10, 12}, 0, 0, 12, 6, 1u << 1},  // newest ack, 2 back; 12 was never sent
         {30, {20}, 0, 0, 29, 6, 1u << 1},      // ack and anchor too far
         {31, {40}, 0, 0, 29, 7, 1u << 1},      // an ack ahead of the frame is too far
     }},
    {"continuous_with_acks", 8, 0,
     {
         {0, {}, 0, 0, 0, 0, 1u << 1},
         {1, {}, 0, 0, 0, 1, 1u << 0},
         {2, {0}, 0, 0, 0, 2, 1u << 0},
         {3, {1, 0}, 0, 0, 1, 3, 1u << 1},
         {4, {2}, 0, 0, 2, 4, 1u << 2},
         {5, {4}, 1, 0, 4, 5, 1u << 4},
         {6, {4}, 2, 0, 4, 6, 1u << 4},         // loss class 2: d = 4
         {7, {}, 3, 0, 6, 7, 1u << 6},          // loss class 3: the previous frame
         {8, {7}, -1, 0, 7, 0, 1u << 7},        // negative class: d = 1, ack 1 back is too far
         {9, {9}, 7, 0, 9, 1, 1u << 1},         // d = 1 takes only the frame itself
     }},
    {"anchor_equals_frame", 8, 60,
     {
         {60, {}, 0, 0, 59, 4, 1u << 1},        // anchor 60 = fn moves to 59
     }},
    {"new_numbering_base", 8, 50,
     {
         {100, {}, 0, 100, 100, 0, 1u << 1},    // fn = base: itself, no entry
         {101, {}, 0, 100, 100, 1, 1u << 0},
     }},
    {"ack_before_new_base", 8, 8,
     {
         {9, {}, 0, 0, 8, 1, 1u << 1},
         {10, {}, 0, 0, 8, 2, 1u << 1},
         {11, {}, 0, 0, 8, 3, 1u << 1},
         {12, {}, 0, 0, 8, 4, 1u << 1},
         {13, {}, 0, 13, 13, 0, 1u << 1},       // new base: slots counted from 13
         {14, {}, 0, 13, 13, 1, 1u << 0},
         {15, {}, 0, 13, 13, 2, 1u << 0},       // re-marks slot 2, frame 10's
         {16, {10}, 0, 13, 13, 3, 1u << 0},     // an ack below the base is ignored
         {17, {10, 14}, 0, 13, 14, 4, 1u << 1}, // one at or above it is taken
     }},
    {"frame_before_base", 8, 0,
     {
         {3, {}, 0, 5, 2, 6, 1u << 1},          // (3 - 5) unsigned mod 8 = 6; anchor 5 lies ahead: fn - 1
     }},
    {"three_slots_class_two", 3, 0,
     {
         {0, {}, 2, 0, 0, 0, 1u << 1},
         {1, {}, 2, 0, 0, 1, 1u << 0},
         {2, {}, 2, 0, 0, 2, 1u << 0},
         {3, {}, 2, 0, 2, 0, 1u << 2},          // d = min(3, 4) = 3
     }},
    {"wrapping_frame_numbers", 8, INT_MAX - 1,
     {
         {INT_MAX, {}, 0, 0, INT_MAX - 1, 7, 1u << 1},
         {INT_MIN, {INT_MAX}, 0, 0, INT_MAX, 0, 1u << 7},  // INT_MAX is 1 back across the wrap
     }},
};

class H264RefChoiceTest : public SessionTest, public ::testing::WithParamInterface<RefScenario> {};

TEST_P(H264RefChoiceTest, MarksAndUsesLongTermReferences) {
    const RefScenario& scenario = GetParam();
    HwVideoEncoderConfig c = makeConfig();
    c.maxRefFrames = scenario.maxRefFrames;
    configure(c);
    ASSERT_TRUE(session->beginEncode(true));
    session->m_refAnchor = scenario.startAnchor;
    uint32_t timestamp = 0;
    for (const RefStep& step : scenario.steps) {
        SCOPED_TRACE("frame " + std::to_string(step.frameNumber));
        ASSERT_TRUE(submit(step.frameNumber, timestamp += 33, 0, 0, static_cast<int>(step.acks.size()),
                           step.acks.empty() ? nullptr : step.acks.data(), step.lossClass, step.base));
        const NV_ENC_PIC_PARAMS params = lastPicture().params;
        const NV_ENC_PIC_PARAMS_H264& h = params.codecPicParams.h264PicParams;
        EXPECT_EQ(session->m_refAnchor, step.expectedRef);
        EXPECT_EQ(h.ltrMarkFrame, 1u);
        EXPECT_EQ(h.ltrUseFrames, 1u);
        EXPECT_EQ(h.ltrMarkFrameIdx, step.markIdx);
        EXPECT_EQ(h.ltrUseFrameBitmap, step.useBitmap);
        EXPECT_EQ(params.frameIdx, static_cast<uint32_t>(step.frameNumber));
        drain();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, H264RefChoiceTest, ::testing::ValuesIn(kRefScenarios),
                         [](const ::testing::TestParamInfo<RefScenario>& info) { return info.param.name; });

// The reference distance each loss class allows, against the slot count.
TEST_F(H264SubmitTest, ReferenceDistanceByLossClass) {
    const struct {
        int lossClass;
        int maxRefFrames;  // slots: min(maxRefFrames, 8)
        int distance;
    } cases[] = {{-1, 8, 1}, {INT_MIN, 8, 1}, {0, 8, 8}, {1, 8, 8}, {2, 8, 4}, {2, 3, 3},
                 {0, 3, 3},  {3, 8, 1},       {7, 8, 1}, {INT_MAX, 8, 1}, {1, 20, 8}};
    for (const auto& c : cases) {
        HwVideoEncoderConfig cfg = makeConfig();
        cfg.maxRefFrames = c.maxRefFrames;
        configure(cfg);
        ASSERT_TRUE(session->restartEncode(true));
        ASSERT_TRUE(submit(0, 0, 0, 0, 0, nullptr, c.lossClass, 0));
        EXPECT_EQ(session->m_refDistance, c.distance) << c.lossClass << " " << c.maxRefFrames;
        drain();
    }
}

// A long-term index the driver reports at 32 or above is no entry: the
// default index is used instead of shifting out of the bitmap.
TEST_F(H264SubmitTest, LongTermIndexOutsideTheBitmapIsNoEntry) {
    ASSERT_TRUE(session->beginEncode(true));
    sim().setPictureAnswer(0, -1, -1, 40);
    sim().setPictureAnswer(1, -1, -1, 31);
    ASSERT_TRUE(submit(0, 0));
    ASSERT_TRUE(submit(1, 33));
    EXPECT_EQ(session->m_history.front().ltrFrameIdx, 40);
    ASSERT_TRUE(submit(2, 66, 0, 0, 1, std::vector<int>{0}.data()));
    EXPECT_EQ(lastPicture().params.codecPicParams.h264PicParams.ltrUseFrameBitmap, 1u << 1);
    ASSERT_TRUE(submit(3, 99, 0, 0, 1, std::vector<int>{1}.data()));
    EXPECT_EQ(lastPicture().params.codecPicParams.h264PicParams.ltrUseFrameBitmap, 1u << 31);
    drain();
}

// Presentation times the driver sees and the decoding times handed out.
struct TimeCase {
    const char* name;
    int frameRate;
    uint32_t lastPts;  // m_lastPts and m_lastDts before the first frame
    std::vector<uint32_t> timestamps;
    std::vector<uint32_t> pts;
    std::vector<uint32_t> dts;
};

const TimeCase kTimeCases[] = {
    {"thirty_fps_from_zero", 30, 0, {0, 33, 66, 99}, {1, 33, 66, 99}, {1, 2, 33, 66}},
    {"repeated_timestamps", 30, 99, {100, 100, 100}, {100, 101, 102}, {100, 101, 102}},
    {"decreasing_timestamp", 30, 0, {500, 400, 600}, {500, 501, 600}, {467, 468, 567}},
    {"sixty_fps", 60, 0, {0, 16, 33, 50}, {1, 16, 33, 50}, {1, 2, 17, 34}},
    // A rate of 0, a negative one and one above 1000 all step by 0.
    {"zero_rate", 0, 0, {0, 33, 66}, {1, 33, 66}, {1, 33, 66}},
    {"negative_rate", -30, 0, {0, 33, 66}, {1, 33, 66}, {1, 33, 66}},
    {"rate_above_1000", 2000, 0, {0, 33, 66}, {1, 33, 66}, {1, 33, 66}},
    {"times_wrap", 30, 0xFFFFFFF0u, {0xFFFFFFFFu, 5, 40}, {0xFFFFFFFFu, 0, 40}, {0xFFFFFFF1u, 0, 7}},
};

class H264TimeTest : public SessionTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(H264TimeTest, PresentationAndDecodingTimes) {
    const TimeCase& c = GetParam();
    ASSERT_TRUE(session->beginEncode(true));
    // The decoding-time step reads the session's rate when each picture is
    // finished; the driver itself refuses a rate of 0 at initialisation, so
    // the rate is set in place.
    session->m_initParams.frameRateNum = static_cast<uint32_t>(c.frameRate);
    session->m_lastPts = c.lastPts;
    session->m_lastDts = c.lastPts;
    for (size_t i = 0; i < c.timestamps.size(); ++i) {
        ASSERT_TRUE(submit(static_cast<int>(i), c.timestamps[i]));
        EXPECT_EQ(lastPicture().params.inputTimeStamp, c.pts[i]) << i;
        const std::vector<HwEncodedOutputFrame> out = drain();
        ASSERT_EQ(out.size(), 1u) << i;
        EXPECT_EQ(out[0].pts, c.pts[i]) << i;
        EXPECT_EQ(out[0].dts, c.dts[i]) << i;
        EXPECT_LE(out[0].dts, out[0].pts);
    }
    EXPECT_TRUE(session->m_timestamps.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, H264TimeTest, ::testing::ValuesIn(kTimeCases),
                         [](const ::testing::TestParamInfo<TimeCase>& info) { return info.param.name; });

TEST_F(H264SubmitTest, OutputRecordCarriesHostDataAndStreamFields) {
    ASSERT_TRUE(session->beginEncode(true));
    const uint64_t data[] = {0x0123456789ABCDEFull, 0, 0xFFFFFFFFFFFFFFFFull};
    std::vector<std::vector<uint8_t>> units;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(submit(10 + i, 1000 + 33 * i, 0, data[i]));
    const std::vector<HwEncodedOutputFrame> out = drain(&units);
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].userData, data[i]);
        EXPECT_EQ(out[i].frameIndex, 10 + i);
        EXPECT_EQ(out[i].avgQp, 28);
    }
    // The first picture is an IDR with SPS and PPS in front, the others P.
    EXPECT_EQ(out[0].frameType, HW_FRAME_IDR);
    EXPECT_EQ(out[0].nalType, 5);
    EXPECT_EQ(out[1].frameType, HW_FRAME_P);
    EXPECT_EQ(out[1].nalType, 1);
    // Annex B output as the driver wrote it; the stored SPS differs in the
    // constraint byte only.
    unsigned char sps[1024];
    unsigned char pps[128];
    const uint32_t spsSize = session->getSps(sps);
    const uint32_t ppsSize = session->getPps(pps);
    ASSERT_GT(spsSize, 6u);
    ASSERT_GT(ppsSize, 4u);
    ASSERT_GE(units[0].size(), spsSize + ppsSize);
    for (uint32_t i = 0; i < spsSize; ++i) {
        if (i != 6) {
            EXPECT_EQ(sps[i], units[0][i]) << i;
        }
    }
    EXPECT_EQ(sps[6], 0);
    EXPECT_EQ(0, std::memcmp(pps, units[0].data() + spsSize, ppsSize));
    EXPECT_EQ(units[1][4], 0x61);  // a P slice marked long-term
}

// A released buffer returns to the pool with the margin it was acquired with.
TEST_F(H264SubmitTest, ReleasedBufferReturnsWithItsMargin) {
    ASSERT_TRUE(session->beginEncode(true));
    ASSERT_TRUE(submit(0, 0));
    HwEncodedOutputFrame record;
    ASSERT_TRUE(session->getEncodedFrame(&record));
    const HwEncodedOutputFrame copy = record;
    const size_t pooled = session->m_outputPool.buffers.size();
    session->releaseOutputBuffer(&record);
    EXPECT_EQ(0, std::memcmp(&copy, &record, sizeof record));
    ASSERT_EQ(session->m_outputPool.buffers.size(), pooled + 1);
    bool found = false;
    for (const HwOutputBuffer& b : session->m_outputPool.buffers) {
        if (b.data == record.data) {
            found = true;
            EXPECT_EQ(b.size, record.size + 0x8000u);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(H264SubmitTest, LengthPrefixedOutput) {
    HwVideoEncoderConfig c = makeConfig();
    c.lengthPrefixed = 1;
    configure(c);
    ASSERT_TRUE(session->beginEncode(true));
    ASSERT_TRUE(submit(0, 0));
    std::vector<std::vector<uint8_t>> units;
    drain(&units);
    ASSERT_EQ(units.size(), 1u);
    // Three units (SPS, PPS, IDR slice), each behind its 4-byte length.
    size_t p = 0;
    std::vector<int> types;
    while (p + 4 <= units[0].size()) {
        const size_t length = (size_t(units[0][p]) << 24) | (size_t(units[0][p + 1]) << 16) |
                              (size_t(units[0][p + 2]) << 8) | units[0][p + 3];
        ASSERT_LE(p + 4 + length, units[0].size());
        types.push_back(units[0][p + 4] & 0x1f);
        p += 4 + length;
    }
    EXPECT_EQ(p, units[0].size());
    EXPECT_EQ(types, (std::vector<int>{7, 8, 5}));
}

TEST_F(H264SubmitTest, QueueFullAfterSixteenRecords) {
    ASSERT_TRUE(session->beginEncode(true));
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(submit(i, 33 * i)) << i;
    EXPECT_FALSE(submit(16, 33 * 16));
    EXPECT_STREQ(session->getLastError(), "encode queue full!");
    EXPECT_STREQ(session->getLastError(), "no error");  // read and cleared
    EXPECT_EQ(drain().size(), 16u);
    EXPECT_TRUE(submit(16, 33 * 16));
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(H264SubmitTest, DriverRefusalGivesThePairBack) {
    ASSERT_TRUE(session->beginEncode(true));
    const size_t free = session->m_freeInputs.size();
    sim().failCall("nvEncEncodePicture", 1, NV_ENC_ERR_GENERIC);
    EXPECT_FALSE(submit(0, 100));
    EXPECT_STREQ(session->getLastError(), "encode failed!");
    EXPECT_EQ(session->m_freeInputs.size(), free);
    EXPECT_EQ(session->m_freeBitstreams.size(), free);
    EXPECT_TRUE(session->m_timestamps.empty());
    EXPECT_TRUE(session->m_history.empty());
    EXPECT_EQ(session->m_lastPts, 0u);
    ASSERT_TRUE(submit(1, 133));
    EXPECT_EQ(drain().size(), 1u);
}

// One refused unlock costs only the frame it happened in: the unlock is
// tried again before the buffer is used or destroyed, so every later frame
// goes through and nothing locked is destroyed.
TEST_F(H264SubmitTest, AFailedUnlockCostsOnlyItsOwnCall) {
    const struct {
        const char* entry;
        bool frameAccepted;  // the frame whose unlock fails
    } cases[] = {{"nvEncUnlockInputBuffer", false}, {"nvEncUnlockBitstream", true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(session->restartEncode(true)) << c.entry;
        ASSERT_TRUE(submit(0, 0));
        EXPECT_EQ(drain().size(), 1u);
        sim().failCall(c.entry, 1, NV_ENC_ERR_GENERIC);
        EXPECT_EQ(submit(1, 33), c.frameAccepted) << c.entry;
        EXPECT_EQ(drain().size(), c.frameAccepted ? 1u : 0u) << c.entry;
        for (int i = 2; i < 12; ++i) ASSERT_TRUE(submit(i, 33u * i)) << c.entry << " frame " << i;
        EXPECT_EQ(drain().size(), 10u) << c.entry;
    }
    // The last failure is left owed at teardown: the release unlocks first.
    sim().failCall("nvEncUnlockBitstream", 1, NV_ENC_ERR_GENERIC);
    ASSERT_TRUE(submit(12, 400));
}

TEST_F(H264SubmitTest, RefusedArgumentsTakeNoPair) {
    ASSERT_TRUE(session->beginEncode(true));
    const size_t free = session->m_freeInputs.size();
    EXPECT_FALSE(submit(0, 0, 0, 0, 1, nullptr));   // a count without a list
    EXPECT_FALSE(submit(0, 0, 0, 0, -1, nullptr));  // a negative count
    RawPicture yv12 = RawPicture::make(HW_FOURCC_I420, config.width, config.height, 0);
    yv12.fourcc = 0x32315659;  // "YV12"
    for (int i = 0; i < 5; ++i) {
        HwRawFrame f = yv12.frame(0, 0);
        EXPECT_FALSE(session->addRawFrame(&f, 0, nullptr, 0, 0));
    }
    EXPECT_FALSE(session->addRawFrame(nullptr, 0, nullptr, 0, 0));
    EXPECT_EQ(session->m_freeInputs.size(), free);
    EXPECT_STREQ(session->getLastError(), "no error");
    EXPECT_EQ(sim().pictureCount(), 0);
    RawPicture nv12 = RawPicture::make(HW_FOURCC_NV12, config.width, config.height, 0);
    HwRawFrame f = nv12.frame(0, 0);
    EXPECT_TRUE(session->addRawFrame(&f, 0, nullptr, 0, 0));  // a count of 0 with no list is fine
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(H264SubmitTest, NoFramesBeforeBeginEncode) {
    EXPECT_FALSE(submit(0, 0));
    EXPECT_STREQ(session->getLastError(), "no error");
}

TEST_F(H264SubmitTest, FlagsBecomePictureFlags) {
    ASSERT_TRUE(session->beginEncode(true));
    const struct {
        uint32_t flags;
        uint32_t picFlags;
    } cases[] = {{0, 0}, {HW_FRAME_FLAG_FORCE_IDR, NV_ENC_PIC_FLAG_FORCEIDR}, {0xF0, 0},
                 {HW_FRAME_FLAG_FORCE_IDR | 0x40, NV_ENC_PIC_FLAG_FORCEIDR},
                 {HW_FRAME_FLAG_END_OF_STREAM | HW_FRAME_FLAG_FORCE_IDR, NV_ENC_PIC_FLAG_EOS}};
    int n = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(submit(n, 33 * n, c.flags));
        const NV_ENC_PIC_PARAMS p = lastPicture().params;
        EXPECT_EQ(p.encodePicFlags, c.picFlags) << c.flags;
        EXPECT_EQ(p.version, 0xF1040009u);
        EXPECT_EQ(p.inputWidth, 320u);
        EXPECT_EQ(p.inputHeight, 240u);
        EXPECT_EQ(p.inputPitch, 0u);
        EXPECT_EQ(p.bufferFmt, NV_ENC_BUFFER_FORMAT_NV12);
        EXPECT_EQ(p.pictureStruct, NV_ENC_PIC_STRUCT_FRAME);
        EXPECT_EQ(static_cast<int>(p.pictureType), 0);
        EXPECT_EQ(p.codecPicParams.h264PicParams.sliceMode, 3u);
        EXPECT_EQ(p.codecPicParams.h264PicParams.sliceModeData, 1u);
        ++n;
    }
    drain();
}

// B-frames from the option string: the held pictures wait, the next anchor
// releases them, and an end-of-stream frame drains everything.
TEST_F(H264SubmitTest, HeldPicturesDrainAtEndOfStream) {
    HwVideoEncoderConfig c = makeConfig();
    std::strcpy(c.options, "bframes=2");
    configure(c);
    ASSERT_TRUE(session->beginEncode(true));
    std::vector<HwEncodedOutputFrame> out;
    const int frames = 10;
    for (int i = 0; i < frames; ++i) {
        const uint32_t flags = i == frames - 1 ? HW_FRAME_FLAG_END_OF_STREAM : 0;
        ASSERT_TRUE(submit(i, 33 * i, flags, 100 + i)) << i;
        EXPECT_LE(session->m_pending.size() + session->m_waiting.size(), 3u);
        for (const HwEncodedOutputFrame& r : drain()) out.push_back(r);
    }
    EXPECT_TRUE(session->m_pending.empty());
    EXPECT_TRUE(session->m_waiting.empty());
    EXPECT_TRUE(session->m_timestamps.empty());
    ASSERT_EQ(out.size(), static_cast<size_t>(frames));
    int bFrames = 0;
    for (const HwEncodedOutputFrame& r : out) {
        EXPECT_EQ(r.userData, 100u + static_cast<uint32_t>(r.frameIndex));
        EXPECT_LE(r.dts, r.pts);
        if (r.frameType == HW_FRAME_B) ++bFrames;
    }
    EXPECT_GT(bFrames, 0);
    EXPECT_EQ(session->m_freeInputs.size(), 4u);
}

// Host data follows the picture's presentation time, also when B-frames make
// the driver fill the held bitstream buffers in coding order; a picture whose
// time has no entry left is queued with userData 0.
TEST_F(H264SubmitTest, HostDataFollowsThePictureNotTheBuffer) {
    HwVideoEncoderConfig c = makeConfig();
    std::strcpy(c.options, "bframes=1");
    configure(c);
    ASSERT_TRUE(session->beginEncode(true));
    ASSERT_TRUE(submit(0, 0, 0, 0xA0));   // IDR, out at once
    ASSERT_TRUE(submit(1, 33, 0, 0xA1));  // held for the next anchor
    ASSERT_EQ(session->m_waiting.size(), 1u);
    ASSERT_EQ(session->m_timestamps.size(), 1u);
    session->m_timestamps.clear();  // frame 1's entry is gone
    ASSERT_TRUE(submit(2, 66, HW_FRAME_FLAG_END_OF_STREAM, 0xA2));
    const std::vector<HwEncodedOutputFrame> out = drain();
    ASSERT_EQ(out.size(), 3u);
    // Coding order: the anchor (frame 2) comes out of frame 1's buffer.
    EXPECT_EQ(out[1].frameIndex, 2);
    EXPECT_EQ(out[1].pts, 66u);
    EXPECT_EQ(out[1].userData, 0xA2u);
    EXPECT_EQ(out[2].frameIndex, 1);
    EXPECT_EQ(out[2].frameType, HW_FRAME_B);
    EXPECT_EQ(out[2].userData, 0u);
    EXPECT_EQ(out[0].userData, 0xA0u);
    EXPECT_TRUE(session->m_timestamps.empty());
}

// A pair held for B-frames across a change to a larger size comes back with
// input buffers too small for the new frames: it is replaced, so no later
// frame of the configured size is refused.
TEST_F(H264SubmitTest, HeldPairsOfAnOldSizeAreReplaced) {
    HwVideoEncoderConfig c = makeConfig(640, 480);
    std::strcpy(c.options, "bframes=1");
    configure(c);
    ASSERT_TRUE(session->beginEncode(true));
    ASSERT_EQ(session->m_pairCount, 3);
    int n = 0;
    ASSERT_TRUE(submit(n, 33 * n));
    ++n;
    // Down to 320x240 (the first picture after it is an IDR), until a
    // picture is held in a small pair.
    configure(makeConfig(320, 240));
    ASSERT_TRUE(session->reconfigure(320, 240, 1000, 30));
    for (int i = 0; i < 3 && session->m_waiting.empty(); ++i, ++n) ASSERT_TRUE(submit(n, 33 * n));
    ASSERT_EQ(session->m_waiting.size(), 1u);
    // Back up to 640x480 while the small pair is held.
    HwVideoEncoderConfig big = makeConfig(640, 480);
    std::strcpy(big.options, "bframes=1");
    configure(big);
    ASSERT_TRUE(session->reconfigure(640, 480, 1000, 30));
    for (int i = 0; i < 8; ++i, ++n) {
        ASSERT_TRUE(submit(n, 33 * n, i == 7 ? HW_FRAME_FLAG_END_OF_STREAM : 0)) << n << " "
                                                                                    << session->getLastError();
    }
    EXPECT_EQ(drain().size(), static_cast<size_t>(n));
    EXPECT_EQ(session->m_freeInputs.size(), 3u);
    EXPECT_EQ(sim().liveCounts().inputBuffers, 3);
}

// A picture whose output cannot be read is dropped with a log line, and its
// timestamp entry goes with it: later decoding times are not thrown off.
TEST_F(H264SubmitTest, FailedReadOutDropsItsTimestamp) {
    ASSERT_TRUE(session->beginEncode(true));
    ASSERT_TRUE(submit(0, 0));
    sim().failCall("nvEncLockBitstream", 1, NV_ENC_ERR_GENERIC);
    platform::testing::CapturedLog log;
    EXPECT_TRUE(submit(1, 33));
    EXPECT_TRUE(log.contains("could not be read")) << log.text();
    EXPECT_TRUE(session->m_timestamps.empty());
    ASSERT_TRUE(submit(2, 66));
    const std::vector<HwEncodedOutputFrame> out = drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].pts, 66u);
    EXPECT_EQ(out[1].dts, 33u);  // from its own time, as if frame 1 had been read
    EXPECT_EQ(session->m_freeInputs.size(), 2u);

    // The same when the output buffer pool has nothing to give.
    platform::testing::setAllocationHook([](size_t, uint64_t) { return false; });
    for (int i = 0; i < 5; ++i) {
        HwOutputBuffer b = session->m_outputPool.acquire(1);
        if (b.data) session->m_outputs.push_back(HwEncodedOutputFrame{b.data, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    }
    EXPECT_TRUE(submit(3, 99));
    platform::testing::setAllocationHook(nullptr);
    EXPECT_TRUE(session->m_timestamps.empty());
    for (HwEncodedOutputFrame& r : session->m_outputs) session->m_outputPool.recycle(HwOutputBuffer{0, r.data});
    session->m_outputs.clear();
}

// With B-frames the lost picture is not the one submitted with the buffer
// whose read-out failed (held buffers are filled in coding order): the entry
// dropped is the lost picture's, and the held picture keeps its host data.
TEST_F(H264SubmitTest, FailedReadOutOfAnAnchorDropsTheAnchorsTimestamp) {
    HwVideoEncoderConfig c = makeConfig();
    std::strcpy(c.options, "bframes=1");
    configure(c);
    ASSERT_TRUE(session->beginEncode(true));
    ASSERT_TRUE(submit(0, 0, 0, 0xA0));
    ASSERT_TRUE(submit(1, 33, 0, 0xA1));  // held
    sim().failCall("nvEncLockBitstream", 1, NV_ENC_ERR_GENERIC);
    platform::testing::CapturedLog log;
    ASSERT_TRUE(submit(2, 66, 0, 0xA2));  // anchor: read first, and lost
    EXPECT_TRUE(log.contains("could not be read")) << log.text();
    ASSERT_TRUE(submit(3, 99, HW_FRAME_FLAG_END_OF_STREAM, 0xA3));
    const std::vector<HwEncodedOutputFrame> out = drain();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].frameIndex, 1);
    EXPECT_EQ(out[1].userData, 0xA1u);
    EXPECT_EQ(out[2].frameIndex, 3);
    EXPECT_EQ(out[2].userData, 0xA3u);
    EXPECT_TRUE(session->m_timestamps.empty());
}

// With B-frames the driver holds pictures. Before buffers go the encoder is
// flushed (a picture without buffers, with the end-of-stream flag) and the
// held pictures are read out: at a size change and after a refused
// end-of-stream frame they reach the host; at a restart and at the end of
// the session the driver is flushed before any buffer is destroyed.
TEST_F(H264SubmitTest, HeldPicturesAreFlushedBeforeBuffersGo) {
    struct Row {
        const char* name;
        std::function<bool(Session&)> step;
        bool stepResult;
        size_t delivered;  // records the host gets after the step
    };
    const Row rows[] = {
        {"size change", [](Session& s) { return s.reconfigure(160, 120, 500, 30); }, true, 2},
        {"refused end of stream",
         [](Session& s) {
             RawPicture p = RawPicture::make(HW_FOURCC_I420, 320, 240, 3);
             HwRawFrame f = p.frame(3, 99, HW_FRAME_FLAG_END_OF_STREAM, 0xB3);
             f.fourcc = 0x32315659u;  // "YV12": refused
             return s.addRawFrame(&f, 0, nullptr, 0, 0);
         },
         false, 2},
        {"restart", [](Session& s) { return s.restartEncode(true); }, true, 0},
        {"end", [](Session& s) { return s.releaseResources(); }, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!session->m_nvencApi) {
            ASSERT_TRUE(session->init());
        }
        HwVideoEncoderConfig c = makeConfig();
        std::strcpy(c.options, "bframes=2");
        configure(c);
        ASSERT_TRUE(session->restartEncode(true));
        ASSERT_TRUE(submit(0, 0, 0, 0xB0));
        ASSERT_TRUE(submit(1, 33, 0, 0xB1));  // held
        ASSERT_TRUE(submit(2, 66, 0, 0xB2));  // held
        ASSERT_EQ(drain().size(), 1u);
        const int flushes = sim().flushCount();
        EXPECT_EQ(row.step(*session), row.stepResult);
        ASSERT_EQ(sim().flushCount(), flushes + 1);
        HwSimNvencFlushRecord flush{};
        ASSERT_EQ(sim().flushRecord(flushes, &flush), 0);
        EXPECT_EQ(flush.status, NV_ENC_SUCCESS);
        EXPECT_EQ(flush.heldCoded, 2);
        EXPECT_EQ(flush.params.inputBuffer, nullptr);
        EXPECT_EQ(flush.params.outputBitstream, nullptr);
        EXPECT_EQ(flush.params.encodePicFlags, static_cast<uint32_t>(NV_ENC_PIC_FLAG_EOS));
        const std::vector<HwEncodedOutputFrame> out = drain();
        ASSERT_EQ(out.size(), row.delivered);
        if (row.delivered) {
            EXPECT_EQ(out[0].userData + out[1].userData, 0xB1u + 0xB2u);
        }
        char text[256] = "";
        sim().lastViolation(text, sizeof text);
        EXPECT_EQ(sim().violationCount(), 0) << text;
    }
}

}  // namespace
}  // namespace h264test
