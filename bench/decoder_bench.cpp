// One decoded picture through each decoder made by HwCreateVideoDecoder, on
// the stand-ins with their benchmark fast paths, side by side with a cold
// memcpy of the I420 picture: the decode call and the delivery of its
// picture to the host's onFrame, in steady state.
// - NVIDIA (1): a scripted NVCUVID parser decodes and displays one picture
//   per packet inside decode; the picture reaches onFrame before decode
//   returns.
// - Intel (2): synthetic access units of the stand-in runtime's encoder; the
//   picture reaches onFrame on the decoder's delivery thread, which the
//   benchmark waits for (a condition variable, no sleep).
// Counters: heap allocations per picture made by library code, and by any
// module (the stand-ins' own included).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "hw_owner.h"
#include "hwvideo/hwvideo.h"
#include "mfx/mfx_sim_bitstream.h"
#include "mfx/mfx_sim_control.h"
#include "mfx/mfx_sim_decode_control.h"
#include "nvcuvid/nvcuvid_sim_control.h"

namespace {

// Counts the pictures the host receives; waiters block on the condition
// variable. Nothing here allocates.
struct Sink {
    std::mutex mutex;
    std::condition_variable delivered;
    uint64_t pictures = 0;
    int64_t lastSize = 0;

    static int onFrame(const HwDecodedFrame* frame) {
        Sink* self = static_cast<Sink*>(frame->userContext);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->pictures;
            self->lastSize = frame->size;
        }
        self->delivered.notify_one();
        return 0;
    }
    uint64_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures;
    }
    // False when the picture has not come within ten seconds (a fault).
    bool waitFor(uint64_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return delivered.wait_for(lock, std::chrono::seconds(10), [&] { return pictures >= n; });
    }
};

HwOwner<HwVideoDecoder> openDecoder(int type, Sink* sink) {
    HwVideoDecoder* raw = nullptr;
    if (HwCreateVideoDecoder(type, &raw) != HW_RET_OK) return HwOwner<HwVideoDecoder>(nullptr);
    HwOwner<HwVideoDecoder> d(raw);
    HwVideoDecoderConfig c;
    std::memset(&c, 0, sizeof c);
    c.codecType = type == HW_NVIDIA_H264 ? HW_NVIDIA_H264 : HW_INTEL_H264;
    c.userContext = sink;
    c.onFrame = &Sink::onFrame;
    if (!d->init(&c)) return HwOwner<HwVideoDecoder>(nullptr);
    return d;
}

bool decode(HwVideoDecoder* d, const uint8_t* data, size_t size, int64_t timestamp) {
    HwDecoderPacket p;
    std::memset(&p, 0, sizeof p);
    p.data = data;
    p.size = static_cast<int32_t>(size);
    p.timestamp = timestamp;
    return d->decode(&p);
}

size_t pictureBytes(const bench::Resolution& res) { return static_cast<size_t>(res.width) * res.height * 3 / 2; }

// `delivered`: the bytes of the picture onFrame must see.
void finish(benchmark::State& state, const bench::Resolution& res, size_t delivered,
            const bench::AllocationCount& count, bool ok, Sink& sink) {
    bench::reportAllocations(state, count);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pictureBytes(res)));
    if (!ok) state.SkipWithError("a packet was refused");
    else if (sink.lastSize != static_cast<int64_t>(delivered)) state.SkipWithError("picture of another size");
}

