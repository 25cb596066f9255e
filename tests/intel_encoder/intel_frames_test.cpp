// addRawFrame: flags, acknowledgement arguments, the reference choice as the
// runtime received it, the copy into surfaces, the status table of
// submission and drain, and the give-ups of the 300-second waits.
#include "intel_test_support.h"

using namespace inteltest;
using mfxsim::Call;
using mfxsim::ScriptEntry;
using mfxsim::SyncPointMode;

namespace {

class IntelFramesTest : public IntelEncoderTest {};

TEST_F(IntelFramesTest, FlagsForceIdrOnlyWhenExactlyTwoAndDrainOnBitZero) {
    struct FlagCase {
        uint32_t flags;
        mfxU16 frameType;
        bool drains;
    };
    for (const FlagCase& c : {FlagCase{0, 0, false}, FlagCase{1, 0, true}, FlagCase{2, 0xC1, false},
                              FlagCase{3, 0, true}}) {
        SCOPED_TRACE(c.flags);
        sim().reset();
        Encoder e = start(HW_INTEL_H264, config(320, 240));
        ASSERT_TRUE(e);
        HostPicture pic(HW_FOURCC_I420, 320, 240);
        HwRawFrame f0 = pic.frame(0);
        ASSERT_TRUE(e->addRawFrame(&f0, 0, nullptr, 0, 0));
        HwRawFrame f = pic.frame(1, c.flags);
        ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
        const auto submits = sim().submits();
        ASSERT_GE(submits.size(), 2u);
        ASSERT_TRUE(submits[1].hasCtrl);
        EXPECT_EQ(submits[1].ctrl.FrameType, c.frameType);
        bool drained = false;
        for (size_t i = 2; i < submits.size(); ++i) drained |= !submits[i].hasSurface;
        EXPECT_EQ(drained, c.drains);
        const auto out = takeAll(e.get());
        ASSERT_EQ(out.size(), 2u);
        if (c.flags == 2) {
            EXPECT_EQ(out[1].record.frameType, HW_FRAME_IDR);
        }
    }
}

TEST_F(IntelFramesTest, AcknowledgementArgumentsAreChecked) {
    Encoder e = start(HW_INTEL_H264, config(320, 240));
    ASSERT_TRUE(e);
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    HwRawFrame f = pic.frame(0);
    EXPECT_FALSE(e->addRawFrame(&f, -1, nullptr, 0, 0));
    EXPECT_FALSE(e->addRawFrame(&f, 2, nullptr, 0, 0));
    EXPECT_TRUE(sim().submits().empty());
    EXPECT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    EXPECT_FALSE(e->addRawFrame(nullptr, 0, nullptr, 0, 0));
}

// The reference of frame `current` after one earlier frame that set the
// previous reference.
struct RefCase {
    const char* name;
    int maxRefFrames, lossClass, base;
    int preFrame, preAck;  // preFrame < 0: none
    int current;
    std::vector<int> acks;
    mfxU32 expected;
};

TEST_F(IntelFramesTest, ReferenceChoiceReachesTheRuntimeInTheRefList) {
    const RefCase cases[] = {
        {"ack within distance", 4, 2, 0, 11, 10, 12, {9}, 9},
        {"ack too old keeps previous", 4, 2, 0, 11, 10, 12, {5}, 10},
        {"nothing near gives frame before", 4, 2, 0, 4, 3, 12, {}, 11},
        {"ack ahead of the frame ignored", 4, 2, 0, 11, 10, 12, {20}, 10},
        {"base frame number maps acks", 4, 2, 100, 111, 110, 112, {109}, 9},
        {"negative loss class distance one", 8, -1, 0, 11, 10, 12, {}, 11},
        {"loss class seven distance one", 8, 7, 0, 11, 10, 12, {11}, 11},
        {"loss class zero up to eight", 20, 0, 0, 11, 10, 12, {4}, 4},
        {"loss class three up to two", 4, 3, 0, 11, 10, 12, {9}, 10},
        {"newest of several acks", 8, 1, 0, 11, 10, 12, {3, 8, 6}, 8},
        {"no reference frames caps distance at one", 0, 0, 0, 11, 10, 12, {10}, 11},
        {"negative reference count caps distance at one", -1, 0, 0, 11, 10, 12, {10}, 11},
        {"first frame", 4, 0, 0, -1, 0, 0, {}, 0},
    };
    for (const RefCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim().reset();
        HwVideoEncoderConfig cfg = config(320, 240);
        cfg.maxRefFrames = c.maxRefFrames;
        Encoder e = start(HW_INTEL_H264, cfg);
        ASSERT_TRUE(e);
        HostPicture pic(HW_FOURCC_NV12, 320, 240);
        if (c.preFrame >= 0) {
            HwRawFrame pre = pic.frame(c.preFrame);
            ASSERT_TRUE(e->addRawFrame(&pre, 1, &c.preAck, c.lossClass, c.base));
        }
        HwRawFrame f = pic.frame(c.current);
        ASSERT_TRUE(e->addRawFrame(&f, static_cast<int>(c.acks.size()), c.acks.empty() ? nullptr : c.acks.data(),
                                   c.lossClass, c.base));
        const auto submits = frameSubmits(sim());
        ASSERT_FALSE(submits.empty());
        const auto& last = submits.back();
        EXPECT_EQ(last.surface.frameOrder, static_cast<mfxU32>(c.current - c.base));
        const mfxExtAVCRefLists* refs = last.refLists();
        ASSERT_TRUE(refs);
        EXPECT_EQ(refs->NumRefIdxL0Active, 1);
        EXPECT_EQ(refs->NumRefIdxL1Active, 0);
        EXPECT_EQ(refs->RefPicList0[0].FrameOrder, c.expected);
    }
}

TEST_F(IntelFramesTest, AKeyPictureHandedOutBecomesTheReferenceBase) {
    for (bool takeOutput : {false, true}) {
        SCOPED_TRACE(takeOutput);
        sim().reset();
        HwVideoEncoderConfig cfg = config(320, 240);
        cfg.maxRefFrames = 8;
        Encoder e = start(HW_INTEL_H264, cfg);
        ASSERT_TRUE(e);
        HostPicture pic(HW_FOURCC_NV12, 320, 240);
        HwRawFrame key = pic.frame(40);
        ASSERT_TRUE(e->addRawFrame(&key, 0, nullptr, 0, 0));
        if (takeOutput) {
            const auto out = takeAll(e.get());
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].record.frameType, HW_FRAME_IDR);
            EXPECT_EQ(out[0].record.frameIndex, 40);
        }
        HwRawFrame f = pic.frame(45);
        ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
        const auto submits = frameSubmits(sim());
        const auto* refs = submits.back().refLists();
        ASSERT_TRUE(refs);
        EXPECT_EQ(refs->RefPicList0[0].FrameOrder, takeOutput ? 40u : 39u);
    }
}

