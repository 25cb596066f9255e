// The NVIDIA decoder object: creation, every init step failing, a second
// init, and the calls it refuses (bad packets, decode before init or from
// inside onFrame).
#include <cstdlib>

#include "backend_factories.h"
#include "nvdec_test_support.h"

namespace nvdec_test {
namespace {

using ObjectTest = NvdecTest;

// One picture: a sequence, then decode and display of picture 0.
std::vector<HwSimNvcuvidEvent> firstPicture(const CUVIDEOFORMAT& f, int picture = 0) {
    // The order matters: the sequence creates the decoder that the decode step needs, and a
    // picture has to be decoded before it is displayed.
    return {Ctl::sequence(f), Ctl::decode(picture, 1), Ctl::display(picture)};
}

TEST_F(ObjectTest, CreationRoutesNvidiaTypesAndRefusesTheRest) {
    for (int type : {static_cast<int>(HW_NVIDIA_H264), static_cast<int>(HW_NVIDIA_HEVC)}) {
        HwVideoDecoder* d = nullptr;
        ASSERT_EQ(HwCreateVideoDecoder(type, &d), HW_RET_OK);
        ASSERT_NE(d, nullptr);
        // The object is released without an init, so creation and release must also work as a pair
        // on their own.
        HwReleaseVideoDecoder(d);
        // A null output pointer gets the same answer as an unsupported type, even though these
        // types are valid.
        EXPECT_EQ(HwCreateVideoDecoder(type, nullptr), HW_RET_UNSUPPORTED_TYPE);
    }
    for (int type : {static_cast<int>(HW_INTEL_H264), static_cast<int>(HW_INTEL_HEVC), 0, 5}) {
        // The fixture's own address serves as a marker and is never dereferenced. A refusal that
        // wrote null or anything else to the output would be caught by the comparison below.
        HwVideoDecoder* d = reinterpret_cast<HwVideoDecoder*>(this);
        EXPECT_EQ(HwCreateNvVideoDecoder(type, &d), HW_RET_UNSUPPORTED_TYPE) << type;
        EXPECT_EQ(d, reinterpret_cast<HwVideoDecoder*>(this));
    }
    // Creation touches no driver.
    EXPECT_EQ(cuda().callCount(nullptr), 0);
    EXPECT_EQ(cuvid().callCount(nullptr), 0);
}

TEST_F(ObjectTest, UnknownCodecFailsSilentlyAndTouchesNothing) {
    ASSERT_EQ(HwCreateVideoDecoder(HW_NVIDIA_H264, &m_decoder), HW_RET_OK);
    for (int codec : {0, 5, -1}) {
        // Clearing the log for each codec lets the comparison be against the whole text, so a
        // single stray line fails the test.
        m_log.clear();
        EXPECT_FALSE(init(codec));
        EXPECT_EQ(m_log.text(), "");
    }
    // The codec is checked before the first CUDA or NVCUVID call, so a refused init has no context
    // or lock to undo.
    EXPECT_EQ(cuda().callCount(nullptr), 0);
    EXPECT_EQ(cuvid().callCount(nullptr), 0);
}

// Each row has one cause: a failing CUDA call, a failing NVCUVID call or an empty device list. The
// result is the injected code, which reappears in the expected line; the row without devices does
// not use it.
struct InitFailure {
    const char* name;
    const char* cudaEntry;    // failing CUDA call, or null
    const char* cuvidEntry;   // failing NVCUVID call, or null
    int result;
    bool noDevice;
    const char* line;
};

class InitFailureTest : public NvdecTest, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(InitFailureTest, LogsItsLineFailsAndLeavesNoContext) {
    const InitFailure& c = GetParam();
    // The 1 picks the first call of that entry, so init meets the failure on its first attempt at
    // the step.
    if (c.cudaEntry) cuda().failCall(c.cudaEntry, 1, c.result);
    if (c.cuvidEntry) cuvid().failCall(c.cuvidEntry, 1, c.result);
    if (c.noDevice) cuda().setDevices(nullptr, 0);
    EXPECT_FALSE(open(HW_NVIDIA_H264));
    EXPECT_TRUE(m_log.contains(c.line)) << m_log.text();
    HwSimCudaLive live{};
    cuda().live(&live);
    // This matters most for the ContextLock and Parser rows: their step fails after the context
    // was created, so init has to destroy it again and take it off the stack.
    EXPECT_EQ(live.contexts, 0);
    EXPECT_EQ(cuda().contextStackDepth(), 0);
    // The decoder object outlives its failed init and must keep refusing packets; the parse count
    // of 0 below shows that the refusal comes before the parser.
    EXPECT_FALSE(decodeScript(firstPicture(h264(64, 64, 64, 64))));
    EXPECT_TRUE(m_frames.empty());
    EXPECT_EQ(cuvid().callCount("cuvidParseVideoData"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InitFailureTest,
    ::testing::Values(
        InitFailure{"CuInit", "cuInit", nullptr, 3, false, "cuInit failed with:3\n"},
        InitFailure{"DeviceCount", "cuDeviceGetCount", nullptr, 999, false, "cuDeviceGetCount failed:999"},
        InitFailure{"NoDevice", nullptr, nullptr, 0, true, "Invalid GPU ordinal:0, max count:0\n"},
        InitFailure{"DeviceGet", "cuDeviceGet", nullptr, 101, false, "cuDeviceGet failed:101\n"},
        InitFailure{"DeviceName", "cuDeviceGetName", nullptr, 1, false, "cuDeviceGetName failed:1\n"},
        InitFailure{"Context", "cuCtxCreate_v2", nullptr, 2, false, "cuCtxCreate failed:2\n"},
        InitFailure{"ContextLock", nullptr, "cuvidCtxLockCreate", 1, false,
                    "Error:m_eDecoderApi.cuvidCtxLockCreate(&m_ctxLock, cuContext) returned error 1, error code:1"},
        InitFailure{"Parser", nullptr, "cuvidCreateVideoParser", 801, false,
                    "Error:m_eDecoderApi.cuvidCreateVideoParser(&m_hParser, &videoParserParameters) returned error "
                    "801, error code:801"}),
    [](const ::testing::TestParamInfo<InitFailure>& info) { return std::string(info.param.name); });

TEST_F(ObjectTest, InitNamesTheGpuAndLeavesItsContextCurrent) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    EXPECT_TRUE(m_log.contains("Info: Nvdec GPU in use:Sim GPU 0\n"));
    EXPECT_EQ(cuda().contextStackDepth(), 1);
    const std::vector<HwSimNvcuvidCall> parsers = cuvid().calls("cuvidCreateVideoParser");
    ASSERT_EQ(parsers.size(), 1u);
    const CUVIDPARSERPARAMS& p = parsers[0].parserParams;
    EXPECT_EQ(p.CodecType, cudaVideoCodec_H264);
    // The stream is still unknown here. NVCUVID lets the sequence callback raise the surface count
    // later, so 1 is enough to create the parser.
    EXPECT_EQ(p.ulMaxNumDecodeSurfaces, 1u);
    EXPECT_EQ(p.ulMaxDisplayDelay, 0u);
    // The parser's callbacks are plain functions and reach their object only through this pointer.
    EXPECT_NE(p.pUserData, nullptr);
    const std::vector<HwSimNvcuvidCall> locks = cuvid().calls("cuvidCtxLockCreate");
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].context, cuda().currentContext());
}

TEST_F(ObjectTest, SecondInitReplacesCoreAndContext) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    // Decoding a picture first gives the old session a live decoder, so the count of 0 decoders
    // below proves that the second init destroyed it.
    ASSERT_TRUE(decodeScript(firstPicture(h264(64, 64, 64, 64))));
    ASSERT_TRUE(init(HW_INTEL_HEVC));   // either vendor's HEVC code selects HEVC
    HwSimCudaLive live{};
    cuda().live(&live);
    EXPECT_EQ(live.contexts, 1);
    const HwSimNvcuvidLive l = cuvid().liveCounts();
    EXPECT_EQ(l.parsers, 1);
    // The new core has a parser and a lock but gets its decoder only with its first sequence.
    EXPECT_EQ(l.decoders, 0);
    EXPECT_EQ(l.ctxLocks, 1);
    EXPECT_EQ(cuvid().calls("cuvidCreateVideoParser").back().parserParams.CodecType, cudaVideoCodec_HEVC);
    ASSERT_TRUE(decodeScript(firstPicture(hevc(64, 64, 64, 64), 1)));
    ASSERT_EQ(m_frames.size(), 2u);
}

