// End to end in the stand-in's real mode: the runtime encodes the submitted
// surfaces with libx264 / libx265, and libavcodec decodes what the encoder
// handed out back to pictures that must match the input.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>

#include "intel_test_support.h"

using namespace inteltest;

// libx265 keeps a few allocations of every encoder it opens.
MFXSIM_DEFINE_LSAN_SUPPRESSIONS()

namespace {

constexpr int kWidth = 352, kHeight = 288, kFrames = 60;
// 40 dB is a mean squared error of about 6.5 (65025 / 10000).
constexpr double kMinPsnr = 40.0;  // dB, luma and chroma together

// The constructor cannot report failure, so ok() must hold before decode(), which uses the
// pointers unguarded. An index into pictures, widths and heights means the same picture in all
// three.
class Decoder {
public:
    explicit Decoder(AVCodecID id) {
        const AVCodec* codec = avcodec_find_decoder(id);
        if (!codec) return;
        m_ctx = avcodec_alloc_context3(codec);
        m_pkt = av_packet_alloc();
        m_frame = av_frame_alloc();
        // avcodec_free_context also nulls the pointer, so a codec that fails to open shows in
        // ok().
        if (m_ctx && avcodec_open2(m_ctx, codec, nullptr) < 0) {
            avcodec_free_context(&m_ctx);
        }
    }
    ~Decoder() {
        av_frame_free(&m_frame);
        av_packet_free(&m_pkt);
        avcodec_free_context(&m_ctx);
    }
    bool ok() const { return m_ctx && m_pkt && m_frame; }

    // Sends one access unit (null: flush) and keeps every picture it yields,
    // as tight I420.
    bool decode(const std::vector<uint8_t>* au) {
        int r;
        if (au) {
            // av_new_packet overwrites the buffer reference without dropping it, so the previous
            // payload must go first. It also adds the zeroed padding that libavcodec requires
            // after the data.
            av_packet_unref(m_pkt);
            if (av_new_packet(m_pkt, static_cast<int>(au->size())) < 0) return false;
            std::memcpy(m_pkt->data, au->data(), au->size());
            r = avcodec_send_packet(m_ctx, m_pkt);
        } else {
            // A null packet starts draining; the decoder takes no input after it, so the flush
            // comes last.
            r = avcodec_send_packet(m_ctx, nullptr);
        }
        if (r < 0) return false;
        // EAGAIN ends the loop while more input is wanted, AVERROR_EOF after the flush. Emptying
        // the decoder here leaves room for the next packet.
        while (avcodec_receive_frame(m_ctx, m_frame) == 0) {
            if (m_frame->format != AV_PIX_FMT_YUV420P) return false;
            std::vector<uint8_t> pic;
            const int w = m_frame->width, h = m_frame->height;
            for (int p = 0; p < 3; ++p) {
                // linesize may exceed the visible row, so rows are copied singly: 352 luma or 176
                // chroma bytes at width 352.
                const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
                for (int y = 0; y < ph; ++y)
                    pic.insert(pic.end(), m_frame->data[p] + y * m_frame->linesize[p],
                               m_frame->data[p] + y * m_frame->linesize[p] + pw);
            }
            pictures.push_back(std::move(pic));
            widths.push_back(w);
            heights.push_back(h);
            av_frame_unref(m_frame);
        }
        return true;
    }

    std::vector<std::vector<uint8_t>> pictures;
    std::vector<int> widths, heights;

private:
    AVCodecContext* m_ctx = nullptr;
    AVPacket* m_pkt = nullptr;
    AVFrame* m_frame = nullptr;
};

// Matches the layout Decoder::decode stores, so both can be compared by index. The picture must be
// I420; an NV12 one has no third plane.
std::vector<uint8_t> tightI420(const HostPicture& pic) {
    std::vector<uint8_t> out;
    for (int p = 0; p < 3; ++p) {
        const int pw = p ? pic.width() / 2 : pic.width(), ph = p ? pic.height() / 2 : pic.height();
        for (int y = 0; y < ph; ++y)
            out.insert(out.end(), pic.plane(p).begin() + y * pic.stride(p),
                       pic.plane(p).begin() + y * pic.stride(p) + pw);
    }
    return out;
}

// Both buffers need the same nonzero length, since a's size alone bounds the loop. With every
// sample off by 2 the squared error averages 4, giving 10 x log10(65025 / 4), about 42.1 dB.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    const double mse = se / double(a.size());
    // Identical pictures would divide by zero; 99 keeps the average finite.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool hasNal(const std::vector<uint8_t>& au, bool hevc, int type) {
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            // H.264 holds the type in the low five bits (0x67 gives 7), HEVC in the six bits above
            // the lowest (0x42 gives 33). A four-byte start code is matched from its second byte.
            const int t = hevc ? (au[i + 3] >> 1) & 0x3F : au[i + 3] & 0x1F;
            if (t == type) return true;
        }
    return false;
}

