// The stand-in runtime's encoder in synthetic mode, driven through the real
// dispatcher: parameter records and corrections, surface requests, parameter
// sets, access units, reordering with locked surfaces, scripted statuses.
#include "sim_mfx_util.h"

#include <mfx/mfxplugin.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using mfxsim::Call;
using mfxsim::SyncPointMode;

constexpr mfxU16 kIdr = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
constexpr mfxU16 kI = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF;
constexpr mfxU16 kP = MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
constexpr mfxU16 kB = MFX_FRAMETYPE_B;

mfxSyncPoint sentinel() { return reinterpret_cast<mfxSyncPoint>(static_cast<uintptr_t>(0xDEAD)); }

class SimMfxEncode : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MFX_ERR_NONE, session.status); }
    void TearDown() override { EXPECT_TRUE(mfxtest::onlyStandInRuntime()); }

    mfxStatus submit(simtest::Surface* surface, simtest::Bitstream& bs, mfxSyncPoint* sp,
                     mfxEncodeCtrl* ctrl = nullptr) {
        return MFXVideoENCODE_EncodeFrameAsync(session.handle, ctrl, surface ? &surface->s : nullptr, &bs.bs, sp);
    }
    // Submits and synchronises; the status of the submission.
    mfxStatus encode(simtest::Surface* surface, simtest::Bitstream& bs, mfxEncodeCtrl* ctrl = nullptr) {
        mfxSyncPoint sp = nullptr;
        mfxStatus st = submit(surface, bs, &sp, ctrl);
        if (st >= 0 && sp) {
            EXPECT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(session.handle, sp, 300000));
        }
        return st;
    }
    // A fresh runtime and a new encoder, for one case of a table.
    void restart(simtest::Params& p) {
        sim->reset();
        MFXVideoENCODE_Close(session.handle);
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    }
    mfxsim::SyntheticSlice parse(const simtest::Bitstream& bs, bool hevc) {
        mfxsim::SyntheticSlice out;
        std::vector<uint8_t> b = bs.bytes();
        EXPECT_TRUE(mfxsim::parseSyntheticSlice(b.data(), b.size(), hevc, &out));
        return out;
    }

    mfxsim::Reset sim;
    // Surfaces belong to the fixture and so outlive the session: the runtime
    // still holds the surfaces of pictures in flight when the session closes.
    simtest::Surface& surface(const mfxFrameInfo& info) {
        surfaces.emplace_back(new simtest::Surface(info));
        return *surfaces.back();
    }
    std::vector<std::unique_ptr<simtest::Surface>> surfaces;
    simtest::Session session;
};

// ---- Parameters -------------------------------------------------------------

TEST_F(SimMfxEncode, QueryCorrectionIsWrittenBackAndInitSeesIt) {
    simtest::Params p(MFX_CODEC_AVC, 1920, 1080);
    mfxExtCodingOption3 co3{};
    co3.Header.BufferId = MFX_EXTBUFF_CODING_OPTION3;
    co3.Header.BufferSz = sizeof co3;
    co3.MaxFrameSizeI = 33333;
    p.attach({&co3.Header, &p.co.Header, &p.co2.Header});
    sim->setQueryCorrection([](mfxVideoParam& out) {
        out.mfx.NumRefFrame = 2;
        return MFX_WRN_INCOMPATIBLE_VIDEO_PARAM;
    });

    EXPECT_EQ(MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, MFXVideoENCODE_Query(session.handle, &p.par, &p.par));
    EXPECT_EQ(2, p.par.mfx.NumRefFrame);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));

    auto queries = sim->params(Call::EncodeQuery);
    ASSERT_EQ(1u, queries.size());
    EXPECT_EQ(1, queries[0].param.mfx.NumRefFrame);   // as passed in
    ASSERT_TRUE(queries[0].hasOut);
    EXPECT_EQ(2, queries[0].out.mfx.NumRefFrame);     // as written back
    EXPECT_EQ(MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, queries[0].result);

    auto inits = sim->params(Call::EncodeInit);
    ASSERT_EQ(1u, inits.size());
    EXPECT_EQ(2, inits[0].param.mfx.NumRefFrame);
    EXPECT_EQ(1088, inits[0].param.mfx.FrameInfo.Height);
    EXPECT_EQ(1080, inits[0].param.mfx.FrameInfo.CropH);
    EXPECT_EQ(nullptr, inits[0].param.ExtParam);
    EXPECT_EQ(3, inits[0].param.NumExtParam);
    ASSERT_EQ(3u, inits[0].ext.size());
    EXPECT_EQ(static_cast<mfxU32>(MFX_EXTBUFF_CODING_OPTION3), inits[0].ext[0].id);
    EXPECT_EQ(static_cast<mfxU32>(MFX_EXTBUFF_CODING_OPTION), inits[0].ext[1].id);
    EXPECT_EQ(static_cast<mfxU32>(MFX_EXTBUFF_CODING_OPTION2), inits[0].ext[2].id);
    const auto* rec3 = inits[0].extAs<mfxExtCodingOption3>(MFX_EXTBUFF_CODING_OPTION3);
    ASSERT_NE(nullptr, rec3);
    EXPECT_EQ(33333u, rec3->MaxFrameSizeI);
    // A deep copy: later changes of the caller's buffer do not reach the record.
    co3.MaxFrameSizeI = 1;
    EXPECT_EQ(33333u, sim->params(Call::EncodeInit)[0].extAs<mfxExtCodingOption3>(MFX_EXTBUFF_CODING_OPTION3)->MaxFrameSizeI);
}

