// The NVCUVID stand-in in scripted mode: callbacks and their results, surface
// rotation, mapped frame layouts, capabilities, decode status, mapping limit,
// reconfiguration, strict checks, live counts, failure injection, the call
// record and the builds without one export.
#include <dlfcn.h>
#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cuda/cuda_sim_control.h"
#include "platform/platform.h"
#include "nvcuvid_sim_client.h"

namespace {

using Ctl = NvcuvidSimControl;

// The call record keeps its thread as a 64-bit number, so the pthread handle is cast to the same
// type to make the two comparable in the thread checks below.
uint64_t thisThread() { return static_cast<uint64_t>(pthread_self()); }

// Searches for part anywhere in the recorded messages. Messages add up during a test until
// reset(), so a match may come from an earlier step; pick a text that only the step under test can
// produce.
bool hasViolation(const std::string& part) {
    for (const std::string& v : Ctl::get().violations()) {
        if (v.find(part) != std::string::npos) return true;
    }
    return false;
}

// One call queues the events of one packet, and one later parse runs them all. Two script() calls
// therefore need two parse() calls, however few events each holds.
void script(std::initializer_list<HwSimNvcuvidEvent> events) {
    std::vector<HwSimNvcuvidEvent> v(events);
    Ctl::get().scriptPacket(v.data(), static_cast<int>(v.size()));
}

// The events come from the script and not from these bytes: H.264 and HEVC clients are both fed
// the same payload. Its length does count, since the decode callback reports it as
// nBitstreamDataLen.
const unsigned char kPayload[4] = {0, 0, 1, 0x65};

class ScriptedTest : public NvcuvidSimTest {
protected:
    // The mode has to be set before a test creates its parser. A test that calls reset() midway
    // and then wants scripted parsers again sets the mode once more.
    void SetUp() override {
        NvcuvidSimTest::SetUp();
        ctl().setMode(HWSIM_NVCUVID_MODE_SCRIPTED);
    }
};

// Uses two packets because decode and display order differ: 12 is decoded before 11 but shown
// after it. Coded size is 64x48 and display area 60x44, so mixing up the two shows in the sizes
// and in the sample offsets.
TEST_F(ScriptedTest, CallbacksRunInsideParseInStreamOrderWithTheirPacketsTimestamps) {
    const CUVIDEOFORMAT format = Ctl::format(cudaVideoCodec_H264, 64, 48, 0, 0, 60, 44);
    script({Ctl::sequence(format), Ctl::decode(10, 1), Ctl::decode(12)});
    script({Ctl::display(10), Ctl::decode(11), Ctl::display(11), Ctl::display(12)});
    CuvidClient client(cudaVideoCodec_H264);
    client.surfaces = 4;
    ASSERT_EQ(client.create(), CUDA_SUCCESS);

    // The results are checked right after this call returns, with no waiting, so the callbacks
    // must have finished inside the parse.
    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 100), CUDA_SUCCESS);
    ASSERT_EQ(client.sequences.size(), 1u);
    EXPECT_EQ(client.sequences[0].coded_width, 64u);
    EXPECT_EQ(client.sequences[0].display_area.right, 60);
    ASSERT_EQ(client.decodes.size(), 2u);
    EXPECT_TRUE(client.displayed.empty());
    EXPECT_EQ(client.decodes[0].intra_pic_flag, 1);
    // Sizes in macroblocks come from the coded size, not the display area: 64 / 16 = 4 across and
    // 48 / 16 = 3 down.
    EXPECT_EQ(client.decodes[0].PicWidthInMbs, 4);
    EXPECT_EQ(client.decodes[0].FrameHeightInMbs, 3);
    EXPECT_EQ(client.decodes[0].nBitstreamDataLen, sizeof kPayload);

    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 200), CUDA_SUCCESS);
    ASSERT_EQ(client.displayed.size(), 3u);
    const int pictures[3] = {10, 11, 12};
    // A picture carries the timestamp of the packet that decoded it, not of the one that displayed
    // it. 10 and 12 were decoded in the packet stamped 100 and 11 in the one stamped 200, which
    // gives 100, 200, 100 in display order.
    const long long timestamps[3] = {100, 200, 100};
    for (int i = 0; i < 3; ++i) {
        const DisplayedPicture& pic = client.displayed[i];
        EXPECT_EQ(pic.info.timestamp, timestamps[i]);
        EXPECT_EQ(pic.frame.picture, pictures[i]);
        EXPECT_GE(pic.info.picture_index, 0);
        EXPECT_LT(pic.info.picture_index, 4);
        // The display area's samples are the picture's pattern.
        EXPECT_EQ(pic.luma[0], hwsim_nvcuvid_pattern(pictures[i], 0, 0, 0, 8));
        // The client's copy is packed to the 60-sample display width without the pitch, so 43 * 60
        // + 59 is the last sample of the 60x44 area.
        EXPECT_EQ(pic.luma[43 * 60 + 59], hwsim_nvcuvid_pattern(pictures[i], 0, 59, 43, 8));
        // Chroma is interleaved at half resolution: row 5 starts at 5 * 60, and the pair for
        // column 7 lies 2 * 7 bytes in, plane 1 first and plane 2 in the byte after it.
        EXPECT_EQ(pic.chroma[5 * 60 + 2 * 7], hwsim_nvcuvid_pattern(pictures[i], 1, 7, 5, 8));
        EXPECT_EQ(pic.chroma[5 * 60 + 2 * 7 + 1], hwsim_nvcuvid_pattern(pictures[i], 2, 7, 5, 8));
    }
    // Surfaces rotate: the picture decoded after 10's display does not reuse 10's surface.
    EXPECT_NE(client.displayed[1].info.picture_index, client.displayed[0].info.picture_index);
    // 11 and 12 are held at the same time, as 12 is decoded in the first packet and displayed
    // after 11, so they can't share a surface.
    EXPECT_NE(client.displayed[1].info.picture_index, client.displayed[2].info.picture_index);
    // Every call, callbacks' calls included, ran on this thread.
    for (const HwSimNvcuvidCall& c : ctl().calls()) EXPECT_EQ(c.thread, thisThread()) << c.entry;
    EXPECT_TRUE(ctl().violations().empty());
}

