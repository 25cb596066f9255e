// Pictures through the scripted stand-in: the copy out of the pitched frame
// and the I420 conversion, buffer reuse, decode status lines, display order
// with timestamps, the end-of-stream flush and failing map and unmap.
#include "nvdec_test_support.h"

namespace nvdec_test {
namespace {

using PictureTest = NvdecTest;

// Every sample of a delivered picture is the stand-in's pattern of that
// picture at that position (the display area starts at the top left).
void expectPattern(const Delivered& d, int picture, int depth) {
    // Chroma sizes round up, so an odd picture keeps its last column and row: 63x33 has chroma
    // planes of 32x17.
    const int cw = (d.width + 1) / 2, ch = (d.height + 1) / 2;
    // Each of the three loops stops at five mismatches, so a wholly wrong picture does not print a
    // line for every sample.
    int wrong = 0;
    for (int plane = 0; plane < 3 && wrong < 5; ++plane) {
        const int w = plane ? cw : d.width, h = plane ? ch : d.height;
        for (int y = 0; y < h && wrong < 5; ++y) {
            for (int x = 0; x < w && wrong < 5; ++x) {
                const unsigned want = mappedPattern(picture, plane, static_cast<unsigned>(x),
                                                    static_cast<unsigned>(y), depth);
                const unsigned got = i420Sample(d, plane, x, y);
                if (got != want) {
                    ADD_FAILURE() << "picture " << picture << " plane " << plane << " at " << x << "," << y
                                  << ": " << got << " != " << want;
                    ++wrong;
                }
            }
        }
    }
}

std::vector<HwSimNvcuvidEvent> picture(const CUVIDEOFORMAT& f, int n) {
    return {Ctl::sequence(f), Ctl::decode(n, 1), Ctl::display(n)};
}

// The delivered size is that of tightly packed I420. FullHd gives 1920 * 1080 * 3 / 2 = 3110400
// bytes; OddTenBit gives 2 * (2079 + 1088) = 6334, with two bytes for each sample.
struct Geometry {
    const char* name;
    CUVIDEOFORMAT format;
    int depth;
    size_t pitch;   // of the mapped frame
    int size;       // delivered bytes
};

class GeometryTest : public NvdecTest, public ::testing::WithParamInterface<Geometry> {};

TEST_P(GeometryTest, CopiesTheDisplayAreaOutOfThePitchedFrame) {
    const Geometry& g = GetParam();
    // Each pitch is wider than the row it holds, for example 256 against 63 * 2 = 126 bytes, so a
    // copy that took the row width for the pitch would shear the picture and fail the pattern
    // check.
    cuvid().setPitch(static_cast<unsigned>(g.pitch), 0);
    ASSERT_TRUE(open(g.format.codec == cudaVideoCodec_HEVC ? HW_NVIDIA_HEVC : HW_NVIDIA_H264));
    ASSERT_TRUE(decodeScript(picture(g.format, 3)));
    ASSERT_EQ(m_frames.size(), 1u);
    const Delivered& d = m_frames[0];
    // The right and bottom edges serve as width and height because the display area of each row
    // starts at 0,0.
    const int w = g.format.display_area.right, h = g.format.display_area.bottom;
    const size_t s = g.depth > 8 ? 2 : 1;
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    // The delivered rows are packed without padding, so the pitch of the mapped frame must not
    // show up in the stride.
    EXPECT_EQ(d.stride, static_cast<int>(s) * w);
    EXPECT_EQ(d.size, g.size);
    expectPattern(d, 3, g.depth);

    // Two copies out of the mapped frame, then one synchronisation.
    const int copies = cuda().callCount("cuMemcpy2DAsync_v2");
    // This has to stop the test on a mismatch, since both copies are indexed below.
    ASSERT_EQ(copies, 2);
    std::vector<CUDA_MEMCPY2D> copy;
    // The log keeps the order of the calls, so the first copy found is luma and the second is
    // chroma.
    for (int i = 0; i < cuda().callLogSize(); ++i) {
        HwSimCudaCall c;
        ASSERT_EQ(cuda().callLogEntry(i, &c), 0);
        if (std::string(c.entry) == "cuMemcpy2DAsync_v2") copy.push_back(c.copy);
    }
    const HwSimNvcuvidCall map = cuvid().calls("cuvidMapVideoFrame64")[0];
    EXPECT_EQ(map.pitch, g.pitch);
    EXPECT_EQ(copy[0].srcDevice, map.address);
    EXPECT_EQ(copy[0].srcPitch, g.pitch);
    EXPECT_EQ(copy[0].srcMemoryType, CU_MEMORYTYPE_DEVICE);
    EXPECT_EQ(copy[0].dstMemoryType, CU_MEMORYTYPE_HOST);
    EXPECT_EQ(copy[0].WidthInBytes, s * static_cast<size_t>(w));
    EXPECT_EQ(copy[0].Height, static_cast<size_t>(h));
    // The chroma plane follows the output surface's rows: the display height,
    // rounded up to whole chroma rows.
    EXPECT_EQ(copy[1].srcDevice, map.address + g.pitch * static_cast<unsigned>(h + (h & 1)));
    // The chroma plane interleaves two samples per position. For a 63-wide 10-bit picture a row is
    // 2 * 2 * 32 = 128 bytes, two more than the luma row, so the luma width would cut off the last
    // sample.
    EXPECT_EQ(copy[1].WidthInBytes, s * 2 * static_cast<size_t>((w + 1) / 2));
    EXPECT_EQ(copy[1].Height, static_cast<size_t>((h + 1) / 2));
    // The copies are asynchronous, so the host buffer may be read only after this wait; one wait
    // covers both planes.
    EXPECT_EQ(cuda().callCount("cuStreamSynchronize"), 1);
    EXPECT_EQ(cuvid().callCount("cuvidUnmapVideoFrame64"), 1);
    // The frame was mapped as the display callback asked.
    EXPECT_EQ(map.procParams.progressive_frame, 1);
    EXPECT_EQ(map.procParams.second_field, 1);
    EXPECT_EQ(map.procParams.unpaired_field, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, GeometryTest,
    ::testing::Values(Geometry{"FullHd", NvdecTest::h264(1920, 1088, 1920, 1080), 8, 2048, 3110400},
                      Geometry{"TenBitUhd", NvdecTest::hevc(3840, 2160, 3840, 2160, 2), 10, 8192, 24883200},
                      Geometry{"OddSize", NvdecTest::h264(1280, 720, 1279, 719), 8, 1536,
                               1279 * 719 + 2 * 640 * 360},
                      Geometry{"OddTenBit", NvdecTest::hevc(64, 64, 63, 33, 2), 10, 256,
                               2 * (63 * 33 + 2 * 32 * 17)}),
    [](const ::testing::TestParamInfo<Geometry>& info) { return std::string(info.param.name); });

TEST_F(PictureTest, BuffersAreReusedAndGrowOnlyWithTheCount) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    const CUVIDEOFORMAT f = h264(320, 240, 320, 240);
    ASSERT_TRUE(decodeScript(picture(f, 0)));
    // One picture per packet needs one buffer, so this picture goes into the buffer of picture 0.
    ASSERT_TRUE(decodeScript({Ctl::decode(1), Ctl::display(1)}));
    // Pictures are delivered after the parse, so two displays in one packet need two buffers at
    // once: the first is reused and a second is added. The next packet needs two again and adds
    // none.
    ASSERT_TRUE(decodeScript({Ctl::decode(2), Ctl::decode(3), Ctl::display(2), Ctl::display(3)}));
    ASSERT_TRUE(decodeScript({Ctl::decode(4), Ctl::decode(5), Ctl::display(4), Ctl::display(5)}));
    ASSERT_TRUE(decodeScript({}));   // displays nothing
    ASSERT_EQ(m_frames.size(), 6u);
    EXPECT_EQ(m_frames[1].data, m_frames[0].data);
    EXPECT_EQ(m_frames[2].data, m_frames[0].data);
    EXPECT_NE(m_frames[3].data, m_frames[0].data);
    EXPECT_EQ(m_frames[4].data, m_frames[2].data);
    EXPECT_EQ(m_frames[5].data, m_frames[3].data);
    // Pictures 0, 1, 2 and 4 shared one buffer, so these checks can pass only on the bytes the
    // fixture kept from each delivery, not through the data pointers.
    for (int i = 0; i < 6; ++i) expectPattern(m_frames[i], i, 8);
}

TEST_F(PictureTest, GrowingDisplayAreaReplacesBuffersAndKeepsEarlierPicturesWhole) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    // The coded size stays 320x256 in both sequences and only the display area grows. Two buffers
    // of 320 * 240 * 3 / 2 = 115200 bytes exist after this packet, too small for the 122880 bytes
    // of the next picture.
    ASSERT_TRUE(decodeScript({Ctl::sequence(h264(320, 256, 320, 240)), Ctl::decode(0, 1), Ctl::decode(1),
                              Ctl::display(0), Ctl::display(1)}));
    ASSERT_TRUE(decodeScript({Ctl::sequence(h264(320, 256, 320, 256)), Ctl::decode(2, 1), Ctl::display(2)}));
    ASSERT_EQ(m_frames.size(), 3u);
    EXPECT_EQ(m_frames[1].height, 240);
    EXPECT_EQ(m_frames[2].height, 256);
    EXPECT_EQ(m_frames[2].size, 320 * 256 * 3 / 2);
    for (int i = 0; i < 3; ++i) expectPattern(m_frames[i], i, 8);
}

TEST_F(PictureTest, DecodeErrorsArePrintedAndThePicturesStillDelivered) {
    // The number here counts decoded pictures from 1, while the printed line gives the picture
    // index: the second decode is picture 1 and the third is picture 2.
    cuvid().setDecodeStatus(2, cuvidDecodeStatus_Error);
    cuvid().setDecodeStatus(3, cuvidDecodeStatus_Error_Concealed);
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(decodeScript({Ctl::sequence(h264(64, 64, 64, 64)), Ctl::decode(0, 1), Ctl::decode(1),
                              Ctl::decode(2), Ctl::display(0), Ctl::display(1), Ctl::display(2)}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // A concealed error is reported just like a plain one, and picture 0 prints nothing. Comparing
    // the whole output also fixes the order and rules out repeats.
    EXPECT_EQ(out, "Decode Error occurred for picture 1\nDecode Error occurred for picture 2\n");
    EXPECT_EQ(m_frames.size(), 3u);
}

TEST_F(PictureTest, DisplayOrderCarriesEachPacketsTimestampAndTheFlushDeliversTheRest) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    // The top bit is set, so the value is negative as a signed number, and a step that narrowed it
    // to 32 bits would change it.
    const int64_t big = static_cast<int64_t>(0xF123456789ABCDEFull);   // every bit of 64 in use
    const CUVIDEOFORMAT f = h264(64, 64, 64, 64);
    // I0 P3 B1 B2 in decode order, shown 0 1 2 3.
    ASSERT_TRUE(decodeScript({Ctl::sequence(f), Ctl::decode(0, 1)}, 100));
    EXPECT_TRUE(m_frames.empty());
    // Picture 3 arrives with timestamp 200 but is shown last, so its timestamp has to wait with it
    // while later packets are parsed.
    ASSERT_TRUE(decodeScript({Ctl::decode(3), Ctl::display(0)}, 200));
    ASSERT_TRUE(decodeScript({Ctl::decode(1, 0, 0), Ctl::display(1)}, 300));
    ASSERT_TRUE(decodeScript({Ctl::decode(2, 0, 0), Ctl::display(2)}, big));
    cuvid().scriptPacket(std::vector<HwSimNvcuvidEvent>{Ctl::display(3)}.data(), 1);
    // The 7 passed here reaches no picture: picture 3 keeps the 200 of the packet that carried it.
    ASSERT_TRUE(decode(nullptr, 0, 7));   // end of the stream
    ASSERT_EQ(m_frames.size(), 4u);
    // In display order: picture 0 came with 100, picture 1 with 300, picture 2 with the big value
    // and picture 3 with 200.
    const int64_t want[] = {100, 300, big, 200};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m_frames[i].timestamp, want[i]) << i;
        expectPattern(m_frames[i], i, 8);
    }
    const std::vector<HwSimNvcuvidCall> parses = cuvid().calls("cuvidParseVideoData");
    // Four packets with data and the flush make five; the indexes below rely on that.
    ASSERT_EQ(parses.size(), 5u);
    EXPECT_EQ(parses[0].packet.flags, static_cast<unsigned long>(CUVID_PKT_TIMESTAMP));
    EXPECT_EQ(parses[3].packet.timestamp, big);
    EXPECT_EQ(parses[4].packet.flags, static_cast<unsigned long>(CUVID_PKT_TIMESTAMP | CUVID_PKT_ENDOFSTREAM));
    EXPECT_EQ(parses[4].packet.payload_size, 0ul);
    // A size of 0 with data is the end of the stream as well.
    const uint8_t byte = 0;
    ASSERT_TRUE(decode(&byte, 0, 8));
    EXPECT_EQ(cuvid().calls("cuvidParseVideoData").back().packet.flags,
              static_cast<unsigned long>(CUVID_PKT_TIMESTAMP | CUVID_PKT_ENDOFSTREAM));
}