TEST_F(SimMfxEncode, QueryIntoSeparateOutputCopiesMatchingBuffers) {
    simtest::Params in(MFX_CODEC_HEVC, 1920, 1080);
    in.co2.DisableVUI = MFX_CODINGOPTION_ON;
    simtest::Params out(MFX_CODEC_AVC, 16, 16);
    out.attach({&out.co2.Header});
    EXPECT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Query(session.handle, &in.par, &out.par));
    EXPECT_EQ(static_cast<mfxU32>(MFX_CODEC_HEVC), out.par.mfx.CodecId);
    EXPECT_EQ(1088, out.par.mfx.FrameInfo.Height);
    EXPECT_EQ(MFX_CODINGOPTION_ON, out.co2.DisableVUI);
    EXPECT_EQ(1, out.par.NumExtParam);
}

TEST_F(SimMfxEncode, RefusesUnsoundParameters) {
    struct Case {
        const char* what;
        void (*spoil)(simtest::Params&);
        mfxStatus query, init;
    } cases[] = {
        {"codec", [](simtest::Params& p) { p.par.mfx.CodecId = MFX_CODEC_MPEG2; }, MFX_ERR_UNSUPPORTED, MFX_ERR_UNSUPPORTED},
        {"fourcc", [](simtest::Params& p) { p.par.mfx.FrameInfo.FourCC = MFX_FOURCC_YV12; }, MFX_ERR_UNSUPPORTED,
         MFX_ERR_UNSUPPORTED},
        {"width", [](simtest::Params& p) { p.par.mfx.FrameInfo.Width = 330; }, MFX_ERR_UNSUPPORTED,
         MFX_ERR_INVALID_VIDEO_PARAM},
        {"crop", [](simtest::Params& p) { p.par.mfx.FrameInfo.CropW = 400; }, MFX_ERR_UNSUPPORTED,
         MFX_ERR_INVALID_VIDEO_PARAM},
        {"frame rate", [](simtest::Params& p) { p.par.mfx.FrameInfo.FrameRateExtN = 0; }, MFX_ERR_UNSUPPORTED,
         MFX_ERR_INVALID_VIDEO_PARAM},
        {"buffer size", [](simtest::Params& p) { p.co2.Header.BufferSz = sizeof(mfxExtCodingOption2) - 4; },
         MFX_ERR_INVALID_VIDEO_PARAM, MFX_ERR_INVALID_VIDEO_PARAM},
        {"null buffer", [](simtest::Params& p) { p.ext[1] = nullptr; }, MFX_ERR_INVALID_VIDEO_PARAM,
         MFX_ERR_INVALID_VIDEO_PARAM},
        {"HEVC picture beyond the frame",
         [](simtest::Params& p) {
             p.par.mfx.CodecId = MFX_CODEC_HEVC;
             p.hevc.PicHeightInLumaSamples = 250;
             p.attach({&p.hevc.Header, &p.co.Header});
         },
         MFX_ERR_UNSUPPORTED, MFX_ERR_INVALID_VIDEO_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim->reset();
        simtest::Params p(MFX_CODEC_AVC, 320, 240);
        c.spoil(p);
        mfxVideoParam out = p.par;
        EXPECT_EQ(c.query, MFXVideoENCODE_Query(session.handle, &p.par, &out));
        EXPECT_EQ(c.init, MFXVideoENCODE_Init(session.handle, &p.par));
        EXPECT_EQ(0, sim->openEncoders());
        EXPECT_FALSE(sim->violations().empty());
    }
}

// Values a runtime corrects (with the incompatible-parameter warning, the
// corrected value in Query's output and in what Init works with) or cannot
// use (Query zeroes the field; Init refuses).
TEST_F(SimMfxEncode, QueryAndInitCorrectOrRefuseValues) {
    struct Case {
        const char* what;
        void (*spoil)(simtest::Params&);
        mfxStatus query, init;
        mfxU16 (*field)(const mfxVideoParam&);
        mfxU16 queried;   // the field in Query's output
    } cases[] = {
        {"QP 6000 under constant QP",
         [](simtest::Params& p) {
             p.par.mfx.RateControlMethod = MFX_RATECONTROL_CQP;
             p.par.mfx.QPI = 0;
             p.par.mfx.QPP = 6000;
             p.par.mfx.QPB = 0;
         },
         MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
         [](const mfxVideoParam& v) { return v.mfx.QPP; }, 51},
        {"NumRefFrame 65535", [](simtest::Params& p) { p.par.mfx.NumRefFrame = 65535; },
         MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
         [](const mfxVideoParam& v) { return v.mfx.NumRefFrame; }, 16},
        {"TargetUsage 99", [](simtest::Params& p) { p.par.mfx.TargetUsage = 99; }, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
         MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, [](const mfxVideoParam& v) { return v.mfx.TargetUsage; }, 7},
        {"GopRefDist 100", [](simtest::Params& p) { p.par.mfx.GopRefDist = 100; }, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
         MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, [](const mfxVideoParam& v) { return v.mfx.GopRefDist; }, 16},
        {"MaxKbps below TargetKbps", [](simtest::Params& p) { p.par.mfx.MaxKbps = 1000; },
         MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
         [](const mfxVideoParam& v) { return v.mfx.MaxKbps; }, 2000},
        {"unknown profile", [](simtest::Params& p) { p.par.mfx.CodecProfile = 999; }, MFX_ERR_UNSUPPORTED,
         MFX_ERR_INVALID_VIDEO_PARAM, [](const mfxVideoParam& v) { return v.mfx.CodecProfile; }, 0},
        {"unknown level", [](simtest::Params& p) { p.par.mfx.CodecLevel = 99; }, MFX_ERR_UNSUPPORTED,
         MFX_ERR_INVALID_VIDEO_PARAM, [](const mfxVideoParam& v) { return v.mfx.CodecLevel; }, 0},
        {"two input memory kinds",
         [](simtest::Params& p) { p.par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_IN_VIDEO_MEMORY; },
         MFX_ERR_UNSUPPORTED, MFX_ERR_INVALID_VIDEO_PARAM, [](const mfxVideoParam& v) { return v.IOPattern; }, 0},
        {"4:4:4 with NV12", [](simtest::Params& p) { p.par.mfx.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV444; },
         MFX_ERR_UNSUPPORTED, MFX_ERR_INVALID_VIDEO_PARAM,
         [](const mfxVideoParam& v) { return v.mfx.FrameInfo.ChromaFormat; }, 0},
        {"PicStruct 0 with a height not a multiple of 32",
         [](simtest::Params& p) { p.par.mfx.FrameInfo.PicStruct = MFX_PICSTRUCT_UNKNOWN; }, MFX_ERR_UNSUPPORTED,
         MFX_ERR_INVALID_VIDEO_PARAM, [](const mfxVideoParam& v) { return v.mfx.FrameInfo.PicStruct; }, 0},
        {"unknown PicStruct", [](simtest::Params& p) { p.par.mfx.FrameInfo.PicStruct = 8; }, MFX_ERR_UNSUPPORTED,
         MFX_ERR_INVALID_VIDEO_PARAM, [](const mfxVideoParam& v) { return v.mfx.FrameInfo.PicStruct; }, 0},
        {"TargetKbps 0 with a lower MaxKbps", [](simtest::Params& p) { p.par.mfx.TargetKbps = 0; }, MFX_ERR_NONE,
         MFX_ERR_INVALID_VIDEO_PARAM, [](const mfxVideoParam& v) { return v.mfx.TargetKbps; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim->reset();
        simtest::Params p(MFX_CODEC_AVC, 320, 240);
        c.spoil(p);
        mfxVideoParam out = p.par;
        EXPECT_EQ(c.query, MFXVideoENCODE_Query(session.handle, &p.par, &out));
        EXPECT_EQ(c.queried, c.field(out));
        EXPECT_EQ(c.init, MFXVideoENCODE_Init(session.handle, &p.par));
        if (c.init >= MFX_ERR_NONE) {
            // Init works with the corrected value and leaves the caller's alone.
            EXPECT_TRUE(sim->violations().empty());
            EXPECT_FALSE(sim->corrections().empty());
            mfxVideoParam working{};
            ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_GetVideoParam(session.handle, &working));
            EXPECT_EQ(c.queried, c.field(working));
            EXPECT_NE(c.queried, c.field(p.par));
            MFXVideoENCODE_Close(session.handle);
        } else {
            EXPECT_EQ(0, sim->openEncoders());
            EXPECT_FALSE(sim->violations().empty());
        }
    }
    // Not progressive but a height of whole field pairs: accepted as it is.
    sim->reset();
    simtest::Params p(MFX_CODEC_AVC, 320, 256);
    p.par.mfx.FrameInfo.PicStruct = MFX_PICSTRUCT_UNKNOWN;
    EXPECT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    EXPECT_TRUE(sim->violations().empty());
}

// The records keep the most recent calls; the counters keep counting.
TEST_F(SimMfxEncode, RecordsStayBoundedWhileCountersCount) {
    sim->reset();  // forget the dispatcher's own queries at open
    const size_t n = mfxsim::kCallLogCapacity + 100;
    for (size_t i = 0; i < n; ++i) {
        mfxVersion v{};
        MFXQueryVersion(session.handle, &v);
        mfxIMPL impl = 0;
        MFXQueryIMPL(session.handle, &impl);
    }
    EXPECT_EQ(sim->calls().size(), mfxsim::kCallLogCapacity);
    EXPECT_EQ(static_cast<size_t>(sim->count(Call::QueryVersion)), n);
    EXPECT_EQ(sim->calls().back().call, Call::QueryIMPL);
}

// An injected failure hits exactly the nth call of its kind.
TEST_F(SimMfxEncode, FailCallHitsOnlyTheNthCall) {
    simtest::Params p(MFX_CODEC_AVC, 320, 240);
    sim->failCall(Call::EncodeQuery, 2, MFX_ERR_UNKNOWN);
    mfxVideoParam out = p.par;
    EXPECT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Query(session.handle, &p.par, &out));
    EXPECT_EQ(MFX_ERR_UNKNOWN, MFXVideoENCODE_Query(session.handle, &p.par, &out));
    EXPECT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Query(session.handle, &p.par, &out));
}