// Each case lets one callback answer 0 and counts how far the script got. The decode(2) at the end
// of the packet must not be reached in any case, which is why no row expects more than one decode.
TEST_F(ScriptedTest, ACallbackAnsweringZeroStopsTheParse) {
    struct Case {
        const char* name;
        int sequence, decode, display;
        size_t decodes, displays;
    };
    // The last two columns are the expected decodes and displays. A decode callback that answers 0
    // still counts as one decode, because the client records the picture before it answers; a
    // refused display is not counted.
    const Case cases[] = {
        {"sequence", 0, 1, 1, 0, 0},
        {"decode", 1, 0, 1, 1, 0},
        {"display", 1, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctl().reset();
        ctl().setMode(HWSIM_NVCUVID_MODE_SCRIPTED);
        script({Ctl::sequence(Ctl::format(cudaVideoCodec_HEVC, 32, 32, 0, 0, 32, 32)), Ctl::decode(1),
                Ctl::display(1), Ctl::decode(2)});
        CuvidClient client(cudaVideoCodec_HEVC);
        // Replacing the handler skips the client's default one, so the sequence callback answers 0
        // without setting up a decoder. The other two cases keep the default handler and fail
        // later.
        if (!c.sequence) client.sequenceResult = [](const CUVIDEOFORMAT&) { return 0; };
        client.decodeResult = c.decode;
        client.displayResult = c.display;
        ASSERT_EQ(client.create(), CUDA_SUCCESS);
        EXPECT_EQ(client.parse(kPayload, sizeof kPayload, 1), CUDA_ERROR_UNKNOWN);
        EXPECT_EQ(client.decodes.size(), c.decodes);
        EXPECT_EQ(client.displayed.size(), c.displays);
    }
}

// A parser's own scripts go to it alone and before the shared queue; only
// live scripted parsers take them.
TEST_F(ScriptedTest, AParsersOwnScriptsComeBeforeTheSharedOnes) {
    const CUVIDEOFORMAT format = Ctl::format(cudaVideoCodec_H264, 32, 32, 0, 0, 32, 32);
    CuvidClient a(cudaVideoCodec_H264), b(cudaVideoCodec_H264);
    ASSERT_EQ(a.create(), CUDA_SUCCESS);
    ASSERT_EQ(b.create(), CUDA_SUCCESS);
    const HwSimNvcuvidEvent own[] = {Ctl::sequence(format), Ctl::decode(7), Ctl::display(7)};
    // Returns 0 when the packet is queued for this parser and -1 when the handle is refused, as
    // the table at the end of this test shows.
    ASSERT_EQ(ctl().scriptParserPacket(a.parser(), own, 3), 0);
    script({Ctl::sequence(format), Ctl::decode(8), Ctl::display(8)});
    // This packet has no sequence event. That works because it goes to a, whose decoder was
    // already set up by the sequence in its own packet; the packet for b needs a sequence of its
    // own.
    script({Ctl::decode(9), Ctl::display(9)});
    ASSERT_EQ(b.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);   // the shared queue's first
    ASSERT_EQ(a.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);   // its own
    ASSERT_EQ(a.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);   // own ones used up: the shared queue's next
    ASSERT_EQ(b.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);   // none left
    ASSERT_EQ(a.displayed.size(), 2u);
    EXPECT_EQ(a.displayed[0].frame.picture, 7);
    EXPECT_EQ(a.displayed[1].frame.picture, 9);
    ASSERT_EQ(b.displayed.size(), 1u);
    EXPECT_EQ(b.displayed[0].frame.picture, 8);
    EXPECT_EQ(ctl().scriptLeft(), 0);

    // The mode counts when a parser is created: a and b stay scripted parsers, while the client
    // made next is a real-mode one and so can't take a script.
    ctl().setMode(HWSIM_NVCUVID_MODE_REAL);
    CuvidClient real(cudaVideoCodec_H264);
    ASSERT_EQ(real.create(), CUDA_SUCCESS);
    // The handle value is saved before teardown so that it can be passed on after the parser is
    // destroyed.
    const CUvideoparser gone = b.parser();
    b.teardown();
    struct Case {
        const char* what;
        CUvideoparser parser;
    } refused[] = {{"null", nullptr}, {"real-mode parser", real.parser()}, {"destroyed parser", gone},
                   {"decoder handle", a.decoder()}, {"not a handle", reinterpret_cast<CUvideoparser>(0x1234)}};
    // Bad handles are answered with -1 only. They are not recorded as violations, which the check
    // after the loop confirms, unlike bad handles given to the cuvid entries.
    for (const Case& c : refused) EXPECT_EQ(ctl().scriptParserPacket(c.parser, own, 3), -1) << c.what;
    EXPECT_TRUE(ctl().violations().empty());
}

TEST_F(ScriptedTest, TheSequenceResultSetsTheNumberOfDecodeSurfaces) {
    const CUVIDEOFORMAT format = Ctl::format(cudaVideoCodec_H264, 32, 32, 0, 0, 32, 32);
    // Answer 3: three pictures held at once get indices 0..2, a fourth finds no surface.
    script({Ctl::sequence(format), Ctl::decode(1), Ctl::decode(2), Ctl::decode(3), Ctl::decode(4)});
    // The parser starts with a count of 1 and the sequence callback answers 3. Three successful
    // decodes therefore prove that the answer replaced the parser's own count.
    CuvidClient client(cudaVideoCodec_H264, 1);
    client.surfaces = 3;
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    // No picture is displayed in this packet, so no surface becomes free again. The fourth decode
    // event fails before its callback runs, which leaves three recorded decodes.
    EXPECT_NE(client.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
    ASSERT_EQ(client.decodes.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.decodes[i].CurrPicIdx, i);
    EXPECT_TRUE(hasViolation("no free decode surface among 3"));

    // Answer 1 keeps the parser's own count (2 here).
    ctl().reset();
    ctl().setMode(HWSIM_NVCUVID_MODE_SCRIPTED);
    script({Ctl::sequence(format), Ctl::decode(1), Ctl::decode(2), Ctl::decode(3)});
    CuvidClient second(cudaVideoCodec_H264, 2);
    second.surfaces = 2;
    // The default handler still has to run, as it sets up the decoder; only its answer is turned
    // into 1. With the parser's own count of 2, the third picture then finds no surface.
    second.sequenceResult = [&second](const CUVIDEOFORMAT& f) { return second.defaultSequence(&f) ? 1 : 0; };
    ASSERT_EQ(second.create(), CUDA_SUCCESS);
    EXPECT_NE(second.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
    EXPECT_EQ(second.decodes.size(), 2u);
}

// Mapped frame layouts by output format.
struct LayoutCase {
    // Goes into the name of the generated test, so it must be unique and may hold only letters and
    // digits.
    const char* name;
    cudaVideoCodec codec;
    cudaVideoChromaFormat chroma;
    // Bits per sample above 8, as the codec API counts them: 0 is 8-bit, 2 is 10-bit and 4 is
    // 12-bit.
    int bitDepthMinus8;
    unsigned width, height;
    // The pitch must be a multiple of alignment and leave at least padding bytes after the
    // samples. For 72 one-byte samples with 256 and 64, at least 136 bytes are needed, so the
    // smallest valid pitch is 256.
    unsigned alignment, padding;
    int format;
    unsigned bytesPerSample;
};

// Inherits the scripted set-up and adds the parameter, so each layout runs as a test of its own
// with a fresh SetUp().
class MappedFrameLayout : public ScriptedTest, public ::testing::WithParamInterface<LayoutCase> {};

// Two-byte samples are read low byte first: bytes 0x34, 0x12 give 0x1234. Building the value from
// bytes also avoids any alignment demand on p.
unsigned readSample(const unsigned char* p, unsigned bps) { return bps == 2 ? (p[0] | (p[1] << 8)) : p[0]; }

// Two-byte formats keep the sample in the high bits: a 10-bit 0x155 is shifted left by 6 and
// stored as 0x5540. In one-byte formats the lowest bits above 8 are dropped; for 8-bit input that
// shift is 0 and the value stays as it is.
unsigned expectedSample(int picture, int plane, unsigned x, unsigned y, int depth, unsigned bps) {
    const unsigned v = hwsim_nvcuvid_pattern(picture, plane, x, y, depth);
    return bps == 2 ? v << (16 - depth) : v >> (depth - 8);
}

// Walks the whole mapped frame: each luma row with its padding, then the chroma planes, then the
// total size. A change to the plane offsets or to the padding fill shows up here first.
TEST_P(MappedFrameLayout, LumaAtThePitchChromaFromPitchTimesSurfaceHeightSentinelPadding) {
    const LayoutCase& c = GetParam();
    ctl().setPitch(c.alignment, c.padding);
    const int depth = 8 + c.bitDepthMinus8;
    // The display area is 3 columns and 1 row smaller than the coded size. The mapped frame is
    // still expected at the full coded width and height, so the display area must not shrink the
    // surface.
    script({Ctl::sequence(Ctl::format(c.codec, c.width, c.height, 0, 0, static_cast<int>(c.width) - 3,
                                      static_cast<int>(c.height) - 1, c.chroma, c.bitDepthMinus8)),
            Ctl::decode(7), Ctl::display(7)});
    CuvidClient client(c.codec);
    // Without this the client unmaps each frame again during its display callback, and there would
    // be no mapped frame left to look into after the parse.
    client.keepMapped = true;
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
    ASSERT_EQ(client.mapped.size(), 1u);
    HwSimNvcuvidFrame f{};
    ASSERT_EQ(ctl().mappedFrame(client.mapped[0], &f), 0);
    EXPECT_EQ(f.format, c.format);
    EXPECT_EQ(f.bytesPerSample, c.bytesPerSample);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.pitch % c.alignment, 0u);
    // Checked as a lower bound together with the alignment, so a larger pitch passes too.
    // P016TwelveBit needs 48 * 2 + 16 = 112 bytes, for which 128 is the smallest multiple of its
    // alignment.
    EXPECT_GE(f.pitch, c.width * c.bytesPerSample + c.padding);
    EXPECT_EQ(client.displayed[0].pitch, f.pitch);

    const bool planar = c.chroma == cudaVideoChromaFormat_444;
    const unsigned bps = c.bytesPerSample;
    for (unsigned y = 0; y < c.height; ++y) {
        const unsigned char* row = f.host + static_cast<size_t>(y) * f.pitch;
        for (unsigned x = 0; x < c.width; ++x) {
            ASSERT_EQ(readSample(row + x * bps, bps), expectedSample(7, 0, x, y, depth, bps)) << x << "," << y;
        }
        // Bytes between the last sample and the pitch must hold the sentinel, so that a reader
        // which ignores the pitch picks up recognisable values. When the pitch equals the row
        // size, as it can in the case without padding, the loop runs zero times.
        for (unsigned b = c.width * bps; b < f.pitch; ++b) ASSERT_EQ(row[b], HWSIM_NVCUVID_SENTINEL) << y;
    }
    // Chroma begins after height full rows of pitch bytes, padding included. With a pitch of 256
    // and 40 rows that is byte 10240, not 72 * 40.
    const unsigned char* chroma = f.host + static_cast<size_t>(f.pitch) * f.height;
    const unsigned rows = planar ? c.height : c.height / 2;
    for (unsigned y = 0; y < rows; ++y) {
        for (unsigned x = 0; x < (planar ? c.width : c.width / 2); ++x) {
            if (planar) {
                const unsigned char* u = chroma + static_cast<size_t>(y) * f.pitch + x * bps;
                // In 4:4:4 each plane has the full height, so the second chroma plane starts
                // another pitch * height bytes after the first, at the same row and column.
                const unsigned char* v = u + static_cast<size_t>(f.pitch) * f.height;
                ASSERT_EQ(readSample(u, bps), expectedSample(7, 1, x, y, depth, bps));
                ASSERT_EQ(readSample(v, bps), expectedSample(7, 2, x, y, depth, bps));
            } else {
                // In 4:2:0 the two chroma samples lie side by side, so column x starts 2 * x
                // samples into the row: for x = 3 in P016 that is byte 12, with the second sample
                // at byte 14.
                const unsigned char* uv = chroma + static_cast<size_t>(y) * f.pitch + 2 * x * bps;
                ASSERT_EQ(readSample(uv, bps), expectedSample(7, 1, x, y, depth, bps));
                ASSERT_EQ(readSample(uv + bps, bps), expectedSample(7, 2, x, y, depth, bps));
            }
        }
    }
    // Three full planes for 4:4:4, one and a half for 4:2:0. For 40 luma rows at a pitch of 256
    // that is 256 * 60 = 15360 bytes.
    EXPECT_EQ(f.size, static_cast<size_t>(f.pitch) * (planar ? 3 * c.height : c.height + c.height / 2));
    EXPECT_EQ(nvcuvid().cuvidUnmapVideoFrame64(client.decoder(), client.mapped[0]), CUDA_SUCCESS);
    EXPECT_TRUE(ctl().violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MappedFrameLayout,
    ::testing::Values(
        LayoutCase{"Nv12", cudaVideoCodec_H264, cudaVideoChromaFormat_420, 0, 72, 40, 256, 64,
                   cudaVideoSurfaceFormat_NV12, 1},
        LayoutCase{"Nv12NoPadding", cudaVideoCodec_H264, cudaVideoChromaFormat_420, 0, 64, 32, 64, 0,
                   cudaVideoSurfaceFormat_NV12, 1},
        LayoutCase{"P016TenBit", cudaVideoCodec_HEVC, cudaVideoChromaFormat_420, 2, 64, 36, 256, 64,
                   cudaVideoSurfaceFormat_P016, 2},
        LayoutCase{"P016TwelveBit", cudaVideoCodec_HEVC, cudaVideoChromaFormat_420, 4, 48, 16, 128, 16,
                   cudaVideoSurfaceFormat_P016, 2},
        LayoutCase{"Yuv444", cudaVideoCodec_HEVC, cudaVideoChromaFormat_444, 0, 40, 24, 256, 64,
                   cudaVideoSurfaceFormat_YUV444, 1}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// The first sequence creates the decoder at 64x32; the second, half as large, makes the client
// reconfigure it. The target size stays at 64x32, so the new pictures are scaled up by two in the
// mapped frame.
TEST_F(ScriptedTest, ReconfigureTakesTheNewCodedSizeAndScalesToTheKeptTarget) {
    script({Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 64, 32, 0, 0, 64, 32)), Ctl::decode(1), Ctl::display(1)});
    script({Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 32, 16, 0, 0, 32, 16)), Ctl::decode(2), Ctl::display(2)});
    CuvidClient client(cudaVideoCodec_H264);
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 1), CUDA_SUCCESS);
    ASSERT_EQ(client.displayed.size(), 2u);
    const auto reconfigures = ctl().calls("cuvidReconfigureDecoder");
    // Exactly one call: the first sequence creates the decoder and must not reconfigure it as
    // well.
    ASSERT_EQ(reconfigures.size(), 1u);
    EXPECT_EQ(reconfigures[0].result, CUDA_SUCCESS);
    const HwSimNvcuvidFrame& f = client.displayed[1].frame;
    EXPECT_EQ(f.width, 64u);
    EXPECT_EQ(f.height, 32u);
    const DisplayedPicture& pic = client.displayed[1];   // display area of the new sequence: 32x16
    EXPECT_EQ(pic.luma[0], hwsim_nvcuvid_pattern(2, 0, 0, 0, 8));
    // The copy is 32 wide, so 5 * 32 + 9 is pixel (9,5) of the 64x32 target. Halving and rounding
    // down, 9 / 2 = 4 and 5 / 2 = 2, gives the coded pixel it was taken from.
    EXPECT_EQ(pic.luma[5 * 32 + 9], hwsim_nvcuvid_pattern(2, 0, 4, 2, 8));   // target pixel (9,5) from coded (4,2)

    // Beyond the creation maxima (in either direction), or with a frame
    // mapped: refused as misuse.
    CUVIDRECONFIGUREDECODERINFO info{};
    info.ulNumDecodeSurfaces = 8;
    // Each size breaks one limit only: 128x32 is too wide, 64x33 is one row too high. The maxima
    // are the size the decoder was created with, not the 32x16 it was later reconfigured to.
    for (const auto& size : {std::pair<unsigned, unsigned>{128, 32}, std::pair<unsigned, unsigned>{64, 33}}) {
        info.ulWidth = size.first;
        info.ulHeight = size.second;
        EXPECT_EQ(nvcuvid().cuvidReconfigureDecoder(client.decoder(), &info), CUDA_ERROR_INVALID_VALUE);
        EXPECT_TRUE(hasViolation("coded size " + std::to_string(size.first) + "x" + std::to_string(size.second) +
                                 " beyond the creation maxima 64x32"));
    }
    // Back to a size within the limits, so that the mapped frame is the only reason left for the
    // refusal that follows.
    info.ulHeight = 32;
    script({Ctl::decode(3), Ctl::display(3)});
    client.keepMapped = true;
    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 2), CUDA_SUCCESS);
    info.ulWidth = 64;
    EXPECT_EQ(nvcuvid().cuvidReconfigureDecoder(client.decoder(), &info), CUDA_ERROR_NOT_PERMITTED);
    EXPECT_TRUE(hasViolation("reconfigured with frames mapped"));
    // Unmapped by hand because a decoder with a mapped frame can't be destroyed, and the client
    // still has to tear its decoder down.
    EXPECT_EQ(nvcuvid().cuvidUnmapVideoFrame64(client.decoder(), client.mapped[0]), CUDA_SUCCESS);
}

