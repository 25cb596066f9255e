// Shared helpers of the Intel encoder tests: encoder ownership, a host
// picture with chosen strides, configurations and the stand-in runtime.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hwvideo/hwvideo.h"
#include "intel_encoder/intel_encoder.h"
#include "mfx/mfx_sim_control.h"
#include "platform/platform_testing.h"
#include "tests/common/mfx_runtime_check.h"

namespace inteltest {

struct EncoderRelease {
    void operator()(HwVideoEncoder* e) const {
        if (e) e->release();
    }
};
using Encoder = std::unique_ptr<HwVideoEncoder, EncoderRelease>;

inline Encoder create(int type, int* result = nullptr) {
    HwVideoEncoder* raw = nullptr;
    const int r = HwCreateVideoEncoder(type, &raw);
    if (result) *result = r;
    return Encoder(raw);
}

inline HwVideoEncoderConfig config(int width, int height, int rateControl = 1, int frameRate = 30) {
    HwVideoEncoderConfig c;
    std::memset(&c, 0, sizeof(c));
    c.width = width;
    c.height = height;
    c.frameRate = frameRate;
    c.activeRefs = 1;
    c.gopLength = 60;
    c.bFrames = 0;
    c.rateControl = rateControl;
    c.targetBitrate = 2000000;
    c.maxBitrate = 4000000;
    c.maxRefFrames = 4;
    return c;
}

// A host picture in I420 or NV12 with the given row strides. Padding bytes
// hold 0xEE so that a copy which reads them shows in the checksum; every
// plane is exactly rows x stride bytes, so a read past it trips the address
// sanitizer.
class HostPicture {
public:
    HostPicture(uint32_t fourcc, int width, int height, int strideY = 0, int strideC1 = 0, int strideC2 = 0)
        : m_fourcc(fourcc), m_width(width), m_height(height) {
        const bool i420 = fourcc == HW_FOURCC_I420;
        const int chromaBytes = i420 ? width / 2 : width;
        m_strides[0] = strideY ? strideY : width;
        m_strides[1] = strideC1 ? strideC1 : chromaBytes;
        m_strides[2] = i420 ? (strideC2 ? strideC2 : chromaBytes) : 0;
        const int chromaRows = (height + 1) / 2;
        m_planes[0].assign(static_cast<size_t>(m_strides[0]) * height, 0xEE);
        m_planes[1].assign(static_cast<size_t>(m_strides[1]) * chromaRows, 0xEE);
        if (i420) m_planes[2].assign(static_cast<size_t>(m_strides[2]) * chromaRows, 0xEE);
        fill(0);
    }

    // A moving pattern; `seed` shifts it so that consecutive frames differ.
    void fill(int seed) {
        const bool i420 = m_fourcc == HW_FOURCC_I420;
        for (int r = 0; r < m_height; ++r)
            for (int c = 0; c < m_width; ++c)
                m_planes[0][r * m_strides[0] + c] = static_cast<uint8_t>(16 + ((r + c + seed * 2) % 200));
        for (int r = 0; r < (m_height + 1) / 2; ++r) {
            for (int c = 0; c < (i420 ? m_width / 2 : m_width); ++c) {
                m_planes[1][r * m_strides[1] + c] = static_cast<uint8_t>(100 + ((r * 3 + c + seed) % 50));
                if (i420) m_planes[2][r * m_strides[2] + c] = static_cast<uint8_t>(140 - ((r + 2 * c + seed) % 40));
            }
        }
    }

    HwRawFrame frame(int frameNumber, uint32_t flags = 0, uint32_t timestamp = 0) {
        HwRawFrame f;
        std::memset(&f, 0, sizeof(f));
        f.fourcc = m_fourcc;
        f.width = m_width;
        f.height = m_height;
        for (int i = 0; i < 3; ++i) {
            f.planes[i] = m_planes[i].empty() ? nullptr : m_planes[i].data();
            f.strides[i] = m_strides[i];
        }
        f.flags = flags;
        f.timestamp = timestamp;
        f.frameNumber = frameNumber;
        return f;
    }

