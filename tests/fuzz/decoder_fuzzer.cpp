// The decoders' fuzz target: one input (fuzz_stream.h) is one host session
// with one decoder of the input's type, fed through the stand-ins' real-codec
// mode (libavcodec behind the NVCUVID stand-in and the Media SDK stand-in
// runtime). Per input it checks what a host relies on and aborts with a
// message (a finding) when one does not hold:
//  - every delivered picture: its userContext, a positive size at most
//    16384x16384, a stride of one or two bytes per sample over the width,
//    `size` covering exactly the I420 planes, every byte readable (all are
//    read, so AddressSanitizer sees an overrun), a timestamp the host gave;
//  - NVIDIA: pictures on the caller's thread inside decode; Intel: on a
//    thread of the decoder's own;
//  - no picture after the release (from inside onFrame on NVIDIA when the
//    input asks for it, else after the final size-0 packet);
//  - after the release nothing is left alive in the stand-ins (parsers,
//    decoders, mapped frames, context locks, CUDA contexts, regions and
//    allocations; Media SDK sessions, decoders and locked surfaces) and they
//    recorded no violation; no Media SDK runtime but the stand-in is mapped.
//
// The process needs the stand-ins on the loader's path (LD_LIBRARY_PATH =
// <build>/simlib). HWVIDEO_FUZZ_TYPE=1..4 makes every input use that type;
// HWVIDEO_FUZZ_NO_CALLBACK_RELEASE=1 ignores the inputs' release point (to
// look past an open finding there). libavcodec's messages are dropped unless
// HWVIDEO_FUZZ_AV_LOG is set.
// Threading: inputs run one at a time; the Intel delivery thread reaches the
// session's record under its lock.
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cuda/cuda_sim_control.h"
#include "fuzz_stream.h"
#include "hwvideo/hwvideo.h"
#include "mfx/mfx_sim_decode_control.h"
#include "mfx/mfx_sim_maps.h"
#include "nvcuvid/nvcuvid_sim_control.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr int64_t kFirstTimestamp = 90000;   // unit i carries kFirstTimestamp + i * kTimestampStep
constexpr int64_t kTimestampStep = 3003;
constexpr int kLargestSide = 16384;