TEST_F(ScriptedTest, TheDisplayAreaIsCutOutAndScaledIntoTheTargetRectangle) {
    // Coded 48x24; the display area (8,4)-(40,20) goes to the top left 16x8
    // of a 20x10 target, halved by nearest neighbour.
    script({Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 48, 24, 8, 4, 40, 20)), Ctl::decode(3), Ctl::display(3)});
    CuvidClient client(cudaVideoCodec_H264);
    client.keepMapped = true;
    // Runs on the client's creation record before the decoder is created, which makes it the place
    // to ask for cropping and scaling that the default handler would not set up.
    client.adjustCreate = [](CUVIDDECODECREATEINFO& ci) {
        ci.display_area = CUVIDRECT16{8, 4, 40, 20};
        ci.ulTargetWidth = 20;
        ci.ulTargetHeight = 10;
        ci.target_rect = CUVIDRECT16{0, 0, 16, 8};
    };
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
    ASSERT_EQ(client.mapped.size(), 1u);
    HwSimNvcuvidFrame f{};
    ASSERT_EQ(ctl().mappedFrame(client.mapped[0], &f), 0);
    ASSERT_EQ(f.width, 20u);
    ASSERT_EQ(f.height, 10u);
    for (unsigned y = 0; y < 10; ++y) {
        for (unsigned x = 0; x < 20; ++x) {
            const unsigned got = f.host[static_cast<size_t>(y) * f.pitch + x];
            if (x < 16 && y < 8) {
                // Each target pixel takes every second coded pixel, starting at (8,4). The last
                // one, (15,7), reads (38,18), which is still inside the area because its right and
                // bottom edges, 40 and 20, are exclusive.
                ASSERT_EQ(got, hwsim_nvcuvid_pattern(3, 0, 8 + 2 * x, 4 + 2 * y, 8)) << x << "," << y;
            } else {
                // The target is larger than the target rectangle, and the part outside it must
                // stay untouched, neither black nor stretched picture.
                ASSERT_EQ(got, static_cast<unsigned>(HWSIM_NVCUVID_SENTINEL)) << x << "," << y;
            }
        }
    }
    const unsigned char* chroma = f.host + static_cast<size_t>(f.pitch) * f.height;
    for (unsigned y = 0; y < 4; ++y) {
        for (unsigned x = 0; x < 8; ++x) {
            const unsigned char* uv = chroma + static_cast<size_t>(y) * f.pitch + 2 * x;
            // Chroma has half the resolution, so all offsets are halved: the area starts at (4,2)
            // and the rectangle covers 8x4 pairs. The last pair, (7,3), reads chroma sample
            // (18,8).
            ASSERT_EQ(uv[0], hwsim_nvcuvid_pattern(3, 1, 4 + 2 * x, 2 + 2 * y, 8)) << x << "," << y;
            ASSERT_EQ(uv[1], hwsim_nvcuvid_pattern(3, 2, 4 + 2 * x, 2 + 2 * y, 8)) << x << "," << y;
        }
    }
    // Has to come before the refusals below: with a frame still mapped, the reconfigurations would
    // be answered with CUDA_ERROR_NOT_PERMITTED instead of the expected code.
    EXPECT_EQ(nvcuvid().cuvidUnmapVideoFrame64(client.decoder(), client.mapped[0]), CUDA_SUCCESS);

    // Rectangles that are empty or leave the coded picture (display area) or
    // the target (target rectangle) are refused.
    struct Bad {
        CUVIDRECT16 area, target;
    };
    // In order: no width, no height, right edge 49 past the coded width of 48, negative left edge,
    // target right edge 21 past 20, and left beyond right. The all-zero rectangle in each row is
    // not the cause, since zeroed rectangles are accepted when the capability test creates its
    // decoders.
    const Bad bad[] = {{{8, 4, 8, 20}, {}}, {{8, 4, 40, 4}, {}}, {{8, 4, 49, 20}, {}}, {{-2, 0, 40, 20}, {}},
                       {{}, {0, 0, 21, 10}}, {{}, {4, 4, 2, 10}}};
    for (const Bad& b : bad) {
        CUVIDDECODECREATEINFO ci = client.createInfo;
        ci.display_area = b.area;
        ci.target_rect = b.target;
        CUvideodecoder d = nullptr;
        EXPECT_EQ(nvcuvid().cuvidCreateDecoder(&d, &ci), CUDA_ERROR_INVALID_VALUE) << b.area.right << " " << b.target.right;
        CUVIDRECONFIGUREDECODERINFO r{};
        // Size and surface count are valid, so the rectangle alone decides the answer.
        r.ulWidth = 48;
        r.ulHeight = 24;
        r.ulNumDecodeSurfaces = 8;
        r.display_area = b.area;
        r.target_rect = b.target;
        EXPECT_EQ(nvcuvid().cuvidReconfigureDecoder(client.decoder(), &r), CUDA_ERROR_INVALID_VALUE);
    }
    // A bad rectangle is a plain error answer and is not recorded as misuse, unlike a
    // reconfiguration beyond the creation maxima.
    EXPECT_TRUE(ctl().violations().empty());
}