TEST_F(PictureTest, FailedMapStopsTheParseWithItsLine) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    cuvid().failCall("cuvidMapVideoFrame64", 1, CUDA_ERROR_MAP_FAILED);
    EXPECT_FALSE(decodeScript(picture(h264(64, 64, 64, 64), 0)));
    EXPECT_TRUE(m_log.contains("Error:m_eDecoderApi.cuvidMapVideoFrame(m_hDecoder, pDispInfo->picture_index, "
                               "&dpSrcFrame, &nSrcPitch, &videoProcessingParameters) returned error 205, error "
                               "code:205"));
    // The map failed before there was anything to copy, so no partly filled picture is delivered.
    EXPECT_TRUE(m_frames.empty());
    // There is no new sequence here: the decoder made by the first packet survives the failed map
    // and serves the next picture.
    ASSERT_TRUE(decodeScript({Ctl::decode(1, 1), Ctl::display(1)}));
    EXPECT_EQ(m_frames.size(), 1u);
}

TEST_F(PictureTest, FailedUnmapIsRetriedSoNoFrameStaysMapped) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    // Only the first unmap fails, so a later attempt on the same frame can succeed.
    cuvid().failCall("cuvidUnmapVideoFrame64", 1, CUDA_ERROR_UNMAP_FAILED);
    EXPECT_FALSE(decodeScript(picture(h264(64, 64, 64, 64), 0)));
    EXPECT_TRUE(m_log.contains("Error:m_eDecoderApi.cuvidUnmapVideoFrame(m_hDecoder, dpSrcFrame) returned error 206"));
    // The frame is still mapped when the call returns, so the decoder has to remember it in order
    // to try again.
    EXPECT_EQ(cuvid().liveCounts().mappings, 1);
    EXPECT_EQ(m_frames.size(), 1u);   // copied whole before the unmap failed
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(decodeScript({Ctl::decode(i, 1), Ctl::display(i)}));
    // The frame left over from picture 0 was unmapped during the later packets, along with their
    // own frames. The four pictures are the one from the failed call plus these three.
    EXPECT_EQ(cuvid().liveCounts().mappings, 0);
    EXPECT_EQ(m_frames.size(), 4u);
}

