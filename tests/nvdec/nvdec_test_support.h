// Fixture of the NVIDIA decoder tests: both stand-ins (CUDA driver, NVCUVID)
// reset around each test, scripted mode by default, the debug log captured,
// and a host callback that keeps a copy of every delivered picture. Each test
// ends by checking that nothing is left alive in the stand-ins and that they
// recorded no violation.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cuda/cuda_sim_control.h"
#include "hwvideo/hwvideo.h"
#include "nvcuvid/nvcuvid_sim_control.h"
#include "platform/platform_testing.h"

namespace nvdec_test {

using Ctl = NvcuvidSimControl;

inline Ctl& cuvid() { return NvcuvidSimControl::get(); }
inline CudaSimControl& cuda() { return CudaSimControl::get(); }

// A picture as the host received it.
struct Delivered {
    void* userContext = nullptr;
    const uint8_t* data = nullptr;   // the pointer handed over (valid only during the call)
    std::vector<uint8_t> bytes;      // copy of `size` bytes
    int size = 0;
    int width = 0;
    int height = 0;
    int stride = 0;
    int64_t timestamp = 0;
};

// Sample of the I420 picture (8- or 16-bit samples): plane 0 Y, 1 U, 2 V.
inline unsigned i420Sample(const Delivered& d, int plane, int x, int y) {
    const size_t s = static_cast<size_t>(d.stride / d.width);
    const size_t w = static_cast<size_t>(d.width), h = static_cast<size_t>(d.height);
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    size_t at = 0;
    if (plane == 0) at = static_cast<size_t>(y) * w + static_cast<size_t>(x);
    else at = w * h + (plane == 2 ? cw * ch : 0) + static_cast<size_t>(y) * cw + static_cast<size_t>(x);
    if (s == 1) return d.bytes[at];
    uint16_t v;
    std::memcpy(&v, d.bytes.data() + 2 * at, 2);
    return v;
}

// The value the stand-in maps for a scripted picture's sample at bit depth
// `depth` in 8-bit (NV12) or MSB-aligned 16-bit (P016) output.
inline unsigned mappedPattern(int picture, int plane, unsigned x, unsigned y, int depth) {
    const unsigned v = hwsim_nvcuvid_pattern(picture, plane, x, y, depth);
    if (depth == 8) return v;
    return v << (16 - depth);
}

class NvdecTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cuda().ok()) << "the CUDA stand-in's control functions did not load";
        ASSERT_TRUE(cuvid().ok()) << "the NVCUVID stand-in's control functions did not load";
        cuvid().reset();
        cuda().reset();
        cuvid().setMode(HWSIM_NVCUVID_MODE_SCRIPTED);
        s_current = this;
    }
    void TearDown() override {
        release();
        expectClean();
        s_current = nullptr;
        cuvid().reset();
        cuda().reset();
    }

    // Creates the decoder of that type and runs init with the codec.
    bool open(int codecType, int type = HW_NVIDIA_H264) {
        if (!m_decoder && HwCreateVideoDecoder(type, &m_decoder) != HW_RET_OK) return false;
        return init(codecType);
    }
    bool init(int codecType, HwDecodedFrameCallback onFrame = &NvdecTest::onFrame) {
        HwVideoDecoderConfig config;
        std::memset(&config, 0, sizeof config);
        config.codecType = codecType;
        config.userContext = &m_userContext;
        config.onFrame = onFrame;
        return m_decoder->init(&config);
    }
    bool decode(const void* data, int size, int64_t timestamp) {
        HwDecoderPacket packet;
        std::memset(&packet, 0, sizeof packet);
        packet.data = static_cast<const uint8_t*>(data);
        packet.size = size;
        packet.timestamp = timestamp;
        return m_decoder->decode(&packet);
    }
    // One scripted packet: the events run inside the decode call.
    bool decodeScript(const std::vector<HwSimNvcuvidEvent>& events, int64_t timestamp = 0) {
        cuvid().scriptPacket(events.data(), static_cast<int>(events.size()));
        static const uint8_t payload[4] = {0, 0, 1, 9};
        return decode(payload, sizeof payload, timestamp);
    }
    void release() {
        if (m_decoder) HwReleaseVideoDecoder(m_decoder);
        m_decoder = nullptr;
    }

    static void expectClean() {
        const HwSimNvcuvidLive l = cuvid().liveCounts();
        EXPECT_EQ(l.parsers, 0);
        EXPECT_EQ(l.decoders, 0);
        EXPECT_EQ(l.mappings, 0);
        EXPECT_EQ(l.ctxLocks, 0);
        EXPECT_EQ(l.heldCtxLocks, 0);
        HwSimCudaLive c{};
        cuda().live(&c);
        EXPECT_EQ(c.contexts, 0);
        EXPECT_EQ(c.regions, 0);
        EXPECT_EQ(c.allocations, 0);
        EXPECT_EQ(c.stackedContexts, 0);
        for (const std::string& v : cuvid().violations()) ADD_FAILURE() << "NVCUVID stand-in violation: " << v;
        if (cuda().violationCount() > 0) {
            char text[512] = {};
            cuda().lastViolation(text, sizeof text);
            ADD_FAILURE() << "CUDA stand-in violations: " << cuda().violationCount() << ", last: " << text;
        }
    }

    // The host callback: keeps a copy of the picture.
    static int onFrame(const HwDecodedFrame* frame) {
        NvdecTest* t = s_current;
        Delivered d;
        d.userContext = frame->userContext;
        d.data = frame->data;
        d.size = frame->size;
        d.width = frame->width;
        d.height = frame->height;
        d.stride = frame->stride;
        d.timestamp = frame->timestamp;
        if (frame->data && frame->size > 0) d.bytes.assign(frame->data, frame->data + frame->size);
        t->m_frames.push_back(std::move(d));
        if (t->m_inFrame) t->m_inFrame(frame);
        return 0;
    }

public:
    static CUVIDEOFORMAT h264(unsigned w, unsigned h, int right, int bottom) {
        return Ctl::format(cudaVideoCodec_H264, w, h, 0, 0, right, bottom);
    }
    static CUVIDEOFORMAT hevc(unsigned w, unsigned h, int right, int bottom, int bitDepthMinus8 = 0,
                              cudaVideoChromaFormat chroma = cudaVideoChromaFormat_420) {
        return Ctl::format(cudaVideoCodec_HEVC, w, h, 0, 0, right, bottom, chroma, bitDepthMinus8);
    }

protected:

    HwVideoDecoder* m_decoder = nullptr;
    int m_userContext = 0;
    std::vector<Delivered> m_frames;
    std::function<void(const HwDecodedFrame*)> m_inFrame;   // runs inside onFrame
    platform::testing::CapturedLog m_log;

    static inline NvdecTest* s_current = nullptr;
};

}  // namespace nvdec_test
