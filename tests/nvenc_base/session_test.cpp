// The session base and the facade against the CUDA and NVENC stand-ins: the
// raw-frame copy, the bitstream read-out, reset, the last-error texts and the
// facade's end and release paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend_factories.h"
#include "cuda/cuda_sim_control.h"
#include "nvenc/nvenc_encoder.h"
#include "nvenc/nvenc_bitstream.h"
#include "nvenc/nvenc_factory.h"
#include "nvenc/nvenc_h264_session.h"
#include "nvenc/nvenc_hevc_session.h"
#include "nvenc/nvenc_session.h"
#include "nvenc/nvenc_sim_control.h"
#include "platform/platform_testing.h"

namespace {

using ::testing::HasSubstr;

CudaSimControl& cuda() { return CudaSimControl::get(); }
NvencSimControl& nvencSim() { return NvencSimControl::get(); }

// Asks how many CUDA contexts exist at this moment. The tests expect 1 once an encoder has been
// created and 0 after its end or release, so a difference means that a context was leaked or
// destroyed too early.
int liveContexts() {
    HwSimCudaLive live{};
    cuda().live(&live);
    return live.contexts;
}

// Adds the counts into one number, so that a single comparison with zero covers them together. A
// non-zero sum does not tell what leaked, and an initialised session may enter it under two
// headings, so compare it only with zero. Buffers freed by a session's destruction are not in it;
// tests read freedWithEncoder for those.
int liveNvenc() {
    const HwSimNvencLive l = nvencSim().liveCounts();
    return l.sessions + l.initialisedSessions + l.inputBuffers + l.bitstreamBuffers + l.lockedInputs +
           l.lockedBitstreams + l.registeredEvents + l.heldPictures;
}

class StandIns : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cuda().ok());
        ASSERT_TRUE(nvencSim().ok());
        cuda().reset();
        nvencSim().reset();
    }
    void TearDown() override {
        EXPECT_EQ(liveContexts(), 0);
        EXPECT_EQ(liveNvenc(), 0);
        EXPECT_EQ(nvencSim().violationCount(), 0) << lastViolation();
        nvencSim().reset();
        cuda().reset();
    }
    static std::string lastViolation() {
        // The array starts zeroed, so the result is an empty string when nothing is written to it.
        // Returning it as std::string copies the text before the array goes out of scope.
        char text[512] = {};
        nvencSim().lastViolation(text, sizeof(text));
        return text;
    }

    // A 320x240 configuration at 30 fps, 1 Mbit/s.
    static HwVideoEncoderConfig smallConfig() {
        HwVideoEncoderConfig config;
        // The whole record is cleared, padding included, so fields not set below are zero. One
        // test compares this record byte by byte with the session's copy, which needs every byte
        // to have a definite value.
        std::memset(&config, 0, sizeof(config));
        config.width = 320;
        config.height = 240;
        config.frameRate = 30;
        config.gopLength = 30;
        config.rateControl = 2;
        config.targetBitrate = config.maxBitrate = 1000000;
        config.maxRefFrames = 4;
        return config;
    }

    // An H.264 encoder made by the factory (the stand-in's driver file is of
    // the 0x50 generation).
    static HwVideoEncoder_nvidia* createEncoder(int type = HW_NVIDIA_H264) {
        HwVideoEncoder* encoder = nullptr;
        // EXPECT is used because an ASSERT cannot stand in a function that returns a value. When
        // creation fails the pointer stays null and the cast of null is null again, so callers
        // check the result before going on.
        EXPECT_EQ(HwCreateNvVideoEncoder(type, &encoder), HW_RET_OK);
        return static_cast<HwVideoEncoder_nvidia*>(encoder);
    }

    // Opens and initialises an NVENC session on the session object's context
    // directly, so buffers can be made without any codec's beginEncode.
    static void openSession(HwVideoEncoder_nvidia_base_private* session, int width, int height) {
        // The open parameters are a member of the derived class, not of the base that session()
        // returns, hence the cast. They already name the CUDA context the factory created. An
        // ASSERT that fails in this helper leaves the helper only; the calling test goes on.
        auto* version = dynamic_cast<nvenc::HwVideoEncoder_nvidia_version_private*>(session);
        ASSERT_NE(version, nullptr);
        ASSERT_EQ(session->m_nvencApi->nvEncOpenEncodeSessionEx(&version->m_openParams, &session->m_hEncoder),
                  NV_ENC_SUCCESS);
        std::memset(session->m_encodeConfig, 0, sizeof(NV_ENC_CONFIG));
        // The preset is fetched for the session's own codec GUID, so the same helper serves H.264
        // and HEVC sessions.
        ASSERT_EQ(nvencSim().presetConfig(&session->m_encodeGuid, &NV_ENC_PRESET_LOW_LATENCY_HQ_GUID,
                                          session->m_encodeConfig),
                  0);
        // Written after the preset has been copied in, so that this version stands whatever the
        // preset brought with it. Setting it before the copy would leave it open to being
        // overwritten.
        session->m_encodeConfig->version = NV_ENC_CONFIG_VER;
        NV_ENC_INITIALIZE_PARAMS params;
        std::memset(&params, 0, sizeof(params));
        params.version = NV_ENC_INITIALIZE_PARAMS_VER;
        params.encodeGUID = session->m_encodeGuid;
        params.presetGUID = NV_ENC_PRESET_LOW_LATENCY_HQ_GUID;
        // Encode size, display aspect and maximum size are set to the same width, and likewise for
        // the height below. That gives square pixels and leaves no room for growing the session by
        // a later reconfiguration. Buffers are created separately and may have other sizes.
        params.encodeWidth = params.darWidth = params.maxEncodeWidth = static_cast<uint32_t>(width);
        params.encodeHeight = params.darHeight = params.maxEncodeHeight = static_cast<uint32_t>(height);
        params.frameRateNum = 30;
        params.frameRateDen = 1;
        // With picture type decision left to the driver, a submission need not say what type it
        // is. ReadOut::submit relies on this, and the first picture comes out as an IDR.
        params.enablePTD = 1;
        params.encodeConfig = session->m_encodeConfig;
        ASSERT_EQ(session->m_nvencApi->nvEncInitializeEncoder(session->m_hEncoder, &params), NV_ENC_SUCCESS);
    }
};

// ---------------------------------------------------------------------------
// Raw-frame copy
// ---------------------------------------------------------------------------

struct CopyCase {
    const char* name;
    uint32_t fourcc;
    int width, height;        // the frame's
    int strides[3];           // luma, chroma (NV12 interleaved; I420 U), I420 V
    // The size the input buffer is created with. A frame may be smaller, as 8x4 in a 16x8 buffer,
    // but a frame larger in either direction must be refused: 17 columns for a 16-wide buffer
    // already fail.
    int bufferWidth, bufferHeight;
    int fixedPitch;           // the stand-in's lock pitch; 0: the width aligned up
    // The result copyRawFrame must return. A false also demands that the buffer was never locked
    // and that its bytes did not change.
    bool accepted;
    // Stands last and has a default, so table rows can leave it out. An alignment of 1 makes the
    // pitch equal to the width, which leaves no padding to absorb a write past the end of a row.
    int alignment = 64;       // of the stand-in's pitch when fixedPitch is 0
};

// Source planes filled with distinct bytes so every misplaced sample shows.
struct SourceFrame {
    // The frame points into these vectors. Returning the struct by value keeps the pointers good,
    // since moving a vector keeps its storage, but a copy would still point into the original's
    // planes. For NV12 the interleaved chroma lives in u and v stays empty.
    std::vector<uint8_t> y, u, v;
    HwRawFrame frame{};
};

