// The option string, as one table: option text in, configuration changes and
// log lines out. Every case starts from the same configuration and compares
// the whole configuration afterwards, so a key that writes a field it should
// not is caught too.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "hwvideo/hwvideo.h"
#include "nvenc/nvenc_options.h"
#include "platform/platform_testing.h"

namespace {

using Mutation = void (*)(NV_ENC_INITIALIZE_PARAMS& params, NV_ENC_CONFIG& config);

// One row of the table. The expected result is written as a change to the starting configuration,
// so a row names only the fields that should move and everything else is checked for staying put.
// The table's lambdas capture nothing, which lets them convert to the plain function pointer in
// Mutation.
struct OptionCase {
    const char* name;
    std::string text;
    Mutation expect;  // what the option text changes; null: nothing
    std::string log;  // every log line, in order
};

// Returns a reference into the codec union, so the lambdas write straight into the configuration
// they were given.
NV_ENC_CONFIG_H264& h264(NV_ENC_CONFIG& c) { return c.encodeCodecConfig.h264Config; }
NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui(NV_ENC_CONFIG& c) { return h264(c).h264VUIParameters; }

// The values the encoder has set when the option pass runs (a subset is
// enough: every field the options write starts at a value they change).
void fillStart(NV_ENC_INITIALIZE_PARAMS& params, NV_ENC_CONFIG& config) {
    // Clearing comes first and covers padding and reserved fields too; without it the byte
    // comparison of two separately filled structures could differ in bytes nobody set.
    std::memset(&config, 0, sizeof config);
    std::memset(&params, 0, sizeof params);
    config.version = NV_ENC_CONFIG_VER;
    config.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID;
    config.gopLength = 120;
    config.frameIntervalP = 1;
    config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    config.rcParams.averageBitRate = 6000000;
    config.rcParams.maxBitRate = 6000000;
    // Equal to gopLength above, since the gop option writes both fields and a row must show both
    // moving.
    h264(config).idrPeriod = 120;
    h264(config).level = 0;
    h264(config).entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC;
    h264(config).bdirectMode = NV_ENC_H264_BDIRECT_MODE_TEMPORAL;
    h264(config).sliceMode = 3;
    h264(config).sliceModeData = 1;
    h264(config).maxNumRefFrames = 9;
    // The VUI fields start at nonzero values so that a reset to 0 after an unknown name shows up.
    // With videoformat=secam2, for example, videoFormat must go from 5 to 0 and the failure must
    // be logged as well.
    vui(config).overscanInfoPresentFlag = 1;
    vui(config).videoFormat = 5;
    vui(config).videoFullRangeFlag = 1;
    vui(config).colourPrimaries = 5;
    vui(config).transferCharacteristics = 5;
    vui(config).colourMatrix = 5;
    params.version = NV_ENC_INITIALIZE_PARAMS_VER;
    params.darWidth = 1280;
    params.darHeight = 720;
    // The option pass receives only params and reaches the configuration through this pointer.
    params.encodeConfig = &config;
}

// Builds the exact log line for a refused value, newline included: level and 100 give "Invalid
// value for level: 100." The value appears as it was read, with its case and trailing spaces kept.
std::string invalid(const std::string& key, const std::string& value) {
    return "Invalid value for " + key + ": " + value + ".\n";
}
std::string unknown(const std::string& key) { return "Unknown option: " + key + ".\n"; }

// Longer than the 255 characters kept of a key, so the cut falls inside the run of k and the "=1"
// behind it is lost.
const std::string kLongKey(300, 'k');
// 304 characters, of which 255 are kept. The kept part still has spaces after "main", so it
// matches no profile name; trimming would wrongly turn this row into an accepted value.
const std::string kLongValue = "main" + std::string(300, ' ');

const OptionCase kCases[] = {
    {"combined", "profile=main:bframes=2:cabac",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) {
         c.profileGUID = NV_ENC_H264_PROFILE_MAIN_GUID;
         // The field is the distance from one anchor frame to the next, so it is the B-frame count
         // plus one: 2 + 1 = 3. The row with the largest int expects the sum to wrap to INT32_MIN.
         c.frameIntervalP = 3;
         h264(c).entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC;
     },
     ""},
    {"bare_cabac", "cabac",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC; },
     ""},
    {"cabac_empty_value", "cabac=",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC; },
     ""},
    {"key_case_matters", "Profile=main", nullptr, unknown("Profile")},
    {"profile_value_case_matters", "profile=Main", nullptr, invalid("profile", "Main")},
    {"profile_baseline", "profile=baseline",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.profileGUID = NV_ENC_H264_PROFILE_BASELINE_GUID; }, ""},
    {"profile_high444", "profile=high444",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.profileGUID = NV_ENC_H264_PROFILE_HIGH_444_GUID; }, ""},
    {"profile_stereo", "profile=stereo",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.profileGUID = NV_ENC_H264_PROFILE_STEREO_GUID; }, ""},
    {"profile_svc", "profile=svc",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.profileGUID = NV_ENC_H264_PROFILE_SVC_TEMPORAL_SCALABILTY; }, ""},
    {"profile_constrainedhigh", "profile=main:profile=constrainedhigh",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.profileGUID = NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID; }, ""},
    {"bare_profile_is_one", "profile", nullptr, invalid("profile", "1")},
    {"videoformat_any_case", "videoformat=PAL",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { vui(c).videoFormat = 1; }, ""},
    {"videoformat_unknown_zeroes", "videoformat=secam2",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { vui(c).videoFormat = 0; }, invalid("videoformat", "secam2")},
    {"fullrange", "fullrange=OFF:fullrange=on",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { vui(c).videoFullRangeFlag = 1; }, ""},
    {"fullrange_unknown_zeroes", "fullrange=maybe",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { vui(c).videoFullRangeFlag = 0; }, invalid("fullrange", "maybe")},
    {"colorprim", "colorprim=BT2020",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { vui(c).colourPrimaries = 9; }, ""},
    {"colorprim_unknown_zeroes", "colorprim=bt601",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { vui(c).colourPrimaries = 0; }, invalid("colorprim", "bt601")},
    {"transfer_last_entry", "transfer=bt2020-12",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { vui(c).transferCharacteristics = 15; }, ""},
    {"transfer_unknown_zeroes", "transfer=gamma",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { vui(c).transferCharacteristics = 0; }, invalid("transfer", "gamma")},
    {"colormatrix_any_case", "colormatrix=ycgco",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { vui(c).colourMatrix = 8; }, ""},
    {"colormatrix_gbr", "colormatrix=gbr",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { vui(c).colourMatrix = 0; }, ""},
    {"level_decimal", "level=4.1",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).level = 41; }, ""},
    {"level_idc_whole", "level-idc=41",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).level = 41; }, ""},
    {"level_rounds", "level=9.9",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).level = 99; }, ""},
    {"level_too_large", "level=100", nullptr, invalid("level", "100")},
    {"level_bare", "level",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).level = 10; }, ""},
    {"level_huge_negative_clamps", "level=-1e300",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).level = 0x80000000u; }, ""},
    {"level_hex_is_not_decimal", "level=0x30",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).level = 0; }, ""},
    {"gop", "gop=30",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.gopLength = 30; h264(c).idrPeriod = 30; }, ""},
    {"gop_int_reading", "gop= +25fps",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.gopLength = 25; h264(c).idrPeriod = 25; }, ""},
    {"gop_saturates", "gop=99999999999",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.gopLength = 2147483647; h264(c).idrPeriod = 2147483647; }, ""},
    {"overscan_crop", "overscan=crop",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { vui(c).overscanInfoPresentFlag = 0; }, ""},
    {"overscan_show_exact_case", "overscan=crop:overscan=Show",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { vui(c).overscanInfoPresentFlag = 0; }, invalid("overscan", "Show")},
    {"sar", "sar=16/9",
     [](NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { p.darWidth = 16; p.darHeight = 9; }, ""},
    {"sar_one_number", "sar=16",
     [](NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { p.darWidth = 16; }, invalid("sar", "16")},
    {"sar_no_number", "sar=x/9", nullptr, invalid("sar", "x/9")},
    {"ref", "ref=4", [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).maxNumRefFrames = 4; }, ""},
    {"frameref", "frameref=2", [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).maxNumRefFrames = 2; }, ""},
    {"intra_refresh", "intra-refresh=3",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).enableIntraRefresh = 1; }, ""},
    {"intra_refresh_off", "intra-refresh=1:intra-refresh=-1", nullptr, ""},
    {"bframes_max_does_not_overflow", "bframes=2147483647",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.frameIntervalP = INT32_MIN; }, ""},
    {"nf", "nf", [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).disableDeblockingFilterIDC = 1; }, ""},
    {"slice_max_size", "slice-max-size=1400",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).sliceMode = 1; h264(c).sliceModeData = 1400; }, ""},
    {"slice_max_mbs", "slice-max-mbs=120",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).sliceMode = 0; h264(c).sliceModeData = 120; }, ""},
    {"slices", "slice-max-mbs=120:slices=4",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).sliceMode = 3; h264(c).sliceModeData = 4; }, ""},
    {"direct", "direct=spatial",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).bdirectMode = NV_ENC_H264_BDIRECT_MODE_SPATIAL; }, ""},
    {"direct_pred", "direct-pred=disable:direct-pred=auto",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).bdirectMode = NV_ENC_H264_BDIRECT_MODE_AUTOSELECT; }, ""},
    {"direct_exact_case", "direct=Spatial", nullptr, invalid("direct", "Spatial")},
    {"vbv_init_whole", "vbv-bufsize=2000000:vbv-init=1",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) {
         // vbv-bufsize also sets maxBitRate. vbv-init is a factor on the buffer size, cut to a
         // whole number first: 1 gives 1 * 2000000, while 0.9 becomes 0 and leaves the delay at 0.
         // Given before vbv-bufsize, it multiplies a size that is still 0, so order matters here.
         c.rcParams.vbvBufferSize = 2000000; c.rcParams.maxBitRate = 2000000; c.rcParams.vbvInitialDelay = 2000000;
     },
     ""},
    {"vbv_init_fraction_truncates", "vbv-bufsize=2000000:vbv-init=0.9",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.rcParams.vbvBufferSize = 2000000; c.rcParams.maxBitRate = 2000000; },
     ""},
    {"vbv_init_before_size", "vbv-init=1:vbv-bufsize=2000000",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.rcParams.vbvBufferSize = 2000000; c.rcParams.maxBitRate = 2000000; },
     ""},
    {"vbv_init_huge_clamps", "vbv-bufsize=1:vbv-init=1e20",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) {
         // The factor 1e20 is limited to the largest int before it is used, and times a buffer
         // size of 1 that value arrives unchanged.
         c.rcParams.vbvBufferSize = 1; c.rcParams.maxBitRate = 1; c.rcParams.vbvInitialDelay = 2147483647;
     },
     ""},
    {"qp_limits_give_vbr", "qpmin=20:qpmax=40",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) {
         // One number is spread over all three QP fields, for P, B and intra pictures. With both
         // limits given the mode moves from CBR to VBR; the next row shows that qpmax alone leaves
         // it at CBR.
         c.rcParams.enableMinQP = 1; c.rcParams.minQP = {20, 20, 20};
         c.rcParams.enableMaxQP = 1; c.rcParams.maxQP = {40, 40, 40};
         c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
     },
     ""},
    {"qpmax_alone_keeps_mode", "qpmax=40",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.rcParams.enableMaxQP = 1; c.rcParams.maxQP = {40, 40, 40}; }, ""},
    {"bitrate_then_qp", "bitrate=4000000:qp=20",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) {
         // Each of the two options picks a rate control mode, and the last one wins. Here qp comes
         // last, so the mode is constant QP although the new bitrate is kept.
         c.rcParams.averageBitRate = 4000000; c.rcParams.constQP = {20, 20, 20};
         c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
     },
     ""},
    {"qp_then_bitrate", "qp=20:bitrate=4000000",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) {
         // The same two options in reverse order: bitrate returns the mode to CBR, but the
         // constant QP already written stays in the configuration.
         c.rcParams.averageBitRate = 4000000; c.rcParams.constQP = {20, 20, 20};
         c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
     },
     ""},
    {"qp_not_range_checked", "qp=99",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) {
         // 99 lies above the largest 8-bit H.264 QP of 51 and is still passed through as given,
         // without a log line.
         c.rcParams.constQP = {99, 99, 99}; c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
     },
     ""},
    {"repeat_headers", "repeat-headers=0",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).repeatSPSPPS = 1; }, ""},
    {"empty_text", "", nullptr, ""},
    {"two_colons", "::", nullptr, ""},
    {"piece_starting_with_equals", "=5:=", nullptr, ""},
    {"leading_space_is_part_of_key", " cabac", nullptr, unknown(" cabac")},
    {"trailing_space_is_part_of_value", "profile=main ", nullptr, invalid("profile", "main ")},
    {"value_keeps_equals", "sar=4/3=x",
     [](NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { p.darWidth = 4; p.darHeight = 3; }, ""},
    {"unknown_then_known", "speed=fast:cabac",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC; },
     unknown("speed")},
    {"every_failure_logged_in_order", "x=1:level=200:y",
     nullptr, unknown("x") + invalid("level", "200") + unknown("y")},
    // A key is cut after 255 characters; the piece is then a bare key, and the
    // next piece still applies.
    {"long_key_cut", kLongKey + "=1:cabac",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { h264(c).entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC; },
     unknown(std::string(255, 'k'))},
    {"long_value_cut", "profile=" + kLongValue + ":gop=10",
     [](NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG& c) { c.gopLength = 10; h264(c).idrPeriod = 10; },
     invalid("profile", kLongValue.substr(0, 255))},
};