class IntelRealModeTest : public IntelEncoderTest, public ::testing::WithParamInterface<int> {};

TEST_P(IntelRealModeTest, SixtyFramesDecodeToTheInput) {
    const int type = GetParam();
    const bool hevc = type == HW_INTEL_HEVC;
    sim().setBitstreamMode(mfxsim::BitstreamMode::Real);
    HwVideoEncoderConfig cfg = config(kWidth, kHeight, 1, 30);
    cfg.targetBitrate = 3000000;
    cfg.maxBitrate = 6000000;
    cfg.gopLength = 30;
    cfg.maxRefFrames = 2;
    Encoder e = start(type, cfg);
    ASSERT_TRUE(e);

    Decoder dec(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ASSERT_TRUE(dec.ok());
    // The strides are 384, 192 and 184 for rows of 352, 176 and 176 bytes, so ignoring the padding
    // or using one chroma stride for both planes would spoil the decoded picture.
    HostPicture pic(HW_FOURCC_I420, kWidth, kHeight, kWidth + 32, kWidth / 2 + 16, kWidth / 2 + 8);
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<TakenFrame> units;
    for (int i = 0; i < kFrames; ++i) {
        pic.fill(i);
        inputs.push_back(tightI420(pic));
        // The last frame carries the end-of-stream flag, so units the encoder still holds must
        // come out in that round's takeAll; no separate drain follows.
        HwRawFrame f = pic.frame(i, i == kFrames - 1 ? HW_FRAME_FLAG_END_OF_STREAM : 0, 33 * i + 1000);
        ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0)) << "frame " << i;
        for (auto& t : takeAll(e.get())) units.push_back(std::move(t));
    }
    ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(units[0].record.frameType, HW_FRAME_IDR);

    // Parameter sets handed out separately lead the stream when the first
    // access unit does not carry them.
    std::vector<uint8_t> head;
    unsigned char buf[1024];
    if (hevc) {
        const unsigned v = e->getVps(buf);
        ASSERT_GT(v, 0u);
        head.insert(head.end(), buf, buf + v);
    }
    const unsigned s = e->getSps(buf);
    ASSERT_GT(s, 0u);
    head.insert(head.end(), buf, buf + s);
    const unsigned p = e->getPps(buf);
    ASSERT_GT(p, 0u);
    head.insert(head.end(), buf, buf + p);
    // NAL types 33 and 7 are the sequence parameter sets of HEVC and H.264. Only the first unit is
    // checked, as the decoder keeps the sets for those that follow.
    if (!hasNal(units[0].bytes, hevc, hevc ? 33 : 7)) units[0].bytes.insert(units[0].bytes.begin(), head.begin(), head.end());

    for (const auto& u : units) ASSERT_TRUE(dec.decode(&u.bytes));
    ASSERT_TRUE(dec.decode(nullptr));
    ASSERT_EQ(dec.pictures.size(), static_cast<size_t>(kFrames));
    double total = 0;
    for (int i = 0; i < kFrames; ++i) {
        // Equal sizes must be established before psnr(), which indexes both buffers by one length.
        ASSERT_EQ(dec.widths[i], kWidth);
        ASSERT_EQ(dec.heights[i], kHeight);
        const double q = psnr(dec.pictures[i], inputs[i]);
        EXPECT_GE(q, kMinPsnr - 5) << "frame " << i;
        total += q;
    }
    RecordProperty("average_psnr_db", std::to_string(total / kFrames));
    EXPECT_GE(total / kFrames, kMinPsnr);
    EXPECT_TRUE(e->endEncode());
    // gtest evaluates the streamed text only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(sim().violations().empty()) << sim().violations().front();
}

