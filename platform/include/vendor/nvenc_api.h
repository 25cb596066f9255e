// NVENC API 9.1, as far as this library uses it.
//
// Our own declaration of the published NVENC 9.1 records, constants, GUIDs and
// entry points (nvEncodeAPI64.dll on Windows, libnvidia-encode.so.1 here). The
// library resolves the one export NvEncodeAPICreateInstance at run time; it
// fills NV_ENCODE_API_FUNCTION_LIST with the other entries. Names are the
// published ones; widths that differ between Windows and Linux in the published
// interface use the 32-bit form. Layouts follow the published 9.1 ones where
// this library depends on them; binary compatibility with a real driver is not
// verified here. Every record is zeroed before use and carries its *_VER value.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// The convention is part of every function-pointer type declared below through NVENCAPI. On 64-bit
// Windows the compiler accepts __stdcall and ignores it, so the calls there use the normal x64
// convention.
#define NVENCAPI __stdcall
#else
#define NVENCAPI
#endif

// ---------------------------------------------------------------------------
// GUID (the Windows layout; shared with any other header that declares it
// under the same guard)
// ---------------------------------------------------------------------------
#ifndef GUID_DEFINED
#define GUID_DEFINED
// The fields add up to 4 + 2 + 2 + 8 = 16 bytes with no padding. The tag and the typedef match the
// Windows SDK's, and the guard makes whichever header comes first supply the type. If another
// header has already set GUID_DEFINED, the two operators below are skipped along with the record.
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

// Compares field by field, the three integers first and then the eight trailing bytes. As the
// record has no padding, equality here means that all 16 bytes agree. The function is not
// constexpr, so it cannot be used in a static_assert.
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
// Defined through operator==, so the two cannot disagree if the comparison changes.
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
#endif
// Stands outside the guard on purpose of effect: it also tests a GUID that another header
// declared, since the records below embed GUIDs by value and their offsets depend on this size.
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

// ---------------------------------------------------------------------------
// Versions
// ---------------------------------------------------------------------------
#define NVENCAPI_MAJOR_VERSION 9
#define NVENCAPI_MINOR_VERSION 1
// The major number takes the low bits and the minor number starts at bit 24, so 9.1 becomes 9 | (1
// << 24) = 0x01000009. This plain value goes into apiVersion when a session is opened; the version
// field of each record takes a *_VER value instead.
#define NVENCAPI_VERSION (NVENCAPI_MAJOR_VERSION | (NVENCAPI_MINOR_VERSION << 24))
// Builds a record's version word: the API version, the record's own revision from bit 16, and the
// tag 7 in the top four bits. Revision 2 gives 0x01000009 | 0x00020000 | 0x70000000 = 0x71020009.
// A revision must stay below 256, or it would run into the minor version at bit 24.
#define NVENCAPI_STRUCT_VERSION(ver) ((uint32_t)NVENCAPI_VERSION | ((ver) << 16) | (0x7u << 28))

#define NV_ENCODE_API_FUNCTION_LIST_VER NVENCAPI_STRUCT_VERSION(2)
#define NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_CAPS_PARAM_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_CREATE_INPUT_BUFFER_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_CREATE_BITSTREAM_BUFFER_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_LOCK_INPUT_BUFFER_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_LOCK_BITSTREAM_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_EVENT_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_RC_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)
// From here on the records also set bit 31, which turns the leading 7 into F: 0x71040009 becomes
// 0xF1040009. Dropping that bit gives a different version word, so it has to be kept when a
// revision number is changed.
#define NV_ENC_PIC_PARAMS_VER (NVENCAPI_STRUCT_VERSION(4) | (1u << 31))
#define NV_ENC_PRESET_CONFIG_VER (NVENCAPI_STRUCT_VERSION(4) | (1u << 31))
#define NV_ENC_INITIALIZE_PARAMS_VER (NVENCAPI_STRUCT_VERSION(5) | (1u << 31))
#define NV_ENC_CONFIG_VER (NVENCAPI_STRUCT_VERSION(7) | (1u << 31))
#define NV_ENC_RECONFIGURE_PARAMS_VER (NVENCAPI_STRUCT_VERSION(1) | (1u << 31))

// These checks compare the composed words with literal values, so a change to the version macros
// or to a revision number stops the build here instead of surfacing as a run-time version error
// from the driver.
static_assert(NVENCAPI_VERSION == 0x01000009, "API version 9.1");
static_assert(NV_ENCODE_API_FUNCTION_LIST_VER == 0x71020009u, "function list version");
static_assert(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER == 0x71010009u, "open-session version");
static_assert(NV_ENC_CAPS_PARAM_VER == 0x71010009u, "caps version");
static_assert(NV_ENC_PIC_PARAMS_VER == 0xF1040009u, "picture parameters version");
static_assert(NV_ENC_PRESET_CONFIG_VER == 0xF1040009u, "preset version");
static_assert(NV_ENC_INITIALIZE_PARAMS_VER == 0xF1050009u, "initialisation version");
static_assert(NV_ENC_CONFIG_VER == 0xF1070009u, "configuration version");
static_assert(NV_ENC_RECONFIGURE_PARAMS_VER == 0xF1010009u, "reconfiguration version");

