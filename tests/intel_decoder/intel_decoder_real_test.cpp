// Real streams: libavcodec's encoders make H.264 and HEVC, the library
// decodes them through the stand-in runtime (which decodes with libavcodec),
// and every delivered picture equals libavcodec's own decode of the stream.
#include "intel_decoder_support.h"

#include "common/sim_sps.h"
#include "hw_start_code.h"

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
    int sampleBytes = 1;            // 2 above 8 bits: 16-bit little-endian samples
    int64_t pts = 0;
    std::vector<uint8_t> y, u, v;   // tightly packed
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

// Two streams joined, the second's timestamps following the first's; empty
// when either cannot be encoded.
std::vector<Packet> joined(const TestStream& a, const TestStream& b) {
    std::vector<Packet> packets = encode(a);
    const std::vector<Packet> second = encode(b, a.frames);
    if (packets.empty() || second.empty()) return {};
    packets.insert(packets.end(), second.begin(), second.end());
    return packets;
}

// The NAL units of a packet: start (of the start code) and type.
struct Nal {
    size_t start = 0, header = 0;
    int type = 0;
};
std::vector<Nal> nalsOf(const std::vector<uint8_t>& b, bool hevc) {
    std::vector<Nal> out;
    for (int64_t at = HwFindStartCode(b.data(), b.size(), 0); at >= 0 && size_t(at) + 3 < b.size();
         at = HwFindStartCode(b.data(), b.size(), size_t(at) + 3)) {
        Nal n;
        n.start = (at > 0 && b[at - 1] == 0) ? size_t(at) - 1 : size_t(at);
        n.header = size_t(at) + 3;
        n.type = hevc ? (b[n.header] >> 1) & 0x3F : b[n.header] & 0x1F;
        out.push_back(n);
    }
    return out;
}

// Each packet whose sequence header comes before its first slice sent as two,
// the parameter sets apart (same timestamp), as a host may send a header
// ahead of its picture.
std::vector<Packet> headersApart(const std::vector<Packet>& packets, bool hevc) {
    std::vector<Packet> out;
    for (const Packet& p : packets) {
        bool sps = false;
        size_t cut = 0;
        for (const Nal& n : nalsOf(p.bytes, hevc)) {
            sps = sps || n.type == (hevc ? 33 : 7);
            if (hevc ? n.type < 32 : (n.type >= 1 && n.type <= 5)) {
                cut = n.start;
                break;
            }
        }
        if (!sps || cut == 0) {
            out.push_back(p);
            continue;
        }
        out.push_back({std::vector<uint8_t>(p.bytes.begin(), p.bytes.begin() + cut), p.pts});
        out.push_back({std::vector<uint8_t>(p.bytes.begin() + cut, p.bytes.end()), p.pts});
    }
    return out;
}

