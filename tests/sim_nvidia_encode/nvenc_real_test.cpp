// The NVENC stand-in in real mode: pictures encoded by libx264 / libx265 in
// NVENC's layout, decoded again by libavcodec within a set PSNR.

#include "nvenc_sim_fixture.h"

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

using simtest::NvencSimFixture;
using simtest::splitUnits;
using simtest::Unit;

// Both dimensions are even, as NV12's half-size chroma needs. decode() and psnr() size their
// planes from these values, so every session whose stream is decoded must use them too.
constexpr uint32_t kWidth = 176, kHeight = 144;
constexpr int kFrames = 12;
constexpr double kMinPsnr = 38.0;   // a picture one frame off scores about 33

// A smooth moving picture (real encoders keep such content well).
uint8_t lumaAt(uint32_t x, uint32_t y, int frame) {
    // The sum stays within 128 ± 90, so 38 to 218, and the cast needs no clamping. Each frame
    // shifts the sine by two pixels and the cosine by one row, which makes a picture in the wrong
    // place score lower.
    double v = 128 + 60 * std::sin((x + 2.0 * frame) / 17.0) + 30 * std::cos((y + frame) / 11.0);
    return static_cast<uint8_t>(std::lround(v));
}

void fillPicture(uint8_t* y, uint32_t pitch, int frame) {
    // NV12 keeps chroma right after kHeight luma rows, counted in pitch and not in width.
    uint8_t* uv = y + static_cast<size_t>(pitch) * kHeight;
    for (uint32_t r = 0; r < kHeight; ++r)
        for (uint32_t c = 0; c < kWidth; ++c) y[r * pitch + c] = lumaAt(c, r, frame);
    // Half the rows, but full width in bytes: U and V alternate, so even bytes are U (110) and odd
    // bytes V (140). Chroma stays constant because psnr() compares luma only.
    for (uint32_t r = 0; r < kHeight / 2; ++r)
        for (uint32_t c = 0; c < kWidth; ++c) uv[r * pitch + c] = c % 2 ? 140 : 110;
}

// The parameter picks the codec: false runs H.264, true runs HEVC. The test passes the same flag
// to start() as `async`, so the HEVC run also covers an asynchronous session.
class NvencRealTest : public NvencSimFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool hevc() const { return GetParam(); }

    void fill(NV_ENC_INPUT_PTR input, int frame) {
        NV_ENC_LOCK_INPUT_BUFFER lock{};
        lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
        lock.inputBuffer = input;
        ASSERT_EQ(api.nvEncLockInputBuffer(encoder, &lock), NV_ENC_SUCCESS);
        // The row step must be the pitch the lock returned, which may be larger than kWidth.
        fillPicture(static_cast<uint8_t*>(lock.bufferDataPtr), lock.pitch, frame);
        ASSERT_EQ(api.nvEncUnlockInputBuffer(encoder, input), NV_ENC_SUCCESS);
    }
};

// TEST_F cases carry no parameter, so GetParam() has no value for them; this class offers the same
// fill() without the parameter interface.
class NvencRealH264Test : public NvencSimFixture {
protected:
    void fill(NV_ENC_INPUT_PTR input, int frame) {
        NV_ENC_LOCK_INPUT_BUFFER lock{};
        lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
        lock.inputBuffer = input;
        ASSERT_EQ(api.nvEncLockInputBuffer(encoder, &lock), NV_ENC_SUCCESS);
        fillPicture(static_cast<uint8_t*>(lock.bufferDataPtr), lock.pitch, frame);
        ASSERT_EQ(api.nvEncUnlockInputBuffer(encoder, input), NV_ENC_SUCCESS);
    }
};