struct CopyCase {
    const char* name;
    uint32_t fourcc;
    int width, height, s0, s1, s2;
};

TEST_F(IntelFramesTest, SurfacesHoldTheVisiblePictureForAnyStrideAndSize) {
    const CopyCase cases[] = {
        {"i420 tight", HW_FOURCC_I420, 64, 48, 0, 0, 0},
        {"i420 padded", HW_FOURCC_I420, 64, 48, 80, 48, 40},
        {"i420 odd", HW_FOURCC_I420, 63, 47, 70, 40, 36},
        {"nv12 tight", HW_FOURCC_NV12, 64, 48, 0, 0, 0},
        {"nv12 padded", HW_FOURCC_NV12, 64, 48, 96, 100, 0},
        {"nv12 odd", HW_FOURCC_NV12, 63, 47, 64, 64, 0},
        {"i420 4096 wide", HW_FOURCC_I420, 4096, 16, 0, 0, 0},
    };
    for (const CopyCase& c : cases) {
        for (int type : {HW_INTEL_H264, HW_INTEL_HEVC}) {
            SCOPED_TRACE(std::string(c.name) + (type == HW_INTEL_HEVC ? " hevc" : " h264"));
            sim().reset();
            Encoder e = start(type, config(c.width, c.height));
            ASSERT_TRUE(e);
            HostPicture pic(c.fourcc, c.width, c.height, c.s0, c.s1, c.s2);
            for (int i = 0; i < 3; ++i) {
                pic.fill(i);
                HwRawFrame f = pic.frame(i, 0, 40 * i);
                ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
                const auto submits = frameSubmits(sim());
                ASSERT_EQ(submits.size(), static_cast<size_t>(i + 1));
                EXPECT_EQ(submits.back().surface.checksum, pic.checksum());
                EXPECT_EQ(submits.back().surface.timeStamp, static_cast<mfxU64>(40 * i));
            }
        }
    }
}

