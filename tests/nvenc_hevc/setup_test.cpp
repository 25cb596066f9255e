// HEVC session setup: the configuration the driver is initialised with, the
// ring, each failure of beginEncode with its result, line and last-error code,
// the asynchronous mode where the driver has it, and the parameter-set capture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hevc_fixture.h"
#include "platform/platform_testing.h"

namespace hevctest {
namespace {

TEST_F(HevcTest, BeginEncodeInitialisesTheDriverSynchronouslyOnLinux) {
#if defined(_WIN32)
    sim().setAsyncSupport(0);  // the stand-in answers as the Linux driver
#endif
    begin();
    const HwSimNvencInitRecord init = lastInit();
    EXPECT_EQ(init.params.version, nvenc::kInitParamsVersion);
    EXPECT_TRUE(init.params.encodeGUID == NV_ENC_CODEC_HEVC_GUID);
    EXPECT_TRUE(init.params.presetGUID == NV_ENC_PRESET_LOW_LATENCY_HP_GUID);
    EXPECT_EQ(init.params.encodeWidth, 320u);
    EXPECT_EQ(init.params.darHeight, 240u);
    EXPECT_EQ(init.params.frameRateNum, 30u);
    EXPECT_EQ(init.params.frameRateDen, 1u);
    EXPECT_EQ(init.params.enableEncodeAsync, 0u);  // the stand-in answers caps 30 with 0
    EXPECT_EQ(init.params.enablePTD, 1u);
    EXPECT_EQ(init.params.enableWeightedPrediction, 1u);
    EXPECT_EQ(init.params.maxEncodeWidth, 320u);
    EXPECT_EQ(init.params.maxEncodeHeight, 256u);  // 240 rounded up to 32
    ASSERT_TRUE(init.hasConfig);
    const NV_ENC_CONFIG& c = init.config;
    const NV_ENC_CONFIG_HEVC& hevc = c.encodeCodecConfig.hevcConfig;
    EXPECT_TRUE(c.profileGUID == NV_ENC_HEVC_PROFILE_MAIN_GUID);
    EXPECT_EQ(c.gopLength, 60u);
    EXPECT_EQ(c.frameIntervalP, 1);
    EXPECT_EQ(c.mvPrecision, NV_ENC_MV_PRECISION_QUARTER_PEL);
    EXPECT_EQ(c.frameFieldMode, NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME);
    EXPECT_EQ(c.rcParams.averageBitRate, 1000000u);
    EXPECT_EQ(c.rcParams.maxBitRate, 1200000u);
    EXPECT_EQ(c.rcParams.vbvBufferSize, 0u);
    EXPECT_EQ(c.rcParams.enableAQ, 1u);
    EXPECT_EQ(hevc.level, static_cast<uint32_t>(NV_ENC_LEVEL_HEVC_62));
    EXPECT_EQ(hevc.idrPeriod, 60u);
    EXPECT_EQ(hevc.repeatSPSPPS, 1u);
    EXPECT_EQ(hevc.disableSPSPPS, 0u);
    EXPECT_EQ(hevc.outputAUD, 0u);
    EXPECT_EQ(hevc.chromaFormatIDC, 1u);
    EXPECT_EQ(hevc.sliceMode, 3u);
    EXPECT_EQ(hevc.sliceModeData, 1u);
    EXPECT_EQ(hevc.minCUSize, NV_ENC_HEVC_CUSIZE_8x8);
    EXPECT_EQ(hevc.maxCUSize, NV_ENC_HEVC_CUSIZE_64x64);
    EXPECT_EQ(hevc.enableLTR, 0u);
    EXPECT_EQ(hevc.numRefL0, NV_ENC_NUM_REF_FRAMES_1);
    EXPECT_EQ(hevc.hevcVUIParameters.colourPrimaries, 1u);
    EXPECT_EQ(hevc.hevcVUIParameters.transferCharacteristics, 13u);
    EXPECT_EQ(hevc.hevcVUIParameters.videoFullRangeFlag, 0u);

    // Eight sets at the configured size, no events, a running output thread.
    EXPECT_EQ(session->m_bufferSets.size(), 8u);
    EXPECT_EQ(session->m_ringSize, 7u);
    EXPECT_EQ(sim().liveCounts().inputBuffers, 8);
    EXPECT_EQ(sim().liveCounts().bitstreamBuffers, 8);
    EXPECT_EQ(sim().eventCount(), 0);
    for (int i = 0; i < sim().bufferCount(); ++i) {
        HwSimNvencBufferRecord b{};
        sim().bufferRecord(i, &b);
        EXPECT_EQ(b.memoryHeap, NV_ENC_MEMORY_HEAP_SYSMEM_CACHED);
        if (b.size == 0) {
            EXPECT_EQ(b.width * 1000 + b.height, 320u * 1000 + 240u);
        } else {
            EXPECT_EQ(b.size, 0x200000u);
        }
    }
    EXPECT_TRUE(session->m_outputThread.joinable());
    EXPECT_EQ(session->m_lastError, HW_NVENC_NO_ERROR);
}

TEST_F(HevcTest, ConfigurationTables) {
    struct RateRow {
        int rateControl;
        NV_ENC_PARAMS_RC_MODE mode;
    };
    const RateRow rates[] = {{0, NV_ENC_PARAMS_RC_CONSTQP}, {1, NV_ENC_PARAMS_RC_VBR},
                             {2, NV_ENC_PARAMS_RC_CBR},     {3, NV_ENC_PARAMS_RC_CBR},
                             {4, NV_ENC_PARAMS_RC_CBR_HQ},  {5, NV_ENC_PARAMS_RC_CBR_LOWDELAY_HQ},
                             {6, NV_ENC_PARAMS_RC_VBR_HQ},  {7, NV_ENC_PARAMS_RC_CBR},
                             {-1, NV_ENC_PARAMS_RC_CBR}};
    for (const RateRow& row : rates) {
        HwVideoEncoderConfig c = makeConfig();
        c.rateControl = row.rateControl;
        configure(c);
        ASSERT_TRUE(session->restartEncode(true)) << row.rateControl;
        EXPECT_EQ(lastInit().config.rcParams.rateControlMode, row.mode) << row.rateControl;
    }
    struct SizeRow {
        int width, height;
        uint32_t colourMatrix;
    };
    const SizeRow sizes[] = {{1280, 720, 1}, {1279, 576, 6}, {1279, 577, 1}, {320, 240, 6}};
    for (const SizeRow& row : sizes) {
        configure(makeConfig(row.width, row.height));
        ASSERT_TRUE(session->restartEncode(true)) << row.width << "x" << row.height;
        EXPECT_EQ(lastInit().config.encodeCodecConfig.hevcConfig.hevcVUIParameters.colourMatrix, row.colourMatrix)
            << row.width << "x" << row.height;
    }
    struct RefRow {
        int maxRefFrames;
        uint32_t dpb;
        int32_t limit;
    };
    const RefRow refs[] = {{0, 1, 1}, {-3, 1, 1}, {3, 3, 3}, {9, 4, 9}};
    for (const RefRow& row : refs) {
        HwVideoEncoderConfig c = makeConfig();
        c.maxRefFrames = row.maxRefFrames;
        configure(c);
        ASSERT_TRUE(session->restartEncode(true)) << row.maxRefFrames;
        EXPECT_EQ(lastInit().config.encodeCodecConfig.hevcConfig.maxNumRefFramesInDPB, row.dpb) << row.maxRefFrames;
        EXPECT_EQ(session->m_refLimit, row.limit) << row.maxRefFrames;
        EXPECT_EQ(session->m_refDistance, 1);
    }
}

TEST_F(HevcTest, SizeLimitsApplyAfterRoundingTo32) {
    sim().setCaps(nullptr, NV_ENC_CAPS_WIDTH_MAX, 1000);
    sim().setCaps(nullptr, NV_ENC_CAPS_HEIGHT_MAX, 600);
    struct Row {
        int width, height;
        bool accepted;
    };
    const Row rows[] = {{992, 576, true}, {993, 576, false}, {990, 600, false}, {33, 17, true}, {32, 17, false}};
    for (const Row& row : rows) {
        configure(makeConfig(row.width, row.height));
        ::testing::internal::CaptureStdout();
        const bool ok = session->restartEncode(true);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, row.accepted) << row.width << "x" << row.height;
        EXPECT_EQ(out.find("do not support resolution!\n") != std::string::npos, !row.accepted) << out;
        if (!row.accepted) {
            EXPECT_EQ(sim().liveCounts().sessions, 0);
            EXPECT_FALSE(session->m_outputThread.joinable());
        }
    }
}

// Every failure of beginEncode: its result, its line, its code, and nothing
// of the stand-in or the thread left behind.
TEST_F(HevcTest, EachBeginEncodeFailureLeavesNothingBehind) {
    struct Row {
        const char* name;
        std::function<void()> inject;
        const char* line;  // on standard output; null: none
        int32_t lastError;
    };
    const Row rows[] = {
        {"open", [] { sim().failCall("nvEncOpenEncodeSessionEx", 1, NV_ENC_ERR_OUT_OF_MEMORY); },
         "nvEncOpenEncodeSessionEx failed!\n", HW_NVENC_NO_ERROR},
        {"min width", [] { sim().failCaps(nullptr, NV_ENC_CAPS_WIDTH_MIN, NV_ENC_ERR_GENERIC); },
         "queryEncodeCaps minwidth error!\n", HW_NVENC_NO_ERROR},
        {"max height", [] { sim().failCaps(nullptr, NV_ENC_CAPS_HEIGHT_MAX, NV_ENC_ERR_GENERIC); },
         "queryEncodeCaps maxheight error!\n", HW_NVENC_NO_ERROR},
        {"invalidation query",
         [] { sim().failCaps(nullptr, NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION, NV_ENC_ERR_GENERIC); },
         "queryEncodeCaps refpicinvalidation error!\n", HW_NVENC_NO_ERROR},
        {"no invalidation", [] { sim().setCaps(nullptr, NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION, 0); }, nullptr,
         HW_NVENC_NO_ERROR},
        {"weighted prediction query",
         [] { sim().failCaps(nullptr, NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION, NV_ENC_ERR_GENERIC); },
         "queryEncodeCaps weightedprediction error!\n", HW_NVENC_NO_ERROR},
        {"initialise", [] { sim().failCall("nvEncInitializeEncoder", 1, NV_ENC_ERR_GENERIC); }, nullptr,
         HW_NVENC_INIT_FAILED},
        {"fifth input buffer", [] { sim().failCall("nvEncCreateInputBuffer", 5, NV_ENC_ERR_OUT_OF_MEMORY); },
         nullptr, HW_NVENC_BUFFER_POOL_INIT_FAILED},
        {"eighth bitstream buffer",
         [] { sim().failCall("nvEncCreateBitstreamBuffer", 8, NV_ENC_ERR_OUT_OF_MEMORY); }, nullptr,
         HW_NVENC_BUFFER_POOL_INIT_FAILED},
        {"third event registration",
         [] {
             sim().setAsyncSupport(1);
             sim().failCall("nvEncRegisterAsyncEvent", 3, NV_ENC_ERR_GENERIC);
         },
         nullptr, HW_NVENC_BUFFER_POOL_INIT_FAILED},
    };
    for (const Row& row : rows) {
        sim().reset();
        row.inject();
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(session->beginEncode(true)) << row.name;
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (row.line) {
            EXPECT_EQ(out, row.line) << row.name;
        } else {
            EXPECT_EQ(out, "") << row.name;
        }
        EXPECT_EQ(session->m_lastError, row.lastError) << row.name;
        const HwSimNvencLive live = sim().liveCounts();
        EXPECT_EQ(live.sessions + live.inputBuffers + live.bitstreamBuffers + live.registeredEvents, 0) << row.name;
        EXPECT_FALSE(session->m_outputThread.joinable()) << row.name;
        EXPECT_TRUE(session->m_bufferSets.empty()) << row.name;
        EXPECT_EQ(sim().violationCount(), 0) << row.name;
        session->m_lastError = HW_NVENC_NO_ERROR;
    }
    // After all that the session still starts.
    sim().reset();
    begin();
}

TEST_F(HevcTest, AsynchronousModeWhereTheDriverHasIt) {
    sim().setAsyncSupport(1);
    begin();
    EXPECT_EQ(lastInit().params.enableEncodeAsync, 1u);
    // One event per set, then the ring's flush event.
    ASSERT_EQ(sim().eventCount(), 9);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(submit(i, 1000 + 33u * i, 0, 100u + i));
    for (int i = 0; i < 5; ++i) {
        const HwSimNvencPictureRecord p = picture(i);
        EXPECT_NE(p.params.completionEvent, nullptr);
        HwSimNvencEventRecord e{};
        sim().eventRecord(i, &e);
        EXPECT_EQ(p.params.completionEvent, e.params.completionEvent);
    }
    const std::vector<HwEncodedOutputFrame> out = finishAll();
    ASSERT_EQ(out.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i].userData, 100u + i);
    session->releaseResources();
    int unregistered = 0;
    for (int i = 0; i < sim().eventCount(); ++i) {
        HwSimNvencEventRecord e{};
        sim().eventRecord(i, &e);
        unregistered += e.unregister;
    }
    EXPECT_EQ(unregistered, 9);
    // The teardown flushed the encoder with the flush event.
    ASSERT_EQ(sim().flushCount(), 1);
    HwSimNvencFlushRecord flush{};
    ASSERT_EQ(sim().flushRecord(0, &flush), 0);
    HwSimNvencEventRecord flushEvent{};
    sim().eventRecord(8, &flushEvent);
    EXPECT_EQ(flush.params.completionEvent, flushEvent.params.completionEvent);
    EXPECT_EQ(flush.status, NV_ENC_SUCCESS);
}