// libavcodec's own decode, fed one packet at a time; drained at the end only
// with `drain` (as the library drains at a packet of size 0), so without it
// both hold the same pictures back.
std::vector<Picture> reference(bool hevc, const std::vector<Packet>& packets, bool drain = false) {
    std::vector<Picture> out;
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    avcodec_open2(c, codec, nullptr);
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(c, f) == 0) {
            Picture pic;
            pic.w = f->width;
            pic.h = f->height;
            pic.sampleBytes = f->format == AV_PIX_FMT_YUV420P10LE ? 2 : 1;
            pic.pts = f->pts;
            for (int k = 0; k < 3; ++k) {
                const int pw = (k ? (pic.w + 1) / 2 : pic.w) * pic.sampleBytes, ph = k ? (pic.h + 1) / 2 : pic.h;
                std::vector<uint8_t>& dst = k == 0 ? pic.y : k == 1 ? pic.u : pic.v;
                for (int r = 0; r < ph; ++r) dst.insert(dst.end(), f->data[k] + r * f->linesize[k], f->data[k] + r * f->linesize[k] + pw);
            }
            out.push_back(std::move(pic));
            av_frame_unref(f);
        }
    };
    for (const Packet& p : packets) {
        av_new_packet(pkt, static_cast<int>(p.bytes.size()));
        std::memcpy(pkt->data, p.bytes.data(), p.bytes.size());
        pkt->pts = p.pts;
        avcodec_send_packet(c, pkt);
        av_packet_unref(pkt);
        receive();
    }
    if (drain) {
        avcodec_send_packet(c, nullptr);
        receive();
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

// Differing samples between a delivered I420 picture (surface size) and a
// reference picture (its visible size, top left). Above 8 bits the delivered
// samples are the runtime's P010 ones: the value in the high 10 bits.
int differences(const Seen& s, const Picture& ref) {
    if (ref.w > s.width || ref.h > s.height) return -1;
    const int b = ref.sampleBytes;
    if (s.stride != s.width * b) return -1;
    const int cw = (s.width + 1) / 2, ch = (s.height + 1) / 2;
    const uint8_t* y = s.bytes.data();
    const uint8_t* u = y + size_t(s.width) * s.height * b;
    const uint8_t* v = u + size_t(cw) * ch * b;
    auto sample = [b](const uint8_t* p, size_t i) {
        if (b == 1) return unsigned(p[i]);
        uint16_t x;
        std::memcpy(&x, p + 2 * i, 2);
        return unsigned(x);
    };
    const unsigned shift = b == 2 ? 6 : 0;
    int n = 0;
    for (int r = 0; r < ref.h; ++r)
        for (int x = 0; x < ref.w; ++x) n += sample(y, r * s.width + x) != sample(ref.y.data(), r * ref.w + x) << shift;
    const int rcw = (ref.w + 1) / 2;
    for (int r = 0; r < (ref.h + 1) / 2; ++r)
        for (int x = 0; x < rcw; ++x) {
            n += sample(u, r * cw + x) != sample(ref.u.data(), r * rcw + x) << shift;
            n += sample(v, r * cw + x) != sample(ref.v.data(), r * rcw + x) << shift;
        }
    return n;
}

class IntelDecoderReal : public IntelDecoderTest {
protected:
    IntelDecoderReal() { dec().setSyntheticStreams(false); }
    // Decodes packets one at a time, each picture arriving before the next
    // packet goes in, and with `end` a packet of size 0 after them; returns
    // what the host saw.
    std::vector<Seen> run(int type, const std::vector<Packet>& packets, bool end = false) {
        Collector col;
        Decoder d = create(type);
        HwVideoDecoderConfig cfg = config(type, &col, 12);
        EXPECT_TRUE(d->init(&cfg));
        for (const Packet& p : packets) {
            EXPECT_TRUE(decode(d.get(), p.bytes, p.pts * 40));
            col.waitFor(dec().pictures().size());
        }
        if (end) {
            HwDecoderPacket last{};
            EXPECT_TRUE(d->decode(&last));
            // Every picture was delivered before decode returned.
            EXPECT_EQ(dec().pictures().size(), col.all().size());
            EXPECT_EQ(0, dec().heldSurfaces());
        }
        col.waitFor(dec().pictures().size());
        return col.all();
    }
    // Every delivered picture equals libavcodec's at its own sequence's
    // aligned size, with its packet's timestamp.
    static void expectSame(const std::vector<Picture>& want, const std::vector<Seen>& seen, const std::string& name) {
        ASSERT_EQ(want.size(), seen.size()) << name;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ((want[i].w + 15) / 16 * 16, seen[i].width) << name << " picture " << i;
            EXPECT_EQ((want[i].h + 15) / 16 * 16, seen[i].height) << name << " picture " << i;
            EXPECT_EQ(want[i].pts * 40, seen[i].timestamp) << name << " picture " << i;
            EXPECT_EQ(0, differences(seen[i], want[i])) << name << " picture " << i;
        }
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
    const std::vector<Packet> packets = joined({false, 320, 240, 8, 0, 1, false}, {false, 160, 112, 8, 0, 1, false});
    ASSERT_FALSE(packets.empty());
    const std::vector<Picture> want = reference(false, packets);
    const std::vector<Seen> seen = run(HW_INTEL_H264, packets);
    expectSame(want, seen, "320x240 then 160x112");
    EXPECT_EQ(160, seen.back().width);   // at its own sequence's size
    EXPECT_EQ(1, sim().count(mfxsim::Call::DecodeReset));
}

// Two streams joined, one access unit per decode: every picture of both, at
// each sequence's own aligned size; with a packet of size 0 at the end also
// those the end of the stream holds for reordering.
TEST_F(IntelDecoderReal, JoinedStreamsOfOtherSizes) {
    struct Case {
        const char* name;
        TestStream first, second;
        int type;
    } cases[] = {
        {"h264 640x360 then 1280x720", {false, 640, 360, 20, 0, 1, false}, {false, 1280, 720, 20, 0, 1, false},
         HW_INTEL_H264},
        {"h264 1280x720 then 640x360 3 B", {false, 1280, 720, 24, 3, 1, false}, {false, 640, 360, 24, 3, 1, false},
         HW_INTEL_H264},
        {"hevc 352x288 then 640x360 2 B", {true, 352, 288, 20, 2, 1, false}, {true, 640, 360, 20, 2, 1, false},
         HW_INTEL_HEVC},
        {"hevc 640x360 then 352x288", {true, 640, 360, 20, 0, 1, false}, {true, 352, 288, 20, 0, 1, false},
         HW_INTEL_HEVC},
    };
    for (const Case& c : cases) {
        const std::vector<Packet> packets = joined(c.first, c.second);
        ASSERT_FALSE(packets.empty()) << c.name;
        for (bool end : {false, true}) {
            sim().reset();
            dec().reset();
            const std::vector<Picture> want = reference(c.first.hevc, packets, end);
            if (end) {
                ASSERT_EQ(size_t(c.first.frames + c.second.frames), want.size()) << c.name;
            }
            const std::vector<Seen> seen = run(c.type, packets, end);
            expectSame(want, seen, std::string(c.name) + (end ? ", ended" : ""));
            EXPECT_TRUE(sim().violations().empty()) << c.name;
        }
    }
}

// The end of a stream with B-frames: a packet of size 0 delivers every
// picture before decode returns, and gives every surface back.
TEST_F(IntelDecoderReal, EndOfStreamDeliversEveryPicture) {
    const TestStream streams[] = {{false, 176, 144, 40, 3, 1, false}, {true, 176, 144, 24, 2, 1, false}};
    for (const TestStream& t : streams) {
        sim().reset();
        dec().reset();
        const std::vector<Packet> packets = encode(t);
        ASSERT_FALSE(packets.empty());
        const std::vector<Picture> want = reference(t.hevc, packets, true);
        ASSERT_EQ(size_t(t.frames), want.size());
        expectSame(want, run(t.hevc ? HW_INTEL_HEVC : HW_INTEL_H264, packets, true), t.hevc ? "hevc" : "h264");
    }
}

// Packets of two pictures, and a size change inside one packet: the runtime
// hands out a picture with input left, and every picture still comes.
TEST_F(IntelDecoderReal, PacketsOfSeveralPictures) {
    const std::vector<Packet> first = joined({false, 200, 120, 10, 0, 1, false}, {false, 320, 240, 10, 0, 1, false});
    ASSERT_FALSE(first.empty());
    const std::vector<Picture> want = reference(false, first, true);
    // Pairs of packets joined; the 10th (last of 200x120) goes with the 11th
    // (the 320x240 sequence header and IDR).
    std::vector<Packet> pairs;
    for (size_t i = 0; i < first.size(); i += 2) {
        if (i == 8) pairs.push_back(first[i++]);
        Packet p = first[i];
        if (i + 1 < first.size()) p.bytes.insert(p.bytes.end(), first[i + 1].bytes.begin(), first[i + 1].bytes.end());
        pairs.push_back(std::move(p));
    }
    const std::vector<Seen> seen = run(HW_INTEL_H264, pairs, true);
    ASSERT_EQ(want.size(), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ((want[i].w + 15) / 16 * 16, seen[i].width) << i;
        EXPECT_EQ(0, differences(seen[i], want[i])) << i;
    }
}

// Above 8 bits: every picture of a 10-bit HEVC stream, as I420 with 16-bit
// samples (the runtime's P010 values, in the high bits).
TEST_F(IntelDecoderReal, TenBitHevcIsDeliveredWithSixteenBitSamples) {
    const std::vector<Packet> packets = encode({true, 128, 64, 9, 0, 1, true});
    if (packets.empty()) GTEST_SKIP() << "libx265 cannot encode 10-bit here";
    const std::vector<Picture> want = reference(true, packets, true);
    ASSERT_EQ(9u, want.size());
    ASSERT_EQ(2, want[0].sampleBytes);
    const std::vector<Seen> seen = run(HW_INTEL_HEVC, packets, true);
    expectSame(want, seen, "hevc 10-bit");
    EXPECT_EQ(static_cast<mfxU32>(MFX_FOURCC_P010), dec().pictures()[0].fourcc);
}

// A sequence header in a packet of its own, before its pictures: the
// runtime tells the change from the header alone, so a sequence that needs
// other surfaces (larger, or of another bit depth) is set up anew and every
// picture of both comes at its own sequence's size and depth.
TEST_F(IntelDecoderReal, SequenceHeadersApartFromTheirPictures) {
    struct Case {
        const char* name;
        TestStream first, second;
        int type;
    } cases[] = {
        {"hevc 352x288 then 640x360", {true, 352, 288, 8, 0, 1, false}, {true, 640, 360, 8, 0, 1, false},
         HW_INTEL_HEVC},
        {"hevc 8-bit then 10-bit", {true, 176, 144, 8, 0, 1, false}, {true, 176, 144, 8, 0, 1, true}, HW_INTEL_HEVC},
        {"hevc 10-bit then 8-bit", {true, 176, 144, 8, 0, 1, true}, {true, 176, 144, 8, 0, 1, false}, HW_INTEL_HEVC},
        {"h264 176x144 then 352x288 2 B", {false, 176, 144, 10, 2, 1, false}, {false, 352, 288, 10, 2, 1, false},
         HW_INTEL_H264},
    };
    for (const Case& c : cases) {
        const std::vector<Packet> packets = headersApart(joined(c.first, c.second), c.first.hevc);
        if (packets.empty() && (c.first.tenBit || c.second.tenBit)) continue;   // no 10-bit libx265 here
        ASSERT_FALSE(packets.empty()) << c.name;
        sim().reset();
        dec().reset();
        const std::vector<Picture> want = reference(c.first.hevc, packets, true);
        ASSERT_EQ(size_t(c.first.frames + c.second.frames), want.size()) << c.name;
        expectSame(want, run(c.type, packets, true), c.name);
        EXPECT_EQ(2, sim().count(mfxsim::Call::DecodeInit)) << c.name;
        EXPECT_EQ(0, sim().count(mfxsim::Call::DecodeReset)) << c.name;
        const auto written = dec().pictures();
        ASSERT_EQ(want.size(), written.size()) << c.name;
        EXPECT_EQ(static_cast<mfxU32>(c.second.tenBit ? MFX_FOURCC_P010 : MFX_FOURCC_NV12), written.back().fourcc)
            << c.name;
    }
}

// A picture and the next sequence's header in one packet, the picture held
// for reordering: the runtime asks for another work surface before it
// answers the header, so the surface that holds the picture is never handed
// in again, and both sequences come whole.
TEST_F(IntelDecoderReal, HeldPictureAndTheNextHeaderInOnePacket) {
    const TestStream first{false, 176, 144, 1, 2, 1, false}, second{false, 352, 288, 6, 0, 1, false};
    std::vector<Packet> packets = headersApart(joined(first, second), false);
    ASSERT_EQ(size_t(2 + 2 + second.frames - 1), packets.size());
    // [header 1] [picture 1 + header 2] [picture 2] ...
    packets[1].bytes.insert(packets[1].bytes.end(), packets[2].bytes.begin(), packets[2].bytes.end());
    packets.erase(packets.begin() + 2);
    const std::vector<Picture> want = reference(false, packets, true);
    ASSERT_EQ(size_t(first.frames + second.frames), want.size());
    expectSame(want, run(HW_INTEL_H264, packets, true), "held picture, then a larger header");
    EXPECT_EQ(2, sim().count(mfxsim::Call::DecodeInit));
}

// H.264 above 8 bits is beyond the hardware: the runtime refuses its header,
// so a stream that starts so delivers nothing and one that changes to it
// delivers the 8-bit pictures before it; decode answers false for the
// refused header, and no picture goes into a surface of another format.
TEST_F(IntelDecoderReal, TenBitH264IsRefusedAtItsHeader) {
    const TestStream eight{false, 176, 144, 6, 0, 1, false}, ten{false, 176, 144, 6, 0, 1, true};
    const std::vector<Packet> tenOnly = encode(ten);
    if (tenOnly.empty()) GTEST_SKIP() << "libx264 cannot encode 10-bit here";
    const std::vector<Packet> both = joined(eight, ten);
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        size_t pictures;
    } cases[] = {
        {"10-bit from the start", tenOnly, 0},
        {"8-bit then 10-bit", both, 6},
        {"8-bit then 10-bit, header apart", headersApart(both, false), 6},
    };
    for (const Case& c : cases) {
        sim().reset();
        dec().reset();
        m_log.clear();
        Collector col;
        Decoder d = create(HW_INTEL_H264);
        HwVideoDecoderConfig cfg = config(HW_INTEL_H264, &col, 12);
        ASSERT_TRUE(d->init(&cfg));
        int refused = 0;
        for (const Packet& p : c.packets) refused += decode(d.get(), p.bytes, p.pts * 40) ? 0 : 1;
        HwDecoderPacket last{};
        EXPECT_TRUE(d->decode(&last)) << c.name;
        EXPECT_EQ(c.pictures, col.all().size()) << c.name;
        EXPECT_EQ(1, refused) << c.name;   // the packet of the 10-bit header; the rest waits for a header
        EXPECT_TRUE(m_log.contains("the runtime cannot decode the sequence header")) << c.name;
        for (const auto& w : dec().pictures()) EXPECT_EQ(static_cast<mfxU32>(MFX_FOURCC_NV12), w.fourcc) << c.name;
        EXPECT_EQ(0, dec().heldSurfaces()) << c.name;
    }
}

