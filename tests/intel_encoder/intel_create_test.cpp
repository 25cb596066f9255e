// Creation of the Intel encoder through the real dispatcher and the stand-in
// runtime: type routing, the two session attempts, the version rules and
// teardown of a failed creation.
#include "backend_factories.h"
#include "intel_test_support.h"

using namespace inteltest;

namespace {

class IntelCreateTest : public IntelEncoderTest {};

TEST_F(IntelCreateTest, TypeThreeIsRefusedBeforeAnythingIsBuilt) {
    HwVideoEncoder* out = reinterpret_cast<HwVideoEncoder*>(0x1234);
    EXPECT_EQ(HwCreateIntelVideoEncoder(3, &out), HW_RET_UNSUPPORTED_TYPE);
    EXPECT_EQ(out, reinterpret_cast<HwVideoEncoder*>(0x1234));
    EXPECT_EQ(m_log.text(), "VELTRAN_RETCODE HwCreateIntelVideoEncoder");
    EXPECT_TRUE(sim().sessions().empty());
}

struct VersionCase {
    int type;
    mfxU16 major, minor;
    int expected;
};

class IntelCreateVersionTest : public IntelEncoderTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(IntelCreateVersionTest, RuntimeVersionDecidesHevc) {
    const VersionCase& c = GetParam();
    sim().setApiVersion(c.major, c.minor);
    int r = -1;
    Encoder e = create(c.type, &r);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(e != nullptr, c.expected == HW_RET_OK);
    EXPECT_TRUE(m_log.contains("MFXVersion: " + std::to_string(c.major) + "." + std::to_string(c.minor)));
    EXPECT_TRUE(m_log.contains(c.type == HW_INTEL_HEVC ? "intelEncoder HEVC" : "intelEncoder H264"));
    if (!e) {
        // A refused encoder leaves nothing open behind it.
        EXPECT_EQ(sim().openSessions(), 0);
        EXPECT_EQ(sim().openEncoders(), 0);
    } else {
        EXPECT_STREQ(e->getLastError(), "not support");
        EXPECT_FALSE(e->reservedQuery());
        e->dumpCaps();
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, IntelCreateVersionTest,
                         ::testing::Values(VersionCase{HW_INTEL_HEVC, 1, 7, HW_RET_INIT_FAILED},
                                           VersionCase{HW_INTEL_HEVC, 1, 8, HW_RET_OK},
                                           VersionCase{HW_INTEL_HEVC, 1, 35, HW_RET_OK},
                                           VersionCase{HW_INTEL_HEVC, 2, 0, HW_RET_INIT_FAILED},
                                           VersionCase{HW_INTEL_H264, 1, 7, HW_RET_OK},
                                           VersionCase{HW_INTEL_H264, 2, 0, HW_RET_OK}));

TEST_F(IntelCreateTest, HardwareAnyFailingFallsBackToHardware) {
    // Every attempt the dispatcher makes for MFX_IMPL_HARDWARE_ANY fails; the
    // encoder's second open, with MFX_IMPL_HARDWARE, gets through.
    int anyAttempts = 0;
    {
        mfxsim::Reset probe;
        mfxSession s = nullptr;
        mfxVersion v{};
        v.Major = 1;
        ASSERT_EQ(MFXInit(MFX_IMPL_HARDWARE_ANY, &v, &s), MFX_ERR_NONE);
        MFXClose(s);
        anyAttempts = static_cast<int>(sim().sessions().size());
    }
    ASSERT_GE(anyAttempts, 1);
    sim().script(mfxsim::Call::SessionInit, MFX_ERR_UNSUPPORTED, anyAttempts);
    int r = -1;
    Encoder e = create(HW_INTEL_H264, &r);
    EXPECT_EQ(r, HW_RET_OK);
    ASSERT_TRUE(e);
    const auto sessions = sim().sessions();
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions.back().result, MFX_ERR_NONE);
    EXPECT_EQ(sessions.back().impl & 0xFF, static_cast<mfxIMPL>(MFX_IMPL_HARDWARE));
    EXPECT_EQ(sim().openSessions(), 1);
}

TEST_F(IntelCreateTest, BothSessionAttemptsFailingGivesInitFailedWithItsLine) {
    sim().script(mfxsim::Call::SessionInit, MFX_ERR_UNSUPPORTED, 1000);
    ::testing::internal::CaptureStdout();
    int r = -1;
    Encoder e = create(HW_INTEL_H264, &r);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, HW_RET_INIT_FAILED);
    EXPECT_FALSE(e);
    EXPECT_NE(out.find("\nReturn on error: error code "), std::string::npos) << out;
    EXPECT_NE(out.find(",\tHwVideoEncoder_intel::init\t218\n\n"), std::string::npos) << out;
    EXPECT_EQ(sim().openSessions(), 0);
}