TEST_F(HevcTest, CheckEncoderAnswersTrueForType3) {
    EXPECT_TRUE(check_encoder(HW_NVIDIA_HEVC));
    EXPECT_EQ(sim().liveCounts().sessions, 0);
}

// A first access unit made of parameter sets and a slice, each unit given by
// its header bytes.
std::vector<uint8_t> accessUnit(const std::vector<std::vector<uint8_t>>& units, bool fourByte = true,
                                size_t padding = 6) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& unit : units) {
        if (fourByte) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
        out.insert(out.end(), padding, 0x55);
    }
    return out;
}

TEST_F(HevcTest, ParameterSetCapture) {
    const std::vector<uint8_t> vps{0x40, 0x01}, sps{0x42, 0x01}, pps{0x44, 0x01}, idr{0x26, 0x01}, sei{0x4E, 0x01},
        idrNoLeading{0x28, 0x01}, trail{0x02, 0x01};
    struct Row {
        const char* name;
        std::vector<uint8_t> data;
        bool result;
        uint32_t vpsSize, spsSize, ppsSize;
    };
    const Row rows[] = {
        {"4-byte start codes", accessUnit({vps, sps, pps, idr}), true, 12, 12, 12},
        {"IDR without leading pictures", accessUnit({vps, sps, pps, idrNoLeading}), true, 12, 12, 12},
        {"3-byte start codes", accessUnit({vps, sps, pps, idr}, false), false, 0, 0, 0},
        // The three sets are one unit: stored together or not at all.
        {"P slice after the sets", accessUnit({vps, sps, pps, trail}), false, 0, 0, 0},
        {"SEI before the slice", accessUnit({vps, sps, pps, sei, idr}), false, 0, 0, 0},
        {"no VPS", accessUnit({sps, pps, idr}), false, 0, 0, 0},
        {"PPS beyond its area", [&] {
             std::vector<uint8_t> big = accessUnit({vps, sps});
             std::vector<uint8_t> tail = accessUnit({pps}, true, 200);
             std::vector<uint8_t> slice = accessUnit({idr});
             big.insert(big.end(), tail.begin(), tail.end());
             big.insert(big.end(), slice.begin(), slice.end());
             return big;
         }(), false, 0, 0, 0},
        {"three bytes", {0, 0, 1}, false, 0, 0, 0},
    };
    for (const Row& row : rows) {
        session->reset();
        EXPECT_EQ(session->captureParameterSets(row.data.data(), static_cast<uint32_t>(row.data.size())), row.result)
            << row.name;
        unsigned char area[1024];
        EXPECT_EQ(session->getVps(area), row.vpsSize) << row.name;
        if (row.vpsSize) {
            EXPECT_EQ(std::memcmp(area, row.data.data(), 4), 0) << row.name;
        }
        EXPECT_EQ(session->getSps(area), row.spsSize) << row.name;
        EXPECT_EQ(session->getPps(area), row.ppsSize) << row.name;
    }
}

TEST(HevcPictureTypes, EveryNvencPictureTypeHasItsFrameType) {
    struct Row {
        int32_t pictureType;
        int32_t frameType;
    };
    const Row rows[] = {{NV_ENC_PIC_TYPE_P, HW_FRAME_P},       {NV_ENC_PIC_TYPE_B, HW_FRAME_B},
                        {NV_ENC_PIC_TYPE_I, HW_FRAME_IDR},     {NV_ENC_PIC_TYPE_IDR, HW_FRAME_IDR},
                        {NV_ENC_PIC_TYPE_BI, HW_FRAME_P},      {NV_ENC_PIC_TYPE_SKIPPED, HW_FRAME_P},
                        {NV_ENC_PIC_TYPE_INTRA_REFRESH, HW_FRAME_UNKNOWN}, {NV_ENC_PIC_TYPE_NONREF_P, HW_FRAME_P},
                        {NV_ENC_PIC_TYPE_UNKNOWN, HW_FRAME_UNKNOWN},       {42, HW_FRAME_UNKNOWN}};
    for (const Row& row : rows) EXPECT_EQ(Session::frameTypeOf(row.pictureType), row.frameType) << row.pictureType;
}

}  // namespace
}  // namespace hevctest