// Builds the planes for one case and a frame describing them. Corrected sizes are used for the
// allocations only; the frame gets the case's raw width, height and strides, because those are
// what copyRawFrame has to judge.
SourceFrame makeSource(const CopyCase& c) {
    SourceFrame s;
    // Refused cases may carry sizes no buffer can be made from.
    const int width = std::max(c.width, 1);
    const int height = std::max(c.height, 1);
    // A zero or negative stride falls back to the width so that the allocation has a usable size.
    // The case with stride -16 and width 16 gets rows of 16 bytes here, while its frame still
    // carries -16.
    const int lumaStride = c.strides[0] > 0 ? c.strides[0] : width;
    s.y.resize(static_cast<size_t>(lumaStride) * height + 64);
    // An odd factor runs through all 256 byte values before repeating, so a sample taken from a
    // neighbouring place differs. Each plane has its own factor and offset: luma begins 1, 8, 15,
    // the first chroma plane 3, 14, 25 and V 5, 18, 31, which makes swapped planes show as well.
    for (size_t i = 0; i < s.y.size(); ++i) s.y[i] = static_cast<uint8_t>(i * 7 + 1);
    if (c.fourcc == HW_FOURCC_NV12) {
        const int uvStride = c.strides[1] > 0 ? c.strides[1] : width;
        s.u.resize(static_cast<size_t>(uvStride) * (height / 2) + 64);
        for (size_t i = 0; i < s.u.size(); ++i) s.u[i] = static_cast<uint8_t>(i * 11 + 3);
    } else {
        // Each chroma plane exactly as large as its stride says, so a read
        // at another stride shows (as a wrong picture, or under ASan).
        const int uStride = c.strides[1] > 0 ? c.strides[1] : lumaStride / 2;
        const int vStride = c.strides[2] > 0 ? c.strides[2] : lumaStride / 2;
        // The one extra byte is needed for odd widths. A 7x4 frame with stride 0 has a U stride of
        // 7 / 2 = 3 and two rows, 6 bytes, but column 6 of the second row takes U sample 1 * 3 + 3
        // = 6, the seventh byte.
        s.u.resize(static_cast<size_t>(uStride) * (height / 2) + 1);
        s.v.resize(static_cast<size_t>(vStride) * (height / 2) + 1);
        for (size_t i = 0; i < s.u.size(); ++i) s.u[i] = static_cast<uint8_t>(i * 11 + 3);
        for (size_t i = 0; i < s.v.size(); ++i) s.v[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    s.frame.fourcc = c.fourcc;
    s.frame.width = c.width;
    s.frame.height = c.height;
    s.frame.planes[0] = s.y.data();
    s.frame.planes[1] = s.u.data();
    // NV12 has no third plane, so its pointer is null. The refused YV12 case takes the I420 branch
    // above and does carry three planes, so what is wrong with it is its fourcc, not a missing
    // plane.
    s.frame.planes[2] = s.v.empty() ? nullptr : s.v.data();
    s.frame.strides[0] = c.strides[0];
    s.frame.strides[1] = c.strides[1];
    s.frame.strides[2] = c.strides[2];
    return s;
}

// The NV12 picture the copy must produce, row by row.
void expectNv12(const CopyCase& c, const SourceFrame& s, const HwSimNvencInputView& view) {
    // Computes the expected rows from the source independently of the session's code. A stride of
    // 0 means tightly packed: the width for luma and for NV12 chroma, half the luma stride for
    // I420 chroma. Only accepted cases get here, so no stride is negative.
    const int lumaStride = c.strides[0] ? c.strides[0] : c.width;
    // An ASSERT leaves this helper at the first wrong sample, so a shifted picture gives one
    // message with its row and column instead of one for every sample.
    for (int r = 0; r < c.height; ++r)
        for (int x = 0; x < c.width; ++x)
            ASSERT_EQ(view.luma[static_cast<size_t>(r) * view.pitch + x], s.y[static_cast<size_t>(r) * lumaStride + x])
                << c.name << " luma row " << r << " column " << x;
    // The division rounds down, so a height of 5 has 2 chroma rows and a height of 1 has none, in
    // which case nothing of the chroma plane is compared.
    for (int r = 0; r < c.height / 2; ++r) {
        const uint8_t* row = view.chroma + static_cast<size_t>(r) * view.pitch;
        // The bound is the luma width even when it is odd. With width 7 the last column, 6, holds
        // U sample 3 and has no V partner, because a row written as whole pairs would need an
        // eighth byte.
        for (int x = 0; x < c.width; ++x) {
            uint8_t expected;
            if (c.fourcc == HW_FOURCC_NV12) {
                const int uvStride = c.strides[1] ? c.strides[1] : c.width;
                expected = s.u[static_cast<size_t>(r) * uvStride + x];
            } else {
                // U and V have separate strides. With strides {16, 12, 10} the second chroma row
                // starts at byte 12 of U but at byte 10 of V, so using one stride for both planes
                // would fail here.
                const int uStride = c.strides[1] ? c.strides[1] : lumaStride / 2;
                const int vStride = c.strides[2] ? c.strides[2] : lumaStride / 2;
                // NV12 puts U on even columns and V on odd ones: column 4 is U sample 2 and column
                // 5 is V sample 2.
                expected = (x % 2 == 0) ? s.u[static_cast<size_t>(r) * uStride + x / 2]
                                        : s.v[static_cast<size_t>(r) * vStride + x / 2];
            }
            ASSERT_EQ(row[x], expected) << c.name << " chroma row " << r << " column " << x;
        }
    }
}

// Runs the cases through one session, each with its own input buffer. An accepted frame must
// arrive as the right NV12 picture without touching the guards; a refused one must leave lock
// count and buffer contents alone. The table has cases on both sides of the limits, such as a
// chroma stride of exactly half the width against one less.
TEST_F(StandIns, CopyRawFrameTable) {
    const CopyCase cases[] = {
        {"I420 4x2 stride 0", HW_FOURCC_I420, 4, 2, {0, 0}, 4, 2, 0, true},
        {"I420 strided", HW_FOURCC_I420, 16, 8, {24, 0}, 16, 8, 0, true},
        {"I420 odd height copies height/2 chroma rows", HW_FOURCC_I420, 8, 5, {0, 0}, 8, 6, 0, true},
        {"I420 odd width", HW_FOURCC_I420, 7, 4, {0, 0}, 7, 4, 0, true},
        {"I420 smaller than the buffer", HW_FOURCC_I420, 8, 4, {0, 0}, 16, 8, 0, true},
        {"I420 fixed pitch", HW_FOURCC_I420, 10, 6, {12, 0}, 10, 6, 16, true},
        {"NV12 stride 0 for both planes", HW_FOURCC_NV12, 8, 4, {0, 0}, 8, 4, 0, true},
        {"NV12 strided", HW_FOURCC_NV12, 8, 4, {10, 12}, 8, 4, 0, true},
        {"NV12 height 1 copies no chroma", HW_FOURCC_NV12, 8, 1, {0, 0}, 8, 2, 0, true},
        {"NV12 fixed pitch equal to the width", HW_FOURCC_NV12, 64, 4, {0, 0}, 64, 4, 64, true},
        {"I420 odd width at a pitch equal to the width", HW_FOURCC_I420, 7, 4, {0, 0}, 7, 4, 0, true, 1},
        {"NV12 odd size at a pitch equal to the width", HW_FOURCC_NV12, 9, 5, {0, 0}, 9, 5, 0, true, 1},
        {"wider than the buffer", HW_FOURCC_I420, 17, 8, {0, 0}, 16, 8, 0, false},
        {"taller than the buffer", HW_FOURCC_NV12, 16, 10, {0, 0}, 16, 8, 0, false},
        {"zero width", HW_FOURCC_I420, 0, 8, {0, 0}, 16, 8, 0, false},
        {"negative height", HW_FOURCC_NV12, 16, -2, {0, 0}, 16, 8, 0, false},
        {"negative stride", HW_FOURCC_NV12, 16, 8, {-16, 0}, 16, 8, 0, false},
        {"YV12 refused", 0x32315659u, 16, 8, {0, 0}, 16, 8, 0, false},
        {"I420 padded luma, tight chroma", HW_FOURCC_I420, 16, 8, {24, 8, 8}, 16, 8, 0, true},
        {"I420 chroma strides of their own", HW_FOURCC_I420, 16, 8, {16, 12, 10}, 16, 8, 0, true},
        {"I420 odd width, tight chroma", HW_FOURCC_I420, 7, 4, {9, 4, 4}, 7, 4, 0, true},
        {"luma stride below the width", HW_FOURCC_I420, 16, 8, {8, 0, 0}, 16, 8, 0, false},
        {"NV12 luma stride below the width", HW_FOURCC_NV12, 16, 8, {15, 16}, 16, 8, 0, false},
        {"NV12 chroma stride below the width", HW_FOURCC_NV12, 16, 8, {16, 8}, 16, 8, 0, false},
        {"I420 U stride below half the width", HW_FOURCC_I420, 16, 8, {16, 7, 8}, 16, 8, 0, false},
        {"I420 V stride below half the width", HW_FOURCC_I420, 7, 4, {8, 4, 3}, 7, 4, 0, false},
        {"I420 negative chroma stride", HW_FOURCC_I420, 16, 8, {16, -8, 8}, 16, 8, 0, false},
    };
    HwVideoEncoder_nvidia* encoder = createEncoder();
    ASSERT_NE(encoder, nullptr);
    HwVideoEncoder_nvidia_base_private* session = encoder->session();
    openSession(session, 64, 64);
    for (const CopyCase& c : cases) {
        // Set before the buffer is created, so that the buffer is laid out with this case's pitch.
        // With a fixed pitch of 0 the width is rounded up to the alignment: a width of 7 gives 64
        // by default and 7 at alignment 1.
        nvencSim().setInputPitch(c.fixedPitch, c.alignment);
        NV_ENC_INPUT_PTR input = nullptr;
        ASSERT_TRUE(session->createInputBuffer(c.bufferWidth, c.bufferHeight, &input)) << c.name;
        HwSimNvencInputView before{};
        ASSERT_EQ(nvencSim().inputView(input, &before), 0);
        // An NV12 buffer has half as many chroma rows as luma rows, at the same pitch. A 16x8
        // buffer at pitch 64 takes 64 * (8 + 4) = 768 bytes, padding included, so a stray write
        // into the padding of a refused case is noticed too.
        const size_t bufferBytes = static_cast<size_t>(before.pitch) * (c.bufferHeight + c.bufferHeight / 2);
        // A real copy of the bytes is needed, since the view only points into the buffer that
        // copyRawFrame may change.
        const std::vector<uint8_t> original(before.luma, before.luma + bufferBytes);
        // The counter runs on over the whole table, so only the difference made by this case means
        // something.
        const int locksBefore = nvencSim().callCount("nvEncLockInputBuffer");

        SourceFrame source = makeSource(c);
        EXPECT_EQ(session->copyRawFrame(&source.frame, input), c.accepted) << c.name;

        HwSimNvencInputView view{};
        ASSERT_EQ(nvencSim().inputView(input, &view), 0);
        // Intact guards show that nothing was written outside the buffer. The next check shows
        // that the lock was given back, whether the copy succeeded or was refused.
        EXPECT_TRUE(view.guardsIntact) << c.name;
        EXPECT_FALSE(view.locked) << c.name;
        if (c.accepted) {
            expectNv12(c, source, view);
        } else {
            // Refused before the lock: the buffer is as it was.
            EXPECT_EQ(nvencSim().callCount("nvEncLockInputBuffer"), locksBefore) << c.name;
            EXPECT_EQ(std::vector<uint8_t>(view.luma, view.luma + bufferBytes), original) << c.name;
        }
        session->destroyInputBuffer(input);
    }
    // After this call the facade no longer has a session, so the session pointer held by this test
    // must not be used again. release() is still needed to give up the facade itself.
    EXPECT_TRUE(encoder->endEncode());
    encoder->release();
}

// Checks the interleaving against bytes written out by hand rather than computed. The strides
// remain 0 from the brace initialisation, so luma rows are 4 bytes apart and each chroma plane has
// a single row of 2 bytes. U {0x10, 0x11} and V {0x20, 0x21} must come out as 0x10, 0x20, 0x11,
// 0x21.
TEST_F(StandIns, CopyRawFrameFourByTwoExample) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    HwVideoEncoder_nvidia_base_private* session = encoder->session();
    openSession(session, 64, 64);
    NV_ENC_INPUT_PTR input = nullptr;
    ASSERT_TRUE(session->createInputBuffer(4, 2, &input));
    uint8_t y[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t u[2] = {0x10, 0x11};
    uint8_t v[2] = {0x20, 0x21};
    HwRawFrame frame{};
    frame.fourcc = HW_FOURCC_I420;
    frame.width = 4;
    frame.height = 2;
    frame.planes[0] = y;
    frame.planes[1] = u;
    frame.planes[2] = v;
    ASSERT_TRUE(session->copyRawFrame(&frame, input));
    HwSimNvencInputView view{};
    ASSERT_EQ(nvencSim().inputView(input, &view), 0);
    EXPECT_EQ(std::vector<uint8_t>(view.luma, view.luma + 4), std::vector<uint8_t>({1, 2, 3, 4}));
    EXPECT_EQ(std::vector<uint8_t>(view.luma + view.pitch, view.luma + view.pitch + 4),
              std::vector<uint8_t>({5, 6, 7, 8}));
    EXPECT_EQ(std::vector<uint8_t>(view.chroma, view.chroma + 4), std::vector<uint8_t>({0x10, 0x20, 0x11, 0x21}));
    // A null chroma plane is refused without locking.
    frame.planes[2] = nullptr;
    EXPECT_FALSE(session->copyRawFrame(&frame, input));
    // A lock that fails copies nothing.
    frame.planes[2] = v;
    // The number counts calls from this point on: one lock has already succeeded in this test, and
    // it is the next one that fails.
    nvencSim().failCall("nvEncLockInputBuffer", 1, NV_ENC_ERR_LOCK_BUSY);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(session->copyRawFrame(&frame, input));
    // The comparison is exact: the message starts with a newline and has none at its end.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n unable to lock buffer");
    encoder->endEncode();
    encoder->release();
}

// The stand-in always reports a pitch; this lock reports 0 in its place.
PNVENCLOCKINPUTBUFFER g_realLockInput = nullptr;
NVENCSTATUS NVENCAPI lockReportingPitchZero(void* encoder, NV_ENC_LOCK_INPUT_BUFFER* params) {
    const NVENCSTATUS status = g_realLockInput(encoder, params);
    params->pitch = 0;
    return status;
}

// When the lock reports a pitch of 0, rows must be written at the frame's width. The buffer really
// is packed at 12 bytes and the source has a luma stride of 16, so a copy that took the source
// stride as the pitch would put the second row 4 bytes too far.
TEST_F(StandIns, LockedPitchZeroMeansTheFrameWidthForBothFormats) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    HwVideoEncoder_nvidia_base_private* session = encoder->session();
    openSession(session, 64, 64);
    nvencSim().setInputPitch(0, 1);  // rows really are packed at the width
    g_realLockInput = session->m_nvencApi->nvEncLockInputBuffer;
    session->m_nvencApi->nvEncLockInputBuffer = lockReportingPitchZero;
    const CopyCase cases[] = {
        {"I420 pitch 0", HW_FOURCC_I420, 12, 4, {16, 0}, 12, 4, 0, true, 1},
        {"NV12 pitch 0", HW_FOURCC_NV12, 12, 4, {16, 14}, 12, 4, 0, true, 1},
    };
    for (const CopyCase& c : cases) {
        NV_ENC_INPUT_PTR input = nullptr;
        ASSERT_TRUE(session->createInputBuffer(c.bufferWidth, c.bufferHeight, &input));
        SourceFrame source = makeSource(c);
        EXPECT_TRUE(session->copyRawFrame(&source.frame, input)) << c.name;
        HwSimNvencInputView view{};
        ASSERT_EQ(nvencSim().inputView(input, &view), 0);
        ASSERT_EQ(view.pitch, 12u);
        EXPECT_TRUE(view.guardsIntact) << c.name;
        expectNv12(c, source, view);
        session->destroyInputBuffer(input);
    }
    session->m_nvencApi->nvEncLockInputBuffer = g_realLockInput;
    encoder->endEncode();
    encoder->release();
}

// ---------------------------------------------------------------------------
// Reset and buffer pairs
// ---------------------------------------------------------------------------

TEST_F(StandIns, ResetDestroysQueuedPairsBeforeTheSession) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    HwVideoEncoder_nvidia_base_private* session = encoder->session();
    openSession(session, 64, 64);
    // createBuffers takes the picture size from the session's configuration. No setConfig was
    // called here, so the size is filled in by hand.
    session->m_config.width = 64;
    session->m_config.height = 64;
    ASSERT_TRUE(session->createBuffers(3));
    EXPECT_EQ(nvencSim().liveCounts().inputBuffers, 3);
    EXPECT_EQ(nvencSim().liveCounts().bitstreamBuffers, 3);
    // One pair pending, one waiting, one free.
    session->m_pending.push_back(BufferPair{session->popFreeInput(), session->popFreeBitstream()});
    session->m_waiting.push_back(BufferPair{session->popFreeInput(), session->popFreeBitstream()});
    // These two get values other than their initial ones, so that the checks after the reset prove
    // they were cleared and not merely never set.
    session->m_lastError = HW_NVENC_ENCODE_FAILED;
    session->m_spsSize = 4;

    EXPECT_TRUE(session->reset());
    EXPECT_EQ(session->m_hEncoder, nullptr);
    EXPECT_TRUE(session->m_pending.empty());
    EXPECT_TRUE(session->m_waiting.empty());
    EXPECT_TRUE(session->m_freeInputs.empty());
    EXPECT_EQ(session->m_lastError, HW_NVENC_NO_ERROR);
    EXPECT_EQ(session->m_spsSize, 0u);
    EXPECT_EQ(session->liveBufferCount(), 0u);
    const HwSimNvencLive live = nvencSim().liveCounts();
    EXPECT_EQ(live.inputBuffers, 0);
    EXPECT_EQ(live.bitstreamBuffers, 0);
    EXPECT_EQ(live.sessions, 0);
    EXPECT_EQ(live.freedWithEncoder, 0);  // nothing was left for the session's destruction

    // A second reset has nothing left to do.
    const int calls = nvencSim().callCount(nullptr);
    EXPECT_TRUE(session->reset());
    // A null name gives the count over all entries, so an unchanged number means that the second
    // reset made no driver call at all.
    EXPECT_EQ(nvencSim().callCount(nullptr), calls);
    encoder->release();
}

