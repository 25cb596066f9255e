// The length-prefixed rewrite of Annex B access units, on units that libx264
// made (an IDR and a P picture of several slices each), side by side with
// memcpy of the same bytes. Bytes per second count the input.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "nvenc/nvenc_bitstream.h"

namespace {

// Access units of a moving noisy picture: [0] the IDR, [1] a P picture.
std::vector<std::vector<uint8_t>> encodeWithX264(int width, int height, int slices) {
    // Stays empty when libx264 is missing or does not open; the caller tells failure by the number
    // of units.
    std::vector<std::vector<uint8_t>> units;
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return units;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 30};
    c->framerate = AVRational{30, 1};
    c->gop_size = 60;
    c->max_b_frames = 0;
    c->bit_rate = 20000000;
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    // Zerolatency turns off lookahead and frame delay, so a frame's packet can be received right
    // after the frame is sent; the loop below relies on this and does not flush the encoder.
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "x264-params", ("slices=" + std::to_string(slices)).c_str(), 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return units;
    }
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = width;
    f->height = height;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    // A fixed seed gives the same noise, and so the same input pictures, in every run.
    std::mt19937 rng(3);
    for (int n = 0; n < 2; ++n) {
        // The encoder may still hold a reference to the previous picture's buffer; this makes sure
        // the frame has its own before the pixels change.
        av_frame_make_writable(f);
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? width / 2 : width, h = plane ? height / 2 : height;
            // Rows are addressed by linesize, which may exceed the width. The cast wraps at 256:
            // in the first picture x + y = 900 with noise 0 gives 300, stored as 44.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    f->data[plane][y * f->linesize[plane] + x] =
                        static_cast<uint8_t>((x + y + 7 * n) / 3 + (rng() & 31));
        }
        f->pts = n;
        avcodec_send_frame(c, f);
        while (avcodec_receive_packet(c, p) == 0) {
            // The bytes are copied because the packet gives up its data at the unref.
            units.emplace_back(p->data, p->data + p->size);
            av_packet_unref(p);
        }
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return units;
}

// Encodes at the first request for a resolution and keeps the units for the life of the process,
// so the four benchmarks of one resolution work on the same bytes. A failed encode leaves the
// entry empty and is tried again at the next call.
const std::vector<std::vector<uint8_t>>& units(int resolution) {
    static std::vector<std::vector<uint8_t>> made[2];
    if (made[resolution].empty()) {
        const bench::Resolution& r = bench::kResolutions[resolution];
        made[resolution] = encodeWithX264(r.width, r.height, 4);
    }
    return made[resolution];
}

void runRewrite(benchmark::State& state, int resolution, int picture, bool rewrite) {
    const auto& all = units(resolution);
    if (all.size() <= static_cast<size_t>(picture)) {
        state.SkipWithError("libx264 is not available");
        return;
    }
    const std::vector<uint8_t>& unit = all[picture];
    // The spare 4096 bytes let the rewritten unit come out longer than its input.
    std::vector<uint8_t> out(unit.size() + 4096);
    int32_t written = 0;
    for (auto _ : state) {
        if (rewrite)
            written = nvenc::toLengthPrefixed(out.data(), out.size(), unit.data(), static_cast<int32_t>(unit.size()));
        else
            std::memcpy(out.data(), unit.data(), unit.size());
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(unit.size()));
    state.counters["unit_bytes"] = static_cast<double>(unit.size());
    // Tested after the timed loop to stay out of the measurement; it sees the result of the last
    // iteration. memcpy leaves written at 0, hence the test of rewrite.
    if (rewrite && written <= 0) state.SkipWithError("the rewrite failed");
}

// The initialiser registers eight benchmarks: two resolutions, two pictures, rewrite or memcpy. No
// encoding happens here; units() does that when a benchmark first runs.
const bool g_registered = [] {
    for (int r = 0; r < 2; ++r)
        for (int picture = 0; picture < 2; ++picture)
            for (bool rewrite : {true, false}) {
                const std::string name = std::string("rewrite/") + bench::kResolutions[r].name + "/" +
                                         (picture ? "p" : "idr") + "/" + (rewrite ? "length_prefixed" : "memcpy");
                // Captured by value, since the loop variables are gone by the time the benchmark
                // runs.
                benchmark::RegisterBenchmark(name.c_str(), [r, picture, rewrite](benchmark::State& s) {
                    runRewrite(s, r, picture, rewrite);
                });
            }
    return true;
}();

}  // namespace