// ---------------------------------------------------------------------------
// GUIDs: codecs, presets, profiles (declared once, here)
// ---------------------------------------------------------------------------
inline constexpr GUID NV_ENC_CODEC_H264_GUID = {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
// A codec GUID is passed by value as the encodeGUID argument of the query entry points and stored
// in NV_ENC_INITIALIZE_PARAMS::encodeGUID. It also decides which member of NV_ENC_CODEC_CONFIG and
// NV_ENC_CODEC_PIC_PARAMS is meaningful. Being inline constexpr, each constant is a single object
// across all translation units that include the header.
inline constexpr GUID NV_ENC_CODEC_HEVC_GUID = {0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};

// Profile GUIDs go into NV_ENC_CONFIG::profileGUID and must belong to the codec chosen by
// encodeGUID. This one fits either codec, as it leaves the profile to the encoder.
inline constexpr GUID NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID = {0xbfd6f8e7, 0x233c, 0x4341, {0x8b, 0x3e, 0x48, 0x18, 0x52, 0x38, 0x03, 0xf4}};
inline constexpr GUID NV_ENC_H264_PROFILE_BASELINE_GUID = {0x0727bcaa, 0x78c4, 0x4c83, {0x8c, 0x2f, 0xef, 0x3d, 0xff, 0x26, 0x7c, 0x6a}};
inline constexpr GUID NV_ENC_H264_PROFILE_MAIN_GUID = {0x60b5c1d4, 0x67fe, 0x4790, {0x94, 0xd5, 0xc4, 0x72, 0x6d, 0x7b, 0x6e, 0x6d}};
inline constexpr GUID NV_ENC_H264_PROFILE_HIGH_GUID = {0xe7cbc309, 0x4f7a, 0x4b89, {0xaf, 0x2a, 0xd5, 0x37, 0xc9, 0x2b, 0xe3, 0x10}};
inline constexpr GUID NV_ENC_H264_PROFILE_HIGH_444_GUID = {0x7ac663cb, 0xa598, 0x4960, {0xb8, 0x44, 0x33, 0x9b, 0x26, 0x1a, 0x7d, 0x52}};
inline constexpr GUID NV_ENC_H264_PROFILE_STEREO_GUID = {0x40847bf5, 0x33f7, 0x4601, {0x90, 0x84, 0xe8, 0xfe, 0x3c, 0x1d, 0xb8, 0xb7}};
// The one profile constant here whose name has no _GUID suffix; code that refers to it must use
// this exact spelling.
inline constexpr GUID NV_ENC_H264_PROFILE_SVC_TEMPORAL_SCALABILTY = {0xce788d20, 0xaaa9, 0x4318, {0x92, 0xbb, 0xac, 0x7e, 0x85, 0x8c, 0x8d, 0x36}};
inline constexpr GUID NV_ENC_H264_PROFILE_PROGRESSIVE_HIGH_GUID = {0xb405afac, 0xf32b, 0x417b, {0x89, 0xc4, 0x9a, 0xbe, 0xed, 0x3e, 0x59, 0x78}};
inline constexpr GUID NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID = {0xaec1bd87, 0xe85b, 0x48f2, {0x84, 0xc3, 0x98, 0xbc, 0xa6, 0x28, 0x50, 0x72}};
inline constexpr GUID NV_ENC_HEVC_PROFILE_MAIN_GUID = {0xb514c39a, 0xb55b, 0x40fa, {0x87, 0x8f, 0xf1, 0x25, 0x3b, 0x4d, 0xfd, 0xec}};
inline constexpr GUID NV_ENC_HEVC_PROFILE_MAIN10_GUID = {0xfa4d2b6c, 0x3a5b, 0x411a, {0x80, 0x18, 0x0a, 0x3f, 0x5e, 0x3c, 0x9b, 0xe5}};
inline constexpr GUID NV_ENC_HEVC_PROFILE_FREXT_GUID = {0x51ec32b5, 0x1b4c, 0x453c, {0x9c, 0xbd, 0xb6, 0x16, 0xbd, 0x62, 0x13, 0x41}};

// A preset GUID is used twice: nvEncGetEncodePresetConfig turns it into a filled NV_ENC_CONFIG
// that the caller can adjust, and NV_ENC_INITIALIZE_PARAMS::presetGUID names it again at
// initialisation. Both uses should name the same preset, so that the adjusted configuration
// belongs to the one in force.
inline constexpr GUID NV_ENC_PRESET_DEFAULT_GUID = {0xb2dfb705, 0x4ebd, 0x4c49, {0x9b, 0x5f, 0x24, 0xa7, 0x77, 0xd3, 0xe5, 0x87}};
inline constexpr GUID NV_ENC_PRESET_HP_GUID = {0x60e4c59f, 0xe846, 0x4484, {0xa5, 0x6d, 0xcd, 0x45, 0xbe, 0x9f, 0xdd, 0xf6}};
inline constexpr GUID NV_ENC_PRESET_HQ_GUID = {0x34dba71d, 0xa77b, 0x4b8f, {0x9c, 0x3e, 0xb6, 0xd5, 0xda, 0x24, 0xc0, 0x12}};
inline constexpr GUID NV_ENC_PRESET_BD_GUID = {0x82e3e450, 0xbdbb, 0x4e40, {0x98, 0x9c, 0x82, 0xa9, 0x0d, 0xf9, 0xef, 0x32}};
inline constexpr GUID NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID = {0x49df21c5, 0x6dfa, 0x4feb, {0x97, 0x87, 0x6a, 0xcc, 0x9e, 0xff, 0xb7, 0x26}};
inline constexpr GUID NV_ENC_PRESET_LOW_LATENCY_HQ_GUID = {0xc5f733b9, 0xea97, 0x4cf9, {0xbe, 0xc2, 0xbf, 0x78, 0xa7, 0x4f, 0xd1, 0x05}};
inline constexpr GUID NV_ENC_PRESET_LOW_LATENCY_HP_GUID = {0x67082a44, 0x4bad, 0x48fa, {0x98, 0xea, 0x93, 0x05, 0x6d, 0x15, 0x0a, 0x58}};
inline constexpr GUID NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID = {0xd5bfb716, 0xc604, 0x44e7, {0x9b, 0xb8, 0xde, 0xa5, 0x51, 0x0f, 0xc3, 0xac}};
inline constexpr GUID NV_ENC_PRESET_LOSSLESS_HP_GUID = {0x149998e7, 0x2364, 0x411d, {0x82, 0xef, 0x17, 0x98, 0x88, 0x09, 0x34, 0x09}};

// ---------------------------------------------------------------------------
// Statuses and enumerations
// ---------------------------------------------------------------------------
typedef enum _NVENCSTATUS {
    // Zero is the one success value, so a test against NV_ENC_SUCCESS separates it from every
    // other status. Some of the non-zero values are ordinary states of a working encoder, not
    // failures; see the busy and need-more-input values below.
    NV_ENC_SUCCESS = 0,
    NV_ENC_ERR_NO_ENCODE_DEVICE = 1,
    NV_ENC_ERR_UNSUPPORTED_DEVICE = 2,
    NV_ENC_ERR_INVALID_ENCODERDEVICE = 3,
    NV_ENC_ERR_INVALID_DEVICE = 4,
    NV_ENC_ERR_DEVICE_NOT_EXIST = 5,
    NV_ENC_ERR_INVALID_PTR = 6,
    NV_ENC_ERR_INVALID_EVENT = 7,
    NV_ENC_ERR_INVALID_PARAM = 8,
    NV_ENC_ERR_INVALID_CALL = 9,
    NV_ENC_ERR_OUT_OF_MEMORY = 10,
    NV_ENC_ERR_ENCODER_NOT_INITIALIZED = 11,
    NV_ENC_ERR_UNSUPPORTED_PARAM = 12,
    // Returned by a lock call made with doNotWait set while the buffer is still in use; the caller
    // may try again later.
    NV_ENC_ERR_LOCK_BUSY = 13,
    NV_ENC_ERR_NOT_ENOUGH_BUFFER = 14,
    // The status to expect when a record's version field is left at zero or carries another
    // record's *_VER value.
    NV_ENC_ERR_INVALID_VERSION = 15,
    NV_ENC_ERR_MAP_FAILED = 16,
    // Not a failure of the encode call: the picture was accepted, but output must wait for later
    // pictures, as happens with B-frames or lookahead. Treating it as an error would end the
    // stream at the first reordered picture.
    NV_ENC_ERR_NEED_MORE_INPUT = 17,
    NV_ENC_ERR_ENCODER_BUSY = 18,
    NV_ENC_ERR_EVENT_NOT_REGISTERD = 19,
    NV_ENC_ERR_GENERIC = 20,
    NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY = 21,
    NV_ENC_ERR_UNIMPLEMENTED = 22,
    NV_ENC_ERR_RESOURCE_REGISTER_FAILED = 23,
    NV_ENC_ERR_RESOURCE_NOT_REGISTERED = 24,
    NV_ENC_ERR_RESOURCE_NOT_MAPPED = 25
} NVENCSTATUS;

// Each value names one capability, asked for singly through NV_ENC_CAPS_PARAM::capsToQuery;
// nvEncGetEncodeCaps writes the answer to an int. What that int means depends on the capability: a
// yes or no, a limit, or a bit mask.
typedef enum _NV_ENC_CAPS {
    NV_ENC_CAPS_NUM_MAX_BFRAMES = 0,
    // The answer is a mask of NV_ENC_PARAMS_RC_MODE bits. For example, 0x3 means VBR (0x1) and CBR
    // (0x2). Constant QP has the value 0, so no bit can stand for it and a mask test cannot detect
    // it.
    NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES = 1,
    NV_ENC_CAPS_SUPPORT_FIELD_ENCODING = 2,
    NV_ENC_CAPS_SUPPORT_MONOCHROME = 3,
    NV_ENC_CAPS_SUPPORT_FMO = 4,
    NV_ENC_CAPS_SUPPORT_QPELMV = 5,
    NV_ENC_CAPS_SUPPORT_BDIRECT_MODE = 6,
    NV_ENC_CAPS_SUPPORT_CABAC = 7,
    NV_ENC_CAPS_SUPPORT_ADAPTIVE_TRANSFORM = 8,
    NV_ENC_CAPS_SUPPORT_STEREO_MVC = 9,
    NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS = 10,
    NV_ENC_CAPS_SUPPORT_HIERARCHICAL_PFRAMES = 11,
    NV_ENC_CAPS_SUPPORT_HIERARCHICAL_BFRAMES = 12,
    NV_ENC_CAPS_LEVEL_MAX = 13,
    NV_ENC_CAPS_LEVEL_MIN = 14,
    NV_ENC_CAPS_SEPARATE_COLOUR_PLANE = 15,
    NV_ENC_CAPS_WIDTH_MAX = 16,
    NV_ENC_CAPS_HEIGHT_MAX = 17,
    NV_ENC_CAPS_SUPPORT_TEMPORAL_SVC = 18,
    // The answers for dynamic resolution and dynamic bit rate tell whether nvEncReconfigureEncoder
    // may change that property in a running session, so they belong before such a call.
    NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE = 19,
    NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE = 20,
    NV_ENC_CAPS_SUPPORT_DYN_FORCE_CONSTQP = 21,
    NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE = 22,
    NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK = 23,
    NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING = 24,
    NV_ENC_CAPS_SUPPORT_INTRA_REFRESH = 25,
    NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE = 26,
    NV_ENC_CAPS_SUPPORT_DYNAMIC_SLICE_MODE = 27,
    NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION = 28,
    NV_ENC_CAPS_PREPROC_SUPPORT = 29,
    // Must be non-zero before enableEncodeAsync is set at initialisation and completion events are
    // registered; otherwise the caller has to use the synchronous path and wait in
    // nvEncLockBitstream.
    NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT = 30,
    NV_ENC_CAPS_MB_NUM_MAX = 31,
    NV_ENC_CAPS_MB_PER_SEC_MAX = 32,
    NV_ENC_CAPS_SUPPORT_YUV444_ENCODE = 33,
    NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE = 34,
    NV_ENC_CAPS_SUPPORT_SAO = 35,
    NV_ENC_CAPS_SUPPORT_MEONLY_MODE = 36,
    NV_ENC_CAPS_SUPPORT_LOOKAHEAD = 37,
    NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ = 38,
    NV_ENC_CAPS_SUPPORT_10BIT_ENCODE = 39,
    NV_ENC_CAPS_NUM_MAX_LTR_FRAMES = 40,
    NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION = 41,
    NV_ENC_CAPS_DYNAMIC_QUERY_ENCODER_CAPACITY = 42,
    NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE = 43,
    NV_ENC_CAPS_SUPPORT_EMPHASIS_LEVEL_MAP = 44,
    NV_ENC_CAPS_WIDTH_MIN = 45,
    NV_ENC_CAPS_HEIGHT_MIN = 46,
    NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES = 47,
    // One more than the last capability: the values above run from 0 to 47 without a gap. It is a
    // bound for loops and tables, not something to query.
    NV_ENC_CAPS_EXPOSED_COUNT = 48
} NV_ENC_CAPS;

// Apart from UNDEFINED, each format is a single separate bit, so a set of formats fits in one
// 32-bit mask. The value given when an input buffer is created should be the one given again in
// NV_ENC_PIC_PARAMS::bufferFmt for pictures taken from that buffer.
typedef enum _NV_ENC_BUFFER_FORMAT {
    NV_ENC_BUFFER_FORMAT_UNDEFINED = 0x00000000,
    NV_ENC_BUFFER_FORMAT_NV12 = 0x00000001,
    NV_ENC_BUFFER_FORMAT_YV12 = 0x00000010,
    NV_ENC_BUFFER_FORMAT_IYUV = 0x00000100,
    NV_ENC_BUFFER_FORMAT_YUV444 = 0x00001000,
    NV_ENC_BUFFER_FORMAT_YUV420_10BIT = 0x00010000,
    NV_ENC_BUFFER_FORMAT_YUV444_10BIT = 0x00100000,
    NV_ENC_BUFFER_FORMAT_ARGB = 0x01000000,
    NV_ENC_BUFFER_FORMAT_ARGB10 = 0x02000000,
    NV_ENC_BUFFER_FORMAT_AYUV = 0x04000000,
    NV_ENC_BUFFER_FORMAT_ABGR = 0x10000000,
    NV_ENC_BUFFER_FORMAT_ABGR10 = 0x20000000,
    NV_ENC_BUFFER_FORMAT_U8 = 0x40000000
} NV_ENC_BUFFER_FORMAT;

// Used in both directions: nvEncLockBitstream reports the type a picture was coded as, and the
// caller supplies one in NV_ENC_PIC_PARAMS when enablePTD is 0. P is zero, so a zeroed picture
// record already reads as P and does not show that the type was left unset.
typedef enum _NV_ENC_PIC_TYPE {
    NV_ENC_PIC_TYPE_P = 0x0,
    NV_ENC_PIC_TYPE_B = 0x01,
    NV_ENC_PIC_TYPE_I = 0x02,
    NV_ENC_PIC_TYPE_IDR = 0x03,
    NV_ENC_PIC_TYPE_BI = 0x04,
    NV_ENC_PIC_TYPE_SKIPPED = 0x05,
    NV_ENC_PIC_TYPE_INTRA_REFRESH = 0x06,
    NV_ENC_PIC_TYPE_NONREF_P = 0x07,
    NV_ENC_PIC_TYPE_UNKNOWN = 0xFF
} NV_ENC_PIC_TYPE;

// There is no enumerator for zero, so zeroing NV_ENC_PIC_PARAMS does not give a valid structure:
// progressive input needs pictureStruct set to FRAME explicitly.
typedef enum _NV_ENC_PIC_STRUCT {
    NV_ENC_PIC_STRUCT_FRAME = 0x01,
    NV_ENC_PIC_STRUCT_FIELD_TOP_BOTTOM = 0x02,
    NV_ENC_PIC_STRUCT_FIELD_BOTTOM_TOP = 0x03
} NV_ENC_PIC_STRUCT;

// Separate bits, combined with OR in encodePicFlags. For example, an IDR picture that also carries
// its parameter sets is 0x2 | 0x4 = 0x6.
typedef enum _NV_ENC_PIC_FLAGS {
    NV_ENC_PIC_FLAG_FORCEINTRA = 0x1,
    NV_ENC_PIC_FLAG_FORCEIDR = 0x2,
    NV_ENC_PIC_FLAG_OUTPUT_SPSPPS = 0x4,
    // Marks the end of the input. The call carries no picture; it makes the encoder finish the
    // pictures it still holds back, so their bitstreams can be collected before the session is
    // destroyed.
    NV_ENC_PIC_FLAG_EOS = 0x8
} NV_ENC_PIC_FLAGS;

typedef enum _NV_ENC_MEMORY_HEAP {
    NV_ENC_MEMORY_HEAP_AUTOSELECT = 0,
    NV_ENC_MEMORY_HEAP_VID = 1,
    NV_ENC_MEMORY_HEAP_SYSMEM_CACHED = 2,
    NV_ENC_MEMORY_HEAP_SYSMEM_UNCACHED = 3
} NV_ENC_MEMORY_HEAP;

// DIRECTX is zero, so a zeroed session record asks for a DirectX device. A caller that passes a
// CUDA context must set CUDA explicitly, or the pointer would be taken for the wrong kind of
// device.
typedef enum _NV_ENC_DEVICE_TYPE {
    NV_ENC_DEVICE_TYPE_DIRECTX = 0x0,
    NV_ENC_DEVICE_TYPE_CUDA = 0x1,
    NV_ENC_DEVICE_TYPE_OPENGL = 0x2
} NV_ENC_DEVICE_TYPE;

// Constant QP is zero and the others are separate bits (1, 2, 8, 16, 32; 4 is not used here),
// which is what lets the capability query report several in one mask. The record field holds
// exactly one of them.
typedef enum _NV_ENC_PARAMS_RC_MODE {
    NV_ENC_PARAMS_RC_CONSTQP = 0x0,
    NV_ENC_PARAMS_RC_VBR = 0x1,
    NV_ENC_PARAMS_RC_CBR = 0x2,
    NV_ENC_PARAMS_RC_CBR_LOWDELAY_HQ = 0x8,
    NV_ENC_PARAMS_RC_CBR_HQ = 0x10,
    NV_ENC_PARAMS_RC_VBR_HQ = 0x20
} NV_ENC_PARAMS_RC_MODE;

// As with the picture structure, zero is not an enumerator. A configuration taken from a preset
// has a mode filled in; one built from a zeroed record must set it.
typedef enum _NV_ENC_PARAMS_FRAME_FIELD_MODE {
    NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME = 0x01,
    NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD = 0x02,
    NV_ENC_PARAMS_FRAME_FIELD_MODE_MBAFF = 0x03
} NV_ENC_PARAMS_FRAME_FIELD_MODE;

typedef enum _NV_ENC_MV_PRECISION {
    NV_ENC_MV_PRECISION_DEFAULT = 0x0,
    NV_ENC_MV_PRECISION_FULL_PEL = 0x01,
    NV_ENC_MV_PRECISION_HALF_PEL = 0x02,
    NV_ENC_MV_PRECISION_QUARTER_PEL = 0x03
} NV_ENC_MV_PRECISION;

// H.264 values are ten times the level number (4.1 is 41), with 1b as the exception at 9. HEVC
// values are thirty times it (4.1 is 123). The two ranges overlap: 30 is both H.264 level 3 and
// HEVC level 1, so a value can be read only together with its codec, and one switch cannot list
// both names.
typedef enum _NV_ENC_LEVEL {
    NV_ENC_LEVEL_AUTOSELECT = 0,
    NV_ENC_LEVEL_H264_1 = 10,
    NV_ENC_LEVEL_H264_1b = 9,
    NV_ENC_LEVEL_H264_11 = 11,
    NV_ENC_LEVEL_H264_12 = 12,
    NV_ENC_LEVEL_H264_13 = 13,
    NV_ENC_LEVEL_H264_2 = 20,
    NV_ENC_LEVEL_H264_21 = 21,
    NV_ENC_LEVEL_H264_22 = 22,
    NV_ENC_LEVEL_H264_3 = 30,
    NV_ENC_LEVEL_H264_31 = 31,
    NV_ENC_LEVEL_H264_32 = 32,
    NV_ENC_LEVEL_H264_4 = 40,
    NV_ENC_LEVEL_H264_41 = 41,
    NV_ENC_LEVEL_H264_42 = 42,
    NV_ENC_LEVEL_H264_5 = 50,
    NV_ENC_LEVEL_H264_51 = 51,
    NV_ENC_LEVEL_H264_52 = 52,
    NV_ENC_LEVEL_HEVC_1 = 30,
    NV_ENC_LEVEL_HEVC_2 = 60,
    NV_ENC_LEVEL_HEVC_21 = 63,
    NV_ENC_LEVEL_HEVC_3 = 90,
    NV_ENC_LEVEL_HEVC_31 = 93,
    NV_ENC_LEVEL_HEVC_4 = 120,
    NV_ENC_LEVEL_HEVC_41 = 123,
    NV_ENC_LEVEL_HEVC_5 = 150,
    NV_ENC_LEVEL_HEVC_51 = 153,
    NV_ENC_LEVEL_HEVC_52 = 156,
    NV_ENC_LEVEL_HEVC_6 = 180,
    NV_ENC_LEVEL_HEVC_61 = 183,
    NV_ENC_LEVEL_HEVC_62 = 186,
    // The tiers share this enumeration but go into NV_ENC_CONFIG_HEVC::tier, not level. MAIN
    // equals LEVEL_AUTOSELECT and HIGH equals 1, so swapping the two fields would compile without
    // complaint.
    NV_ENC_TIER_HEVC_MAIN = 0,
    NV_ENC_TIER_HEVC_HIGH = 1
} NV_ENC_LEVEL;

// Here DISABLE is 1 and ENABLE is 2, so a bool must not be cast to this type: true would turn the
// transform off.
typedef enum _NV_ENC_H264_ADAPTIVE_TRANSFORM_MODE {
    NV_ENC_H264_ADAPTIVE_TRANSFORM_AUTOSELECT = 0x0,
    NV_ENC_H264_ADAPTIVE_TRANSFORM_DISABLE = 0x1,
    NV_ENC_H264_ADAPTIVE_TRANSFORM_ENABLE = 0x2
} NV_ENC_H264_ADAPTIVE_TRANSFORM_MODE;

// The order is the reverse of the adaptive transform's: ENABLE is 1 and DISABLE is 2. Use the
// names; a number copied from the other enumeration means the opposite.
typedef enum _NV_ENC_H264_FMO_MODE {
    NV_ENC_H264_FMO_AUTOSELECT = 0x0,
    NV_ENC_H264_FMO_ENABLE = 0x1,
    NV_ENC_H264_FMO_DISABLE = 0x2
} NV_ENC_H264_FMO_MODE;

typedef enum _NV_ENC_H264_BDIRECT_MODE {
    NV_ENC_H264_BDIRECT_MODE_AUTOSELECT = 0x0,
    NV_ENC_H264_BDIRECT_MODE_DISABLE = 0x1,
    NV_ENC_H264_BDIRECT_MODE_TEMPORAL = 0x2,
    NV_ENC_H264_BDIRECT_MODE_SPATIAL = 0x3
} NV_ENC_H264_BDIRECT_MODE;

typedef enum _NV_ENC_H264_ENTROPY_CODING_MODE {
    NV_ENC_H264_ENTROPY_CODING_MODE_AUTOSELECT = 0x0,
    NV_ENC_H264_ENTROPY_CODING_MODE_CABAC = 0x1,
    NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC = 0x2
} NV_ENC_H264_ENTROPY_CODING_MODE;

typedef enum _NV_ENC_STEREO_PACKING_MODE {
    NV_ENC_STEREO_PACKING_MODE_NONE = 0x0,
    NV_ENC_STEREO_PACKING_MODE_CHECKERBOARD = 0x1,
    NV_ENC_STEREO_PACKING_MODE_COLINTERLEAVE = 0x2,
    NV_ENC_STEREO_PACKING_MODE_ROWINTERLEAVE = 0x3,
    NV_ENC_STEREO_PACKING_MODE_SIDEBYSIDE = 0x4,
    NV_ENC_STEREO_PACKING_MODE_TOPBOTTOM = 0x5,
    NV_ENC_STEREO_PACKING_MODE_FRAMESEQ = 0x6
} NV_ENC_STEREO_PACKING_MODE;

// After AUTOSELECT, value n stands for a block edge of 8 << (n - 1): 3 gives 8 << 2 = 32. The
// fields take these indices, not the edge in pixels.
typedef enum _NV_ENC_HEVC_CUSIZE {
    NV_ENC_HEVC_CUSIZE_AUTOSELECT = 0,
    NV_ENC_HEVC_CUSIZE_8x8 = 1,
    NV_ENC_HEVC_CUSIZE_16x16 = 2,
    NV_ENC_HEVC_CUSIZE_32x32 = 3,
    NV_ENC_HEVC_CUSIZE_64x64 = 4
} NV_ENC_HEVC_CUSIZE;

typedef enum _NV_ENC_BFRAME_REF_MODE {
    NV_ENC_BFRAME_REF_MODE_DISABLED = 0x0,
    NV_ENC_BFRAME_REF_MODE_EACH = 0x1,
    NV_ENC_BFRAME_REF_MODE_MIDDLE = 0x2
} NV_ENC_BFRAME_REF_MODE;

// Past AUTOSELECT the value equals the number of reference frames, so a count from 1 to 7 converts
// directly; 0 asks for the encoder's choice, not for no references.
typedef enum _NV_ENC_NUM_REF_FRAMES {
    NV_ENC_NUM_REF_FRAMES_AUTOSELECT = 0x0,
    NV_ENC_NUM_REF_FRAMES_1 = 0x1,
    NV_ENC_NUM_REF_FRAMES_2 = 0x2,
    NV_ENC_NUM_REF_FRAMES_3 = 0x3,
    NV_ENC_NUM_REF_FRAMES_4 = 0x4,
    NV_ENC_NUM_REF_FRAMES_5 = 0x5,
    NV_ENC_NUM_REF_FRAMES_6 = 0x6,
    NV_ENC_NUM_REF_FRAMES_7 = 0x7
} NV_ENC_NUM_REF_FRAMES;

// Tells how the bytes of NV_ENC_PIC_PARAMS::qpDeltaMap are to be read. The mode is set once in the
// rate-control record, while the map itself comes with each picture, so the two must agree.
typedef enum _NV_ENC_QP_MAP_MODE {
    NV_ENC_QP_MAP_DISABLED = 0x0,
    NV_ENC_QP_MAP_EMPHASIS = 0x1,
    NV_ENC_QP_MAP_DELTA = 0x2,
    NV_ENC_QP_MAP = 0x3
} NV_ENC_QP_MAP_MODE;

// Slice modes of h264Config / hevcConfig / the picture parameters: 0 slices of
// sliceModeData macroblocks, 1 of sliceModeData bytes, 2 of sliceModeData rows,
// 3 sliceModeData slices per picture.

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------
typedef void* NV_ENC_INPUT_PTR;
// All four handle types are the same void*, so the compiler does not notice an input buffer passed
// where a bitstream buffer is expected, or the other way round.
typedef void* NV_ENC_OUTPUT_PTR;
typedef void* NV_ENC_REGISTERED_PTR;
typedef void* NV_ENC_CUSTREAM_PTR;

// Records of entries this library never calls (the function list still has
// their slots).
typedef struct _NV_ENC_STAT NV_ENC_STAT;
// These types stay incomplete: a pointer to one can appear in a function type, but creating one or
// taking its size does not compile. Calling such an entry requires the full record to be declared
// first, with its version macro.
typedef struct _NV_ENC_SEQUENCE_PARAM_PAYLOAD NV_ENC_SEQUENCE_PARAM_PAYLOAD;
typedef struct _NV_ENC_MAP_INPUT_RESOURCE NV_ENC_MAP_INPUT_RESOURCE;
typedef struct _NV_ENC_REGISTER_RESOURCE NV_ENC_REGISTER_RESOURCE;
typedef struct _NV_ENC_CREATE_MV_BUFFER NV_ENC_CREATE_MV_BUFFER;
typedef struct _NV_ENC_MEONLY_PARAMS NV_ENC_MEONLY_PARAMS;
typedef struct _NVENC_EXTERNAL_ME_HINT NVENC_EXTERNAL_ME_HINT;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

typedef struct _NV_ENC_CAPS_PARAM {
    // The record holds a single capability, so a caller that needs several repeats the call and
    // changes only capsToQuery.
    uint32_t version;          // NV_ENC_CAPS_PARAM_VER
    NV_ENC_CAPS capsToQuery;
    // Brings the record to 4 + 4 + 62 * 4 = 256 bytes, as checked near the end. A new field must
    // take its space from this array.
    uint32_t reserved[62];
} NV_ENC_CAPS_PARAM;

typedef struct _NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
    uint32_t version;          // NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER
    NV_ENC_DEVICE_TYPE deviceType;
    void* device;              // the CUDA context for NV_ENC_DEVICE_TYPE_CUDA
    void* reserved;
    // Takes the plain API version, 0x01000009, whereas version above takes 0x71010009. The two
    // words are not interchangeable.
    uint32_t apiVersion;       // NVENCAPI_VERSION
    uint32_t reserved1[253];
    void* reserved2[64];
} NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS;