// A failure part way through must leave neither live buffers nor entries in the free lists. The
// same session is used for three attempts, which also shows that a failed attempt does not stop
// the next from getting as far as its own failure.
TEST_F(StandIns, CreateBuffersFailureDestroysEveryFreeBuffer) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    HwVideoEncoder_nvidia_base_private* session = encoder->session();
    openSession(session, 64, 64);
    session->m_config.width = 48;
    session->m_config.height = 32;
    // A leftover timestamp from an earlier run. createBuffers(0) succeeds without making a pair
    // and must still clear this list.
    session->m_timestamps.push_back(TimestampEntry{1, 2});
    EXPECT_TRUE(session->createBuffers(0));
    EXPECT_TRUE(session->m_timestamps.empty());

    // The second bitstream buffer fails, when the first pair is complete and the second already
    // has its input buffer. All three have to be destroyed. The status is printed as a number:
    // NV_ENC_ERR_OUT_OF_MEMORY appears as 10.
    nvencSim().failCall("nvEncCreateBitstreamBuffer", 2, NV_ENC_ERR_OUT_OF_MEMORY);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(session->createBuffers(3));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "nvEncCreateBitstreamBuffer failed! status = 10\n");
    EXPECT_EQ(nvencSim().liveCounts().inputBuffers, 0);
    EXPECT_EQ(nvencSim().liveCounts().bitstreamBuffers, 0);
    EXPECT_TRUE(session->m_freeInputs.empty());
    EXPECT_TRUE(session->m_freeBitstreams.empty());

    nvencSim().failCall("nvEncCreateInputBuffer", 1, NV_ENC_ERR_INVALID_PARAM);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(session->createBuffers(1));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "nvEncCreateInputBuffer failed! status=8, size=48x32\n");
    encoder->release();
}