TEST_F(IntelFramesTest, FramesThatCannotBeCopiedAreRefused) {
    Encoder e = start(HW_INTEL_H264, config(4098, 16));
    ASSERT_TRUE(e);
    HostPicture wide(HW_FOURCC_I420, 4098, 16);
    HwRawFrame f = wide.frame(0);
    EXPECT_FALSE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    EXPECT_TRUE(m_log.contains("w=2049 is too big."));

    HostPicture nv12(HW_FOURCC_NV12, 4098, 16);
    HwRawFrame n = nv12.frame(0);
    EXPECT_TRUE(e->addRawFrame(&n, 0, nullptr, 0, 0));

    HwRawFrame other = nv12.frame(1);
    other.fourcc = 0x32595559;  // YUY2
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(e->addRawFrame(&other, 0, nullptr, 0, 0));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("error code -3,\tHwVideoEncoder_intel::addRawFrame\t929"), std::string::npos) << out;
    EXPECT_TRUE(m_log.contains("only for I420."));

    HostPicture small(HW_FOURCC_NV12, 640, 16);
    HwRawFrame s = small.frame(2);
    EXPECT_FALSE(e->addRawFrame(&s, 0, nullptr, 0, 0));
    EXPECT_TRUE(m_log.contains("not support scale. frame.size=640x16 config.size=4098x16"));

    HwRawFrame nullPlane = nv12.frame(3);
    nullPlane.planes[1] = nullptr;
    EXPECT_FALSE(e->addRawFrame(&nullPlane, 0, nullptr, 0, 0));
    HwRawFrame shortStride = nv12.frame(4);
    shortStride.strides[0] = 100;
    EXPECT_FALSE(e->addRawFrame(&shortStride, 0, nullptr, 0, 0));
    EXPECT_EQ(frameSubmits(sim()).size(), 1u);
}

TEST_F(IntelFramesTest, AConfigurationLargerThanTheSurfacesIsRefused) {
    Encoder e = start(HW_INTEL_H264, config(320, 240));
    ASSERT_TRUE(e);
    HwVideoEncoderConfig bigger = config(640, 480);
    ASSERT_TRUE(e->setConfig(&bigger));
    HostPicture pic(HW_FOURCC_I420, 640, 480);
    HwRawFrame f = pic.frame(0);
    EXPECT_FALSE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    EXPECT_TRUE(frameSubmits(sim()).empty());
    EXPECT_TRUE(e->restartEncode(true));
    EXPECT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
}

// One row of the submission status table: scripted answers, the frame's
// flags, and what the call and the next frame do.
struct StatusCase {
    const char* name;
    std::vector<ScriptEntry> script;
    bool result;
    size_t outputs;         // access units handed out after this frame
    bool nextRestarts;      // the next frame starts the encoder again first
    const char* logPiece;   // "" for none
    const char* outPiece;
};