typedef struct _NV_ENC_CREATE_INPUT_BUFFER {
    // The caller fills in the size, heap and format and gets inputBuffer back. That handle serves
    // for locking, for encoding and finally for nvEncDestroyInputBuffer.
    uint32_t version;          // NV_ENC_CREATE_INPUT_BUFFER_VER
    uint32_t width;
    uint32_t height;
    NV_ENC_MEMORY_HEAP memoryHeap;
    NV_ENC_BUFFER_FORMAT bufferFmt;
    uint32_t reserved;
    NV_ENC_INPUT_PTR inputBuffer;  // out
    void* pSysMemBuffer;
    // The 57 words end at byte 268, so the compiler adds 4 bytes before the pointer array to align
    // it at 272; 63 pointers then end at 776. Changing the count may move the padding without
    // changing the size.
    uint32_t reserved1[57];
    void* reserved2[63];
} NV_ENC_CREATE_INPUT_BUFFER;

typedef struct _NV_ENC_CREATE_BITSTREAM_BUFFER {
    uint32_t version;          // NV_ENC_CREATE_BITSTREAM_BUFFER_VER
    uint32_t size;
    NV_ENC_MEMORY_HEAP memoryHeap;
    uint32_t reserved;
    // Passed as outputBitstream to the encode call and then to the lock. The buffer belongs to one
    // picture at a time, from the encode call until its bitstream has been unlocked.
    NV_ENC_OUTPUT_PTR bitstreamBuffer;  // out
    void* bitstreamBufferPtr;
    uint32_t reserved1[58];
    void* reserved2[64];
} NV_ENC_CREATE_BITSTREAM_BUFFER;

