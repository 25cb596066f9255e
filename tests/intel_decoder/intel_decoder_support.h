// Shared helpers of the Intel decoder tests: decoder ownership, synthetic
// streams, a frame collector for the host callback and the fixture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hwvideo/hwvideo.h"
#include "intel_decoder/video_decoder_intel.h"
#include "mfx/mfx_sim_bitstream.h"
#include "mfx/mfx_sim_decode_control.h"
#include "mfx/mfx_sim_maps.h"
#include "platform/platform_testing.h"

namespace inteldec {

struct DecoderRelease {
    void operator()(HwVideoDecoder* d) const { HwReleaseVideoDecoder(d); }
};
using Decoder = std::unique_ptr<HwVideoDecoder, DecoderRelease>;

// One picture as the host saw it.
struct Seen {
    std::thread::id thread;
    void* context = nullptr;
    int size = 0, width = 0, height = 0, stride = 0;
    int64_t timestamp = 0;
    std::vector<uint8_t> bytes;
};

// Collects every onFrame call. One collector per test; the callback finds
// it through the userContext.
class Collector {
public:
    static int onFrame(const HwDecodedFrame* f) {
        auto* self = static_cast<Collector*>(f->userContext);
        Seen s;
        s.thread = std::this_thread::get_id();
        s.context = f->userContext;
        s.size = f->size;
        s.width = f->width;
        s.height = f->height;
        s.stride = f->stride;
        s.timestamp = f->timestamp;
        if (self->keepBytes) s.bytes.assign(f->data, f->data + f->size);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g(self->mu);
            self->seen.push_back(std::move(s));
            hook = self->hook;
        }
        self->cv.notify_all();
        if (hook) hook();
        return 0;
    }
    // Waits (on the real clock, a few seconds at most) until n pictures came.
    bool waitFor(size_t n, int seconds = 20) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return seen.size() >= n; });
    }
    std::vector<Seen> all() {
        std::lock_guard<std::mutex> g(mu);
        return seen;
    }

    bool keepBytes = true;
    std::function<void()> hook;   // runs on the delivery thread after each picture
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Seen> seen;
};

inline HwVideoDecoderConfig config(int codecType, Collector* c, int surfaceHint = 0) {
    HwVideoDecoderConfig cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.codecType = codecType;
    cfg.surfaceHint = surfaceHint;
    cfg.userContext = c;
    cfg.onFrame = c ? &Collector::onFrame : nullptr;
    return cfg;
}

inline Decoder create(int type = HW_INTEL_H264) {
    HwVideoDecoder* raw = nullptr;
    EXPECT_EQ(HW_RET_OK, HwCreateVideoDecoder(type, &raw));
    return Decoder(raw);
}

// Synthetic access units of the stand-in's encoder: picture i of a stream of
// the given size; IDR pictures carry the parameter sets.
inline std::vector<uint8_t> unit(bool hevc, uint32_t w, uint32_t h, uint32_t order, bool idr) {
    mfxsim::SyntheticFrameFields f;
    f.frameOrder = order;
    f.frameType = static_cast<mfxU16>(idr ? (MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_REF)
                                          : (MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF));
    return mfxsim::syntheticAccessUnit(hevc, w, h, f);
}

inline bool decode(HwVideoDecoder* d, const std::vector<uint8_t>& bytes, int64_t ts) {
    HwDecoderPacket p;
    std::memset(&p, 0, sizeof p);
    p.data = bytes.data();
    p.size = static_cast<int32_t>(bytes.size());
    p.timestamp = ts;
    return d->decode(&p);
}

// The I420 picture the host must see for synthetic picture `order` on a
// surface of w x h (aligned) holding a visible cw x ch picture. Samples
// outside the visible picture are not compared (mask false).
inline void expectedI420(uint32_t order, int w, int h, int cw, int ch, std::vector<uint8_t>* pic,
                         std::vector<bool>* mask) {
    const size_t cwH = (w + 1) / 2, chH = (h + 1) / 2, luma = size_t(w) * h;
    pic->assign(luma + 2 * cwH * chH, 0);
    mask->assign(pic->size(), false);
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c) {
            (*pic)[r * w + c] = mfxsim::syntheticY(order, c, r);
            (*mask)[r * w + c] = true;
        }
    for (int r = 0; r < ch / 2; ++r)
        for (int c = 0; c < cw / 2; ++c) {
            (*pic)[luma + r * cwH + c] = mfxsim::syntheticU(order, c, r);
            (*pic)[luma + cwH * chH + r * cwH + c] = mfxsim::syntheticV(order, c, r);
            (*mask)[luma + r * cwH + c] = (*mask)[luma + cwH * chH + r * cwH + c] = true;
        }
}

inline int mismatches(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, const std::vector<bool>& mask) {
    if (got.size() != want.size()) return -1;
    int n = 0;
    for (size_t i = 0; i < got.size(); ++i) n += (mask[i] && got[i] != want[i]) ? 1 : 0;
    return n;
}

// Fixture: fresh stand-in runtime (both controls), captured log, fake clock;
// afterwards no violation may have been recorded and no vendor runtime mapped.
class IntelDecoderTest : public ::testing::Test {
protected:
    // The synthetic access units of unit() are recognised; real-stream tests
    // switch that off.
    IntelDecoderTest() { mfxsim::decodeControl().setSyntheticStreams(true); }
    void TearDown() override {
        for (const auto& v : m_sim.general().violations()) ADD_FAILURE() << "runtime violation: " << v;
        for (const auto& m : mfxsim::foreignRuntimesMapped()) ADD_FAILURE() << "foreign runtime mapped: " << m;
    }
    mfxsim::Control& sim() { return m_sim.general(); }
    mfxsim::DecodeControl& dec() { return mfxsim::decodeControl(); }
    // A decoder of `type` initialised for that codec, delivering to `col`.
    static Decoder start(Collector* col, int type = HW_INTEL_H264, int surfaceHint = 0) {
        Decoder d = create(type);
        HwVideoDecoderConfig cfg = config(type, col, surfaceHint);
        EXPECT_TRUE(d && d->init(&cfg));
        return d;
    }

    mfxsim::DecodeReset m_sim;
    platform::testing::CapturedLog m_log;
    platform::testing::FakeClock m_clock;
};

}  // namespace inteldec
