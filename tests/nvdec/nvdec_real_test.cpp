// Real streams: H.264 and HEVC made with libavcodec decode through the
// library (NVCUVID stand-in in its libavcodec mode) to exactly the pictures
// libavcodec decodes on its own, byte for byte in I420, with each packet's
// timestamp. 10-bit samples arrive MSB-aligned in 16 bits (as the decoder's
// P016 output holds them), libavcodec's in the low 10 bits.
#include "../sim_nvcuvid/av_test_stream.h"
#include "nvdec_test_support.h"

namespace nvdec_test {
namespace {

// A picture libavcodec decoded: I420, 8-bit samples as bytes or 16-bit ones as
// little-endian words.
struct Reference {
    int width = 0, height = 0, bytesPerSample = 1;
    std::vector<uint8_t> i420;
};

std::vector<Reference> referenceDecode(AVCodecID id, const std::vector<std::vector<unsigned char>>& packets) {
    std::vector<Reference> out;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    c->flags |= AV_CODEC_FLAG_UNALIGNED;   // crop the left and top edges whole
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return out;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(c, frame) == 0) {
            Reference r;
            r.width = frame->width;
            r.height = frame->height;
            r.bytesPerSample = frame->format == AV_PIX_FMT_YUV420P10LE ? 2 : 1;
            for (int p = 0; p < 3; ++p) {
                const int w = p ? (frame->width + 1) / 2 : frame->width;
                const int h = p ? (frame->height + 1) / 2 : frame->height;
                for (int y = 0; y < h; ++y) {
                    const uint8_t* row = frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p];
                    r.i420.insert(r.i420.end(), row, row + static_cast<ptrdiff_t>(w) * r.bytesPerSample);
                }
            }
            out.push_back(std::move(r));
            av_frame_unref(frame);
        }
    };
    for (const auto& p : packets) {
        av_new_packet(pkt, static_cast<int>(p.size()));
        std::memcpy(pkt->data, p.data(), p.size());
        avcodec_send_packet(c, pkt);
        av_packet_unref(pkt);
        receive();
    }
    avcodec_send_packet(c, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return out;
}

// The reference picture as the decoder shows it at another output size: the
// hardware scales a picture of a reconfigured coded size to the first
// sequence's surfaces, here by nearest neighbour as the stand-in does.
Reference scaled(const Reference& r, int width, int height) {
    if (r.width == width && r.height == height) return r;
    Reference s;
    s.width = width;
    s.height = height;
    s.bytesPerSample = r.bytesPerSample;
    const size_t b = static_cast<size_t>(r.bytesPerSample);
    size_t srcPlane = 0;
    for (int p = 0; p < 3; ++p) {
        const int sw = p ? (r.width + 1) / 2 : r.width, sh = p ? (r.height + 1) / 2 : r.height;
        const int tw = p ? (width + 1) / 2 : width, th = p ? (height + 1) / 2 : height;
        for (int y = 0; y < th; ++y) {
            const size_t sy = static_cast<size_t>(static_cast<int64_t>(y) * sh / th);
            for (int x = 0; x < tw; ++x) {
                const size_t sx = static_cast<size_t>(static_cast<int64_t>(x) * sw / tw);
                const uint8_t* at = r.i420.data() + srcPlane + (sy * static_cast<size_t>(sw) + sx) * b;
                s.i420.insert(s.i420.end(), at, at + b);
            }
        }
        srcPlane += static_cast<size_t>(sw) * static_cast<size_t>(sh) * b;
    }
    return s;
}