// Decodes an Annex B stream; returns the luma planes.
std::vector<std::vector<uint8_t>> decode(bool hevc, const std::vector<uint8_t>& stream) {
    // An empty result stands for a missing decoder or one that does not open; the callers' check
    // of the picture count turns that into a test failure.
    std::vector<std::vector<uint8_t>> pictures;
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return pictures;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVCodecParserContext* parser = av_parser_init(codec->id);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Has to be set before avcodec_open2(), which reads it. One thread keeps frame threading and
    // its extra output delay out of the test.
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        // One packet can yield no picture or several, so this receives until the decoder reports
        // that it needs input or has ended.
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                std::vector<uint8_t> y(kWidth * kHeight);
                // Rows are copied singly because linesize may include padding. If the decoded
                // picture is shorter than kHeight, the remaining rows stay zero and pull the PSNR
                // down.
                for (uint32_t r = 0; r < kHeight && r < static_cast<uint32_t>(frame->height); ++r)
                    std::memcpy(&y[r * kWidth], frame->data[0] + r * frame->linesize[0], kWidth);
                pictures.push_back(std::move(y));
            }
        };
        const uint8_t* data = stream.data();
        int left = static_cast<int>(stream.size());
        while (left > 0) {
            // The parser may consume bytes without completing a picture, in which case pkt->size
            // is 0 and nothing is sent. The packet data belongs to the parser or the input, so it
            // is sent before the next parse call.
            int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, left, AV_NOPTS_VALUE,
                                        AV_NOPTS_VALUE, 0);
            if (used < 0) break;
            data += used;
            left -= used;
            if (pkt->size && avcodec_send_packet(ctx, pkt) == 0) drain();
        }
        // The parser recognises the end of a picture by the start of the next, so the last one
        // comes out only on this call with empty input.
        av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (pkt->size && avcodec_send_packet(ctx, pkt) == 0) drain();
        // A null packet puts the decoder into draining, which releases pictures it still holds for
        // reordering.
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return pictures;
}

// Compares with a freshly computed lumaAt() picture, so no source copies are kept. If every pixel
// were off by 2, the mean square error would be 4 and the result about 42.1 dB; kMinPsnr allows an
// error of about 10.3.
double psnr(const std::vector<uint8_t>& a, int frame) {
    double se = 0;
    for (uint32_t r = 0; r < kHeight; ++r)
        for (uint32_t c = 0; c < kWidth; ++c) {
            double d = static_cast<double>(a[r * kWidth + c]) - lumaAt(c, r, frame);
            se += d * d;
        }
    double mse = se / (kWidth * kHeight);
    // Identical pictures would divide by zero, so they score a fixed 99.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_P(NvencRealTest, EncodedPicturesDecodeBackWithinThePsnr) {
    nv().setMode(kHwSimNvencReal);
    // Set before start(), which copies it into the configuration. At 30 frames a second this
    // leaves 5000 bits, or 625 bytes, for an average picture.
    bitrate = 150000;
    start(hevc() ? NV_ENC_CODEC_HEVC_GUID : NV_ENC_CODEC_H264_GUID, kWidth, kHeight, hevc(), 1, 8);
    // One pair is enough because each output is read before the next picture is submitted.
    Pair pair = makePair();
    std::vector<uint8_t> stream;
    int idrs = 0;
    for (int i = 0; i < kFrames; ++i) {
        fill(pair.input, i);
        ASSERT_EQ(encode(pair, static_cast<uint32_t>(i), 1000 + i, i == 5 ? NV_ENC_PIC_FLAG_FORCEIDR : 0),
                  NV_ENC_SUCCESS);
        NV_ENC_LOCK_BITSTREAM lock;
        std::vector<uint8_t> au;
        ASSERT_EQ(read(pair.output, &lock, &au), NV_ENC_SUCCESS);
        ASSERT_FALSE(au.empty()) << i;
        EXPECT_EQ(lock.outputTimeStamp, 1000u + i);
        std::vector<Unit> units = splitUnits(au.data(), au.size());
        for (const Unit& u : units) {
            EXPECT_EQ(u.startCode, 4);
            ASSERT_FALSE(u.bytes.empty());
            // The unit type is the low five bits of the first byte in H.264 and the six bits above
            // the lowest in HEVC: 0x67 gives 7, 0x40 gives 32. Types 6 and 39 are SEI messages.
            int type = hevc() ? (u.bytes[0] >> 1) & 0x3F : u.bytes[0] & 0x1F;
            EXPECT_NE(type, hevc() ? 39 : 6) << "SEI in picture " << i;
        }
        if (lock.pictureType == NV_ENC_PIC_TYPE_IDR) {
            ++idrs;
            // Type 7 is the H.264 SPS and 32 the HEVC VPS, which a decoder needs before the IDR
            // slice.
            int first = hevc() ? (units[0].bytes[0] >> 1) & 0x3F : units[0].bytes[0] & 0x1F;
            EXPECT_EQ(first, hevc() ? 32 : 7) << "parameter sets first on an IDR";
        }
        stream.insert(stream.end(), au.begin(), au.end());
    }
    EXPECT_GE(idrs, 2);   // the first and the forced one
    std::vector<std::vector<uint8_t>> pictures = decode(hevc(), stream);
    ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_GE(psnr(pictures[i], i), kMinPsnr) << "picture " << i;
    destroyPair(pair);
}