// Drivers that answer success without creating anything.
NVENCSTATUS NVENCAPI createInputWithoutHandle(void*, NV_ENC_CREATE_INPUT_BUFFER* params) {
    params->inputBuffer = nullptr;
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI createBitstreamWithoutHandle(void*, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
    params->bitstreamBuffer = nullptr;
    return NV_ENC_SUCCESS;
}

// A success status alone is not enough: a null handle must count as a failed creation. The driver
// functions here answer NV_ENC_SUCCESS, so the status 6 in the messages is supplied by the session
// and not by the driver.
TEST_F(StandIns, BufferCreationWithoutAHandleFails) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    HwVideoEncoder_nvidia_base_private* session = encoder->session();
    openSession(session, 64, 64);
    session->m_config.width = 32;
    session->m_config.height = 16;
    // Both original entries are kept so that each half of the test can replace just one of them
    // and leave the other working.
    const PNVENCCREATEINPUTBUFFER createInput = session->m_nvencApi->nvEncCreateInputBuffer;
    const PNVENCCREATEBITSTREAMBUFFER createBitstream = session->m_nvencApi->nvEncCreateBitstreamBuffer;

    session->m_nvencApi->nvEncCreateInputBuffer = createInputWithoutHandle;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(session->createBuffers(2));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "nvEncCreateInputBuffer failed! status=6, size=32x16\n");
    EXPECT_EQ(session->liveBufferCount(), 0u);
    EXPECT_TRUE(session->m_freeInputs.empty());

    session->m_nvencApi->nvEncCreateInputBuffer = createInput;
    session->m_nvencApi->nvEncCreateBitstreamBuffer = createBitstreamWithoutHandle;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(session->createBuffers(2));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "nvEncCreateBitstreamBuffer failed! status = 6\n");
    // The input buffer of the failing pair was destroyed with the others.
    EXPECT_EQ(session->liveBufferCount(), 0u);
    EXPECT_EQ(nvencSim().liveCounts().inputBuffers, 0);
    EXPECT_TRUE(session->m_freeBitstreams.empty());

    session->m_nvencApi->nvEncCreateBitstreamBuffer = createBitstream;
    encoder->release();
}

// ---------------------------------------------------------------------------
// Bitstream read-out
// ---------------------------------------------------------------------------

class ReadOut : public StandIns {
protected:
    void SetUp() override {
        StandIns::SetUp();
        encoder = createEncoder();
        ASSERT_NE(encoder, nullptr);
        session = encoder->session();
        openSession(session, 64, 64);
        session->m_config.width = 64;
        session->m_config.height = 64;
        ASSERT_TRUE(session->createBuffers(1));
        // The buffers are read from the front of the free lists and not popped, so the session
        // still owns them and destroys them in its teardown. Popping them would leave them to the
        // test.
        pair = BufferPair{session->m_freeInputs.front(), session->m_freeBitstreams.front()};
    }
    // The encoder is released before the base check, which expects nothing to be alive. The
    // pointer is null when SetUp stopped before an encoder existed.
    void TearDown() override {
        if (encoder) encoder->release();
        StandIns::TearDown();
    }
    // Submits one picture straight to the driver.
    void submit(uint32_t pts, uint32_t frameIdx) {
        // The time stamp and index given here come back with the lock and end up in the record's
        // pts and frameIndex. Every submission uses the same pair, so a picture has to be read
        // before the next one is submitted or its output is lost.
        NV_ENC_PIC_PARAMS params;
        std::memset(&params, 0, sizeof(params));
        params.version = NV_ENC_PIC_PARAMS_VER;
        params.inputWidth = 64;
        params.inputHeight = 64;
        params.frameIdx = frameIdx;
        params.inputTimeStamp = pts;
        params.inputBuffer = pair.input;
        params.outputBitstream = pair.bitstream;
        params.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
        params.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
        ASSERT_EQ(session->m_nvencApi->nvEncEncodePicture(session->m_hEncoder, &params), NV_ENC_SUCCESS);
        // The picture is the session's own: its teardown owes the driver a
        // flush, as after any picture the session submits itself.
        dynamic_cast<nvenc::HwVideoEncoder_nvidia_version_private*>(session)->m_flushOwed = true;
    }
    // The bitstream the driver wrote, as the lock reports it.
    std::vector<uint8_t> driverBytes() {
        uint32_t size = 0, pts = 0, qp = 0, idx = 0;
        int32_t type = 0;
        // The pointer is good only while the lock is held, so the bytes are copied first and then
        // the lock is given back. Locking does not use up the picture: readBitstream can lock it
        // again and gets the same bytes, which the tests compare with these.
        auto* data = static_cast<const uint8_t*>(session->lockBitstream(pair.bitstream, &size, &pts, &qp, &idx, &type));
        EXPECT_NE(data, nullptr);
        std::vector<uint8_t> bytes(data, data + size);
        session->unlockBitstream(pair.bitstream);
        return bytes;
    }

    HwVideoEncoder_nvidia* encoder = nullptr;
    HwVideoEncoder_nvidia_base_private* session = nullptr;
    BufferPair pair{};
};

// The record's fields come from the driver's lock, except dts: it is set to 123 beforehand and
// must still be 123, which shows that readBitstream leaves that field to its caller. Reading this
// first picture, an IDR, also ends the need for headers.
TEST_F(ReadOut, CopiesTheAccessUnitAsItStandsWithoutLengthPrefixing) {
    submit(40, 7);
    const std::vector<uint8_t> bytes = driverBytes();
    HwEncodedOutputFrame record{};
    record.dts = 123;
    ASSERT_TRUE(session->readBitstream(&record, pair.bitstream));
    ASSERT_NE(record.data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(record.data, record.data + record.size), bytes);
    EXPECT_EQ(record.pts, 40u);
    EXPECT_EQ(record.frameIndex, 7);
    EXPECT_EQ(record.avgQp, 28);
    EXPECT_EQ(record.dts, 123u);
    EXPECT_FALSE(session->m_needHeaders);
    EXPECT_EQ(nvencSim().liveCounts().lockedBitstreams, 0);
    session->releaseOutputBuffer(&record);
}

TEST_F(ReadOut, LengthPrefixedOutputReplacesEveryStartCode) {
    session->m_config.lengthPrefixed = 1;
    submit(1, 0);
    const std::vector<uint8_t> bytes = driverBytes();
    // The spare bytes leave room for growth, because a 3-byte start code becomes a 4-byte length.
    // The expectation comes from the same conversion function, so this test shows that
    // readBitstream applies it to the whole unit; the byte check at the end is independent of it.
    std::vector<uint8_t> expected(bytes.size() + 64);
    const int32_t n = nvenc::toLengthPrefixed(expected.data(), expected.size(), bytes.data(),
                                              static_cast<int32_t>(bytes.size()));
    ASSERT_GT(n, 0);
    expected.resize(static_cast<size_t>(n));
    HwEncodedOutputFrame record{};
    ASSERT_TRUE(session->readBitstream(&record, pair.bitstream));
    EXPECT_EQ(std::vector<uint8_t>(record.data, record.data + record.size), expected);
    // The stand-in's IDR access unit: SPS, PPS, IDR slice behind 4-byte codes.
    EXPECT_EQ(record.data[4], 0x67);
    session->releaseOutputBuffer(&record);
}