TEST_F(ObjectTest, FailedSecondInitKeepsTheFirst) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    // The count starts here, not at the parser that open already created, so the failure hits the
    // second init.
    cuvid().failCall("cuvidCreateVideoParser", 1, CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_FALSE(init(HW_NVIDIA_HEVC));
    HwSimCudaLive live{};
    cuda().live(&live);
    // The context made for the failed attempt is gone and the first one remains. The H.264 picture
    // below then shows that the first parser still works, although the failed init asked for HEVC.
    EXPECT_EQ(live.contexts, 1);
    ASSERT_TRUE(decodeScript(firstPicture(h264(64, 64, 64, 64))));
    ASSERT_EQ(m_frames.size(), 1u);
    EXPECT_EQ(m_frames[0].userContext, &m_userContext);
}

TEST_F(ObjectTest, RefusesBadPacketsAndDecodeBeforeInit) {
    ASSERT_EQ(HwCreateVideoDecoder(HW_NVIDIA_H264, &m_decoder), HW_RET_OK);
    EXPECT_FALSE(decode("x", 1, 0));
    EXPECT_TRUE(m_log.contains("not initialised"));
    ASSERT_TRUE(init(HW_NVIDIA_H264));
    m_log.clear();
    EXPECT_FALSE(m_decoder->decode(nullptr));
    EXPECT_TRUE(m_log.contains("no packet"));
    m_log.clear();
    EXPECT_FALSE(decode("x", -1, 0));
    EXPECT_TRUE(m_log.contains("negative packet size -1"));
    // INT32_MIN has no positive counterpart in 32 bits, so a size check that negated its argument
    // would overflow on it.
    EXPECT_FALSE(decode("x", INT32_MIN, 0));
    // All four refusals above happen before the parser is reached.
    EXPECT_EQ(cuvid().callCount("cuvidParseVideoData"), 0);
    EXPECT_TRUE(m_frames.empty());
}