// Scripted submissions count towards a failure plan once each: the plan
// hits the nth submission whatever the scripts answer before it.
TEST_F(SimMfxEncode, FailCallCountsScriptedSubmissionsOnce) {
    struct Case {
        const char* what;
        mfxStatus scripted;
        SyncPointMode mode;
        mfxStatus first;   // the scripted call's answer
    } cases[] = {
        {"answered by the script", MFX_WRN_DEVICE_BUSY, SyncPointMode::None, MFX_WRN_DEVICE_BUSY},
        {"warning with a sync point", MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, SyncPointMode::WithSyncPoint,
         MFX_WRN_INCOMPATIBLE_VIDEO_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        simtest::Params p(MFX_CODEC_AVC, 320, 240);
        ASSERT_NO_FATAL_FAILURE(restart(p));
        simtest::Surface& surf = surface(p.par.mfx.FrameInfo);
        simtest::Bitstream bs;
        sim->script(Call::EncodeFrameAsync, c.scripted, 1, c.mode);
        sim->failCall(Call::EncodeFrameAsync, 2, MFX_ERR_DEVICE_FAILED);
        EXPECT_EQ(c.first, encode(&surf, bs));
        bs.clear();
        EXPECT_EQ(MFX_ERR_DEVICE_FAILED, encode(&surf, bs));
        bs.clear();
        EXPECT_EQ(MFX_ERR_NONE, encode(&surf, bs));
    }
}

TEST_F(SimMfxEncode, QueryIOSurfSuggestsSurfacesForTheReorderDepth) {
    struct Case {
        mfxU16 refDist, setMin, setSuggested;
        mfxU16 min, suggested;
    } cases[] = {{1, 0, 0, 1, 2}, {3, 0, 0, 3, 4}, {1, 5, 7, 5, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refDist);
        sim->reset();
        sim->setIoSurfCounts(c.setMin, c.setSuggested);
        simtest::Params p(MFX_CODEC_AVC, 320, 240, c.refDist);
        mfxFrameAllocRequest req{};
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_QueryIOSurf(session.handle, &p.par, &req));
        EXPECT_EQ(c.min, req.NumFrameMin);
        EXPECT_EQ(c.suggested, req.NumFrameSuggested);
        EXPECT_EQ(0, std::memcmp(&req.Info, &p.par.mfx.FrameInfo, sizeof req.Info));
        EXPECT_TRUE(req.Type & MFX_MEMTYPE_SYSTEM_MEMORY);
        EXPECT_EQ(c.suggested, sim->params(Call::EncodeQueryIOSurf)[0].ioSurf.NumFrameSuggested);
    }
}