TEST_F(ScriptedTest, APictureLargerThanTheDecodersCodedSizeIsMisuse) {
    script({Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 32, 32, 0, 0, 32, 32)), Ctl::decode(1), Ctl::display(1)});
    script({Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 64, 32, 0, 0, 64, 32)), Ctl::decode(2)});
    CuvidClient client(cudaVideoCodec_H264);
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
    // Answering 1 without reconfiguring lets the parser go on to a 64x32 picture while the decoder
    // is still at 32x32. The refused decode reaches the caller as CUDA_ERROR_UNKNOWN, the same
    // code as for a callback that answers 0.
    client.sequenceResult = [](const CUVIDEOFORMAT&) { return 1; };   // the decoder is left as it was
    EXPECT_EQ(client.parse(kPayload, sizeof kPayload, 1), CUDA_ERROR_UNKNOWN);
    EXPECT_TRUE(hasViolation("cuvidDecodePicture: picture of 64x32 for a decoder of coded size 32x32"));
}

TEST_F(NvcuvidSimTest, DecoderCapsAnswerThePerFormatTableAndCreationHonoursThem) {
    struct Query {
        cudaVideoCodec codec;
        cudaVideoChromaFormat chroma;
        unsigned depth;
        bool supported;
        unsigned maxWidth;
        // One bit per output format, at the position of its enum value: 3 means bit 0 (NV12) and
        // bit 1 (P016).
        unsigned short mask;
    };
    const Query defaults[] = {
        {cudaVideoCodec_H264, cudaVideoChromaFormat_420, 0, true, 4096, 1u << cudaVideoSurfaceFormat_NV12},
        {cudaVideoCodec_H264, cudaVideoChromaFormat_444, 0, false, 0, 0},
        {cudaVideoCodec_HEVC, cudaVideoChromaFormat_420, 2, true, 8192, 3},
        {cudaVideoCodec_HEVC, cudaVideoChromaFormat_422, 0, false, 0, 0},
        {cudaVideoCodec_VP9, cudaVideoChromaFormat_420, 0, false, 0, 0},
    };
    for (const Query& q : defaults) {
        CUVIDDECODECAPS caps{};
        caps.eCodecType = q.codec;
        caps.eChromaFormat = q.chroma;
        caps.nBitDepthMinus8 = q.depth;
        // An unsupported combination is still a successful query; only bIsSupported, with zero
        // limits and an empty mask, tells the caller.
        ASSERT_EQ(nvcuvid().cuvidGetDecoderCaps(&caps), CUDA_SUCCESS);
        EXPECT_EQ(caps.bIsSupported != 0, q.supported) << q.codec << "/" << q.chroma << "/" << q.depth;
        EXPECT_EQ(caps.nMaxWidth, q.maxWidth);
        EXPECT_EQ(caps.nOutputFormatMask, q.mask);
    }

    // The macroblock limit fits the size limits exactly: 1920 / 16 = 120 and 1088 / 16 = 68, and
    // 120 * 68 = 8160. The last two values are the minimum width and height.
    const HwSimNvcuvidCaps small{1, 1u << cudaVideoSurfaceFormat_NV12, 1920, 1088, 8160, 48, 16};
    ctl().setCaps(cudaVideoCodec_H264, cudaVideoChromaFormat_420, 0, &small);
    CUVIDDECODECAPS caps{};
    caps.eCodecType = cudaVideoCodec_H264;
    caps.eChromaFormat = cudaVideoChromaFormat_420;
    ASSERT_EQ(nvcuvid().cuvidGetDecoderCaps(&caps), CUDA_SUCCESS);
    EXPECT_EQ(caps.nMaxWidth, 1920u);
    EXPECT_EQ(caps.nMaxHeight, 1088u);
    EXPECT_EQ(caps.nMaxMBCount, 8160u);
    EXPECT_EQ(caps.nMinWidth, 48);

    struct Create {
        const char* name;
        unsigned width, height;
        cudaVideoSurfaceFormat format;
        unsigned surfaces, outputs;
        CUresult expected;
    };
    // The first row sits exactly on the maxima, so the limits are inclusive. Requests outside the
    // capabilities answer CUDA_ERROR_NOT_SUPPORTED, while impossible surface counts answer
    // CUDA_ERROR_INVALID_VALUE.
    const Create creates[] = {
        {"fits", 1920, 1088, cudaVideoSurfaceFormat_NV12, 20, 2, CUDA_SUCCESS},
        {"too wide", 2048, 1088, cudaVideoSurfaceFormat_NV12, 20, 2, CUDA_ERROR_NOT_SUPPORTED},
        {"below minimum", 32, 32, cudaVideoSurfaceFormat_NV12, 20, 2, CUDA_ERROR_NOT_SUPPORTED},
        {"format outside mask", 1280, 720, cudaVideoSurfaceFormat_P016, 20, 2, CUDA_ERROR_NOT_SUPPORTED},
        {"no decode surfaces", 1280, 720, cudaVideoSurfaceFormat_NV12, 0, 2, CUDA_ERROR_INVALID_VALUE},
        {"too many decode surfaces", 1280, 720, cudaVideoSurfaceFormat_NV12, 33, 2, CUDA_ERROR_INVALID_VALUE},
        {"no output surfaces", 1280, 720, cudaVideoSurfaceFormat_NV12, 20, 0, CUDA_ERROR_INVALID_VALUE},
    };
    for (const Create& c : creates) {
        CUVIDDECODECREATEINFO ci{};
        // Target and coded size are kept equal so that no scaling is involved and only the
        // property named in the row can cause a refusal.
        ci.ulWidth = ci.ulTargetWidth = c.width;
        ci.ulHeight = ci.ulTargetHeight = c.height;
        ci.CodecType = cudaVideoCodec_H264;
        ci.ChromaFormat = cudaVideoChromaFormat_420;
        ci.OutputFormat = c.format;
        ci.ulNumDecodeSurfaces = c.surfaces;
        ci.ulNumOutputSurfaces = c.outputs;
        CUvideodecoder decoder = nullptr;
        EXPECT_EQ(nvcuvid().cuvidCreateDecoder(&decoder, &ci), c.expected) << c.name;
        // A refused creation must leave the output handle null, otherwise a caller that only
        // checks the handle would go on with garbage.
        EXPECT_EQ(decoder != nullptr, c.expected == CUDA_SUCCESS) << c.name;
        if (decoder) {
            EXPECT_EQ(nvcuvid().cuvidDestroyDecoder(decoder), CUDA_SUCCESS);
        }
    }

    // A target size far beyond any surface is refused at creation and at
    // reconfiguration, not rendered.
    CUVIDDECODECREATEINFO huge{};
    huge.ulWidth = 1280;
    huge.ulHeight = 720;
    // The coded size is well within the limits, so only the target width can be refused. A size of
    // 2^31 must be caught before any pitch or buffer size is computed from it.
    huge.ulTargetWidth = 0x80000000u;
    huge.ulTargetHeight = 720;
    huge.CodecType = cudaVideoCodec_H264;
    huge.ChromaFormat = cudaVideoChromaFormat_420;
    huge.OutputFormat = cudaVideoSurfaceFormat_NV12;
    huge.ulNumDecodeSurfaces = 20;
    huge.ulNumOutputSurfaces = 2;
    CUvideodecoder decoder = nullptr;
    EXPECT_EQ(nvcuvid().cuvidCreateDecoder(&decoder, &huge), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(decoder, nullptr);
    // With a normal width the same record is accepted. This proves what the refusal was about and
    // provides the decoder for the reconfiguration, which then tries the huge value as a height.
    huge.ulTargetWidth = 1280;
    ASSERT_EQ(nvcuvid().cuvidCreateDecoder(&decoder, &huge), CUDA_SUCCESS);
    CUVIDRECONFIGUREDECODERINFO again{};
    again.ulWidth = 1280;
    again.ulHeight = 720;
    again.ulTargetWidth = 1280;
    again.ulTargetHeight = 0x80000000u;
    again.ulNumDecodeSurfaces = 20;
    EXPECT_EQ(nvcuvid().cuvidReconfigureDecoder(decoder, &again), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(nvcuvid().cuvidDestroyDecoder(decoder), CUDA_SUCCESS);

    // Null takes the entry away instead of bringing the default back: the same query then answers
    // unsupported, although the default table supports it up to a width of 4096.
    ctl().setCaps(cudaVideoCodec_H264, cudaVideoChromaFormat_420, 0, nullptr);
    ASSERT_EQ(nvcuvid().cuvidGetDecoderCaps(&caps), CUDA_SUCCESS);
    EXPECT_EQ(caps.bIsSupported, 0);
}

TEST_F(ScriptedTest, DecodeStatusIsInvalidBeforeDecodingAndAnswersTheSetValues) {
    // Statuses are set by picture number, not by surface index: pictures 2 and 3 get an error, and
    // picture 1, with nothing set, answers success.
    ctl().setDecodeStatus(2, cuvidDecodeStatus_Error);
    ctl().setDecodeStatus(3, cuvidDecodeStatus_Error_Concealed);
    // The sequence has a packet of its own so that the decoder exists while no picture has been
    // decoded yet, which is the state the first query needs.
    script({Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 32, 32, 0, 0, 32, 32))});
    script({Ctl::decode(1), Ctl::display(1), Ctl::decode(2), Ctl::display(2), Ctl::decode(3), Ctl::display(3)});
    CuvidClient client(cudaVideoCodec_H264);
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
    CUVIDGETDECODESTATUS status{};
    // Filled with success beforehand, so that the invalid status found afterwards must have been
    // written by the call.
    status.decodeStatus = cuvidDecodeStatus_Success;
    ASSERT_EQ(nvcuvid().cuvidGetDecodeStatus(client.decoder(), 0, &status), CUDA_SUCCESS);
    EXPECT_EQ(status.decodeStatus, cuvidDecodeStatus_Invalid);
    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 1), CUDA_SUCCESS);
    EXPECT_EQ(client.statuses, (std::vector<int>{cuvidDecodeStatus_Success, cuvidDecodeStatus_Error,
                                                 cuvidDecodeStatus_Error_Concealed}));
    EXPECT_EQ(nvcuvid().cuvidGetDecodeStatus(client.decoder(), 8, &status), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(ScriptedTest, AtMostTheConfiguredNumberOfFramesIsMappedAtOnce) {
    script({Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 32, 32, 0, 0, 32, 32)), Ctl::decode(1), Ctl::decode(2),
            Ctl::decode(3), Ctl::display(1), Ctl::display(2), Ctl::display(3)});
    CuvidClient client(cudaVideoCodec_H264);
    // Sets how many frames the decoder may have mapped at once. As keepMapped holds on to every
    // frame, the third display is the first to exceed the limit.
    client.outputSurfaces = 2;
    client.keepMapped = true;
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    // The failed map makes the display callback fail, and that ends the parse with
    // CUDA_ERROR_UNKNOWN. The first two frames stay mapped.
    EXPECT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_ERROR_UNKNOWN);
    EXPECT_EQ(client.mapped.size(), 2u);
    const auto maps = ctl().calls("cuvidMapVideoFrame64");
    ASSERT_EQ(maps.size(), 3u);
    EXPECT_EQ(maps[2].result, CUDA_ERROR_MAP_FAILED);
    EXPECT_TRUE(hasViolation("more than 2 frames mapped at once"));
    EXPECT_EQ(ctl().liveCounts().mappings, 2);
    // The highest number of frames mapped at the same time. The refused third attempt must not
    // raise it.
    EXPECT_EQ(ctl().liveCounts().mostMapped, 2);
    for (unsigned long long a : client.mapped) EXPECT_EQ(nvcuvid().cuvidUnmapVideoFrame64(client.decoder(), a), CUDA_SUCCESS);
    EXPECT_EQ(ctl().liveCounts().mappings, 0);
    // The address is no longer known once its frame is unmapped, so the lookup answers -1.
    EXPECT_EQ(ctl().mappedFrame(client.mapped[0], nullptr), -1);
}

