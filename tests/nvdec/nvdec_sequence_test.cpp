// Sequences through the scripted stand-in: surface counts, the decoder made
// from the first sequence, the refusals, and what later sequences change.
#include "nvdec/cuvid_decoder_core.h"
#include "nvdec_test_support.h"

namespace nvdec_test {
namespace {

using nvdec::CuvidDecoderCore;
using SequenceTest = NvdecTest;

// Checks a sparse grid of luma samples, each 7th row and 5th column, against the pattern expected
// for that picture number in 8 bits. The ASSERT leaves only this helper at the first mismatch; the
// calling test runs on, so put it last or check for failure after it.
void expectPattern(const Delivered& d, int picture) {
    for (int y = 0; y < d.height; y += 7) {
        for (int x = 0; x < d.width; x += 5) {
            ASSERT_EQ(i420Sample(d, 0, x, y), mappedPattern(picture, 0, x, y, 8)) << x << "," << y;
        }
    }
}

// Builds the script of one packet: the sequence header first, because the decoder is made or
// changed by it, then picture n decoded and displayed. Since the header is repeated in every such
// packet, a test that needs pictures without a header must write its own event list.
std::vector<HwSimNvcuvidEvent> picture(const CUVIDEOFORMAT& f, int n) {
    return {Ctl::sequence(f), Ctl::decode(n, 1), Ctl::display(n)};
}

TEST(DecodeSurfaceCount, ByCodecAndSize) {
    struct Case {
        cudaVideoCodec codec;
        int w, h, surfaces;
    };
    // The HEVC rows pair each area limit with the next coded line: 4096x2176 is 8,912,896 samples
    // and still gets 20 surfaces, 4096x2177 gets 16. So the limits are inclusive, and the count
    // falls as pictures grow. The H.264 variants share one count whatever the size.
    const Case cases[] = {
        {cudaVideoCodec_VP9, 1920, 1080, 12},      {cudaVideoCodec_H264, 1920, 1088, 20},
        {cudaVideoCodec_H264_SVC, 640, 480, 20},   {cudaVideoCodec_H264_MVC, 640, 480, 20},
        {cudaVideoCodec_HEVC, 3840, 2160, 20},     {cudaVideoCodec_HEVC, 4096, 2176, 20},   // 8,912,896
        {cudaVideoCodec_HEVC, 4096, 2177, 16},     {cudaVideoCodec_HEVC, 4096, 2304, 16},
        {cudaVideoCodec_HEVC, 4096, 4352, 16},     {cudaVideoCodec_HEVC, 4096, 4353, 12},   // 17,825,792
        {cudaVideoCodec_HEVC, 6144, 4352, 12},     {cudaVideoCodec_HEVC, 6144, 4353, 10},   // 26,738,688
        {cudaVideoCodec_HEVC, 7680, 4320, 10},     {cudaVideoCodec_MPEG2, 720, 576, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CuvidDecoderCore::DecodeSurfaceCount(c.codec, c.w, c.h), c.surfaces) << c.codec << " " << c.w
                                                                                       << "x" << c.h;
    }
}

// Follows one 1080p picture from the sequence header to the callback. H.264 codes whole 16-line
// macroblock rows, so 1080 visible lines come as 1088 coded ones, and coded and display heights
// must stay apart in each field below.
TEST_F(SequenceTest, H264FullHdCreatesTheDecoderAndDeliversTheDisplaySize) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    ASSERT_TRUE(decodeScript(picture(h264(1920, 1088, 1920, 1080), 0), 42));
    const std::vector<HwSimNvcuvidCall> creates = cuvid().calls("cuvidCreateDecoder");
    ASSERT_EQ(creates.size(), 1u);
    // Refers into the local vector, which therefore has to stay in scope for all the checks on ci.
    const CUVIDDECODECREATEINFO& ci = creates[0].createInfo;
    EXPECT_EQ(ci.ulWidth, 1920u);
    EXPECT_EQ(ci.ulHeight, 1088u);
    // The display area is cropped out by the decoder into surfaces of the
    // display size.
    EXPECT_EQ(ci.ulTargetWidth, 1920u);
    // Target 1080 against coded 1088: the 8 padding lines are dropped by the decoder and never
    // reach the delivered picture.
    EXPECT_EQ(ci.ulTargetHeight, 1080u);
    EXPECT_EQ(ci.display_area.left, 0);
    EXPECT_EQ(ci.display_area.top, 0);
    EXPECT_EQ(ci.display_area.right, 1920);
    EXPECT_EQ(ci.display_area.bottom, 1080);
    EXPECT_EQ(ci.target_rect.right, 1920);
    EXPECT_EQ(ci.target_rect.bottom, 1080);
    // The maxima equal the first coded size. They decide what happens later: a sequence that fits
    // in them is a reconfiguration, one that exceeds either needs a new decoder, as the
    // LaterSequenceTest rows show.
    EXPECT_EQ(ci.ulMaxWidth, 1920u);
    EXPECT_EQ(ci.ulMaxHeight, 1088u);
    // The same 20 that DecodeSurfaceCount gives for H.264.
    EXPECT_EQ(ci.ulNumDecodeSurfaces, 20u);
    EXPECT_EQ(ci.ulNumOutputSurfaces, 2u);
    EXPECT_EQ(ci.OutputFormat, cudaVideoSurfaceFormat_NV12);
    EXPECT_EQ(ci.ulCreationFlags, static_cast<unsigned long>(cudaVideoCreate_PreferCUVID));
    EXPECT_EQ(ci.DeinterlaceMode, cudaVideoDeinterlaceMode_Weave);
    // The decoder must be created with the very lock the library made, so the handles are compared
    // and not merely tested for null.
    EXPECT_EQ(ci.vidLock, cuvid().calls("cuvidCtxLockCreate")[0].handle);
    // Capability query and creation ran with the decoder's context current.
    EXPECT_NE(cuvid().calls("cuvidGetDecoderCaps")[0].current, nullptr);
    EXPECT_NE(creates[0].current, nullptr);
    // Pushes and pops must balance, or the host's thread would be left with another context
    // current after a decode call.
    EXPECT_EQ(cuda().callCount("cuCtxPushCurrent_v2"), cuda().callCount("cuCtxPopCurrent_v2"));
    EXPECT_EQ(cuda().contextStackDepth(), 1);   // only init's own context