    // The visible picture as NV12 (width x height luma, height / 2 rows of
    // interleaved chroma), which is what the encoder's surface must hold.
    void toNV12(std::vector<uint8_t>* y, std::vector<uint8_t>* uv) const {
        const size_t w = m_width, h = m_height;
        y->assign(w * h, 0);
        uv->assign(w * (h / 2), 0);
        for (size_t r = 0; r < h; ++r) std::memcpy(&(*y)[r * w], &m_planes[0][r * m_strides[0]], w);
        for (size_t r = 0; r < h / 2; ++r) {
            uint8_t* dst = &(*uv)[r * w];
            if (m_fourcc == HW_FOURCC_NV12) {
                std::memcpy(dst, &m_planes[1][r * m_strides[1]], w);
            } else {
                for (size_t k = 0; k < w / 2; ++k) {
                    dst[2 * k] = m_planes[1][r * m_strides[1] + k];
                    dst[2 * k + 1] = m_planes[2][r * m_strides[2] + k];
                }
            }
        }
    }

    uint64_t checksum() const {
        std::vector<uint8_t> y, uv;
        toNV12(&y, &uv);
        return mfxsim::checksumNV12(y.data(), m_width, uv.data(), m_width, m_width, m_height);
    }

    const std::vector<uint8_t>& plane(int i) const { return m_planes[i]; }
    int stride(int i) const { return m_strides[i]; }
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    uint32_t m_fourcc;
    int m_width, m_height;
    int m_strides[3] = {0, 0, 0};
    std::vector<uint8_t> m_planes[3];
};

// Adds frames 0 .. count - 1 of `pic` without acknowledgements; fails at
// the first frame the encoder refuses.
inline ::testing::AssertionResult addFrames(HwVideoEncoder* e, HostPicture& pic, int count) {
    for (int i = 0; i < count; ++i) {
        HwRawFrame f = pic.frame(i);
        if (!e->addRawFrame(&f, 0, nullptr, 0, 0))
            return ::testing::AssertionFailure() << "frame " << i << " refused: " << e->getLastError();
    }
    return ::testing::AssertionSuccess();
}

// The submissions that carried a picture (drain calls left out).
inline std::vector<mfxsim::SubmitRecord> frameSubmits(mfxsim::Control& sim) {
    std::vector<mfxsim::SubmitRecord> out;
    for (const auto& s : sim.submits())
        if (s.hasSurface) out.push_back(s);
    return out;
}

// Takes every waiting access unit and gives its buffer back.
struct TakenFrame {
    HwEncodedOutputFrame record;
    std::vector<uint8_t> bytes;
};
inline std::vector<TakenFrame> takeAll(HwVideoEncoder* e) {
    std::vector<TakenFrame> out;
    HwEncodedOutputFrame f;
    std::memset(&f, 0, sizeof(f));
    while (e->getEncodedFrame(&f)) {
        out.push_back({f, std::vector<uint8_t>(f.data, f.data + f.size)});
        e->releaseOutputBuffer(&f);
        std::memset(&f, 0, sizeof(f));
    }
    return out;
}

// A clock for the 300-second give-ups of calls that the runtime keeps
// answering: every sleep passes a whole second, so a give-up takes a few
// hundred polls instead of hundreds of thousands.
class FastClock {
public:
    FastClock() {
        platform::testing::ClockHooks hooks;
        hooks.now = [this] { return m_now; };
        hooks.sleep = [this](uint32_t ms) { m_now += ms * 1000; m_slept += uint64_t(ms) * 1000; };
        platform::testing::setClock(hooks);
    }
    ~FastClock() { platform::testing::clearClock(); }
    FastClock(const FastClock&) = delete;
    FastClock& operator=(const FastClock&) = delete;
    uint64_t slept() const { return m_slept; }
private:
    uint32_t m_now = 1000;
    uint64_t m_slept = 0;
};

// Fixture: a fresh stand-in runtime, captured log and a test clock.
class IntelEncoderTest : public ::testing::Test {
protected:
    Encoder start(int type, const HwVideoEncoderConfig& c) {
        int r = -1;
        Encoder e = create(type, &r);
        EXPECT_EQ(r, HW_RET_OK);
        if (!e) return e;
        EXPECT_TRUE(e->setConfig(&c));
        EXPECT_TRUE(e->beginEncode(true));
        return e;
    }
    mfxsim::Control& sim() { return *m_sim; }

    // Every test ends with the stand-in as the only runtime, and with no
    // violation recorded unless the test provokes them on purpose.
    void TearDown() override {
        EXPECT_TRUE(mfxtest::onlyStandInRuntime());
        if (!m_allowViolations) {
            const std::vector<std::string> v = sim().violations();
            EXPECT_TRUE(v.empty()) << ::testing::PrintToString(v);
        }
    }

    bool m_allowViolations = false;
    mfxsim::Reset m_sim;
    platform::testing::CapturedLog m_log;
};

}  // namespace inteltest
