#include "nvenc/nvenc_options.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "hw_log.h"

namespace nvenc {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// int(v): leading white space, one sign, then decimal digits up to the first
// other character; 0 without digits. Saturates at the int32 limits instead
// of overflowing.
int32_t readInt(const char* v) {
    const char* p = v;
    while (isSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    int64_t magnitude = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    for (; isDigit(*p); ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit) magnitude = limit;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// real(v): the decimal floating-point number at the start of v (white space,
// one sign, digits, an optional fraction and exponent); 0 when there is none.
// Hexadecimal forms, "inf" and "nan" are not decimal numbers and read as 0.
double readReal(const char* v) {
    const char* p = v;
    while (isSpace(*p)) ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    const char* digits = p;
    while (isDigit(*p)) ++p;
    bool any = p != digits;
    if (*p == '.') {
        ++p;
        const char* fraction = p;
        while (isDigit(*p)) ++p;
        any = any || p != fraction;
    }
    if (!any) return 0.0;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (isDigit(*q)) {
            while (isDigit(*q)) ++q;
            p = q;
        }
    }
    // Convert exactly the decimal run found above (strtod alone would also
    // take hexadecimal and named values).
    std::string number(start, p);
    return std::strtod(number.c_str(), nullptr);
}

// Truncates toward zero into int32, clamping values (and NaN) outside the range.
int32_t truncateClamped(double x) {
    if (!(x == x)) return 0;
    if (x >= 2147483647.0) return INT32_MAX;
    if (x <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(x);
}

// An unsigned decimal number the way "%u" reads one: white space, an optional
// sign, digits (wrapping modulo 2^32 when negated, saturating when too long).
bool readUnsigned(const char*& p, uint32_t& out) {
    const char* q = p;
    while (isSpace(*q)) ++q;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = (*q++ == '-');
    if (!isDigit(*q)) return false;
    uint64_t value = 0;
    for (; isDigit(*q); ++q) {
        value = value * 10 + static_cast<uint64_t>(*q - '0');
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    uint32_t v = static_cast<uint32_t>(value);
    out = negative ? 0u - v : v;
    p = q;
    return true;
}

// Index of value in a list compared without regard to case; -1 when absent.
// Empty entries match only an empty value.
int findNoCase(const char* value, const char* const* list, int count) {
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(value, list[i]) == 0) return i;
    }
    return -1;
}

const char* const kVideoFormats[] = {"component", "pal", "ntsc", "secam", "mac", "undef"};
const char* const kColourPrimaries[] = {"", "bt709", "undef", "", "bt470m", "bt470bg",
                                        "smpte170m", "smpte240m", "film", "bt2020"};
const char* const kTransfers[] = {"", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m",
                                  "smpte240m", "linear", "log100", "log316", "iec61966-2-4",
                                  "bt1361e", "iec61966-2-1", "bt2020-10", "bt2020-12"};
const char* const kColourMatrices[] = {"GBR", "bt709", "undef", "", "fcc", "bt470bg",
                                       "smpte170m", "smpte240m", "YCgCo", "bt2020nc", "bt2020c"};
const char* const kFullRange[] = {"off", "on"};

template <size_t N>
constexpr int countOf(const char* const (&)[N]) { return static_cast<int>(N); }

// Looks value up in a list and stores its index in field; no match stores 0
// and reports an invalid value.
template <class Field, size_t N>
int setFromList(Field& field, const char* value, const char* const (&list)[N]) {
    int index = findNoCase(value, list, countOf(list));
    field = static_cast<uint32_t>(index < 0 ? 0 : index);
    return index < 0 ? kOptionInvalidValue : kOptionAccepted;
}

struct ProfileName {
    const char* name;
    const GUID* guid;
};

void setAllQp(NV_ENC_QP& qp, int32_t value) {
    qp.qpInterP = static_cast<uint32_t>(value);
    qp.qpInterB = static_cast<uint32_t>(value);
    qp.qpIntra = static_cast<uint32_t>(value);
}

}  // namespace

int parseEncoderOption(NV_ENC_INITIALIZE_PARAMS& params, const char* key, const char* value) {
    if (!value) value = "true";
    NV_ENC_CONFIG& config = *params.encodeConfig;
    NV_ENC_CONFIG_H264& h264 = config.encodeCodecConfig.h264Config;
    NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui = h264.h264VUIParameters;
    NV_ENC_RC_PARAMS& rc = config.rcParams;
    auto is = [key](const char* name) { return std::strcmp(key, name) == 0; };

    if (is("level-idc") || is("level")) {
        double real = readReal(value);
        if (real < 10) {
            h264.level = static_cast<uint32_t>(truncateClamped(real * 10 + 0.5));
        } else {
            int32_t whole = readInt(value);
            if (whole >= 100) return kOptionInvalidValue;
            h264.level = static_cast<uint32_t>(whole);
        }
        return kOptionAccepted;
    }
    if (is("profile")) {
        const ProfileName profiles[] = {
            {"baseline", &NV_ENC_H264_PROFILE_BASELINE_GUID},
            {"main", &NV_ENC_H264_PROFILE_MAIN_GUID},
            {"high", &NV_ENC_H264_PROFILE_HIGH_GUID},
            {"high444", &NV_ENC_H264_PROFILE_HIGH_444_GUID},
            {"stereo", &NV_ENC_H264_PROFILE_STEREO_GUID},
            {"svc", &NV_ENC_H264_PROFILE_SVC_TEMPORAL_SCALABILTY},
            {"constrainedhigh", &NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID},
        };
        for (const ProfileName& profile : profiles) {
            if (std::strcmp(value, profile.name) == 0) {
                config.profileGUID = *profile.guid;
                return kOptionAccepted;
            }
        }
        return kOptionInvalidValue;
    }
    if (is("gop")) {
        uint32_t gop = static_cast<uint32_t>(readInt(value));
        config.gopLength = gop;
        h264.idrPeriod = gop;
        return kOptionAccepted;
    }
    if (is("overscan")) {
        if (std::strcmp(value, "show") == 0) {
            vui.overscanInfoPresentFlag = 1;
        } else if (std::strcmp(value, "crop") == 0) {
            vui.overscanInfoPresentFlag = 0;
        } else {
            return kOptionInvalidValue;
        }
        return kOptionAccepted;
    }
    if (is("sar")) {
        const char* p = value;
        uint32_t width = 0;
        uint32_t height = 0;
        if (!readUnsigned(p, width)) return kOptionInvalidValue;
        params.darWidth = width;
        if (*p != '/') return kOptionInvalidValue;
        ++p;
        if (!readUnsigned(p, height)) return kOptionInvalidValue;
        params.darHeight = height;
        return kOptionAccepted;
    }
    if (is("videoformat")) return setFromList(vui.videoFormat, value, kVideoFormats);
    if (is("fullrange")) return setFromList(vui.videoFullRangeFlag, value, kFullRange);
    if (is("colorprim")) return setFromList(vui.colourPrimaries, value, kColourPrimaries);
    if (is("transfer")) return setFromList(vui.transferCharacteristics, value, kTransfers);
    if (is("colormatrix")) return setFromList(vui.colourMatrix, value, kColourMatrices);
    if (is("ref") || is("frameref")) {
        h264.maxNumRefFrames = static_cast<uint32_t>(readInt(value));
        return kOptionAccepted;
    }
    if (is("intra-refresh")) {
        h264.enableIntraRefresh = readInt(value) > 0 ? 1 : 0;
        return kOptionAccepted;
    }
    if (is("bframes")) {
        config.frameIntervalP = static_cast<int32_t>(static_cast<uint32_t>(readInt(value)) + 1u);
        return kOptionAccepted;
    }
    if (is("nf")) {
        h264.disableDeblockingFilterIDC = readInt(value) > 0 ? 1 : 0;
        return kOptionAccepted;
    }
    if (is("slice-max-size") || is("slice-max-mbs") || is("slices")) {
        h264.sliceMode = is("slice-max-size") ? 1 : is("slice-max-mbs") ? 0 : 3;
        h264.sliceModeData = static_cast<uint32_t>(readInt(value));
        return kOptionAccepted;
    }
    if (is("cabac")) {
        h264.entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC;
        return kOptionAccepted;
    }
    if (is("direct") || is("direct-pred")) {
        struct DirectMode {
            const char* name;
            NV_ENC_H264_BDIRECT_MODE mode;
        };
        const DirectMode modes[] = {
            {"auto", NV_ENC_H264_BDIRECT_MODE_AUTOSELECT},
            {"disable", NV_ENC_H264_BDIRECT_MODE_DISABLE},
            {"spatial", NV_ENC_H264_BDIRECT_MODE_SPATIAL},
            {"temporal", NV_ENC_H264_BDIRECT_MODE_TEMPORAL},
        };
        for (const DirectMode& mode : modes) {
            if (std::strcmp(value, mode.name) == 0) {
                h264.bdirectMode = mode.mode;
                return kOptionAccepted;
            }
        }
        return kOptionInvalidValue;
    }
    if (is("bitrate")) {
        rc.averageBitRate = static_cast<uint32_t>(readInt(value));
        rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
        return kOptionAccepted;
    }
    if (is("vbv-bufsize")) {
        uint32_t size = static_cast<uint32_t>(readInt(value));
        rc.vbvBufferSize = size;
        rc.maxBitRate = size;
        return kOptionAccepted;
    }
    if (is("vbv-init")) {
        // A 32-bit product of the buffer size and the whole part of the value.
        uint32_t factor = static_cast<uint32_t>(truncateClamped(readReal(value)));
        rc.vbvInitialDelay = rc.vbvBufferSize * factor;
        return kOptionAccepted;
    }
    if (is("qp")) {
        setAllQp(rc.constQP, readInt(value));
        rc.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
        return kOptionAccepted;
    }
    if (is("qpmin")) {
        rc.enableMinQP = 1;
        setAllQp(rc.minQP, readInt(value));
        if (rc.enableMaxQP) rc.rateControlMode = NV_ENC_PARAMS_RC_VBR;
        return kOptionAccepted;
    }
    if (is("qpmax")) {
        rc.enableMaxQP = 1;
        setAllQp(rc.maxQP, readInt(value));
        if (rc.enableMinQP) rc.rateControlMode = NV_ENC_PARAMS_RC_VBR;
        return kOptionAccepted;
    }
    if (is("repeat-headers")) {
        h264.repeatSPSPPS = 1;
        return kOptionAccepted;
    }
    return kOptionUnknownKey;
}

void forEachEncoderOption(const char* text, size_t fieldSize,
                          const std::function<int(const char* key, const char* value)>& apply) {
    if (!text) return;
    // The text ends at its NUL byte or at the end of its field, whichever
    // comes first.
    const size_t length = strnlen(text, fieldSize);
    const char* const end = text + length;
    char key[kMaxOptionText + 1];
    char value[kMaxOptionText + 1];
    const char* piece = text;
    for (;;) {
        size_t keyLength = 0;
        const char* p = piece;
        while (p < end && *p != ':' && *p != '=' && keyLength < kMaxOptionText) {
            key[keyLength++] = *p++;
        }
        key[keyLength] = '\0';
        bool haveValue = false;
        if (p < end && *p == '=' && p + 1 < end && p[1] != ':') {
            ++p;
            size_t valueLength = 0;
            while (p < end && *p != ':' && valueLength < kMaxOptionText) {
                value[valueLength++] = *p++;
            }
            value[valueLength] = '\0';
            haveValue = true;
        }
        if (keyLength > 0) {
            const char* passed = haveValue ? value : "1";
            int result = apply(key, passed);
            if (result == kOptionUnknownKey) {
                HwLog(4, "Unknown option: %s.\n", key);
            } else if (result == kOptionInvalidValue) {
                HwLog(4, "Invalid value for %s: %s.\n", key, passed);
            }
        }
        const char* colon = static_cast<const char*>(
            std::memchr(piece, ':', static_cast<size_t>(end - piece)));
        if (!colon) return;
        piece = colon + 1;
    }
}

void applyEncoderOptions(NV_ENC_INITIALIZE_PARAMS& params, const char* text, size_t fieldSize) {
    forEachEncoderOption(text, fieldSize, [&params](const char* key, const char* value) {
        return parseEncoderOption(params, key, value);
    });
}

}  // namespace nvenc
