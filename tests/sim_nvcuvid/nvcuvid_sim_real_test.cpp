// The NVCUVID stand-in in real mode: streams encoded here with libavcodec
// (libx264, libx265 when present) go through the parser callbacks one access
// unit per packet and come back, mapped, close to what was encoded.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "av_test_stream.h"
#include "nvcuvid_sim_client.h"

namespace {

using Ctl = NvcuvidSimControl;

double psnr(double mse, int depth) {
    const double peak = (1 << depth) - 1;
    return mse <= 0 ? 99.0 : 10.0 * std::log10(peak * peak / mse);
}

// PSNR of a displayed picture (NV12 or P016 as the client copied it) against
// the input picture, over luma and chroma together.
double picturePsnr(const DisplayedPicture& pic, const Picture& in, int width, int height, int depth) {
    const unsigned bps = pic.frame.bytesPerSample;
    auto read = [&](const std::vector<unsigned char>& v, size_t sample) {
        // P016 samples are little-endian with the value in the high bits, so a 10-bit sample is
        // shifted down by 6: raw 0x8000 becomes 512, on the same scale as the input picture.
        const unsigned raw = bps == 2 ? (v[2 * sample] | (v[2 * sample + 1] << 8)) : v[sample];
        return bps == 2 ? raw >> (16 - depth) : raw;
    };
    // Both planes add to one sum, so luma, with twice as many samples as chroma, has two thirds of
    // the weight. A 208x120 picture gives 24960 + 12480 = 37440 samples.
    double sum = 0;
    size_t n = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Using width as the row stride relies on the client having packed the rows, and on
            // the copy being as wide as the input.
            const double d = static_cast<double>(read(pic.luma, static_cast<size_t>(y) * width + x)) -
                             in.planes[0][static_cast<size_t>(y) * width + x];
            sum += d * d;
            ++n;
        }
    }
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
            for (int p = 1; p <= 2; ++p) {
                // The first chroma component sits at even positions and the second at odd ones, so
                // p = 1 reads 2 * x and p = 2 reads 2 * x + 1. The input keeps them in separate
                // planes of half the width.
                const double d = static_cast<double>(read(pic.chroma, static_cast<size_t>(y) * width + 2 * x + p - 1)) -
                                 in.planes[p][static_cast<size_t>(y) * (width / 2) + x];
                sum += d * d;
                ++n;
            }
        }
    }
    return psnr(sum / static_cast<double>(n), depth);
}

// Index 3 becomes 3007 and index 0 becomes 7, so neither a zeroed timestamp nor a bare picture
// counter can pass for a right one.
long long timestampOf(int64_t displayIndex) { return displayIndex * 1000 + 7; }

struct RoundTrip {
    // Also becomes the suffix of the test's name, so it must be unique in its suite and made of
    // letters and digits.
    const char* name;
    EncoderSetup setup;
    cudaVideoCodec codec;
    unsigned codedHeight;       // what the sequence reports; 0: the encoder's padded height
    unsigned extraFlags;        // packet flags besides the timestamp
    // The floor holds for each picture by itself, not for an average. The encoding is lossy, so an
    // exact match cannot be asked for.
    double minPsnr;
};

// WithParamInterface is added to the existing fixture because TestWithParam would bring in a
// second ::testing::Test base.
class RealModeRoundTrip : public NvcuvidSimTest, public ::testing::WithParamInterface<RoundTrip> {};

