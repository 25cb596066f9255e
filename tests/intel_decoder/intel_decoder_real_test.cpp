// Real streams: libavcodec's encoders make H.264 and HEVC, the library
// decodes them through the stand-in runtime (which decodes with libavcodec),
// and every delivered picture equals libavcodec's own decode of the stream.
#include "intel_decoder_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <string>

MFXSIM_DEFINE_LSAN_SUPPRESSIONS()

namespace inteldec {
namespace {

struct Packet {
    std::vector<uint8_t> bytes;
    int64_t pts = 0;
};

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v;   // tightly packed, 8-bit
};

struct TestStream {
    bool hevc = false;
    int w = 0, h = 0, frames = 0, bFrames = 0, slices = 1;
    bool tenBit = false;
};

// Encodes a moving pattern; empty when libavcodec cannot (missing encoder or
// bit depth).
std::vector<Packet> encode(const TestStream& s, int ptsBase = 0) {
    std::vector<Packet> out;
    const AVCodec* codec = avcodec_find_encoder_by_name(s.hevc ? "libx265" : "libx264");
    if (!codec) return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = s.w;
    c->height = s.h;
    c->pix_fmt = s.tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 25};
    c->gop_size = 12;
    c->max_b_frames = s.bFrames;
    c->thread_count = 1;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    if (s.hevc) {
        std::string p = "log-level=error:frame-threads=1:pools=none:bframes=" + std::to_string(s.bFrames);
        av_opt_set(c->priv_data, "x265-params", p.c_str(), 0);
    } else {
        std::string p = "slices=" + std::to_string(s.slices) + ":bframes=" + std::to_string(s.bFrames) + ":b-pyramid=none";
        av_opt_set(c->priv_data, "x264-params", p.c_str(), 0);
    }
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return out;
    }
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = s.w;
    f->height = s.h;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(c, pkt) == 0) {
            out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts});
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < s.frames; ++i) {
        av_frame_make_writable(f);
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? (s.w + 1) / 2 : s.w, ph = p ? (s.h + 1) / 2 : s.h;
            for (int r = 0; r < ph; ++r)
                for (int x = 0; x < pw; ++x) {
                    const int v = p == 0 ? (x * 3 + r + i * 5) % 220 + 16 : 128 + ((x + r * p + i) % 40) - 20;
                    if (s.tenBit)
                        reinterpret_cast<uint16_t*>(f->data[p] + r * f->linesize[p])[x] = static_cast<uint16_t>(v * 4);
                    else
                        f->data[p][r * f->linesize[p] + x] = static_cast<uint8_t>(v);
                }
        }
        f->pts = ptsBase + i;
        avcodec_send_frame(c, f);
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