// A driver that reports more bytes than the bitstream buffer holds.
NVENCSTATUS NVENCAPI lockReportingTooMuch(void*, NV_ENC_LOCK_BITSTREAM* params) {
    // The array is static because the pointer is used after this function has returned. It holds
    // only 16 bytes although the size reported is far larger, so the size must be refused before
    // anything is copied.
    static uint8_t bytes[16] = {0, 0, 0, 1, 0x65, 0x88};
    params->bitstreamBufferPtr = bytes;
    params->bitstreamSizeInBytes = nvenc::kBitstreamBufferSize + 1;
    params->frameAvgQP = 30;
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI unlockNothing(void*, NV_ENC_OUTPUT_PTR) { return NV_ENC_SUCCESS; }

// The size reported is one byte over the limit, the smallest that must fail. The record has to
// stay empty and the need for headers has to remain, so that a later picture can still supply
// them.
TEST_F(ReadOut, RefusesASizeLargerThanTheBitstreamBuffer) {
    const PNVENCLOCKBITSTREAM lock = session->m_nvencApi->nvEncLockBitstream;
    const PNVENCUNLOCKBITSTREAM unlock = session->m_nvencApi->nvEncUnlockBitstream;
    session->m_nvencApi->nvEncLockBitstream = lockReportingTooMuch;
    session->m_nvencApi->nvEncUnlockBitstream = unlockNothing;
    HwEncodedOutputFrame record{};
    platform::testing::CapturedLog log;
    EXPECT_FALSE(session->readBitstream(&record, pair.bitstream));
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(record.size, 0u);
    EXPECT_TRUE(session->m_needHeaders);  // nothing was parsed
    EXPECT_THAT(log.text(), HasSubstr("exceeds its buffer"));
    session->m_nvencApi->nvEncLockBitstream = lock;
    session->m_nvencApi->nvEncUnlockBitstream = unlock;
}

// A driver whose access unit is made of many tiny NAL units behind 3-byte
// start codes: its length-prefixed form grows by a quarter.
std::vector<uint8_t>& tinyUnits() {
    static std::vector<uint8_t> bytes;
    if (bytes.empty()) {
        // Each unit is a 3-byte start code and one payload byte. With a 4-byte length in place of
        // the code it takes 5 bytes instead of 4, so 65536 units grow from 262144 to 327680 bytes.
        for (int i = 0; i < 65536; ++i) bytes.insert(bytes.end(), {0, 0, 1, 0x41});
    }
    return bytes;
}
NVENCSTATUS NVENCAPI lockReportingTinyUnits(void*, NV_ENC_LOCK_BITSTREAM* params) {
    params->bitstreamBufferPtr = tinyUnits().data();
    params->bitstreamSizeInBytes = static_cast<uint32_t>(tinyUnits().size());
    return NV_ENC_SUCCESS;
}

TEST_F(ReadOut, LengthPrefixedGrowthBeyondTheMarginStillFitsThePoolBuffer) {
    // 256 KiB in, 320 KiB out: more than the 32 KiB margin, well inside a
    // pool buffer.
    session->m_config.lengthPrefixed = 1;
    // These units contain no parameter sets, so the session is told that it does not need any
    // headers from them.
    session->m_needHeaders = false;
    const PNVENCLOCKBITSTREAM lock = session->m_nvencApi->nvEncLockBitstream;
    const PNVENCUNLOCKBITSTREAM unlock = session->m_nvencApi->nvEncUnlockBitstream;
    session->m_nvencApi->nvEncLockBitstream = lockReportingTinyUnits;
    session->m_nvencApi->nvEncUnlockBitstream = unlockNothing;
    HwEncodedOutputFrame record{};
    // The result is kept and the driver entries are put back before the first ASSERT. An assertion
    // that failed earlier would leave the test at once, and TearDown would then run with the
    // replaced functions.
    const bool read = session->readBitstream(&record, pair.bitstream);
    session->m_nvencApi->nvEncLockBitstream = lock;
    session->m_nvencApi->nvEncUnlockBitstream = unlock;
    ASSERT_TRUE(read);
    const size_t units = tinyUnits().size() / 4;
    ASSERT_EQ(record.size, units * 5);
    // Looks at every 4099th unit, 16 in all, instead of all 65536. Each must be the big-endian
    // length 1 followed by 0x41. The length of 5 is given to memcmp explicitly because the literal
    // contains zero bytes.
    for (size_t i = 0; i < units; i += 4099)
        ASSERT_EQ(std::memcmp(record.data + i * 5, "\0\0\0\x01\x41", 5), 0) << "unit " << i;
    session->releaseOutputBuffer(&record);
}

TEST_F(ReadOut, ALockFailureWritesOnlyTheQp) {
    submit(5, 1);
    nvencSim().failCall("nvEncLockBitstream", 1, NV_ENC_ERR_LOCK_BUSY);
    HwEncodedOutputFrame record;
    // A fill pattern shows which fields are written. avgQp must become 0, while size and pts must
    // still read 0x33333333, four untouched bytes of 0x33.
    std::memset(&record, 0x33, sizeof(record));
    EXPECT_FALSE(session->readBitstream(&record, pair.bitstream));
    EXPECT_EQ(record.avgQp, 0);
    EXPECT_EQ(record.size, 0x33333333u);
    EXPECT_EQ(record.pts, 0x33333333u);
}

TEST_F(ReadOut, WithoutAnOutputBufferTheRecordGetsItsFieldsButNoData) {
    submit(12, 3);
    // Both sources of an output buffer are closed: the pool is emptied, and the hook then refuses
    // the allocation that would replace a buffer.
    session->m_outputPool.clear();
    platform::testing::setAllocationHook([](size_t, uint64_t) { return false; });
    HwEncodedOutputFrame record;
    std::memset(&record, 0, sizeof(record));
    // Marks for the two kinds of field: size must keep its 77 because no data was delivered, while
    // frameType must change from -1 because the picture's description is still filled in.
    record.size = 77;
    record.frameType = -1;
    const bool read = session->readBitstream(&record, pair.bitstream);
    // The hook is taken out before any check, so that neither a failing expectation nor the
    // teardown runs with allocations refused.
    platform::testing::setAllocationHook({});
    EXPECT_FALSE(read);
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(record.size, 77u);  // the caller's
    EXPECT_EQ(record.frameType, HW_FRAME_IDR);
    EXPECT_EQ(record.pts, 12u);
    EXPECT_EQ(record.frameIndex, 3);
    EXPECT_EQ(record.avgQp, 28);
    // The headers are picked up even though the data could not be handed over, and the bitstream
    // must be unlocked on this path as well.
    EXPECT_FALSE(session->m_needHeaders);
    EXPECT_EQ(nvencSim().liveCounts().lockedBitstreams, 0);
}

TEST_F(ReadOut, LocksGrantedWithoutAnAddressFailCleanly) {
    // The driver answers success with a null pointer and holds no lock: the
    // copy and the read-out fail without touching or unlocking anything.
    std::vector<uint8_t> y(64 * 64, 0x10), u(32 * 32, 0x80), v(32 * 32, 0x80);
    HwRawFrame frame{};
    frame.fourcc = HW_FOURCC_I420;
    frame.width = 64;
    frame.height = 64;
    frame.planes[0] = y.data();
    frame.planes[1] = u.data();
    frame.planes[2] = v.data();
    // Only one lock is answered this way. The same holds for the bitstream lock further down,
    // which is why the last read of this test can succeed.
    nvencSim().lockNull("nvEncLockInputBuffer", 1);
    EXPECT_FALSE(session->copyRawFrame(&frame, pair.input));
    EXPECT_EQ(nvencSim().callCount("nvEncUnlockInputBuffer"), 0);

    submit(6, 2);
    nvencSim().lockNull("nvEncLockBitstream", 1);
    HwEncodedOutputFrame record{};
    EXPECT_FALSE(session->readBitstream(&record, pair.bitstream));
    EXPECT_EQ(record.data, nullptr);
    EXPECT_TRUE(session->m_needHeaders);  // nothing was parsed
    EXPECT_EQ(nvencSim().callCount("nvEncUnlockBitstream"), 0);
    const HwSimNvencLive live = nvencSim().liveCounts();
    EXPECT_EQ(live.lockedInputs + live.lockedBitstreams, 0);
    // The picture is still there to be read.
    ASSERT_TRUE(session->readBitstream(&record, pair.bitstream));
    session->releaseOutputBuffer(&record);
}

TEST_F(ReadOut, LockRecordsTheLongTermIndexInTheHistory) {
    session->m_history.push_back(RefHistoryEntry{1, 9, 0, -1});
    session->m_history.push_back(RefHistoryEntry{2, 10, 0, -1});
    // Arranged before the submission, since it decides what the driver reports for picture 0:
    // long-term index 5. The picture submitted next has time stamp 9 and index 1 and so belongs to
    // the first history entry; the second must keep its -1.
    nvencSim().setPictureAnswer(0, -1, -1, 5);
    submit(9, 1);
    HwEncodedOutputFrame record{};
    ASSERT_TRUE(session->readBitstream(&record, pair.bitstream));
    EXPECT_EQ(session->m_history[0].ltrFrameIdx, 5);
    EXPECT_EQ(session->m_history[1].ltrFrameIdx, -1);
    session->releaseOutputBuffer(&record);
}

TEST_F(ReadOut, ResetFreesRecordsStillQueued) {
    submit(3, 0);
    HwEncodedOutputFrame record{};
    ASSERT_TRUE(session->readBitstream(&record, pair.bitstream));
    session->m_outputs.push_back(record);
    // The same record is queued twice, so both entries point to one output buffer. The queue then
    // still has an entry after the host has taken the first.
    session->m_outputs.push_back(record);
    // The facade hands out the oldest record whole.
    HwEncodedOutputFrame taken{};
    ASSERT_TRUE(encoder->getEncodedFrame(&taken));
    EXPECT_EQ(std::memcmp(&taken, &record, sizeof(record)), 0);
    EXPECT_EQ(session->m_outputs.size(), 1u);
    EXPECT_STREQ(encoder->getLastError(), "no error");
    // Without this, reset would give back a buffer that the host returns itself on the next line,
    // so one buffer would be released twice.
    session->m_outputs.front().data = nullptr;  // the same buffer: the host holds it now
    encoder->releaseOutputBuffer(&taken);
    submit(4, 1);
    ASSERT_TRUE(session->readBitstream(&record, pair.bitstream));
    session->m_outputs.push_back(record);
    // The queue now holds one record without data and one that owns a buffer nobody has taken. The
    // reset has to cope with the first and give back the buffer of the second.
    EXPECT_TRUE(session->reset());
    EXPECT_TRUE(session->m_outputs.empty());
    EXPECT_EQ(session->m_spsSize, 0u);
}

// ---------------------------------------------------------------------------
// Facade
// ---------------------------------------------------------------------------

TEST(ErrorTexts, EveryCodeHasItsText) {
    const char* const texts[] = {
        "no error",
        "initialize NVidia video encoder failed!",
        "encode queue full!",
        "encode failed!",
        "no more encoded frame!",
        "load library failed",
        "create session failed",
        "encode buffer pool empty!",
        "initialize buffer pool failed!",
    };
    // The position in the table is the code, so the order of the texts matters: code 6 must read
    // "create session failed". Inserting a text in the middle would shift all codes behind it.
    for (int32_t code = 0; code < 9; ++code) EXPECT_STREQ(HwNvEncErrorText(code), texts[code]) << code;
    // Tries one code below the table, the first one behind it and one far outside. Each falls back
    // to the text of code 0 instead of reading past the table.
    for (int32_t code : {-1, 9, 1000}) EXPECT_STREQ(HwNvEncErrorText(code), "no error") << code;
}

// Needs no fixture, because the family functions only build objects and bind nothing, as the null
// function table below confirms. The 0x40 family has a class for H.264 only, the 0x50 family for
// H.264 and HEVC, and a type that a family does not know gives a null pointer.
TEST(FamilySteps, EachFamilyBuildsItsClassesWithTheirCodec) {
    const GUID h264 = NV_ENC_CODEC_H264_GUID;
    const GUID hevc = NV_ENC_CODEC_HEVC_GUID;
    const struct {
        int generation;
        int type;
        const GUID* guid;  // null: no class
    } cases[] = {
        {0x40, HW_NVIDIA_H264, &h264}, {0x40, HW_NVIDIA_HEVC, nullptr}, {0x40, HW_INTEL_H264, nullptr},
        {0x50, HW_NVIDIA_H264, &h264}, {0x50, HW_NVIDIA_HEVC, &hevc},   {0x50, HW_INTEL_HEVC, nullptr},
        {0x50, 0, nullptr},
    };
    for (const auto& c : cases) {
        std::unique_ptr<HwVideoEncoder_nvidia_base_private> session =
            c.generation == 0x40 ? HwCreateNvVideoEncoder_prviate_ver40(c.type)
                                 : HwCreateNvVideoEncoder_prviate_ver50(c.type);
        // std::to_string writes decimal, so generation 0x40 appears as 64 in a failure message and
        // 0x50 as 80.
        const std::string what = std::to_string(c.generation) + " type " + std::to_string(c.type);
        if (!c.guid) {
            EXPECT_EQ(session, nullptr) << what;
            continue;
        }
        ASSERT_NE(session, nullptr) << what;
        EXPECT_EQ(std::memcmp(&session->m_encodeGuid, c.guid, sizeof(GUID)), 0) << what;
        // Built, nothing bound; the leaf's initialisation record carries its version.
        EXPECT_EQ(session->m_nvencApi, nullptr) << what;
        EXPECT_TRUE(session->m_needHeaders) << what;
        EXPECT_EQ(session->m_outputPool.buffers.size(), HwOutputBufferPool::kInitialCount) << what;
        const NV_ENC_INITIALIZE_PARAMS* init = nullptr;
        // The initialisation record is a member of each leaf class and not of a common base, so
        // the leaf has to be found first. Two of them have the same name in different namespaces;
        // they are unrelated types, so only the right cast succeeds.
        if (auto* leaf = dynamic_cast<NvEncodeAPI_Ver40::HwVideoEncoder_nvidia_h264_private*>(session.get()))
            init = &leaf->m_initParams;
        else if (auto* leaf50 = dynamic_cast<NvEncodeAPI_Ver50::HwVideoEncoder_nvidia_h264_private*>(session.get()))
            init = &leaf50->m_initParams;
        else if (auto* hevcLeaf = dynamic_cast<NvEncodeAPI_Ver50::HwVideoEncoder_nvidia_hevc_private*>(session.get()))
            init = &hevcLeaf->m_initParams;
        ASSERT_NE(init, nullptr) << what;
        EXPECT_EQ(init->version, 0xF1050009u) << what;
        // Compares two truth values: the object must be the 0x40 leaf exactly when that generation
        // was asked for. This also catches a 0x50 function that builds a class of the older
        // family.
        EXPECT_EQ(c.generation == 0x40,
                  dynamic_cast<NvEncodeAPI_Ver40::HwVideoEncoder_nvidia_h264_private*>(session.get()) != nullptr)
            << what;
    }
}

TEST_F(StandIns, GetLastErrorReadsAndClears) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    ASSERT_NE(encoder, nullptr);
    HwEncodedOutputFrame record;
    // An empty queue must leave the caller's record alone, which the byte comparison with the copy
    // taken below proves.
    std::memset(&record, 0x5A, sizeof(record));
    const HwEncodedOutputFrame before = record;
    EXPECT_FALSE(encoder->getEncodedFrame(&record));
    EXPECT_EQ(std::memcmp(&record, &before, sizeof(record)), 0);
    EXPECT_STREQ(encoder->getLastError(), "no more encoded frame!");
    // Reading the error clears it, so the second call finds nothing. A caller that needs the text
    // twice has to keep it.
    EXPECT_STREQ(encoder->getLastError(), "no error");
    // Codes outside the table read as "no error".
    encoder->session()->m_lastError = 42;
    EXPECT_STREQ(encoder->getLastError(), "no error");
    // The session's own getLastError is tried as well. It has to read and clear the same way as
    // the facade's.
    encoder->session()->m_lastError = HW_NVENC_BUFFER_POOL_INIT_FAILED;
    EXPECT_STREQ(encoder->session()->getLastError(), "initialize buffer pool failed!");
    EXPECT_STREQ(encoder->session()->getLastError(), "no error");
    EXPECT_FALSE(encoder->reservedQuery());
    encoder->release();
}