TEST_F(PictureTest, FailedUnmapAtTheEndIsUndoneBeforeTheDecoderGoes) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    cuvid().failCall("cuvidUnmapVideoFrame64", 1, CUDA_ERROR_UNMAP_FAILED);
    EXPECT_FALSE(decodeScript(picture(h264(64, 64, 64, 64), 0)));
    // No further packet comes to retry the unmap, so release has to do it while the decoder still
    // exists.
    release();   // the fixture checks nothing stayed mapped and no violation
}

// A copy out of the mapped frame that fails leaves the host buffer holding
// anything: that picture is logged and dropped, decode answers false, and the
// next picture of the same packet is delivered whole.
struct CopyFault {
    const char* name;
    const char* entry;
    // Luma is copied before chroma, so occurrence 1 of the copy call is the luma plane of picture
    // 0 and occurrence 2 its chroma plane. There is one synchronisation per picture, so its first
    // occurrence also belongs to picture 0.
    int nth;
    const char* line;
};

class CopyFaultTest : public NvdecTest, public ::testing::WithParamInterface<CopyFault> {};

TEST_P(CopyFaultTest, DropsThePictureAndFailsTheCall) {
    const CopyFault& c = GetParam();
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    cuda().failCall(c.entry, c.nth, CUDA_ERROR_LAUNCH_FAILED);
    EXPECT_FALSE(decodeScript({Ctl::sequence(h264(64, 64, 64, 64)), Ctl::decode(0, 1), Ctl::decode(1),
                               Ctl::display(0), Ctl::display(1)},
                              5));
    EXPECT_TRUE(m_log.contains("Error:CUDA driver API error CUDA_ERROR_LAUNCH_FAILED, error code:719"));
    EXPECT_TRUE(m_log.contains(c.line)) << m_log.text();
    // Unlike a failed map, a failed copy does not stop the parse: picture 1 is still displayed and
    // delivered, and only the answer of the call turns false.
    ASSERT_EQ(m_frames.size(), 1u);
    expectPattern(m_frames[0], 1, 8);
    EXPECT_EQ(m_frames[0].timestamp, 5);
    // The frame of the dropped picture must be unmapped too, or each failed copy would use up one
    // of the few frames that may be mapped at once.
    EXPECT_EQ(cuvid().liveCounts().mappings, 0);
    // The next packet is not affected.
    ASSERT_TRUE(decodeScript({Ctl::decode(2), Ctl::display(2)}));
    ASSERT_EQ(m_frames.size(), 2u);
    expectPattern(m_frames[1], 2, 8);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, CopyFaultTest,
    ::testing::Values(CopyFault{"Luma", "cuMemcpy2DAsync_v2", 1, "Picture 0 not delivered: its copy to host memory failed"},
                      CopyFault{"Chroma", "cuMemcpy2DAsync_v2", 2, "Picture 0 not delivered"},
                      CopyFault{"Synchronisation", "cuStreamSynchronize", 1, "Picture 0 not delivered"}),
    [](const ::testing::TestParamInfo<CopyFault>& info) { return std::string(info.param.name); });