// Encodes a stream, sends it packet by packet through a client, then checks the reported format,
// the order and timestamps of the pictures and their samples.
TEST_P(RealModeRoundTrip, PicturesComeBackInDisplayOrderWithTheirTimestampsCloseToTheInput) {
    const RoundTrip& t = GetParam();
    Stream stream;
    if (!encode(t.setup, &stream)) GTEST_SKIP() << t.setup.encoder << " cannot encode this setup here";
    const int depth = t.setup.format == AV_PIX_FMT_YUV420P10LE ? 10 : 8;
    // With B-frames the packets come in another order than they are displayed.
    EXPECT_EQ(std::is_sorted(stream.pts.begin(), stream.pts.end()), t.setup.bframes == 0);

    CuvidClient client(t.codec);
    // The decoder's surface count, and therefore the bound for picture_index further down.
    client.surfaces = 20;
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    const bool wholeUnits = (t.extraFlags & CUVID_PKT_ENDOFPICTURE) != 0;
    for (size_t i = 0; i < stream.packets.size(); ++i) {
        ASSERT_EQ(client.parse(stream.packets[i].data(), stream.packets[i].size(), timestampOf(stream.pts[i]),
                               t.extraFlags),
                  CUDA_SUCCESS)
            << "packet " << i;
        if (!t.setup.bframes) {
            // Without reordering a unit is displayed once it is complete: at
            // once with CUVID_PKT_ENDOFPICTURE, else when the next one starts.
            EXPECT_EQ(client.displayed.size(), wholeUnits ? i + 1 : i) << "packet " << i;
        }
    }
    // Without the end-of-picture flag the last unit is still pending here: after 12 packets 11
    // pictures have been displayed, and this call brings the twelfth.
    ASSERT_EQ(client.parse(nullptr, 0, 0), CUDA_SUCCESS);   // end of stream drains the rest

    // Fatal on a mismatch, because the loop below indexes the input pictures by display position.
    ASSERT_EQ(client.displayed.size(), stream.input.size());
    ASSERT_FALSE(client.sequences.empty());
    const CUVIDEOFORMAT& f = client.sequences[0];
    EXPECT_EQ(f.codec, t.codec);
    EXPECT_EQ(f.coded_width, static_cast<unsigned>(t.setup.width));
    if (t.codedHeight) {
        // H.264 codes whole macroblocks of 16 rows, so 120 rows are reported as 128 and 1080 as
        // 1088. The display area below still has the size that was asked for.
        EXPECT_EQ(f.coded_height, t.codedHeight);
    } else {   // the encoder's choice: padded to a multiple of its coding block size
        EXPECT_GE(f.coded_height, static_cast<unsigned>(t.setup.height));
        EXPECT_EQ(f.coded_height % 8, 0u);
    }
    EXPECT_EQ(f.display_area.right - f.display_area.left, t.setup.width);
    EXPECT_EQ(f.display_area.bottom - f.display_area.top, t.setup.height);
    EXPECT_EQ(f.chroma_format, cudaVideoChromaFormat_420);
    EXPECT_EQ(f.bit_depth_luma_minus8, depth - 8);
    // A sequence callback for every unit carrying a sequence parameter set (each IDR).
    EXPECT_EQ(client.sequences.size(),
              static_cast<size_t>((t.setup.frames + t.setup.gop - 1) / t.setup.gop));
    // One decode callback is expected for each picture.
    EXPECT_EQ(client.decodes.size(), stream.input.size());

    for (size_t k = 0; k < client.displayed.size(); ++k) {
        const DisplayedPicture& pic = client.displayed[k];
        // Position k must carry the timestamp of input picture k. With B-frames the packets went
        // in by another order, so this holds only if a timestamp stays with its picture through
        // reordering.
        EXPECT_EQ(pic.info.timestamp, timestampOf(static_cast<int64_t>(k))) << "display position " << k;
        EXPECT_GE(pic.info.picture_index, 0);
        EXPECT_LT(pic.info.picture_index, 20);
        EXPECT_EQ(pic.frame.bytesPerSample, depth > 8 ? 2u : 1u);
        const double p = picturePsnr(pic, stream.input[k], t.setup.width, t.setup.height, depth);
        EXPECT_GE(p, t.minPsnr) << "display position " << k;
    }
    for (int s : client.statuses) EXPECT_EQ(s, cuvidDecodeStatus_Success);
    // Done by hand because the live counts are read next; the client's destructor would run only
    // after that check.
    client.teardown();
    const HwSimNvcuvidLive live = ctl().liveCounts();
    EXPECT_EQ(live.parsers + live.decoders + live.mappings + live.ctxLocks, 0);
    EXPECT_TRUE(ctl().violations().empty()) << ctl().violations().front();
}