// A rate of 0 under constant QP: the buffer sized from the rate alone would
// be 10 KB, too small for the first IDR picture of a real encoder.
TEST_P(IntelRealModeTest, ZeroBitRateStillDeliversTheFirstIdr) {
    const int type = GetParam();
    sim().setBitstreamMode(mfxsim::BitstreamMode::Real);
    HwVideoEncoderConfig cfg = config(1280, 720, 0, 30);
    cfg.targetBitrate = 0;
    cfg.maxBitrate = 0;
    Encoder e = start(type, cfg);
    ASSERT_TRUE(e);
    HostPicture pic(HW_FOURCC_I420, 1280, 720);
    std::vector<TakenFrame> units;
    for (int i = 0; i < 3; ++i) {
        pic.fill(i * 7);
        HwRawFrame f = pic.frame(i);
        ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0)) << "frame " << i;
        for (auto& t : takeAll(e.get())) units.push_back(std::move(t));
    }
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].record.frameType, HW_FRAME_IDR);
    // Shows that the case is really met: this unit would not fit a 10240-byte buffer.
    EXPECT_GT(units[0].bytes.size(), 10240u);
    EXPECT_TRUE(e->endEncode());
}

// The most B-frames the encoder allows: libx264 then holds more pictures
// than the end-of-stream drain finds free output tasks for. Every accepted
// frame still comes out exactly once, the end-of-stream frame included, and
// that frame's call answers true.
TEST_F(IntelEncoderTest, RealModeDrainBeyondTheOutputTasksDeliversEveryFrame) {
    sim().setBitstreamMode(mfxsim::BitstreamMode::Real);
    HwVideoEncoderConfig cfg = config(kWidth, kHeight, 1, 30);
    cfg.bFrames = 100;
    cfg.gopLength = 30;
    Encoder e = start(HW_INTEL_H264, cfg);
    ASSERT_TRUE(e);
    constexpr int kCount = 24;
    HostPicture pic(HW_FOURCC_I420, kWidth, kHeight);
    std::vector<TakenFrame> units;
    for (int i = 0; i < kCount; ++i) {
        pic.fill(i);
        HwRawFrame f = pic.frame(i, i == kCount - 1 ? HW_FRAME_FLAG_END_OF_STREAM : 0, 33 * i + 1000);
        ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0)) << "frame " << i;
        for (auto& t : takeAll(e.get())) units.push_back(std::move(t));
    }
    // Units may arrive in coding order, so they are counted by frameIndex: 0 means a lost frame, 2
    // a repeated one. The asserts keep the index in range.
    std::vector<int> seen(kCount, 0);
    for (const auto& u : units) {
        ASSERT_GE(u.record.frameIndex, 0);
        ASSERT_LT(u.record.frameIndex, kCount);
        ++seen[u.record.frameIndex];
        EXPECT_EQ(u.record.pts, static_cast<uint32_t>(33 * u.record.frameIndex + 1000));
    }
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen[i], 1) << "frame " << i;
    EXPECT_EQ(sim().heldSurfaces(), 0);

    // The drain is over: the next frame starts a new sequence.
    HwRawFrame next = pic.frame(kCount, HW_FRAME_FLAG_END_OF_STREAM);
    // With one flagged frame, the drain must deliver it in the same round, although B-frames are
    // enabled.
    ASSERT_TRUE(e->addRawFrame(&next, 0, nullptr, 0, 0));
    const auto after = takeAll(e.get());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].record.frameType, HW_FRAME_IDR);
    EXPECT_TRUE(e->endEncode());
}

INSTANTIATE_TEST_SUITE_P(Codecs, IntelRealModeTest, ::testing::Values(HW_INTEL_H264, HW_INTEL_HEVC),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == HW_INTEL_HEVC ? "hevc" : "h264");
                         });

}  // namespace