// createEncoder has already initialised the session, so the init called here is the second one. It
// must answer true and keep the existing context; a second context would replace the first, which
// nobody could then destroy.
TEST_F(StandIns, SecondInitKeepsTheSessionsOneContext) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    ASSERT_NE(encoder, nullptr);
    const CUcontext context = encoder->session()->m_cuContext;
    EXPECT_TRUE(encoder->init());
    EXPECT_EQ(encoder->session()->m_cuContext, context);
    EXPECT_EQ(cuda().callCount("cuCtxCreate_v2"), 1);
    EXPECT_EQ(liveContexts(), 1);
    // The release still tears the session down (TearDown finds nothing alive).
    encoder->release();
    EXPECT_EQ(cuda().callCount("cuCtxDestroy_v2"), 1);
}

TEST_F(StandIns, EndEncodeTwiceThenRelease) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(liveContexts(), 1);
    EXPECT_TRUE(encoder->endEncode());
    EXPECT_EQ(encoder->session(), nullptr);
    EXPECT_EQ(liveContexts(), 0);
    // The calls of both libraries are added up before the second endEncode. An equal sum
    // afterwards shows that it touched neither of them.
    const int calls = cuda().callCount(nullptr) + nvencSim().callCount(nullptr);
    EXPECT_TRUE(encoder->endEncode());
    EXPECT_EQ(cuda().callCount(nullptr) + nvencSim().callCount(nullptr), calls);
    // No session was ever opened, so none was destroyed.
    EXPECT_EQ(nvencSim().callCount("nvEncDestroyEncoder"), 0);
    encoder->release();
}