// A call whose parse fails after some pictures were copied delivers those
// pictures before it answers false.
struct LateFailure {
    const char* name;
    std::vector<HwSimNvcuvidEvent> events;   // after a first sequence of 64x64 and pictures 0 and 1 decoded
    const char* fault;                       // NVCUVID entry failing once, or null
    const char* line;
};

class LateFailureTest : public NvdecTest, public ::testing::WithParamInterface<LateFailure> {};

TEST_P(LateFailureTest, DeliversWhatWasCopiedThenAnswersFalse) {
    const LateFailure& c = GetParam();
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    // This packet decodes without displaying, so no frame has been mapped when the fault is set
    // below.
    ASSERT_TRUE(decodeScript({Ctl::sequence(h264(64, 64, 64, 64)), Ctl::decode(0, 1), Ctl::decode(1)}, 3));
    // Picture 0 takes the first map call and succeeds; picture 1 takes the second and fails. The
    // row without a fault fails through its second sequence instead, whose width of 8192 is
    // refused.
    if (c.fault) cuvid().failCall(c.fault, 2, CUDA_ERROR_MAP_FAILED);
    EXPECT_FALSE(decodeScript(c.events, 9));
    EXPECT_TRUE(m_log.contains(c.line)) << m_log.text();
    ASSERT_EQ(m_frames.size(), 1u);
    expectPattern(m_frames[0], 0, 8);
    // The timestamp comes from the packet that carried the picture, 3, not from the failing call,
    // which passed 9.
    EXPECT_EQ(m_frames[0].timestamp, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LateFailureTest,
    ::testing::Values(LateFailure{"LaterMap", {Ctl::display(0), Ctl::display(1)}, "cuvidMapVideoFrame64",
                                  "cuvidMapVideoFrame(m_hDecoder, pDispInfo->picture_index"},
                      LateFailure{"LaterSequenceRefused",
                                  {Ctl::display(0), Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 8192, 64, 0, 0,
                                                                              8192, 64))},
                                  nullptr, "Resolution not supported on this GPU"}),
    [](const ::testing::TestParamInfo<LateFailure>& info) { return std::string(info.param.name); });