ScriptEntry entry(Call call, mfxStatus status, int times = 1, SyncPointMode mode = SyncPointMode::None) {
    ScriptEntry e;
    e.call = call;
    e.status = status;
    e.times = times;
    e.mode = mode;
    return e;
}

TEST_F(IntelFramesTest, SubmissionStatusTable) {
    const StatusCase cases[] = {
        {"busy three times", {entry(Call::EncodeFrameAsync, MFX_WRN_DEVICE_BUSY, 3)}, true, 1, false,
         "encode--MFX_WRN_DEVICE_BUSY.", ""},
        {"warning without sync point", {entry(Call::EncodeFrameAsync, MFX_WRN_VIDEO_PARAM_CHANGED, 2)}, true, 1,
         false, "", ""},
        {"warning with sync point",
         {entry(Call::EncodeFrameAsync, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, 1, SyncPointMode::WithSyncPoint)}, true, 1,
         false, "", ""},
        {"more data", {entry(Call::EncodeFrameAsync, MFX_ERR_MORE_DATA)}, true, 0, false, "", ""},
        {"device lost", {entry(Call::EncodeFrameAsync, MFX_ERR_DEVICE_LOST)}, true, 0, true,
         "MFX_ERR_DEVICE_FAILED or MFX_ERR_DEVICE_LOST, error code -13", ""},
        {"device failed", {entry(Call::EncodeFrameAsync, MFX_ERR_DEVICE_FAILED)}, true, 0, true,
         "MFX_ERR_DEVICE_FAILED or MFX_ERR_DEVICE_LOST, error code -17", ""},
        {"short bitstream", {entry(Call::EncodeFrameAsync, MFX_ERR_NOT_ENOUGH_BUFFER)}, false, 0, false,
         "error code -5", "error code -5,\tHwVideoEncoder_intel::addRawFrame"},
        {"unknown error", {entry(Call::EncodeFrameAsync, MFX_ERR_UNKNOWN)}, false, 0, false, "error code -1",
         "error code -1,\tHwVideoEncoder_intel::addRawFrame"},
        {"sync still running", {entry(Call::SyncOperation, MFX_WRN_IN_EXECUTION, 3)}, true, 1, false, "", ""},
        {"sync device lost", {entry(Call::SyncOperation, MFX_ERR_DEVICE_LOST)}, false, 0, true, "error code -13",
         "error code -13,\tHwVideoEncoder_intel::addRawFrame\t1057"},
        {"sync error", {entry(Call::SyncOperation, MFX_ERR_ABORTED)}, false, 0, false, "error code -12",
         "error code -12,\tHwVideoEncoder_intel::addRawFrame\t1057"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim().reset();
        platform::testing::FakeClock clock;
        m_log.clear();
        Encoder e = start(HW_INTEL_H264, config(320, 240));
        ASSERT_TRUE(e);
        for (const ScriptEntry& s : c.script) sim().script(s);
        HostPicture pic(HW_FOURCC_I420, 320, 240);
        HwRawFrame f = pic.frame(0);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(e->addRawFrame(&f, 0, nullptr, 0, 0), c.result);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (*c.outPiece) {
            EXPECT_NE(out.find(c.outPiece), std::string::npos) << out;
        }
        const auto taken = takeAll(e.get());
        EXPECT_EQ(taken.size(), c.outputs);
        for (const auto& t : taken) {
            mfxsim::SyntheticSlice slice;
            EXPECT_TRUE(mfxsim::parseSyntheticSlice(t.bytes.data(), t.bytes.size(), false, &slice));
        }

        pic.fill(1);
        HwRawFrame next = pic.frame(1);
        EXPECT_TRUE(e->addRawFrame(&next, 0, nullptr, 0, 0));
        EXPECT_EQ(sim().params(Call::EncodeInit).size(), c.nextRestarts ? 2u : 1u);
        if (*c.logPiece) {
            EXPECT_TRUE(m_log.contains(c.logPiece)) << m_log.text();
        }
        EXPECT_EQ(takeAll(e.get()).size(), 1u);
        EXPECT_TRUE(sim().violations().empty()) << sim().violations().front();
    }
}

TEST_F(IntelFramesTest, AFailedRestartAfterDeviceLossIsRetriedByTheNextFrame) {
    Encoder e = start(HW_INTEL_H264, config(320, 240));
    ASSERT_TRUE(e);
    sim().script(Call::EncodeFrameAsync, MFX_ERR_DEVICE_LOST);
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    HwRawFrame f = pic.frame(0);
    EXPECT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    sim().script(Call::EncodeInit, MFX_ERR_DEVICE_FAILED);
    ::testing::internal::CaptureStdout();
    HwRawFrame g = pic.frame(1);
    EXPECT_FALSE(e->addRawFrame(&g, 0, nullptr, 0, 0));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("error code -17,\tHwVideoEncoder_intel::beginEncode\t611"), std::string::npos) << out;
    // The loss is still remembered: the next frame restarts and goes through.
    EXPECT_TRUE(e->addRawFrame(&g, 0, nullptr, 0, 0));
    EXPECT_EQ(sim().params(Call::EncodeInit).size(), 3u);
    EXPECT_EQ(takeAll(e.get()).size(), 1u);
}