class OptionStringTest : public ::testing::TestWithParam<OptionCase> {};

// Runs one row: two identical starting states, one changed by the row's lambda and one by the
// option pass, are then compared byte for byte.
TEST_P(OptionStringTest, AppliesAndLogs) {
    const OptionCase& c = GetParam();
    NV_ENC_CONFIG config, expectedConfig;
    NV_ENC_INITIALIZE_PARAMS params, expectedParams;
    fillStart(params, config);
    fillStart(expectedParams, expectedConfig);
    // Rows that expect no change carry a null pointer, which must not be called.
    if (c.expect) c.expect(expectedParams, expectedConfig);
    // fillStart pointed this at expectedConfig. The comparison of params covers pointers too, so
    // both sides have to hold the same address; the contents are compared separately.
    expectedParams.encodeConfig = &config;

    // The text sits in a field of the configuration record's size.
    HwVideoEncoderConfig record;
    // The zeroed record supplies the NUL behind the copied text.
    std::memset(&record, 0, sizeof record);
    // Strictly less, so at least one zero byte remains after the text. It stops the test before
    // memcpy could run over the field.
    ASSERT_LT(c.text.size(), sizeof record.options);
    std::memcpy(record.options, c.text.data(), c.text.size());

    platform::testing::CapturedLog log;
    nvenc::applyEncoderOptions(params, record.options, sizeof record.options);
    // The whole log is compared, so an extra line, a missing line or a changed order fails the
    // row.
    EXPECT_EQ(log.text(), c.log);
    // Covers every byte, including fields no row mentions, which is how a stray write by an option
    // is noticed.
    EXPECT_EQ(0, std::memcmp(&config, &expectedConfig, sizeof config)) << "configuration differs";
    EXPECT_EQ(0, std::memcmp(&params, &expectedParams, sizeof params)) << "initialisation parameters differ";
}