typedef struct _NV_ENC_LOCK_INPUT_BUFFER {
    uint32_t version;          // NV_ENC_LOCK_INPUT_BUFFER_VER
    // Zero makes the lock wait until the buffer is free; one makes it return NV_ENC_ERR_LOCK_BUSY
    // instead.
    uint32_t doNotWait : 1;
    uint32_t reservedBitFields : 31;
    NV_ENC_INPUT_PTR inputBuffer;
    // The address may be written only between nvEncLockInputBuffer and nvEncUnlockInputBuffer, and
    // the unlock must come before the buffer is given to the encoder.
    void* bufferDataPtr;       // out
    // The distance in bytes between rows as the driver laid out the buffer. It can exceed the
    // width, so a picture has to be copied row by row, stepping the destination by pitch; one
    // block copy of tightly packed rows would skew the image.
    uint32_t pitch;            // out
    uint32_t reserved1[251];
    void* reserved2[64];
} NV_ENC_LOCK_INPUT_BUFFER;

typedef struct _NV_ENC_LOCK_BITSTREAM {
    uint32_t version;          // NV_ENC_LOCK_BITSTREAM_VER
    // With zero, the lock blocks until the encoder has finished the picture, which is how
    // synchronous mode waits for its output. In asynchronous mode the wait is on the completion
    // event instead.
    uint32_t doNotWait : 1;
    uint32_t ltrFrame : 1;
    uint32_t getRCStats : 1;
    uint32_t reservedBitFields : 29;
    // Set by the caller before the lock, to the handle that was given as outputBitstream to the
    // encode call.
    void* outputBitstream;
    uint32_t* sliceOffsets;
    uint32_t frameIdx;         // out
    uint32_t hwEncodeStatus;
    uint32_t numSlices;
    // The number of bytes to read from bitstreamBufferPtr. The data must be copied out before
    // nvEncUnlockBitstream, since the pointer is not valid after it.
    uint32_t bitstreamSizeInBytes;  // out
    // Carries the inputTimeStamp of the picture this output came from. With B-frames the output is
    // in coding order, not input order, so this value, not the order of calls, ties an output to
    // its input.
    uint64_t outputTimeStamp;  // out
    uint64_t outputDuration;
    void* bitstreamBufferPtr;  // out
    NV_ENC_PIC_TYPE pictureType;    // out
    NV_ENC_PIC_STRUCT pictureStruct;
    uint32_t frameAvgQP;       // out
    uint32_t frameSatd;
    uint32_t ltrFrameIdx;      // out
    uint32_t ltrFrameBitmap;
    uint32_t reserved[13];
    uint32_t intraMBCount;
    uint32_t interMBCount;
    int32_t averageMVX;
    int32_t averageMVY;
    uint32_t reserved1[219];
    void* reserved2[64];
} NV_ENC_LOCK_BITSTREAM;

typedef struct _NV_ENC_EVENT_PARAMS {
    uint32_t version;          // NV_ENC_EVENT_PARAMS_VER
    uint32_t reserved;
    // Sits at offset 8, after two 32-bit words. The same handle must be registered before it is
    // used in NV_ENC_PIC_PARAMS::completionEvent, and unregistered before the session is
    // destroyed.
    void* completionEvent;     // a Windows event handle (platform::Handle here)
    uint32_t reserved1[253];
    void* reserved2[64];
} NV_ENC_EVENT_PARAMS;

typedef struct _NV_ENC_QP {
    // The order is P, B, intra. A positional initialiser such as {28, 31, 25} therefore gives the
    // intra value last.
    uint32_t qpInterP;
    uint32_t qpInterB;
    uint32_t qpIntra;
} NV_ENC_QP;

typedef struct _NV_ENC_RC_PARAMS {
    // This record has a version of its own even though it is embedded in NV_ENC_CONFIG; the outer
    // record's version does not cover it.
    uint32_t version;
    NV_ENC_PARAMS_RC_MODE rateControlMode;
    NV_ENC_QP constQP;
    // Bit rates are in bits per second and vbvBufferSize is in bits, so their ratio is the
    // buffer's length in time: 500,000 bits at 5,000,000 bits per second is a tenth of a second.
    uint32_t averageBitRate;
    uint32_t maxBitRate;
    uint32_t vbvBufferSize;
    uint32_t vbvInitialDelay;
    // The three QP records further down count only when their bit here is set: minQP with
    // enableMinQP, maxQP with enableMaxQP, initialRCQP with enableInitialRCQP. Filling in the
    // values alone has no effect.
    uint32_t enableMinQP : 1;
    uint32_t enableMaxQP : 1;
    uint32_t enableInitialRCQP : 1;
    uint32_t enableAQ : 1;
    uint32_t reservedBitField1 : 1;
    uint32_t enableLookahead : 1;
    uint32_t disableIadapt : 1;
    uint32_t disableBadapt : 1;
    uint32_t enableTemporalAQ : 1;
    uint32_t zeroReorderDelay : 1;
    uint32_t enableNonRefP : 1;
    uint32_t strictGOPTarget : 1;
    // Four bits, so the range is 0 to 15; a larger value loses its upper bits when stored (16
    // becomes 0). It matters only with enableAQ set. With the twelve single bits before it and the
    // 16 reserved ones after it, the word is exactly full.
    uint32_t aqStrength : 4;
    uint32_t reservedBitFields : 16;
    NV_ENC_QP minQP;
    NV_ENC_QP maxQP;
    NV_ENC_QP initialRCQP;
    uint32_t temporallayerIdxMask;
    uint8_t temporalLayerQP[8];
    // Together with targetQualityLSB this forms an 8.8 fixed-point number: 23 here and 128 below
    // mean 23 + 128 / 256 = 23.5.
    uint8_t targetQuality;
    uint8_t targetQualityLSB;
    // Has effect only with enableLookahead set. Each picture of depth is one the encoder holds
    // before giving output, so the caller needs that many more buffers in flight.
    uint16_t lookaheadDepth;
    uint32_t reserved1;
    NV_ENC_QP_MAP_MODE qpMapMode;
    uint32_t reserved[7];
} NV_ENC_RC_PARAMS;