// The scripted NVCUVID parser: a sequence of the picture's size first, then
// packets that each decode and display picture 0; on the fast path the last
// script repeats and its rendered frame is reused.
void runNvidia(benchmark::State& state, const bench::Resolution& res) {
    NvcuvidSimControl& cuvid = NvcuvidSimControl::get();
    if (!cuvid.ok()) {
        state.SkipWithError("stand-ins not found: run with LD_LIBRARY_PATH=<build>/simlib");
        return;
    }
    hwsimNvcuvidSetFastPath(false);
    cuvid.reset();
    cuvid.setMode(HWSIM_NVCUVID_MODE_SCRIPTED);
    Sink sink;
    HwOwner<HwVideoDecoder> d = openDecoder(HW_NVIDIA_H264, &sink);
    if (!d) {
        state.SkipWithError("decoder init failed");
        return;
    }
    const unsigned coded = (static_cast<unsigned>(res.height) + 15) & ~15u;
    const HwSimNvcuvidEvent sequence[] = {NvcuvidSimControl::sequence(NvcuvidSimControl::format(
        cudaVideoCodec_H264, static_cast<unsigned>(res.width), coded, 0, 0, res.width, res.height))};
    cuvid.scriptPacket(sequence, 1);
    static const uint8_t payload[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    if (!decode(d.get(), payload, sizeof payload, 0)) {
        state.SkipWithError("sequence refused");
        return;
    }
    const HwSimNvcuvidEvent picture[] = {NvcuvidSimControl::decode(0, 1), NvcuvidSimControl::display(0)};
    cuvid.scriptPacket(picture, 2);
    hwsimNvcuvidSetFastPath(true);
    int64_t timestamp = 0;
    bool ok = true;
    for (int i = 0; i < 30 && ok; ++i) ok = decode(d.get(), payload, sizeof payload, ++timestamp);
    if (!ok || sink.count() != 30) {
        hwsimNvcuvidSetFastPath(false);
        state.SkipWithError("warm-up pictures missing");
        return;
    }
    bench::armAllocationCount();
    for (auto _ : state)
        if (!decode(d.get(), payload, sizeof payload, ++timestamp)) ok = false;
    const bench::AllocationCount count = bench::disarmAllocationCount();
    ok = ok && sink.count() == 30 + static_cast<uint64_t>(state.iterations());
    finish(state, res, pictureBytes(res), count, ok, sink);
    d.reset();
    hwsimNvcuvidSetFastPath(false);
    cuvid.reset();
}

// The stand-in runtime's synthetic stream: an IDR with the parameter sets,
// then P pictures; each packet's picture is waited for on the delivery
// thread.
void runIntel(benchmark::State& state, const bench::Resolution& res) {
    setenv("INTEL_MEDIA_RUNTIME", "", 1);  // the stand-in runtime only
    if (!mfxsim::setFastDecode(true)) {
        state.SkipWithError("stand-in runtime not found: run with LD_LIBRARY_PATH=<build>/simlib");
        return;
    }
    mfxsim::decodeControl().setSyntheticStreams(true);   // the access units below are synthetic
    Sink sink;
    HwOwner<HwVideoDecoder> d = openDecoder(HW_INTEL_H264, &sink);
    if (!d) {
        state.SkipWithError("decoder init failed");
        return;
    }
    const uint32_t w = static_cast<uint32_t>(res.width), h = static_cast<uint32_t>(res.height);
    mfxsim::SyntheticFrameFields f;
    f.frameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_REF;
    const std::vector<uint8_t> idr = mfxsim::syntheticAccessUnit(false, w, h, f);
    f.frameOrder = 1;
    f.frameType = MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
    const std::vector<uint8_t> p = mfxsim::syntheticAccessUnit(false, w, h, f);
    int64_t timestamp = 0;
    uint64_t expected = 0;
    auto one = [&](const std::vector<uint8_t>& unit) {
        return decode(d.get(), unit.data(), unit.size(), ++timestamp) && sink.waitFor(++expected);
    };
    bool ok = one(idr);
    for (int i = 0; i < 30 && ok; ++i) ok = one(p);
    if (!ok) {
        state.SkipWithError("warm-up pictures missing");
        return;
    }
    bench::armAllocationCount();
    for (auto _ : state)
        if (!one(p)) ok = false;
    const bench::AllocationCount count = bench::disarmAllocationCount();
    // The decoder delivers the whole surface, its height aligned to 16.
    const bench::Resolution surface{res.name, res.width, (res.height + 15) & ~15};
    finish(state, res, pictureBytes(surface), count, ok, sink);
    d.reset();
    mfxsim::setFastDecode(false);
}

const bool g_registered = [] {
    for (const bench::Resolution& res : bench::kResolutions) {
        const std::string prefix = std::string("decode/") + res.name + "/";
        benchmark::RegisterBenchmark((prefix + "nvidia_h264").c_str(), [&res](benchmark::State& s) {
            runNvidia(s, res);
        })->Unit(benchmark::kMicrosecond)->UseRealTime();
        // Wall time: the picture is waited for on another thread.
        benchmark::RegisterBenchmark((prefix + "intel_h264").c_str(), [&res](benchmark::State& s) {
            runIntel(s, res);
        })->Unit(benchmark::kMicrosecond)->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "memcpy_cold").c_str(), [&res](benchmark::State& s) {
            bench::runFrameMemcpy(s, res, true);
        })->Unit(benchmark::kMicrosecond)->UseRealTime();
    }
    return true;
}();

}  // namespace