TEST_F(ScriptedTest, LiveCountsFollowCreationAndTeardownAndResetFreesLeftovers) {
    script({Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 32, 32, 0, 0, 32, 32)), Ctl::decode(1), Ctl::display(1)});
    {
        CuvidClient client(cudaVideoCodec_H264);
        client.keepMapped = true;
        ASSERT_EQ(client.create(), CUDA_SUCCESS);
        ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
        HwSimNvcuvidLive live = ctl().liveCounts();
        EXPECT_EQ(live.parsers, 1);
        EXPECT_EQ(live.decoders, 1);
        EXPECT_EQ(live.ctxLocks, 1);
        EXPECT_EQ(live.mappings, 1);
        ASSERT_EQ(nvcuvid().cuvidUnmapVideoFrame64(client.decoder(), client.mapped[0]), CUDA_SUCCESS);
        client.teardown();
        live = ctl().liveCounts();
        // One sum checks five counts, so a failure doesn't tell which object was left; look at the
        // single fields when it fails.
        EXPECT_EQ(live.parsers + live.decoders + live.ctxLocks + live.mappings + live.heldCtxLocks, 0);
        EXPECT_TRUE(ctl().violations().empty());
    }
    // Leftovers (the client is left alive past the reset on purpose).
    script({Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 32, 32, 0, 0, 32, 32)), Ctl::decode(1), Ctl::display(1)});
    auto leaked = std::make_unique<CuvidClient>(cudaVideoCodec_H264);
    leaked->keepMapped = true;
    ASSERT_EQ(leaked->create(), CUDA_SUCCESS);
    ASSERT_EQ(leaked->parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
    ctl().reset();
    const HwSimNvcuvidLive live = ctl().liveCounts();
    EXPECT_EQ(live.parsers + live.decoders + live.ctxLocks + live.mappings, 0);
    // The client's handles are stale now.
    leaked->teardown();
    // One violation each for the parser, the decoder and the lock, which the reset has already
    // freed. The client still holds the old handle values and tries to destroy them.
    EXPECT_EQ(ctl().violationCount(), 3);
    EXPECT_TRUE(hasViolation("stale parser handle"));
}

// ---- strict checks

TEST_F(NvcuvidSimTest, NullStaleAndForeignHandlesAnswerInvalidHandle) {
    // This lock stays alive until the end of the test. It is the valid handle of the wrong kind
    // for the parser and decoder entries, and none of the refused calls may destroy it.
    CUvideoctxlock lock = nullptr;
    ASSERT_EQ(nvcuvid().cuvidCtxLockCreate(&lock, reinterpret_cast<CUcontext>(0x10)), CUDA_SUCCESS);
    CUvideoctxlock staleLock = nullptr;
    ASSERT_EQ(nvcuvid().cuvidCtxLockCreate(&staleLock, reinterpret_cast<CUcontext>(0x10)), CUDA_SUCCESS);
    ASSERT_EQ(nvcuvid().cuvidCtxLockDestroy(staleLock), CUDA_SUCCESS);
    ctl().setMode(HWSIM_NVCUVID_MODE_SCRIPTED);
    CUVIDPARSERPARAMS pp{};
    pp.CodecType = cudaVideoCodec_H264;
    CUvideoparser staleParser = nullptr;
    ASSERT_EQ(nvcuvid().cuvidCreateVideoParser(&staleParser, &pp), CUDA_SUCCESS);
    ASSERT_EQ(nvcuvid().cuvidDestroyVideoParser(staleParser), CUDA_SUCCESS);
    CUVIDDECODECREATEINFO ci{};
    // A minimal valid creation record; the decoder is destroyed again at once, since only its old
    // handle value is wanted.
    ci.ulWidth = ci.ulTargetWidth = 64;
    ci.ulHeight = ci.ulTargetHeight = 64;
    ci.CodecType = cudaVideoCodec_H264;
    ci.ChromaFormat = cudaVideoChromaFormat_420;
    ci.ulNumDecodeSurfaces = 4;
    ci.ulNumOutputSurfaces = 1;
    CUvideodecoder staleDecoder = nullptr;
    ASSERT_EQ(nvcuvid().cuvidCreateDecoder(&staleDecoder, &ci), CUDA_SUCCESS);
    ASSERT_EQ(nvcuvid().cuvidDestroyDecoder(staleDecoder), CUDA_SUCCESS);
    // The set-up must be free of violations, so that every one counted below belongs to the call
    // just made.
    ASSERT_TRUE(ctl().violations().empty());

    CUVIDSOURCEDATAPACKET packet{};
    CUVIDRECONFIGUREDECODERINFO reconfigure{};
    CUVIDPICPARAMS pic{};
    CUVIDGETDECODESTATUS status{};
    CUVIDPROCPARAMS vpp{};
    unsigned long long address = 0;
    unsigned pitch = 0;
    // Wraps each entry in the same form, taking only a handle, so that one loop can try the four
    // bad handles on all of them.
    struct Use {
        const char* entry;
        std::function<CUresult(void*)> call;
        void* stale;
    };
    const Use uses[] = {
        {"cuvidParseVideoData", [&](void* h) { return nvcuvid().cuvidParseVideoData(h, &packet); }, staleParser},
        {"cuvidDestroyVideoParser", [&](void* h) { return nvcuvid().cuvidDestroyVideoParser(h); }, staleParser},
        {"cuvidReconfigureDecoder", [&](void* h) { return nvcuvid().cuvidReconfigureDecoder(h, &reconfigure); },
         staleDecoder},
        {"cuvidDecodePicture", [&](void* h) { return nvcuvid().cuvidDecodePicture(h, &pic); }, staleDecoder},
        {"cuvidGetDecodeStatus", [&](void* h) { return nvcuvid().cuvidGetDecodeStatus(h, 0, &status); }, staleDecoder},
        {"cuvidMapVideoFrame64",
         [&](void* h) { return nvcuvid().cuvidMapVideoFrame64(h, 0, &address, &pitch, &vpp); }, staleDecoder},
        {"cuvidUnmapVideoFrame64", [&](void* h) { return nvcuvid().cuvidUnmapVideoFrame64(h, 1); }, staleDecoder},
        {"cuvidDestroyDecoder", [&](void* h) { return nvcuvid().cuvidDestroyDecoder(h); }, staleDecoder},
        {"cuvidCtxLockDestroy",
         [&](void* h) { return nvcuvid().cuvidCtxLockDestroy(static_cast<CUvideoctxlock>(h)); }, staleLock},
        {"cuvidCtxLock", [&](void* h) { return nvcuvid().cuvidCtxLock(static_cast<CUvideoctxlock>(h), 0); },
         staleLock},
        {"cuvidCtxUnlock", [&](void* h) { return nvcuvid().cuvidCtxUnlock(static_cast<CUvideoctxlock>(h), 0); },
         staleLock},
    };
    for (const Use& u : uses) {
        // A live handle of another kind: the lock for parsers and decoders, a
        // decoder handle for locks.
        const bool lockEntry = std::string(u.entry).find("CtxLock") != std::string::npos ||
                               std::string(u.entry).find("CtxUnlock") != std::string::npos;
        // The name test needs both spellings because "CtxUnlock" does not contain "CtxLock". The
        // decoder handle passed to the lock entries is already destroyed, yet "not a" is expected
        // and not "stale", so the kind of a handle must be checked before whether it is still
        // alive.
        void* foreign = lockEntry ? static_cast<void*>(staleDecoder) : static_cast<void*>(lock);
        const std::pair<void*, const char*> handles[] = {
            {nullptr, "null"}, {u.stale, "stale"}, {foreign, "not a"}, {reinterpret_cast<void*>(0x1234), "not a"}};
        for (const auto& h : handles) {
            const size_t before = ctl().violations().size();
            EXPECT_EQ(u.call(h.first), CUDA_ERROR_INVALID_HANDLE) << u.entry << " " << h.second;
            const auto v = ctl().violations();
            // Exactly one more message per call: a bad handle must be neither passed over nor
            // reported twice.
            ASSERT_EQ(v.size(), before + 1) << u.entry << " " << h.second;
            // Position 0 means that the message starts with the name of the entry.
            EXPECT_EQ(v.back().find(u.entry), 0u) << v.back();
            EXPECT_NE(v.back().find(h.second), std::string::npos) << v.back();
        }
    }
    // Succeeds only if the lock survived being passed to every parser and decoder entry, the
    // destroy calls among them.
    EXPECT_EQ(nvcuvid().cuvidCtxLockDestroy(lock), CUDA_SUCCESS);
}

