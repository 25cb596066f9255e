// The fixture of the end-to-end tests of an NVIDIA encoder through the host
// interface, with the NVENC stand-in encoding real pictures (its libavcodec
// mode): an encoder of the given type is created before each test; after it
// the encoder is ended and released, nothing of the stand-in may be left
// alive and no violation may have been recorded.
#pragma once

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <vector>

#include "cuda/cuda_sim_control.h"
#include "hwvideo/hwvideo.h"
#include "nvenc/nvenc_sim_control.h"

namespace nvenctest {

class RealCodecFixture : public ::testing::Test {
protected:
    explicit RealCodecFixture(int encoderType) : m_encoderType(encoderType) {}

    void SetUp() override {
        ASSERT_TRUE(NvencSimControl::get().ok());
        ASSERT_TRUE(CudaSimControl::get().ok());
        CudaSimControl::get().reset();
        NvencSimControl::get().reset();
        NvencSimControl::get().setMode(kHwSimNvencReal);
        av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics are noise here
        ASSERT_EQ(HwCreateVideoEncoder(m_encoderType, &encoder), HW_RET_OK);
    }
    void TearDown() override {
        if (encoder) {
            encoder->endEncode();
            HwReleaseVideoEncoder(encoder);
        }
        const HwSimNvencLive live = NvencSimControl::get().liveCounts();
        EXPECT_EQ(live.sessions + live.inputBuffers + live.bitstreamBuffers, 0);
        char text[256] = "";
        NvencSimControl::get().lastViolation(text, sizeof text);
        EXPECT_EQ(NvencSimControl::get().violationCount(), 0) << text;
        NvencSimControl::get().setMode(kHwSimNvencSynthetic);
    }

    void start(const HwVideoEncoderConfig& c) {
        config = c;
        encoder->setConfig(&config);
        ASSERT_TRUE(encoder->beginEncode(true)) << encoder->getLastError();
    }
    // Keeps every output that is ready (its bytes and its record), giving
    // the buffers back.
    void take() {
        HwEncodedOutputFrame out;
        while (encoder->getEncodedFrame(&out)) {
            units.emplace_back(out.data, out.data + out.size);
            records.push_back(out);
            encoder->releaseOutputBuffer(&out);
        }
    }

    HwVideoEncoder* encoder = nullptr;
    HwVideoEncoderConfig config;
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<std::vector<uint8_t>> units;
    std::vector<HwEncodedOutputFrame> records;

private:
    int m_encoderType;
};

}  // namespace nvenctest