// With B-frames configured the holds follow the synchronous rules while the
// content stays in submission order, so the stream still decodes in order.
TEST_F(NvencRealH264Test, HeldPicturesKeepSubmissionOrder) {
    nv().setMode(kHwSimNvencReal);
    bitrate = 150000;
    // With a P interval of 3, pictures 0, 3 and 6 are accepted at once and the two before each
    // later P are held.
    start(NV_ENC_CODEC_H264_GUID, kWidth, kHeight, false, 3, 30);
    // Nothing is read until all seven are submitted, so each picture needs its own input and
    // output.
    std::vector<Pair> pairs;
    for (int i = 0; i < 7; ++i) pairs.push_back(makePair());
    const NVENCSTATUS expected[] = {NV_ENC_SUCCESS, NV_ENC_ERR_NEED_MORE_INPUT, NV_ENC_ERR_NEED_MORE_INPUT,
                                    NV_ENC_SUCCESS, NV_ENC_ERR_NEED_MORE_INPUT, NV_ENC_ERR_NEED_MORE_INPUT,
                                    NV_ENC_SUCCESS};
    for (int i = 0; i < 7; ++i) {
        fill(pairs[i].input, i);
        EXPECT_EQ(encode(pairs[i], static_cast<uint32_t>(i), static_cast<uint64_t>(i)), expected[i]) << i;
    }
    std::vector<uint8_t> stream;
    for (int i = 0; i < 7; ++i) {
        NV_ENC_LOCK_BITSTREAM lock;
        std::vector<uint8_t> au;
        ASSERT_EQ(read(pairs[i].output, &lock, &au), NV_ENC_SUCCESS) << i;
        // Output i must hold picture i; an encoder that reorders would deliver picture 3 ahead of
        // 1 and 2.
        EXPECT_EQ(lock.frameIdx, static_cast<uint32_t>(i));
        stream.insert(stream.end(), au.begin(), au.end());
    }
    std::vector<std::vector<uint8_t>> pictures = decode(false, stream);
    ASSERT_EQ(pictures.size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_GE(psnr(pictures[i], i), kMinPsnr) << "picture " << i;
    for (const Pair& p : pairs) destroyPair(p);
}

// The driver encodes pictures of the current encode size only: a smaller
// picture (in a buffer of its own size) is refused in both modes.
TEST_F(NvencRealH264Test, APictureOfAnotherSizeThanTheEncodeSizeIsRefused) {
    for (const int mode : {kHwSimNvencReal, kHwSimNvencSynthetic}) {
        // Each pass expects exactly one violation, so the count of the previous mode must not
        // carry over.
        nv().reset();
        nv().setMode(mode);
        start(NV_ENC_CODEC_H264_GUID, kWidth, kHeight, false);
        Pair pair = makePair();
        NV_ENC_CREATE_INPUT_BUFFER small{};
        small.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
        small.width = kWidth / 2;
        small.height = kHeight / 2;
        small.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
        small.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
        ASSERT_EQ(api.nvEncCreateInputBuffer(encoder, &small), NV_ENC_SUCCESS);
        NV_ENC_PIC_PARAMS p{};
        p.version = NV_ENC_PIC_PARAMS_VER;
        // The declared size, 88x72, agrees with the small buffer, leaving the session's 176x144 as
        // the only mismatch.
        p.inputWidth = small.width;
        p.inputHeight = small.height;
        p.inputBuffer = small.inputBuffer;
        p.outputBitstream = pair.output;
        p.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
        p.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
        EXPECT_EQ(api.nvEncEncodePicture(encoder, &p), NV_ENC_ERR_INVALID_PARAM) << mode;
        EXPECT_EQ(nv().violationCount(), 1) << mode;
        char text[200] = {};
        nv().lastViolation(text, sizeof text);
        EXPECT_NE(std::string(text).find("differs from the encode size"), std::string::npos) << text;
        EXPECT_EQ(api.nvEncDestroyInputBuffer(encoder, small.inputBuffer), NV_ENC_SUCCESS);
        destroyPair(pair);
        EXPECT_EQ(api.nvEncDestroyEncoder(encoder), NV_ENC_SUCCESS);
        // The next pass opens a new session through this member, and TearDown() must not destroy
        // the old one again.
        encoder = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, NvencRealTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Hevc" : "H264"; });

}  // namespace