TEST_F(IntelFramesTest, EndlessAnswersGiveUpAfterTheWaitBudget) {
    struct EndlessCase {
        const char* name;
        Call call;
        mfxStatus status;
    };
    for (const EndlessCase& c : {EndlessCase{"busy", Call::EncodeFrameAsync, MFX_WRN_DEVICE_BUSY},
                                 EndlessCase{"warning", Call::EncodeFrameAsync, MFX_WRN_VIDEO_PARAM_CHANGED},
                                 EndlessCase{"sync in execution", Call::SyncOperation, MFX_WRN_IN_EXECUTION}}) {
        SCOPED_TRACE(c.name);
        sim().reset();
        FastClock clock;
        Encoder e = start(HW_INTEL_H264, config(320, 240));
        ASSERT_TRUE(e);
        sim().script(c.call, c.status, 1 << 30);
        HostPicture pic(HW_FOURCC_I420, 320, 240);
        HwRawFrame f = pic.frame(0);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(e->addRawFrame(&f, 0, nullptr, 0, 0));
        ::testing::internal::GetCapturedStdout();
        EXPECT_GE(clock.slept(), 300000u);
        EXPECT_LT(clock.slept(), 400000u);
        // An unfinished access unit is never handed out.
        HwEncodedOutputFrame out;
        EXPECT_FALSE(e->getEncodedFrame(&out));
    }
}

TEST_F(IntelFramesTest, AStaleSyncPointIsNeverSynchronisedAgain) {
    Encoder e = start(HW_INTEL_H264, config(320, 240));
    ASSERT_TRUE(e);
    platform::testing::FakeClock clock;
    // The frame's call hands out a sync point; the first drain call answers a
    // warning without one, the second finds the encoder empty.
    sim().script(entry(Call::EncodeFrameAsync, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, 1, SyncPointMode::WithSyncPoint));
    sim().script(entry(Call::EncodeFrameAsync, MFX_WRN_VIDEO_PARAM_CHANGED));
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    HwRawFrame f = pic.frame(0, HW_FRAME_FLAG_END_OF_STREAM);
    EXPECT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    EXPECT_EQ(takeAll(e.get()).size(), 1u);
    EXPECT_EQ(sim().count(Call::SyncOperation), 1);
    EXPECT_TRUE(sim().violations().empty()) << sim().violations().front();
}

