// The plane kernels of hw_plane_copy.h side by side with libyuv's call and
// with memcpy of the same bytes, per picture size, with the frame in cache
// and rotating through more frames than the last-level cache holds.
//
// Names: kernel/<work>/<size>/<warm|cold>/<hw|libyuv|memcpy>. Bytes per
// second count the bytes written.
#include <cstring>
#include <memory>
#include <string>

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include "bench_support.h"
#include "hw_plane_copy.h"

namespace {

using bench::Memory;
using bench::Resolution;

// One frame's source and destination, carved out of one rotation set.
struct Frame {
    const uint8_t* src[3];  // planes as the work reads them
    uint8_t* dst[3];
};

// The geometry of one piece of work at one picture size, in bytes.
struct Geometry {
    int w, h;        // luma samples
    size_t pitch;    // destination surface pitch (bytes)
    size_t sample;   // bytes per sample
};

enum class Impl { Hw, Libyuv, Memcpy };
const char* implName(Impl i) { return i == Impl::Hw ? "hw" : i == Impl::Libyuv ? "libyuv" : "memcpy"; }

struct Work {
    const char* name;
    size_t sample;
    // Source and destination bytes of one frame, and the bytes written.
    size_t (*srcBytes)(const Geometry&);
    size_t (*dstBytes)(const Geometry&);
    size_t (*written)(const Geometry&);
    void (*run)(Impl, const Geometry&, const uint8_t* src, uint8_t* dst);
};

size_t lumaBytes(const Geometry& g) { return static_cast<size_t>(g.w) * g.h * g.sample; }
size_t chromaBytes(const Geometry& g) { return lumaBytes(g) / 2; }
size_t frameBytes(const Geometry& g) { return lumaBytes(g) + chromaBytes(g); }
size_t surfaceBytes(const Geometry& g) { return g.pitch * (g.h + g.h / 2); }
size_t chromaSurfaceBytes(const Geometry& g) { return g.pitch * (g.h / 2); }

// I420 source: Y, then U, then V, tight. NV12 source: Y then UV, tight.
// Destination surfaces: Y rows `pitch` apart, then the chroma rows.
void i420ToNv12(Impl impl, const Geometry& g, const uint8_t* src, uint8_t* dst) {
    const int w = g.w, h = g.h, cw = w / 2, ch = h / 2;
    const uint8_t* y = src;
    const uint8_t* u = y + static_cast<size_t>(w) * h;
    const uint8_t* v = u + static_cast<size_t>(cw) * ch;
    uint8_t* uv = dst + g.pitch * h;
    const int pitch = static_cast<int>(g.pitch);
    switch (impl) {
    case Impl::Hw:
        HwCopyPlane(dst, g.pitch, y, w, w, h);
        HwInterleaveChroma(uv, g.pitch, u, cw, v, cw, cw, ch, g.pitch);
        break;
    case Impl::Libyuv:
        libyuv::I420ToNV12(y, w, u, cw, v, cw, dst, pitch, uv, pitch, w, h);
        break;
    case Impl::Memcpy:
        std::memcpy(dst, src, frameBytes(g));
        break;
    }
}

void interleave(Impl impl, const Geometry& g, const uint8_t* src, uint8_t* dst) {
    const int cw = g.w / 2, ch = g.h / 2;
    const uint8_t* u = src;
    const uint8_t* v = u + static_cast<size_t>(cw) * ch;
    switch (impl) {
    case Impl::Hw: HwInterleaveChroma(dst, g.pitch, u, cw, v, cw, cw, ch, g.pitch); break;
    case Impl::Libyuv: libyuv::MergeUVPlane(u, cw, v, cw, dst, static_cast<int>(g.pitch), cw, ch); break;
    case Impl::Memcpy: std::memcpy(dst, src, chromaBytes(g)); break;
    }
}

void nv12Copy(Impl impl, const Geometry& g, const uint8_t* src, uint8_t* dst) {
    const int w = g.w, h = g.h;
    const uint8_t* uvSrc = src + static_cast<size_t>(w) * h;
    uint8_t* uv = dst + g.pitch * h;
    const int pitch = static_cast<int>(g.pitch);
    switch (impl) {
    case Impl::Hw:
        HwCopyPlane(dst, g.pitch, src, w, w, h);
        HwCopyPlane(uv, g.pitch, uvSrc, w, w, h / 2);
        break;
    case Impl::Libyuv:
        libyuv::CopyPlane(src, w, dst, pitch, w, h);
        libyuv::CopyPlane(uvSrc, w, uv, pitch, w, h / 2);
        break;
    case Impl::Memcpy: std::memcpy(dst, src, frameBytes(g)); break;
    }
}

// NV12 chroma rows (pitched, as a decoder's surface) into tight I420 planes.
void split(Impl impl, const Geometry& g, const uint8_t* src, uint8_t* dst) {
    const int cw = g.w / 2, ch = g.h / 2;
    uint8_t* u = dst;
    uint8_t* v = dst + static_cast<size_t>(cw) * ch;
    switch (impl) {
    case Impl::Hw: HwSplitChroma(u, cw, v, cw, src, static_cast<ptrdiff_t>(g.pitch), cw, ch); break;
    case Impl::Libyuv: libyuv::SplitUVPlane(src, static_cast<int>(g.pitch), u, cw, v, cw, cw, ch); break;
    case Impl::Memcpy: std::memcpy(dst, src, chromaBytes(g)); break;
    }
}

// 16-bit forms: strides in samples.
void copy16(Impl impl, const Geometry& g, const uint8_t* src, uint8_t* dst) {
    const auto* s = reinterpret_cast<const uint16_t*>(src);
    auto* d = reinterpret_cast<uint16_t*>(dst);
    const size_t pitch = g.pitch / 2;
    switch (impl) {
    case Impl::Hw: HwCopyPlane16(d, pitch, s, g.w, g.w, g.h); break;
    case Impl::Libyuv: libyuv::CopyPlane_16(s, g.w, d, static_cast<int>(pitch), g.w, g.h); break;
    case Impl::Memcpy: std::memcpy(dst, src, lumaBytes(g)); break;
    }
}

void interleave16(Impl impl, const Geometry& g, const uint8_t* src, uint8_t* dst) {
    const int cw = g.w / 2, ch = g.h / 2;
    const auto* u = reinterpret_cast<const uint16_t*>(src);
    const uint16_t* v = u + static_cast<size_t>(cw) * ch;
    auto* d = reinterpret_cast<uint16_t*>(dst);
    const size_t pitch = g.pitch / 2;
    switch (impl) {
    case Impl::Hw: HwInterleaveChroma16(d, pitch, u, cw, v, cw, cw, ch, pitch); break;
    case Impl::Libyuv: libyuv::MergeUVPlane_16(u, cw, v, cw, d, static_cast<int>(pitch), cw, ch, 16); break;
    case Impl::Memcpy: std::memcpy(dst, src, chromaBytes(g)); break;
    }
}

void split16(Impl impl, const Geometry& g, const uint8_t* src, uint8_t* dst) {
    const int cw = g.w / 2, ch = g.h / 2;
    const auto* s = reinterpret_cast<const uint16_t*>(src);
    auto* u = reinterpret_cast<uint16_t*>(dst);
    uint16_t* v = u + static_cast<size_t>(cw) * ch;
    const ptrdiff_t pitch = static_cast<ptrdiff_t>(g.pitch / 2);
    switch (impl) {
    case Impl::Hw: HwSplitChroma16(u, cw, v, cw, s, pitch, cw, ch); break;
    case Impl::Libyuv: libyuv::SplitUVPlane_16(s, static_cast<int>(pitch), u, cw, v, cw, cw, ch, 16); break;
    case Impl::Memcpy: std::memcpy(dst, src, chromaBytes(g)); break;
    }
}

const Work kWork[] = {
    {"i420_to_nv12", 1, frameBytes, surfaceBytes, frameBytes, i420ToNv12},
    {"interleave_chroma", 1, chromaBytes, chromaSurfaceBytes, chromaBytes, interleave},
    {"nv12_copy", 1, frameBytes, surfaceBytes, frameBytes, nv12Copy},
    {"split_chroma", 1, chromaSurfaceBytes, chromaBytes, chromaBytes, split},
    {"copy_plane16", 2, lumaBytes, [](const Geometry& g) { return g.pitch * g.h; }, lumaBytes, copy16},
    {"interleave_chroma16", 2, chromaBytes, chromaSurfaceBytes, chromaBytes, interleave16},
    {"split_chroma16", 2, chromaSurfaceBytes, chromaBytes, chromaBytes, split16},
};

void runWork(benchmark::State& state, const Work& work, const Resolution& res, bool cold, Impl impl) {
    Geometry g{res.width, res.height, bench::surfacePitch(res.width) * work.sample, work.sample};
    const size_t srcBytes = work.srcBytes(g), dstBytes = work.dstBytes(g);
    const size_t frames = bench::rotation(cold, srcBytes + dstBytes);
    Memory src(srcBytes * frames, 0x5A), dst(dstBytes * frames, 0);
    size_t i = 0;
    for (auto _ : state) {
        work.run(impl, g, src.data() + i * srcBytes, dst.data() + i * dstBytes);
        benchmark::ClobberMemory();
        if (++i == frames) i = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(work.written(g)));
    state.counters["frames"] = static_cast<double>(frames);
}

// Registered in groups, so that the three forms of one case run one after
// the other.
const bool g_registered = [] {
    for (const Work& work : kWork)
        for (const Resolution& res : bench::kResolutions)
            for (bool cold : {false, true})
                for (Impl impl : {Impl::Hw, Impl::Libyuv, Impl::Memcpy}) {
                    const std::string name = std::string("kernel/") + work.name + "/" + res.name + "/" +
                                             (cold ? "cold" : "warm") + "/" + implName(impl);
                    benchmark::RegisterBenchmark(name.c_str(), [&work, &res, cold, impl](benchmark::State& s) {
                        runWork(s, work, res, cold, impl);
                    })->Unit(benchmark::kMicrosecond);
                }
    return true;
}();

}  // namespace