    ASSERT_EQ(m_frames.size(), 1u);
    const Delivered& d = m_frames[0];
    EXPECT_EQ(d.width, 1920);
    EXPECT_EQ(d.height, 1080);
    // 1920 * 1080 luma bytes plus half as many for the two chroma planes: 2,073,600 + 1,036,800 =
    // 3,110,400. Padding in the size would show here.
    EXPECT_EQ(d.size, 3110400);
    EXPECT_EQ(d.stride, 1920);
    EXPECT_EQ(d.timestamp, 42);
    EXPECT_EQ(d.userContext, &m_userContext);
}

// The 2 passed to hevc is the bit depth minus 8, so this is a 10-bit stream. The depth has to
// reach both the capability query and the creation, and it doubles the bytes per sample on output.
TEST_F(SequenceTest, TenBitHevcChoosesSixteenBitOutput) {
    ASSERT_TRUE(open(HW_NVIDIA_HEVC, HW_NVIDIA_HEVC));
    ASSERT_TRUE(decodeScript(picture(hevc(640, 480, 640, 480, 2), 0)));
    const CUVIDDECODECREATEINFO ci = cuvid().calls("cuvidCreateDecoder")[0].createInfo;
    EXPECT_EQ(ci.OutputFormat, cudaVideoSurfaceFormat_P016);
    EXPECT_EQ(ci.bitDepthMinus8, 2u);
    EXPECT_EQ(cuvid().calls("cuvidGetDecoderCaps")[0].caps.nBitDepthMinus8, 2u);
    ASSERT_EQ(m_frames.size(), 1u);
    // 640 samples of 2 bytes each give a stride of 1280; the size is 640 * 480 * 1.5 samples * 2
    // bytes = 921,600.
    EXPECT_EQ(m_frames[0].stride, 1280);
    EXPECT_EQ(m_frames[0].size, 3 * 640 * 480);
}

struct Refusal {
    // Becomes part of the test's name, so googletest needs it to be unique in the suite and made
    // of letters, digits or underscores.
    const char* name;
    CUVIDEOFORMAT format;
    HwSimNvcuvidCaps caps;   // the format's capability row when setCaps is 1
    int setCaps;             // 0 leave the defaults, 1 set `caps`, -1 remove the row
    // Looked up in the log with contains, so a row may give just the start of the message.
    const char* line;
};

class RefusalTest : public NvdecTest, public ::testing::WithParamInterface<Refusal> {};

// Shows that a refusal happens before any decoder is created and leaves nothing behind: the first
// half feeds the bad format, the second opens a new decoder with the same codec and decodes a
// plain 320x240 picture.
TEST_P(RefusalTest, LogsRefusesThenAcceptsAValidSequence) {
    const Refusal& c = GetParam();
    const CUVIDEOFORMAT& f = c.format;
    // The row is keyed by codec, chroma format and luma depth, so it has to be set from the case's
    // own format, and before the sequence that queries it is fed.
    if (c.setCaps == 1) cuvid().setCaps(f.codec, f.chroma_format, f.bit_depth_luma_minus8, &c.caps);
    if (c.setCaps == -1) cuvid().setCaps(f.codec, f.chroma_format, f.bit_depth_luma_minus8, nullptr);
    ASSERT_TRUE(open(f.codec == cudaVideoCodec_HEVC ? HW_NVIDIA_HEVC : HW_NVIDIA_H264));
    EXPECT_FALSE(decodeScript(picture(f, 0)));
    EXPECT_TRUE(m_log.contains(c.line)) << m_log.text();
    EXPECT_EQ(cuvid().callCount("cuvidCreateDecoder"), 0);
    EXPECT_TRUE(m_frames.empty());

    release();
    expectClean();
    cuvid().reset();   // default capabilities
    cuvid().setMode(HWSIM_NVCUVID_MODE_SCRIPTED);
    ASSERT_TRUE(open(f.codec == cudaVideoCodec_HEVC ? HW_NVIDIA_HEVC : HW_NVIDIA_H264));
    // Takes just the codec from the refused format; the size is small and the display area covers
    // the whole coded picture, so neither limits nor cropping can refuse it.
    const CUVIDEOFORMAT valid = Ctl::format(f.codec, 320, 240, 0, 0, 320, 240);
    ASSERT_TRUE(decodeScript(picture(valid, 1)));
    ASSERT_EQ(m_frames.size(), 1u);
    EXPECT_EQ(m_frames[0].width, 320);
}

// Unlike RefusalTest, this keeps the same decoder open: a refused first sequence must not fix any
// size or state that the next one would inherit.
TEST_F(SequenceTest, RefusedFirstSequenceIsCheckedAgainOnTheNext) {
    // A limit of 1280 in both directions refuses 1920x1088 and just admits 1280x720.
    const HwSimNvcuvidCaps small{1, 1u << cudaVideoSurfaceFormat_NV12, 1280, 1280, 65536, 16, 16};
    cuvid().setCaps(cudaVideoCodec_H264, cudaVideoChromaFormat_420, 0, &small);
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    EXPECT_FALSE(decodeScript(picture(h264(1920, 1088, 1920, 1080), 0)));
    ASSERT_TRUE(decodeScript(picture(h264(1280, 720, 1280, 720), 1)));
    ASSERT_EQ(m_frames.size(), 1u);
    EXPECT_EQ(m_frames[0].width, 1280);
    // The maximum width comes from the accepted sequence, not from the 1920 of the refused one.
    EXPECT_EQ(cuvid().calls("cuvidCreateDecoder")[0].createInfo.ulMaxWidth, 1280u);
}

const HwSimNvcuvidCaps kNoCaps{};
// 1920x1088 is 120 * 68 = 8160 macroblocks of 16x16. That fits 4096x4096 but exceeds 8000, so only
// the macroblock check can refuse it.
const HwSimNvcuvidCaps kFewMacroblocks{1, 1u << cudaVideoSurfaceFormat_NV12, 4096, 4096, 8000, 16, 16};

// Each row is meant to break one rule. TooLarge is over in width alone (4112 against 4096).
// Monochrome gets a row marked as supported, so the chroma check must refuse it and not the
// capability lookup. The area rows cover right before left, zero width, zero height, one column
// past the coded 640, and a negative left edge.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(
        Refusal{"Unsupported", NvdecTest::h264(1920, 1088, 1920, 1080), kNoCaps, -1,
                "Error:Codec not supported on this GPU, error code:801"},
        Refusal{"TooLarge", NvdecTest::h264(4112, 2304, 4112, 2304), kNoCaps, 0,
                "Error:\nResolution          : 4112x2304\nMax Supported (wxh) : 4096x4096\n"
                "Resolution not supported on this GPU, error code:801"},
        Refusal{"TooManyMacroblocks", NvdecTest::h264(1920, 1088, 1920, 1080), kFewMacroblocks, 1,
                "Error:\nMBCount             : 8160\nMax Supported mbcnt : 8000\nMBCount not supported on this GPU, "
                "error code:801"},
        Refusal{"Chroma444", NvdecTest::hevc(640, 480, 640, 480, 0, cudaVideoChromaFormat_444), kNoCaps, 0,
                "Chroma format not supported: only 4:2:0 streams are decoded, error code:801"},
        Refusal{"Monochrome", NvdecTest::hevc(640, 480, 640, 480, 0, cudaVideoChromaFormat_Monochrome),
                HwSimNvcuvidCaps{1, 1, 4096, 4096, 65536, 16, 16}, 1, "Chroma format not supported"},
        Refusal{"AreaRightOfLeft", Ctl::format(cudaVideoCodec_H264, 640, 480, 100, 0, 50, 480), kNoCaps, 0,
                "Display area empty or outside the coded picture, error code:1"},
        Refusal{"AreaEmptyWidth", Ctl::format(cudaVideoCodec_H264, 640, 480, 100, 0, 100, 480), kNoCaps, 0,
                "Display area empty or outside the coded picture"},
        Refusal{"AreaEmptyHeight", Ctl::format(cudaVideoCodec_H264, 640, 480, 0, 20, 640, 20), kNoCaps, 0,
                "Display area empty or outside the coded picture"},
        Refusal{"AreaBeyondCoded", NvdecTest::h264(640, 480, 641, 480), kNoCaps, 0,
                "Display area empty or outside the coded picture"},
        Refusal{"AreaNegative", Ctl::format(cudaVideoCodec_H264, 640, 480, -2, 0, 640, 480), kNoCaps, 0,
                "Display area empty or outside the coded picture"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Later sequences after a first H.264 or HEVC sequence of 1920x1088 showing
// 1920x1080.
struct Later {
    const char* name;
    // Its codec also selects the decoder type and the codec of the first sequence, so a row
    // changes size, area, depth or chroma but not the codec.
    CUVIDEOFORMAT format;
    bool accepted;
    int reconfigures;          // cuvidReconfigureDecoder calls
    // Counts the first sequence's creation too: 1 means the decoder was kept, 2 that it was
    // replaced.
    int creates;               // cuvidCreateDecoder calls in all
    // Left at 0 in refused rows, where the test returns before reading them.
    int outWidth, outHeight;   // of the next picture
    const char* line;          // expected line when refused
};

class LaterSequenceTest : public NvdecTest, public ::testing::WithParamInterface<Later> {};

// Feeds three packets: the fixed first sequence, the row's format, and the row's format again. The
// first is 8-bit 4:2:0, which is what makes the depth and chroma rows a change.
TEST_P(LaterSequenceTest, ChangesWhatItMayAndRefusesTheRest) {
    const Later& c = GetParam();
    const cudaVideoCodec codec = c.format.codec;
    ASSERT_TRUE(open(codec == cudaVideoCodec_HEVC ? HW_NVIDIA_HEVC : HW_NVIDIA_H264));
    ASSERT_TRUE(decodeScript(picture(Ctl::format(codec, 1920, 1088, 0, 0, 1920, 1080), 0)));
    // Drops the first sequence's messages, so an expected line can only come from the packet under
    // test.
    m_log.clear();
    EXPECT_EQ(decodeScript(picture(c.format, 1)), c.accepted);
    EXPECT_EQ(cuvid().callCount("cuvidReconfigureDecoder"), c.reconfigures);
    EXPECT_EQ(cuvid().callCount("cuvidCreateDecoder"), c.creates);
    if (!c.accepted) {
        EXPECT_TRUE(m_log.contains(c.line)) << m_log.text();
        // The one frame is the first sequence's; the refused picture adds none.
        EXPECT_EQ(m_frames.size(), 1u);
        return;
    }
    ASSERT_EQ(m_frames.size(), 2u);
    EXPECT_EQ(m_frames[1].width, c.outWidth);
    EXPECT_EQ(m_frames[1].height, c.outHeight);
    // The parser's format holds the area as int, while the create and reconfigure structures hold
    // short. The casts are needed because narrowing inside braces does not compile.
    const CUVIDRECT16 area{static_cast<short>(c.format.display_area.left), static_cast<short>(c.format.display_area.top),
                           static_cast<short>(c.format.display_area.right),
                           static_cast<short>(c.format.display_area.bottom)};
    auto expectArea = [&](const CUVIDRECT16& a) {
        EXPECT_EQ(a.left, area.left);
        EXPECT_EQ(a.top, area.top);
        EXPECT_EQ(a.right, area.right);
        EXPECT_EQ(a.bottom, area.bottom);
    };
    if (c.reconfigures) {
        // The new display area, scaled to the output size.
        const CUVIDRECONFIGUREDECODERINFO r = cuvid().calls("cuvidReconfigureDecoder")[0].reconfigure;
        EXPECT_EQ(r.ulWidth, c.format.coded_width);
        EXPECT_EQ(r.ulHeight, c.format.coded_height);
        EXPECT_EQ(r.ulTargetWidth, static_cast<unsigned>(c.outWidth));
        EXPECT_EQ(r.ulTargetHeight, static_cast<unsigned>(c.outHeight));
        expectArea(r.display_area);
        EXPECT_EQ(r.target_rect.right, c.outWidth);
        EXPECT_EQ(r.target_rect.bottom, c.outHeight);
        EXPECT_EQ(r.ulNumDecodeSurfaces, 20u);
        EXPECT_NE(cuvid().calls("cuvidReconfigureDecoder")[0].current, nullptr);
    }
    // Reached by sequences larger than the first in either direction, and by a change of bit depth
    // at the same size.
    if (c.creates > 1) {
        // A decoder of its own, made after the first one went, scaling to
        // the output size kept.
        const std::vector<HwSimNvcuvidCall> creates = cuvid().calls("cuvidCreateDecoder");
        const CUVIDDECODECREATEINFO& ci = creates.back().createInfo;
        EXPECT_EQ(ci.ulWidth, c.format.coded_width);
        EXPECT_EQ(ci.ulHeight, c.format.coded_height);
        // At least, not equal: for TallerNotWider (1280x1440) a maximum width of 1920 kept from
        // the first decoder would be as valid as 1280.
        EXPECT_GE(ci.ulMaxWidth, c.format.coded_width);
        EXPECT_GE(ci.ulMaxHeight, c.format.coded_height);
        EXPECT_EQ(ci.ulTargetWidth, 1920u);
        EXPECT_EQ(ci.ulTargetHeight, 1080u);
        expectArea(ci.display_area);
        EXPECT_EQ(ci.bitDepthMinus8, c.format.bit_depth_luma_minus8);
        EXPECT_EQ(cuvid().callCount("cuvidDestroyDecoder"), 1);
        // 1920 for the 8-bit rows and 3840 for BitDepth: the output size is kept across the
        // replacement, but the bytes per sample follow the new sequence.
        EXPECT_EQ(m_frames[1].stride, (c.format.bit_depth_luma_minus8 ? 2 : 1) * 1920);
        EXPECT_EQ(cuvid().liveCounts().decoders, 1);
    }
    // The same header again changes nothing more.
    ASSERT_TRUE(decodeScript(picture(c.format, 2)));
    // The counts are totals since the start, so equality with the row's numbers shows that the
    // third packet added no call.
    EXPECT_EQ(cuvid().callCount("cuvidReconfigureDecoder"), c.reconfigures);
    EXPECT_EQ(cuvid().callCount("cuvidCreateDecoder"), c.creates);
    ASSERT_EQ(m_frames.size(), 3u);
    EXPECT_EQ(m_frames[2].width, c.outWidth);
    EXPECT_EQ(m_frames[2].height, c.outHeight);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LaterSequenceTest,
    ::testing::Values(
        Later{"Identical", NvdecTest::h264(1920, 1088, 1920, 1080), true, 0, 1, 1920, 1080, nullptr},
        Later{"DisplayOnly", NvdecTest::h264(1920, 1088, 1920, 1088), true, 1, 1, 1920, 1088, nullptr},
        Later{"DisplayOffset", Ctl::format(cudaVideoCodec_H264, 1920, 1088, 8, 4, 1920, 1084), true, 1, 1, 1912,
              1080, nullptr},
        Later{"Smaller", NvdecTest::h264(1280, 720, 1280, 720), true, 1, 1, 1920, 1080, nullptr},
        Later{"Larger", NvdecTest::h264(2560, 1440, 2560, 1440), true, 0, 2, 1920, 1080, nullptr},
        Later{"TallerNotWider", NvdecTest::h264(1280, 1440, 1280, 1440), true, 0, 2, 1920, 1080, nullptr},
        Later{"WiderNotTaller", NvdecTest::h264(2560, 720, 2560, 720), true, 0, 2, 1920, 1080, nullptr},
        Later{"BitDepth", NvdecTest::hevc(1920, 1088, 1920, 1080, 2), true, 0, 2, 1920, 1080, nullptr},
        Later{"Chroma", NvdecTest::hevc(1920, 1088, 1920, 1080, 0, cudaVideoChromaFormat_444), false, 0, 1, 0, 0,
              "Error:Reconfigure Not supported for chroma format change, error code:801"},
        Later{"AreaOutside", NvdecTest::h264(1920, 1088, 1920, 1100), false, 0, 1, 0, 0,
              "Display area empty or outside the coded picture"},
        Later{"AreaEmpty", Ctl::format(cudaVideoCodec_H264, 1280, 720, 0, 0, 0, 0), false, 0, 1, 0, 0,
              "Display area empty or outside the coded picture"}),
    [](const ::testing::TestParamInfo<Later>& info) { return std::string(info.param.name); });

// Refusal is a state that lasts across decode calls, not the result of one packet; only an
// accepted sequence clears it.
TEST_F(SequenceTest, WhileASequenceIsRefusedEveryPacketFailsUntilOneIsAccepted) {
    ASSERT_TRUE(open(HW_NVIDIA_HEVC, HW_NVIDIA_HEVC));
    ASSERT_TRUE(decodeScript(picture(hevc(640, 480, 640, 480), 0)));
    // 4:4:4 cannot follow 4:2:0: refused, and the packets after it (whose
    // pictures the parser skips) fail as well, the end of the stream too.
    EXPECT_FALSE(decodeScript(picture(hevc(640, 480, 640, 480, 0, cudaVideoChromaFormat_444), 1)));
    m_log.clear();
    // An empty script is a packet that raises no parser events, so the failure here comes from the
    // remembered refusal alone.
    EXPECT_FALSE(decodeScript({}));
    EXPECT_TRUE(m_log.contains("Error:Packet not decoded: the stream's last sequence was refused, error code:801"))
        << m_log.text();
    EXPECT_FALSE(decodeScript({Ctl::decode(2)}));   // a picture of the refused sequence is not decoded
    EXPECT_TRUE(m_log.contains("Picture of a refused sequence not decoded"));
    EXPECT_FALSE(decode(nullptr, 0, 0));
    EXPECT_EQ(m_frames.size(), 1u);
    // The one call is picture 0's. Pictures 1 and 2 belong to the refused sequence and must not
    // reach the decoder.
    EXPECT_EQ(cuvid().callCount("cuvidDecodePicture"), 1);
    // An acceptable sequence ends it.
    ASSERT_TRUE(decodeScript(picture(hevc(320, 240, 320, 240), 3)));
    // The same empty packet that failed above now succeeds, which shows the state is cleared.
    ASSERT_TRUE(decodeScript({}));
    ASSERT_EQ(m_frames.size(), 2u);
    // 640 and not 320: the output size of the first sequence outlives the refusal, and the smaller
    // picture is scaled to it.
    EXPECT_EQ(m_frames[1].width, 640);
}

TEST_F(SequenceTest, APictureOfAReplacedDecoderIsNotDeliveredButTheRestAre) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    // Picture 1 is decoded here but not yet shown, so it is still pending when the next packet
    // replaces the decoder.
    ASSERT_TRUE(decodeScript({Ctl::sequence(h264(320, 240, 320, 240)), Ctl::decode(0, 1), Ctl::display(0),
                              Ctl::decode(1)}));
    // A parser that shows picture 1 only after a larger sequence replaced
    // its decoder: the surface is gone with the old decoder.
    EXPECT_FALSE(decodeScript({Ctl::sequence(h264(640, 480, 640, 480)), Ctl::decode(2, 1), Ctl::display(1),
                               Ctl::display(2)}));
    // The packet as a whole reports failure because of picture 1, yet the parse goes on and
    // picture 2 is still delivered.
    EXPECT_TRUE(m_log.contains("Picture decoded before the decoder was replaced not delivered")) << m_log.text();
    EXPECT_EQ(cuvid().callCount("cuvidCreateDecoder"), 2);
    ASSERT_EQ(m_frames.size(), 2u);
    EXPECT_EQ(m_frames[1].width, 320);   // picture 2, scaled to the first sequence's size
    // Pictures 0 and 2 are mapped. Picture 1 must not be, since its index would now name a surface
    // of the new decoder.
    EXPECT_EQ(cuvid().callCount("cuvidMapVideoFrame64"), 2);
}

TEST_F(SequenceTest, AFailedReplacementIsMadeAgainAtTheNextSequenceAndKeepsTheOutputSize) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    ASSERT_TRUE(decodeScript(picture(h264(320, 240, 320, 240), 0)));
    // The 1 counts from this point: it is the next creation that fails, the second one of the
    // test.
    cuvid().failCall("cuvidCreateDecoder", 1, CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_FALSE(decodeScript(picture(h264(640, 480, 640, 480), 1)));
    // The old decoder is destroyed before its successor is created, so a failed creation leaves
    // none at all.
    EXPECT_EQ(cuvid().liveCounts().decoders, 0);
    ASSERT_TRUE(decodeScript(picture(h264(640, 480, 640, 480), 2)));
    // First creation, failed replacement, and the retry. The retry comes from a header identical
    // to the failed one, so that header must not have been taken as already applied.
    EXPECT_EQ(cuvid().callCount("cuvidCreateDecoder"), 3);
    ASSERT_EQ(m_frames.size(), 2u);
    // The output size is held apart from the decoder, so 320x240 survives the time without one.
    EXPECT_EQ(m_frames[1].width, 320);
    EXPECT_EQ(m_frames[1].height, 240);
}

TEST_F(SequenceTest, FailedCreationIsNotPermanent) {
    cuvid().failCall("cuvidCreateDecoder", 1, CUDA_ERROR_OUT_OF_MEMORY);
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    EXPECT_FALSE(decodeScript(picture(h264(1920, 1088, 1920, 1080), 0)));
    // The log quotes the failing call as it is written in the library, so renaming its members or
    // arguments changes this text. Error 2 is CUDA_ERROR_OUT_OF_MEMORY.
    EXPECT_TRUE(m_log.contains("Error:m_eDecoderApi.cuvidCreateDecoder(&m_hDecoder, &videoDecodeCreateInfo) returned "
                               "error 2, error code:2"));
    EXPECT_EQ(cuda().callCount("cuCtxPushCurrent_v2"), cuda().callCount("cuCtxPopCurrent_v2"));
    ASSERT_TRUE(decodeScript(picture(h264(1280, 720, 1280, 720), 1)));
    EXPECT_EQ(cuvid().callCount("cuvidCreateDecoder"), 2);
    // With no decoder made yet, the second sequence counts as a first one: it creates, and the
    // output takes its own 1280x720 and not the size of the failed sequence.
    EXPECT_EQ(cuvid().callCount("cuvidReconfigureDecoder"), 0);
    ASSERT_EQ(m_frames.size(), 1u);
    EXPECT_EQ(m_frames[0].width, 1280);
    EXPECT_EQ(m_frames[0].height, 720);
}

TEST_F(SequenceTest, FailedReconfigurationStopsTheParseAndIsRetried) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    ASSERT_TRUE(decodeScript(picture(h264(1920, 1088, 1920, 1080), 0)));
    cuvid().failCall("cuvidReconfigureDecoder", 1, CUDA_ERROR_INVALID_VALUE);
    EXPECT_FALSE(decodeScript(picture(h264(1280, 720, 1280, 720), 1)));
    EXPECT_TRUE(m_log.contains("Error:m_eDecoderApi.cuvidReconfigureDecoder(m_hDecoder, &reconfigParams) returned "
                               "error 1, error code:1"));
    EXPECT_EQ(m_frames.size(), 1u);
    // The same header as in the failed attempt must trigger the call again; if the new size had
    // been recorded before the failure, this packet would look unchanged and be skipped.
    ASSERT_TRUE(decodeScript(picture(h264(1280, 720, 1280, 720), 2)));
    EXPECT_EQ(cuvid().callCount("cuvidReconfigureDecoder"), 2);
    EXPECT_EQ(m_frames.size(), 2u);
}