TEST_F(NvcuvidSimTest, NullRecordsAnswerInvalidValue) {
    CUvideoparser parser = nullptr;
    CUvideodecoder decoder = nullptr;
    CUvideoctxlock lock = nullptr;
    CUVIDPARSERPARAMS pp{};
    EXPECT_EQ(nvcuvid().cuvidCreateVideoParser(&parser, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(nvcuvid().cuvidCreateVideoParser(nullptr, &pp), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(nvcuvid().cuvidGetDecoderCaps(nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(nvcuvid().cuvidCreateDecoder(&decoder, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(nvcuvid().cuvidCtxLockCreate(nullptr, reinterpret_cast<CUcontext>(0x10)), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(nvcuvid().cuvidCtxLockCreate(&lock, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(parser, nullptr);
    EXPECT_EQ(decoder, nullptr);
    EXPECT_EQ(lock, nullptr);
    // One violation for each of the six calls above. Adding a call here means raising this number.
    EXPECT_EQ(ctl().violationCount(), 6);
    const HwSimNvcuvidLive live = ctl().liveCounts();
    EXPECT_EQ(live.parsers + live.decoders + live.ctxLocks, 0);
}

TEST_F(ScriptedTest, MisuseIsRefusedOrRecorded) {
    const CUVIDEOFORMAT format = Ctl::format(cudaVideoCodec_H264, 32, 32, 0, 0, 32, 32);
    CuvidClient client(cudaVideoCodec_H264);
    ASSERT_EQ(client.create(), CUDA_SUCCESS);

    // From inside the parser's own callback: parse again, destroy it.
    CUresult nested = CUDA_SUCCESS, destroyed = CUDA_SUCCESS;
    // Runs while the parse is in progress. Both forbidden calls are refused, and the default
    // handler then sets up the decoder, so the outer parse still succeeds and the client stays
    // usable for the later steps.
    client.sequenceResult = [&](const CUVIDEOFORMAT& f) {
        CUVIDSOURCEDATAPACKET p{};
        nested = nvcuvid().cuvidParseVideoData(client.parser(), &p);
        destroyed = nvcuvid().cuvidDestroyVideoParser(client.parser());
        return client.defaultSequence(&f);
    };
    script({Ctl::sequence(format)});
    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
    EXPECT_EQ(nested, CUDA_ERROR_NOT_PERMITTED);
    EXPECT_EQ(destroyed, CUDA_ERROR_NOT_PERMITTED);
    EXPECT_TRUE(hasViolation("parse from inside the parser's own callback"));
    EXPECT_TRUE(hasViolation("parser destroyed from inside its own callback"));

    // Picture parameters: only as handed out, only during the callback.
    client.decodeResult = 0;   // the client's own decode call is skipped
    script({Ctl::decode(1)});
    EXPECT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_ERROR_UNKNOWN);
    ASSERT_EQ(client.decodes.size(), 1u);
    // A copy of the record, used after the parse has ended. Its contents are unchanged; it is
    // refused because no decode callback is running any more.
    CUVIDPICPARAMS kept = client.decodes[0];
    EXPECT_EQ(nvcuvid().cuvidDecodePicture(client.decoder(), &kept), CUDA_ERROR_INVALID_VALUE);
    EXPECT_TRUE(hasViolation("not handed out by a decode callback in progress"));
    CUresult changed = CUDA_SUCCESS;
    // A second parser whose decode callback changes the record before decoding it.
    CUVIDPARSERPARAMS pp = client.params();
    // The callbacks are plain function pointers, so the lambda below can't capture anything. What
    // it needs travels through pUserData instead.
    struct Tamper {
        CUvideodecoder decoder;
        CUresult* result;
    } tamper{client.decoder(), &changed};
    pp.pUserData = &tamper;
    // Only the decode callback is of interest, so the other two are left out; the script for this
    // parser has just a decode event, and the decoder is the client's.
    pp.pfnSequenceCallback = nullptr;
    pp.pfnDisplayPicture = nullptr;
    pp.pfnDecodePicture = [](void* user, CUVIDPICPARAMS* p) {
        auto* t = static_cast<Tamper*>(user);
        // Flipping one flag is enough: the record no longer matches what the parser handed out,
        // although it is the same object and the callback is still in progress.
        p->intra_pic_flag ^= 1;
        *t->result = nvcuvid().cuvidDecodePicture(t->decoder, p);
        // Answers 1 in spite of the refused decode, so the parse succeeds and the refusal is seen
        // only through the stored result.
        return 1;
    };
    CUvideoparser tamperParser = nullptr;
    ASSERT_EQ(nvcuvid().cuvidCreateVideoParser(&tamperParser, &pp), CUDA_SUCCESS);
    script({Ctl::decode(5)});
    CUVIDSOURCEDATAPACKET packet{};
    EXPECT_EQ(nvcuvid().cuvidParseVideoData(tamperParser, &packet), CUDA_SUCCESS);
    EXPECT_EQ(changed, CUDA_ERROR_INVALID_VALUE);
    EXPECT_TRUE(hasViolation("picture parameters changed"));
    EXPECT_EQ(nvcuvid().cuvidDestroyVideoParser(tamperParser), CUDA_SUCCESS);

    // Context locks: unbalanced unlock, destroyed while a decoder uses it.
    EXPECT_EQ(nvcuvid().cuvidCtxLock(client.lock(), 0), CUDA_SUCCESS);
    EXPECT_EQ(ctl().liveCounts().heldCtxLocks, 1);
    EXPECT_EQ(nvcuvid().cuvidCtxUnlock(client.lock(), 0), CUDA_SUCCESS);
    // The lock was taken once and released once, so this second unlock has nothing to release.
    EXPECT_EQ(nvcuvid().cuvidCtxUnlock(client.lock(), 0), CUDA_ERROR_NOT_PERMITTED);
    EXPECT_TRUE(hasViolation("unlock of a context lock not held"));
    // This misuse is recorded but carried out: the call succeeds. Destroying a decoder with a
    // mapped frame, further down, is refused instead.
    EXPECT_EQ(nvcuvid().cuvidCtxLockDestroy(client.lock()), CUDA_SUCCESS);
    EXPECT_TRUE(hasViolation("context lock destroyed while a decoder uses it"));

    // A decoder destroyed with a frame still mapped: refused, the decoder
    // and its frame stay.
    client.decodeResult = 1;
    client.keepMapped = true;
    script({Ctl::decode(2), Ctl::display(2)});
    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
    EXPECT_EQ(ctl().liveCounts().mappings, 1);
    EXPECT_EQ(nvcuvid().cuvidDestroyDecoder(client.decoder()), CUDA_ERROR_NOT_PERMITTED);
    EXPECT_TRUE(hasViolation("decoder destroyed with 1 frames still mapped"));
    EXPECT_EQ(ctl().liveCounts().decoders, 1);
    EXPECT_EQ(ctl().liveCounts().mappings, 1);
    ASSERT_EQ(client.mapped.size(), 1u);
    // Once the frame is unmapped, the same destroy call succeeds, which shows that the refusal
    // left the decoder intact.
    EXPECT_EQ(nvcuvid().cuvidUnmapVideoFrame64(client.decoder(), client.mapped[0]), CUDA_SUCCESS);
    EXPECT_EQ(nvcuvid().cuvidDestroyDecoder(client.decoder()), CUDA_SUCCESS);
    EXPECT_EQ(ctl().liveCounts().decoders, 0);
}

// ---- failure injection

TEST_F(NvcuvidSimTest, EveryEntryAnswersAnInjectedFailureWithoutDoingAnything) {
    CUvideoparser parser = nullptr;
    CUvideodecoder decoder = nullptr;
    CUvideoctxlock lock = nullptr;
    CUVIDPARSERPARAMS pp{};
    pp.CodecType = cudaVideoCodec_H264;
    CUVIDDECODECREATEINFO ci{};
    CUVIDDECODECAPS caps{};
    unsigned long long address = 0;
    unsigned pitch = 0;
    unsigned address32 = 0;
    struct Entry {
        const char* name;
        std::function<CUresult()> call;
    };
    const Entry entries[] = {
        {"cuvidCreateVideoParser", [&] { return nvcuvid().cuvidCreateVideoParser(&parser, &pp); }},
        {"cuvidParseVideoData", [&] { return nvcuvid().cuvidParseVideoData(nullptr, nullptr); }},
        {"cuvidDestroyVideoParser", [&] { return nvcuvid().cuvidDestroyVideoParser(nullptr); }},
        {"cuvidGetDecoderCaps", [&] { return nvcuvid().cuvidGetDecoderCaps(&caps); }},
        {"cuvidCreateDecoder", [&] { return nvcuvid().cuvidCreateDecoder(&decoder, &ci); }},
        {"cuvidReconfigureDecoder", [&] { return nvcuvid().cuvidReconfigureDecoder(nullptr, nullptr); }},
        {"cuvidDecodePicture", [&] { return nvcuvid().cuvidDecodePicture(nullptr, nullptr); }},
        {"cuvidGetDecodeStatus", [&] { return nvcuvid().cuvidGetDecodeStatus(nullptr, 0, nullptr); }},
        {"cuvidMapVideoFrame64",
         [&] { return nvcuvid().cuvidMapVideoFrame64(nullptr, 0, &address, &pitch, nullptr); }},
        {"cuvidUnmapVideoFrame64", [&] { return nvcuvid().cuvidUnmapVideoFrame64(nullptr, 0); }},
        {"cuvidDestroyDecoder", [&] { return nvcuvid().cuvidDestroyDecoder(nullptr); }},
        {"cuvidCtxLockCreate",
         [&] { return nvcuvid().cuvidCtxLockCreate(&lock, reinterpret_cast<CUcontext>(0x10)); }},
        {"cuvidCtxLockDestroy", [&] { return nvcuvid().cuvidCtxLockDestroy(nullptr); }},
        {"cuvidMapVideoFrame",
         [&] { return nvcuvid().cuvidMapVideoFrame(nullptr, 0, &address32, &pitch, nullptr); }},
        {"cuvidUnmapVideoFrame", [&] { return nvcuvid().cuvidUnmapVideoFrame(nullptr, 0); }},
        {"cuvidCtxLock", [&] { return nvcuvid().cuvidCtxLock(nullptr, 0); }},
        {"cuvidCtxUnlock", [&] { return nvcuvid().cuvidCtxUnlock(nullptr, 0); }},
    };
    // Guards the table: an entry that is added or dropped without adjusting this number makes the
    // test fail.
    ASSERT_EQ(sizeof entries / sizeof entries[0], 17u);
    for (const Entry& e : entries) {
        // Clears the record so that the counts start at zero for each entry, and frees what the
        // previous entry's successful calls created.
        ctl().reset();
        // A different code for each entry, 700 for the first up to 716 for the last, so the answer
        // can be traced to the failure set for this entry. The loop variable must stay a
        // reference, as its address gives the index.
        const CUresult injected = static_cast<CUresult>(700 + (&e - entries));
        ctl().failCall(e.name, 2, injected);   // the second call from now
        const CUresult first = e.call();
        EXPECT_NE(first, injected) << e.name;
        EXPECT_EQ(e.call(), injected) << e.name;
        // The third call has to answer like the first. Most calls pass null handles and so fail in
        // their own way; what counts is that the injected code appears once and leaves nothing
        // behind.
        EXPECT_EQ(e.call(), first) << e.name;   // fires once
        const auto calls = ctl().calls(e.name);
        // The call that was made to fail is recorded like the others and carries a mark.
        ASSERT_EQ(calls.size(), 3u) << e.name;
        EXPECT_EQ(calls[1].injected, 1) << e.name;
        EXPECT_EQ(calls[1].result, injected) << e.name;
        EXPECT_EQ(calls[0].injected + calls[2].injected, 0) << e.name;
        EXPECT_EQ(ctl().callCount(e.name), 3) << e.name;
    }

    // nth 0: every call until cleared; a failed creation makes nothing.
    ctl().reset();
    ctl().failCall("cuvidCtxLockCreate", 0, CUDA_ERROR_OUT_OF_MEMORY);
    lock = nullptr;
    EXPECT_EQ(nvcuvid().cuvidCtxLockCreate(&lock, reinterpret_cast<CUcontext>(0x10)), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(nvcuvid().cuvidCtxLockCreate(&lock, reinterpret_cast<CUcontext>(0x10)), CUDA_ERROR_OUT_OF_MEMORY);
    // The injected failure comes before the output is written, so the handle keeps its null.
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(ctl().liveCounts().ctxLocks, 0);
    ctl().clearFailures();
    EXPECT_EQ(nvcuvid().cuvidCtxLockCreate(&lock, reinterpret_cast<CUcontext>(0x10)), CUDA_SUCCESS);
    EXPECT_EQ(nvcuvid().cuvidCtxLockDestroy(lock), CUDA_SUCCESS);
}

TEST_F(ScriptedTest, AnInjectedParseFailureRunsNoCallback) {
    script({Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 32, 32, 0, 0, 32, 32)), Ctl::decode(1), Ctl::display(1)});
    CuvidClient client(cudaVideoCodec_H264);
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    ctl().failCall("cuvidParseVideoData", 1, CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_TRUE(client.sequences.empty());
    // The failure must strike before the packet is taken from the queue, or the next parse would
    // find nothing to run.
    EXPECT_EQ(ctl().scriptLeft(), 1);   // the script waits for the next parse
    EXPECT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
    EXPECT_EQ(client.displayed.size(), 1u);
}

// ---- call record

TEST_F(ScriptedTest, CallsAreRecordedWithDeepCopiesAndTheCallingThread) {
    script({Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 32, 32, 0, 0, 30, 30)), Ctl::decode(4), Ctl::display(4)});
    CuvidClient client(cudaVideoCodec_H264);
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    unsigned char payload[6] = {0, 0, 0, 1, 0x65, 0x88};
    ASSERT_EQ(client.parse(payload, sizeof payload, 77), CUDA_SUCCESS);
    // Overwrites the caller's buffer after the parse. The record can show the old bytes only if it
    // made its own copy.
    std::memset(payload, 0xEE, sizeof payload);

    const auto parses = ctl().calls("cuvidParseVideoData");
    ASSERT_EQ(parses.size(), 1u);
    EXPECT_EQ(parses[0].packet.timestamp, 77);
    EXPECT_EQ(parses[0].packet.flags, static_cast<unsigned>(CUVID_PKT_TIMESTAMP));
    ASSERT_EQ(parses[0].dataSize, 6u);
    // The pointer inside the recorded packet leads to the record's own copy, not to the caller's
    // buffer, so it can still be followed after the call.
    EXPECT_EQ(parses[0].packet.payload, parses[0].data);
    EXPECT_EQ(parses[0].data[5], 0x88);
    const auto creates = ctl().calls("cuvidCreateDecoder");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].createInfo.ulNumDecodeSurfaces, client.surfaces);
    EXPECT_EQ(creates[0].createInfo.vidLock, client.lock());
    EXPECT_EQ(creates[0].handle, client.decoder());
    const auto decodes = ctl().calls("cuvidDecodePicture");
    ASSERT_EQ(decodes.size(), 1u);
    // The same holds for the bitstream pointer of a recorded picture.
    EXPECT_EQ(decodes[0].picParams.pBitstreamData, decodes[0].data);
    EXPECT_EQ(decodes[0].dataSize, 6u);
    const auto maps = ctl().calls("cuvidMapVideoFrame64");
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].intArg, client.displayed[0].info.picture_index);
    EXPECT_EQ(maps[0].pitch, client.displayed[0].pitch);
    EXPECT_EQ(maps[0].procParams.progressive_frame, 1);
    const auto unmaps = ctl().calls("cuvidUnmapVideoFrame64");
    ASSERT_EQ(unmaps.size(), 1u);
    EXPECT_EQ(unmaps[0].address, maps[0].address);

    uint64_t other = 0;
    // Joined before the results are read, so both the thread number and the recorded call are
    // complete by then.
    std::thread([&] {
        other = thisThread();
        CUVIDDECODECAPS caps{};
        nvcuvid().cuvidGetDecoderCaps(&caps);
    }).join();
    const auto caps = ctl().calls("cuvidGetDecoderCaps");
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].thread, other);
    EXPECT_NE(caps[0].thread, thisThread());
}

// ---- with the CUDA stand-in

TEST_F(NvcuvidSimTest, TheCallRecordKeepsTheMostRecentCallsAndCountsThemAll) {
    // 300 calls more than the record holds: the oldest 300 must drop out, while the count by name
    // still includes them.
    const int total = HWSIM_NVCUVID_CALL_LOG_CAPACITY + 300;
    for (int i = 0; i < total; ++i) {
        CUVIDDECODECAPS caps{};
        caps.eCodecType = cudaVideoCodec_H264;
        caps.nBitDepthMinus8 = static_cast<unsigned>(i % 3 == 0 ? 0 : 2);   // the last one is 8-bit
        ASSERT_EQ(nvcuvid().cuvidGetDecoderCaps(&caps), CUDA_SUCCESS);
    }
    EXPECT_EQ(ctl().callLogSize(), HWSIM_NVCUVID_CALL_LOG_CAPACITY);
    EXPECT_EQ(ctl().callLogDropped(), 300);
    EXPECT_EQ(ctl().callCount("cuvidGetDecoderCaps"), total);
    HwSimNvcuvidCall last;
    // Entries run from oldest to newest, so the last index holds the most recent call. The depth
    // varies between calls to tell it from its neighbours, and the check works out the expected
    // value from the call number.
    ASSERT_EQ(ctl().callLogEntry(HWSIM_NVCUVID_CALL_LOG_CAPACITY - 1, &last), 0);
    EXPECT_EQ(last.caps.nBitDepthMinus8, (total - 1) % 3 == 0 ? 0u : 2u);
    EXPECT_EQ(ctl().callLogEntry(HWSIM_NVCUVID_CALL_LOG_CAPACITY, &last), -1);
    ctl().reset();
    EXPECT_EQ(ctl().callLogSize(), 0);
    EXPECT_EQ(ctl().callLogDropped(), 0);
}

TEST_F(ScriptedTest, MappedFramesAreRegisteredWithTheCudaStandInAndCarryTheCurrentContext) {
    CudaSimControl& cuda = CudaSimControl::get();
    if (!cuda.ok()) GTEST_SKIP() << "no CUDA stand-in on the loader path";
    cuda.reset();
    void* lib = dlopen("libcuda.so.1", RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    auto cuInit = reinterpret_cast<PFN_cuInit>(dlsym(lib, "cuInit"));
    auto cuCtxCreate = reinterpret_cast<PFN_cuCtxCreate_v2>(dlsym(lib, "cuCtxCreate_v2"));
    auto cuCtxDestroy = reinterpret_cast<PFN_cuCtxDestroy_v2>(dlsym(lib, "cuCtxDestroy_v2"));
    auto cuMemcpy2D = reinterpret_cast<PFN_cuMemcpy2DAsync_v2>(dlsym(lib, "cuMemcpy2DAsync_v2"));
    ASSERT_TRUE(cuInit && cuCtxCreate && cuCtxDestroy && cuMemcpy2D);
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    CUcontext context = nullptr;
    // Creating a context also makes it current on this thread. The recorded map call must report
    // this same context.
    ASSERT_EQ(cuCtxCreate(&context, 0, 0), CUDA_SUCCESS);

    script({Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 64, 32, 0, 0, 64, 32)), Ctl::decode(3), Ctl::display(3)});
    CuvidClient client(cudaVideoCodec_H264);
    client.keepMapped = true;
    ASSERT_EQ(client.create(), CUDA_SUCCESS);
    ASSERT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
    ASSERT_EQ(client.mapped.size(), 1u);
    const unsigned long long address = client.mapped[0];
    HwSimNvcuvidFrame f{};
    ASSERT_EQ(ctl().mappedFrame(address, &f), 0);
    // The device address must lead to the very memory the frame lookup shows, not to a copy of it.
    EXPECT_EQ(cuda.hostPointer(address), f.host);
    for (const HwSimNvcuvidCall& c : ctl().calls("cuvidMapVideoFrame64")) EXPECT_EQ(c.current, context);

    // The chroma plane copied as the decoder core does it, checked by the CUDA stand-in.
    std::vector<unsigned char> out(64 * 16);
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = address + static_cast<CUdeviceptr>(f.pitch) * f.height;
    copy.srcPitch = f.pitch;
    copy.dstMemoryType = CU_MEMORYTYPE_HOST;
    copy.dstHost = out.data();
    copy.dstPitch = copy.WidthInBytes = 64;
    copy.Height = 16;
    EXPECT_EQ(cuMemcpy2D(&copy, nullptr), CUDA_SUCCESS);
    // Row 3 of the packed copy, pair 5: byte 64 * 3 + 2 * 5 holds the first chroma sample at
    // (5,3).
    EXPECT_EQ(out[2 * 5 + 64 * 3], hwsim_nvcuvid_pattern(3, 1, 5, 3, 8));
    // The frame ends after 32 luma and 16 chroma rows, so a copy of 17 rows runs past the
    // registered region and has to be refused.
    copy.Height = 17;   // one row past the frame
    EXPECT_NE(cuMemcpy2D(&copy, nullptr), CUDA_SUCCESS);

    ASSERT_EQ(nvcuvid().cuvidUnmapVideoFrame64(client.decoder(), address), CUDA_SUCCESS);
    // Unmapping must also take the region away, so that a copy from an old address is noticed.
    EXPECT_EQ(cuda.hostPointer(address), nullptr);
    HwSimCudaLive live{};
    cuda.live(&live);
    EXPECT_EQ(live.regions, 0);
    client.teardown();
    EXPECT_EQ(cuCtxDestroy(context), CUDA_SUCCESS);
    cuda.reset();
    dlclose(lib);
}