typedef struct _NV_ENC_CONFIG_H264_VUI_PARAMETERS {
    uint32_t overscanInfoPresentFlag;
    uint32_t overscanInfo;
    // Gates the group that follows, up to colourMatrix: without it the stream carries neither the
    // video format nor the range flag nor the colour description.
    uint32_t videoSignalTypePresentFlag;
    uint32_t videoFormat;
    uint32_t videoFullRangeFlag;
    // A second gate inside the first: the next three values, which are the code points of the
    // H.264 and HEVC standards, are written only when this flag is set as well.
    uint32_t colourDescriptionPresentFlag;
    uint32_t colourPrimaries;
    uint32_t transferCharacteristics;
    uint32_t colourMatrix;
    uint32_t chromaSampleLocationFlag;
    uint32_t chromaSampleLocationTop;
    uint32_t chromaSampleLocationBot;
    uint32_t bitstreamRestrictionFlag;
    uint32_t reserved[15];
} NV_ENC_CONFIG_H264_VUI_PARAMETERS;
// An alias, not a second type, so code that fills in the H.264 record works unchanged on
// hevcVUIParameters, but no function can be overloaded on the two names.
typedef NV_ENC_CONFIG_H264_VUI_PARAMETERS NV_ENC_CONFIG_HEVC_VUI_PARAMETERS;

// The flags words of the codec configurations, each one 32-bit word. Each is
// written once here as a list of (field, width) in declaration order, which
// expands into the records, into the small records below that only the layout
// checks use, and into the checks' bit positions. The H.264 word's first
// field, reserved, must be 0.
#define HW_NV_ENC_BIT_FIELD(name, width) uint32_t name : width;

// Order matters, since a field's bit is the sum of the widths before it: twelve one-bit fields
// precede repeatSPSPPS, which puts it at bit 12. A flag added in the reserved part must go right
// before reservedBitFields, with that width reduced to keep the total at 32.
#define HW_NV_ENC_CONFIG_H264_FLAG_LIST(X)             \
    X(reserved, 1)                                     \
    X(enableStereoMVC, 1)                              \
    X(hierarchicalPFrames, 1)                          \
    X(hierarchicalBFrames, 1)                          \
    X(outputBufferingPeriodSEI, 1)                     \
    X(outputPictureTimingSEI, 1)                       \
    X(outputAUD, 1)                                    \
    X(disableSPSPPS, 1)                                \
    X(outputFramePackingSEI, 1)                        \
    X(outputRecoveryPointSEI, 1)                       \
    X(enableIntraRefresh, 1)                           \
    X(enableConstrainedEncoding, 1)                    \
    X(repeatSPSPPS, 1)                                 \
    X(enableVFR, 1)                                    \
    X(enableLTR, 1)                                    \
    X(qpPrimeYZeroTransformBypassFlag, 1)              \
    X(useConstrainedIntraPred, 1)                      \
    X(enableFillerDataInsertion, 1)                    \
    X(reservedBitFields, 14)
// Applies the bit-field macro to each pair, so X(enableLTR, 1) becomes "uint32_t enableLTR : 1;".
// Each expansion brings its own semicolon, which is why the macro is used inside a record without
// one.
#define HW_NV_ENC_CONFIG_H264_FLAGS HW_NV_ENC_CONFIG_H264_FLAG_LIST(HW_NV_ENC_BIT_FIELD)

// Not the H.264 order: enableLTR is at bit 5 here and at bit 14 there, and the wide fields
// chromaFormatIDC and pixelBitDepthMinus8 exist only in this word. Flags must be set by name on
// the member for the codec in use, not copied as a whole word.
#define HW_NV_ENC_CONFIG_HEVC_FLAG_LIST(X)             \
    X(useConstrainedIntraPred, 1)                      \
    X(disableDeblockAcrossSliceBoundary, 1)            \
    X(outputBufferingPeriodSEI, 1)                     \
    X(outputPictureTimingSEI, 1)                       \
    X(outputAUD, 1)                                    \
    X(enableLTR, 1)                                    \
    X(disableSPSPPS, 1)                                \
    X(repeatSPSPPS, 1)                                 \
    X(enableIntraRefresh, 1)                           \
    X(chromaFormatIDC, 2)                              \
    X(pixelBitDepthMinus8, 3)                          \
    X(enableFillerDataInsertion, 1)                    \
    X(reserved, 17)
#define HW_NV_ENC_CONFIG_HEVC_FLAGS HW_NV_ENC_CONFIG_HEVC_FLAG_LIST(HW_NV_ENC_BIT_FIELD)

typedef struct _NV_ENC_CONFIG_H264 {
    // The flags are the first 4 bytes of this record, whereas in the HEVC record they come after
    // four other words.
    HW_NV_ENC_CONFIG_H264_FLAGS
    uint32_t level;
    uint32_t idrPeriod;
    uint32_t separateColourPlaneFlag;
    // The sense is inverted: 0 leaves the filter on, 1 turns it off, and 2 turns it off across
    // slice edges only, as in the H.264 slice header.
    uint32_t disableDeblockingFilterIDC;
    uint32_t numTemporalLayers;
    uint32_t spsId;
    uint32_t ppsId;
    NV_ENC_H264_ADAPTIVE_TRANSFORM_MODE adaptiveTransformMode;
    NV_ENC_H264_FMO_MODE fmoMode;
    NV_ENC_H264_BDIRECT_MODE bdirectMode;
    NV_ENC_H264_ENTROPY_CODING_MODE entropyCodingMode;
    NV_ENC_STEREO_PACKING_MODE stereoMode;
    uint32_t intraRefreshPeriod;
    uint32_t intraRefreshCnt;
    uint32_t maxNumRefFrames;
    // The mode decides the unit of sliceModeData, so the two must be set together. Mode 3 with
    // data 4 gives four slices per picture; mode 0 with data 4 would give a slice for every four
    // macroblocks.
    uint32_t sliceMode;
    uint32_t sliceModeData;
    NV_ENC_CONFIG_H264_VUI_PARAMETERS h264VUIParameters;
    // Long-term references also need enableLTR in the flags word; the marking and use of single
    // frames then happen per picture in NV_ENC_PIC_PARAMS_H264.
    uint32_t ltrNumFrames;
    uint32_t ltrTrustMode;
    // A full word here, where HEVC keeps the same setting in two bits of its flags word. The
    // values are those of the H.264 syntax: 1 for 4:2:0 and 3 for 4:4:4.
    uint32_t chromaFormatIDC;
    uint32_t maxTemporalLayers;
    NV_ENC_BFRAME_REF_MODE useBFramesAsRef;
    NV_ENC_NUM_REF_FRAMES numRefL0;
    NV_ENC_NUM_REF_FRAMES numRefL1;
    // The fields before it take 53 words, so 267 more make 320 words or 1,280 bytes, and the 64
    // pointers bring the record to 1,792.
    uint32_t reserved1[267];
    void* reserved2[64];
} NV_ENC_CONFIG_H264;

typedef struct _NV_ENC_CONFIG_HEVC {
    uint32_t level;
    // Takes one of the NV_ENC_TIER_HEVC values, and the level above it one of the
    // NV_ENC_LEVEL_HEVC values.
    uint32_t tier;
    NV_ENC_HEVC_CUSIZE minCUSize;
    NV_ENC_HEVC_CUSIZE maxCUSize;
    // These bits sit at offset 16, after four 32-bit fields. Ten-bit coding is set here through
    // pixelBitDepthMinus8 = 2.
    HW_NV_ENC_CONFIG_HEVC_FLAGS
    uint32_t idrPeriod;
    uint32_t intraRefreshPeriod;
    uint32_t intraRefreshCnt;
    uint32_t maxNumRefFramesInDPB;
    uint32_t ltrNumFrames;
    uint32_t vpsId;
    uint32_t spsId;
    uint32_t ppsId;
    uint32_t sliceMode;
    uint32_t sliceModeData;
    // Stored as the count minus one, unlike maxTemporalLayers in the H.264 record: zero means one
    // layer.
    uint32_t maxTemporalLayersMinus1;
    NV_ENC_CONFIG_HEVC_VUI_PARAMETERS hevcVUIParameters;
    uint32_t ltrTrustMode;
    NV_ENC_BFRAME_REF_MODE useBFramesAsRef;
    NV_ENC_NUM_REF_FRAMES numRefL0;
    NV_ENC_NUM_REF_FRAMES numRefL1;
    uint32_t reserved1[214];
    void* reserved2[64];
} NV_ENC_CONFIG_HEVC;