// The runtime's reading of a sequence parameter set without a picture: the
// encoders' coded and visible sizes, chroma format and bit depths.
TEST(SequenceParameterSets, ReadAsTheEncoderWroteThem) {
    struct Case {
        TestStream stream;
        uint32_t codedWidth, codedHeight;
    } cases[] = {
        {{false, 200, 120, 1, 0, 1, false}, 208, 128},
        {{false, 1920, 1080, 1, 0, 1, false}, 1920, 1088},
        {{false, 176, 144, 1, 0, 1, true}, 176, 144},
        {{true, 200, 120, 1, 0, 1, false}, 208, 128},
        {{true, 1920, 1080, 1, 0, 1, false}, 1920, 1088},
        {{true, 100, 60, 1, 0, 1, true}, 112, 64},
    };
    for (const Case& c : cases) {
        const TestStream& t = c.stream;
        const std::string name = std::string(t.hevc ? "hevc " : "h264 ") + std::to_string(t.w) + "x" +
                                 std::to_string(t.h) + (t.tenBit ? " 10-bit" : "");
        const std::vector<Packet> packets = encode(t);
        if (packets.empty() && t.tenBit) continue;
        ASSERT_FALSE(packets.empty()) << name;
        const std::vector<uint8_t>& b = packets[0].bytes;
        const std::vector<Nal> list = nalsOf(b, t.hevc);
        bool read = false;
        for (size_t k = 0; k < list.size(); ++k) {
            if (list[k].type != (t.hevc ? 33 : 7)) continue;
            const size_t end = k + 1 < list.size() ? list[k + 1].start : b.size();
            hwsim::SpsInfo sps;
            read = t.hevc ? hwsim::readHevcSps(&b[list[k].header], end - list[k].header, &sps)
                          : hwsim::readH264Sps(&b[list[k].header], end - list[k].header, &sps);
            ASSERT_TRUE(read) << name;
            EXPECT_EQ(c.codedWidth, sps.codedWidth) << name;
            EXPECT_EQ(c.codedHeight, sps.codedHeight) << name;
            EXPECT_EQ(uint32_t(t.w), sps.width) << name;
            EXPECT_EQ(uint32_t(t.h), sps.height) << name;
            EXPECT_EQ(1u, sps.chromaFormat) << name;
            EXPECT_EQ(t.tenBit ? 10u : 8u, sps.bitDepthLuma) << name;
            EXPECT_EQ(t.tenBit ? 10u : 8u, sps.bitDepthChroma) << name;
            // Cut short, it is not read.
            EXPECT_FALSE(t.hevc ? hwsim::readHevcSps(&b[list[k].header], 12, &sps)
                                : hwsim::readH264Sps(&b[list[k].header], 4, &sps))
                << name;
        }
        EXPECT_TRUE(read) << name;
    }
}

}  // namespace
}  // namespace inteldec