TEST_F(SimMfxEncode, ScriptedWarningsStillDoTheWorkAndErrorsDoNot) {
    simtest::Params p(MFX_CODEC_AVC, 320, 240);
    sim->script(Call::EncodeQueryIOSurf, MFX_WRN_PARTIAL_ACCELERATION);
    mfxFrameAllocRequest req{};
    EXPECT_EQ(MFX_WRN_PARTIAL_ACCELERATION, MFXVideoENCODE_QueryIOSurf(session.handle, &p.par, &req));
    EXPECT_EQ(2, req.NumFrameSuggested);

    sim->script(Call::EncodeInit, MFX_ERR_DEVICE_FAILED);
    EXPECT_EQ(MFX_ERR_DEVICE_FAILED, MFXVideoENCODE_Init(session.handle, &p.par));
    EXPECT_EQ(0, sim->openEncoders());
    sim->script(Call::EncodeInit, MFX_WRN_PARTIAL_ACCELERATION);
    EXPECT_EQ(MFX_WRN_PARTIAL_ACCELERATION, MFXVideoENCODE_Init(session.handle, &p.par));
    EXPECT_EQ(1, sim->openEncoders());
    EXPECT_EQ(MFX_ERR_UNDEFINED_BEHAVIOR, MFXVideoENCODE_Init(session.handle, &p.par));
}

TEST_F(SimMfxEncode, GetVideoParamReportsInitParamsAndParameterSets) {
    for (mfxU32 codec : {MFX_CODEC_AVC, MFX_CODEC_HEVC}) {
        SCOPED_TRACE(codec);
        sim->reset();
        MFXVideoENCODE_Close(session.handle);
        simtest::Params p(codec, 1280, 720);
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));

        simtest::ParameterSetQuery query;
        std::vector<uint8_t>& sps = query.sps;
        std::vector<uint8_t>& pps = query.pps;
        mfxExtCodingOptionSPSPPS& sp = query.sp;
        mfxVideoParam& q = query.q;
        mfxExtBuffer** ext = query.ext;
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_GetVideoParam(session.handle, &q));
        EXPECT_EQ(501, q.mfx.BufferSizeInKB);
        EXPECT_EQ(1280, q.mfx.FrameInfo.CropW);
        EXPECT_EQ(ext, q.ExtParam);
        ASSERT_GT(sp.SPSBufSize, 5);
        ASSERT_LT(sp.SPSBufSize, 1024);
        ASSERT_GT(sp.PPSBufSize, 5);
        EXPECT_EQ(0, std::memcmp(sps.data(), "\0\0\0\1", 4));
        EXPECT_EQ(0, std::memcmp(pps.data(), "\0\0\0\1", 4));
        if (codec == MFX_CODEC_AVC) {
            EXPECT_EQ(7, sps[4] & 0x1F);
            EXPECT_EQ(8, pps[4] & 0x1F);
        } else {
            EXPECT_EQ(33, (sps[4] >> 1) & 0x3F);
            EXPECT_EQ(34, (pps[4] >> 1) & 0x3F);
        }
        auto rec = sim->params(Call::EncodeGetVideoParam);
        ASSERT_EQ(1u, rec.size());
        EXPECT_EQ(std::vector<uint8_t>(sps.begin(), sps.begin() + sp.SPSBufSize), rec[0].sps);
        EXPECT_EQ(1024, rec[0].extAs<mfxExtCodingOptionSPSPPS>(MFX_EXTBUFF_CODING_OPTION_SPSPPS)->SPSBufSize);

        // A buffer too small for the set is refused.
        sp.SPSBufSize = 4;
        sp.PPSBufSize = 1024;
        EXPECT_EQ(MFX_ERR_NOT_ENOUGH_BUFFER, MFXVideoENCODE_GetVideoParam(session.handle, &q));

        // The reported-parameter hook changes what is reported.
        sim->setReportedParamsHook([](mfxVideoParam& out) {
            out.mfx.BufferSizeInKB = 7;
            return MFX_ERR_NONE;
        });
        mfxVideoParam plain{};
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_GetVideoParam(session.handle, &plain));
        EXPECT_EQ(7, plain.mfx.BufferSizeInKB);
    }
}

TEST_F(SimMfxEncode, CallsOnAClosedEncoderAreRefused) {
    simtest::Params p(MFX_CODEC_AVC, 320, 240);
    simtest::Surface& surf = surface(p.par.mfx.FrameInfo);
    simtest::Bitstream bs;
    mfxSyncPoint sp = nullptr;
    mfxVideoParam q{};
    EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, MFXVideoENCODE_GetVideoParam(session.handle, &q));
    EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, submit(&surf, bs, &sp));
    EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, MFXVideoENCODE_Reset(session.handle, &p.par));
    EXPECT_EQ(2u, sim->violations().size());
}

// ---- Access units -------------------------------------------------------------