TEST_F(NvcuvidSimTest, TheProductsLoadReachesTheSameCopyAndItsStateOutlivesTheProductsReference) {
    platform::ModuleHandle module = platform::loadLibrary("nvcuvid.dll");
    ASSERT_NE(module, nullptr);
    auto create = reinterpret_cast<PFN_cuvidCtxLockCreate>(platform::getProcAddress(module, "cuvidCtxLockCreate"));
    // Equal function addresses prove that both ways of loading led to one copy of the library, and
    // so to one shared state.
    ASSERT_EQ(create, nvcuvid().cuvidCtxLockCreate);
    CUvideoctxlock lock = nullptr;
    ASSERT_EQ(create(&lock, reinterpret_cast<CUcontext>(0x10)), CUDA_SUCCESS);
    // Gives back only the reference taken here. The lock must still be counted afterwards, which
    // would fail if the library had been unloaded and its state lost.
    platform::freeLibrary(module);
    EXPECT_EQ(ctl().liveCounts().ctxLocks, 1);
    EXPECT_EQ(nvcuvid().cuvidCtxLockDestroy(lock), CUDA_SUCCESS);
    EXPECT_EQ(ctl().liveCounts().ctxLocks, 0);
}

// ---- builds without one export

TEST(NvcuvidSimVariants, EachVariantLacksExactlyItsExport) {
    struct Variant {
        const char* directory;
        const char* missing;
    };
    const Variant variants[] = {{"nvcuvid-no-map64", "cuvidMapVideoFrame64"},
                                {"nvcuvid-no-map", "cuvidMapVideoFrame"},
                                {"selftest-nvcuvid-no-unlock", "cuvidCtxUnlock"}};
    for (const Variant& v : variants) {
        const std::string path = std::string(HWVIDEO_SIM_LIB_DIR) + "/" + v.directory + "/libnvcuvid.so.1";
        // Loaded by full path and with local symbols, so that the variant's exports are not
        // offered to libraries loaded later.
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        EXPECT_EQ(dlsym(lib, v.missing), nullptr) << v.directory;
        NvcuvidApi api;
        // bind() reports failure when one export is missing but still fills in the ones it finds;
        // the count below relies on that.
        EXPECT_FALSE(api.bind(lib));
        int present = 0;
        // Contains the missing export of each variant plus two that every variant has. One null
        // among the five leaves 4, so a second missing export in this group would be noticed.
        for (const void* f : {reinterpret_cast<void*>(api.cuvidCreateVideoParser),
                              reinterpret_cast<void*>(api.cuvidMapVideoFrame64),
                              reinterpret_cast<void*>(api.cuvidMapVideoFrame),
                              reinterpret_cast<void*>(api.cuvidUnmapVideoFrame64),
                              reinterpret_cast<void*>(api.cuvidCtxUnlock)}) {
            present += f != nullptr;
        }
        EXPECT_EQ(present, 4) << v.directory;
        dlclose(lib);
    }
}

}  // namespace
