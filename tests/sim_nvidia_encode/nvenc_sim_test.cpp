// The NVENC stand-in in synthetic mode: sessions, caps, presets, buffers,
// both encode modes, lock answers, strict checks, failure injection and the
// live-object counters.

#include "nvenc_sim_fixture.h"

#include <atomic>
#include <string>
#include <thread>

namespace {

using simtest::NvencSimFixture;
using simtest::splitUnits;
using simtest::Unit;
using simtest::unitText;

class NvencSimTest : public NvencSimFixture {};

// Reduces an access unit to one byte per unit, so that a whole layout compares as a short list. A
// unit shorter than headerBytes yields 0xFF instead of being skipped, which keeps the positions
// aligned and makes an empty unit visible. headerBytes has to be at least 1, because the first
// byte is read once the length check passes.
std::vector<uint8_t> headers(const std::vector<Unit>& units, size_t headerBytes) {
    std::vector<uint8_t> h;
    for (const Unit& u : units)
        h.push_back(u.bytes.size() >= headerBytes ? u.bytes[0] : 0xFF);
    return h;
}

// Works on m_create directly, with a list of its own, so that the list can be refused, filled with
// a gap, or failed by injection without touching the one the fixture calls through.
TEST_F(NvencSimTest, FunctionListNeedsItsVersionAndCanLackAnEntry) {
    NV_ENCODE_API_FUNCTION_LIST list{};
    // The structure number sits above the low 16 bits of an NVENC version word, so subtracting
    // 0x10000 asks for the previous structure and leaves the API version bits alone.
    list.version = NV_ENCODE_API_FUNCTION_LIST_VER - 0x10000;
    EXPECT_EQ(m_create(&list), NV_ENC_ERR_INVALID_VERSION);
    EXPECT_EQ(list.nvEncOpenEncodeSessionEx, nullptr);
    EXPECT_EQ(m_create(nullptr), NV_ENC_ERR_INVALID_PTR);

    // The setting affects lists filled after it, so the list is cleared and requested again. The
    // neighbouring entries are checked to show that one name removes one pointer and the call
    // itself still succeeds.
    nv().nullEntry("nvEncLockBitstream");
    list = NV_ENCODE_API_FUNCTION_LIST{};
    list.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    ASSERT_EQ(m_create(&list), NV_ENC_SUCCESS);
    EXPECT_EQ(list.nvEncLockBitstream, nullptr);
    EXPECT_NE(list.nvEncUnlockBitstream, nullptr);
    EXPECT_NE(list.nvEncInvalidateRefFrames, nullptr);

    // The number counts calls from the moment of arming, not from the start of the test: three
    // creations have already happened, yet 1 hits the next one. The creation after that succeeds,
    // so the injection is used up by one call.
    nv().failCall("NvEncodeAPICreateInstance", 1, NV_ENC_ERR_NO_ENCODE_DEVICE);
    EXPECT_EQ(m_create(&list), NV_ENC_ERR_NO_ENCODE_DEVICE);
    EXPECT_EQ(m_create(&list), NV_ENC_SUCCESS);
}

// Opens one session per row and closes it again if a handle came back. Apart from the valid one, a
// row differs from a correct request in one field, so the status can be traced to that field.
TEST_F(NvencSimTest, SessionsOpenOnlyOnALiveCudaContext) {
    struct Case {
        const char* what;
        uint32_t version, apiVersion;
        NV_ENC_DEVICE_TYPE type;
        bool liveContext;
        NVENCSTATUS expected;
    } cases[] = {
        {"valid", NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER, NVENCAPI_VERSION, NV_ENC_DEVICE_TYPE_CUDA, true,
         NV_ENC_SUCCESS},
        {"old structure", NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER - 0x10000, NVENCAPI_VERSION,
         NV_ENC_DEVICE_TYPE_CUDA, true, NV_ENC_ERR_INVALID_VERSION},
        {"other API", NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER, 0x01000008, NV_ENC_DEVICE_TYPE_CUDA, true,
         NV_ENC_ERR_INVALID_VERSION},
        {"DirectX device", NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER, NVENCAPI_VERSION, NV_ENC_DEVICE_TYPE_DIRECTX,
         true, NV_ENC_ERR_UNSUPPORTED_DEVICE},
        {"no context", NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER, NVENCAPI_VERSION, NV_ENC_DEVICE_TYPE_CUDA, false,
         NV_ENC_ERR_INVALID_DEVICE},
    };
    for (const Case& c : cases) {
        NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p{};
        p.version = c.version;
        p.apiVersion = c.apiVersion;
        p.deviceType = c.type;
        p.device = c.liveContext ? m_context : reinterpret_cast<void*>(0x1234);
        void* handle = nullptr;
        EXPECT_EQ(api.nvEncOpenEncodeSessionEx(&p, &handle), c.expected) << c.what;
        // A handle is destroyed inside the loop, so a session opened by one row can't add to the
        // live count checked at the end.
        if (handle) {
            EXPECT_EQ(api.nvEncDestroyEncoder(handle), NV_ENC_SUCCESS);
        }
    }
    // One violation for each of the four refused opens; the valid open and its destroy add none.
    // Refused opens are misuse here, not just failed calls.
    EXPECT_EQ(nv().violationCount(), 4);
    HwSimNvencOpenRecord rec{};
    // Record 0 belongs to the first row, the valid one. It must hold the context passed in and the
    // thread that made the call.
    ASSERT_EQ(nv().openRecord(0, &rec), 0);
    EXPECT_EQ(rec.params.device, m_context);
    EXPECT_EQ(rec.thread, nv().threadId());
    EXPECT_EQ(nv().liveCounts().sessions, 0);
}

// Walks through the three sources of a caps answer (built-in values, values set by the test,
// injected failures) and checks that a failed query leaves the caller's value alone.
TEST_F(NvencSimTest, CapsAnswerPerCodecWithTheConfiguredValues) {
    ASSERT_EQ(open(), NV_ENC_SUCCESS);
    // Takes the capability as an int so that out-of-range numbers such as
    // NV_ENC_CAPS_EXPOSED_COUNT can be passed, and hands back the raw status so that refusals can
    // be tested as well.
    auto query = [&](const GUID& codec, int caps, int* value) {
        NV_ENC_CAPS_PARAM p{};
        p.version = NV_ENC_CAPS_PARAM_VER;
        p.capsToQuery = static_cast<NV_ENC_CAPS>(caps);
        return api.nvEncGetEncodeCaps(encoder, codec, &p, value);
    };
    // Starts at -1, which none of the expected answers equals, so a successful query that forgot
    // to write its value would show.
    int v = -1;
    ASSERT_EQ(query(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_NUM_MAX_LTR_FRAMES, &v), NV_ENC_SUCCESS);
    EXPECT_EQ(v, 8);
    ASSERT_EQ(query(NV_ENC_CODEC_HEVC_GUID, NV_ENC_CAPS_NUM_MAX_BFRAMES, &v), NV_ENC_SUCCESS);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(query(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_SUPPORT_FMO, &v), NV_ENC_SUCCESS);
    // A capability without a specific built-in value answers 100 plus its own number. The result
    // differs per capability, so code that queries the wrong one gets a recognisably wrong value.
    EXPECT_EQ(v, 100 + NV_ENC_CAPS_SUPPORT_FMO);

    // The first call names HEVC, so H.264 must still answer 1 for the same capability. The second
    // passes no codec, and H.264 then reads the new 1920.
    nv().setCaps(&NV_ENC_CODEC_HEVC_GUID, NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION, 0);
    nv().setCaps(nullptr, NV_ENC_CAPS_WIDTH_MAX, 1920);
    ASSERT_EQ(query(NV_ENC_CODEC_HEVC_GUID, NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION, &v), NV_ENC_SUCCESS);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(query(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION, &v), NV_ENC_SUCCESS);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(query(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_WIDTH_MAX, &v), NV_ENC_SUCCESS);
    EXPECT_EQ(v, 1920);

    // 77 is a marker: it has to survive the two refused queries, the injected failure and the two
    // failCaps answers below. Reset it if a successful query is ever added in between.
    v = 77;
    EXPECT_EQ(query(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_EXPOSED_COUNT, &v), NV_ENC_ERR_INVALID_PARAM);
    // A preset GUID stands in for an unknown codec. It is a well-formed GUID, so the refusal must
    // come from comparing it with the codecs.
    EXPECT_EQ(query(NV_ENC_PRESET_HQ_GUID, 0, &v), NV_ENC_ERR_INVALID_PARAM);
    EXPECT_EQ(v, 77);
    nv().failCall("nvEncGetEncodeCaps", 1, NV_ENC_ERR_GENERIC);
    EXPECT_EQ(query(NV_ENC_CODEC_H264_GUID, 0, &v), NV_ENC_ERR_GENERIC);
    EXPECT_EQ(v, 77);
    // Unlike failCall with a count of 1, this failure belongs to one codec and one capability and
    // stays armed. The query is therefore made twice for HEVC, then once for H.264, which still
    // succeeds, and clearFailures() is needed to end it.
    nv().failCaps(&NV_ENC_CODEC_HEVC_GUID, NV_ENC_CAPS_WIDTH_MAX, NV_ENC_ERR_UNSUPPORTED_PARAM);
    EXPECT_EQ(query(NV_ENC_CODEC_HEVC_GUID, NV_ENC_CAPS_WIDTH_MAX, &v), NV_ENC_ERR_UNSUPPORTED_PARAM);
    EXPECT_EQ(query(NV_ENC_CODEC_HEVC_GUID, NV_ENC_CAPS_WIDTH_MAX, &v), NV_ENC_ERR_UNSUPPORTED_PARAM);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(query(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_WIDTH_MAX, &v), NV_ENC_SUCCESS);
    nv().clearFailures();
    EXPECT_EQ(query(NV_ENC_CODEC_HEVC_GUID, NV_ENC_CAPS_WIDTH_MAX, &v), NV_ENC_SUCCESS);

    HwSimNvencCapsRecord rec{};
    // Record 0 is the first query of the test, so it still shows the answer 8 given before any
    // setting was changed.
    ASSERT_EQ(nv().capsRecord(0, &rec), 0);
    EXPECT_EQ(rec.params.capsToQuery, NV_ENC_CAPS_NUM_MAX_LTR_FRAMES);
    EXPECT_TRUE(rec.codec == NV_ENC_CODEC_H264_GUID);
    EXPECT_EQ(rec.value, 8);
}

// Fetches the same preset twice, through the control side and through the API, and needs both to
// agree. The refusals afterwards cover the version of the outer structure, the version of the
// nested configuration and the preset GUID.
TEST_F(NvencSimTest, PresetConfigCarriesSentinelsAndNeedsBothVersions) {
    ASSERT_EQ(open(), NV_ENC_SUCCESS);
    NV_ENC_CONFIG expected{};
    ASSERT_EQ(nv().presetConfig(&NV_ENC_CODEC_HEVC_GUID, &NV_ENC_PRESET_LOW_LATENCY_HP_GUID, &expected), 0);
    NV_ENC_PRESET_CONFIG p{};
    p.version = NV_ENC_PRESET_CONFIG_VER;
    // The caller must fill in the nested version as well; the first refused row below fails on
    // that field alone.
    p.presetCfg.version = NV_ENC_CONFIG_VER;
    ASSERT_EQ(api.nvEncGetEncodePresetConfig(encoder, NV_ENC_CODEC_HEVC_GUID, NV_ENC_PRESET_LOW_LATENCY_HP_GUID, &p),
              NV_ENC_SUCCESS);
    // Compares whole structures, so the version inside the configuration and the fields no test
    // names have to match too.
    EXPECT_EQ(std::memcmp(&p.presetCfg, &expected, sizeof(expected)), 0);
    EXPECT_EQ(p.presetCfg.rcParams.averageBitRate >> 24, 0x5Eu);

    // Another preset or codec answers other sentinels.
    NV_ENC_CONFIG other{};
    ASSERT_EQ(nv().presetConfig(&NV_ENC_CODEC_H264_GUID, &NV_ENC_PRESET_LOW_LATENCY_HP_GUID, &other), 0);
    EXPECT_NE(other.gopLength, expected.gopLength);

    struct Case {
        uint32_t outer, inner;
        GUID preset;
        NVENCSTATUS expected;
    } cases[] = {
        {NV_ENC_PRESET_CONFIG_VER, NV_ENC_CONFIG_VER - 0x10000, NV_ENC_PRESET_HQ_GUID, NV_ENC_ERR_INVALID_VERSION},
        {NV_ENC_PRESET_CONFIG_VER - 0x10000, NV_ENC_CONFIG_VER, NV_ENC_PRESET_HQ_GUID, NV_ENC_ERR_INVALID_VERSION},
        {NV_ENC_PRESET_CONFIG_VER, NV_ENC_CONFIG_VER, NV_ENC_CODEC_H264_GUID, NV_ENC_ERR_INVALID_PARAM},
    };
    // The structure is built anew for each row, and the marker 4242 in gopLength shows whether a
    // refused call wrote to the configuration before it noticed the error.
    for (const Case& c : cases) {
        NV_ENC_PRESET_CONFIG q{};
        q.version = c.outer;
        q.presetCfg.version = c.inner;
        q.presetCfg.gopLength = 4242;
        EXPECT_EQ(api.nvEncGetEncodePresetConfig(encoder, NV_ENC_CODEC_H264_GUID, c.preset, &q), c.expected);
        EXPECT_EQ(q.presetCfg.gopLength, 4242u);   // left untouched
    }
}

// Changes the caller's configuration after each accepted or refused call and then reads the
// records. They must show the values at the time of the call, including for reconfigurations that
// were refused.
TEST_F(NvencSimTest, InitialisationAndReconfigurationAreSnapshots) {
    start(NV_ENC_CODEC_H264_GUID, 320, 240, false);
    // Saved before the overwrite, because config is the very object the initialisation pointed to;
    // comparing with it later would compare with 1.
    uint32_t bitrateAtInit = config.rcParams.averageBitRate;
    config.rcParams.averageBitRate = 1;   // the product changes its copy later
    HwSimNvencInitRecord rec{};
    ASSERT_EQ(nv().initCount(), 1);
    ASSERT_EQ(nv().initRecord(0, &rec), 0);
    ASSERT_TRUE(rec.hasConfig);
    EXPECT_EQ(rec.config.rcParams.averageBitRate, bitrateAtInit);
    EXPECT_EQ(rec.params.encodeWidth, 320u);
    // The record keeps two things: the raw pointer as passed, which equals &config, and a separate
    // copy of what it pointed to. The pointed-to object has changed since, so rec.config is the
    // one to trust for values.
    EXPECT_EQ(rec.params.encodeConfig, &config);

    NV_ENC_RECONFIGURE_PARAMS re{};
    re.version = NV_ENC_RECONFIGURE_PARAMS_VER;
    // Starts from the parameters of the initialisation, so that the width is the first difference:
    // 300 fits inside the 320 the session was started with.
    re.reInitEncodeParams = init;
    re.reInitEncodeParams.encodeWidth = 300;
    config.rcParams.averageBitRate = 5000000;
    ASSERT_EQ(api.nvEncReconfigureEncoder(encoder, &re), NV_ENC_SUCCESS);
    // Set between the two calls on purpose: record 0 must keep 5000000 and record 1 must show 2,
    // although both calls read the same config object.
    config.rcParams.averageBitRate = 2;
    re.reInitEncodeParams.encodeWidth = 640;   // above maxEncodeWidth
    EXPECT_EQ(api.nvEncReconfigureEncoder(encoder, &re), NV_ENC_ERR_INVALID_PARAM);
    EXPECT_EQ(nv().violationCount(), 1);
    char text[200] = {};
    nv().lastViolation(text, sizeof text);
    EXPECT_NE(std::string(text).find("size above"), std::string::npos) << text;
    // Raising the maximum in the reconfiguration does not lift the one of
    // the initialisation.
    re.reInitEncodeParams.maxEncodeWidth = 640;
    // The parameters now agree with each other, 640 within 640, so the refusal can come only from
    // the limit remembered from the initialisation. The message differs from the previous one,
    // which shows that a second check answered.
    EXPECT_EQ(api.nvEncReconfigureEncoder(encoder, &re), NV_ENC_ERR_INVALID_PARAM);
    EXPECT_EQ(nv().violationCount(), 2);
    nv().lastViolation(text, sizeof text);
    EXPECT_NE(std::string(text).find("maximum encode size of the initialisation"), std::string::npos) << text;
    re.reInitEncodeParams.maxEncodeWidth = init.maxEncodeWidth;
    // A valid version word, but of another structure. The width is still 640 and too large, so the
    // version error in the answer also shows that versions are checked before sizes.
    re.version = NV_ENC_INITIALIZE_PARAMS_VER;
    EXPECT_EQ(api.nvEncReconfigureEncoder(encoder, &re), NV_ENC_ERR_INVALID_VERSION);
    // Four calls and four records: the accepted 300, the two refused sizes and the wrong version.
    // Refused calls are kept with their status, so an index counts attempts, not successes.
    ASSERT_EQ(nv().reconfigureCount(), 4);
    ASSERT_EQ(nv().reconfigureRecord(0, &rec), 0);
    EXPECT_EQ(rec.params.encodeWidth, 300u);
    EXPECT_EQ(rec.config.rcParams.averageBitRate, 5000000u);
    EXPECT_EQ(rec.status, NV_ENC_SUCCESS);
    ASSERT_EQ(nv().reconfigureRecord(1, &rec), 0);
    EXPECT_EQ(rec.config.rcParams.averageBitRate, 2u);
    EXPECT_EQ(rec.status, NV_ENC_ERR_INVALID_PARAM);

    // The reconfigurations before it don't matter: a session takes one successful initialisation,
    // and the repeat is refused as an invalid call even with the same valid parameters.
    EXPECT_EQ(api.nvEncInitializeEncoder(encoder, &init), NV_ENC_ERR_INVALID_CALL);   // second time
}

// Tries faulty parameters one after another on a single open session and ends with the correct
// ones. The final success proves two things: the base parameters are valid, and a refused
// initialisation leaves the session ready for another try.
TEST_F(NvencSimTest, InitialisationChecksSizeGuidsAndVersions) {
    ASSERT_EQ(open(), NV_ENC_SUCCESS);
    NV_ENC_CONFIG cfg{};
    nv().presetConfig(&NV_ENC_CODEC_H264_GUID, &NV_ENC_PRESET_LOW_LATENCY_HQ_GUID, &cfg);
    // Returns a correct set for each use, but its encodeConfig points to the shared cfg. A change
    // to the returned structure is lost with it, while a change to cfg stays until it is restored.
    // The maximum size is left at zero, which the last call of the test accepts.
    auto params = [&] {
        NV_ENC_INITIALIZE_PARAMS p{};
        p.version = NV_ENC_INITIALIZE_PARAMS_VER;
        p.encodeGUID = NV_ENC_CODEC_H264_GUID;
        p.presetGUID = NV_ENC_PRESET_LOW_LATENCY_HQ_GUID;
        p.encodeWidth = 640;
        p.encodeHeight = 480;
        p.frameRateNum = 30;
        p.frameRateDen = 1;
        p.encodeConfig = &cfg;
        return p;
    };
    // Fixes the limit so that the first row can miss it by one: 1921 against 1920.
    nv().setCaps(nullptr, NV_ENC_CAPS_WIDTH_MAX, 1920);
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; a row that needs
        // a local variable would have to receive it through the two parameters.
        void (*change)(NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG&);
        NVENCSTATUS expected;
    } cases[] = {
        {"wider than the caps", [](NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { p.encodeWidth = 1921; },
         NV_ENC_ERR_INVALID_PARAM},
        {"below the minimum", [](NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { p.encodeHeight = 16; },
         NV_ENC_ERR_INVALID_PARAM},
        {"unknown codec", [](NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { p.encodeGUID = NV_ENC_PRESET_HP_GUID; },
         NV_ENC_ERR_INVALID_PARAM},
        {"unknown preset",
         [](NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { p.presetGUID = NV_ENC_H264_PROFILE_HIGH_GUID; },
         NV_ENC_ERR_INVALID_PARAM},
        {"config version", [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.version = 0; },
         NV_ENC_ERR_INVALID_VERSION},
        {"params version", [](NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { p.version = NV_ENC_CONFIG_VER; },
         NV_ENC_ERR_INVALID_VERSION},
        {"zero frame rate", [](NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { p.frameRateDen = 0; },
         NV_ENC_ERR_INVALID_PARAM},
        {"max size below size", [](NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { p.maxEncodeWidth = 320; },
         NV_ENC_ERR_INVALID_PARAM},
        {"reserved H.264 flag",
         [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.encodeCodecConfig.h264Config.reserved = 1; },
         NV_ENC_ERR_INVALID_PARAM},
    };
    for (const Case& c : cases) {
        NV_ENC_INITIALIZE_PARAMS p = params();
        // The rows that edit the configuration work on cfg itself, so it is saved here and put
        // back after the call. Without that, the zeroed version of one row would make the
        // following rows fail for the wrong reason.
        NV_ENC_CONFIG saved = cfg;
        c.change(p, cfg);
        EXPECT_EQ(api.nvEncInitializeEncoder(encoder, &p), c.expected) << c.what;
        cfg = saved;
    }
    NV_ENC_INITIALIZE_PARAMS p = params();
    EXPECT_EQ(api.nvEncInitializeEncoder(encoder, &p), NV_ENC_SUCCESS);
}

// The first argument of setInputPitch is a fixed pitch, the second an alignment for the width. The
// test checks both, then damages bytes outside the picture and expects the damage to be reported
// when the buffer is unlocked.
TEST_F(NvencSimTest, InputBuffersHaveTheConfiguredPitchGuardsAndAnNv12View) {
    nv().setInputPitch(0, 256);
    start(NV_ENC_CODEC_H264_GUID, 100, 50, false);
    Pair a = makePair();
    // The new pitch applies to buffers created after this point. Buffer a keeps its 256 (100
    // rounded up to a multiple of 256), and b gets 160.
    nv().setInputPitch(160, 0);
    Pair b = makePair();
    HwSimNvencInputView va{}, vb{};
    ASSERT_EQ(nv().inputView(a.input, &va), 0);
    ASSERT_EQ(nv().inputView(b.input, &vb), 0);
    EXPECT_EQ(va.pitch, 256u);
    EXPECT_EQ(vb.pitch, 160u);
    // NV12 keeps the chroma plane directly after the luma rows, at the same pitch: 256 * 50 =
    // 12800 bytes from the start.
    EXPECT_EQ(va.chroma, va.luma + 256 * 50);

    writePicture(a.input, 3);
    // The view is fetched again, since guardsIntact describes the buffer at the time of the query
    // and the earlier view was taken before the picture was written.
    ASSERT_EQ(nv().inputView(a.input, &va), 0);
    EXPECT_TRUE(va.guardsIntact);
    // Row 2, column 5 of the written pattern: 16 + 16 % 200 = 32. The index uses the pitch, so a
    // writer that packed its rows at the width of 100 would put another value here.
    EXPECT_EQ(va.luma[256 * 2 + 5], static_cast<uint8_t>(16 + (5 + 2 + 9) % 200));
    // Columns 0 to 99 hold the picture, so index 100 is the first padding byte of row 0.
    EXPECT_EQ(va.luma[100], kHwSimNvencGuardValue);   // row padding stays as it was

    // Writing one byte past the chroma plane damages the guard.
    NV_ENC_LOCK_INPUT_BUFFER lock{};
    lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
    lock.inputBuffer = b.input;
    ASSERT_EQ(api.nvEncLockInputBuffer(encoder, &lock), NV_ENC_SUCCESS);
    EXPECT_EQ(lock.pitch, 160u);
    // 50 luma rows and 25 chroma rows make 75 rows, so at pitch 160 the planes end at byte 11999,
    // and byte 12000 is the first one behind them. Writing 0 is noticed because the guard value is
    // a different one.
    static_cast<uint8_t*>(lock.bufferDataPtr)[160 * 75] = 0;
    // The unlock still succeeds: the damage is reported through the violation count and its text,
    // not through the status. A test that looks at the status alone would miss it.
    EXPECT_EQ(api.nvEncUnlockInputBuffer(encoder, b.input), NV_ENC_SUCCESS);
    EXPECT_EQ(nv().violationCount(), 1);
    char text[200];
    nv().lastViolation(text, sizeof(text));
    EXPECT_NE(std::string(text).find("guard"), std::string::npos);
    destroyPair(a);
    destroyPair(b);

    // The padding right of every row is guarded too (a 100-byte row at pitch
    // 256; chroma rows end after their last U/V pair).
    const struct {
        const char* what;
        size_t offset;
    } padding[] = {{"luma row padding", 256 * 3 + 100},
                   {"last byte of the last luma row", 256 * 49 + 255},
                   {"chroma row padding", 256 * 50 + 256 * 2 + 100},
                   {"last byte of the last chroma row", 256 * 74 + 255}};
    nv().setInputPitch(0, 256);
    for (const auto& c : padding) {
        // A new buffer for each offset, so that damage from the previous round can't be counted
        // again, and the violation count is taken after its creation.
        Pair pad = makePair();
        const int before = nv().violationCount();
        NV_ENC_LOCK_INPUT_BUFFER padLock{};
        padLock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
        padLock.inputBuffer = pad.input;
        ASSERT_EQ(api.nvEncLockInputBuffer(encoder, &padLock), NV_ENC_SUCCESS);
        static_cast<uint8_t*>(padLock.bufferDataPtr)[c.offset] = 0;
        EXPECT_EQ(api.nvEncUnlockInputBuffer(encoder, pad.input), NV_ENC_SUCCESS);
        EXPECT_EQ(nv().violationCount(), before + 1) << c.what;
        destroyPair(pad);
    }

    // A fixed pitch below the width is raised to the width.
    nv().setInputPitch(64, 0);
    // The fixed 64 would not hold a 100-byte row, so the buffer gets 100, the width itself, with
    // no padding left.
    Pair narrow = makePair();
    HwSimNvencInputView vn{};
    ASSERT_EQ(nv().inputView(narrow.input, &vn), 0);
    EXPECT_EQ(vn.pitch, 100u);
    destroyPair(narrow);
}

// Encodes five pictures through one buffer pair with a GOP of 3 and no B-frames. Picture 0 and
// picture 3 are IDR by position, picture 4 by request, and 1 and 2 are P.
TEST_F(NvencSimTest, SynchronousH264AccessUnitsInNvencLayout) {
    start(NV_ENC_CODEC_H264_GUID, 64, 48, false, 1, 3);
    Pair pair = makePair();
    // First bytes of the units of each picture. In H.264 the low five bits give the unit type:
    // 0x67 is an SPS, 0x68 a PPS, 0x65 an IDR slice and 0x41 another slice. The parameter sets are
    // thus repeated before each IDR picture.
    std::vector<std::vector<uint8_t>> expectedHeaders = {
        {0x67, 0x68, 0x65}, {0x41}, {0x41}, {0x67, 0x68, 0x65}, {0x67, 0x68, 0x65}};
    for (uint32_t i = 0; i < 5; ++i) {
        writePicture(pair.input, static_cast<int>(i));
        // Picture 4 follows an IDR directly and would be a P picture by its position in the GOP,
        // so its IDR type can only come from this flag.
        uint32_t flags = i == 4 ? NV_ENC_PIC_FLAG_FORCEIDR : 0;
        ASSERT_EQ(encode(pair, 100 + i, 9000 + 3000 * i, flags), NV_ENC_SUCCESS);
        NV_ENC_LOCK_BITSTREAM lock;
        std::vector<uint8_t> bytes;
        // Each picture is read before the next is encoded, because the same bitstream buffer takes
        // the next one.
        ASSERT_EQ(read(pair.output, &lock, &bytes), NV_ENC_SUCCESS);
        EXPECT_EQ(lock.frameIdx, 100 + i);
        EXPECT_EQ(lock.outputTimeStamp, 9000u + 3000 * i);
        // i % 3 == 0 covers pictures 0 and 3, and i == 4 the forced one. The type reported by the
        // lock and the slice header found in the bytes are checked separately, as a caller may
        // rely on either.
        EXPECT_EQ(lock.pictureType, i % 3 == 0 || i == 4 ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P) << i;
        EXPECT_EQ(lock.frameAvgQP, 28u);
        std::vector<Unit> units = splitUnits(bytes.data(), bytes.size());
        EXPECT_EQ(headers(units, 1), expectedHeaders[i]) << i;
        for (const Unit& u : units) EXPECT_EQ(u.startCode, 4);
        char payload[64];
        std::snprintf(payload, sizeof(payload), "f=%u t=%u c=%08x", 100 + i, 9000 + 3000 * i,
                      inputChecksum(pair.input));
        EXPECT_EQ(unitText(units.back(), 1), payload);
    }
    HwSimNvencPictureRecord rec{};
    ASSERT_EQ(nv().pictureRecord(2, &rec), 0);
    EXPECT_EQ(rec.params.frameIdx, 102u);
    // Submissions are numbered from 0, independently of frameIdx: the third picture is submission
    // 2 with frame index 102. Calls that release a picture or set its answer take the submission
    // number.
    EXPECT_EQ(rec.submission, 2);
    EXPECT_EQ(rec.thread, nv().threadId());
    destroyPair(pair);
}

// With an anchor at every third picture, pictures 1 and 2 wait for picture 3, and picture 4 waits
// for the end of stream. NEED_MORE_INPUT is thus an accepted picture without output yet, not a
// failure.
TEST_F(NvencSimTest, BFramesAreHeldAndFilledInCodingOrderOnTheAnchor) {
    start(NV_ENC_CODEC_H264_GUID, 64, 48, false, 3, 30);
    // One pair per picture is needed here: a held picture's output arrives later, and it may
    // arrive in a buffer submitted with another picture.
    std::vector<Pair> pairs;
    for (int i = 0; i < 6; ++i) pairs.push_back(makePair());
    // IDR, then B B P, then B with end of stream.
    std::vector<NVENCSTATUS> expected = {NV_ENC_SUCCESS, NV_ENC_ERR_NEED_MORE_INPUT, NV_ENC_ERR_NEED_MORE_INPUT,
                                         NV_ENC_SUCCESS, NV_ENC_ERR_NEED_MORE_INPUT, NV_ENC_SUCCESS};
    for (uint32_t i = 0; i < 6; ++i) {
        writePicture(pairs[i].input, static_cast<int>(i));
        // The end-of-stream flag on picture 5 makes it an anchor although it is only the second
        // after P3. That completes picture 4, which would otherwise stay held.
        EXPECT_EQ(encode(pairs[i], i, 1000 + i, i == 5 ? NV_ENC_PIC_FLAG_EOS : 0), expected[i]) << i;
        if (i == 1) {
            NV_ENC_LOCK_BITSTREAM lock;
            EXPECT_EQ(read(pairs[1].output, &lock, nullptr), NV_ENC_ERR_INVALID_CALL);   // still held
        }
    }
    // Buffers in submission order hold: I0 | P3 B1 B2 | P5 B4.
    struct Want {
        uint32_t frame;
        NV_ENC_PIC_TYPE type;
        uint8_t header;
    } want[] = {{0, NV_ENC_PIC_TYPE_IDR, 0x65}, {3, NV_ENC_PIC_TYPE_P, 0x41}, {1, NV_ENC_PIC_TYPE_B, 0x01},
                {2, NV_ENC_PIC_TYPE_B, 0x01},   {5, NV_ENC_PIC_TYPE_P, 0x41}, {4, NV_ENC_PIC_TYPE_B, 0x01}};
    for (int i = 0; i < 6; ++i) {
        NV_ENC_LOCK_BITSTREAM lock;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(read(pairs[i].output, &lock, &bytes), NV_ENC_SUCCESS) << i;
        EXPECT_EQ(lock.frameIdx, want[i].frame) << i;
        // The timestamp travels with the picture and not with the buffer: buffer 1 reports 1003. A
        // caller has to match output to input by timestamp or frame index, not by buffer.
        EXPECT_EQ(lock.outputTimeStamp, 1000u + want[i].frame) << i;
        EXPECT_EQ(lock.pictureType, want[i].type) << i;
        EXPECT_EQ(splitUnits(bytes.data(), bytes.size()).back().bytes[0], want[i].header) << i;
    }
    for (const Pair& p : pairs) destroyPair(p);
}

// Sets an answer for one submission and a default QP for the others, then marks both pictures as
// long-term references. Picture 0 shows the defaults and picture 1 the override.
TEST_F(NvencSimTest, LongTermMarksAndPerPictureAnswers) {
    start(NV_ENC_CODEC_H264_GUID, 64, 48, false);
    Pair pair = makePair();
    // The first argument is the submission number, so this affects the second picture and leaves
    // the first with its normal type and the average QP set on the next line.
    nv().setPictureAnswer(1, NV_ENC_PIC_TYPE_NONREF_P, 41, -1);
    nv().setAverageQp(30);
    for (uint32_t i = 0; i < 2; ++i) {
        writePicture(pair.input, 1);
        // Filled in by hand because the long-term fields are codec-specific and the fixture's
        // encode() takes only index, timestamp and flags. The version, size, format and both
        // buffers therefore have to be set here as well.
        NV_ENC_PIC_PARAMS p{};
        p.version = NV_ENC_PIC_PARAMS_VER;
        p.inputWidth = 64;
        p.inputHeight = 48;
        p.frameIdx = i;
        p.inputTimeStamp = i;
        p.inputBuffer = pair.input;
        p.outputBitstream = pair.output;
        p.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
        p.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
        p.codecPicParams.h264PicParams.ltrMarkFrame = 1;
        // The mark index differs from the frame index (5 and 6 against 0 and 1), so an answer that
        // returned the wrong one of the two would be caught.
        p.codecPicParams.h264PicParams.ltrMarkFrameIdx = 5 + i;
        ASSERT_EQ(api.nvEncEncodePicture(encoder, &p), NV_ENC_SUCCESS);
        NV_ENC_LOCK_BITSTREAM lock;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(read(pair.output, &lock, &bytes), NV_ENC_SUCCESS);
        EXPECT_EQ(lock.ltrFrameIdx, 5 + i);
        EXPECT_EQ(lock.frameAvgQP, i == 0 ? 30u : 41u);
        EXPECT_EQ(lock.pictureType, i == 0 ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_NONREF_P);
        if (i == 1) {
            // 0x61 is a non-IDR slice like 0x41, with the reference bits at 3 instead of 2.
            EXPECT_EQ(splitUnits(bytes.data(), bytes.size()).back().bytes[0], 0x61);
        }
    }
    destroyPair(pair);
}

// Each row starts a session of its own, encodes one IDR picture and checks the order, start codes
// and sizes of its units.
TEST_F(NvencSimTest, SyntheticOptionsShapeTheAccessUnit) {
    struct Case {
        const char* what;
        // The rows fill this structure by position, so a field inserted or moved in
        // HwSimNvencSyntheticOptions silently changes what they ask for.
        HwSimNvencSyntheticOptions options;
        bool hevc;
        std::vector<uint8_t> headers;
        int startCode;
        size_t spsSize;
    } cases[] = {
        {"H.264 three-byte", {1, 0, 0, 0, 0, 0, 0, 0}, false, {0x67, 0x68, 0x65}, 3, 24},
        {"H.264 AUD and SEI", {0, 1, 1, 0, 0, 0, 0, 0}, false, {0x09, 0x06, 0x67, 0x68, 0x65}, 4, 24},
        {"H.264 empty unit, big SPS", {0, 0, 0, 1, 0, 0, 1100, 0}, false, {0x67, 0x68, 0xFF, 0x65}, 4, 1100},
        {"HEVC plain", {0, 0, 0, 0, 0, 0, 0, 0}, true, {0x40, 0x42, 0x44, 0x26}, 4, 24},
        {"HEVC AUD, big VPS", {0, 1, 0, 0, 0, 2000, 0, 0}, true, {0x46, 0x40, 0x42, 0x44, 0x26}, 4, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the complete structure for each row, so an option used by one row doesn't carry
        // over to the next.
        nv().setSyntheticOptions(&c.options);
        start(c.hevc ? NV_ENC_CODEC_HEVC_GUID : NV_ENC_CODEC_H264_GUID, 64, 48, false);
        Pair pair = makePair();
        writePicture(pair.input, 0);
        ASSERT_EQ(encode(pair, 0, 0), NV_ENC_SUCCESS);
        NV_ENC_LOCK_BITSTREAM lock;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(read(pair.output, &lock, &bytes), NV_ENC_SUCCESS);
        std::vector<Unit> units = splitUnits(bytes.data(), bytes.size());
        // In the row with the empty unit, 0xFF marks its place between PPS and slice. HEVC keeps
        // the type in bits 1 to 6 of the first byte, so 0x40, 0x42 and 0x44 are VPS, SPS and PPS,
        // and 0x26 is an IDR slice.
        EXPECT_EQ(headers(units, 1), c.headers);
        EXPECT_EQ(units.front().startCode, c.startCode);
        // Finds the SPS by its header byte because its position changes with the AUD, the SEI and
        // the codec. Empty units have no first byte and must be skipped before it is read.
        for (const Unit& u : units)
            if (!u.bytes.empty() && u.bytes[0] == (c.hevc ? 0x42 : 0x67)) {
                EXPECT_EQ(u.bytes.size(), c.spsSize);
            }
        // Index 1 is the VPS only because the row that sets vpsBytes also asks for an AUD, which
        // comes first. A row with a large VPS and no AUD would need index 0.
        if (c.options.vpsBytes) {
            EXPECT_EQ(units[1].bytes.size(), static_cast<size_t>(c.options.vpsBytes));
        }
        destroyPair(pair);
        // The next row may use the other codec, and a session accepts just one initialisation, so
        // it has to go before the next start().
        destroyEncoder();
    }
}

// A slice of 5000 bytes can't fit a 4096-byte buffer. The refused picture leaves the session
// usable: the same picture encodes into a larger buffer, and its slice there has the full 5000
// bytes, header included.
TEST_F(NvencSimTest, AnAccessUnitLargerThanItsBufferIsRefused) {
    HwSimNvencSyntheticOptions o{};
    o.sliceBytes = 5000;
    nv().setSyntheticOptions(&o);
    start(NV_ENC_CODEC_H264_GUID, 64, 48, false);
    Pair small = makePair(4096);
    Pair big = makePair();
    EXPECT_EQ(encode(small, 0, 0), NV_ENC_ERR_NOT_ENOUGH_BUFFER);
    ASSERT_EQ(encode(big, 0, 0), NV_ENC_SUCCESS);
    NV_ENC_LOCK_BITSTREAM lock;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(read(big.output, &lock, &bytes), NV_ENC_SUCCESS);
    EXPECT_EQ(splitUnits(bytes.data(), bytes.size()).back().bytes.size(), 5000u);
    destroyPair(small);
    destroyPair(big);
}

// The stand-in has the asynchronous mode where NVIDIA's driver for the same
// system has it (Windows, not Linux) until a test asks for the other driver.
TEST_F(NvencSimTest, AsynchronousModeOnlyWhereTheDriverHasIt) {
    ASSERT_EQ(open(), NV_ENC_SUCCESS);
#if defined(_WIN32)
    const int systemDefault = 1;
#else
    // Outside Windows the default is no asynchronous mode, so tests that start an asynchronous
    // session depend on the setting being switched on for them.
    const int systemDefault = 0;
#endif
    // The system's default first, then each driver in turn.
    for (int step = 0; step < 3; ++step) {
        // Step 0 leaves the setting untouched and expects the system's value; step 1 switches to 0
        // and step 2 to 1. Whichever value is the default, the test thus ends up seeing both.
        const int asyncSupport = step == 0 ? systemDefault : step - 1;
        // The session was opened before this call, so the change has to reach sessions that
        // already exist.
        if (step > 0) nv().setAsyncSupport(asyncSupport);
        for (const GUID& codec : {NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID}) {
            NV_ENC_CAPS_PARAM caps{};
            caps.version = NV_ENC_CAPS_PARAM_VER;
            caps.capsToQuery = NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT;
            int value = -1;
            ASSERT_EQ(api.nvEncGetEncodeCaps(encoder, codec, &caps, &value), NV_ENC_SUCCESS);
            EXPECT_EQ(value, asyncSupport);
        }
        // A new event per step. It is closed at the end of the loop body, which is why a
        // successful registration is undone before that.
        platform::UniqueHandle event(platform::createEvent(false, false));
        NV_ENC_EVENT_PARAMS ev{};
        ev.version = NV_ENC_EVENT_PARAMS_VER;
        ev.completionEvent = event.get();
        const int violations = nv().violationCount();
        const NVENCSTATUS registered = api.nvEncRegisterAsyncEvent(encoder, &ev);
        EXPECT_EQ(registered, asyncSupport ? NV_ENC_SUCCESS : NV_ENC_ERR_UNSUPPORTED_PARAM);
        // A refused registration counts as misuse and adds one violation, an accepted one adds
        // none. The caps query beforehand is how a caller can find out without causing one.
        EXPECT_EQ(nv().violationCount(), violations + (asyncSupport ? 0 : 1));
        if (registered == NV_ENC_SUCCESS) {
            ASSERT_EQ(api.nvEncUnregisterAsyncEvent(encoder, &ev), NV_ENC_SUCCESS);
        }
    }
    nv().reset();
    // A refused asynchronous initialisation; the same session initialises
    // synchronously.
    nv().setAsyncSupport(0);
    ASSERT_EQ(open(), NV_ENC_SUCCESS);
    // A local set of parameters that hides the fixture's own init. It names no configuration, and
    // the successful call at the end shows that the pointer may stay null.
    NV_ENC_INITIALIZE_PARAMS init{};
    init.version = NV_ENC_INITIALIZE_PARAMS_VER;
    init.encodeGUID = NV_ENC_CODEC_HEVC_GUID;
    init.presetGUID = NV_ENC_PRESET_LOW_LATENCY_HP_GUID;
    init.encodeWidth = init.darWidth = 64;
    init.encodeHeight = init.darHeight = 48;
    init.frameRateNum = 30;
    init.frameRateDen = 1;
    init.enableEncodeAsync = 1;
    EXPECT_EQ(api.nvEncInitializeEncoder(encoder, &init), NV_ENC_ERR_UNSUPPORTED_PARAM);
    init.enableEncodeAsync = 0;
    EXPECT_EQ(api.nvEncInitializeEncoder(encoder, &init), NV_ENC_SUCCESS);
}

// Follows the completion events through four situations: finished at once, held back, released
// while another thread waits in a lock, and released after the event was unregistered.
TEST_F(NvencSimTest, AsynchronousHevcSignalsCompletionAtOnceOrOnRelease) {
    start(NV_ENC_CODEC_HEVC_GUID, 64, 48, true);
    Pair a = makePair(), b = makePair();
    ASSERT_EQ(encode(a, 0, 10), NV_ENC_SUCCESS);
    // Waits with a timeout of 0 just ask for the state. The event must already be set when
    // encode() returns, since nothing is being held yet.
    EXPECT_EQ(platform::waitForSingleObject(a.event, 0), platform::WaitResult::Signaled);
    EXPECT_EQ(platform::waitForSingleObject(a.event, 0), platform::WaitResult::Timeout);   // auto-reset
    NV_ENC_LOCK_BITSTREAM lock;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(read(a.output, &lock, &bytes), NV_ENC_SUCCESS);
    EXPECT_EQ(splitUnits(bytes.data(), bytes.size()).size(), 4u);   // VPS SPS PPS IDR

    // From here on pictures stay pending until they are released by number. The first picture was
    // submission 0, so b becomes 1 and a becomes 2.
    nv().holdCompletions(1);
    ASSERT_EQ(encode(b, 1, 20), NV_ENC_SUCCESS);
    ASSERT_EQ(encode(a, 2, 30), NV_ENC_SUCCESS);
    EXPECT_EQ(platform::waitForSingleObject(b.event, 0), platform::WaitResult::Timeout);
    EXPECT_EQ(nv().liveCounts().heldPictures, 2);
    NV_ENC_LOCK_BITSTREAM noWait{};
    noWait.version = NV_ENC_LOCK_BITSTREAM_VER;
    noWait.doNotWait = 1;
    noWait.outputBitstream = b.output;
    // A lock that must not wait reports busy for a pending picture. It takes no lock, so no unlock
    // follows.
    EXPECT_EQ(api.nvEncLockBitstream(encoder, &noWait), NV_ENC_ERR_LOCK_BUSY);

    // A waiting lock returns when the test releases that picture.
    std::atomic<int> status{-1};
    // A plain variable is enough: the thread writes it before it ends, and it is read after
    // join(). The status starts at -1, which is not a status the reader is expected to return.
    uint64_t timestamp = 0;
    // Nothing makes the main thread wait until the reader is inside its lock. If picture 2 is
    // released first, the lock finds it finished and returns at once, so the checks below hold in
    // either order.
    std::thread reader([&] {
        NV_ENC_LOCK_BITSTREAM l;
        status = read(a.output, &l, nullptr);
        timestamp = l.outputTimeStamp;
    });
    EXPECT_EQ(nv().releasePicture(1), 0);   // b: signalled, a's reader still waits
    EXPECT_EQ(platform::waitForSingleObject(b.event, 0), platform::WaitResult::Signaled);
    // A picture can be released once; the second attempt finds nothing pending under that number
    // and returns -1.
    EXPECT_EQ(nv().releasePicture(1), -1);
    EXPECT_EQ(nv().releasePicture(2), 0);
    reader.join();
    EXPECT_EQ(status, NV_ENC_SUCCESS);
    EXPECT_EQ(timestamp, 30u);
    EXPECT_EQ(platform::waitForSingleObject(a.event, 0), platform::WaitResult::Signaled);
    ASSERT_EQ(read(b.output, &lock, &bytes), NV_ENC_SUCCESS);
    EXPECT_EQ(splitUnits(bytes.data(), bytes.size()).back().bytes[0], 0x02);   // TRAIL_R

    // Released after its event was unregistered, a picture signals nothing:
    // that descriptor may already be closed or belong to someone else.
    ASSERT_EQ(encode(b, 3, 40), NV_ENC_SUCCESS);
    NV_ENC_EVENT_PARAMS ev{};
    ev.version = NV_ENC_EVENT_PARAMS_VER;
    ev.completionEvent = b.event;
    ASSERT_EQ(api.nvEncUnregisterAsyncEvent(encoder, &ev), NV_ENC_SUCCESS);
    EXPECT_EQ(nv().releasePicture(3), 0);
    EXPECT_EQ(platform::waitForSingleObject(b.event, 0), platform::WaitResult::Timeout);
    // The picture itself did finish: only the signal was left out, and its output can be locked as
    // usual.
    ASSERT_EQ(read(b.output, &lock, &bytes), NV_ENC_SUCCESS);
    EXPECT_EQ(lock.outputTimeStamp, 40u);
    // Registered again because destroyPair() unregisters the event of its pair and would otherwise
    // ask for one the session no longer knows.
    ASSERT_EQ(api.nvEncRegisterAsyncEvent(encoder, &ev), NV_ENC_SUCCESS);
    destroyPair(a);
    destroyPair(b);
}

// Separates three mistakes: no event, an event the session doesn't know, and an event registered
// twice. The records are then compared with the full sequence of calls.
TEST_F(NvencSimTest, AsynchronousPicturesNeedARegisteredEvent) {
    start(NV_ENC_CODEC_HEVC_GUID, 64, 48, true);
    Pair a = makePair();
    // A copy with the same buffers and another event, so that the event is the one thing wrong
    // with these pictures. Both are refused, so no picture is in flight when the pair is
    // destroyed.
    Pair bare = a;
    bare.event = nullptr;
    EXPECT_EQ(encode(bare, 0, 0), NV_ENC_ERR_INVALID_EVENT);
    platform::UniqueHandle stranger(platform::createEvent(false, false));
    bare.event = stranger.get();
    EXPECT_EQ(encode(bare, 0, 0), NV_ENC_ERR_EVENT_NOT_REGISTERD);
    NV_ENC_EVENT_PARAMS ev{};
    ev.version = NV_ENC_EVENT_PARAMS_VER;
    ev.completionEvent = stranger.get();
    EXPECT_EQ(api.nvEncUnregisterAsyncEvent(encoder, &ev), NV_ENC_ERR_EVENT_NOT_REGISTERD);
    ev.completionEvent = a.event;
    EXPECT_EQ(api.nvEncRegisterAsyncEvent(encoder, &ev), NV_ENC_ERR_INVALID_PARAM);   // twice
    EXPECT_EQ(nv().liveCounts().registeredEvents, 1);
    destroyPair(a);
    EXPECT_EQ(nv().liveCounts().registeredEvents, 0);

    // Each registration and unregistration is kept with its record.
    const struct {
        void* event;
        int unregister;
        NVENCSTATUS status;
    } expected[] = {{a.event, 0, NV_ENC_SUCCESS},
                    {stranger.get(), 1, NV_ENC_ERR_EVENT_NOT_REGISTERD},
                    {a.event, 0, NV_ENC_ERR_INVALID_PARAM},
                    {a.event, 1, NV_ENC_SUCCESS}};
    ASSERT_EQ(nv().eventCount(), 4);
    for (int i = 0; i < 4; ++i) {
        HwSimNvencEventRecord rec{};
        ASSERT_EQ(nv().eventRecord(i, &rec), 0);
        EXPECT_EQ(rec.params.version, NV_ENC_EVENT_PARAMS_VER) << i;
        EXPECT_EQ(rec.params.completionEvent, expected[i].event) << i;
        EXPECT_EQ(rec.unregister, expected[i].unregister) << i;
        EXPECT_EQ(rec.status, expected[i].status) << i;
        EXPECT_EQ(rec.thread, nv().threadId()) << i;
    }
}

// Invalidation looks up the timestamp given at encode time, so 777 is accepted and 778, which no
// picture carried, is refused.
TEST_F(NvencSimTest, InvalidationRecordsAndRefusesUnknownTimestamps) {
    start(NV_ENC_CODEC_HEVC_GUID, 64, 48, true);
    Pair pair = makePair();
    ASSERT_EQ(encode(pair, 0, 777), NV_ENC_SUCCESS);
    EXPECT_EQ(api.nvEncInvalidateRefFrames(encoder, 777), NV_ENC_SUCCESS);
    EXPECT_EQ(api.nvEncInvalidateRefFrames(encoder, 778), NV_ENC_ERR_INVALID_PARAM);
    EXPECT_EQ(api.nvEncInvalidateRefFrames(nullptr, 777), NV_ENC_ERR_INVALID_ENCODERDEVICE);
    // All three calls are recorded, including the one on a null encoder, so index 1 is the refused
    // 778.
    ASSERT_EQ(nv().invalidateCount(), 3);
    HwSimNvencInvalidateRecord rec{};
    ASSERT_EQ(nv().invalidateRecord(1, &rec), 0);
    EXPECT_EQ(rec.timestamp, 778u);
    EXPECT_EQ(rec.status, NV_ENC_ERR_INVALID_PARAM);
    EXPECT_EQ(rec.encoder, encoder);
    NV_ENC_LOCK_BITSTREAM lock;
    // Reading the picture takes it out of flight, so that destroying its buffers afterwards is not
    // counted as a violation.
    ASSERT_EQ(read(pair.output, &lock, nullptr), NV_ENC_SUCCESS);
    destroyPair(pair);
}

// Keeps two sessions open at the same time and passes handles that are null, already destroyed, or
// owned by the other session. They are refused with a status instead of being followed.
TEST_F(NvencSimTest, NullStaleAndForeignHandlesGetAClearStatus) {
    start(NV_ENC_CODEC_H264_GUID, 64, 48, false);
    Pair mine = makePair();
    void* first = encoder;
    // Clears the fixture's handle, with the value kept in first, so that the next start() opens a
    // second session beside the first.
    encoder = nullptr;
    start(NV_ENC_CODEC_H264_GUID, 64, 48, false);
    Pair theirs = makePair();
    void* second = encoder;
    // Helpers act on the current handle, so it must point to the first session again before that
    // session's buffers are destroyed.
    encoder = first;
    destroyPair(mine);
    // destroyPair() leaves the values in the pair as they were, so this still holds the address of
    // the destroyed buffer.
    NV_ENC_INPUT_PTR staleInput = mine.input;

    // The calls run while this array is being initialised, from top to bottom; the loop afterwards
    // only compares the stored results. A new row therefore acts on the sessions at its place in
    // the list.
    struct Case {
        const char* what;
        NVENCSTATUS got;
        NVENCSTATUS expected;
    } cases[] = {
        {"destroy null input", api.nvEncDestroyInputBuffer(first, nullptr), NV_ENC_ERR_INVALID_PARAM},
        {"destroy stale input", api.nvEncDestroyInputBuffer(first, staleInput), NV_ENC_ERR_INVALID_PARAM},
        {"destroy foreign input", api.nvEncDestroyInputBuffer(first, theirs.input), NV_ENC_ERR_INVALID_PARAM},
        {"unlock foreign bitstream", api.nvEncUnlockBitstream(first, theirs.output), NV_ENC_ERR_INVALID_PARAM},
        {"encode on null encoder", api.nvEncEncodePicture(nullptr, nullptr), NV_ENC_ERR_INVALID_ENCODERDEVICE},
        {"encode without params", api.nvEncEncodePicture(first, nullptr), NV_ENC_ERR_INVALID_PTR},
        {"lock without params", api.nvEncLockBitstream(first, nullptr), NV_ENC_ERR_INVALID_PTR},
        {"destroy null encoder", api.nvEncDestroyEncoder(nullptr), NV_ENC_ERR_INVALID_ENCODERDEVICE},
        {"unused entry", api.nvEncGetEncodeStats(first, nullptr), NV_ENC_ERR_UNIMPLEMENTED},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    // The second session is ended with its own handle current; after that the handle is stale and
    // a second destroy must say so.
    encoder = second;
    destroyPair(theirs);
    destroyEncoder();
    EXPECT_EQ(api.nvEncDestroyEncoder(second), NV_ENC_ERR_INVALID_ENCODERDEVICE);   // stale
    encoder = first;
    NV_ENC_CREATE_INPUT_BUFFER in{};
    in.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
    in.width = 64;
    in.height = 48;
    // The rest of the request is valid, so the status is about the format: the other tests submit
    // NV12, and YV12 is not supported.
    in.bufferFmt = NV_ENC_BUFFER_FORMAT_YV12;
    EXPECT_EQ(api.nvEncCreateInputBuffer(encoder, &in), NV_ENC_ERR_UNSUPPORTED_PARAM);
}

// The session is open but not initialised, which gives a status of its own. The output pointer
// stays null, so a caller that overlooks the status has no handle to use.
TEST_F(NvencSimTest, BuffersNeedAnInitialisedEncoder) {
    ASSERT_EQ(open(), NV_ENC_SUCCESS);
    NV_ENC_CREATE_BITSTREAM_BUFFER out{};
    out.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    out.size = 0x200000;
    EXPECT_EQ(api.nvEncCreateBitstreamBuffer(encoder, &out), NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
    EXPECT_EQ(out.bitstreamBuffer, nullptr);
}

// Goes through the wrong orders of lock, encode and unlock for both kinds of buffer. In between,
// the right order has to keep working.
TEST_F(NvencSimTest, LockBalanceIsChecked) {
    start(NV_ENC_CODEC_H264_GUID, 64, 48, false);
    Pair pair = makePair();
    NV_ENC_LOCK_INPUT_BUFFER lock{};
    lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
    lock.inputBuffer = pair.input;
    ASSERT_EQ(api.nvEncLockInputBuffer(encoder, &lock), NV_ENC_SUCCESS);
    EXPECT_EQ(api.nvEncLockInputBuffer(encoder, &lock), NV_ENC_ERR_LOCK_BUSY);
    // The content of a locked input may still change, so it can't be encoded. The refused picture
    // produces no output either, which the bitstream lock further down relies on.
    EXPECT_EQ(encode(pair, 0, 0), NV_ENC_ERR_LOCK_BUSY);
    EXPECT_EQ(nv().liveCounts().lockedInputs, 1);
    ASSERT_EQ(nv().lockInputCount(), 2);   // both lock records, as answered
    HwSimNvencLockInputRecord first{}, second{};
    ASSERT_EQ(nv().lockInputRecord(0, &first), 0);
    ASSERT_EQ(nv().lockInputRecord(1, &second), 0);
    EXPECT_EQ(first.params.inputBuffer, pair.input);
    EXPECT_EQ(first.params.doNotWait, 0u);
    // The record holds the structure after the call, with the pointer that was handed out. The
    // busy second lock must leave the caller's pointer as it was for this to hold.
    EXPECT_EQ(first.params.bufferDataPtr, lock.bufferDataPtr);
    EXPECT_EQ(first.status, NV_ENC_SUCCESS);
    EXPECT_EQ(second.status, NV_ENC_ERR_LOCK_BUSY);
    ASSERT_EQ(api.nvEncUnlockInputBuffer(encoder, pair.input), NV_ENC_SUCCESS);
    EXPECT_EQ(api.nvEncUnlockInputBuffer(encoder, pair.input), NV_ENC_ERR_INVALID_CALL);

    NV_ENC_LOCK_BITSTREAM bl{};
    bl.version = NV_ENC_LOCK_BITSTREAM_VER;
    bl.outputBitstream = pair.output;
    EXPECT_EQ(api.nvEncLockBitstream(encoder, &bl), NV_ENC_ERR_INVALID_CALL);   // nothing encoded yet
    ASSERT_EQ(encode(pair, 0, 0), NV_ENC_SUCCESS);
    ASSERT_EQ(api.nvEncLockBitstream(encoder, &bl), NV_ENC_SUCCESS);
    EXPECT_EQ(api.nvEncLockBitstream(encoder, &bl), NV_ENC_ERR_LOCK_BUSY);
    // A bitstream that is still locked can't receive the next picture, for the same reason a
    // locked input can't be read.
    EXPECT_EQ(encode(pair, 1, 1), NV_ENC_ERR_LOCK_BUSY);
    EXPECT_EQ(nv().liveCounts().lockedBitstreams, 1);
    ASSERT_EQ(api.nvEncUnlockBitstream(encoder, pair.output), NV_ENC_SUCCESS);
    EXPECT_EQ(api.nvEncUnlockBitstream(encoder, pair.output), NV_ENC_ERR_INVALID_CALL);
    // Three from the input side (second lock, encode while locked, second unlock) and four from
    // the bitstream side (lock before encoding, second lock, encode while locked, second unlock).
    EXPECT_EQ(nv().violationCount(), 7);
    destroyPair(pair);
}

// Covers the three forms of failure a test can ask for: the nth call from now, a lock that
// succeeds with a null pointer, and a failure that lasts until it is cleared.
TEST_F(NvencSimTest, InjectedFailuresAndNullLocks) {
    start(NV_ENC_CODEC_H264_GUID, 64, 48, false);
    Pair pair = makePair();
    // Counted from here, so the first picture passes, the second is refused and the third passes
    // again.
    nv().failCall("nvEncEncodePicture", 2, NV_ENC_ERR_ENCODER_BUSY);
    EXPECT_EQ(encode(pair, 0, 0), NV_ENC_SUCCESS);
    EXPECT_EQ(encode(pair, 1, 1), NV_ENC_ERR_ENCODER_BUSY);
    EXPECT_EQ(encode(pair, 2, 2), NV_ENC_SUCCESS);
    EXPECT_EQ(nv().pictureCount(), 2);   // the injected call did nothing

    // The status is success but no address comes back, and the buffer is not counted as locked.
    // Code under test must check the pointer as well as the status.
    nv().lockNull("nvEncLockInputBuffer", 1);
    NV_ENC_LOCK_INPUT_BUFFER lock{};
    lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
    lock.inputBuffer = pair.input;
    ASSERT_EQ(api.nvEncLockInputBuffer(encoder, &lock), NV_ENC_SUCCESS);
    EXPECT_EQ(lock.bufferDataPtr, nullptr);
    EXPECT_EQ(nv().liveCounts().lockedInputs, 0);

    nv().lockNull("nvEncLockBitstream", 1);
    NV_ENC_LOCK_BITSTREAM bl;
    ASSERT_EQ(read(pair.output, &bl, nullptr), NV_ENC_SUCCESS);
    EXPECT_EQ(bl.bitstreamBufferPtr, nullptr);
    EXPECT_EQ(nv().liveCounts().lockedBitstreams, 0);
    // The null lock was used up by one call and did not consume the picture: the same output can
    // be locked again, now with an address.
    ASSERT_EQ(read(pair.output, &bl, nullptr), NV_ENC_SUCCESS);
    EXPECT_NE(bl.bitstreamBufferPtr, nullptr);

    // A count of 0 means no particular call: the failure repeats until clearFailures() removes it.
    nv().failCall("nvEncLockBitstream", 0, NV_ENC_ERR_LOCK_BUSY);
    EXPECT_EQ(read(pair.output, &bl, nullptr), NV_ENC_ERR_LOCK_BUSY);
    EXPECT_EQ(read(pair.output, &bl, nullptr), NV_ENC_ERR_LOCK_BUSY);
    nv().clearFailures();
    EXPECT_EQ(read(pair.output, &bl, nullptr), NV_ENC_SUCCESS);
    // Three calls but two recorded pictures: the call count includes the injected failure, the
    // picture count does not.
    EXPECT_EQ(nv().callCount("nvEncEncodePicture"), 3);
    destroyPair(pair);
}

// Every entry of the list answers an injected status before looking at its
// arguments (null ones here), the entries this library never calls included.
TEST_F(NvencSimTest, EveryListEntryAnswersAnInjectedStatus) {
    using Api = NV_ENCODE_API_FUNCTION_LIST;
    const GUID g{};
    // Wraps entries with different parameters behind one signature, so a single loop can call
    // them. The name is the key for both the injection and the call count, so it must match the
    // entry called next to it.
    const struct {
        const char* name;
        NVENCSTATUS (*call)(const Api&, const GUID&);
    } entries[] = {
        {"nvEncOpenEncodeSession", [](const Api& a, const GUID&) { return a.nvEncOpenEncodeSession(nullptr, 0, nullptr); }},
        {"nvEncGetEncodeGUIDCount", [](const Api& a, const GUID&) { return a.nvEncGetEncodeGUIDCount(nullptr, nullptr); }},
        {"nvEncGetEncodeProfileGUIDCount",
         [](const Api& a, const GUID& g) { return a.nvEncGetEncodeProfileGUIDCount(nullptr, g, nullptr); }},
        {"nvEncGetEncodeProfileGUIDs",
         [](const Api& a, const GUID& g) { return a.nvEncGetEncodeProfileGUIDs(nullptr, g, nullptr, 0, nullptr); }},
        {"nvEncGetEncodeGUIDs", [](const Api& a, const GUID&) { return a.nvEncGetEncodeGUIDs(nullptr, nullptr, 0, nullptr); }},
        {"nvEncGetInputFormatCount",
         [](const Api& a, const GUID& g) { return a.nvEncGetInputFormatCount(nullptr, g, nullptr); }},
        {"nvEncGetInputFormats",
         [](const Api& a, const GUID& g) { return a.nvEncGetInputFormats(nullptr, g, nullptr, 0, nullptr); }},
        {"nvEncGetEncodeCaps", [](const Api& a, const GUID& g) { return a.nvEncGetEncodeCaps(nullptr, g, nullptr, nullptr); }},
        {"nvEncGetEncodePresetCount",
         [](const Api& a, const GUID& g) { return a.nvEncGetEncodePresetCount(nullptr, g, nullptr); }},
        {"nvEncGetEncodePresetGUIDs",
         [](const Api& a, const GUID& g) { return a.nvEncGetEncodePresetGUIDs(nullptr, g, nullptr, 0, nullptr); }},
        {"nvEncGetEncodePresetConfig",
         [](const Api& a, const GUID& g) { return a.nvEncGetEncodePresetConfig(nullptr, g, g, nullptr); }},
        {"nvEncInitializeEncoder", [](const Api& a, const GUID&) { return a.nvEncInitializeEncoder(nullptr, nullptr); }},
        {"nvEncCreateInputBuffer", [](const Api& a, const GUID&) { return a.nvEncCreateInputBuffer(nullptr, nullptr); }},
        {"nvEncDestroyInputBuffer", [](const Api& a, const GUID&) { return a.nvEncDestroyInputBuffer(nullptr, nullptr); }},
        {"nvEncCreateBitstreamBuffer",
         [](const Api& a, const GUID&) { return a.nvEncCreateBitstreamBuffer(nullptr, nullptr); }},
        {"nvEncDestroyBitstreamBuffer",
         [](const Api& a, const GUID&) { return a.nvEncDestroyBitstreamBuffer(nullptr, nullptr); }},
        {"nvEncEncodePicture", [](const Api& a, const GUID&) { return a.nvEncEncodePicture(nullptr, nullptr); }},
        {"nvEncLockBitstream", [](const Api& a, const GUID&) { return a.nvEncLockBitstream(nullptr, nullptr); }},
        {"nvEncUnlockBitstream", [](const Api& a, const GUID&) { return a.nvEncUnlockBitstream(nullptr, nullptr); }},
        {"nvEncLockInputBuffer", [](const Api& a, const GUID&) { return a.nvEncLockInputBuffer(nullptr, nullptr); }},
        {"nvEncUnlockInputBuffer", [](const Api& a, const GUID&) { return a.nvEncUnlockInputBuffer(nullptr, nullptr); }},
        {"nvEncGetEncodeStats", [](const Api& a, const GUID&) { return a.nvEncGetEncodeStats(nullptr, nullptr); }},
        {"nvEncGetSequenceParams", [](const Api& a, const GUID&) { return a.nvEncGetSequenceParams(nullptr, nullptr); }},
        {"nvEncRegisterAsyncEvent", [](const Api& a, const GUID&) { return a.nvEncRegisterAsyncEvent(nullptr, nullptr); }},
        {"nvEncUnregisterAsyncEvent",
         [](const Api& a, const GUID&) { return a.nvEncUnregisterAsyncEvent(nullptr, nullptr); }},
        {"nvEncMapInputResource", [](const Api& a, const GUID&) { return a.nvEncMapInputResource(nullptr, nullptr); }},
        {"nvEncUnmapInputResource", [](const Api& a, const GUID&) { return a.nvEncUnmapInputResource(nullptr, nullptr); }},
        {"nvEncDestroyEncoder", [](const Api& a, const GUID&) { return a.nvEncDestroyEncoder(nullptr); }},
        {"nvEncInvalidateRefFrames", [](const Api& a, const GUID&) { return a.nvEncInvalidateRefFrames(nullptr, 0); }},
        {"nvEncOpenEncodeSessionEx", [](const Api& a, const GUID&) { return a.nvEncOpenEncodeSessionEx(nullptr, nullptr); }},
        {"nvEncRegisterResource", [](const Api& a, const GUID&) { return a.nvEncRegisterResource(nullptr, nullptr); }},
        {"nvEncUnregisterResource", [](const Api& a, const GUID&) { return a.nvEncUnregisterResource(nullptr, nullptr); }},
        {"nvEncReconfigureEncoder", [](const Api& a, const GUID&) { return a.nvEncReconfigureEncoder(nullptr, nullptr); }},
        {"nvEncCreateMVBuffer", [](const Api& a, const GUID&) { return a.nvEncCreateMVBuffer(nullptr, nullptr); }},
        {"nvEncDestroyMVBuffer", [](const Api& a, const GUID&) { return a.nvEncDestroyMVBuffer(nullptr, nullptr); }},
        {"nvEncRunMotionEstimationOnly",
         [](const Api& a, const GUID&) { return a.nvEncRunMotionEstimationOnly(nullptr, nullptr); }},
        {"nvEncSetIOCudaStreams", [](const Api& a, const GUID&) { return a.nvEncSetIOCudaStreams(nullptr, nullptr, nullptr); }},
    };
    for (const auto& e : entries) {
        // No session is opened in this test, so the count for a name starts at zero and must be
        // exactly 2 afterwards: the injected call and the normal one. The second call gets the
        // same null arguments and may fail, but with a status other than the injected one.
        nv().failCall(e.name, 1, NV_ENC_ERR_GENERIC);
        EXPECT_EQ(e.call(api, g), NV_ENC_ERR_GENERIC) << e.name;
        EXPECT_NE(e.call(api, g), NV_ENC_ERR_GENERIC) << e.name << ": only the chosen call";
        EXPECT_EQ(nv().callCount(e.name), 2) << e.name;
    }
}

// The published flush in synchronous mode: the pictures held for B-frames
// are coded at once (the last one as P), the call is kept among the flushes,
// not the pictures; a picture without input buffer is a flush only with the
// end-of-stream flag and without an output buffer.
TEST_F(NvencSimTest, AFlushCodesTheHeldPictures) {
    // An anchor interval of 3 makes pictures 1 and 2 wait for an anchor that is not sent; the
    // flush has to take its place.
    start(NV_ENC_CODEC_H264_GUID, 64, 48, false, 3, 30);
    std::vector<Pair> pairs;
    for (int i = 0; i < 3; ++i) pairs.push_back(makePair());
    ASSERT_EQ(encode(pairs[0], 0, 100), NV_ENC_SUCCESS);
    ASSERT_EQ(encode(pairs[1], 1, 101), NV_ENC_ERR_NEED_MORE_INPUT);
    ASSERT_EQ(encode(pairs[2], 2, 102), NV_ENC_ERR_NEED_MORE_INPUT);
    ASSERT_EQ(flush(), NV_ENC_SUCCESS);
    // Three pictures, although the flush went through the same entry point as they did. It is
    // found under flushCount() instead.
    EXPECT_EQ(nv().pictureCount(), 3);
    ASSERT_EQ(nv().flushCount(), 1);
    HwSimNvencFlushRecord rec{};
    ASSERT_EQ(nv().flushRecord(0, &rec), 0);
    // Two held pictures were coded by the flush, and nothing was left pending, since completions
    // are not being held back in this test.
    EXPECT_EQ(rec.heldCoded, 2);
    EXPECT_EQ(rec.pendingAfter, 0);
    EXPECT_EQ(rec.status, NV_ENC_SUCCESS);
    // Buffers in submission order hold: I0 | P2 B1.
    const struct {
        uint32_t frame;
        NV_ENC_PIC_TYPE type;
    } want[] = {{0, NV_ENC_PIC_TYPE_IDR}, {2, NV_ENC_PIC_TYPE_P}, {1, NV_ENC_PIC_TYPE_B}};
    for (int i = 0; i < 3; ++i) {
        NV_ENC_LOCK_BITSTREAM lock;
        ASSERT_EQ(read(pairs[i].output, &lock, nullptr), NV_ENC_SUCCESS) << i;
        EXPECT_EQ(lock.frameIdx, want[i].frame) << i;
        EXPECT_EQ(lock.pictureType, want[i].type) << i;
    }
    EXPECT_EQ(nv().violationCount(), 0);

    // Input, output and flags are all empty. The flag is added first and the output buffer after
    // it, so each refusal shows one of the two conditions and adds one violation.
    NV_ENC_PIC_PARAMS p{};
    p.version = NV_ENC_PIC_PARAMS_VER;
    EXPECT_EQ(api.nvEncEncodePicture(encoder, &p), NV_ENC_ERR_INVALID_PARAM);   // no EOS: not a flush
    EXPECT_EQ(nv().violationCount(), 1);
    p.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    p.outputBitstream = pairs[0].output;
    EXPECT_EQ(api.nvEncEncodePicture(encoder, &p), NV_ENC_ERR_INVALID_PARAM);
    EXPECT_EQ(nv().violationCount(), 2);
    for (const Pair& pair : pairs) destroyPair(pair);
}

// In asynchronous mode the flush signals its event once no picture before it
// is pending: at once, or on the release that finishes the last one.
TEST_F(NvencSimTest, AnAsynchronousFlushSignalsWhenThePicturesAreDone) {
    start(NV_ENC_CODEC_HEVC_GUID, 64, 48, true);
    // The third pair is made for its registered event; its buffers are not used by a picture.
    Pair a = makePair(), b = makePair(), done = makePair();
    // Without an event there would be no way to announce completion, so asynchronous mode refuses
    // the flush.
    EXPECT_EQ(flush(), NV_ENC_ERR_INVALID_EVENT);
    ASSERT_EQ(encode(a, 0, 10), NV_ENC_SUCCESS);
    ASSERT_EQ(flush(done.event), NV_ENC_SUCCESS);
    // Picture 0 was finished when it was submitted, so nothing is pending and the signal comes
    // with the flush itself. This wait also resets the event for the second half.
    EXPECT_EQ(platform::waitForSingleObject(done.event, 0), platform::WaitResult::Signaled);
    nv().holdCompletions(1);
    ASSERT_EQ(encode(b, 1, 20), NV_ENC_SUCCESS);
    ASSERT_EQ(encode(a, 2, 30), NV_ENC_SUCCESS);
    ASSERT_EQ(flush(done.event), NV_ENC_SUCCESS);
    HwSimNvencFlushRecord rec{};
    ASSERT_EQ(nv().flushRecord(nv().flushCount() - 1, &rec), 0);
    // Reads 1 while two pictures are pending, so it says whether something is pending and is not
    // their number.
    EXPECT_EQ(rec.pendingAfter, 1);
    EXPECT_EQ(platform::waitForSingleObject(done.event, 0), platform::WaitResult::Timeout);
    // The pictures are numbers 1 and 2 although a flush came before them: a flush takes no
    // submission number. Releasing the first leaves one pending, so the event must stay unset
    // until the second.
    EXPECT_EQ(nv().releasePicture(1), 0);
    EXPECT_EQ(platform::waitForSingleObject(done.event, 0), platform::WaitResult::Timeout);
    EXPECT_EQ(nv().releasePicture(2), 0);
    EXPECT_EQ(platform::waitForSingleObject(done.event, 0), platform::WaitResult::Signaled);
    destroyPair(a);
    destroyPair(b);
    destroyPair(done);
}

// Freeing a buffer or the session while a picture is in flight (held,
// pending, or finished and never locked) without a flush since the last
// picture is a violation; with the flush, or with every picture read, it is
// not.
TEST_F(NvencSimTest, TeardownWithPicturesInFlightNeedsAFlush) {
    struct Row {
        const char* name;
        bool hold;    // the driver has not finished the picture
        bool read;    // its output was locked
        bool flush;
        bool buffers;    // the buffers are destroyed before the session
        int violations;  // one per object destroyed while the picture is in flight
    };
    // Destroying the input and the bitstream buffer gives 2, and destroying the session with its
    // buffers still there gives 1. The flushed row with a pending picture expects 0, so the flush
    // is what counts and not whether the picture is done.
    const Row rows[] = {
        {"finished, never read, no flush", false, false, false, true, 2},
        {"pending, no flush", true, false, false, true, 2},
        {"pending, no flush, the session destroyed", true, false, false, false, 1},
        {"finished, never read, flushed", false, false, true, true, 0},
        {"pending, flushed", true, false, true, true, 0},
        {"read, no flush", false, true, false, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start(NV_ENC_CODEC_H264_GUID, 64, 48, false);
        Pair pair = makePair();
        // Set before the picture is encoded in both cases, since it decides whether that picture
        // finishes at once.
        nv().holdCompletions(row.hold ? 1 : 0);
        ASSERT_EQ(encode(pair, 0, 10), NV_ENC_SUCCESS);
        if (row.read) {
            NV_ENC_LOCK_BITSTREAM lock;
            ASSERT_EQ(read(pair.output, &lock, nullptr), NV_ENC_SUCCESS);
        }
        if (row.flush) {
            ASSERT_EQ(flush(), NV_ENC_SUCCESS);
        }
        // Taken after the encode, the read and the flush, so the difference contains teardown
        // alone and not what earlier rows added.
        const int before = nv().violationCount();
        if (row.buffers) destroyPair(pair);
        destroyEncoder();
        EXPECT_EQ(nv().violationCount() - before, row.violations);
        if (row.violations) {
            char text[256] = "";
            nv().lastViolation(text, sizeof text);
            EXPECT_NE(std::string(text).find("no flush"), std::string::npos) << text;
        }
        // Completions go back to normal for the rows and teardown that follow.
        nv().holdCompletions(0);
    }
}

// A picture the driver has not finished: the lock without waiting answers
// NV_ENC_ERR_LOCK_BUSY in synchronous mode too (no misuse), and succeeds
// once the picture is released.
TEST_F(NvencSimTest, ALockWithoutWaitingIsBusyUntilThePictureIsDone) {
    start(NV_ENC_CODEC_HEVC_GUID, 64, 48, false);
    Pair pair = makePair();
    nv().holdCompletions(1);
    ASSERT_EQ(encode(pair, 0, 10), NV_ENC_SUCCESS);
    NV_ENC_LOCK_BITSTREAM noWait{};
    noWait.version = NV_ENC_LOCK_BITSTREAM_VER;
    noWait.doNotWait = 1;
    noWait.outputBitstream = pair.output;
    EXPECT_EQ(api.nvEncLockBitstream(encoder, &noWait), NV_ENC_ERR_LOCK_BUSY);
    // Asked twice, because a busy answer must change nothing: the picture stays pending and its
    // output is not locked.
    EXPECT_EQ(api.nvEncLockBitstream(encoder, &noWait), NV_ENC_ERR_LOCK_BUSY);
    EXPECT_EQ(nv().violationCount(), 0);
    EXPECT_EQ(nv().releasePicture(0), 0);
    // The same structure is used again after two busy answers, which is how a polling caller would
    // do it.
    ASSERT_EQ(api.nvEncLockBitstream(encoder, &noWait), NV_ENC_SUCCESS);
    EXPECT_EQ(noWait.outputTimeStamp, 10u);
    EXPECT_EQ(api.nvEncUnlockBitstream(encoder, pair.output), NV_ENC_SUCCESS);
    destroyPair(pair);
}

// The driver reads a picture's input buffer and writes its bitstream buffer
// until the picture is finished: a second picture given either of them
// before is refused (a violation); once the first is released, both may be
// used again.
TEST_F(NvencSimTest, ABufferOfAPictureInFlightIsRefused) {
    struct Row {
        const char* name;
        bool sameInput, sameOutput, released;
        NVENCSTATUS status;
    };
    const Row rows[] = {
        {"its input buffer", true, false, false, NV_ENC_ERR_INVALID_PARAM},
        {"its bitstream buffer", false, true, false, NV_ENC_ERR_INVALID_PARAM},
        {"both, once it is finished", true, true, true, NV_ENC_SUCCESS},
        {"neither", false, false, false, NV_ENC_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start(NV_ENC_CODEC_HEVC_GUID, 64, 48, false);
        const Pair first = makePair();
        const Pair other = makePair();
        // Keeps the first picture unfinished, which is the condition for its buffers to be
        // refused.
        nv().holdCompletions(1);
        ASSERT_EQ(encode(first, 0, 10), NV_ENC_SUCCESS);
        if (row.released) {
            HwSimNvencPictureRecord picture{};
            // Submission numbers run on across the sessions of this loop, so the number is taken
            // from the latest record instead of being assumed to be 0.
            ASSERT_EQ(nv().pictureRecord(nv().pictureCount() - 1, &picture), 0);
            ASSERT_EQ(nv().releasePicture(picture.submission), 0);
            NV_ENC_LOCK_BITSTREAM lock;
            ASSERT_EQ(read(first.output, &lock, nullptr), NV_ENC_SUCCESS);
        }
        // Starts from the unused pair and takes over just the buffers named by the row. The row
        // with neither shows that a second picture is accepted while the first is still
        // unfinished.
        Pair second = other;
        if (row.sameInput) second.input = first.input;
        if (row.sameOutput) second.output = first.output;
        const int before = nv().violationCount();
        EXPECT_EQ(encode(second, 1, 20), row.status);
        EXPECT_EQ(nv().violationCount() - before, row.status == NV_ENC_SUCCESS ? 0 : 1);
        if (row.status != NV_ENC_SUCCESS) {
            char text[256] = "";
            nv().lastViolation(text, sizeof text);
            EXPECT_NE(std::string(text).find("in flight"), std::string::npos) << text;
        }
        nv().holdCompletions(0);
        // Finishes whatever the row left pending, and the flush after it covers pictures that were
        // never read. Both pairs can then be destroyed without adding violations to the next row.
        nv().releaseAll();
        ASSERT_EQ(flush(), NV_ENC_SUCCESS);
        destroyPair(first);
        destroyPair(other);
        destroyEncoder();
    }
}

// Compares the live counts before and after a teardown that destroys one pair by hand and leaves
// the other to the encoder.
TEST_F(NvencSimTest, LiveCountersShowWhatTeardownLeft) {
    start(NV_ENC_CODEC_HEVC_GUID, 64, 48, true);
    Pair a = makePair();
    Pair b = makePair();
    HwSimNvencLive l = nv().liveCounts();
    EXPECT_EQ(l.sessions, 1);
    EXPECT_EQ(l.initialisedSessions, 1);
    EXPECT_EQ(l.inputBuffers, 2);
    EXPECT_EQ(l.bitstreamBuffers, 2);
    EXPECT_EQ(l.registeredEvents, 2);
    destroyPair(a);
    destroyEncoder();   // b's buffers and event were left to the encoder
    l = nv().liveCounts();
    EXPECT_EQ(l.sessions, 0);
    EXPECT_EQ(l.inputBuffers + l.bitstreamBuffers + l.registeredEvents, 0);
    // Input buffer, bitstream buffer and event of b make 3. The live counts alone would read zero
    // for a proper cleanup too, so this counter is what reveals objects that were left behind.
    EXPECT_EQ(l.freedWithEncoder, 3);
    (void)b;
}

}  // namespace

// A long run keeps only the most recent records and calls, with full counts:
// the logs stay flat in memory while counts and recent reads still hold.
TEST_F(NvencSimTest, LongRunsKeepRecentRecordsAndFullCounts) {
    ASSERT_EQ(open(), NV_ENC_SUCCESS);
    // Calls logged before the loop, such as opening the session, are included in the totals below,
    // so they are added to the expected values instead of being written as a fixed number.
    const int before = nv().callLogSize();
    const int calls = 20000;
    for (int i = 0; i < calls; ++i) {
        NV_ENC_CAPS_PARAM caps{};
        caps.version = NV_ENC_CAPS_PARAM_VER;
        caps.capsToQuery = NV_ENC_CAPS_WIDTH_MAX;
        int value = 0;
        ASSERT_EQ(api.nvEncGetEncodeCaps(encoder, NV_ENC_CODEC_H264_GUID, &caps, &value), NV_ENC_SUCCESS);
    }
    EXPECT_EQ(nv().callCount("nvEncGetEncodeCaps"), calls);
    // Without a name the count covers all entries, while the line above counts just one of them.
    EXPECT_EQ(nv().callCount(nullptr), before + calls);
    // Reports how many calls were logged in total, not how many are still kept; the oldest ones
    // can no longer be fetched.
    EXPECT_EQ(nv().callLogSize(), before + calls);
    EXPECT_EQ(nv().capsCount(), calls);
    HwSimNvencCall call{};
    EXPECT_EQ(nv().call(0, &call), -1);  // long dropped
    // Indexes keep their meaning after old records are dropped: they count from the first call, so
    // the latest one is the total minus one and not a position in what remains.
    ASSERT_EQ(nv().call(before + calls - 1, &call), 0);
    EXPECT_STREQ(call.entry, "nvEncGetEncodeCaps");
    HwSimNvencCapsRecord caps{};
    // Caps records follow the same rule with their own numbering: index 0 is gone, and 19999 is
    // the last query.
    EXPECT_EQ(nv().capsRecord(0, &caps), -1);
    EXPECT_EQ(nv().capsRecord(calls - 1, &caps), 0);
    EXPECT_EQ(nv().violationCount(), 0);
}