TEST_F(SimMfxEncode, AccessUnitsCarryFrameOrderChecksumAndParameterSets) {
    for (mfxU32 codec : {MFX_CODEC_AVC, MFX_CODEC_HEVC}) {
        const bool hevc = codec == MFX_CODEC_HEVC;
        SCOPED_TRACE(codec);
        sim->reset();
        MFXVideoENCODE_Close(session.handle);
        sim->setReportedQp(31);
        simtest::Params p(codec, 1280, 720);
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
        simtest::Surface& surf = surface(p.par.mfx.FrameInfo);
        simtest::Bitstream bs;
        for (mfxU32 n = 0; n < 3; ++n) {
            bs.clear();
            surf.fill(n);
            surf.s.Data.FrameOrder = 10 + n;
            surf.s.Data.TimeStamp = 5000 + 33 * n;
            ASSERT_EQ(MFX_ERR_NONE, encode(&surf, bs));
            EXPECT_EQ(0, surf.s.Data.Locked);
            mfxsim::SyntheticSlice slice = parse(bs, hevc);
            EXPECT_EQ(10 + n, slice.frameOrder);
            EXPECT_EQ(surf.checksum(), slice.checksum);
            EXPECT_EQ(5000u + 33 * n, slice.timeStamp);
            EXPECT_EQ(n == 0 ? kIdr : kP, bs.bs.FrameType);
            EXPECT_EQ(bs.bs.FrameType, slice.frameType);
            EXPECT_EQ(n == 0 ? (hevc ? 3 : 2) : 0, slice.parameterSets);
            EXPECT_EQ(5000u + 33 * n, bs.bs.TimeStamp);
            EXPECT_EQ(10 + n, bs.info.FrameOrder);
            EXPECT_EQ(31, bs.info.QP);
        }
        auto subs = sim->submits();
        ASSERT_EQ(3u, subs.size());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&surf.s), subs[2].surface.identity);
        EXPECT_EQ(12u, subs[2].surface.frameOrder);
        EXPECT_EQ(5066u, subs[2].surface.timeStamp);
        EXPECT_EQ(0, subs[2].surface.locked);
        EXPECT_EQ(surf.checksum(), subs[2].surface.checksum);
        EXPECT_TRUE(subs[2].syncPoint);
        auto outs = sim->outputs();
        ASSERT_EQ(3u, outs.size());
        EXPECT_EQ(kIdr, outs[0].frameType);
        EXPECT_EQ(surf.checksum(), outs[2].checksum);
        EXPECT_TRUE(sim->violations().empty());
    }
}

TEST_F(SimMfxEncode, ChecksumCoversOnlyTheVisiblePicture) {
    // Odd sizes: the last chroma row and column are not part of the picture,
    // nor is the padding beyond the width.
    simtest::Params p(MFX_CODEC_AVC, 321, 241);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    simtest::Surface& surf = surface(p.par.mfx.FrameInfo);
    surf.fill(1);
    uint64_t before = surf.checksum();
    surf.s.Data.UV[120 * surf.s.Data.Pitch] = 7;   // chroma row 120 is below 241 / 2
    surf.s.Data.UV[320] = 7;                       // chroma column 320 is beyond 321 & ~1
    surf.s.Data.Y[321] = 7;                        // padding
    EXPECT_EQ(before, surf.checksum());
    simtest::Bitstream bs;
    ASSERT_EQ(MFX_ERR_NONE, encode(&surf, bs));
    EXPECT_EQ(before, sim->submits()[0].surface.checksum);
    surf.s.Data.Y[320] = 7;
    EXPECT_NE(before, surf.checksum());
}

TEST_F(SimMfxEncode, RecordsControlWithReferenceListsAndForcesIdr) {
    simtest::Params p(MFX_CODEC_AVC, 320, 240);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    simtest::Surface& surf = surface(p.par.mfx.FrameInfo);
    simtest::Bitstream bs;
    mfxExtAVCRefLists lists{};
    lists.Header.BufferId = MFX_EXTBUFF_AVC_REFLISTS;
    lists.Header.BufferSz = sizeof lists;
    lists.NumRefIdxL0Active = 1;
    mfxExtBuffer* ext[] = {&lists.Header};
    mfxEncodeCtrl ctrl{};
    ctrl.ExtParam = ext;
    ctrl.NumExtParam = 1;

    for (mfxU32 n = 0; n < 4; ++n) {
        bs.clear();
        surf.s.Data.FrameOrder = n;
        lists.RefPicList0[0].FrameOrder = n ? n - 1 : 0;
        ctrl.FrameType = n == 2 ? kIdr : 0;
        ASSERT_EQ(MFX_ERR_NONE, encode(&surf, bs, &ctrl));
        EXPECT_EQ(n == 0 || n == 2 ? kIdr : kP, bs.bs.FrameType) << n;
    }
    auto subs = sim->submits();
    ASSERT_EQ(4u, subs.size());
    for (mfxU32 n = 0; n < 4; ++n) {
        ASSERT_TRUE(subs[n].hasCtrl);
        EXPECT_EQ(n == 2 ? kIdr : 0, subs[n].ctrl.FrameType);
        const mfxExtAVCRefLists* rl = subs[n].refLists();
        ASSERT_NE(nullptr, rl);
        EXPECT_EQ(1, rl->NumRefIdxL0Active);
        EXPECT_EQ(n ? n - 1 : 0, rl->RefPicList0[0].FrameOrder);
    }
}

TEST_F(SimMfxEncode, GopAndIdrIntervalDecideKeyPictures) {
    struct Case {
        mfxU32 codec;
        mfxU16 idrInterval;
        std::vector<mfxU16> types;   // frames 0..8 with a GOP of 4
    } cases[] = {
        {MFX_CODEC_AVC, 0, {kIdr, kP, kP, kP, kIdr, kP, kP, kP, kIdr}},
        {MFX_CODEC_AVC, 1, {kIdr, kP, kP, kP, kI, kP, kP, kP, kIdr}},
        {MFX_CODEC_HEVC, 1, {kIdr, kP, kP, kP, kIdr, kP, kP, kP, kIdr}},
        {MFX_CODEC_HEVC, 0, {kIdr, kP, kP, kP, kI, kP, kP, kP, kI}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.codec) + " " + std::to_string(c.idrInterval));
        MFXVideoENCODE_Close(session.handle);
        simtest::Params p(c.codec, 320, 256, 1, 4);
        p.par.mfx.IdrInterval = c.idrInterval;
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
        simtest::Surface& surf = surface(p.par.mfx.FrameInfo);
        simtest::Bitstream bs;
        for (size_t n = 0; n < c.types.size(); ++n) {
            bs.clear();
            ASSERT_EQ(MFX_ERR_NONE, encode(&surf, bs));
            EXPECT_EQ(c.types[n], bs.bs.FrameType) << n;
        }
    }
}