TEST_F(PictureTest, AnUnmapThatKeepsFailingNeverMapsBeyondTheLimitNorDestroysUnderTheFrames) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    // This picture is mapped and unmapped normally, so the failures below start with no frame
    // held.
    ASSERT_TRUE(decodeScript(picture(h264(64, 64, 64, 64), 0)));
    cuvid().failCall("cuvidUnmapVideoFrame64", 0, CUDA_ERROR_UNMAP_FAILED);   // every call from now on
    // Pictures 1 and 2 are mapped, copied and delivered, but their frames stay mapped. Pictures 3
    // and 4 find two frames held and are refused before a map, which leaves three delivered
    // pictures with picture 0. Each of the four calls answers false.
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(decodeScript({Ctl::decode(i, 1), Ctl::display(i)})) << i;
    // Two frames stay mapped (the decoder's output surfaces); no third is mapped.
    EXPECT_EQ(cuvid().liveCounts().mappings, 2);
    // The peak is checked as well as the current count, so a third frame mapped for a moment would
    // also be noticed.
    EXPECT_EQ(cuvid().liveCounts().mostMapped, 2);
    EXPECT_EQ(m_frames.size(), 3u);
    EXPECT_TRUE(m_log.contains("Frame not mapped: 2 frames could not be unmapped")) << m_log.text();
    release();
    EXPECT_TRUE(m_log.contains("Decoder left alive: 2 of its frames could not be unmapped")) << m_log.text();
    // Destroying a decoder while its frames are mapped would break the order NVCUVID needs, so
    // release gives up the decoder instead of calling destroy.
    EXPECT_EQ(cuvid().callCount("cuvidDestroyDecoder"), 0);
    for (const std::string& v : cuvid().violations()) ADD_FAILURE() << "NVCUVID stand-in violation: " << v;
    // The decoder left alive keeps its frames and its context lock.
    EXPECT_EQ(cuvid().liveCounts().decoders, 1);
    EXPECT_EQ(cuvid().liveCounts().ctxLocks, 1);
    cuvid().reset();
}

TEST_F(PictureTest, PictureBeforeAnyDecoderIsRefused) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    // A scripted parser that decodes before any sequence created a decoder.
    EXPECT_FALSE(decodeScript({Ctl::decode(0, 1)}));
    EXPECT_TRUE(m_log.contains("Error:Decoder not initialized., error code:3"));
    // The refusal comes before the driver call, so a decoder handle that was never created does
    // not reach NVCUVID.
    EXPECT_EQ(cuvid().callCount("cuvidDecodePicture"), 0);
}

}  // namespace
}  // namespace nvdec_test
