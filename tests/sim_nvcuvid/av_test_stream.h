// Test streams made with libavcodec (libx264, libx265): a moving pattern of
// planar 4:2:0 samples encoded into access units, one packet each, with the
// input pictures kept for comparison. Shared by the tests that decode real
// streams through the NVCUVID stand-in.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace {

// Input pictures: planar 4:2:0 samples of `depth` bits.
struct Picture {
    std::vector<uint16_t> planes[3];
};

struct Stream {
    std::vector<std::vector<unsigned char>> packets;   // decode order, one access unit each
    std::vector<int64_t> pts;                          // display index of each packet's picture
    std::vector<Picture> input;                        // by display index
};

inline unsigned sampleAt(int plane, int x, int y, int frame, int depth) {
    const double scale = static_cast<double>((1 << depth) - 1) / 255.0;
    double v;
    if (plane == 0) {
        v = 128 + 70 * std::sin((x + 3 * frame) / 11.0) * std::cos((y - frame) / 9.0);
    } else {
        v = 128 + 40 * std::sin((x + y + 2 * frame + 20 * plane) / 13.0);
    }
    return static_cast<unsigned>(std::lround(v * scale));
}

struct EncoderSetup {
    const char* encoder;
    int width, height, frames, gop, bframes;
    AVPixelFormat format;
    const char* params = nullptr;   // more encoder parameters (x264-params / x265-params syntax), or null
};

// Encodes the test pattern; false when the encoder is missing or refuses the setup.
inline bool encode(const EncoderSetup& s, Stream* out) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name(s.encoder);
    if (!codec) return false;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = s.width;
    c->height = s.height;
    c->pix_fmt = s.format;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->gop_size = s.gop;
    c->max_b_frames = s.bframes;
    c->thread_count = 1;
    const bool x265 = std::string(s.encoder) == "libx265";
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    if (!s.bframes) av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "crf", "16", 0);
    if (x265) {
        std::string params = "log-level=none:scenecut=0:bframes=" + std::to_string(s.bframes);
        if (s.params) params += std::string(":") + s.params;
        av_opt_set(c->priv_data, "x265-params", params.c_str(), 0);
    } else {
        std::string params = "scenecut=0:b-adapt=0";
        if (s.params) params += std::string(":") + s.params;
        av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
    }
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return false;
    }
    const int depth = s.format == AV_PIX_FMT_YUV420P10LE ? 10 : 8;
    AVPacket* pkt = av_packet_alloc();
    auto collect = [&] {
        while (avcodec_receive_packet(c, pkt) == 0) {
            out->packets.emplace_back(pkt->data, pkt->data + pkt->size);
            out->pts.push_back(pkt->pts);
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < s.frames; ++i) {
        AVFrame* f = av_frame_alloc();
        f->format = s.format;
        f->width = s.width;
        f->height = s.height;
        av_frame_get_buffer(f, 0);
        Picture pic;
        for (int p = 0; p < 3; ++p) {
            const int w = p ? s.width / 2 : s.width;
            const int h = p ? s.height / 2 : s.height;
            pic.planes[p].resize(static_cast<size_t>(w) * h);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const unsigned v = sampleAt(p, x, y, i, depth);
                    pic.planes[p][static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(v);
                    uint8_t* row = f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p];
                    if (depth > 8) {
                        row[2 * x] = static_cast<uint8_t>(v & 0xFF);
                        row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
                    } else {
                        row[x] = static_cast<uint8_t>(v);
                    }
                }
            }
        }
        out->input.push_back(std::move(pic));
        f->pts = i;
        avcodec_send_frame(c, f);
        av_frame_free(&f);
        collect();
    }
    avcodec_send_frame(c, nullptr);
    collect();
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return !out->packets.empty();
}

}  // namespace