// ---- Reordering ---------------------------------------------------------------

TEST_F(SimMfxEncode, BPicturesAreHeldLockedUntilTheirAccessUnitIsSynchronised) {
    simtest::Params p(MFX_CODEC_AVC, 320, 240, 3);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    std::vector<std::unique_ptr<simtest::Surface>> surfaces;
    for (int i = 0; i < 4; ++i) surfaces.push_back(std::make_unique<simtest::Surface>(p.par.mfx.FrameInfo));
    auto freeSurface = [&]() -> simtest::Surface* {
        for (auto& s : surfaces)
            if (s->s.Data.Locked == 0) return s.get();
        return nullptr;
    };

    struct Step {
        mfxStatus status;
        mfxU32 outOrder;
        mfxU16 type;
        int held;    // surfaces the encoder holds after the call and its sync
    } steps[] = {
        {MFX_ERR_NONE, 0, kIdr, 0}, {MFX_ERR_MORE_DATA, 0, 0, 1}, {MFX_ERR_MORE_DATA, 0, 0, 2},
        {MFX_ERR_NONE, 3, kP, 2},   {MFX_ERR_NONE, 1, kB, 2},     {MFX_ERR_NONE, 2, kB, 2},
        {MFX_ERR_NONE, 6, kP, 2},
        // drain
        {MFX_ERR_NONE, 4, kB, 1}, {MFX_ERR_NONE, 5, kB, 0}, {MFX_ERR_MORE_DATA, 0, 0, 0},
    };
    simtest::Bitstream bs;
    mfxU32 frame = 0;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        const Step& st = steps[i];
        simtest::Surface* surf = nullptr;
        if (i < 7) {
            surf = freeSurface();
            ASSERT_NE(nullptr, surf);
            surf->fill(frame);
            surf->s.Data.FrameOrder = frame++;
        }
        bs.clear();
        mfxSyncPoint sp = sentinel();
        mfxStatus got = submit(surf, bs, &sp);
        ASSERT_EQ(st.status, got);
        if (surf) {
            EXPECT_EQ(1, surf->s.Data.Locked);
        }
        if (got == MFX_ERR_NONE) {
            ASSERT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(session.handle, sp, 300000));
            EXPECT_EQ(st.outOrder, bs.info.FrameOrder);
            EXPECT_EQ(st.type, bs.bs.FrameType);
        } else {
            EXPECT_EQ(sentinel(), sp);   // no sync point handed out, none written
            EXPECT_EQ(0u, bs.bs.DataLength);
        }
        EXPECT_EQ(st.held, sim->heldSurfaces());
    }
    for (auto& s : surfaces) EXPECT_EQ(0, s->s.Data.Locked);
    EXPECT_TRUE(sim->violations().empty());
}

TEST_F(SimMfxEncode, DrainTurnsTheLastHeldPictureIntoP) {
    simtest::Params p(MFX_CODEC_HEVC, 320, 256, 3);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    simtest::Surface &a = surface(p.par.mfx.FrameInfo), &b = surface(p.par.mfx.FrameInfo),
                     &c = surface(p.par.mfx.FrameInfo);
    simtest::Surface* order[] = {&a, &b, &c};
    simtest::Bitstream bs;
    for (mfxU32 n = 0; n < 3; ++n) {
        order[n]->s.Data.FrameOrder = n;
        encode(order[n], bs);
    }
    std::vector<std::pair<mfxU32, mfxU16>> drained;
    for (;;) {
        bs.clear();
        mfxStatus st = encode(nullptr, bs);
        if (st == MFX_ERR_MORE_DATA) break;
        ASSERT_EQ(MFX_ERR_NONE, st);
        drained.push_back({bs.info.FrameOrder, bs.bs.FrameType});
    }
    EXPECT_EQ((std::vector<std::pair<mfxU32, mfxU16>>{{2, kP}, {1, kB}}), drained);
    // A drained encoder starts a new sequence with its next picture.
    bs.clear();
    ASSERT_EQ(MFX_ERR_NONE, encode(&a, bs));
    EXPECT_EQ(kIdr, bs.bs.FrameType);
}

TEST_F(SimMfxEncode, CloseReleasesHeldSurfaces) {
    simtest::Params p(MFX_CODEC_AVC, 320, 240, 3);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    simtest::Surface &a = surface(p.par.mfx.FrameInfo), &b = surface(p.par.mfx.FrameInfo),
                     &c = surface(p.par.mfx.FrameInfo);
    simtest::Bitstream bs;
    ASSERT_EQ(MFX_ERR_NONE, encode(&a, bs));
    mfxSyncPoint sp = nullptr;
    ASSERT_EQ(MFX_ERR_MORE_DATA, submit(&b, bs, &sp));
    ASSERT_EQ(MFX_ERR_MORE_DATA, submit(&c, bs, &sp));
    EXPECT_EQ(1, b.s.Data.Locked);
    EXPECT_EQ(2, sim->heldSurfaces());
    // Pixel memory may go before the close; only the surface structures are written.
    std::vector<uint8_t>().swap(c.bytes);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Close(session.handle));
    EXPECT_EQ(0, b.s.Data.Locked);
    EXPECT_EQ(0, c.s.Data.Locked);

    // Closing the session closes its encoder the same way.
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    ASSERT_EQ(MFX_ERR_NONE, encode(&a, bs));
    ASSERT_EQ(MFX_ERR_MORE_DATA, submit(&b, bs, &sp));
    session.close();
    EXPECT_EQ(0, b.s.Data.Locked);
}