// What the library delivered, in the reference's form.
std::vector<uint8_t> asReference(const Delivered& d, int depth) {
    if (d.stride == d.width) return d.bytes;
    std::vector<uint8_t> out(d.bytes.size());
    for (size_t i = 0; i + 1 < d.bytes.size(); i += 2) {
        const unsigned v = static_cast<unsigned>(d.bytes[i] | (d.bytes[i + 1] << 8)) >> (16 - depth);
        out[i] = static_cast<uint8_t>(v & 0xFF);
        out[i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return out;
}

struct RealCase {
    const char* name;
    std::vector<EncoderSetup> parts;   // encoded one after another into one stream
    int type;                          // decoder type code
    int creates = 1;                   // decoders made: one more for each later sequence larger than all before
    int left = 0, top = 0;             // cropping of the first sequence at its left and top
};

class RealStreamTest : public NvdecTest, public ::testing::WithParamInterface<RealCase> {
protected:
    void SetUp() override {
        NvdecTest::SetUp();
        cuvid().setMode(HWSIM_NVCUVID_MODE_REAL);
    }
};

TEST_P(RealStreamTest, DecodesToLibavcodecsPicturesWithThePacketTimestamps) {
    const RealCase& c = GetParam();
    std::vector<std::vector<unsigned char>> packets;
    std::vector<int64_t> displayIndex;   // of each packet, counted over the whole stream
    int64_t base = 0;
    for (const EncoderSetup& part : c.parts) {
        Stream s;
        if (!encode(part, &s)) GTEST_SKIP() << part.encoder << " cannot encode this setup here";
        for (size_t i = 0; i < s.packets.size(); ++i) {
            packets.push_back(s.packets[i]);
            displayIndex.push_back(base + s.pts[i]);
        }
        base += part.frames;
    }
    const bool hevc = c.type == HW_NVIDIA_HEVC;
    const std::vector<Reference> reference = referenceDecode(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, packets);
    ASSERT_EQ(reference.size(), static_cast<size_t>(base));

    ASSERT_EQ(HwCreateVideoDecoder(c.type, &m_decoder), HW_RET_OK);
    ASSERT_TRUE(init(c.type));
    for (size_t i = 0; i < packets.size(); ++i) {
        ASSERT_TRUE(decode(packets[i].data(), static_cast<int>(packets[i].size()), displayIndex[i] * 1000 + 7)) << i;
    }
    ASSERT_TRUE(decode(nullptr, 0, -1));
    ASSERT_EQ(m_frames.size(), reference.size());
    const int outWidth = reference[0].width, outHeight = reference[0].height;

    // Every later sequence was scaled by the decoder to the first one's
    // display size: a decoder of its own for a larger one, a reconfiguration
    // for the others, each with its display area.
    ASSERT_EQ(cuvid().callLogDropped(), 0);
    std::vector<HwSimNvcuvidCall> changes;   // creations and reconfigurations, in call order
    int created = 0;
    for (const HwSimNvcuvidCall& call : cuvid().calls()) {
        const std::string entry = call.entry;
        if (entry == "cuvidCreateDecoder") ++created;
        if (entry == "cuvidCreateDecoder" || entry == "cuvidReconfigureDecoder") changes.push_back(call);
    }
    EXPECT_EQ(created, c.creates);
    ASSERT_EQ(changes.size(), c.parts.size());
    for (size_t k = 0; k < changes.size(); ++k) {
        const bool create = std::string(changes[k].entry) == "cuvidCreateDecoder";
        const CUVIDRECT16 area = create ? changes[k].createInfo.display_area : changes[k].reconfigure.display_area;
        const unsigned long targetWidth = create ? changes[k].createInfo.ulTargetWidth : changes[k].reconfigure.ulTargetWidth;
        const unsigned long targetHeight =
            create ? changes[k].createInfo.ulTargetHeight : changes[k].reconfigure.ulTargetHeight;
        EXPECT_EQ(area.left, k ? 0 : c.left) << k;
        EXPECT_EQ(area.top, k ? 0 : c.top) << k;
        EXPECT_EQ(area.right - area.left, k ? c.parts[k].width : outWidth) << k;
        EXPECT_EQ(area.bottom - area.top, k ? c.parts[k].height : outHeight) << k;
        EXPECT_EQ(targetWidth, static_cast<unsigned long>(outWidth)) << k;
        EXPECT_EQ(targetHeight, static_cast<unsigned long>(outHeight)) << k;
    }
    EXPECT_EQ(cuvid().liveCounts().decoders, 1);

    for (size_t i = 0; i < m_frames.size(); ++i) {
        const Delivered& d = m_frames[i];
        ASSERT_EQ(d.width, outWidth) << i;
        ASSERT_EQ(d.height, outHeight) << i;
        EXPECT_EQ(d.timestamp, static_cast<int64_t>(i) * 1000 + 7) << i;
        const Reference want = scaled(reference[i], outWidth, outHeight);
        EXPECT_TRUE(asReference(d, d.stride == d.width ? 8 : 10) == want.i420) << "picture " << i << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RealStreamTest,
    ::testing::Values(
        RealCase{"H264BFrames", {EncoderSetup{"libx264", 320, 240, 16, 8, 2, AV_PIX_FMT_YUV420P}}, HW_NVIDIA_H264},
        RealCase{"H264Slices",
                 {EncoderSetup{"libx264", 320, 240, 8, 8, 0, AV_PIX_FMT_YUV420P, "slices=4"}},
                 HW_NVIDIA_H264},
        RealCase{"H264OddCropped", {EncoderSetup{"libx264", 318, 238, 6, 6, 0, AV_PIX_FMT_YUV420P}}, HW_NVIDIA_H264},
        RealCase{"H264ResolutionChange",
                 {EncoderSetup{"libx264", 320, 240, 6, 6, 0, AV_PIX_FMT_YUV420P},
                  EncoderSetup{"libx264", 256, 192, 6, 6, 0, AV_PIX_FMT_YUV420P}},
                 HW_NVIDIA_H264},
        RealCase{"HevcBFrames", {EncoderSetup{"libx265", 320, 240, 12, 12, 2, AV_PIX_FMT_YUV420P}}, HW_NVIDIA_HEVC},
        RealCase{"HevcTenBit", {EncoderSetup{"libx265", 256, 128, 6, 6, 0, AV_PIX_FMT_YUV420P10LE}},
                 HW_NVIDIA_HEVC},
        // Cropped at the left and the top: the visible picture comes out.
        RealCase{"H264CroppedTopLeft",
                 {EncoderSetup{"libx264", 320, 240, 6, 6, 0, AV_PIX_FMT_YUV420P, "crop-rect=16,8,0,0"}},
                 HW_NVIDIA_H264, 1, 16, 8},
        // Two streams of different sizes joined, one access unit per packet.
        RealCase{"H264GrowsNoBFrames",
                 {EncoderSetup{"libx264", 640, 360, 20, 10, 0, AV_PIX_FMT_YUV420P},
                  EncoderSetup{"libx264", 1280, 720, 20, 10, 0, AV_PIX_FMT_YUV420P}},
                 HW_NVIDIA_H264, 2},
        RealCase{"H264ShrinksThreeBFrames",
                 {EncoderSetup{"libx264", 1280, 720, 20, 10, 3, AV_PIX_FMT_YUV420P},
                  EncoderSetup{"libx264", 640, 360, 20, 10, 3, AV_PIX_FMT_YUV420P}},
                 HW_NVIDIA_H264},
        RealCase{"HevcGrowsTwoBFrames",
                 {EncoderSetup{"libx265", 352, 288, 20, 10, 2, AV_PIX_FMT_YUV420P},
                  EncoderSetup{"libx265", 640, 360, 20, 10, 2, AV_PIX_FMT_YUV420P}},
                 HW_NVIDIA_HEVC, 2},
        RealCase{"HevcShrinks",
                 {EncoderSetup{"libx265", 640, 360, 20, 10, 0, AV_PIX_FMT_YUV420P},
                  EncoderSetup{"libx265", 352, 288, 20, 10, 0, AV_PIX_FMT_YUV420P}},
                 HW_NVIDIA_HEVC},
        // A later sequence of another bit depth.
        RealCase{"HevcEightThenTenBit",
                 {EncoderSetup{"libx265", 256, 128, 6, 6, 0, AV_PIX_FMT_YUV420P},
                  EncoderSetup{"libx265", 256, 128, 6, 6, 0, AV_PIX_FMT_YUV420P10LE}},
                 HW_NVIDIA_HEVC, 2}),
    [](const ::testing::TestParamInfo<RealCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvdec_test