TEST_F(ObjectTest, NullCallbackSkipsDelivery) {
    ASSERT_EQ(HwCreateVideoDecoder(HW_NVIDIA_H264, &m_decoder), HW_RET_OK);
    ASSERT_TRUE(init(HW_NVIDIA_H264, nullptr));
    EXPECT_TRUE(decodeScript(firstPicture(h264(64, 64, 64, 64))));
    // The picture is still decoded and mapped; a null callback leaves out only the delivery at the
    // end.
    EXPECT_EQ(cuvid().callCount("cuvidMapVideoFrame64"), 1);
    EXPECT_TRUE(m_frames.empty());
}

TEST_F(ObjectTest, DecodeFromInsideOnFrameIsRefusedAndDeliveryGoesOn) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    int nested = 0;
    // The hook runs while a picture is being delivered, so its decode call re-enters the decoder
    // on the same object.
    m_inFrame = [&](const HwDecodedFrame*) {
        ++nested;
        EXPECT_FALSE(decode("x", 1, 0));
    };
    const CUVIDEOFORMAT f = h264(64, 64, 64, 64);
    // Two pictures in one packet show that the refusal inside the first delivery does not stop the
    // second.
    ASSERT_TRUE(decodeScript({Ctl::sequence(f), Ctl::decode(0, 1), Ctl::decode(1), Ctl::display(0),
                              Ctl::display(1)}));
    EXPECT_EQ(nested, 2);
    EXPECT_EQ(m_frames.size(), 2u);
    EXPECT_TRUE(m_log.contains("called from inside onFrame, refused"));
    EXPECT_EQ(cuvid().callCount("cuvidParseVideoData"), 1);
}

TEST_F(ObjectTest, ReleaseLeavesNothingAliveAndTheStackEmpty) {
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    // Picture 1 is decoded but never displayed, so release runs with a picture still pending.
    ASSERT_TRUE(decodeScript({Ctl::sequence(h264(64, 64, 64, 64)), Ctl::decode(0, 1), Ctl::decode(1),
                              Ctl::display(0)}));
    release();
    expectClean();
    EXPECT_EQ(cuda().contextStackDepth(), 0);
    // Exact counts catch a second destroy of the same object as well as a missing one.
    EXPECT_EQ(cuvid().callCount("cuvidDestroyVideoParser"), 1);
    EXPECT_EQ(cuvid().callCount("cuvidDestroyDecoder"), 1);
    EXPECT_EQ(cuvid().callCount("cuvidCtxLockDestroy"), 1);
    EXPECT_EQ(cuda().callCount("cuCtxDestroy_v2"), 1);
}

}  // namespace
}  // namespace nvdec_test