// The row name becomes part of the test name, so a new row needs a unique one made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, OptionStringTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

// parseEncoderOption's results and its null value.
TEST(ParseEncoderOption, ResultsAndNullValue) {
    // All calls below share this one configuration, so changes accumulate from one to the next.
    NV_ENC_CONFIG config;
    NV_ENC_INITIALIZE_PARAMS params;
    fillStart(params, config);
    EXPECT_EQ(nvenc::kOptionAccepted, nvenc::parseEncoderOption(params, "gop", "12"));
    EXPECT_EQ(nvenc::kOptionInvalidValue, nvenc::parseEncoderOption(params, "profile", "ultra"));
    // Keys must match in full: "profiles" is unknown although it begins with a known key.
    EXPECT_EQ(nvenc::kOptionUnknownKey, nvenc::parseEncoderOption(params, "profiles", "main"));
    // A null value reads as "true": no digits, so qp 0.
    EXPECT_EQ(nvenc::kOptionAccepted, nvenc::parseEncoderOption(params, "qp", nullptr));
    EXPECT_EQ(0u, config.rcParams.constQP.qpIntra);
    // The null value reads as "true" here as well, and that is not among the words fullrange
    // accepts.
    EXPECT_EQ(nvenc::kOptionInvalidValue, nvenc::parseEncoderOption(params, "fullrange", nullptr));
    // An empty list entry matches only an empty value, which the pass never sends.
    EXPECT_EQ(nvenc::kOptionAccepted, nvenc::parseEncoderOption(params, "colorprim", ""));
    // The field started at 5, so the 0 shows that the accepted empty value really wrote it.
    EXPECT_EQ(0u, vui(config).colourPrimaries);
}

