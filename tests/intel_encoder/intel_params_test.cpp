// beginEncode parameters as the runtime received them, each failing step,
// parameter sets, reconfigure and restart.
#include "intel_test_support.h"

using namespace inteltest;
using mfxsim::Call;

namespace {

// An empty alias of the shared fixture, so that these tests get their own suite name while setup,
// simulator and log come from the base.
class IntelParamsTest : public IntelEncoderTest {};

// Keeps the order in which the buffers were attached, so comparing the result with an expected
// list checks order as well as presence.
std::vector<mfxU32> extIds(const mfxsim::ParamRecord& p) {
    std::vector<mfxU32> ids;
    for (const auto& e : p.ext) ids.push_back(e.id);
    return ids;
}

// One row of the table: the configuration the host passes in, then the values the runtime must
// receive. Width and height here are the rounded surface size; the unrounded picture size is read
// from config.
struct ParamCase {
    // Becomes part of the generated test name, which GoogleTest restricts to letters, digits and
    // underscores and requires to be unique. Names with spaces, as in the plain loop tables
    // further down, would not work here.
    const char* name;
    int type;
    HwVideoEncoderConfig config;
    mfxU16 width, height, rateMethod, targetKbps, maxKbps, bufferKB, numRef;
    std::vector<mfxU32> ext;
    mfxU32 maxFrameSizeI;  // checked when the first buffer is mfxExtCodingOption3
    uint32_t refCap;
};

// Works on its own copy of the configuration, so the rows can share a base. Rates go in as bits
// per second while the expected fields are in kbit/s: 2000000 here is 2000 in the table.
HwVideoEncoderConfig withRate(HwVideoEncoderConfig c, int rc, int fps, int target, int maxRate, int refs) {
    c.rateControl = rc;
    c.frameRate = fps;
    c.targetBitrate = target;
    c.maxBitrate = maxRate;
    c.maxRefFrames = refs;
    return c;
}

const mfxU32 CO = MFX_EXTBUFF_CODING_OPTION, CO2 = MFX_EXTBUFF_CODING_OPTION2, CO3 = MFX_EXTBUFF_CODING_OPTION3,
             HEVCP = MFX_EXTBUFF_HEVC_PARAM;

// Rounding differs by codec: 720 stays 720 for H.264 (a multiple of 16) but becomes 736 for HEVC
// (a multiple of 32), and 360 becomes 368. The buffer size is the applicable rate in bits divided
// by 8000, plus 1: 4000000 gives 501, 2000000 gives 251 and 6000000 gives 751.
std::vector<ParamCase> paramCases() {
    // The I-frame limit depends on the frame rate. At 2000000 bit/s an average frame is 250000 /
    // fps bytes; the limit is four of those at 30 fps (33333), two at 3 fps (166666), and 0 at 1
    // fps. HEVC expects VBR for rate control 1 and 2 alike, while H.264 maps 2 to CBR with the
    // maximum equal to the target.
    return {
        {"hevc1080", HW_INTEL_HEVC, withRate(config(1920, 1080), 1, 30, 2000000, 4000000, 4), 1920, 1088,
         MFX_RATECONTROL_VBR, 2000, 4000, 501, 4, {HEVCP, CO, CO2, CO3}, 0, 4},
        {"hevc720", HW_INTEL_HEVC, withRate(config(1280, 720), 2, 30, 2000000, 4000000, 4), 1280, 736,
         MFX_RATECONTROL_VBR, 2000, 4000, 501, 4, {CO, CO2, CO3}, 0, 4},
        {"h264vbr30", HW_INTEL_H264, withRate(config(1920, 1080), 1, 30, 2000000, 4000000, 4), 1920, 1088,
         MFX_RATECONTROL_VBR, 2000, 4000, 501, 4, {CO3, CO, CO2}, 33333, 4},
        {"h264vbr3", HW_INTEL_H264, withRate(config(1280, 720), 1, 3, 2000000, 4000000, 4), 1280, 720,
         MFX_RATECONTROL_VBR, 2000, 4000, 501, 4, {CO3, CO, CO2}, 166666, 4},
        {"h264vbr1", HW_INTEL_H264, withRate(config(1280, 720), 1, 1, 2000000, 4000000, 4), 1280, 720,
         MFX_RATECONTROL_VBR, 2000, 4000, 501, 4, {CO3, CO, CO2}, 0, 4},
        {"h264cbr", HW_INTEL_H264, withRate(config(640, 360), 2, 30, 2000000, 4000000, 0), 640, 368,
         MFX_RATECONTROL_CBR, 2000, 2000, 251, 0, {CO, CO2}, 0, 1},
        // Constant QP: QPI 0, QPP from the target rate, QPB 0.
        {"h264cqp", HW_INTEL_H264, withRate(config(640, 360), 0, 30, 6000000, 4000000, 20), 640, 368,
         MFX_RATECONTROL_CQP, 6000, 0, 751, 15, {CO, CO2}, 0, 15},
    };
}

// A table test needs the parameter interface on top of the fixture, so it cannot use the plain
// IntelParamsTest class.
class IntelParamsTableTest : public IntelEncoderTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(IntelParamsTableTest, QueryAndInitSeeTheConfiguredParameters) {
    const ParamCase& c = GetParam();
    Encoder e = start(c.type, c.config);
    ASSERT_TRUE(e);
    const auto queries = sim().params(Call::EncodeQuery);
    const auto inits = sim().params(Call::EncodeInit);
    // Exactly one record each: a start that queried or initialised twice would make it unclear
    // which record the checks below describe.
    ASSERT_EQ(queries.size(), 1u);
    ASSERT_EQ(inits.size(), 1u);
    // The pointers refer to elements of the two local vectors, which therefore have to outlive the
    // loop. Both records go through the same checks, so a value lost between Query and Init shows
    // up under the name of the call.
    for (const mfxsim::ParamRecord* p : {&queries[0], &inits[0]}) {
        SCOPED_TRACE(mfxsim::callName(p->call));
        const mfxInfoMFX& m = p->param.mfx;
        const bool avc = c.type == HW_INTEL_H264;
        EXPECT_EQ(p->param.AsyncDepth, 1);
        EXPECT_EQ(p->param.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
        EXPECT_EQ(m.CodecId, avc ? MFX_CODEC_AVC : MFX_CODEC_HEVC);
        EXPECT_EQ(m.CodecProfile, avc ? MFX_PROFILE_AVC_HIGH : MFX_PROFILE_HEVC_MAIN);
        EXPECT_EQ(m.CodecLevel, avc ? 52 : 51);
        EXPECT_EQ(m.LowPower, MFX_CODINGOPTION_OFF);
        EXPECT_EQ(m.TargetUsage, MFX_TARGETUSAGE_BALANCED);
        EXPECT_EQ(m.GopPicSize, 60);
        EXPECT_EQ(m.GopRefDist, 1);
        EXPECT_EQ(m.GopOptFlag, MFX_GOP_CLOSED);
        // The two codecs count differently: 0 for H.264 and 1 for HEVC both make every I-frame an
        // IDR frame.
        EXPECT_EQ(m.IdrInterval, avc ? 0 : 1);
        // No rate in the table exceeds 65535 kbit/s, so the fields hold the plain values. Larger
        // rates have a test of their own below.
        EXPECT_EQ(m.BRCParamMultiplier, 1);
        EXPECT_EQ(m.RateControlMethod, c.rateMethod);
        EXPECT_EQ(m.InitialDelayInKB, 0);
        // Under constant QP the rate field holds QPP: Query corrects a QP
        // above 51 in the parameters it was given, and Init gets those.
        const bool corrected = p->call == Call::EncodeInit && c.rateMethod == MFX_RATECONTROL_CQP;
        // For the h264cqp row Query must see 6000 and Init 51; in every other row both calls see
        // the same number.
        EXPECT_EQ(m.TargetKbps, corrected ? std::min<mfxU16>(c.targetKbps, 51) : c.targetKbps);
        EXPECT_EQ(m.MaxKbps, c.maxKbps);
        EXPECT_EQ(m.BufferSizeInKB, c.bufferKB);
        EXPECT_EQ(m.NumSlice, 1);
        EXPECT_EQ(m.NumRefFrame, c.numRef);
        EXPECT_EQ(m.FrameInfo.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
        EXPECT_EQ(m.FrameInfo.Width, c.width);
        EXPECT_EQ(m.FrameInfo.Height, c.height);
        // The crop rectangle keeps the real picture size while Width and Height are rounded: a
        // 1920 x 1080 picture has Height 1088 and CropH 1080.
        EXPECT_EQ(m.FrameInfo.CropW, c.config.width);
        EXPECT_EQ(m.FrameInfo.CropH, c.config.height);
        EXPECT_EQ(m.FrameInfo.FrameRateExtN, static_cast<mfxU32>(c.config.frameRate));
        EXPECT_EQ(m.FrameInfo.FrameRateExtD, 1u);
        EXPECT_EQ(m.FrameInfo.PicStruct, MFX_PICSTRUCT_PROGRESSIVE);
        EXPECT_EQ(m.FrameInfo.ChromaFormat, MFX_CHROMAFORMAT_YUV420);
        // Vector equality fails on a missing, extra or reordered buffer, so a buffer added to the
        // encoder needs an entry at the right place in the table.
        EXPECT_EQ(extIds(*p), c.ext);

        const auto* co = p->extAs<mfxExtCodingOption>(CO);
        // Fatal on purpose: the next lines dereference the pointer.
        ASSERT_TRUE(co);
        EXPECT_EQ(co->NalHrdConformance, MFX_CODINGOPTION_OFF);
        EXPECT_EQ(co->AUDelimiter, MFX_CODINGOPTION_OFF);
        EXPECT_EQ(co->PicTimingSEI, MFX_CODINGOPTION_OFF);
        EXPECT_EQ(co->VuiNalHrdParameters, MFX_CODINGOPTION_OFF);
        const auto* co2 = p->extAs<mfxExtCodingOption2>(CO2);
        ASSERT_TRUE(co2);
        EXPECT_EQ(co2->MBBRC, MFX_CODINGOPTION_ON);
        EXPECT_EQ(co2->DisableVUI, MFX_CODINGOPTION_ON);
        if (avc) {
            EXPECT_EQ(co2->BitrateLimit, MFX_CODINGOPTION_ON);
            EXPECT_EQ(co2->ExtBRC, MFX_CODINGOPTION_OFF);
            EXPECT_EQ(co2->Trellis, 14);
            EXPECT_EQ(co2->RepeatPPS, MFX_CODINGOPTION_OFF);
        }
        const auto* co3 = p->extAs<mfxExtCodingOption3>(CO3);
        // H.264 attaches this buffer only under VBR. The CBR and constant QP rows match neither
        // branch; the id list above already shows that they have no such buffer.
        if (avc && c.rateMethod == MFX_RATECONTROL_VBR) {
            ASSERT_TRUE(co3);
            EXPECT_EQ(co3->MaxFrameSizeI, c.maxFrameSizeI);
            EXPECT_EQ(co3->MaxFrameSizeP, 0u);
            EXPECT_EQ(co3->LowDelayBRC, MFX_CODINGOPTION_OFF);
        } else if (!avc) {
            ASSERT_TRUE(co3);
            EXPECT_EQ(co3->GPB, MFX_CODINGOPTION_OFF);
            // Each entry of the array must hold the configured count, not just the first.
            for (mfxU16 refs : co3->NumRefActiveP) EXPECT_EQ(refs, c.config.activeRefs);
        }
        // Only the hevc1080 row carries this buffer, and the id comparison above enforces that. It
        // holds the unrounded size, 1920 x 1080, next to a FrameInfo height of 1088.
        if (const auto* hp = p->extAs<mfxExtHEVCParam>(HEVCP)) {
            EXPECT_EQ(hp->PicWidthInLumaSamples, c.config.width);
            EXPECT_EQ(hp->PicHeightInLumaSamples, c.config.height);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Configs, IntelParamsTableTest, ::testing::ValuesIn(paramCases()),
                         [](const ::testing::TestParamInfo<ParamCase>& i) { return std::string(i.param.name); });

// Encode calls that reached the runtime from index `from` on.
std::vector<Call> encodeCallsFrom(mfxsim::Control& sim, size_t from) {
    // The filter below compares enum values, so it relies on the encoder calls standing together
    // in Call, with EncodeQuery first and EncodeClose last. Session and other calls outside that
    // range are dropped.
    std::vector<Call> out;
    const auto calls = sim.calls();
    for (size_t i = from; i < calls.size(); ++i)
        if (calls[i].call >= Call::EncodeQuery && calls[i].call <= Call::EncodeClose) out.push_back(calls[i].call);
    return out;
}

TEST_F(IntelParamsTest, StartAndRestartRunTheirCallsInOrderWithSurfacesBeforeInit) {
    for (int type : {HW_INTEL_H264, HW_INTEL_HEVC}) {
        SCOPED_TRACE(type);
        // Clears the simulator between codecs, so that the violations checked at the end belong to
        // this codec's run.
        sim().reset();
        Encoder e = create(type);
        ASSERT_TRUE(e);
        HwVideoEncoderConfig c = config(1280, 720);
        ASSERT_TRUE(e->setConfig(&c));
        // 1280 x 720 in NV12 surfaces of 1280 x 736: 1,413,120 bytes each.
        // The hook notes how many runtime calls had been made when the
        // first surface was allocated.
        auto* control = &sim();
        // -1 means that no surface has been allocated yet. Only the first matching allocation is
        // noted, later ones leave the value alone.
        long callsAtSurface = -1;
        platform::testing::setAllocationHook([&](size_t size, uint64_t) {
            if (size == 1413120 && callsAtSurface < 0) callsAtSurface = static_cast<long>(control->calls().size());
            return true;
        });
        // Leaves out whatever calls creation and setConfig made.
        const size_t mark = sim().calls().size();
        const bool started = e->beginEncode(true);
        // The hook holds references to locals of this loop body, so it is removed before any
        // assertion can leave the function.
        platform::testing::setAllocationHook({});
        ASSERT_TRUE(started);
        // Close comes first even on an encoder that was never started.
        const std::vector<Call> start = {Call::EncodeClose, Call::EncodeQuery, Call::EncodeQueryIOSurf,
                                         Call::EncodeInit, Call::EncodeGetVideoParam};
        EXPECT_EQ(encodeCallsFrom(sim(), mark), start);
        const auto calls = sim().calls();
        size_t ioSurf = 0, init = 0;
        for (size_t i = mark; i < calls.size(); ++i) {
            if (calls[i].call == Call::EncodeQueryIOSurf) ioSurf = i;
            if (calls[i].call == Call::EncodeInit) init = i;
        }
        // Has to pass before the casts below: -1 converted to size_t would be a huge number and
        // satisfy the first comparison.
        ASSERT_GE(callsAtSurface, 0);
        // A count is compared with zero-based indices. With the surface query at index 5 and Init
        // at index 6, only a count of 6 passes: the query had been made and Init had not.
        EXPECT_GT(static_cast<size_t>(callsAtSurface), ioSurf);
        EXPECT_LE(static_cast<size_t>(callsAtSurface), init);

        // A restart closes the running encoder and starts it the same way.
        const size_t restartMark = sim().calls().size();
        ASSERT_TRUE(e->restartEncode(true));
        // Two Close calls in a row are expected: one stops the running encoder, the other is the
        // usual first step of a start.
        std::vector<Call> restart = {Call::EncodeClose};
        restart.insert(restart.end(), start.begin(), start.end());
        EXPECT_EQ(encodeCallsFrom(sim(), restartMark), restart);
        // front() is evaluated only when the expectation fails, so it is not called on an empty
        // list.
        EXPECT_TRUE(sim().violations().empty()) << sim().violations().front();
    }
}

// The callback changes the parameters as a driver would and reports a warning. Init must receive 2
// and 30 rather than the values first asked for, for example the usual GOP size of 60.
TEST_F(IntelParamsTest, QueryCorrectionsReachInit) {
    sim().setQueryCorrection([](mfxVideoParam& out) {
        out.mfx.NumRefFrame = 2;
        out.mfx.GopPicSize = 30;
        return MFX_WRN_INCOMPATIBLE_VIDEO_PARAM;
    });
    Encoder e = start(HW_INTEL_H264, config(640, 360));
    ASSERT_TRUE(e);
    const auto inits = sim().params(Call::EncodeInit);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].param.mfx.NumRefFrame, 2);
    EXPECT_EQ(inits[0].param.mfx.GopPicSize, 30);
}

// The rate fields are 16 bits wide and end at 65535, so 100000 kbit/s has to be stored as a
// smaller number times BRCParamMultiplier. With a multiplier of 4 that would be 25000 and 50000.
TEST_F(IntelParamsTest, RatesBeyondSixteenBitsUseTheMultiplier) {
    HwVideoEncoderConfig c = withRate(config(1920, 1080), 1, 30, 100000000, 200000000, 4);
    Encoder e = start(HW_INTEL_H264, c);
    ASSERT_TRUE(e);
    const auto q = sim().params(Call::EncodeQuery).at(0).param.mfx;
    ASSERT_GE(q.BRCParamMultiplier, 2);
    // Dividing by the multiplier may lose a remainder, so an error of up to one stored unit is
    // allowed.
    EXPECT_NEAR(double(q.TargetKbps) * q.BRCParamMultiplier, 100000, q.BRCParamMultiplier);
    EXPECT_NEAR(double(q.MaxKbps) * q.BRCParamMultiplier, 200000, q.BRCParamMultiplier);
    // The buffer may be rounded up but not down. It needs 25001 KB: with a multiplier of 4, 6251
    // is enough (25004) and 6250 falls short (25000).
    EXPECT_GE(uint32_t(q.BufferSizeInKB) * q.BRCParamMultiplier, 200000000u / 8000 + 1);

    // This encoder starts with rates that fit, so the reset itself has to bring in the multiplier.
    // The new maximum is twice the new target, 180000 for 90000.
    Encoder small = start(HW_INTEL_H264, withRate(config(1920, 1080), 1, 30, 2000000, 4000000, 4));
    ASSERT_TRUE(small);
    ASSERT_TRUE(small->reconfigure(0, 0, 90000, 30, 0, 2));
    // The last reset on record is the one just made.
    const auto r = sim().params(Call::EncodeReset).back().param.mfx;
    ASSERT_GE(r.BRCParamMultiplier, 2);
    EXPECT_NEAR(double(r.TargetKbps) * r.BRCParamMultiplier, 90000, r.BRCParamMultiplier);
    EXPECT_NEAR(double(r.MaxKbps) * r.BRCParamMultiplier, 180000, r.BRCParamMultiplier);
}

struct BadConfigCase {
    int width, height, frameRate;
};

TEST_F(IntelParamsTest, UnusableFrameRatesAndSizesAreRefusedBeforeTheRuntime) {
    // 65530 is positive and fits 16 bits, but rounded up to a multiple of 16 it is 65536, which no
    // longer does.
    for (const BadConfigCase& b : {BadConfigCase{640, 360, 0}, BadConfigCase{640, 360, -30},
                                   BadConfigCase{0, 360, 30}, BadConfigCase{640, -2, 30},
                                   BadConfigCase{65530, 360, 30}}) {
        SCOPED_TRACE(std::to_string(b.width) + "x" + std::to_string(b.height) + "@" + std::to_string(b.frameRate));
        sim().reset();
        Encoder e = create(HW_INTEL_H264);
        ASSERT_TRUE(e);
        HwVideoEncoderConfig c = config(b.width, b.height, 1, b.frameRate);
        // setConfig accepts these values; the refusal comes from beginEncode, before the first
        // Query.
        ASSERT_TRUE(e->setConfig(&c));
        EXPECT_FALSE(e->beginEncode(true));
        EXPECT_TRUE(sim().params(Call::EncodeQuery).empty());
    }
    // The log keeps its text across the loop, so the message from the first row is still there
    // after the last.
    EXPECT_TRUE(m_log.contains("frame rate 0 refused"));
}

// One runtime call forced to a given status, with the number the error text must then print after
// the method name. The numbers are compared literally, so a change in what the encoder prints
// needs a change in the table.
struct FailStep {
    const char* name;
    Call call;
    mfxStatus status;
    int line;
};

TEST_F(IntelParamsTest, EachFailingStepWritesItsLine) {
    const FailStep steps[] = {
        {"query", Call::EncodeQuery, MFX_ERR_UNSUPPORTED, 558},
        {"surface query error", Call::EncodeQueryIOSurf, MFX_ERR_INVALID_VIDEO_PARAM, 564},
        {"surface query warning", Call::EncodeQueryIOSurf, MFX_WRN_PARTIAL_ACCELERATION, 564},
        {"init", Call::EncodeInit, MFX_ERR_INVALID_VIDEO_PARAM, 611},
        {"parameter query", Call::EncodeGetVideoParam, MFX_ERR_UNKNOWN, 621},
    };
    // For the surface query even a warning, a positive status, stops the start. A warning from
    // Query does not, as the next test shows.
    for (const FailStep& s : steps) {
        SCOPED_TRACE(s.name);
        sim().reset();
        Encoder e = create(HW_INTEL_H264);
        ASSERT_TRUE(e);
        HwVideoEncoderConfig c = config(640, 360);
        e->setConfig(&c);
        // The scripted status affects one call only: the second beginEncode below succeeds without
        // the script being cleared.
        sim().script(s.call, s.status);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(e->beginEncode(true));
        // Ends the capture, so it comes before the checks and their own output.
        const std::string out = ::testing::internal::GetCapturedStdout();
        // For the query row this reads "error code -3" and ends in 558. It is searched for within
        // the output, so other text may surround it.
        const std::string line = "\nReturn on error: error code " + std::to_string(s.status) +
                                 ",\tHwVideoEncoder_intel::beginEncode\t" + std::to_string(s.line) + "\n\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
        // A failed start is cleaned up by a later start.
        EXPECT_TRUE(e->beginEncode(true));
        HostPicture pic(HW_FOURCC_NV12, 640, 360);
        HwRawFrame f = pic.frame(0);
        EXPECT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
        // One frame in, one output out: the encoder really works after the recovery and did not
        // merely report success.
        EXPECT_EQ(takeAll(e.get()).size(), 1u);
    }
}

TEST_F(IntelParamsTest, AQueryWarningPasses) {
    // The callback leaves the parameters untouched, so only the warning status is tested.
    sim().setQueryCorrection([](mfxVideoParam&) { return MFX_WRN_INCOMPATIBLE_VIDEO_PARAM; });
    Encoder e = start(HW_INTEL_H264, config(640, 360));
    EXPECT_TRUE(e);
}

TEST_F(IntelParamsTest, TooFewSuggestedSurfacesAndFailedAllocationAreRefused) {
    Encoder e = create(HW_INTEL_H264);
    ASSERT_TRUE(e);
    HwVideoEncoderConfig c = config(1280, 720);
    e->setConfig(&c);
    // The second number is the suggested count. 0 is below the async depth of 1, so the start is
    // refused, and the log shows both numbers.
    sim().setIoSurfCounts(1, 0);
    EXPECT_FALSE(e->beginEncode(true));
    EXPECT_TRUE(m_log.contains("memory alloc error. NumFrameSuggested = 0, AsyncDepth = 1"));

    sim().setIoSurfCounts(2, 3);
    // 1280 x 720 rounds to 1280 x 736 in the allocator: 1,413,120 bytes a frame.
    platform::testing::setAllocationHook([](size_t size, uint64_t) { return size != 1413120; });
    ::testing::internal::CaptureStdout();
    // The hook turns down just the surface-sized allocations. The printed code -4 is
    // MFX_ERR_MEMORY_ALLOC.
    const bool started = e->beginEncode(true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The final start on the same encoder needs its surfaces, so the hook must be gone by then.
    platform::testing::setAllocationHook({});
    EXPECT_FALSE(started);
    EXPECT_NE(out.find("error code -4,\tHwVideoEncoder_intel::beginEncode\t579"), std::string::npos) << out;
    EXPECT_TRUE(e->beginEncode(true));
}

TEST_F(IntelParamsTest, H264ParameterSetsAreTheQueriedBytes) {
    Encoder e = start(HW_INTEL_H264, config(640, 360));
    ASSERT_TRUE(e);
    const auto gvp = sim().params(Call::EncodeGetVideoParam);
    ASSERT_FALSE(gvp.empty());
    const auto& rec = gvp.back();
    ASSERT_FALSE(rec.sps.empty());
    // The getters take a pointer without a size, so the buffers have the full sizes the host
    // provides. The 0xAB fill makes an untouched byte recognisable, which the VPS check at the end
    // uses.
    std::vector<unsigned char> sps(1024, 0xAB), pps(128, 0xAB), vps(1024, 0xAB);
    const unsigned spsLen = e->getSps(sps.data());
    const unsigned ppsLen = e->getPps(pps.data());
    EXPECT_EQ(spsLen, rec.sps.size());
    EXPECT_LT(spsLen, 1024u);
    EXPECT_EQ(std::vector<uint8_t>(sps.begin(), sps.begin() + spsLen), rec.sps);
    EXPECT_EQ(ppsLen, rec.pps.size());
    EXPECT_EQ(std::vector<uint8_t>(pps.begin(), pps.begin() + ppsLen), rec.pps);
    // H.264 has no VPS: the length is 0 and nothing is written.
    EXPECT_EQ(e->getVps(vps.data()), 0u);
    EXPECT_EQ(vps[0], 0xAB);
}

TEST_F(IntelParamsTest, HevcParameterSetsComeFromTheFirstIdrOutput) {
    Encoder e = start(HW_INTEL_HEVC, config(640, 360));
    ASSERT_TRUE(e);
    std::vector<unsigned char> vps(1024), sps(1024), pps(128);
    // Unlike H.264, an HEVC start leaves all three sets empty until the first output exists.
    EXPECT_EQ(e->getVps(vps.data()), 0u);
    EXPECT_EQ(e->getSps(sps.data()), 0u);
    EXPECT_EQ(e->getPps(pps.data()), 0u);

    HostPicture pic(HW_FOURCC_I420, 640, 360);
    ASSERT_TRUE(addFrames(e.get(), pic, 3));
    const auto outputs = sim().outputs();
    ASSERT_FALSE(outputs.empty());
    const std::vector<uint8_t>& au = outputs[0].bytes;
    const unsigned v = e->getVps(vps.data()), s = e->getSps(sps.data()), p = e->getPps(pps.data());
    // More than four bytes means there is something after the start code, so index 4 below can be
    // read.
    ASSERT_GT(v, 4u);
    ASSERT_GT(s, 4u);
    ASSERT_GT(p, 4u);
    // The HEVC unit type sits in bits 1 to 6 of the first byte after the start code: 0x40 gives 32
    // (VPS), 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS).
    EXPECT_EQ((vps[4] >> 1) & 0x3F, 32);
    EXPECT_EQ((sps[4] >> 1) & 0x3F, 33);
    EXPECT_EQ((pps[4] >> 1) & 0x3F, 34);
    // VPS, SPS and PPS (with the byte in front of the slice's start code)
    // are exactly the front of the IDR access unit.
    std::vector<uint8_t> joined(vps.begin(), vps.begin() + v);
    joined.insert(joined.end(), sps.begin(), sps.begin() + s);
    joined.insert(joined.end(), pps.begin(), pps.begin() + p);
    // Guards the three reads past the joined sets at the end.
    ASSERT_GE(au.size(), joined.size() + 3);
    EXPECT_EQ(std::vector<uint8_t>(au.begin(), au.begin() + joined.size()), joined);
    // The slice's own start code is left with three bytes, 0 0 1, because a zero in front of it
    // has gone to the PPS.
    EXPECT_EQ(au[joined.size()], 0);
    EXPECT_EQ(au[joined.size() + 1], 0);
    EXPECT_EQ(au[joined.size() + 2], 1);
}

// Parameter-set extraction over hand-made access units.
struct ExtractCase {
    const char* name;
    bool hevc;
    std::vector<uint8_t> data;
    std::vector<uint8_t> vps, sps, pps;
};

// Taking int lets the tables use plain literals; each one is cut to a byte on copying.
std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }
// The first argument is a copy, so the caller's vector stays as it was and calls can be nested.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(IntelParameterSetExtraction, Table) {
    // 1101 bytes, or 1105 with its start code, against a limit of 1024. The PPS below comes to 205
    // against 128.
    std::vector<uint8_t> bigSps = cat(bytes({0x67}), std::vector<uint8_t>(1100, 0x55));
    std::vector<uint8_t> bigPps = cat(bytes({0x68}), std::vector<uint8_t>(200, 0x66));
    // Expected sets carry a four-byte start code whatever the input used. A PPS followed by a
    // four-byte code keeps that code's first zero, while an SPS or VPS does not. An oversized set
    // is dropped alone: the other set in the same data is still returned.
    const ExtractCase cases[] = {
        {"four-byte start codes", false,
         bytes({0, 0, 0, 1, 0x67, 0xA1, 0xA2, 0, 0, 0, 1, 0x68, 0xB1, 0, 0, 0, 1, 0x65, 0x88}), {},
         bytes({0, 0, 0, 1, 0x67, 0xA1, 0xA2}), bytes({0, 0, 0, 1, 0x68, 0xB1, 0})},
        // Three-byte start codes: nothing is read before the data and no
        // byte of the SPS is lost.
        {"three-byte start codes", false, bytes({0, 0, 1, 0x67, 0xA1, 0xA2, 0, 0, 1, 0x68, 0xB1, 0, 0, 1, 0x65}), {},
         bytes({0, 0, 0, 1, 0x67, 0xA1, 0xA2}), bytes({0, 0, 0, 1, 0x68, 0xB1})},
        {"sps last", false, bytes({0, 0, 0, 1, 0x67, 0xA1, 0xA2}), {}, bytes({0, 0, 0, 1, 0x67, 0xA1, 0xA2}), {}},
        {"hevc", true,
         bytes({0, 0, 0, 1, 0x40, 0x01, 0xC1, 0, 0, 0, 1, 0x42, 0x01, 0xC2, 0, 0, 1, 0x44, 0x01, 0xC3, 0, 0, 0, 1,
                0x26, 0x01}),
         bytes({0, 0, 0, 1, 0x40, 0x01, 0xC1}), bytes({0, 0, 0, 1, 0x42, 0x01, 0xC2}),
         bytes({0, 0, 0, 1, 0x44, 0x01, 0xC3, 0})},
        // Sets that would overflow the host's 1024- or 128-byte buffer are
        // left out.
        {"oversized sps", false, cat(cat(bytes({0, 0, 0, 1}), bigSps), bytes({0, 0, 0, 1, 0x68, 0xB1})), {}, {},
         bytes({0, 0, 0, 1, 0x68, 0xB1})},
        {"oversized pps", false, cat(cat(bytes({0, 0, 0, 1, 0x67, 0xA1, 0, 0, 0, 1}), bigPps), bytes({0, 0, 1, 5})),
         {}, bytes({0, 0, 0, 1, 0x67, 0xA1}), {}},
        {"no start code", false, bytes({0x67, 0xA1, 0xA2}), {}, {}, {}},
    };
    for (const ExtractCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log per row, so a message from an earlier row cannot satisfy the check below.
        platform::testing::CapturedLog log;
        HwParameterSets sets;
        HwExtractParameterSets(c.data.data(), c.data.size(), c.hevc, &sets, "test");
        EXPECT_EQ(sets.vps, c.vps);
        EXPECT_EQ(sets.sps, c.sps);
        EXPECT_EQ(sets.pps, c.pps);
        // The row is picked by the start of its name, so renaming an oversized row would silently
        // drop this check.
        if (std::string(c.name).find("oversized") == 0) {
            EXPECT_TRUE(log.contains("does not fit"));
        }
    }
}

// Arguments for reconfigure, then the values Reset must receive. In flags, 1 applies the size and
// 2 applies bitrate and frame rate.
struct ReconfigureCase {
    const char* name;
    int rateControl;
    int width, height, kbps, fps, flags;
    mfxU16 target, maxKbps, width16, height16, cropW, cropH;
    mfxU16 startNewSequence;
};

TEST_F(IntelParamsTest, ReconfigureResetsWithTheNewValues) {
    // Values whose flag is not set stay as started: the size row passes 0 kbit/s and still expects
    // 2000 and 4000. Under VBR a new target also sets the maximum to twice itself, 3000 to 6000. A
    // new size is rounded, 1278 x 718 to 1280 x 720, with the crop kept exact, and it begins a new
    // sequence; a rate change alone does not.
    const ReconfigureCase cases[] = {
        {"rate vbr", 1, 0, 0, 3000, 25, 2, 3000, 6000, 1920, 1088, 1920, 1080, MFX_CODINGOPTION_OFF},
        {"rate cbr", 2, 0, 0, 3000, 25, 2, 3000, 2000, 1920, 1088, 1920, 1080, MFX_CODINGOPTION_OFF},
        {"size", 1, 1280, 720, 0, 0, 1, 2000, 4000, 1280, 720, 1280, 720, MFX_CODINGOPTION_ON},
        {"both", 1, 1278, 718, 1500, 15, 3, 1500, 3000, 1280, 720, 1278, 718, MFX_CODINGOPTION_ON},
    };
    for (const ReconfigureCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim().reset();
        Encoder e = start(HW_INTEL_H264, withRate(config(1920, 1080), c.rateControl, 30, 2000000, 4000000, 4));
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->reconfigure(c.width, c.height, c.kbps, c.fps, 0, c.flags));
        const auto resets = sim().params(Call::EncodeReset);
        ASSERT_EQ(resets.size(), 1u);
        const mfxInfoMFX& m = resets[0].param.mfx;
        EXPECT_EQ(m.TargetKbps, c.target);
        EXPECT_EQ(m.MaxKbps, c.maxKbps);
        EXPECT_EQ(m.FrameInfo.Width, c.width16);
        EXPECT_EQ(m.FrameInfo.Height, c.height16);
        EXPECT_EQ(m.FrameInfo.CropW, c.cropW);
        EXPECT_EQ(m.FrameInfo.CropH, c.cropH);
        // The size row passes a frame rate of 0 without flag 2, so there is no new value to
        // compare.
        if (c.flags & 2) {
            EXPECT_EQ(m.FrameInfo.FrameRateExtN, static_cast<mfxU32>(c.fps));
        }
        const auto* reset = resets[0].extAs<mfxExtEncoderResetOption>(MFX_EXTBUFF_ENCODER_RESET_OPTION);
        ASSERT_TRUE(reset);
        EXPECT_EQ(reset->StartNewSequence, c.startNewSequence);
        // Frames keep the configured size until setConfig stores a new one.
        HostPicture pic(HW_FOURCC_NV12, 1920, 1080);
        HwRawFrame f = pic.frame(0);
        EXPECT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    }
}

TEST_F(IntelParamsTest, FailedResetAndBadArgumentsAnswerFalse) {
    Encoder e = start(HW_INTEL_H264, config(640, 360));
    ASSERT_TRUE(e);
    sim().script(Call::EncodeReset, MFX_ERR_INVALID_VIDEO_PARAM);
    // The arguments are valid and only the scripted runtime status makes this fail. The next two
    // calls are refused for their own values: a frame rate of 0 with flag 2, and a negative width
    // with flag 1.
    EXPECT_FALSE(e->reconfigure(0, 0, 3000, 30, 0, 2));
    EXPECT_FALSE(e->reconfigure(0, 0, 3000, 0, 0, 2));
    EXPECT_FALSE(e->reconfigure(-16, 360, 0, 0, 0, 1));
    // The same arguments as the first call now succeed, so neither the failed reset nor the
    // refused calls left the encoder unusable.
    EXPECT_TRUE(e->reconfigure(0, 0, 3000, 30, 0, 2));
}

TEST_F(IntelParamsTest, RestartRebuildsAndNothingRunsOnAClosedEncoder) {
    Encoder e = start(HW_INTEL_HEVC, config(640, 360));
    ASSERT_TRUE(e);
    HostPicture pic(HW_FOURCC_I420, 640, 360);
    HwRawFrame f = pic.frame(0);
    // The output of this frame is deliberately not fetched, so the restart has something to
    // discard.
    ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    EXPECT_TRUE(e->restartEncode(true));
    EXPECT_EQ(sim().params(Call::EncodeInit).size(), 2u);
    // Unclaimed outputs of the first run are gone.
    HwEncodedOutputFrame out;
    EXPECT_FALSE(e->getEncodedFrame(&out));
    ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    // Exactly one output, from the frame added after the restart.
    EXPECT_EQ(takeAll(e.get()).size(), 1u);

    EXPECT_TRUE(e->endEncode());
    // From here on the count must not move: each call below is answered without reaching the
    // runtime.
    const size_t callsAfterEnd = sim().calls().size();
    EXPECT_FALSE(e->restartEncode(true));
    EXPECT_FALSE(e->beginEncode(true));
    EXPECT_FALSE(e->reconfigure(0, 0, 3000, 30, 0, 2));
    EXPECT_FALSE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    // Ending twice is allowed and reports success, unlike the other calls on a closed encoder.
    EXPECT_TRUE(e->endEncode());
    EXPECT_EQ(sim().calls().size(), callsAfterEnd);
    EXPECT_TRUE(sim().violations().empty()) << sim().violations().front();
    // The encoder object still exists at this point, so it was endEncode that closed the session,
    // not the destructor.
    EXPECT_EQ(sim().openSessions(), 0);
}

}  // namespace