TEST_F(SimMfxEncode, NoticesCallerFaultsWithHeldSurfaces) {
    simtest::Params p(MFX_CODEC_AVC, 320, 240, 2);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    simtest::Surface &a = surface(p.par.mfx.FrameInfo), &b = surface(p.par.mfx.FrameInfo),
                     &c = surface(p.par.mfx.FrameInfo);
    simtest::Bitstream bs;
    ASSERT_EQ(MFX_ERR_NONE, encode(&a, bs));
    mfxSyncPoint sp = nullptr;
    ASSERT_EQ(MFX_ERR_MORE_DATA, submit(&b, bs, &sp));   // b is held
    EXPECT_EQ(MFX_ERR_UNDEFINED_BEHAVIOR, submit(&b, bs, &sp));
    ASSERT_EQ(1u, sim->violations().size());
    b.s.Data.Y[0] ^= 0xFF;                               // written while held
    bs.clear();
    ASSERT_EQ(MFX_ERR_NONE, encode(&c, bs));
    bs.clear();
    ASSERT_EQ(MFX_ERR_NONE, encode(nullptr, bs));
    auto v = sim->violations();
    ASSERT_EQ(2u, v.size());
    EXPECT_NE(std::string::npos, v[1].find("changed while the encoder held it")) << v[1];
}

// ---- Scripted statuses ----------------------------------------------------------

TEST_F(SimMfxEncode, ScriptedSubmissionStatuses) {
    struct Case {
        const char* what;
        mfxStatus status;
        int times;
        SyncPointMode mode;
        bool taken;   // the scripted calls take the frame and hand out a sync point
    } cases[] = {
        {"busy", MFX_WRN_DEVICE_BUSY, 3, SyncPointMode::None, false},
        {"warning without sync point", MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, 1, SyncPointMode::None, false},
        {"warning with sync point", MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, 2, SyncPointMode::WithSyncPoint, true},
        {"more data", MFX_ERR_MORE_DATA, 1, SyncPointMode::None, false},
        {"device failed", MFX_ERR_DEVICE_FAILED, 1, SyncPointMode::None, false},
        {"device lost", MFX_ERR_DEVICE_LOST, 2, SyncPointMode::None, false},
        {"short bitstream", MFX_ERR_NOT_ENOUGH_BUFFER, 1, SyncPointMode::None, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        simtest::Params p(MFX_CODEC_AVC, 320, 240);
        ASSERT_NO_FATAL_FAILURE(restart(p));
        simtest::Surface& surf = surface(p.par.mfx.FrameInfo);
        simtest::Bitstream bs;
        sim->script(Call::EncodeFrameAsync, c.status, c.times, c.mode);
        for (int i = 0; i < c.times; ++i) {
            bs.clear();
            surf.s.Data.FrameOrder = static_cast<mfxU32>(i);
            mfxSyncPoint sp = sentinel();
            ASSERT_EQ(c.status, submit(&surf, bs, &sp));
            if (c.taken) {
                ASSERT_NE(sentinel(), sp);
                EXPECT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(session.handle, sp, 300000));
                EXPECT_EQ(static_cast<mfxU32>(i), bs.info.FrameOrder);
            } else {
                EXPECT_EQ(sentinel(), sp);
                EXPECT_EQ(0, surf.s.Data.Locked);
            }
        }
        EXPECT_EQ(0, sim->pendingScripts(Call::EncodeFrameAsync));
        // The next call behaves normally.
        bs.clear();
        EXPECT_EQ(MFX_ERR_NONE, encode(&surf, bs));
        EXPECT_EQ(c.taken ? kP : kIdr, bs.bs.FrameType);
        auto subs = sim->submits();
        ASSERT_EQ(static_cast<size_t>(c.times + 1), subs.size());
        EXPECT_EQ(c.status, subs[0].result);
        EXPECT_EQ(c.taken, subs[0].syncPoint);
    }
}

TEST_F(SimMfxEncode, LongRunsOfIdenticalAnswersAreFolded) {
    simtest::Params p(MFX_CODEC_AVC, 320, 240);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    simtest::Surface& surf = surface(p.par.mfx.FrameInfo);
    simtest::Bitstream bs;
    const int kBusy = mfxsim::kFoldAfter + 1500;
    sim->script(Call::EncodeFrameAsync, MFX_WRN_DEVICE_BUSY, kBusy);
    int busy = 0;
    mfxSyncPoint sp = nullptr;
    while (submit(&surf, bs, &sp) == MFX_WRN_DEVICE_BUSY) ++busy;
    EXPECT_EQ(kBusy, busy);
    auto subs = sim->submits();
    ASSERT_EQ(mfxsim::kFoldAfter + 1, subs.size());
    EXPECT_EQ(1500u, subs[mfxsim::kFoldAfter - 1].repeats);
    EXPECT_EQ(0u, subs[0].repeats);
    EXPECT_TRUE(subs.back().syncPoint);
    EXPECT_EQ(kBusy + 1, sim->count(Call::EncodeFrameAsync));
    // The taken picture is still held: finish it while its surface lives.
    EXPECT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(session.handle, sp, 300000));
}

TEST_F(SimMfxEncode, WarningWithSyncPointWaitsForACallThatHandsOneOut) {
    simtest::Params p(MFX_CODEC_AVC, 320, 240, 2);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    simtest::Surface &a = surface(p.par.mfx.FrameInfo), &b = surface(p.par.mfx.FrameInfo);
    simtest::Bitstream bs;
    ASSERT_EQ(MFX_ERR_NONE, encode(&a, bs));
    sim->script(Call::EncodeFrameAsync, MFX_WRN_IN_EXECUTION, 1, SyncPointMode::WithSyncPoint);
    mfxSyncPoint sp = nullptr;
    EXPECT_EQ(MFX_ERR_MORE_DATA, submit(&b, bs, &sp));   // held B picture: nothing handed out
    EXPECT_EQ(1, sim->pendingScripts(Call::EncodeFrameAsync));
    bs.clear();
    EXPECT_EQ(MFX_WRN_IN_EXECUTION, encode(&a, bs));
    EXPECT_EQ(0, sim->pendingScripts(Call::EncodeFrameAsync));
}