// A field whose 1008 bytes hold no NUL: the pass stops at the field's end
// (the buffer is exactly the field's size, so a read past it is caught by the
// address sanitizer).
TEST(OptionString, FieldWithoutNulEndsAtTheField) {
    // sizeof does not evaluate its operand, so the member's size is available without an object.
    constexpr size_t kField = sizeof(HwVideoEncoderConfig::options);
    std::unique_ptr<char[]> field(new char[kField]);
    // Two complete pieces and a closing colon, 12 characters. What follows in the field is one
    // unbroken run of x, read as a single bare key.
    const std::string head = "cabac:gop=5:";
    // Filled first and then overwritten at the front, so no byte of the field is ever NUL.
    std::memset(field.get(), 'x', kField);
    std::memcpy(field.get(), head.data(), head.size());

    NV_ENC_CONFIG config;
    NV_ENC_INITIALIZE_PARAMS params;
    fillStart(params, config);
    platform::testing::CapturedLog log;
    nvenc::applyEncoderOptions(params, field.get(), kField);
    // Pieces in front of the unterminated run must still take effect.
    EXPECT_EQ(NV_ENC_H264_ENTROPY_CODING_MODE_CABAC, h264(config).entropyCodingMode);
    EXPECT_EQ(5u, config.gopLength);
    // The run of x is far longer than 255 characters, yet it is logged once: the rest of an
    // overlong key is skipped, not read as another key.
    EXPECT_EQ(log.text(), unknown(std::string(255, 'x')));

    // The same with a value running into the field's end.
    const std::string tail = ":profile=";
    std::memset(field.get(), 'm', kField);
    // The nine characters of the tail start 300 bytes before the end, which leaves 291 for the
    // value, more than the 255 that are kept. The m run in front of it is an overlong key of its
    // own.
    std::memcpy(field.get() + kField - 300, tail.data(), tail.size());
    // Drops the line from the first pass, since the check below compares the whole text.
    log.clear();
    nvenc::applyEncoderOptions(params, field.get(), kField);
    // The two lines come in the order of the pieces, both cut to 255 characters. The cut key does
    // not stop the profile piece behind it from being read.
    EXPECT_EQ(log.text(), unknown(std::string(255, 'm')) + invalid("profile", std::string(255, 'm')));
}

}  // namespace