// Layout checks of the flags words: the word's place in its record, and the
// bit each flag the library or a driver depends on sits at. Both ABIs the
// library is built for (Itanium, Microsoft) fill a word of uint32_t
// bit-fields from its lowest bit in declaration order, so a field's bit is
// the sum of the widths declared before it; where the compiler can read
// bit-fields in a constant expression (GCC, MSVC; Clang cannot yet), every
// field's bits are also checked against the word the compiler builds.
static_assert(offsetof(NV_ENC_CONFIG_H264, level) == 4, "H.264 flags are the record's first word");
// The check uses the member after the flags because offsetof cannot be applied to a bit-field:
// idrPeriod at 20 means that the 4-byte word starts at 16.
static_assert(offsetof(NV_ENC_CONFIG_HEVC, idrPeriod) == 20, "HEVC flags are the word at offset 16");
namespace hw_nvenc_layout {
// Holds the flags word alone, built from the same list as the real record. Its size of exactly 4
// bytes is what allows the bit casts further down to turn it into a uint32_t.
struct H264Flags { HW_NV_ENC_CONFIG_H264_FLAGS };
struct HevcFlags { HW_NV_ENC_CONFIG_HEVC_FLAGS };
static_assert(sizeof(H264Flags) == 4 && sizeof(HevcFlags) == 4, "each flags word is 32 bits");

// Expands a list into bare names, which become enumerators numbered from 0, and the next macro
// expands the same list into widths. Both come from one list, so number i always refers to width
// i.
#define HW_NV_ENC_FIELD_INDEX(name, width) name,
#define HW_NV_ENC_FIELD_WIDTH(name, width) width,
// Field numbers in declaration order (count: the number of fields) and widths.
struct H264Field { enum : unsigned { HW_NV_ENC_CONFIG_H264_FLAG_LIST(HW_NV_ENC_FIELD_INDEX) count }; };
// The enumerators are wrapped in a struct because both lists contain the same names, such as
// enableLTR and reserved, which would clash in one scope. Here count is 13; for H.264 it is 19.
struct HevcField { enum : unsigned { HW_NV_ENC_CONFIG_HEVC_FLAG_LIST(HW_NV_ENC_FIELD_INDEX) count }; };
// Indexed by the field numbers above. The array has count elements, so bitOf with count adds up
// the whole word.
constexpr unsigned kH264Widths[] = {HW_NV_ENC_CONFIG_H264_FLAG_LIST(HW_NV_ENC_FIELD_WIDTH)};
constexpr unsigned kHevcWidths[] = {HW_NV_ENC_CONFIG_HEVC_FLAG_LIST(HW_NV_ENC_FIELD_WIDTH)};
#undef HW_NV_ENC_FIELD_INDEX
#undef HW_NV_ENC_FIELD_WIDTH
// First bit of field `index` (of the word's end for count).
template <size_t N>
constexpr unsigned bitOf(const unsigned (&widths)[N], unsigned index) {
    // Adds the widths of the fields declared before index. For HEVC pixelBitDepthMinus8, number
    // 10, that is nine single bits plus the two of chromaFormatIDC, which gives 11. The second
    // loop condition keeps an index beyond the array from reading past its end.
    unsigned bit = 0;
    for (unsigned i = 0; i < index && i < N; ++i) bit += widths[i];
    return bit;
}
// A mask of the low bits: ones(3) is (1 << 3) - 1 = 7. A width of 32 is handled apart because
// shifting a 32-bit value by 32 is undefined.
constexpr uint32_t ones(unsigned width) { return width >= 32 ? ~0u : (1u << width) - 1u; }

// Catches a flag that was added without shrinking the reserved field, or the reverse. With a total
// below 32 the record would keep its size, so the size checks alone would not show it.
static_assert(bitOf(kH264Widths, H264Field::count) == 32, "the H.264 flags fill their word");
static_assert(bitOf(kHevcWidths, HevcField::count) == 32, "the HEVC flags fill their word");
static_assert(bitOf(kH264Widths, H264Field::reserved) == 0, "H.264 bit 0 is reserved");
static_assert(bitOf(kH264Widths, H264Field::repeatSPSPPS) == 12, "H.264 repeatSPSPPS is bit 12");
static_assert(bitOf(kH264Widths, H264Field::enableLTR) == 14, "H.264 enableLTR is bit 14");
static_assert(bitOf(kH264Widths, H264Field::enableFillerDataInsertion) == 17,
              "H.264 enableFillerDataInsertion is bit 17");
// Checks both the start and the width: bits 18 to 31 are 14 bits, so the start alone would not
// prove that the reserved part reaches the end of the word.
static_assert(bitOf(kH264Widths, H264Field::reservedBitFields) == 18 &&
                  kH264Widths[H264Field::reservedBitFields] == 14,
              "H.264 reserved bits are 18 to 31");
static_assert(bitOf(kHevcWidths, HevcField::enableLTR) == 5, "HEVC enableLTR is bit 5");
static_assert(bitOf(kHevcWidths, HevcField::repeatSPSPPS) == 7, "HEVC repeatSPSPPS is bit 7");
// A field wider than one bit needs its width checked as well as its start; here bit 9 and width 2
// give bits 9 and 10.
static_assert(bitOf(kHevcWidths, HevcField::chromaFormatIDC) == 9 && kHevcWidths[HevcField::chromaFormatIDC] == 2,
              "HEVC chromaFormatIDC is bits 9-10");
static_assert(bitOf(kHevcWidths, HevcField::pixelBitDepthMinus8) == 11 &&
                  kHevcWidths[HevcField::pixelBitDepthMinus8] == 3,
              "HEVC pixelBitDepthMinus8 is bits 11-13");
static_assert(bitOf(kHevcWidths, HevcField::enableFillerDataInsertion) == 14,
              "HEVC enableFillerDataInsertion is bit 14");
static_assert(bitOf(kHevcWidths, HevcField::reserved) == 15 && kHevcWidths[HevcField::reserved] == 17,
              "HEVC reserved bits are 15 to 31");

#if (defined(__GNUC__) && !defined(__clang__)) || (defined(_MSC_VER) && _MSC_VER >= 1927 && !defined(__clang__))
// The word the compiler builds with one field filled with ones sits at the
// field's bits, for every field of both words.
#define HW_NV_ENC_FLAG_WORD(Record, field, value) \
    __builtin_bit_cast(uint32_t, [] { Record r{}; r.field = value; return r; }())
// Fills one field with ones in an otherwise zero word and compares the result with a mask shifted
// to the computed bit. The name is used three ways: as the member to set, as the field number, and
// as text in the message.
#define HW_NV_ENC_CHECK_H264_FIELD(name, width)                                                                \
    static_assert(HW_NV_ENC_FLAG_WORD(H264Flags, name, ones(width)) ==                                         \
                      ones(width) << bitOf(kH264Widths, H264Field::name),                                      \
                  "H.264 flags field " #name " sits at its declared bits");
// The same test on the HEVC word, where wide fields make the mask matter: pixelBitDepthMinus8 must
// give 7 << 11 = 0x3800.
#define HW_NV_ENC_CHECK_HEVC_FIELD(name, width)                                                                \
    static_assert(HW_NV_ENC_FLAG_WORD(HevcFlags, name, ones(width)) ==                                         \
                      ones(width) << bitOf(kHevcWidths, HevcField::name),                                      \
                  "HEVC flags field " #name " sits at its declared bits");
// Expands into one static_assert per field, each with its own semicolon, so no semicolon follows
// the list. A field added to a list is tested without further work.
HW_NV_ENC_CONFIG_H264_FLAG_LIST(HW_NV_ENC_CHECK_H264_FIELD)
HW_NV_ENC_CONFIG_HEVC_FLAG_LIST(HW_NV_ENC_CHECK_HEVC_FIELD)
#undef HW_NV_ENC_CHECK_H264_FIELD
#undef HW_NV_ENC_CHECK_HEVC_FIELD
#undef HW_NV_ENC_FLAG_WORD
#endif
}  // namespace hw_nvenc_layout

// Only the member for the codec named by encodeGUID is meaningful. The two records start
// differently, with flags in one and level in the other, so writing through the wrong member puts
// values into unrelated fields.
typedef union _NV_ENC_CODEC_CONFIG {
    NV_ENC_CONFIG_H264 h264Config;
    NV_ENC_CONFIG_HEVC hevcConfig;
    // These 1,280 bytes do not set the union's size: the H.264 record is larger, at 1,792 bytes,
    // and so determines the offset of everything after the union in NV_ENC_CONFIG.
    uint32_t reserved[320];
} NV_ENC_CODEC_CONFIG;

typedef struct _NV_ENC_CONFIG {
    uint32_t version;          // NV_ENC_CONFIG_VER
    GUID profileGUID;
    uint32_t gopLength;
    // With 3, two B-frames lie between anchors, so the input order I B B P is coded as I P B B.
    // The encoder then cannot return output for a B-frame before its later anchor has been sent.
    int32_t frameIntervalP;    // 1: I and P only; n + 1: n B-frames between anchors
    uint32_t monoChromeEncoding;
    NV_ENC_PARAMS_FRAME_FIELD_MODE frameFieldMode;
    NV_ENC_MV_PRECISION mvPrecision;
    // Starts at offset 40 and takes 128 bytes, which places the codec part at 168, as checked
    // below.
    NV_ENC_RC_PARAMS rcParams;
    NV_ENC_CODEC_CONFIG encodeCodecConfig;
    uint32_t reserved[278];
    void* reserved2[64];
} NV_ENC_CONFIG;

typedef struct _NV_ENC_PRESET_CONFIG {
    uint32_t version;          // NV_ENC_PRESET_CONFIG_VER
    // Both version fields must be set before nvEncGetEncodePresetConfig is called: 0xF1040009 in
    // the outer record and 0xF1070009 in this one. The filled configuration can then be copied,
    // adjusted and passed on through encodeConfig.
    NV_ENC_CONFIG presetCfg;   // its version: NV_ENC_CONFIG_VER
    uint32_t reserved1[255];
    void* reserved2[64];
} NV_ENC_PRESET_CONFIG;

typedef struct _NVENC_EXTERNAL_ME_HINT_COUNTS_PER_BLOCKTYPE {
    // Four counts of 4 bits each, so at most 15 candidates per block type; with the 16 reserved
    // bits they fill one word, and the record is 16 bytes.
    uint32_t numCandsPerBlk16x16 : 4;
    uint32_t numCandsPerBlk16x8 : 4;
    uint32_t numCandsPerBlk8x16 : 4;
    uint32_t numCandsPerBlk8x8 : 4;
    uint32_t reserved : 16;
    uint32_t reserved1[3];
} NVENC_EXTERNAL_ME_HINT_COUNTS_PER_BLOCKTYPE;

typedef struct _NV_ENC_INITIALIZE_PARAMS {
    uint32_t version;          // NV_ENC_INITIALIZE_PARAMS_VER
    GUID encodeGUID;
    GUID presetGUID;
    uint32_t encodeWidth;
    uint32_t encodeHeight;
    // An aspect ratio, not a size in pixels: 16 and 9 describe a widescreen picture whatever
    // encodeWidth is.
    uint32_t darWidth;
    uint32_t darHeight;
    // The rate is a fraction, so rates that are not whole stay exact: 30000 over 1001 is about
    // 29.97 pictures per second.
    uint32_t frameRateNum;
    uint32_t frameRateDen;
    // Setting this commits the caller to giving a registered event with every picture and waiting
    // on it before locking the bitstream.
    uint32_t enableEncodeAsync;
    // With 1 the encoder chooses picture types from gopLength and frameIntervalP. With 0 the
    // caller must set pictureType for each picture and submit them in coding order.
    uint32_t enablePTD;
    uint32_t reportSliceOffsets : 1;
    uint32_t enableSubFrameWrite : 1;
    uint32_t enableExternalMEHints : 1;
    uint32_t enableMEOnlyMode : 1;
    uint32_t enableWeightedPrediction : 1;
    uint32_t enableOutputInVidmem : 1;
    uint32_t reservedBitFields : 26;
    uint32_t privDataSize;
    void* privData;
    // A pointer to the caller's configuration, not an embedded copy, so that record has to be
    // alive during the call and needs its own version. It sits at offset 88: 76 bytes of fields, 4
    // of padding and the 8-byte privData come first.
    NV_ENC_CONFIG* encodeConfig;
    // The upper limit for a later change of resolution through nvEncReconfigureEncoder. It has to
    // be chosen at initialisation, since a reconfiguration cannot go beyond it.
    uint32_t maxEncodeWidth;
    uint32_t maxEncodeHeight;
    NVENC_EXTERNAL_ME_HINT_COUNTS_PER_BLOCKTYPE maxMEHintCountsPerBlock[2];
    uint32_t reserved[289];
    void* reserved2[64];
} NV_ENC_INITIALIZE_PARAMS;

typedef struct _NV_ENC_RECONFIGURE_PARAMS {
    uint32_t version;          // NV_ENC_RECONFIGURE_PARAMS_VER
    // A complete set of initialisation parameters, not just the changes: a field left at zero is a
    // request for zero. It needs its own version, and its encodeConfig pointer must refer to a
    // full configuration as well.
    NV_ENC_INITIALIZE_PARAMS reInitEncodeParams;
    uint32_t resetEncoder : 1;
    // Makes the next picture an IDR, so that decoders can start afresh with the new parameters.
    uint32_t forceIDR : 1;
    uint32_t reserved : 30;
} NV_ENC_RECONFIGURE_PARAMS;

typedef struct _NV_ENC_SEI_PAYLOAD {
    // The size counts the bytes at payload only. The type is the SEI payload number of the codec's
    // standard, such as 5 for unregistered user data.
    uint32_t payloadSize;
    uint32_t payloadType;
    uint8_t* payload;
} NV_ENC_SEI_PAYLOAD;
typedef NV_ENC_SEI_PAYLOAD NV_ENC_H264_SEI_PAYLOAD;

typedef struct _NV_ENC_PIC_PARAMS_MVC {
    uint32_t version;
    uint32_t viewID;
    uint32_t temporalID;
    uint32_t priorityID;
    // Twelve words and eight pointers bring the record to 16 + 48 + 64 = 128 bytes, the same as
    // the 32 words in the union below.
    uint32_t reserved1[12];
    void* reserved2[8];
} NV_ENC_PIC_PARAMS_MVC;

typedef union _NV_ENC_PIC_PARAMS_H264_EXT {
    NV_ENC_PIC_PARAMS_MVC mvcPicParams;
    uint32_t reserved1[32];
} NV_ENC_PIC_PARAMS_H264_EXT;

typedef struct _NV_ENC_PIC_PARAMS_H264 {
    uint32_t displayPOCSyntax;
    uint32_t reserved3;
    uint32_t refPicFlag;
    uint32_t colourPlaneId;
    uint32_t forceIntraRefreshWithFrameCnt;
    // The bits of this word switch on fields further down: sliceModeDataUpdate makes sliceMode and
    // sliceModeData count for this picture, ltrMarkFrame makes ltrMarkFrameIdx count, and
    // ltrUseFrames makes ltrUseFrameBitmap count. Setting the values without the bit has no
    // effect.
    uint32_t constrainedFrame : 1;
    uint32_t sliceModeDataUpdate : 1;
    uint32_t ltrMarkFrame : 1;
    uint32_t ltrUseFrames : 1;
    uint32_t reservedBitFields : 28;
    uint8_t* sliceTypeData;
    uint32_t sliceTypeArrayCnt;
    // The number of entries in seiPayloadArray; the array and the payloads it points to belong to
    // the caller. Zero adds no messages.
    uint32_t seiPayloadArrayCnt;
    NV_ENC_SEI_PAYLOAD* seiPayloadArray;
    uint32_t sliceMode;
    uint32_t sliceModeData;
    uint32_t ltrMarkFrameIdx;
    // Bit n stands for long-term reference n, so references 0 and 2 together are 1 | 4 = 5.
    uint32_t ltrUseFrameBitmap;
    uint32_t ltrUsageMode;
    uint32_t forceIntraSliceCount;
    uint32_t* forceIntraSliceIdx;
    NV_ENC_PIC_PARAMS_H264_EXT h264ExtPicParams;
    uint32_t reserved[210];
    void* reserved2[61];
} NV_ENC_PIC_PARAMS_H264;

typedef struct _NV_ENC_PIC_PARAMS_HEVC {
    uint32_t displayPOCSyntax;
    uint32_t refPicFlag;
    uint32_t temporalId;
    uint32_t forceIntraRefreshWithFrameCnt;
    // The same flag bits as in the H.264 picture record, but the fields around them lie at other
    // offsets: sliceMode is at 36 here and at 48 there. Code shared by the two codecs must
    // therefore go through the right union member.
    uint32_t constrainedFrame : 1;
    uint32_t sliceModeDataUpdate : 1;
    uint32_t ltrMarkFrame : 1;
    uint32_t ltrUseFrames : 1;
    uint32_t reservedBitFields : 28;
    uint8_t* sliceTypeData;
    uint32_t sliceTypeArrayCnt;
    uint32_t sliceMode;
    uint32_t sliceModeData;
    uint32_t ltrMarkFrameIdx;
    uint32_t ltrUseFrameBitmap;
    uint32_t ltrUsageMode;
    uint32_t seiPayloadArrayCnt;
    uint32_t reserved;
    NV_ENC_SEI_PAYLOAD* seiPayloadArray;
    // Brings this record to 1,536 bytes, the size of the H.264 one, so either member fills the
    // union below completely.
    uint32_t reserved2[244];
    void* reserved3[61];
} NV_ENC_PIC_PARAMS_HEVC;

typedef union _NV_ENC_CODEC_PIC_PARAMS {
    // As in NV_ENC_CODEC_CONFIG, the session's codec decides which member is read; nothing in the
    // record itself says which one was filled.
    NV_ENC_PIC_PARAMS_H264 h264PicParams;
    NV_ENC_PIC_PARAMS_HEVC hevcPicParams;
    uint32_t reserved[256];
} NV_ENC_CODEC_PIC_PARAMS;

typedef struct _NV_ENC_PIC_PARAMS {
    uint32_t version;          // NV_ENC_PIC_PARAMS_VER
    uint32_t inputWidth;
    uint32_t inputHeight;
    // The row step in bytes. For a buffer filled through nvEncLockInputBuffer it is the pitch that
    // the lock returned, not the picture width.
    uint32_t inputPitch;
    uint32_t encodePicFlags;   // NV_ENC_PIC_FLAGS
    uint32_t frameIdx;
    // An opaque value to the caller's code: it comes back as outputTimeStamp and is also what
    // nvEncInvalidateRefFrames uses to name a frame, so it should be unique within the session.
    uint64_t inputTimeStamp;
    uint64_t inputDuration;
    NV_ENC_INPUT_PTR inputBuffer;
    // Must not be reused for another picture until this one's output has been locked, copied and
    // unlocked. When the encoder reports that it needs more input, the buffer stays in use.
    NV_ENC_OUTPUT_PTR outputBitstream;
    void* completionEvent;     // asynchronous mode: signalled when the picture is done
    NV_ENC_BUFFER_FORMAT bufferFmt;
    NV_ENC_PIC_STRUCT pictureStruct;
    NV_ENC_PIC_TYPE pictureType;
    NV_ENC_CODEC_PIC_PARAMS codecPicParams;
    NVENC_EXTERNAL_ME_HINT_COUNTS_PER_BLOCKTYPE meHintCountsPerBlock[2];
    NVENC_EXTERNAL_ME_HINT* meExternalHints;
    uint32_t reserved1[6];
    void* reserved2[2];
    // One signed byte per block, read according to qpMapMode in the rate-control record;
    // qpDeltaMapSize gives its length in bytes.
    int8_t* qpDeltaMap;
    uint32_t qpDeltaMapSize;
    uint32_t reservedBitFields;
    uint16_t meHintRefPicDist[2];
    uint32_t reserved3[286];
    void* reserved4[60];
} NV_ENC_PIC_PARAMS;

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------
typedef NVENCSTATUS(NVENCAPI* PNVENCOPENENCODESESSION)(void* device, uint32_t deviceType, void** encoder);
// First half of a two-step query: the count obtained here sizes the array passed to the matching
// list entry, which takes the capacity in guidArraySize and writes back how many it stored.
// Profiles, input formats and presets follow the same pattern.
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEGUIDCOUNT)(void* encoder, uint32_t* encodeGUIDCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEGUIDS)(void* encoder, GUID* GUIDs, uint32_t guidArraySize,
                                                    uint32_t* GUIDCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPROFILEGUIDCOUNT)(void* encoder, GUID encodeGUID,
                                                               uint32_t* encodeProfileGUIDCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPROFILEGUIDS)(void* encoder, GUID encodeGUID, GUID* profileGUIDs,
                                                           uint32_t guidArraySize, uint32_t* GUIDCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETINPUTFORMATCOUNT)(void* encoder, GUID encodeGUID, uint32_t* inputFmtCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETINPUTFORMATS)(void* encoder, GUID encodeGUID,
                                                     NV_ENC_BUFFER_FORMAT* inputFmts, uint32_t inputFmtArraySize,
                                                     uint32_t* inputFmtCount);
// Can be called as soon as the session is open, before the encoder is initialised, so limits can
// be tested before parameters are chosen.
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODECAPS)(void* encoder, GUID encodeGUID, NV_ENC_CAPS_PARAM* capsParam,
                                                   int* capsVal);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPRESETCOUNT)(void* encoder, GUID encodeGUID,
                                                          uint32_t* encodePresetGUIDCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPRESETGUIDS)(void* encoder, GUID encodeGUID, GUID* presetGUIDs,
                                                          uint32_t guidArraySize, uint32_t* encodePresetGUIDCount);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPRESETCONFIG)(void* encoder, GUID encodeGUID, GUID presetGUID,
                                                           NV_ENC_PRESET_CONFIG* presetConfig);