TEST_F(SimMfxEncode, SyncInExecutionLeavesTheBitstreamUntouchedUntilDone) {
    simtest::Params p(MFX_CODEC_AVC, 320, 240);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    simtest::Surface& surf = surface(p.par.mfx.FrameInfo);
    simtest::Bitstream bs;
    sim->script(Call::SyncOperation, MFX_WRN_IN_EXECUTION, 2);
    mfxSyncPoint sp = nullptr;
    ASSERT_EQ(MFX_ERR_NONE, submit(&surf, bs, &sp));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(MFX_WRN_IN_EXECUTION, MFXVideoCORE_SyncOperation(session.handle, sp, 300000));
        EXPECT_EQ(0u, bs.bs.DataLength);
        EXPECT_EQ(0, bs.bs.FrameType);
        EXPECT_EQ(1, surf.s.Data.Locked);
    }
    EXPECT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(session.handle, sp, 300000));
    EXPECT_GT(bs.bs.DataLength, 0u);
    EXPECT_EQ(0, surf.s.Data.Locked);
    EXPECT_EQ(MFX_ERR_NOT_FOUND, MFXVideoCORE_SyncOperation(session.handle, sp, 300000));
    EXPECT_EQ(MFX_ERR_NULL_PTR, MFXVideoCORE_SyncOperation(session.handle, nullptr, 300000));
}

TEST_F(SimMfxEncode, SyncFailureDropsTheTaskAndReleasesItsSurface) {
    simtest::Params p(MFX_CODEC_AVC, 320, 240);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    simtest::Surface& surf = surface(p.par.mfx.FrameInfo);
    simtest::Bitstream bs;
    sim->script(Call::SyncOperation, MFX_ERR_DEVICE_FAILED);
    mfxSyncPoint sp = nullptr;
    ASSERT_EQ(MFX_ERR_NONE, submit(&surf, bs, &sp));
    EXPECT_EQ(MFX_ERR_DEVICE_FAILED, MFXVideoCORE_SyncOperation(session.handle, sp, 300000));
    EXPECT_EQ(0u, bs.bs.DataLength);
    EXPECT_EQ(0, surf.s.Data.Locked);
    EXPECT_EQ(0, sim->heldSurfaces());
    EXPECT_TRUE(sim->outputs().empty());
}

TEST_F(SimMfxEncode, ShortBitstreamIsRefusedBeforeTheFrameIsTaken) {
    simtest::Params p(MFX_CODEC_AVC, 320, 240);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    simtest::Surface& surf = surface(p.par.mfx.FrameInfo);
    simtest::Bitstream small(501 * 1000 - 1);
    mfxSyncPoint sp = nullptr;
    EXPECT_EQ(MFX_ERR_NOT_ENOUGH_BUFFER, submit(&surf, small, &sp));
    EXPECT_EQ(0, surf.s.Data.Locked);
    simtest::Bitstream enough(501 * 1000);
    EXPECT_EQ(MFX_ERR_NONE, encode(&surf, enough));
    // Offset and length beyond the buffer are the caller's fault.
    enough.bs.DataOffset = enough.bs.MaxLength;
    enough.bs.DataLength = 1;
    EXPECT_EQ(MFX_ERR_UNDEFINED_BEHAVIOR, submit(&surf, enough, &sp));
    EXPECT_EQ(1u, sim->violations().size());
}

TEST_F(SimMfxEncode, ResetKeepsOrRestartsTheSequence) {
    simtest::Params p(MFX_CODEC_AVC, 640, 480);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    simtest::Surface& surf = surface(p.par.mfx.FrameInfo);
    simtest::Bitstream bs;
    ASSERT_EQ(MFX_ERR_NONE, encode(&surf, bs));

    mfxExtEncoderResetOption ro{};
    ro.Header.BufferId = MFX_EXTBUFF_ENCODER_RESET_OPTION;
    ro.Header.BufferSz = sizeof ro;
    ro.StartNewSequence = MFX_CODINGOPTION_OFF;
    p.attach({&p.co.Header, &p.co2.Header, &ro.Header});
    p.par.mfx.TargetKbps = 3000;
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Reset(session.handle, &p.par));
    bs.clear();
    ASSERT_EQ(MFX_ERR_NONE, encode(&surf, bs));
    EXPECT_EQ(kP, bs.bs.FrameType);

    p.par.mfx.FrameInfo.CropW = 320;
    p.par.mfx.FrameInfo.Width = 320;
    ro.StartNewSequence = MFX_CODINGOPTION_ON;
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Reset(session.handle, &p.par));
    bs.clear();
    ASSERT_EQ(MFX_ERR_NONE, encode(&surf, bs));
    EXPECT_EQ(kIdr, bs.bs.FrameType);
    mfxVideoParam q{};
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_GetVideoParam(session.handle, &q));
    EXPECT_EQ(3000, q.mfx.TargetKbps);
    EXPECT_EQ(320, q.mfx.FrameInfo.CropW);

    auto resets = sim->params(Call::EncodeReset);
    ASSERT_EQ(2u, resets.size());
    ASSERT_EQ(3u, resets[1].ext.size());
    EXPECT_EQ(MFX_CODINGOPTION_ON,
              resets[1].extAs<mfxExtEncoderResetOption>(MFX_EXTBUFF_ENCODER_RESET_OPTION)->StartNewSequence);

    p.par.mfx.FrameInfo.Width = 1280;
    p.par.mfx.FrameInfo.CropW = 1280;
    EXPECT_EQ(MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, MFXVideoENCODE_Reset(session.handle, &p.par));
}

}  // namespace