// A driver that refuses to end the session: endEncode answers false with a
// log line, and the session is not left open in the driver.
TEST_F(StandIns, FailedSessionDestructionMakesEndEncodeFalse) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    ASSERT_NE(encoder, nullptr);
    const HwVideoEncoderConfig config = smallConfig();
    ASSERT_TRUE(encoder->setConfig(&config));
    ASSERT_TRUE(encoder->beginEncode(true));
    // Armed after beginEncode, so it hits the destruction inside endEncode. That the session is
    // nevertheless gone from the driver is checked by TearDown, which counts live sessions.
    nvencSim().failCall("nvEncDestroyEncoder", 1, NV_ENC_ERR_GENERIC);
    platform::testing::CapturedLog log;
    EXPECT_FALSE(encoder->endEncode());
    EXPECT_NE(log.text().find("nvEncDestroyEncoder failed"), std::string::npos) << log.text();
    encoder->release();
}

// Once endEncode has dropped the session, each facade call must fail quietly: a false or 0 where
// there is a result, one log line naming the operation, and nothing on standard output. dumpCaps
// and releaseOutputBuffer have no result checked here, so the log is what covers them.
TEST_F(StandIns, CallsAfterEndEncodeFailWithALogLine) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    ASSERT_NE(encoder, nullptr);
    ASSERT_TRUE(encoder->endEncode());
    HwVideoEncoderConfig config{};
    HwRawFrame frame{};
    HwEncodedOutputFrame record{};
    unsigned char parameterSet[1024];
    platform::testing::CapturedLog log;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(encoder->init());
    encoder->dumpCaps();
    EXPECT_FALSE(encoder->setConfig(&config));
    EXPECT_EQ(encoder->getSps(parameterSet), 0u);
    EXPECT_EQ(encoder->getPps(parameterSet), 0u);
    EXPECT_EQ(encoder->getVps(parameterSet), 0u);
    EXPECT_FALSE(encoder->beginEncode(true));
    EXPECT_FALSE(encoder->reconfigure(64, 64, 100, 30, 0, 0));
    EXPECT_FALSE(encoder->restartEncode(true));
    EXPECT_FALSE(encoder->addRawFrame(&frame, 0, nullptr, 0, 0));
    EXPECT_FALSE(encoder->getEncodedFrame(&record));
    encoder->releaseOutputBuffer(&record);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    for (const char* operation : {"init", "dumpCaps", "setConfig", "getSps", "getPps", "getVps", "beginEncode",
                                  "reconfigure", "restartEncode", "addRawFrame", "getEncodedFrame",
                                  "releaseOutputBuffer"})
        EXPECT_TRUE(log.contains(std::string("HwVideoEncoder_nvidia::") + operation + ":")) << operation;
    EXPECT_STREQ(encoder->getLastError(), "no error");
    // The one context is the one made by createEncoder. The init attempted after endEncode must
    // not have created another.
    EXPECT_EQ(cuda().callCount("cuCtxCreate_v2"), 1);
    encoder->release();
}

TEST_F(StandIns, ReleaseWithoutEndEncodeAfterBeginEncode) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    ASSERT_NE(encoder, nullptr);
    const HwVideoEncoderConfig config = smallConfig();
    EXPECT_TRUE(encoder->setConfig(&config));
    // setConfig must take over the whole configuration, so the session's copy is compared byte by
    // byte with the caller's.
    EXPECT_EQ(std::memcmp(&encoder->session()->m_config, &config, sizeof(config)), 0);
    ASSERT_TRUE(encoder->beginEncode(true)) << encoder->getLastError();
    EXPECT_GT(nvencSim().liveCounts().inputBuffers, 0);
    encoder->release();
    // Zero means that the buffers were destroyed one by one before their session, and none was
    // left for the session's destruction to sweep up.
    EXPECT_EQ(nvencSim().liveCounts().freedWithEncoder, 0);
    EXPECT_EQ(cuda().callCount("cuCtxDestroy_v2"), 1);
}

TEST_F(StandIns, ReleaseWithoutEndEncodeDestroysTheContextFirst) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    ASSERT_NE(encoder, nullptr);
    HwVideoEncoder_nvidia_base_private* session = encoder->session();
    openSession(session, 64, 64);
    session->m_config.width = 64;
    session->m_config.height = 64;
    ASSERT_TRUE(session->createBuffers(2));
    EXPECT_EQ(nvencSim().liveCounts().inputBuffers, 2);
    encoder->release();
    // Buffers, session and context are gone; the context was destroyed while
    // the driver library was still bound (the call succeeded).
    EXPECT_EQ(nvencSim().liveCounts().freedWithEncoder, 0);
    EXPECT_EQ(cuda().callCount("cuCtxDestroy_v2"), 1);
    bool destroyed = false;
    // Looks through the recorded CUDA calls for the context's destruction and keeps its result.
    // The flag starts out false, so a destruction that never happened fails the check just like
    // one that returned an error.
    for (int i = 0; i < cuda().callLogSize(); ++i) {
        HwSimCudaCall call{};
        cuda().callLogEntry(i, &call);
        if (std::string(call.entry) == "cuCtxDestroy_v2") destroyed = call.result == CUDA_SUCCESS;
    }
    EXPECT_TRUE(destroyed);
}

TEST_F(StandIns, ContextLandsOnTheFirstEligibleDevice) {
    const HwSimCudaDevice devices[] = {CudaSimControl::device("Old", 2, 1), CudaSimControl::device("New", 5, 2)};
    // The device list must be in place before the encoder is created, because creation is when the
    // device is chosen. The first device, with capability 2.1, is to be passed over with a printed
    // line, and the context has to go to the second, with 5.2.
    cuda().setDevices(devices, 2);
    ::testing::internal::CaptureStdout();
    HwVideoEncoder_nvidia* encoder = createEncoder();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(encoder, nullptr);
    EXPECT_THAT(out, HasSubstr("init failed. name=Old, cuda capability ver=2.1\n"));
    // The two start values differ on purpose. If neither call were found in the log, equal values
    // would let the comparison below pass.
    CUdevice second = -1;
    CUdevice used = -2;
    for (int i = 0; i < cuda().callLogSize(); ++i) {
        HwSimCudaCall call{};
        cuda().callLogEntry(i, &call);
        const std::string entry = call.entry;
        // The integer argument is the device's position in the list, and call.device is the handle
        // returned for it. The context is created from the handle, so the handles are what has to
        // match.
        if (entry == "cuDeviceGet" && call.intArg == 1) second = call.device;
        if (entry == "cuCtxCreate_v2") used = call.device;
    }
    EXPECT_EQ(used, second);
    // The context was taken off the calling thread.
    EXPECT_EQ(cuda().contextStackDepth(), 0);
    auto* version = dynamic_cast<nvenc::HwVideoEncoder_nvidia_version_private*>(encoder->session());
    EXPECT_EQ(version->m_openParams.version, 0x71010009u);
    EXPECT_EQ(version->m_openParams.apiVersion, 0x01000009u);
    EXPECT_EQ(version->m_openParams.deviceType, NV_ENC_DEVICE_TYPE_CUDA);
    EXPECT_EQ(version->m_openParams.device, static_cast<void*>(encoder->session()->m_cuContext));
    encoder->release();
}

TEST_F(StandIns, FailedContextDestructionIsRetriedByTheNextRelease) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    HwVideoEncoder_nvidia_base_private* session = encoder->session();
    CUcontext context = session->m_cuContext;
    // Only the first destruction fails. The session must answer false and hold on to both the
    // context and the CUDA library, since without the library a later call could not destroy the
    // context.
    cuda().failCall("cuCtxDestroy_v2", 1, CUDA_ERROR_INVALID_CONTEXT);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(session->releaseResources());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              ">> encCuda.cudaContextDestroy(m_cuContext) - failed with error code 0xc9\n");
    // The NVENC side is released; the context and the CUDA library are kept.
    EXPECT_EQ(session->m_nvencApi, nullptr);
    EXPECT_EQ(session->m_cuContext, context);
    EXPECT_TRUE(session->encCuda.loaded());
    EXPECT_EQ(liveContexts(), 1);
    EXPECT_TRUE(session->releaseResources());
    EXPECT_EQ(session->m_cuContext, nullptr);
    EXPECT_FALSE(session->encCuda.loaded());
    // One failed attempt and one that worked. The release that follows has no context left to
    // destroy.
    EXPECT_EQ(cuda().callCount("cuCtxDestroy_v2"), 2);
    encoder->release();
}

// ---------------------------------------------------------------------------
// Capability dump
// ---------------------------------------------------------------------------