TEST_F(IntelCreateTest, FailingVersionQueryGivesInitFailedWithItsLine) {
    // The dispatcher queries the version itself while it opens the session;
    // those queries answer normally, the encoder's own one fails.
    int dispatcherQueries = 0;
    {
        mfxsim::Reset probe;
        mfxSession s = nullptr;
        mfxVersion v{};
        v.Major = 1;
        ASSERT_EQ(MFXInit(MFX_IMPL_HARDWARE_ANY, &v, &s), MFX_ERR_NONE);
        dispatcherQueries = sim().count(mfxsim::Call::QueryVersion);
        MFXClose(s);
    }
    if (dispatcherQueries > 0) sim().script(mfxsim::Call::QueryVersion, MFX_ERR_NONE, dispatcherQueries);
    sim().script(mfxsim::Call::QueryVersion, MFX_ERR_UNKNOWN, 1000);
    ::testing::internal::CaptureStdout();
    int r = -1;
    Encoder e = create(HW_INTEL_HEVC, &r);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, HW_RET_INIT_FAILED);
    EXPECT_TRUE(m_log.contains("MFXVersion: 0.0"));
    EXPECT_NE(out.find("\tHwVideoEncoder_intel::init\t227\n\n"), std::string::npos) << out;
    EXPECT_EQ(sim().openSessions(), 0);
}

TEST_F(IntelCreateTest, ReleaseWithoutEndEncodeClosesEncoderBeforeSession) {
    // With B-frames the encoder still holds surfaces when the object goes:
    // closing it writes to them, so they must outlive the close.
    for (int round = 0; round < 4; ++round) {
        const int type = round % 2 ? HW_INTEL_HEVC : HW_INTEL_H264;
        const int bFrames = round < 2 ? 0 : 2;
        SCOPED_TRACE(std::to_string(type) + " b" + std::to_string(bFrames));
        sim().reset();
        {
            HwVideoEncoderConfig c = config(320, 240);
            c.bFrames = bFrames;
            Encoder e = start(type, c);
            ASSERT_TRUE(e);
            HostPicture pic(HW_FOURCC_I420, 320, 240);
            for (int i = 0; i < 4; ++i) {
                HwRawFrame f = pic.frame(i, 0, 33 * i);
                EXPECT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
            }
            if (bFrames) {
                EXPECT_GT(sim().heldSurfaces(), 0);
            }
            HwEncodedOutputFrame out;
            ASSERT_TRUE(e->getEncodedFrame(&out));
            e->releaseOutputBuffer(&out);
        }  // released with outputs still waiting
        const auto order = sim().teardownOrder();
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.front(), mfxsim::Call::EncodeClose);
        EXPECT_EQ(order.back(), mfxsim::Call::SessionClose);
        EXPECT_EQ(sim().openSessions(), 0);
        EXPECT_EQ(sim().openEncoders(), 0);
        EXPECT_TRUE(sim().violations().empty()) << sim().violations().front();
    }
}

}  // namespace