// The query runs with the decoder's context pushed, so the error path has to pop it as well. A
// depth of 1 means only init's context remains.
TEST_F(SequenceTest, FailedCapabilityQueryPopsTheContext) {
    cuvid().failCall("cuvidGetDecoderCaps", 1, CUDA_ERROR_UNKNOWN);
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    EXPECT_FALSE(decodeScript(picture(h264(640, 480, 640, 480), 0)));
    EXPECT_TRUE(m_log.contains("Error:m_eDecoderApi.cuvidGetDecoderCaps(&decodecaps) returned error 999, error "
                               "code:999"));
    EXPECT_EQ(cuda().contextStackDepth(), 1);
}

TEST_F(SequenceTest, ContextFailuresAreLoggedByNameAndTheWorkGoesOn) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    // Taken before any failure, to compare later which context is current and not just how many
    // are stacked.
    const CUcontext own = cuda().currentContext();
    // A failed push is not followed by a pop, which would take init's
    // context off this thread.
    cuda().failCall("cuCtxPushCurrent_v2", 1, CUDA_ERROR_INVALID_CONTEXT);
    ASSERT_TRUE(decodeScript(picture(h264(640, 480, 640, 480), 0)));
    EXPECT_TRUE(m_log.contains("Error:CUDA driver API error CUDA_ERROR_INVALID_CONTEXT, error code:201"))
        << m_log.text();
    // One pop fewer than pushes: the failed push is counted as a call, but nothing was stacked for
    // it to undo.
    EXPECT_EQ(cuda().callCount("cuCtxPopCurrent_v2"), cuda().callCount("cuCtxPushCurrent_v2") - 1);
    EXPECT_EQ(cuda().currentContext(), own);
    EXPECT_EQ(cuda().contextStackDepth(), 1);
    // A failed pop is logged and leaves the pushed context in place.
    m_log.clear();
    cuda().failCall("cuCtxPopCurrent_v2", 1, CUDA_ERROR_INVALID_VALUE);
    // No sequence event here: the picture goes to the decoder already made, so the failed pop is
    // met during decoding or delivery and not while a decoder is created.
    ASSERT_TRUE(decodeScript({Ctl::decode(1, 1), Ctl::display(1)}));
    EXPECT_TRUE(m_log.contains("Error:CUDA driver API error CUDA_ERROR_INVALID_VALUE, error code:1"));
    EXPECT_EQ(m_frames.size(), 2u);
    // Checks the content as well as the count, since a picture could arrive on time but hold the
    // wrong surface.
    expectPattern(m_frames[1], 1);
}

}  // namespace
}  // namespace nvdec_test
