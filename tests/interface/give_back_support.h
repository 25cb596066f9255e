// Encoders made through the public functions on the stand-ins, for the tests
// of output buffers given back.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "hw_owner.h"
#include "hwvideo/hwvideo.h"
#include "mfx/mfx_sim_control.h"
#include "nvenc/nvenc_sim_control.h"

namespace givebacktest {

using Encoder = HwOwner<HwVideoEncoder>;

constexpr int kWidth = 320, kHeight = 240;

// An encoder of `type` (HW_NVIDIA_H264 or HW_INTEL_H264) begun on a small
// picture; the Intel dispatcher is kept to the stand-in runtime.
inline Encoder begin(int type) {
    setenv("INTEL_MEDIA_RUNTIME", "", 1);
    HwVideoEncoder* raw = nullptr;
    if (HwCreateVideoEncoder(type, &raw) != HW_RET_OK) return Encoder();
    Encoder e(raw);
    HwVideoEncoderConfig c;
    std::memset(&c, 0, sizeof(c));
    c.width = kWidth;
    c.height = kHeight;
    c.frameRate = 30;
    c.activeRefs = 1;
    c.gopLength = 60;
    c.rateControl = 1;
    c.targetBitrate = 1000000;
    c.maxBitrate = 2000000;
    c.maxRefFrames = 1;
    if (!e->setConfig(&c) || !e->beginEncode(true)) return Encoder();
    return e;
}

// Fresh stand-ins for one test, checked at its end for recorded violations.
class StandIns {
public:
    StandIns() {
        setenv("INTEL_MEDIA_RUNTIME", "", 1);
        NvencSimControl::get().reset();
        mfxsim::control().reset();
    }
    ~StandIns() {
        EXPECT_EQ(0, NvencSimControl::get().violationCount());
        const auto violations = mfxsim::control().violations();
        EXPECT_TRUE(violations.empty()) << violations.front();
    }
    StandIns(const StandIns&) = delete;
    StandIns& operator=(const StandIns&) = delete;
};

// Feeds NV12 pictures until one access unit comes out; false when none does.
class Source {
public:
    Source() : m_y(kWidth * kHeight, 80), m_uv(kWidth * kHeight / 2, 128) {}
    bool next(HwVideoEncoder* e, HwEncodedOutputFrame* out) {
        for (int tries = 0; tries < 8; ++tries) {
            std::memset(out, 0, sizeof(*out));
            if (e->getEncodedFrame(out)) return true;
            HwRawFrame f;
            std::memset(&f, 0, sizeof(f));
            f.fourcc = HW_FOURCC_NV12;
            f.width = kWidth;
            f.height = kHeight;
            f.planes[0] = m_y.data();
            f.planes[1] = m_uv.data();
            f.strides[0] = f.strides[1] = kWidth;
            f.timestamp = static_cast<uint32_t>(m_number * 33);
            f.frameNumber = m_number++;
            if (!e->addRawFrame(&f, 0, nullptr, 0, 0)) return false;
        }
        return false;
    }

private:
    std::vector<uint8_t> m_y, m_uv;
    int m_number = 0;
};

}  // namespace givebacktest