// Divides a session in two: GUID, capability and preset queries come before it, while creating
// buffers and encoding come after it.
typedef NVENCSTATUS(NVENCAPI* PNVENCINITIALIZEENCODER)(void* encoder, NV_ENC_INITIALIZE_PARAMS* createEncodeParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCCREATEINPUTBUFFER)(void* encoder, NV_ENC_CREATE_INPUT_BUFFER* createInputBufferParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCDESTROYINPUTBUFFER)(void* encoder, NV_ENC_INPUT_PTR inputBuffer);
typedef NVENCSTATUS(NVENCAPI* PNVENCCREATEBITSTREAMBUFFER)(void* encoder,
                                                           NV_ENC_CREATE_BITSTREAM_BUFFER* createBitstreamBufferParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCDESTROYBITSTREAMBUFFER)(void* encoder, NV_ENC_OUTPUT_PTR bitstreamBuffer);
// On success the output can be locked. On NV_ENC_ERR_NEED_MORE_INPUT the picture was taken, but
// its output becomes available only after a later call succeeds.
typedef NVENCSTATUS(NVENCAPI* PNVENCENCODEPICTURE)(void* encoder, NV_ENC_PIC_PARAMS* encodePicParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCLOCKBITSTREAM)(void* encoder, NV_ENC_LOCK_BITSTREAM* lockBitstreamBufferParams);
// Takes the buffer handle itself, not the lock record; each successful lock needs one unlock
// before the buffer is used again.
typedef NVENCSTATUS(NVENCAPI* PNVENCUNLOCKBITSTREAM)(void* encoder, NV_ENC_OUTPUT_PTR bitstreamBuffer);
typedef NVENCSTATUS(NVENCAPI* PNVENCLOCKINPUTBUFFER)(void* encoder, NV_ENC_LOCK_INPUT_BUFFER* lockInputBufferParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCUNLOCKINPUTBUFFER)(void* encoder, NV_ENC_INPUT_PTR inputBuffer);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODESTATS)(void* encoder, NV_ENC_STAT* encodeStats);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETSEQUENCEPARAMS)(void* encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD* sequenceParamPayload);
typedef NVENCSTATUS(NVENCAPI* PNVENCREGISTERASYNCEVENT)(void* encoder, NV_ENC_EVENT_PARAMS* eventParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCUNREGISTERASYNCEVENT)(void* encoder, NV_ENC_EVENT_PARAMS* eventParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCMAPINPUTRESOURCE)(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* mapInputResParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCUNMAPINPUTRESOURCE)(void* encoder, NV_ENC_INPUT_PTR mappedInputBuffer);
// Ends the session, so buffers must be destroyed and events unregistered before it; the encoder
// handle is not valid afterwards.
typedef NVENCSTATUS(NVENCAPI* PNVENCDESTROYENCODER)(void* encoder);
// Names the frame by the inputTimeStamp it was submitted with, not by its index.
typedef NVENCSTATUS(NVENCAPI* PNVENCINVALIDATEREFFRAMES)(void* encoder, uint64_t invalidRefFrameTimeStamp);
// The one entry here without an encoder argument, besides the export at the end, as it creates the
// session and returns its handle through the second parameter. The handle is the first argument of
// the other session calls.
typedef NVENCSTATUS(NVENCAPI* PNVENCOPENENCODESESSIONEX)(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* openSessionExParams,
                                                         void** encoder);
