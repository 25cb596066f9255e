// One frame through each encoder made by HwCreateVideoEncoder, on the
// stand-ins in synthetic mode with their own checks on the fast path, side by
// side with memcpy of the host frame: addRawFrame, getEncodedFrame and the
// give-back of the output buffer, in steady state. Host frames are I420 and
// either stay in cache or rotate through more than the last-level cache.
// Counters: heap allocations per frame made by library code, and by any
// module (the stand-ins' own included).
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "hw_owner.h"
#include "hwvideo/hwvideo.h"
#include "mfx/mfx_sim_control.h"
#include "nvenc/nvenc_sim_control.h"

namespace {

bool prepareStandIns() {
    static const bool ready = [] {
        setenv("INTEL_MEDIA_RUNTIME", "", 1);  // the stand-in runtime only
        return hwsimNvencSetFastChecks(true) && mfxsim::setFastChecks(true);
    }();
    return ready;
}

HwRawFrame hostFrame(uint8_t* base, int w, int h, int number) {
    HwRawFrame f;
    std::memset(&f, 0, sizeof(f));
    f.fourcc = HW_FOURCC_I420;
    f.width = w;
    f.height = h;
    f.planes[0] = base;
    f.planes[1] = base + static_cast<size_t>(w) * h;
    f.planes[2] = f.planes[1] + static_cast<size_t>(w / 2) * (h / 2);
    f.strides[0] = w;
    f.strides[1] = f.strides[2] = w / 2;
    f.frameNumber = number;
    f.timestamp = static_cast<uint32_t>(number) * 33u;
    return f;
}

void runEncoder(benchmark::State& state, int type, const bench::Resolution& res, bool cold) {
    if (!prepareStandIns()) {
        state.SkipWithError("stand-ins not found: run with LD_LIBRARY_PATH=<build>/simlib");
        return;
    }
    HwVideoEncoder* raw = nullptr;
    if (HwCreateVideoEncoder(type, &raw) != HW_RET_OK) {
        state.SkipWithError("HwCreateVideoEncoder failed");
        return;
    }
    const HwOwner<HwVideoEncoder> e(raw);
    HwVideoEncoderConfig c;
    std::memset(&c, 0, sizeof(c));
    c.width = res.width;
    c.height = res.height;
    c.frameRate = 30;
    c.activeRefs = 1;
    c.gopLength = 120;
    c.rateControl = 1;
    c.targetBitrate = 6000000;
    c.maxBitrate = 8000000;
    c.maxRefFrames = 1;
    if (!e->setConfig(&c) || !e->beginEncode(true)) {
        state.SkipWithError("beginEncode failed");
        return;
    }
    const size_t frameBytes = static_cast<size_t>(res.width) * res.height * 3 / 2;
    const size_t frames = bench::rotation(cold, frameBytes);
    bench::Memory pictures(frameBytes * frames, 0x80);
    int number = 0;
    auto one = [&]() {
        const HwRawFrame f =
            hostFrame(pictures.data() + static_cast<size_t>(number) % frames * frameBytes, res.width, res.height, number);
        ++number;
        if (!e->addRawFrame(&f, 0, nullptr, 0, 0)) return false;
        HwEncodedOutputFrame out;
        while (e->getEncodedFrame(&out)) e->releaseOutputBuffer(&out);
        return true;
    };
    for (int i = 0; i < 30; ++i)
        if (!one()) {
            state.SkipWithError("addRawFrame failed");
            return;
        }
    bench::armAllocationCount();
    bool ok = true;
    for (auto _ : state)
        if (!one()) ok = false;
    const bench::AllocationCount count = bench::disarmAllocationCount();
    bench::reportAllocations(state, count);
    state.counters["frames"] = static_cast<double>(frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frameBytes));
    if (!ok) state.SkipWithError("a frame was refused");
    e->endEncode();
}

const bool g_registered = [] {
    for (const bench::Resolution& res : bench::kResolutions)
        for (bool cold : {false, true}) {
            const std::string prefix = std::string("encode/") + res.name + "/" + (cold ? "cold" : "warm") + "/";
            benchmark::RegisterBenchmark((prefix + "nvidia_h264").c_str(), [&res, cold](benchmark::State& s) {
                runEncoder(s, HW_NVIDIA_H264, res, cold);
            })->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((prefix + "intel_h264").c_str(), [&res, cold](benchmark::State& s) {
                runEncoder(s, HW_INTEL_H264, res, cold);
            })->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((prefix + "nvidia_hevc").c_str(), [&res, cold](benchmark::State& s) {
                runEncoder(s, HW_NVIDIA_HEVC, res, cold);
            })->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((prefix + "memcpy").c_str(), [&res, cold](benchmark::State& s) {
                bench::runFrameMemcpy(s, res, cold);
            })->Unit(benchmark::kMicrosecond);
        }
    return true;
}();

}  // namespace