// libavcodec's own decode, fed one packet at a time and never drained (as
// the library never drains), so both hold the same pictures back.
std::vector<Picture> reference(bool hevc, const std::vector<Packet>& packets) {
    std::vector<Picture> out;
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    avcodec_open2(c, codec, nullptr);
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    for (const Packet& p : packets) {
        av_new_packet(pkt, static_cast<int>(p.bytes.size()));
        std::memcpy(pkt->data, p.bytes.data(), p.bytes.size());
        avcodec_send_packet(c, pkt);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(c, f) == 0) {
            Picture pic;
            pic.w = f->width;
            pic.h = f->height;
            for (int k = 0; k < 3; ++k) {
                const int pw = k ? (pic.w + 1) / 2 : pic.w, ph = k ? (pic.h + 1) / 2 : pic.h;
                std::vector<uint8_t>& dst = k == 0 ? pic.y : k == 1 ? pic.u : pic.v;
                for (int r = 0; r < ph; ++r) dst.insert(dst.end(), f->data[k] + r * f->linesize[k], f->data[k] + r * f->linesize[k] + pw);
            }
            out.push_back(std::move(pic));
            av_frame_unref(f);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

// Differing samples between a delivered I420 picture (surface size) and a
// reference picture (its visible size, top left).
int differences(const Seen& s, const Picture& ref) {
    if (ref.w > s.width || ref.h > s.height) return -1;
    const int cw = (s.width + 1) / 2, ch = (s.height + 1) / 2;
    const uint8_t* y = s.bytes.data();
    const uint8_t* u = y + size_t(s.width) * s.height;
    const uint8_t* v = u + size_t(cw) * ch;
    int n = 0;
    for (int r = 0; r < ref.h; ++r)
        for (int x = 0; x < ref.w; ++x) n += y[r * s.width + x] != ref.y[r * ref.w + x];
    const int rcw = (ref.w + 1) / 2;
    for (int r = 0; r < (ref.h + 1) / 2; ++r)
        for (int x = 0; x < rcw; ++x) {
            n += u[r * cw + x] != ref.u[r * rcw + x];
            n += v[r * cw + x] != ref.v[r * rcw + x];
        }
    return n;
}

class IntelDecoderReal : public IntelDecoderTest {
protected:
    IntelDecoderReal() { dec().setSyntheticStreams(false); }
    // Decodes packets one at a time, each picture arriving before the next
    // packet goes in; returns what the host saw.
    std::vector<Seen> run(int type, const std::vector<Packet>& packets) {
        Collector col;
        Decoder d = create(type);
        HwVideoDecoderConfig cfg = config(type, &col, 12);
        EXPECT_TRUE(d->init(&cfg));
        for (const Packet& p : packets) {
            const size_t before = col.all().size();
            EXPECT_TRUE(decode(d.get(), p.bytes, p.pts * 40));
            // A packet yields at most one picture; wait for it when one came.
            if (dec().pictures().size() > before) col.waitFor(dec().pictures().size());
        }
        col.waitFor(dec().pictures().size());
        return col.all();
    }
};

TEST_F(IntelDecoderReal, StreamsDecodeToLibavcodecsPictures) {
    struct Case {
        const char* name;
        TestStream stream;
        int type;
    } cases[] = {
        {"h264", {false, 200, 120, 20, 0, 1, false}, HW_INTEL_H264},
        {"h264 B-frames", {false, 176, 144, 24, 2, 1, false}, HW_INTEL_H264},
        {"h264 slices", {false, 320, 240, 10, 0, 4, false}, HW_INTEL_H264},
        {"hevc", {true, 200, 120, 16, 0, 1, false}, HW_INTEL_HEVC},
        {"hevc B-frames", {true, 176, 144, 16, 2, 1, false}, HW_INTEL_HEVC},
    };
    for (const Case& c : cases) {
        sim().reset();
        dec().reset();
        const std::vector<Packet> packets = encode(c.stream);
        ASSERT_FALSE(packets.empty()) << c.name;
        const std::vector<Picture> want = reference(c.stream.hevc, packets);
        const std::vector<Seen> seen = run(c.type, packets);
        ASSERT_EQ(want.size(), seen.size()) << c.name;
        ASSERT_GE(seen.size(), size_t(c.stream.frames) - 6) << c.name;
        int64_t last = -1;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ((c.stream.w + 15) / 16 * 16, seen[i].width) << c.name;
            EXPECT_EQ((c.stream.h + 15) / 16 * 16, seen[i].height) << c.name;
            EXPECT_EQ(0, differences(seen[i], want[i])) << c.name << " picture " << i;
            EXPECT_GT(seen[i].timestamp, last) << c.name;  // display order
            last = seen[i].timestamp;
        }
    }
}

TEST_F(IntelDecoderReal, MidStreamResolutionChange) {
    std::vector<Packet> packets = encode({false, 320, 240, 8, 0, 1, false});
    const std::vector<Packet> second = encode({false, 160, 112, 8, 0, 1, false}, 8);
    ASSERT_FALSE(packets.empty());
    ASSERT_FALSE(second.empty());
    packets.insert(packets.end(), second.begin(), second.end());
    const std::vector<Picture> want = reference(false, packets);
    const std::vector<Seen> seen = run(HW_INTEL_H264, packets);
    ASSERT_EQ(want.size(), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(320, seen[i].width);  // the surfaces keep their size
        EXPECT_EQ(0, differences(seen[i], want[i])) << i;
    }
    EXPECT_EQ(1, sim().count(mfxsim::Call::DecodeReset));
}

TEST_F(IntelDecoderReal, TenBitHevcIsDecodedButNotDeliveredAsEightBit) {
    const std::vector<Packet> packets = encode({true, 128, 64, 4, 0, 1, true});
    if (packets.empty()) GTEST_SKIP() << "libx265 cannot encode 10-bit here";
    Collector col;
    Decoder d = start(&col, HW_INTEL_HEVC);
    for (const Packet& p : packets) EXPECT_TRUE(decode(d.get(), p.bytes, p.pts));
    for (int k = 0; k < 1000000 && !m_log.contains("is not NV12"); ++k) std::this_thread::yield();
    EXPECT_TRUE(col.all().empty());
    EXPECT_FALSE(dec().pictures().empty());
    EXPECT_EQ(static_cast<mfxU32>(MFX_FOURCC_P010), dec().pictures()[0].fourcc);
    EXPECT_TRUE(m_log.contains("is not NV12"));
}

}  // namespace
}  // namespace inteldec
