// What a careless or hostile host hands the Intel encoder: a null output
// pointer, negative or oversized counts, strides and rates, a size change
// through reconfigure, a runtime that lowers the reference count, and a
// restart that fails.
#include "intel_test_support.h"

#include <climits>

using namespace inteltest;
using mfxsim::Call;

namespace {

class IntelHostileTest : public IntelEncoderTest {};

TEST_F(IntelHostileTest, NullOutputPointerIsRefusedBeforeAnythingIsCreated) {
    for (int type : {HW_INTEL_H264, HW_INTEL_HEVC}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(HwCreateVideoEncoder(type, nullptr), HW_RET_UNSUPPORTED_TYPE);
        EXPECT_TRUE(sim().sessions().empty());
        EXPECT_EQ(sim().openSessions(), 0);
    }
}

TEST_F(IntelHostileTest, HevcReconfigureToASmallerSizeCarriesTheSizeInItsHevcBuffer) {
    Encoder e = start(HW_INTEL_HEVC, config(1920, 1080));
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->reconfigure(1280, 720, 0, 0, 0, 1));
    const auto resets = sim().params(Call::EncodeReset);
    ASSERT_EQ(resets.size(), 1u);
    const auto* hevc = resets[0].extAs<mfxExtHEVCParam>(MFX_EXTBUFF_HEVC_PARAM);
    ASSERT_TRUE(hevc);
    EXPECT_EQ(hevc->PicWidthInLumaSamples, 1280);
    EXPECT_EQ(hevc->PicHeightInLumaSamples, 720);
}

TEST_F(IntelHostileTest, ReferenceCountsReachTheRuntimeInRange) {
    struct Case {
        int maxRefFrames;
        mfxU16 numRefFrame;
    };
    for (const Case& c : {Case{-1, 0}, Case{INT_MIN, 0}, Case{0, 0}, Case{3, 3}, Case{20, 15}}) {
        SCOPED_TRACE(c.maxRefFrames);
        sim().reset();
        HwVideoEncoderConfig cfg = config(320, 240);
        cfg.maxRefFrames = c.maxRefFrames;
        Encoder e = start(HW_INTEL_H264, cfg);
        ASSERT_TRUE(e);
        EXPECT_EQ(sim().params(Call::EncodeQuery).at(0).param.mfx.NumRefFrame, c.numRefFrame);
        EXPECT_TRUE(sim().corrections().empty()) << sim().corrections().front();
    }
}

// The runtime may lower the picture buffer below what was asked: references
// are then chosen within what it accepted.
TEST_F(IntelHostileTest, ReferenceDistanceFollowsTheAcceptedPictureBuffer) {
    sim().setQueryCorrection([](mfxVideoParam& out) {
        out.mfx.NumRefFrame = 2;
        return MFX_WRN_INCOMPATIBLE_VIDEO_PARAM;
    });
    HwVideoEncoderConfig cfg = config(320, 240);
    cfg.maxRefFrames = 8;
    Encoder e = start(HW_INTEL_H264, cfg);
    ASSERT_TRUE(e);
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    ASSERT_TRUE(addFrames(e.get(), pic, 4));
    const auto submits = frameSubmits(sim());
    ASSERT_EQ(submits.size(), 4u);
    // Frame 3 lies three pictures after the key picture 0, beyond the
    // accepted two: it refers to the frame before it.
    ASSERT_TRUE(submits[3].refLists());
    EXPECT_EQ(submits[3].refLists()->RefPicList0[0].FrameOrder, 2u);
    EXPECT_EQ(submits[2].refLists()->RefPicList0[0].FrameOrder, 0u);
}

TEST_F(IntelHostileTest, StridesOutsideTheRowOrPitchRangeAreRefused) {
    Encoder e = start(HW_INTEL_H264, config(320, 240));
    ASSERT_TRUE(e);
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    struct Case {
        int plane, stride;
    };
    for (const Case& c : {Case{0, INT_MIN}, Case{0, INT_MAX}, Case{0, 0}, Case{0, -319}, Case{1, INT_MIN},
                          Case{2, -70000}, Case{0, 70000}}) {
        SCOPED_TRACE(std::to_string(c.plane) + ": " + std::to_string(c.stride));
        HwRawFrame f = pic.frame(0);
        f.strides[c.plane] = c.stride;
        EXPECT_FALSE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    }
    EXPECT_TRUE(frameSubmits(sim()).empty());
    EXPECT_TRUE(m_log.contains("stride")) << m_log.text();

    // A bottom-up plane: the pointer is the top row, the rows run downwards
    // in memory.
    std::vector<uint8_t> flipped(pic.plane(0).size());
    for (int r = 0; r < 240; ++r)
        std::memcpy(&flipped[(239 - r) * 320], &pic.plane(0)[r * pic.stride(0)], 320);
    HwRawFrame f = pic.frame(0);
    f.planes[0] = &flipped[239 * 320];
    f.strides[0] = -320;
    ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    EXPECT_EQ(frameSubmits(sim()).at(0).surface.checksum, pic.checksum());
}