const char* const kDumpOrder[] = {
    "NV_ENC_CAPS_NUM_MAX_BFRAMES", "NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES", "NV_ENC_CAPS_SUPPORT_FIELD_ENCODING",
    "NV_ENC_CAPS_SUPPORT_MONOCHROME", "NV_ENC_CAPS_SUPPORT_FMO", "NV_ENC_CAPS_SUPPORT_QPELMV",
    "NV_ENC_CAPS_SUPPORT_BDIRECT_MODE", "NV_ENC_CAPS_SUPPORT_CABAC", "NV_ENC_CAPS_SUPPORT_ADAPTIVE_TRANSFORM",
    "NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS", "NV_ENC_CAPS_SUPPORT_HIERARCHICAL_PFRAMES",
    "NV_ENC_CAPS_SUPPORT_HIERARCHICAL_BFRAMES", "NV_ENC_CAPS_LEVEL_MAX", "NV_ENC_CAPS_LEVEL_MIN",
    "NV_ENC_CAPS_SEPARATE_COLOUR_PLANE", "NV_ENC_CAPS_WIDTH_MAX", "NV_ENC_CAPS_HEIGHT_MAX",
    "NV_ENC_CAPS_SUPPORT_TEMPORAL_SVC", "NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE",
    "NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE", "NV_ENC_CAPS_SUPPORT_DYN_FORCE_CONSTQP",
    "NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE", "NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK",
    "NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING", "NV_ENC_CAPS_SUPPORT_INTRA_REFRESH",
    "NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE", "NV_ENC_CAPS_SUPPORT_DYNAMIC_SLICE_MODE",
    "NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION", "NV_ENC_CAPS_PREPROC_SUPPORT", "NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT",
    "NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES", "NV_ENC_CAPS_WIDTH_MIN", "NV_ENC_CAPS_HEIGHT_MIN",
    "NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION", "NV_ENC_CAPS_NUM_MAX_LTR_FRAMES",
};

// Splits text at newlines. A final newline does not add an empty line: "a\nb\n" gives a and b. A
// last piece without a newline is kept, and an empty line in the middle stays as an empty string,
// so a stray blank line would change the count the tests check.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        out.push_back(text.substr(begin, end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return out;
}

TEST_F(StandIns, DumpCapsPrintsThirtyFiveLinesInTableOrder) {
    HwVideoEncoder_nvidia* encoder = createEncoder();
    openSession(encoder->session(), 64, 64);
    nvencSim().setCaps(nullptr, NV_ENC_CAPS_NUM_MAX_LTR_FRAMES, 6);
    nvencSim().setCaps(nullptr, NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES, 1);
    ::testing::internal::CaptureStdout();
    encoder->dumpCaps();
    const std::vector<std::string> out = lines(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(out.size(), 35u);
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // test for the prefix. The values are left open here, and a few of them are checked below.
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i].rfind(std::string("Query ") + kDumpOrder[i] + " = ", 0), 0u) << out[i];
    EXPECT_EQ(out[0], "Query NV_ENC_CAPS_NUM_MAX_BFRAMES = 4");
    EXPECT_EQ(out[1], "Query NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES = 101");
    EXPECT_EQ(out[15], "Query NV_ENC_CAPS_WIDTH_MAX = 4096");
    EXPECT_EQ(out[30], "Query NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES = 1");
    EXPECT_EQ(out[31], "Query NV_ENC_CAPS_WIDTH_MIN = 33");
    EXPECT_EQ(out[34], "Query NV_ENC_CAPS_NUM_MAX_LTR_FRAMES = 6");
    // One driver query for each printed line, and none besides.
    EXPECT_EQ(nvencSim().capsCount(), 35);
    encoder->release();
}

TEST_F(StandIns, DumpCapsBeforeASessionPrintsTheUnwrittenValue) {
    HwVideoEncoder_nvidia* encoder = createEncoder(HW_NVIDIA_HEVC);
    ASSERT_NE(encoder, nullptr);
    ::testing::internal::CaptureStdout();
    encoder->dumpCaps();
    const std::vector<std::string> out = lines(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(out.size(), 35u);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], std::string("Query ") + kDumpOrder[i] + " = 0");
    // No session, so nothing was asked of the driver.
    EXPECT_EQ(nvencSim().callCount("nvEncGetEncodeCaps"), 0);
    encoder->release();
}

// ---------------------------------------------------------------------------
// Binding failures inside this process's loader path
// ---------------------------------------------------------------------------

struct BindingCase {
    const char* name;
    const char* cudaEntry;   // CUDA call to fail, or null
    const char* nvencEntry;  // NVENC call to fail, or null
    int expectedResult;
    const char* expectedText;
    const char* nullEntry = nullptr;  // function-list entry the driver leaves null
};

TEST_F(StandIns, BindingFailuresReleaseEverything) {
    const BindingCase cases[] = {
        {"instance creation fails", nullptr, "NvEncodeAPICreateInstance", HW_RET_INIT_FAILED,
         "initialize NVidia video encoder failed!"},
        {"context creation fails", "cuCtxCreate_v2", nullptr, HW_RET_CREATE_SESSION_FAILED, "create session failed"},
        {"context pop fails", "cuCtxPopCurrent_v2", nullptr, HW_RET_CREATE_SESSION_FAILED, "create session failed"},
        {"driver init fails", "cuInit", nullptr, HW_RET_CREATE_SESSION_FAILED, "create session failed"},
        {"function list without the session opener", nullptr, nullptr, HW_RET_INIT_FAILED,
         "initialize NVidia video encoder failed!", "nvEncOpenEncodeSessionEx"},
        {"function list without the encoder's destruction", nullptr, nullptr, HW_RET_INIT_FAILED,
         "initialize NVidia video encoder failed!", "nvEncDestroyEncoder"},
    };
    for (const BindingCase& c : cases) {
        cuda().reset();
        nvencSim().reset();
        if (c.cudaEntry) cuda().failCall(c.cudaEntry, 1, CUDA_ERROR_OUT_OF_MEMORY);
        if (c.nvencEntry) nvencSim().failCall(c.nvencEntry, 1, NV_ENC_ERR_OUT_OF_MEMORY);
        if (c.nullEntry) nvencSim().nullEntry(c.nullEntry);
        platform::testing::CapturedLog log;
        ::testing::internal::CaptureStdout();
        // A marker that is never dereferenced. It differs from null, so the check below can tell
        // an output pointer that was left alone from one that was set to null on failure.
        HwVideoEncoder* encoder = reinterpret_cast<HwVideoEncoder*>(0x1);
        EXPECT_EQ(HwCreateNvVideoEncoder(HW_NVIDIA_H264, &encoder), c.expectedResult) << c.name;
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The faults on the CUDA side do not promise this line, so it is looked for only where the
        // function list was what failed.
        if (c.nvencEntry || c.nullEntry) {
            EXPECT_THAT(out, HasSubstr("call nvEncodeAPICreateInstance failed!\n")) << c.name;
        }
        if (c.nullEntry) {
            EXPECT_THAT(log.text(), HasSubstr(std::string("NvEncodeAPICreateInstance left ") + c.nullEntry + " unset"))
                << c.name;
        }
        EXPECT_EQ(encoder, reinterpret_cast<HwVideoEncoder*>(0x1)) << c.name;
        EXPECT_THAT(log.text(), HasSubstr(std::string("HwCreateNvVideoEncoder Error:") + c.expectedText + "\n"))
            << c.name;
        EXPECT_EQ(liveContexts(), 0) << c.name;
        EXPECT_EQ(liveNvenc(), 0) << c.name;
        // The thread's context stack must be empty again. The row in which the pop fails is the
        // critical one, since the new context is then still current when the cleanup begins.
        EXPECT_EQ(cuda().contextStackDepth(), 0) << c.name;
    }
}

// With no device good enough, creation fails before any context exists. Both devices are tried and
// reported, 2.0 and 1.0, and the closing line gives the number of devices looked at. The output
// and the log are compared whole, so additional or reordered lines fail as well.
TEST_F(StandIns, NoEligibleDeviceFailsWithCreateSessionFailed) {
    const HwSimCudaDevice devices[] = {CudaSimControl::device("A", 2, 0), CudaSimControl::device("B", 1, 0)};
    cuda().setDevices(devices, 2);
    platform::testing::CapturedLog log;
    ::testing::internal::CaptureStdout();
    HwVideoEncoder* encoder = nullptr;
    EXPECT_EQ(HwCreateNvVideoEncoder(HW_NVIDIA_H264, &encoder), HW_RET_CREATE_SESSION_FAILED);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(encoder, nullptr);
    EXPECT_EQ(out,
              "init failed. name=A, cuda capability ver=2.0\n"
              "init failed. name=B, cuda capability ver=1.0\n"
              "no nvEncDeviceCount! devCount=2\n");
    EXPECT_EQ(log.text(), "cuda init failed!\nHwCreateNvVideoEncoder Error:create session failed\n");
}

}  // namespace