typedef NVENCSTATUS(NVENCAPI* PNVENCREGISTERRESOURCE)(void* encoder, NV_ENC_REGISTER_RESOURCE* registerResParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCUNREGISTERRESOURCE)(void* encoder, NV_ENC_REGISTERED_PTR registeredResource);
typedef NVENCSTATUS(NVENCAPI* PNVENCRECONFIGUREENCODER)(void* encoder, NV_ENC_RECONFIGURE_PARAMS* reInitEncodeParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCCREATEMVBUFFER)(void* encoder, NV_ENC_CREATE_MV_BUFFER* createMVBufferParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCDESTROYMVBUFFER)(void* encoder, NV_ENC_OUTPUT_PTR mvBuffer);
typedef NVENCSTATUS(NVENCAPI* PNVENCRUNMOTIONESTIMATIONONLY)(void* encoder, NV_ENC_MEONLY_PARAMS* meOnlyParams);
// Returns text instead of an NVENCSTATUS, so it must not go through code that tests a status. The
// string belongs to the driver and is not to be freed by the caller.
typedef const char*(NVENCAPI* PNVENCGETLASTERROR)(void* encoder);
typedef NVENCSTATUS(NVENCAPI* PNVENCSETIOCUDASTREAMS)(void* encoder, NV_ENC_CUSTREAM_PTR inputStream,
                                                      NV_ENC_CUSTREAM_PTR outputStream);

// The function list NvEncodeAPICreateInstance fills. The caller zeroes it and
// sets version before the call.
typedef struct _NV_ENCODE_API_FUNCTION_LIST {
    // Tells the driver which list it is to fill, so it has to hold 0x71020009 before the call; the
    // pointers below are usable only after the call has returned NV_ENC_SUCCESS.
    uint32_t version;          // NV_ENCODE_API_FUNCTION_LIST_VER
    uint32_t reserved;
    PNVENCOPENENCODESESSION nvEncOpenEncodeSession;
    PNVENCGETENCODEGUIDCOUNT nvEncGetEncodeGUIDCount;
    // The slots do not follow the order of the typedefs above: the two profile entries come before
    // nvEncGetEncodeGUIDs. The driver writes by position, so the order here is what binds a name
    // to a function.
    PNVENCGETENCODEPROFILEGUIDCOUNT nvEncGetEncodeProfileGUIDCount;
    PNVENCGETENCODEPROFILEGUIDS nvEncGetEncodeProfileGUIDs;
    PNVENCGETENCODEGUIDS nvEncGetEncodeGUIDs;
    PNVENCGETINPUTFORMATCOUNT nvEncGetInputFormatCount;
    PNVENCGETINPUTFORMATS nvEncGetInputFormats;
    PNVENCGETENCODECAPS nvEncGetEncodeCaps;
    PNVENCGETENCODEPRESETCOUNT nvEncGetEncodePresetCount;
    PNVENCGETENCODEPRESETGUIDS nvEncGetEncodePresetGUIDs;
    PNVENCGETENCODEPRESETCONFIG nvEncGetEncodePresetConfig;
    PNVENCINITIALIZEENCODER nvEncInitializeEncoder;
    PNVENCCREATEINPUTBUFFER nvEncCreateInputBuffer;
    PNVENCDESTROYINPUTBUFFER nvEncDestroyInputBuffer;
    PNVENCCREATEBITSTREAMBUFFER nvEncCreateBitstreamBuffer;
    PNVENCDESTROYBITSTREAMBUFFER nvEncDestroyBitstreamBuffer;
    PNVENCENCODEPICTURE nvEncEncodePicture;
    PNVENCLOCKBITSTREAM nvEncLockBitstream;
    PNVENCUNLOCKBITSTREAM nvEncUnlockBitstream;
    PNVENCLOCKINPUTBUFFER nvEncLockInputBuffer;
    PNVENCUNLOCKINPUTBUFFER nvEncUnlockInputBuffer;
    PNVENCGETENCODESTATS nvEncGetEncodeStats;
    PNVENCGETSEQUENCEPARAMS nvEncGetSequenceParams;
    PNVENCREGISTERASYNCEVENT nvEncRegisterAsyncEvent;
    PNVENCUNREGISTERASYNCEVENT nvEncUnregisterAsyncEvent;
    PNVENCMAPINPUTRESOURCE nvEncMapInputResource;
    PNVENCUNMAPINPUTRESOURCE nvEncUnmapInputResource;
    PNVENCDESTROYENCODER nvEncDestroyEncoder;
    PNVENCINVALIDATEREFFRAMES nvEncInvalidateRefFrames;
    PNVENCOPENENCODESESSIONEX nvEncOpenEncodeSessionEx;
    PNVENCREGISTERRESOURCE nvEncRegisterResource;
    PNVENCUNREGISTERRESOURCE nvEncUnregisterResource;
    PNVENCRECONFIGUREENCODER nvEncReconfigureEncoder;
    // Holds the place of one pointer. Removing it would move the five entries after it down by one
    // slot, and each name would then call its neighbour's function.
    void* reserved1;
    PNVENCCREATEMVBUFFER nvEncCreateMVBuffer;
    PNVENCDESTROYMVBUFFER nvEncDestroyMVBuffer;
    PNVENCRUNMOTIONESTIMATIONONLY nvEncRunMotionEstimationOnly;
    PNVENCGETLASTERROR nvEncGetLastErrorString;
    PNVENCSETIOCUDASTREAMS nvEncSetIOCudaStreams;
    // Completes the table: 8 bytes of header, 39 slots above and 279 here give 8 + 318 * 8 = 2,552
    // bytes. A new entry takes the first of these slots and lowers the count by one.
    void* reserved2[279];
} NV_ENCODE_API_FUNCTION_LIST;

// Proves the number of slots but not their order: two swapped members have the same size and would
// pass. The order has to be checked by eye.
static_assert(sizeof(NV_ENCODE_API_FUNCTION_LIST) == 2552, "NVENC function list is 2,552 bytes");

// Record layouts of the published interface. No NVENC record holds a `long`,
// so they are the same on 64-bit Linux (LP64) and 64-bit Windows (LLP64):
// both builds check the same numbers.
static_assert(sizeof(NV_ENC_CAPS_PARAM) == 256, "caps parameters layout");
// 24 bytes of header fields, 4 for apiVersion, 253 words and 64 pointers: 24 + 4 + 1,012 + 512 =
// 1,552.
static_assert(sizeof(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS) == 1552, "open-session parameters layout");
static_assert(sizeof(NV_ENC_RC_PARAMS) == 128, "rate-control parameters layout");
static_assert(sizeof(NV_ENC_CONFIG_H264) == 1792, "H.264 configuration layout");
static_assert(sizeof(NV_ENC_CONFIG_HEVC) == 1560, "HEVC configuration layout");
// The sum is 4 for version, 16 for the GUID, five words or 20 bytes, and 128 for rcParams. If this
// fails while the rate-control size passes, the change is in the leading fields.
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig) == 168, "configuration layout");
static_assert(sizeof(NV_ENC_CONFIG) == 3584, "configuration layout");
// The 3,584-byte configuration starts at 8, after 4 bytes of padding; the 255 words end at 4,612
// and the pointers are aligned to 4,616, which gives 5,128.
static_assert(sizeof(NV_ENC_PRESET_CONFIG) == 5128, "preset configuration layout");
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, encodeConfig) == 88, "initialisation parameters layout");
static_assert(sizeof(NV_ENC_INITIALIZE_PARAMS) == 1808, "initialisation parameters layout");
// 8 bytes up to the embedded record, its 1,808 bytes and the 4-byte flags word make 1,820, rounded
// up to 1,824 by the 8-byte alignment. Any change in size of NV_ENC_INITIALIZE_PARAMS shows up
// here too.
static_assert(sizeof(NV_ENC_RECONFIGURE_PARAMS) == 1824, "reconfiguration parameters layout");
static_assert(sizeof(NV_ENC_CREATE_INPUT_BUFFER) == 776, "input buffer creation layout");
static_assert(sizeof(NV_ENC_CREATE_BITSTREAM_BUFFER) == 776, "bitstream buffer creation layout");
static_assert(sizeof(NV_ENC_LOCK_INPUT_BUFFER) == 1544, "input lock layout");
// Pins the pointer through which the output is read; the size check alone would miss fields moved
// about ahead of it.
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, bitstreamBufferPtr) == 56, "bitstream lock layout");
static_assert(sizeof(NV_ENC_LOCK_BITSTREAM) == 1544, "bitstream lock layout");
static_assert(offsetof(NV_ENC_EVENT_PARAMS, completionEvent) == 8, "event parameters layout");
static_assert(sizeof(NV_ENC_EVENT_PARAMS) == 1544, "event parameters layout");
// Six 32-bit words and two 64-bit times come first: 24 + 16 = 40. The two handles that follow lead
// to completionEvent at 56.
static_assert(offsetof(NV_ENC_PIC_PARAMS, inputBuffer) == 40, "picture parameters layout");
static_assert(offsetof(NV_ENC_PIC_PARAMS, completionEvent) == 56, "picture parameters layout");
// The total includes the 1,536-byte codec union at offset 80, so a wrong size in either codec's
// picture record can also make this check fail.
static_assert(sizeof(NV_ENC_PIC_PARAMS) == 3344, "picture parameters layout");

// The library's one export.
typedef NVENCSTATUS(NVENCAPI* PNVENCODEAPICREATEINSTANCE)(NV_ENCODE_API_FUNCTION_LIST* functionList);