TEST_F(IntelHostileTest, BFrameCountsAreCheckedAtBegin) {
    platform::testing::FakeClock clock;
    for (int bFrames : {-2, INT_MIN}) {
        SCOPED_TRACE(bFrames);
        sim().reset();
        Encoder e = create(HW_INTEL_H264);
        ASSERT_TRUE(e);
        HwVideoEncoderConfig cfg = config(320, 240);
        cfg.bFrames = bFrames;
        ASSERT_TRUE(e->setConfig(&cfg));
        EXPECT_FALSE(e->beginEncode(true));
        EXPECT_TRUE(sim().params(Call::EncodeQuery).empty());
        EXPECT_TRUE(m_log.contains("B-frames refused")) << m_log.text();
    }

    // A count beyond what the encoder holds is held at its most: the stream
    // runs and drains without a wait.
    sim().reset();
    HwVideoEncoderConfig cfg = config(320, 240);
    cfg.bFrames = 100;
    Encoder e = start(HW_INTEL_H264, cfg);
    ASSERT_TRUE(e);
    EXPECT_EQ(sim().params(Call::EncodeQuery).at(0).param.mfx.GopRefDist, 9);  // eight B-frames at most
    EXPECT_TRUE(m_log.contains("100 B-frames held at 8")) << m_log.text();
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    size_t outputs = 0;
    for (int i = 0; i < 40; ++i) {
        HwRawFrame f = pic.frame(i, i == 39 ? HW_FRAME_FLAG_END_OF_STREAM : 0);
        ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0)) << i;
        outputs += takeAll(e.get()).size();
    }
    EXPECT_EQ(outputs, 40u);
    EXPECT_EQ(clock.sleptTotal(), 0u);
    EXPECT_TRUE(e->endEncode());
}

TEST_F(IntelHostileTest, ReconfigureRefusesNonPositiveRatesAndHoldsHugeOnes) {
    Encoder e = start(HW_INTEL_H264, config(1280, 720, 1));
    ASSERT_TRUE(e);
    struct Case {
        int kbps, fps;
    };
    for (const Case& c : {Case{0, 30}, Case{-1000, 30}, Case{INT_MIN, 30}, Case{1000, 0}, Case{1000, -30}}) {
        SCOPED_TRACE(std::to_string(c.kbps) + " kbps " + std::to_string(c.fps) + " fps");
        EXPECT_FALSE(e->reconfigure(0, 0, c.kbps, c.fps, 0, 2));
    }
    EXPECT_TRUE(sim().params(Call::EncodeReset).empty());

    // INT_MAX kbps: carried through the multiplier, not cut to 16 bits; the
    // doubled peak rate is held at what field and multiplier can carry.
    ASSERT_TRUE(e->reconfigure(0, 0, INT_MAX, 30, 0, 2));
    const mfxInfoMFX r = sim().params(Call::EncodeReset).back().param.mfx;
    ASSERT_GT(r.BRCParamMultiplier, 1);
    EXPECT_NEAR(double(r.TargetKbps) * r.BRCParamMultiplier, double(INT_MAX), r.BRCParamMultiplier);
    EXPECT_EQ(uint64_t(r.MaxKbps) * r.BRCParamMultiplier, 0xFFFFull * 0xFFFF);
}

TEST_F(IntelHostileTest, BitstreamHoldsAPictureWhateverTheBitRate) {
    // Constant QP at a rate of 0: the buffer from the rate would be 10 KB.
    HwVideoEncoderConfig cfg = config(1280, 720, 0);
    cfg.targetBitrate = 0;
    cfg.maxBitrate = 0;
    Encoder e = start(HW_INTEL_H264, cfg);
    ASSERT_TRUE(e);
    HostPicture pic(HW_FOURCC_NV12, 1280, 720);
    HwRawFrame f = pic.frame(0);
    ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    EXPECT_GE(frameSubmits(sim()).at(0).bsMaxLength, 1280u * 720 * 3 / 2);
}

// A restart that fails leaves no encoder to submit to: the next frames try
// the restart again and are refused until one succeeds.
TEST_F(IntelHostileTest, FailedRestartIsRetriedByTheNextFrames) {
    for (Call failing : {Call::EncodeInit, Call::EncodeGetVideoParam}) {
        SCOPED_TRACE(mfxsim::callName(failing));
        sim().reset();
        Encoder e = start(HW_INTEL_H264, config(320, 240));
        ASSERT_TRUE(e);
        HostPicture pic(HW_FOURCC_I420, 320, 240);
        sim().script(failing, MFX_ERR_UNKNOWN, 2);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(e->restartEncode(true));
        HwRawFrame f = pic.frame(0);
        EXPECT_FALSE(e->addRawFrame(&f, 0, nullptr, 0, 0));   // the retry fails as well
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(frameSubmits(sim()).empty());
        EXPECT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));    // the retry succeeds
        EXPECT_EQ(frameSubmits(sim()).size(), 1u);
        EXPECT_EQ(takeAll(e.get()).size(), 1u);
        EXPECT_TRUE(e->endEncode());
    }
}

}  // namespace