TEST_F(IntelFramesTest, EndOfStreamDrainsHeldPictures) {
    // Seven frames end on a reference picture; with fewer the last frame is
    // one the encoder keeps for reordering (with two or three nothing else
    // is pending, so its own call answers MORE_DATA), and the end of the
    // stream must still bring every picture out.
    for (int frames : {7, 6, 5, 3, 2}) {
        SCOPED_TRACE(frames);
        sim().reset();
        HwVideoEncoderConfig cfg = config(320, 240);
        cfg.bFrames = 2;
        Encoder e = start(HW_INTEL_H264, cfg);
        ASSERT_TRUE(e);
        HostPicture pic(HW_FOURCC_I420, 320, 240);
        std::vector<uint64_t> sums;
        for (int i = 0; i < frames; ++i) {
            pic.fill(i);
            sums.push_back(pic.checksum());
            HwRawFrame f = pic.frame(i, i == frames - 1 ? HW_FRAME_FLAG_END_OF_STREAM : 0, 100 + 33 * i);
            ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
        }
        const auto out = takeAll(e.get());
        ASSERT_EQ(out.size(), static_cast<size_t>(frames));
        std::vector<bool> seen(frames, false);
        for (const auto& o : out) {
            ASSERT_GE(o.record.frameIndex, 0);
            ASSERT_LT(o.record.frameIndex, frames);
            seen[o.record.frameIndex] = true;
            EXPECT_EQ(o.record.pts, static_cast<uint32_t>(100 + 33 * o.record.frameIndex));
            mfxsim::SyntheticSlice slice;
            ASSERT_TRUE(mfxsim::parseSyntheticSlice(o.bytes.data(), o.bytes.size(), false, &slice));
            EXPECT_EQ(slice.checksum, sums[o.record.frameIndex]);
        }
        for (bool s : seen) EXPECT_TRUE(s);
        EXPECT_EQ(sim().heldSurfaces(), 0);
        EXPECT_TRUE(sim().violations().empty()) << sim().violations().front();
    }
}

// The host leaves outputs untaken up to the end of the stream, so the drain
// of the last frame runs out of free output tasks: the frame has been taken
// by the encoder and its call answers true, and the drain goes on as the
// host takes outputs. Every frame comes out exactly once.
TEST_F(IntelFramesTest, AnEndOfStreamDrainBeyondTheFreeTasksGoesOnAsOutputsAreTaken) {
    struct Case {
        const char* name;
        int bFrames;
        int untaken;      // frames added before the end-of-stream frame, no output taken
        bool loseDevice;  // the first drain call after outputs are taken answers MFX_ERR_DEVICE_LOST
    };
    const Case cases[] = {
        {"no B-frames: the call that ends the drain finds no task", 0, 9, false},
        {"B-frames: the call that ends the drain finds no task", 2, 9, false},
        {"B-frames: a held picture waits for a task", 2, 10, false},
        {"the device is lost while the drain goes on", 2, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim().reset();
        HwVideoEncoderConfig cfg = config(320, 240);
        cfg.bFrames = c.bFrames;
        Encoder e = start(HW_INTEL_H264, cfg);
        ASSERT_TRUE(e);
        HostPicture pic(HW_FOURCC_I420, 320, 240);
        const int frames = c.untaken + 1;
        std::vector<uint64_t> sums;
        for (int i = 0; i < frames; ++i) {
            pic.fill(i);
            sums.push_back(pic.checksum());
            HwRawFrame f = pic.frame(i, i == frames - 1 ? HW_FRAME_FLAG_END_OF_STREAM : 0, 100 + 33 * i);
            ::testing::internal::CaptureStdout();
            EXPECT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0)) << "frame " << i;
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "frame " << i;
        }
        if (c.loseDevice) sim().failCall(Call::EncodeFrameAsync, 1, MFX_ERR_DEVICE_LOST);

        const auto out = takeAll(e.get());
        std::vector<int> seen(frames, 0);
        for (const auto& o : out) {
            ASSERT_GE(o.record.frameIndex, 0);
            ASSERT_LT(o.record.frameIndex, frames);
            ++seen[o.record.frameIndex];
            EXPECT_EQ(o.record.pts, static_cast<uint32_t>(100 + 33 * o.record.frameIndex));
            mfxsim::SyntheticSlice slice;
            ASSERT_TRUE(mfxsim::parseSyntheticSlice(o.bytes.data(), o.bytes.size(), false, &slice));
            EXPECT_EQ(slice.checksum, sums[o.record.frameIndex]);
        }
        for (int i = 0; i < frames; ++i) EXPECT_LE(seen[i], 1) << "frame " << i;
        if (c.loseDevice) {
            // What the lost device held is gone; the rest came out.
            EXPECT_EQ(out.size(), 10u);
        } else {
            EXPECT_EQ(out.size(), static_cast<size_t>(frames));
            EXPECT_EQ(sim().heldSurfaces(), 0);
        }

        // A drained encoder starts a new sequence with the next frame; a lost
        // one is started again first.
        HwRawFrame next = pic.frame(frames, HW_FRAME_FLAG_END_OF_STREAM);
        EXPECT_TRUE(e->addRawFrame(&next, 0, nullptr, 0, 0));
        EXPECT_EQ(sim().params(Call::EncodeInit).size(), c.loseDevice ? 2u : 1u);
        const auto after = takeAll(e.get());
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].record.frameType, HW_FRAME_IDR);
        EXPECT_EQ(sim().heldSurfaces(), 0);
        EXPECT_TRUE(sim().violations().empty()) << sim().violations().front();
    }
}

