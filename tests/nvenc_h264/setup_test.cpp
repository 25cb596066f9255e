// Starting, changing and restarting an H.264 session, checked against what
// the NVENC stand-in recorded of the driver calls.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/platform_testing.h"
#include "session_fixture.h"

namespace h264test {
namespace {

// The configuration beginEncode sends: the preset's, with the encoder's own
// values on top. Every field not named here must keep the preset's value.
void applyEncoderValues(NV_ENC_CONFIG& c, const HwVideoEncoderConfig& cfg, int32_t ltrMax) {
    NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
    c.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID;
    c.gopLength = static_cast<uint32_t>(cfg.gopLength);
    h.level = 0;
    h.idrPeriod = static_cast<uint32_t>(cfg.gopLength);
    c.frameIntervalP = 1;
    c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    c.rcParams.averageBitRate = static_cast<uint32_t>(cfg.targetBitrate);
    c.rcParams.maxBitRate = static_cast<uint32_t>(cfg.maxBitrate);
    c.mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;
    c.rcParams.vbvBufferSize = 0;
    c.rcParams.vbvInitialDelay = 0;
    c.rcParams.enableAQ = 1;
    c.rcParams.aqStrength = 1;
    h.numRefL1 = NV_ENC_NUM_REF_FRAMES_1;
    h.adaptiveTransformMode = NV_ENC_H264_ADAPTIVE_TRANSFORM_ENABLE;
    h.fmoMode = NV_ENC_H264_FMO_DISABLE;
    h.outputAUD = 0;
    h.outputBufferingPeriodSEI = 0;
    h.outputFramePackingSEI = 0;
    h.outputPictureTimingSEI = 0;
    h.outputRecoveryPointSEI = 0;
    h.repeatSPSPPS = 1;
    h.disableSPSPPS = 0;
    h.maxNumRefFrames = static_cast<uint32_t>(cfg.maxRefFrames + 1);
    const int32_t activeRefs = cfg.activeRefs;
    std::memcpy(&h.numRefL0, &activeRefs, sizeof activeRefs);
    h.ltrNumFrames = std::min(h.maxNumRefFrames, static_cast<uint32_t>(ltrMax));
    h.enableLTR = 1;
    h.ltrTrustMode = 0;
    h.enableVFR = 0;
    c.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
    h.bdirectMode = NV_ENC_H264_BDIRECT_MODE_TEMPORAL;
    h.entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC;
    h.h264VUIParameters.videoSignalTypePresentFlag = 1;
    h.h264VUIParameters.colourDescriptionPresentFlag = 1;
    h.h264VUIParameters.videoFormat = 5;
    h.h264VUIParameters.colourPrimaries = 5;
    h.h264VUIParameters.transferCharacteristics = 5;
    h.h264VUIParameters.colourMatrix = 5;
    h.h264VUIParameters.videoFullRangeFlag = 0;
    h.sliceMode = 3;
    h.sliceModeData = 1;
}

using H264SetupTest = SessionTest;

TEST_F(H264SetupTest, BeginEncodeSendsPresetWithEncoderValues) {
    HwVideoEncoderConfig c = makeConfig(1918, 1078);
    c.maxRefFrames = 2;
    configure(c);
    ASSERT_TRUE(session->beginEncode(true));
    EXPECT_STREQ(session->getLastError(), "no error");

    ASSERT_EQ(sim().presetCount(), 1);
    HwSimNvencPresetRecord preset;
    sim().presetRecord(0, &preset);
    EXPECT_TRUE(preset.codec == NV_ENC_CODEC_H264_GUID);
    EXPECT_TRUE(preset.preset == NV_ENC_PRESET_LOW_LATENCY_HQ_GUID);
    EXPECT_EQ(preset.presetVersion, 0xF1040009u);
    EXPECT_EQ(preset.configVersion, 0xF1070009u);

    // Caps asked in order: the four size limits, then the long-term frames.
    const int expectedCaps[] = {NV_ENC_CAPS_WIDTH_MIN, NV_ENC_CAPS_HEIGHT_MIN, NV_ENC_CAPS_WIDTH_MAX,
                                NV_ENC_CAPS_HEIGHT_MAX, NV_ENC_CAPS_NUM_MAX_LTR_FRAMES};
    ASSERT_EQ(sim().capsCount(), 5);
    for (int i = 0; i < 5; ++i) {
        HwSimNvencCapsRecord caps;
        sim().capsRecord(i, &caps);
        EXPECT_EQ(static_cast<int>(caps.params.capsToQuery), expectedCaps[i]) << i;
        EXPECT_EQ(caps.params.version, 0x71010009u);
    }

    const HwSimNvencInitRecord init = lastInit();
    ASSERT_EQ(init.status, NV_ENC_SUCCESS);
    EXPECT_EQ(init.params.version, 0xF1050009u);
    EXPECT_TRUE(init.params.encodeGUID == NV_ENC_CODEC_H264_GUID);
    EXPECT_TRUE(init.params.presetGUID == NV_ENC_PRESET_LOW_LATENCY_HQ_GUID);
    EXPECT_EQ(init.params.encodeWidth, 1918u);
    EXPECT_EQ(init.params.encodeHeight, 1078u);
    EXPECT_EQ(init.params.darWidth, 1918u);
    EXPECT_EQ(init.params.darHeight, 1078u);
    EXPECT_EQ(init.params.frameRateNum, 30u);
    EXPECT_EQ(init.params.frameRateDen, 1u);
    EXPECT_EQ(init.params.enableEncodeAsync, 0u);
    EXPECT_EQ(init.params.enablePTD, 1u);
    EXPECT_EQ(init.params.maxEncodeWidth, 1920u);
    EXPECT_EQ(init.params.maxEncodeHeight, 1088u);
    ASSERT_TRUE(init.hasConfig);

    // The whole configuration: the preset's sentinels survive wherever the
    // encoder sets nothing.
    NV_ENC_CONFIG expected;
    std::memset(&expected, 0, sizeof expected);
    ASSERT_EQ(sim().presetConfig(&NV_ENC_CODEC_H264_GUID, &NV_ENC_PRESET_LOW_LATENCY_HQ_GUID, &expected), 0);
    applyEncoderValues(expected, c, 8);
    EXPECT_EQ(0, std::memcmp(&init.config, &expected, sizeof expected)) << "configuration differs from the preset";

    // bFrames + 2 pairs at the configured size.
    int inputs = 0, bitstreams = 0;
    for (int i = 0; i < sim().bufferCount(); ++i) {
        HwSimNvencBufferRecord buffer;
        sim().bufferRecord(i, &buffer);
        if (buffer.size == 0) {
            ++inputs;
            EXPECT_EQ(buffer.width, 1918u);
            EXPECT_EQ(buffer.height, 1078u);
            EXPECT_EQ(buffer.bufferFmt, NV_ENC_BUFFER_FORMAT_NV12);
        } else {
            ++bitstreams;
            EXPECT_EQ(buffer.size, 0x200000u);
        }
        EXPECT_EQ(buffer.memoryHeap, NV_ENC_MEMORY_HEAP_SYSMEM_CACHED);
    }
    EXPECT_EQ(inputs, 2);
    EXPECT_EQ(bitstreams, 2);
}

// A failed preset fetch starts from a zeroed, versioned configuration, not
// from what an earlier run left.
TEST_F(H264SetupTest, FailedPresetStartsFromZeroedConfiguration) {
    ASSERT_TRUE(session->beginEncode(true));
    sim().failCall("nvEncGetEncodePresetConfig", 1, NV_ENC_ERR_INVALID_PARAM);
    platform::testing::CapturedLog log;
    ASSERT_TRUE(session->restartEncode(true));
    EXPECT_TRUE(log.contains("nvEncGetEncodePresetConfig failed")) << log.text();
    NV_ENC_CONFIG expected;
    std::memset(&expected, 0, sizeof expected);
    expected.version = NV_ENC_CONFIG_VER;
    applyEncoderValues(expected, config, 8);
    const HwSimNvencInitRecord init = lastInit();
    EXPECT_EQ(0, std::memcmp(&init.config, &expected, sizeof expected));
}

// getPresetConfig copies the driver's configuration of a preset it knows and
// leaves the caller's configuration alone for one it does not.
TEST_F(H264SetupTest, PresetFetch) {
    ASSERT_TRUE(session->beginEncode(true));
    NV_ENC_CONFIG out;
    std::memset(&out, 0x5A, sizeof out);
    const NV_ENC_CONFIG before = out;
    const GUID unknown = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_FALSE(session->getPresetConfig(unknown, &out));
    EXPECT_EQ(0, std::memcmp(&out, &before, sizeof out));

    ASSERT_TRUE(session->getPresetConfig(NV_ENC_PRESET_LOW_LATENCY_HQ_GUID, &out));
    NV_ENC_CONFIG expected;
    std::memset(&expected, 0, sizeof expected);
    ASSERT_EQ(sim().presetConfig(&NV_ENC_CODEC_H264_GUID, &NV_ENC_PRESET_LOW_LATENCY_HQ_GUID, &expected), 0);
    EXPECT_EQ(0, std::memcmp(&out, &expected, sizeof out));
}

struct SizeCase {
    const char* name;
    int width, height;
    int minWidth, minHeight, maxWidth, maxHeight;
    bool accepted;
};

const SizeCase kSizeCases[] = {
    {"inside", 1280, 720, 33, 17, 4096, 4096, true},
    {"width_over_max_after_rounding", 1921, 1080, 33, 17, 1920, 1088, false},
    {"height_rounded_to_max", 1920, 1080, 33, 17, 1920, 1088, true},
    {"width_at_max", 1920, 1088, 33, 17, 1920, 1088, true},
    {"height_over_max", 1920, 1089, 33, 17, 1920, 1088, false},
    {"width_below_min_though_rounded_above", 40, 64, 41, 17, 4096, 4096, false},
    {"height_below_min", 64, 16, 33, 17, 4096, 4096, false},
    {"at_minimum", 33, 17, 33, 17, 4096, 4096, true},
    {"negative_width", -16, 64, 33, 17, 4096, 4096, false},
};

class H264SizeTest : public SessionTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(H264SizeTest, ChecksTheGpuLimits) {
    const SizeCase& c = GetParam();
    sim().setCaps(&NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_WIDTH_MIN, c.minWidth);
    sim().setCaps(&NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_HEIGHT_MIN, c.minHeight);
    sim().setCaps(&NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_WIDTH_MAX, c.maxWidth);
    sim().setCaps(&NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_HEIGHT_MAX, c.maxHeight);
    configure(makeConfig(c.width, c.height));
    session->m_lastError = HW_NVENC_QUEUE_FULL;  // a refusal leaves the stored code alone
    ::testing::internal::CaptureStdout();
    const bool result = session->beginEncode(true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.accepted);
    if (c.accepted) {
        EXPECT_EQ(sim().liveCounts().sessions, 1);
    } else {
        EXPECT_NE(out.find("do not support resolution!\n"), std::string::npos) << out;
        EXPECT_EQ(session->m_lastError, HW_NVENC_QUEUE_FULL);
        // The session opened for the check is ended again.
        EXPECT_EQ(sim().liveCounts().sessions, 0);
        EXPECT_EQ(session->m_hEncoder, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, H264SizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// Each failing capability query has its own message, and ends the session.
TEST_F(H264SetupTest, FailedCapsQueriesEndTheSession) {
    const char* const messages[] = {"queryEncodeCaps minwidth error!\n", "queryEncodeCaps minheight error!\n",
                                    "queryEncodeCaps maxwidth error!\n", "queryEncodeCaps maxheight error!\n",
                                    "queryEncodeCaps maxltrnum error!\n"};
    for (int i = 0; i < 5; ++i) {
        sim().failCall("nvEncGetEncodeCaps", i + 1, NV_ENC_ERR_UNSUPPORTED_PARAM);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(session->beginEncode(true)) << i;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(messages[i]), std::string::npos) << out;
        EXPECT_EQ(sim().liveCounts().sessions, 0) << i;
        sim().clearFailures();
    }
    EXPECT_EQ(sim().initCount(), 0);
    EXPECT_TRUE(session->beginEncode(true));
}

TEST_F(H264SetupTest, FailedOpenReportsAndLeavesNoHandle) {
    sim().failCall("nvEncOpenEncodeSessionEx", 1, NV_ENC_ERR_OUT_OF_MEMORY);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(session->beginEncode(true));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("nvEncOpenEncodeSessionEx failed!\n"), std::string::npos);
    EXPECT_EQ(session->m_hEncoder, nullptr);
}

// A second beginEncode on a running session is refused: the running session
// keeps its handle and goes on encoding.
TEST_F(H264SetupTest, SecondBeginEncodeIsRefused) {
    ASSERT_TRUE(session->beginEncode(true));
    void* const running = session->m_hEncoder;
    platform::testing::CapturedLog log;
    EXPECT_FALSE(session->beginEncode(true));
    EXPECT_TRUE(log.contains("already running")) << log.text();
    EXPECT_EQ(session->m_hEncoder, running);
    EXPECT_EQ(sim().liveCounts().sessions, 1);
    EXPECT_EQ(sim().openCount(), 1);
    EXPECT_TRUE(submit(0, 0));
    EXPECT_EQ(drain().size(), 1u);
}

// A failed initialisation or buffer creation ends the session it opened, so
// a retry does not leak it.
TEST_F(H264SetupTest, FailedStartRollsBack) {
    sim().failCall("nvEncInitializeEncoder", 1, NV_ENC_ERR_INVALID_PARAM);
    EXPECT_FALSE(session->beginEncode(true));
    EXPECT_STREQ(session->getLastError(), "initialize NVidia video encoder failed!");
    EXPECT_EQ(sim().liveCounts().sessions, 0);

    sim().failCall("nvEncCreateBitstreamBuffer", 2, NV_ENC_ERR_OUT_OF_MEMORY);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(session->beginEncode(true));
    ::testing::internal::GetCapturedStdout();
    EXPECT_STREQ(session->getLastError(), "initialize buffer pool failed!");
    HwSimNvencLive live = sim().liveCounts();
    EXPECT_EQ(live.sessions, 0);
    EXPECT_EQ(live.inputBuffers + live.bitstreamBuffers, 0);

    EXPECT_TRUE(session->beginEncode(true));
    EXPECT_EQ(sim().liveCounts().sessions, 1);
}

struct RateCase {
    int rateControl;
    NV_ENC_PARAMS_RC_MODE mode;
};

class H264RateControlTest : public SessionTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(H264RateControlTest, MapsTheMode) {
    HwVideoEncoderConfig c = makeConfig();
    c.rateControl = GetParam().rateControl;
    configure(c);
    ASSERT_TRUE(session->beginEncode(true));
    EXPECT_EQ(lastInit().config.rcParams.rateControlMode, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Table, H264RateControlTest,
                         ::testing::Values(RateCase{-1, NV_ENC_PARAMS_RC_CBR}, RateCase{0, NV_ENC_PARAMS_RC_CONSTQP},
                                           RateCase{1, NV_ENC_PARAMS_RC_VBR}, RateCase{2, NV_ENC_PARAMS_RC_CBR},
                                           RateCase{3, NV_ENC_PARAMS_RC_CBR}, RateCase{4, NV_ENC_PARAMS_RC_CBR_HQ},
                                           RateCase{5, NV_ENC_PARAMS_RC_CBR_LOWDELAY_HQ},
                                           RateCase{6, NV_ENC_PARAMS_RC_VBR_HQ}, RateCase{7, NV_ENC_PARAMS_RC_CBR},
                                           RateCase{INT_MIN, NV_ENC_PARAMS_RC_CBR}));

struct LtrCase {
    const char* name;
    int maxRefFrames, activeRefs, ltrCap;
    uint32_t maxNumRefFrames, ltrNumFrames, enableLTR;
    int numRefL0;
    uint32_t historyBound, slots;
};

const LtrCase kLtrCases[] = {
    {"probe_values", 8, 1, 8, 9, 8, 1, 1, 8, 8},
    {"two_refs", 2, 3, 8, 3, 3, 1, 3, 2, 2},
    {"no_refs", 0, 0, 8, 1, 1, 1, 1, 1, 1},
    {"negative_refs", -5, -1, 8, 1, 1, 1, -1, 1, 1},
    {"more_refs_than_ltr", 20, 1, 8, 21, 8, 1, 1, 8, 8},
    {"small_ltr_cap", 5, 1, 3, 6, 3, 1, 1, 3, 3},
    // The sum wraps to a negative count: one reference frame, so one slot,
    // not the eight the history could hold.
    {"max_refs_wraps", INT_MAX, 1, 8, 1, 1, 1, 1, 8, 1},
    // No long-term references on this GPU: none asked for.
    {"no_ltr_support", 8, 1, 0, 9, 0, 0, 1, 1, 1},
};

class H264LtrLimitTest : public SessionTest, public ::testing::WithParamInterface<LtrCase> {};

TEST_P(H264LtrLimitTest, SetsReferenceLimits) {
    const LtrCase& c = GetParam();
    sim().setCaps(&NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_NUM_MAX_LTR_FRAMES, c.ltrCap);
    HwVideoEncoderConfig cfg = makeConfig();
    cfg.maxRefFrames = c.maxRefFrames;
    cfg.activeRefs = c.activeRefs;
    configure(cfg);
    ASSERT_TRUE(session->beginEncode(true));
    const NV_ENC_CONFIG_H264& h = lastInit().config.encodeCodecConfig.h264Config;
    EXPECT_EQ(h.maxNumRefFrames, c.maxNumRefFrames);
    EXPECT_EQ(h.ltrNumFrames, c.ltrNumFrames);
    EXPECT_EQ(h.enableLTR, c.enableLTR);
    int32_t numRefL0 = 0;
    std::memcpy(&numRefL0, &h.numRefL0, sizeof numRefL0);  // may hold a value outside the enumeration
    EXPECT_EQ(numRefL0, c.numRefL0);
    EXPECT_EQ(h.ltrTrustMode, 0u);
    EXPECT_EQ(session->m_historyBound, c.historyBound);
    EXPECT_EQ(session->m_ltrSlots, c.slots);
    EXPECT_EQ(session->m_refLimit, static_cast<int32_t>(c.slots));
    EXPECT_EQ(session->m_refDistance, 1);

    // Pictures use long-term references exactly when the session has them.
    ASSERT_TRUE(submit(0, 0));
    const NV_ENC_PIC_PARAMS_H264& pic = lastPicture().params.codecPicParams.h264PicParams;
    EXPECT_EQ(pic.ltrMarkFrame, c.enableLTR);
    EXPECT_EQ(pic.ltrUseFrames, c.enableLTR);
    drain();
}

INSTANTIATE_TEST_SUITE_P(Table, H264LtrLimitTest, ::testing::ValuesIn(kLtrCases),
                         [](const ::testing::TestParamInfo<LtrCase>& info) { return info.param.name; });

// The option string reaches the driver; a field without NUL is cut at its end.
TEST_F(H264SetupTest, OptionsReachTheDriver) {
    HwVideoEncoderConfig c = makeConfig();
    std::strcpy(c.options, "profile=main:sar=16/9:qp=30:Profile=x:ref=4");
    configure(c);
    platform::testing::CapturedLog log;
    ASSERT_TRUE(session->beginEncode(true));
    EXPECT_EQ(log.text(), "Unknown option: Profile.\n");
    const HwSimNvencInitRecord init = lastInit();
    // "ref" changes the driver's reference count, not the long-term slots.
    EXPECT_EQ(init.config.encodeCodecConfig.h264Config.maxNumRefFrames, 4u);
    EXPECT_EQ(session->m_ltrSlots, 8u);
    EXPECT_EQ(session->m_refLimit, 8);
    EXPECT_TRUE(init.config.profileGUID == NV_ENC_H264_PROFILE_MAIN_GUID);
    EXPECT_EQ(init.config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CONSTQP);
    EXPECT_EQ(init.config.rcParams.constQP.qpIntra, 30u);
    EXPECT_EQ(init.params.darWidth, 16u);
    EXPECT_EQ(init.params.darHeight, 9u);
    EXPECT_EQ(init.params.encodeWidth, 320u);

    std::memset(c.options, 'x', sizeof c.options);
    configure(c);
    log.clear();
    ASSERT_TRUE(session->restartEncode(true));
    EXPECT_EQ(log.text(), "Unknown option: " + std::string(255, 'x') + ".\n");
}

// Input buffers created since the stand-in's buffer record `from`.
int countPairs(int from) {
    int inputs = 0;
    for (int i = from; i < NvencSimControl::get().bufferCount(); ++i) {
        HwSimNvencBufferRecord buffer;
        NvencSimControl::get().bufferRecord(i, &buffer);
        if (buffer.size == 0 && buffer.status == NV_ENC_SUCCESS) ++inputs;
    }
    return inputs;
}

// More B-frames asked by the option string than by the record: enough pairs
// for the pictures the driver holds back. No more pairs than can be in use at
// once (the 16-picture queue limit) are created.
TEST_F(H264SetupTest, BufferPairsFollowTheEffectiveBFrames) {
    struct Case {
        int bFrames;
        const char* options;
        int pairs;
    };
    // The stand-in's H.264 encoder takes at most 4 B-frames; a negative count
    // in the record counts as 0, and the option's count is held to the
    // capability and to the pair limit (14 B-frames and their anchor).
    const Case cases[] = {{0, "", 2},           {1, "", 3},         {0, "bframes=2", 4}, {3, "bframes=1", 5},
                          {-2, "", 2},          {INT_MIN, "", 2},   {0, "bframes=4", 6}, {0, "bframes=20", 6},
                          {0, "bframes=1000", 6}, {14, "", 16},     {INT_MAX, "", 16}};
    for (const Case& c : cases) {
        const int from = sim().bufferCount();
        HwVideoEncoderConfig cfg = makeConfig();
        cfg.bFrames = c.bFrames;
        std::strcpy(cfg.options, c.options);
        configure(cfg);
        ASSERT_TRUE(session->beginEncode(true)) << c.options;
        EXPECT_EQ(countPairs(from), c.pairs) << c.bFrames << " " << c.options;
        EXPECT_EQ(session->m_pairCount, c.pairs);
        EXPECT_LE(session->m_encodeConfig->frameIntervalP - 1, 4);
        session->reset();
    }
    // A GPU that takes more B-frames than the pairs can hold gets the pair
    // limit; every held picture comes out at the end of the stream.
    sim().setCaps(&NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_NUM_MAX_BFRAMES, 32);
    HwVideoEncoderConfig cfg = makeConfig();
    std::strcpy(cfg.options, "bframes=20");
    configure(cfg);
    ASSERT_TRUE(session->beginEncode(true));
    EXPECT_EQ(session->m_encodeConfig->frameIntervalP, 15);
    EXPECT_EQ(session->m_pairCount, 16);
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(submit(i, 33u * i)) << i;
    ASSERT_TRUE(submit(15, 33u * 15, HW_FRAME_FLAG_END_OF_STREAM));
    EXPECT_EQ(drain().size(), 16u);
}

TEST_F(H264SetupTest, ReconfigureBitRateKeepsBuffers) {
    ASSERT_TRUE(session->beginEncode(true));
    const int buffers = sim().bufferCount();
    ASSERT_TRUE(session->reconfigure(320, 240, 2500, 25));
    ASSERT_EQ(sim().reconfigureCount(), 1);
    HwSimNvencInitRecord r;
    sim().reconfigureRecord(0, &r);
    EXPECT_EQ(r.reconfigureVersion, 0xF1010009u);
    EXPECT_EQ(r.resetEncoder, 0);
    EXPECT_EQ(r.forceIDR, 0);
    EXPECT_EQ(r.params.frameRateNum, 25u);
    EXPECT_EQ(r.params.frameRateDen, 1u);
    EXPECT_EQ(r.params.maxEncodeWidth, 320u);
    EXPECT_EQ(r.config.rcParams.averageBitRate, 2500000u);
    EXPECT_EQ(r.config.rcParams.maxBitRate, 2500000u);
    EXPECT_EQ(r.config.rcParams.vbvBufferSize, 0u);
    EXPECT_EQ(r.config.rcParams.vbvInitialDelay, 0u);
    EXPECT_EQ(r.config.rcParams.enableMaxQP, 0u);
    EXPECT_EQ(r.config.rcParams.maxQP.qpInterP, 51u);
    EXPECT_EQ(r.config.rcParams.maxQP.qpInterB, 51u);
    EXPECT_EQ(r.config.rcParams.maxQP.qpIntra, 45u);
    EXPECT_EQ(sim().bufferCount(), buffers);
    EXPECT_EQ(session->m_encodeConfig->rcParams.averageBitRate, 2500000u);
    EXPECT_EQ(session->m_initParams.frameRateNum, 25u);
    EXPECT_EQ(session->m_initParams.encodeConfig, session->m_encodeConfig);

    // The product in kbit/s is taken in 64 bits and held to the 32-bit field.
    const struct {
        int kbps;
        uint32_t bitRate;
    } rates[] = {{4294967, 4294967000u}, {4294968, 0xFFFFFFFFu}, {5000000, 0xFFFFFFFFu}, {INT_MAX, 0xFFFFFFFFu}};
    for (const auto& r : rates) {
        ASSERT_TRUE(session->reconfigure(320, 240, r.kbps, 25)) << r.kbps;
        EXPECT_EQ(session->m_encodeConfig->rcParams.averageBitRate, r.bitRate) << r.kbps;
        EXPECT_EQ(session->m_encodeConfig->rcParams.maxBitRate, r.bitRate) << r.kbps;
    }
}

// Sizes, bit rates and frame rates of 0 or below are refused before the
// driver is asked; so is a size beyond the session's maximum encode size.
// Nothing of the running session changes.
TEST_F(H264SetupTest, ReconfigureRefusesValuesTheSessionCannotTake) {
    ASSERT_TRUE(session->beginEncode(true));
    ASSERT_TRUE(submit(0, 0));
    const NV_ENC_CONFIG configBefore = *session->m_encodeConfig;
    const NV_ENC_INITIALIZE_PARAMS paramsBefore = session->m_initParams;
    const size_t timestamps = session->m_timestamps.size();
    const size_t history = session->m_history.size();
    const int buffers = sim().bufferCount();
    const struct {
        int width, height, kbps, fps;
    } cases[] = {{320, 240, 0, 30},  {320, 240, -1000, 30}, {320, 240, INT_MIN, 30}, {320, 240, 1000, 0},
                 {320, 240, 1000, -30}, {0, 240, 1000, 30}, {320, -240, 1000, 30},  {336, 240, 1000, 30},
                 {320, 256, 1000, 30}, {1920, 1080, 1000, 30}};
    for (const auto& c : cases) {
        EXPECT_FALSE(session->reconfigure(c.width, c.height, c.kbps, c.fps))
            << c.width << "x" << c.height << " " << c.kbps << " " << c.fps;
    }
    EXPECT_EQ(sim().reconfigureCount(), 0);
    EXPECT_EQ(sim().bufferCount(), buffers);
    EXPECT_EQ(0, std::memcmp(&configBefore, session->m_encodeConfig, sizeof configBefore));
    EXPECT_EQ(0, std::memcmp(&paramsBefore, &session->m_initParams, sizeof paramsBefore));
    EXPECT_EQ(session->m_timestamps.size(), timestamps);
    EXPECT_EQ(session->m_history.size(), history);
    EXPECT_TRUE(submit(1, 33));
    EXPECT_EQ(drain().size(), 2u);
}

// Decoding times follow the frame rate of the last reconfigure.
TEST_F(H264SetupTest, DecodingTimesFollowTheReconfiguredRate) {
    ASSERT_TRUE(session->beginEncode(true));
    ASSERT_TRUE(session->reconfigure(320, 240, 1000, 10));
    session->m_lastDts = 0;
    session->m_lastPts = 0;
    // One picture at pts 1000 with nothing before it: dts = pts - step.
    ASSERT_TRUE(submit(0, 1000));
    const std::vector<HwEncodedOutputFrame> out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dts, 1000u - 100u);
}

// A refused reconfiguration leaves the running parameters as they were.
TEST_F(H264SetupTest, RefusedReconfigureKeepsOldParameters) {
    ASSERT_TRUE(session->beginEncode(true));
    const NV_ENC_CONFIG configBefore = *session->m_encodeConfig;
    const NV_ENC_INITIALIZE_PARAMS paramsBefore = session->m_initParams;
    sim().failCall("nvEncReconfigureEncoder", 1, NV_ENC_ERR_UNSUPPORTED_PARAM);
    EXPECT_FALSE(session->reconfigure(320, 240, 99, 60));
    EXPECT_EQ(0, std::memcmp(&configBefore, session->m_encodeConfig, sizeof configBefore));
    EXPECT_EQ(0, std::memcmp(&paramsBefore, &session->m_initParams, sizeof paramsBefore));
    EXPECT_STREQ(session->getLastError(), "no error");
    // The session goes on.
    EXPECT_TRUE(submit(0, 0));
    EXPECT_EQ(drain().size(), 1u);
}

// A new size re-creates the pairs at that size (no setConfig needed) and
// takes the parameter sets again; frames of the new size are accepted, others
// refused with a reason. A restart goes back to the configured size.
TEST_F(H264SetupTest, ReconfigureSizeThenRestart) {
    configure(makeConfig(640, 480));
    ASSERT_TRUE(session->beginEncode(true));
    ASSERT_TRUE(submit(0, 0));
    drain();
    const int buffers = sim().bufferCount();
    ASSERT_TRUE(session->reconfigure(320, 240, 1000, 30));
    EXPECT_EQ(sim().bufferCount(), buffers + 4);
    HwSimNvencBufferRecord created;
    sim().bufferRecord(buffers, &created);
    EXPECT_EQ(created.width, 320u);
    EXPECT_EQ(created.height, 240u);
    EXPECT_TRUE(session->m_needHeaders);
    HwSimNvencInitRecord r;
    sim().reconfigureRecord(0, &r);
    EXPECT_EQ(r.params.encodeWidth, 320u);
    EXPECT_EQ(r.params.darHeight, 240u);
    EXPECT_EQ(r.params.maxEncodeWidth, 640u);
    EXPECT_EQ(session->m_initParams.encodeWidth, 320u);
    for (int i = 1; i < 4; ++i) ASSERT_TRUE(submitSized(320, 240, i, 33u * i)) << i;
    EXPECT_EQ(drain().size(), 3u);
    EXPECT_FALSE(submitSized(640, 480, 4, 132));
    EXPECT_STREQ(session->getLastError(), "encode failed!");

    // A failing re-creation refuses and keeps the session as it was: its
    // size, its pairs and its times.
    ASSERT_TRUE(submitSized(320, 240, 5, 165));
    const size_t history = session->m_history.size();
    const size_t freePairs = session->m_freeInputs.size();
    sim().failCall("nvEncCreateInputBuffer", 2, NV_ENC_ERR_OUT_OF_MEMORY);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(session->reconfigure(160, 120, 1000, 30));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(session->m_initParams.encodeWidth, 320u);
    EXPECT_EQ(sim().reconfigureCount(), 1);
    EXPECT_EQ(session->m_freeInputs.size(), freePairs);
    EXPECT_EQ(session->m_history.size(), history);
    EXPECT_EQ(session->liveBufferCount(), 2u * static_cast<size_t>(session->m_pairCount));
    // So does the driver's refusal of a smaller size.
    sim().failCall("nvEncReconfigureEncoder", 1, NV_ENC_ERR_UNSUPPORTED_PARAM);
    EXPECT_FALSE(session->reconfigure(160, 120, 1000, 30));
    EXPECT_EQ(session->m_initParams.encodeWidth, 320u);
    EXPECT_EQ(session->m_history.size(), history);
    EXPECT_EQ(session->liveBufferCount(), 2u * static_cast<size_t>(session->m_pairCount));
    EXPECT_TRUE(submitSized(320, 240, 6, 198));
    EXPECT_EQ(drain().size(), 2u);
    // Growing beyond the maximum encode size of the start is refused.
    const int calls = sim().callCount("nvEncReconfigureEncoder");
    EXPECT_FALSE(session->reconfigure(1280, 720, 1000, 30));
    EXPECT_EQ(sim().callCount("nvEncReconfigureEncoder"), calls);

    ASSERT_TRUE(session->restartEncode(true));
    EXPECT_EQ(lastInit().params.encodeWidth, 640u);
    EXPECT_TRUE(submit(7, 231));
    EXPECT_EQ(drain().size(), 1u);
}

// After a size change the SPS and PPS of the old size are no longer handed
// out; the new ones come from the first output of the new size.
TEST_F(H264SetupTest, ParameterSetsFollowASizeChange) {
    configure(makeConfig(640, 480));
    ASSERT_TRUE(session->beginEncode(true));
    ASSERT_TRUE(submit(0, 0));
    drain();
    unsigned char sps[1024], pps[128];
    ASSERT_GT(session->getSps(sps), 0u);
    ASSERT_GT(session->getPps(pps), 0u);
    ASSERT_TRUE(session->reconfigure(320, 240, 1000, 30));
    EXPECT_EQ(session->getSps(sps), 0u);
    EXPECT_EQ(session->getPps(pps), 0u);
    ASSERT_TRUE(submitSized(320, 240, 1, 33));
    drain();
    const uint32_t spsSize = session->getSps(sps);
    ASSERT_GT(spsSize, 5u);
    EXPECT_GT(session->getPps(pps), 0u);
    EXPECT_NE(std::string(reinterpret_cast<char*>(sps) + 5, spsSize - 5).find("w=320 h=240"), std::string::npos);
}

}  // namespace
}  // namespace h264test