// The rows vary one thing at a time: picture size, the end-of-picture flag, B-frames, codec and
// bit depth. A height of 96 is already a multiple of 16 and stays as it is, and a coded height of
// 0 leaves the HEVC padding to the looser check.
INSTANTIATE_TEST_SUITE_P(
    Streams, RealModeRoundTrip,
    ::testing::Values(
        RoundTrip{"H264", {"libx264", 208, 120, 12, 6, 0, AV_PIX_FMT_YUV420P}, cudaVideoCodec_H264, 128, 0, 38.0},
        RoundTrip{"H264FullHd", {"libx264", 1920, 1080, 3, 3, 0, AV_PIX_FMT_YUV420P}, cudaVideoCodec_H264, 1088, 0,
                  38.0},
        RoundTrip{"H264EndOfPicture", {"libx264", 208, 120, 6, 6, 0, AV_PIX_FMT_YUV420P}, cudaVideoCodec_H264, 128,
                  CUVID_PKT_ENDOFPICTURE, 38.0},
        RoundTrip{"H264BFrames", {"libx264", 176, 96, 14, 7, 2, AV_PIX_FMT_YUV420P}, cudaVideoCodec_H264, 96, 0,
                  38.0},
        RoundTrip{"Hevc", {"libx265", 208, 120, 8, 8, 0, AV_PIX_FMT_YUV420P}, cudaVideoCodec_HEVC, 0, 0, 38.0},
        RoundTrip{"HevcTenBit", {"libx265", 128, 64, 4, 4, 0, AV_PIX_FMT_YUV420P10LE}, cudaVideoCodec_HEVC, 0, 0,
                  40.0}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

// Ten frames with a group size of 5 put IDR pictures at units 0 and 5, so there are two sequence
// headers to refuse.
TEST_F(NvcuvidSimTest, ARefusedSequenceSkipsUnitsUntilTheNextSequenceHeader) {
    Stream stream;
    ASSERT_TRUE(encode(EncoderSetup{"libx264", 64, 48, 10, 5, 0, AV_PIX_FMT_YUV420P}, &stream));
    ASSERT_EQ(stream.packets.size(), 10u);
    CuvidClient client(cudaVideoCodec_H264);
    // Returning 0 without calling defaultSequence also means that no decoder is ever created in
    // this phase.
    client.sequenceResult = [](const CUVIDEOFORMAT&) { return 0; };
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    std::vector<CUresult> results;
    for (size_t i = 0; i < stream.packets.size(); ++i) {
        // Results are collected rather than asserted at once, because two of the calls are meant
        // to fail.
        results.push_back(client.parse(stream.packets[i].data(), stream.packets[i].size(), static_cast<long long>(i)));
    }
    // Unit 0 (an IDR with its SPS) completes in packet 1 and unit 5 in packet 6.
    for (size_t i = 0; i < results.size(); ++i) {
        // A unit is known to be complete only when the next one starts, so a refusal shows up one
        // call after the packet that caused it.
        EXPECT_EQ(results[i], (i == 1 || i == 6) ? CUDA_ERROR_UNKNOWN : CUDA_SUCCESS) << "packet " << i;
    }
    // Units 1 to 4 and 6 to 9 have no sequence of their own; they are skipped without a callback,
    // which is why no decode is recorded either.
    EXPECT_EQ(client.sequences.size(), 2u);
    EXPECT_TRUE(client.decodes.empty());

    // A new stream from the second IDR on: its sequence is accepted and every unit is displayed.
    client.sequenceResult = nullptr;
    // Ends the first run, with unit 9 still pending, before unit 5 is sent again. The hook was
    // cleared first, so the next sequence creates a decoder.
    ASSERT_EQ(client.parse(nullptr, 0, 0), CUDA_SUCCESS);
    for (size_t i = 5; i < stream.packets.size(); ++i) {
        ASSERT_EQ(client.parse(stream.packets[i].data(), stream.packets[i].size(), static_cast<long long>(i)),
                  CUDA_SUCCESS);
    }
    ASSERT_EQ(client.parse(nullptr, 0, 0), CUDA_SUCCESS);
    // Units 5 to 9 make five pictures, and the first one shown is the IDR that was sent with
    // timestamp 5.
    EXPECT_EQ(client.displayed.size(), 5u);
    EXPECT_EQ(client.displayed.front().info.timestamp, 5);
}

TEST_F(NvcuvidSimTest, RealModeRefusesOtherCodecsAndSurvivesGarbage) {
    CUVIDPARSERPARAMS params{};
    // The other fields are zero. The codec has to be refused when the parser is created, and the
    // handle must stay null.
    params.CodecType = cudaVideoCodec_VP9;
    CUvideoparser parser = nullptr;
    EXPECT_EQ(nvcuvid().cuvidCreateVideoParser(&parser, &params), CUDA_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(parser, nullptr);

    CuvidClient client(cudaVideoCodec_HEVC);
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    std::vector<unsigned char> garbage(3000);
    // A fixed formula instead of random numbers, so each run feeds the same bytes: index 1 gives
    // 7919 >> 3 = 989, which is cut to 221.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>((i * 7919u) >> 3);
    garbage[100] = 0;
    garbage[101] = 0;
    garbage[102] = 1;   // one start code in the middle
    // Repeating the buffer also feeds the parser while it holds whatever the round before left
    // behind. Garbage counts as input without pictures, not as an error.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(client.parse(garbage.data(), garbage.size(), round), CUDA_SUCCESS);
    }
    EXPECT_EQ(client.parse(nullptr, 0, 0), CUDA_SUCCESS);
    EXPECT_TRUE(client.displayed.empty());
}

// Packets cut by libavcodec's own parser (whose packets may end with the
// leading zero byte of the next unit's start code) keep their timestamps.
class ParserCutTest : public NvcuvidSimTest, public ::testing::WithParamInterface<RoundTrip> {};

// Joins the packets into one byte run, lets libavcodec find the unit borders again, and sends
// those pieces with the original timestamps.
TEST_P(ParserCutTest, EachPictureCarriesItsPacketsTimestamp) {
    const RoundTrip& t = GetParam();
    Stream stream;
    if (!encode(t.setup, &stream)) GTEST_SKIP() << t.setup.encoder << " cannot encode this setup here";
    std::vector<unsigned char> bytes;
    for (const auto& p : stream.packets) bytes.insert(bytes.end(), p.begin(), p.end());
    const AVCodecID id = t.codec == cudaVideoCodec_HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    AVCodecParserContext* parser = av_parser_init(id);
    AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(id));
    ASSERT_TRUE(parser && ctx);
    std::vector<std::vector<unsigned char>> cut;
    size_t at = 0;
    for (;;) {
        uint8_t* out = nullptr;
        int outSize = 0;
        // When the input is used up, a null pointer and length 0 ask the parser for the last unit,
        // which it holds back until it knows that nothing follows.
        const int left = static_cast<int>(bytes.size() - at);
        const int used = av_parser_parse2(parser, ctx, &out, &outSize, left ? bytes.data() + at : nullptr, left,
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        // The parser may consume bytes without giving a packet, so the position moves by what was
        // used and the loop ends only when both input and output have run dry.
        at += static_cast<size_t>(used);
        // Copied at once, because the output belongs to the parser and may not outlast its next
        // call.
        if (outSize > 0) cut.emplace_back(out, out + outSize);
        if (!left && outSize <= 0) break;
    }
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    // Piece i is sent with the timestamp of packet i below, which is right only if both cuts have
    // the same number of units.
    ASSERT_EQ(cut.size(), stream.packets.size());
    const bool endsWithZero = std::any_of(cut.begin(), cut.end(), [](const std::vector<unsigned char>& p) {
        return !p.empty() && p.back() == 0;
    });
    // A four-byte start code cut before its last three bytes leaves a zero at the end of the piece
    // before. The HEVC run must contain such a piece, or it would pass without trying the case.
    if (t.codec == cudaVideoCodec_HEVC) {
        EXPECT_TRUE(endsWithZero) << "no packet shows the case";
    }

    CuvidClient client(t.codec);
    client.surfaces = 20;
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    for (size_t i = 0; i < cut.size(); ++i) {
        ASSERT_EQ(client.parse(cut[i].data(), cut[i].size(), timestampOf(stream.pts[i])), CUDA_SUCCESS) << i;
    }
    ASSERT_EQ(client.parse(nullptr, 0, 0), CUDA_SUCCESS);
    ASSERT_EQ(client.displayed.size(), stream.input.size());
    for (size_t k = 0; k < client.displayed.size(); ++k) {
        EXPECT_EQ(client.displayed[k].info.timestamp, timestampOf(static_cast<int64_t>(k))) << "display position " << k;
    }
    EXPECT_TRUE(ctl().violations().empty());
}

// With 19 frames and groups of 10 the second group is one picture short. The three zeros at the
// end of each row are fields that ParserCutTest does not read.
INSTANTIATE_TEST_SUITE_P(
    Streams, ParserCutTest,
    ::testing::Values(
        RoundTrip{"H264BFrames", {"libx264", 96, 64, 19, 10, 2, AV_PIX_FMT_YUV420P}, cudaVideoCodec_H264, 0, 0, 0},
        RoundTrip{"HevcBFrames", {"libx265", 96, 64, 19, 10, 2, AV_PIX_FMT_YUV420P}, cudaVideoCodec_HEVC, 0, 0, 0}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

// The display area of a sequence: its left and top cropping come through.
struct CropCase {
    const char* name;
    EncoderSetup setup;
    cudaVideoCodec codec;
    // Edges in coded samples, with right and bottom exclusive. Cropping 2,4,6,8 from 320x240 gives
    // left 2, top 4, right 320 - 6 = 314 and bottom 240 - 8 = 232.
    int left, top, right, bottom;
    unsigned codedWidth, codedHeight;
};

class DisplayAreaTest : public NvcuvidSimTest, public ::testing::WithParamInterface<CropCase> {};

TEST_P(DisplayAreaTest, CarriesTheCroppingOfTheSequenceParameterSet) {
    const CropCase& t = GetParam();
    Stream stream;
    if (!encode(t.setup, &stream)) GTEST_SKIP() << t.setup.encoder << " cannot encode this setup here";
    CuvidClient client(t.codec);
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    // The timestamp is 0 throughout, as this test looks at the sequence record and the number of
    // pictures only.
    for (const auto& p : stream.packets) ASSERT_EQ(client.parse(p.data(), p.size(), 0), CUDA_SUCCESS);
    ASSERT_EQ(client.parse(nullptr, 0, 0), CUDA_SUCCESS);
    ASSERT_FALSE(client.sequences.empty());
    const CUVIDEOFORMAT& f = client.sequences[0];
    EXPECT_EQ(f.display_area.left, t.left);
    EXPECT_EQ(f.display_area.top, t.top);
    EXPECT_EQ(f.display_area.right, t.right);
    EXPECT_EQ(f.display_area.bottom, t.bottom);
    // Cropping moves the display area but leaves the coded size alone.
    EXPECT_EQ(f.coded_width, t.codedWidth);
    EXPECT_EQ(f.coded_height, t.codedHeight);
    EXPECT_EQ(client.displayed.size(), stream.input.size());
}

// Some crops come from crop-rect and others from padding: 318x238 is coded as 320x240, 348x284 as
// 352x288 and 126x62 as 128x64, with the surplus cut off at the right and bottom. The
// H264HighProfile row has both kinds at once.
INSTANTIATE_TEST_SUITE_P(
    Streams, DisplayAreaTest,
    ::testing::Values(
        CropCase{"H264TopLeft", {"libx264", 320, 240, 3, 3, 0, AV_PIX_FMT_YUV420P, "crop-rect=16,8,0,0"},
                 cudaVideoCodec_H264, 16, 8, 320, 240, 320, 240},
        CropCase{"H264AllFourEdges", {"libx264", 320, 240, 3, 3, 0, AV_PIX_FMT_YUV420P, "crop-rect=2,4,6,8"},
                 cudaVideoCodec_H264, 2, 4, 314, 232, 320, 240},
        CropCase{"H264HighProfile", {"libx264", 318, 238, 3, 3, 0, AV_PIX_FMT_YUV420P, "crop-rect=4,2,0,0:8x8dct=1"},
                 cudaVideoCodec_H264, 4, 2, 318, 238, 320, 240},
        CropCase{"HevcPaddedRightAndBottom", {"libx265", 348, 284, 3, 3, 0, AV_PIX_FMT_YUV420P}, cudaVideoCodec_HEVC,
                 0, 0, 348, 284, 352, 288},
        CropCase{"HevcTenBit", {"libx265", 126, 62, 3, 3, 0, AV_PIX_FMT_YUV420P10LE}, cudaVideoCodec_HEVC, 0, 0, 126,
                 62, 128, 64}),
    [](const ::testing::TestParamInfo<CropCase>& info) { return std::string(info.param.name); });

// At a new sequence every picture of the one before is displayed before the
// sequence callback runs, as a driver's parser does, so that the callback may
// replace the decoder.
TEST_F(NvcuvidSimTest, ANewSequenceComesAfterEveryPictureOfTheOneBefore) {
    std::vector<std::vector<unsigned char>> packets;
    size_t firstPart = 0;
    for (const EncoderSetup& part : {EncoderSetup{"libx265", 96, 64, 10, 10, 2, AV_PIX_FMT_YUV420P},
                                     EncoderSetup{"libx265", 64, 48, 6, 6, 2, AV_PIX_FMT_YUV420P}}) {
        Stream s;
        if (!encode(part, &s)) GTEST_SKIP() << "libx265 cannot encode the stream here";
        packets.insert(packets.end(), s.packets.begin(), s.packets.end());
        // Zero means not yet set. A successful encode() gives at least one packet, so only the
        // first part is stored.
        if (!firstPart) firstPart = s.packets.size();
    }
    CuvidClient client(cudaVideoCodec_HEVC);
    client.surfaces = 20;
    std::vector<size_t> shownAtSequence;
    // The count is taken before defaultSequence touches the decoder, so it shows what had been
    // displayed when the callback began.
    client.sequenceResult = [&](const CUVIDEOFORMAT& f) {
        shownAtSequence.push_back(client.displayed.size());
        return client.defaultSequence(&f);
    };
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    for (size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(client.parse(packets[i].data(), packets[i].size(), static_cast<long long>(i)), CUDA_SUCCESS) << i;
    }
    ASSERT_EQ(client.parse(nullptr, 0, 0), CUDA_SUCCESS);
    ASSERT_EQ(shownAtSequence.size(), 2u);
    // Reordering can still hold back pictures of the first part when the second begins; all of
    // them must have been displayed by then.
    EXPECT_EQ(shownAtSequence[1], firstPart);
    EXPECT_EQ(client.displayed.size(), packets.size());
    EXPECT_TRUE(ctl().violations().empty());
}

// Damaged units that libavcodec drops never come back for display: their
// surfaces are free again (as a driver frees those of pictures it drops), so
// the stream goes on past more such units than there are surfaces.
TEST_F(NvcuvidSimTest, DroppedPicturesFreeTheirSurfaces) {
    // IDR pictures fall on units 0 and 30. The 25 damaged units between them outnumber the 20
    // surfaces, so decoding would stall if dropped pictures kept theirs.
    Stream stream;
    ASSERT_TRUE(encode(EncoderSetup{"libx264", 64, 48, 60, 30, 0, AV_PIX_FMT_YUV420P}, &stream));
    ASSERT_EQ(stream.packets.size(), 60u);
    // Units 2 to 26: a slice header that cannot be read (the first slice of
    // its picture, then an impossible slice type).
    for (size_t i = 2; i <= 26; ++i) {
        std::vector<unsigned char>& p = stream.packets[i];
        for (size_t k = 0; k + 4 < p.size(); ++k) {
            // Looks for a start code followed by a unit whose type, the low five bits, is 1: a
            // slice of a non-IDR picture. The loop bound guarantees a byte after that header.
            if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1 && (p[k + 3] & 0x1F) == 1) {
                const size_t from = k + 4;
                // The top bit alone codes 0 for the first macroblock, and the zeros after it make
                // the slice type a code with no sensible end.
                p[from] = 0x80;
                // The bytes run 80 00 00 03 00 00 03. A 3 after two zeros is an emulation
                // prevention byte that decoders drop, so the zeros continue without forming a new
                // start code. The packet keeps its length.
                for (size_t j = from + 1; j < p.size(); ++j) p[j] = (j - from) % 3 == 0 ? 3 : 0;
                break;
            }
        }
    }
    CuvidClient client(cudaVideoCodec_H264);
    client.surfaces = 20;
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    for (size_t i = 0; i < stream.packets.size(); ++i) {
        EXPECT_EQ(client.parse(stream.packets[i].data(), stream.packets[i].size(), static_cast<long long>(i)),
                  CUDA_SUCCESS)
            << "packet " << i;
    }
    ASSERT_EQ(client.parse(nullptr, 0, 0), CUDA_SUCCESS);
    // Every picture from the second IDR on is displayed.
    std::vector<long long> shown;
    // Packet i was sent with timestamp i, and without B-frames that is also its display index.
    for (const DisplayedPicture& pic : client.displayed) shown.push_back(pic.info.timestamp);
    // Searched by value, since the number of pictures shown from the first group is not fixed
    // here.
    for (long long i = 30; i < 60; ++i) EXPECT_NE(std::find(shown.begin(), shown.end(), i), shown.end()) << i;
    EXPECT_LT(client.displayed.size(), 60u);   // the damaged ones are gone
    for (const std::string& v : ctl().violations()) ADD_FAILURE() << v;
}

}  // namespace