[[noreturn]] void finding(const char* format, ...) __attribute__((format(printf, 1, 2)));
void finding(const char* format, ...) {
    std::fprintf(stderr, "decoder fuzz finding: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

// What the host knows of the session in progress; static, so that a picture
// arriving after the session ended is caught rather than written into a
// dead frame.
struct Session {
    std::mutex mu;
    std::set<int64_t> given;          // timestamps handed to decode so far
    HwVideoDecoder* decoder = nullptr;
    bool nvidia = false;
    int releaseAt = 0;                // release inside the callback of this picture (NVIDIA; 0: never)
    pthread_t caller{};
    std::atomic<bool> inDecode{false};
    std::atomic<bool> ended{true};    // no session open, or its decoder released
    int pictures = 0;
    uint64_t sum = 0;                 // of every byte read
};
Session s_session;
volatile uint64_t s_sink;
int s_forcedType = 0;
bool s_noCallbackRelease = false;
bool s_checkedRuntimes = false;

int onFrame(const HwDecodedFrame* f) {
    Session& s = s_session;
    if (!f) finding("onFrame got a null picture");
    std::lock_guard<std::mutex> g(s.mu);
    if (s.ended) finding("picture delivered after the host released the decoder");
    if (f->userContext != &s) finding("picture with userContext %p, the host gave %p", f->userContext, (void*)&s);
    const bool onCaller = pthread_equal(pthread_self(), s.caller) != 0;
    if (s.nvidia && (!onCaller || !s.inDecode)) finding("NVIDIA picture delivered outside the host's decode call");
    if (!s.nvidia && onCaller) finding("Intel picture delivered on the host's thread");
    const int w = f->width, h = f->height;
    if (w <= 0 || h <= 0 || w > kLargestSide || h > kLargestSide) finding("picture of %dx%d", w, h);
    if (!f->data) finding("picture of %dx%d without data", w, h);
    if (f->stride != w && f->stride != 2 * w) finding("picture of %dx%d with stride %d", w, h, f->stride);
    const int64_t bytesPerSample = f->stride / w;
    const int64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    const int64_t want = bytesPerSample * (int64_t(w) * h + 2 * cw * ch);
    if (f->size != want)
        finding("picture of %dx%d, stride %d: size %d, its I420 planes hold %lld", w, h, f->stride, f->size,
                static_cast<long long>(want));
    uint64_t sum = 0;
    for (int32_t i = 0; i < f->size; ++i) sum += f->data[i];
    s.sum += sum;
    if (!s.given.count(f->timestamp))
        finding("picture with timestamp %lld, which the host never gave", static_cast<long long>(f->timestamp));
    // The size may change from one picture to the next: the NVIDIA decoder
    // keeps the first sequence's size only across sequences of another coded
    // size, and the Intel decoder delivers each sequence at its own size.
    ++s.pictures;
    if (s.nvidia && s.pictures == s.releaseAt) {
        HwReleaseVideoDecoder(s.decoder);
        s.decoder = nullptr;
        s.ended = true;
    }
    return 0;
}

// The NVCUVID stand-in models a 4K device: H.264 and HEVC up to 4096x2304.
// At its default 8192x8192 the stand-in's own copy of every decode surface
// and libavcodec's pictures behind them take over 3 GB, which would make each
// such input a memory finding of the harness rather than of the library.
void limitDecodeSize() {
    const unsigned nv12 = 1u << cudaVideoSurfaceFormat_NV12, p016 = 1u << cudaVideoSurfaceFormat_P016;
    const unsigned maxMbs = (4096 / 16) * (2304 / 16);
    HwSimNvcuvidCaps caps{1, nv12, 4096, 2304, maxMbs, 16, 16};
    NvcuvidSimControl::get().setCaps(cudaVideoCodec_H264, cudaVideoChromaFormat_420, 0, &caps);
    for (int depth = 0; depth <= 4; depth += 2) {
        caps.outputFormatMask = depth == 0 ? nv12 : nv12 | p016;
        NvcuvidSimControl::get().setCaps(cudaVideoCodec_HEVC, cudaVideoChromaFormat_420, depth, &caps);
        caps.outputFormatMask =
            depth == 0 ? 1u << cudaVideoSurfaceFormat_YUV444 : 1u << cudaVideoSurfaceFormat_YUV444_16Bit;
        NvcuvidSimControl::get().setCaps(cudaVideoCodec_HEVC, cudaVideoChromaFormat_444, depth, &caps);
    }
}

void resetStandIns() {
    NvcuvidSimControl::get().reset();
    NvcuvidSimControl::get().setMode(HWSIM_NVCUVID_MODE_REAL);
    limitDecodeSize();
    CudaSimControl::get().reset();
    mfxsim::control().reset();
    mfxsim::decodeControl().reset();
}

void expectNothingAlive(int type) {
    if (type == HW_NVIDIA_H264 || type == HW_NVIDIA_HEVC) {
        NvcuvidSimControl& cuvid = NvcuvidSimControl::get();
        const HwSimNvcuvidLive l = cuvid.liveCounts();
        if (l.parsers || l.decoders || l.mappings || l.ctxLocks || l.heldCtxLocks)
            finding("after release the NVCUVID stand-in holds %d parsers, %d decoders, %d mapped frames, %d context "
                    "locks (%d held)", l.parsers, l.decoders, l.mappings, l.ctxLocks, l.heldCtxLocks);
        for (const std::string& v : cuvid.violations()) finding("NVCUVID stand-in violation: %s", v.c_str());
        CudaSimControl& cuda = CudaSimControl::get();
        HwSimCudaLive c{};
        cuda.live(&c);
        if (c.contexts || c.regions || c.allocations || c.stackedContexts || c.pendingCopies)
            finding("after release the CUDA stand-in holds %d contexts, %d regions, %d allocations, %d stacked "
                    "contexts, %d pending copies", c.contexts, c.regions, c.allocations, c.stackedContexts,
                    c.pendingCopies);
        if (cuda.violationCount() > 0) {
            char text[512] = {};
            cuda.lastViolation(text, sizeof text);
            finding("CUDA stand-in violations: %d, last: %s", cuda.violationCount(), text);
        }
    } else {
        mfxsim::Control& mfx = mfxsim::control();
        mfxsim::DecodeControl& dec = mfxsim::decodeControl();
        for (const std::string& v : mfx.violations()) finding("Media SDK stand-in violation: %s", v.c_str());
        if (mfx.openSessions() || dec.openDecoders() || dec.heldSurfaces() || mfx.heldSurfaces())
            finding("after release the Media SDK stand-in has %d sessions, %d decoders, %d locked surfaces open",
                    mfx.openSessions(), dec.openDecoders(), dec.heldSurfaces() + mfx.heldSurfaces());
        if (!s_checkedRuntimes) {
            s_checkedRuntimes = true;
            for (const std::string& m : mfxsim::foreignRuntimesMapped())
                finding("a Media SDK runtime other than the stand-in is mapped: %s", m.c_str());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The Media SDK dispatcher must find the stand-in runtime, never Intel's.
    setenv("INTEL_MEDIA_RUNTIME", "", 1);
    // libavcodec behind the stand-ins complains about every broken stream.
    if (!std::getenv("HWVIDEO_FUZZ_AV_LOG")) av_log_set_callback([](void*, int, const char*, va_list) {});
    if (!NvcuvidSimControl::get().ok() || !CudaSimControl::get().ok() || !mfxsim::tryControl(nullptr)) {
        std::fprintf(stderr, "decoder fuzz: the stand-ins do not load; put <build>/simlib on LD_LIBRARY_PATH\n");
        std::exit(2);
    }
    if (const char* t = std::getenv("HWVIDEO_FUZZ_TYPE")) s_forcedType = std::atoi(t);
    if (s_forcedType < 0 || s_forcedType > 4) s_forcedType = 0;
    const char* noRelease = std::getenv("HWVIDEO_FUZZ_NO_CALLBACK_RELEASE");
    s_noCallbackRelease = noRelease && *noRelease && std::strcmp(noRelease, "0") != 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hwfuzz::FuzzInput in = hwfuzz::ParseInput(data, size);
    if (s_forcedType) in.setType(s_forcedType);
    const int type = in.type();
    Session& s = s_session;
    resetStandIns();
    {
        std::lock_guard<std::mutex> g(s.mu);
        s.given.clear();
        s.nvidia = in.nvidia();
        s.releaseAt = in.nvidia() && !s_noCallbackRelease ? in.releaseAtPicture() : 0;
        s.caller = pthread_self();
        s.pictures = 0;
        s.decoder = nullptr;
    }
    HwVideoDecoder* decoder = nullptr;
    if (HwCreateVideoDecoder(type, &decoder) != HW_RET_OK || !decoder) finding("HwCreateVideoDecoder(%d) failed", type);
    HwVideoDecoderConfig config;
    std::memset(&config, 0, sizeof config);
    config.codecType = type;
    config.surfaceHint = in.surfaceHint();
    config.userContext = &s;
    config.onFrame = &onFrame;
    if (!decoder->init(&config)) finding("init of decoder type %d failed against the stand-ins", type);
    {
        std::lock_guard<std::mutex> g(s.mu);
        s.decoder = decoder;
        s.ended = false;
    }
    static const uint8_t kNothing = 0;
    auto decode = [&](const uint8_t* bytes, int32_t n, int64_t timestamp) {
        {
            std::lock_guard<std::mutex> g(s.mu);
            s.given.insert(timestamp);
        }
        HwDecoderPacket packet;
        std::memset(&packet, 0, sizeof packet);
        packet.data = bytes;
        packet.size = n;
        packet.timestamp = timestamp;
        s.inDecode = true;
        decoder->decode(&packet);
        s.inDecode = false;
    };
    int64_t timestamp = kFirstTimestamp;
    for (const auto& unit : in.units) {
        if (s.ended) break;   // released inside onFrame
        // A buffer of exactly the unit's size, so that a read past the packet is seen.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[unit.size() ? unit.size() : 1]);
        if (!unit.empty()) std::memcpy(bytes.get(), unit.data(), unit.size());
        decode(unit.empty() ? &kNothing : bytes.get(), static_cast<int32_t>(unit.size()), timestamp);
        timestamp += kTimestampStep;
    }
    if (!s.ended) decode(nullptr, 0, timestamp);   // end of stream
    // The flush's delivery may have been the release point.
    if (!s.ended) {
        HwReleaseVideoDecoder(decoder);
        std::lock_guard<std::mutex> g(s.mu);
        s.ended = true;
        s.decoder = nullptr;
    }
    expectNothingAlive(type);
    s_sink = s.sum;
    resetStandIns();   // the stand-ins' records go with the input
    return 0;
}