TEST_F(IntelFramesTest, NoSurfacesOrNoneFreeRefusesTheFrame) {
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    {
        // Before beginEncode there are no surfaces at all.
        Encoder e = create(HW_INTEL_H264);
        ASSERT_TRUE(e);
        const HwVideoEncoderConfig c = config(320, 240);
        ASSERT_TRUE(e->setConfig(&c));
        HwRawFrame f = pic.frame(0);
        EXPECT_FALSE(e->addRawFrame(&f, 0, nullptr, 0, 0));
        EXPECT_TRUE(m_log.contains("surface is null."));
    }
    // One surface, kept locked by the encoder for reordering: the next frame
    // waits out the budget for a free one.
    platform::testing::FakeClock clock;
    sim().setIoSurfCounts(1, 1);
    HwVideoEncoderConfig c = config(320, 240);
    c.bFrames = 2;
    Encoder e = start(HW_INTEL_H264, c);
    ASSERT_TRUE(e);
    ASSERT_TRUE(addFrames(e.get(), pic, 2));
    ASSERT_EQ(sim().heldSurfaces(), 1);
    const uint64_t before = clock.sleptTotal();
    HwRawFrame f = pic.frame(2);
    EXPECT_FALSE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    EXPECT_GE(clock.sleptTotal() - before, 300000u);
    EXPECT_TRUE(
        m_log.contains("in fun:HwVideoEncoder_intel::addRawFrame,line:844, --h264 encode--can't found enSurface."))
        << m_log.text();
    EXPECT_EQ(frameSubmits(sim()).size(), 2u);
}

TEST_F(IntelFramesTest, TheEleventhUntakenFrameIsRefusedAtOnce) {
    // Ten finished access units that only getEncodedFrame can free: waiting
    // would only run out the budget, so the frame is refused without a wait
    // and without touching a surface.
    platform::testing::FakeClock clock;
    Encoder e = start(HW_INTEL_H264, config(320, 240));
    ASSERT_TRUE(e);
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    ASSERT_TRUE(addFrames(e.get(), pic, 10));
    EXPECT_TRUE(m_log.contains("out buffer count = 10"));
    const uint64_t before = clock.sleptTotal();
    const size_t submitted = frameSubmits(sim()).size();
    HwRawFrame f = pic.frame(10);
    EXPECT_FALSE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    EXPECT_EQ(clock.sleptTotal() - before, 0u);
    EXPECT_TRUE(m_log.contains("encode queue full!")) << m_log.text();
    EXPECT_EQ(frameSubmits(sim()).size(), submitted);
    EXPECT_EQ(takeAll(e.get()).size(), 10u);
    EXPECT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
}

}  // namespace
