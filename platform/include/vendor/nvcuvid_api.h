// NVCUVID video decoding interface, as far as this library binds it at run time.
//
// Our own declaration of the published decoder and parser records, enumerations,
// callback types and entry points (nvcuvid.dll on Windows, libnvcuvid.so.1
// here). Nothing links against the library: every entry point is resolved by
// name and called through the function-pointer types below. Names are the
// published ones. Where the published interface uses `unsigned long` these
// declarations use it too, so each record has the driver's layout on each
// platform: 8 bytes on 64-bit Linux (LP64), 4 on 64-bit Windows (LLP64). The
// checks at the end pin sizes and offsets for both data models. Binary
// compatibility with a real driver is not verified here.
//
// Picture parameters carry only the fields common to every codec; the
// codec-specific part is kept as its reserved block, since this library passes
// the parser's record to the decoder unchanged and never reads into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vendor/cuda_driver.h"

// ---------------------------------------------------------------------------
// Handles and basic types
// ---------------------------------------------------------------------------

typedef void* CUvideodecoder;                       // hardware decoder
typedef struct _CUcontextlock_st* CUvideoctxlock;   // context lock shared with a decoder
typedef void* CUvideoparser;                        // video parser
typedef long long CUvideotimestamp;                 // packet / picture timestamp

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

typedef enum cudaVideoCodec_enum {
    cudaVideoCodec_MPEG1 = 0,
    cudaVideoCodec_MPEG2 = 1,
    cudaVideoCodec_MPEG4 = 2,
    cudaVideoCodec_VC1 = 3,
    cudaVideoCodec_H264 = 4,
    cudaVideoCodec_JPEG = 5,
    cudaVideoCodec_H264_SVC = 6,
    cudaVideoCodec_H264_MVC = 7,
    cudaVideoCodec_HEVC = 8,
    cudaVideoCodec_VP8 = 9,
    cudaVideoCodec_VP9 = 10,
    cudaVideoCodec_NumCodecs = 11,
    // Uncompressed input formats, as four-character codes.
    cudaVideoCodec_YUV420 = (('I' << 24) | ('Y' << 16) | ('U' << 8) | ('V')),
    cudaVideoCodec_YV12 = (('Y' << 24) | ('V' << 16) | ('1' << 8) | ('2')),
    cudaVideoCodec_NV12 = (('N' << 24) | ('V' << 16) | ('1' << 8) | ('2')),
    cudaVideoCodec_YUYV = (('Y' << 24) | ('U' << 16) | ('Y' << 8) | ('V')),
    cudaVideoCodec_UYVY = (('U' << 24) | ('Y' << 16) | ('V' << 8) | ('Y'))
} cudaVideoCodec;

// Layout of the decoder's output surfaces.
typedef enum cudaVideoSurfaceFormat_enum {
    cudaVideoSurfaceFormat_NV12 = 0,          // 8-bit luma plane, interleaved chroma plane
    cudaVideoSurfaceFormat_P016 = 1,          // the same with 16-bit samples (MSB-aligned)
    cudaVideoSurfaceFormat_YUV444 = 2,        // three full 8-bit planes
    cudaVideoSurfaceFormat_YUV444_16Bit = 3   // three full 16-bit planes
} cudaVideoSurfaceFormat;

typedef enum cudaVideoDeinterlaceMode_enum {
    cudaVideoDeinterlaceMode_Weave = 0,
    cudaVideoDeinterlaceMode_Bob = 1,
    cudaVideoDeinterlaceMode_Adaptive = 2
} cudaVideoDeinterlaceMode;

typedef enum cudaVideoChromaFormat_enum {
    cudaVideoChromaFormat_Monochrome = 0,
    cudaVideoChromaFormat_420 = 1,
    cudaVideoChromaFormat_422 = 2,
    cudaVideoChromaFormat_444 = 3
} cudaVideoChromaFormat;

// Decoder creation flags (CUVIDDECODECREATEINFO::ulCreationFlags).
typedef enum cudaVideoCreateFlags_enum {
    cudaVideoCreate_Default = 0x00,
    cudaVideoCreate_PreferCUDA = 0x01,
    cudaVideoCreate_PreferDXVA = 0x02,
    cudaVideoCreate_PreferCUVID = 0x04
} cudaVideoCreateFlags;

// Result of a decode-status query (CUVIDGETDECODESTATUS::decodeStatus).
typedef enum cuvidDecodeStatus_enum {
    cuvidDecodeStatus_Invalid = 0,
    cuvidDecodeStatus_InProgress = 1,
    cuvidDecodeStatus_Success = 2,
    cuvidDecodeStatus_Error = 8,
    cuvidDecodeStatus_Error_Concealed = 9
} cuvidDecodeStatus;

// Flags of a source data packet (CUVIDSOURCEDATAPACKET::flags).
typedef enum CUvideopacketflags_enum {
    CUVID_PKT_ENDOFSTREAM = 0x01,    // last packet of the stream: flush the parser
    CUVID_PKT_TIMESTAMP = 0x02,      // the timestamp field is valid
    CUVID_PKT_DISCONTINUITY = 0x04,  // the stream is discontinuous before this packet
    CUVID_PKT_ENDOFPICTURE = 0x08,   // the packet ends a complete picture
    CUVID_PKT_NOTIFY_EOS = 0x10      // with ENDOFSTREAM: report the end with a null display
} CUvideopacketflags;

// ---------------------------------------------------------------------------
// Decoder records
// ---------------------------------------------------------------------------

// Capability query: the caller fills the first three fields, the driver the rest.
typedef struct _CUVIDDECODECAPS {
    cudaVideoCodec eCodecType;
    cudaVideoChromaFormat eChromaFormat;
    unsigned int nBitDepthMinus8;
    unsigned int reserved1[3];

    unsigned char bIsSupported;
    unsigned char reserved2;
    unsigned short nOutputFormatMask;  // bit n set: cudaVideoSurfaceFormat n is supported
    unsigned int nMaxWidth;
    unsigned int nMaxHeight;
    unsigned int nMaxMBCount;
    unsigned short nMinWidth;
    unsigned short nMinHeight;
    unsigned int reserved3[11];
} CUVIDDECODECAPS;

// A rectangle of 16-bit edges, as used by the decoder's create and
// reconfigure records.
typedef struct _CUVIDRECT16 {
    short left;
    short top;
    short right;
    short bottom;
} CUVIDRECT16;

typedef struct _CUVIDDECODECREATEINFO {
    unsigned long ulWidth;              // coded width
    unsigned long ulHeight;             // coded height
    unsigned long ulNumDecodeSurfaces;  // decode surfaces (picture indices below this)
    cudaVideoCodec CodecType;
    cudaVideoChromaFormat ChromaFormat;
    unsigned long ulCreationFlags;      // cudaVideoCreateFlags
    unsigned long bitDepthMinus8;
    unsigned long ulIntraDecodeOnly;
    unsigned long ulMaxWidth;           // largest coded width a reconfiguration may set
    unsigned long ulMaxHeight;
    unsigned long Reserved1;
    CUVIDRECT16 display_area;           // part of the coded picture to output; 0: all of it
    cudaVideoSurfaceFormat OutputFormat;
    cudaVideoDeinterlaceMode DeinterlaceMode;
    unsigned long ulTargetWidth;        // size of the output surfaces
    unsigned long ulTargetHeight;
    unsigned long ulNumOutputSurfaces;  // frames that may be mapped at once
    CUvideoctxlock vidLock;
    CUVIDRECT16 target_rect;            // where the output lands in the target; 0: all of it
    unsigned long Reserved2[5];
} CUVIDDECODECREATEINFO;

typedef struct _CUVIDRECONFIGUREDECODERINFO {
    unsigned int ulWidth;              // new coded width
    unsigned int ulHeight;             // new coded height
    unsigned int ulTargetWidth;
    unsigned int ulTargetHeight;
    unsigned int ulNumDecodeSurfaces;
    unsigned int reserved1[12];
    CUVIDRECT16 display_area;
    CUVIDRECT16 target_rect;
    unsigned int reserved2[11];
} CUVIDRECONFIGUREDECODERINFO;

// One picture for the decoder, filled by the parser. The fields below are the
// ones shared by every codec; CodecSpecific holds the codec's own parameters.
typedef struct _CUVIDPICPARAMS {
    int PicWidthInMbs;               // coded width in macroblocks
    int FrameHeightInMbs;            // coded height in macroblocks
    int CurrPicIdx;                  // decode surface that receives the picture
    int field_pic_flag;
    int bottom_field_flag;
    int second_field;
    unsigned int nBitstreamDataLen;  // bytes of picture data
    const unsigned char* pBitstreamData;
    unsigned int nNumSlices;
    const unsigned int* pSliceDataOffsets;
    int ref_pic_flag;                // the picture is a reference
    int intra_pic_flag;              // the picture is intra coded
    unsigned int Reserved[30];
    union {
        unsigned int CodecReserved[1024];
    } CodecSpecific;
} CUVIDPICPARAMS;

// Post-processing parameters of a frame mapping.
typedef struct _CUVIDPROCPARAMS {
    int progressive_frame;
    int second_field;
    int top_field_first;
    int unpaired_field;
    unsigned int reserved_flags;
    unsigned int reserved_zero;
    unsigned long long raw_input_dptr;
    unsigned int raw_input_pitch;
    unsigned int raw_input_format;
    unsigned long long raw_output_dptr;
    unsigned int raw_output_pitch;
    unsigned int Reserved1;
    CUstream output_stream;          // stream of the post-processing; null: the default stream
    unsigned int Reserved[46];
    void* Reserved2[2];
} CUVIDPROCPARAMS;

typedef struct _CUVIDGETDECODESTATUS {
    cuvidDecodeStatus decodeStatus;
    unsigned int reserved[31];
    void* pReserved[8];
} CUVIDGETDECODESTATUS;

// ---------------------------------------------------------------------------
// Parser records
// ---------------------------------------------------------------------------

// Format of a sequence, handed to the sequence callback.
typedef struct {
    cudaVideoCodec codec;
    struct {
        unsigned int numerator;
        unsigned int denominator;
    } frame_rate;
    unsigned char progressive_sequence;
    unsigned char bit_depth_luma_minus8;
    unsigned char bit_depth_chroma_minus8;
    unsigned char min_num_decode_surfaces;
    unsigned int coded_width;
    unsigned int coded_height;
    struct {
        int left;
        int top;
        int right;
        int bottom;
    } display_area;                  // displayed part of the coded picture
    cudaVideoChromaFormat chroma_format;
    unsigned int bitrate;
    struct {
        int x;
        int y;
    } display_aspect_ratio;
    struct {
        unsigned char video_format : 3;
        unsigned char video_full_range_flag : 1;
        unsigned char reserved_zero_bits : 4;
        unsigned char color_primaries;
        unsigned char transfer_characteristics;
        unsigned char matrix_coefficients;
    } video_signal_description;
    unsigned int seqhdr_data_length;
} CUVIDEOFORMAT;

// A sequence format with the raw sequence header that produced it.
typedef struct {
    CUVIDEOFORMAT format;
    unsigned char raw_seqhdr_data[1024];
} CUVIDEOFORMATEX;

// One packet of elementary stream data for the parser.
typedef struct _CUVIDSOURCEDATAPACKET {
    unsigned long flags;             // CUvideopacketflags
    unsigned long payload_size;
    const unsigned char* payload;
    CUvideotimestamp timestamp;      // valid with CUVID_PKT_TIMESTAMP
} CUVIDSOURCEDATAPACKET;

// One picture to display, handed to the display callback.
typedef struct _CUVIDPARSERDISPINFO {
    int picture_index;
    int progressive_frame;
    int top_field_first;
    int repeat_first_field;          // fields to repeat; -1: an unpaired field
    CUvideotimestamp timestamp;
} CUVIDPARSERDISPINFO;

// Parser callbacks, called inside cuvidParseVideoData with pUserData.
// Sequence: 0 fails, 1 succeeds, more than 1 succeeds with a new number of
// decode surfaces. Decode and display: 0 fails, 1 succeeds.
typedef int(CUDAAPI* PFNVIDSEQUENCECALLBACK)(void* pUserData, CUVIDEOFORMAT* pFormat);
typedef int(CUDAAPI* PFNVIDDECODECALLBACK)(void* pUserData, CUVIDPICPARAMS* pPicParams);
typedef int(CUDAAPI* PFNVIDDISPLAYCALLBACK)(void* pUserData, CUVIDPARSERDISPINFO* pDispInfo);

typedef struct _CUVIDPARSERPARAMS {
    cudaVideoCodec CodecType;
    unsigned int ulMaxNumDecodeSurfaces;  // until the sequence callback gives another count
    unsigned int ulClockRate;             // timestamp units per second; 0: 10 MHz
    unsigned int ulErrorThreshold;        // percentage of corruption tolerated before a picture is dropped
    unsigned int ulMaxDisplayDelay;       // pictures the parser may hold back before display
    unsigned int uReserved1[5];
    void* pUserData;
    PFNVIDSEQUENCECALLBACK pfnSequenceCallback;
    PFNVIDDECODECALLBACK pfnDecodePicture;
    PFNVIDDISPLAYCALLBACK pfnDisplayPicture;
    void* pvReserved2[7];
    CUVIDEOFORMATEX* pExtVideoInfo;       // optional: the stream's first sequence
} CUVIDPARSERPARAMS;

// ---------------------------------------------------------------------------
// Entry points (resolved by these exported names)
// ---------------------------------------------------------------------------

typedef CUresult(CUDAAPI* PFN_cuvidCreateVideoParser)(CUvideoparser* pObj, CUVIDPARSERPARAMS* pParams);
typedef CUresult(CUDAAPI* PFN_cuvidParseVideoData)(CUvideoparser obj, CUVIDSOURCEDATAPACKET* pPacket);
typedef CUresult(CUDAAPI* PFN_cuvidDestroyVideoParser)(CUvideoparser obj);

typedef CUresult(CUDAAPI* PFN_cuvidGetDecoderCaps)(CUVIDDECODECAPS* pdc);
typedef CUresult(CUDAAPI* PFN_cuvidCreateDecoder)(CUvideodecoder* phDecoder, CUVIDDECODECREATEINFO* pdci);
typedef CUresult(CUDAAPI* PFN_cuvidReconfigureDecoder)(CUvideodecoder hDecoder,
                                                      CUVIDRECONFIGUREDECODERINFO* pDecReconfigParams);
typedef CUresult(CUDAAPI* PFN_cuvidDecodePicture)(CUvideodecoder hDecoder, CUVIDPICPARAMS* pPicParams);
typedef CUresult(CUDAAPI* PFN_cuvidGetDecodeStatus)(CUvideodecoder hDecoder, int nPicIdx,
                                                   CUVIDGETDECODESTATUS* pDecodeStatus);
typedef CUresult(CUDAAPI* PFN_cuvidMapVideoFrame64)(CUvideodecoder hDecoder, int nPicIdx,
                                                   unsigned long long* pDevPtr, unsigned int* pPitch,
                                                   CUVIDPROCPARAMS* pVPP);
typedef CUresult(CUDAAPI* PFN_cuvidUnmapVideoFrame64)(CUvideodecoder hDecoder, unsigned long long DevPtr);
typedef CUresult(CUDAAPI* PFN_cuvidDestroyDecoder)(CUvideodecoder hDecoder);

typedef CUresult(CUDAAPI* PFN_cuvidCtxLockCreate)(CUvideoctxlock* pLock, CUcontext ctx);
typedef CUresult(CUDAAPI* PFN_cuvidCtxLockDestroy)(CUvideoctxlock lck);
typedef CUresult(CUDAAPI* PFN_cuvidCtxLock)(CUvideoctxlock lck, unsigned int reserved_flags);
typedef CUresult(CUDAAPI* PFN_cuvidCtxUnlock)(CUvideoctxlock lck, unsigned int reserved_flags);

// The 32-bit address forms of map and unmap.
typedef CUresult(CUDAAPI* PFN_cuvidMapVideoFrame)(CUvideodecoder hDecoder, int nPicIdx, unsigned int* pDevPtr,
                                                 unsigned int* pPitch, CUVIDPROCPARAMS* pVPP);
typedef CUresult(CUDAAPI* PFN_cuvidUnmapVideoFrame)(CUvideodecoder hDecoder, unsigned int DevPtr);

// ---------------------------------------------------------------------------
// Layout checks, for both 64-bit data models: LP64 (Linux, 8-byte `unsigned
// long`) and LLP64 (Windows, 4-byte). Only records with `unsigned long` fields
// differ between the two.
// ---------------------------------------------------------------------------

namespace nvcuvid_layout {
constexpr bool kLlp64 = sizeof(unsigned long) == 4;
// The expected value for the data model being compiled.
constexpr size_t expect(size_t lp64, size_t llp64) { return kLlp64 ? llp64 : lp64; }
}  // namespace nvcuvid_layout

static_assert(sizeof(void*) == 8, "64-bit builds only");
static_assert(sizeof(unsigned long) == 4 || sizeof(unsigned long) == 8, "LP64 or LLP64");
static_assert(sizeof(CUvideotimestamp) == 8, "timestamps are 64-bit");
static_assert(sizeof(CUVIDSOURCEDATAPACKET) == nvcuvid_layout::expect(32, 24), "source packet layout");
static_assert(offsetof(CUVIDSOURCEDATAPACKET, payload_size) == nvcuvid_layout::expect(8, 4), "source packet layout");
static_assert(offsetof(CUVIDSOURCEDATAPACKET, payload) == nvcuvid_layout::expect(16, 8), "source packet layout");
static_assert(offsetof(CUVIDSOURCEDATAPACKET, timestamp) == nvcuvid_layout::expect(24, 16), "source packet layout");
static_assert(sizeof(CUVIDPARSERDISPINFO) == 24, "display info layout");
static_assert(offsetof(CUVIDPARSERDISPINFO, timestamp) == 16, "display info layout");
static_assert(sizeof(CUVIDDECODECAPS) == 88, "decode caps layout");
static_assert(offsetof(CUVIDDECODECAPS, bIsSupported) == 24, "decode caps layout");
static_assert(offsetof(CUVIDDECODECAPS, nMaxWidth) == 28, "decode caps layout");
static_assert(offsetof(CUVIDDECODECAPS, nMaxMBCount) == 36, "decode caps layout");
static_assert(sizeof(CUVIDEOFORMAT) == 64, "video format layout");
static_assert(offsetof(CUVIDEOFORMAT, coded_width) == 16, "video format layout");
static_assert(offsetof(CUVIDEOFORMAT, display_area) == 24, "video format layout");
static_assert(offsetof(CUVIDEOFORMAT, chroma_format) == 40, "video format layout");
static_assert(sizeof(CUVIDEOFORMATEX) == 64 + 1024, "extended video format layout");
static_assert(offsetof(CUVIDDECODECREATEINFO, CodecType) == nvcuvid_layout::expect(24, 12), "create info layout");
static_assert(offsetof(CUVIDDECODECREATEINFO, ulCreationFlags) == nvcuvid_layout::expect(32, 20), "create info layout");
static_assert(offsetof(CUVIDDECODECREATEINFO, ulMaxWidth) == nvcuvid_layout::expect(56, 32), "create info layout");
static_assert(offsetof(CUVIDDECODECREATEINFO, display_area) == nvcuvid_layout::expect(80, 44), "create info layout");
static_assert(offsetof(CUVIDDECODECREATEINFO, OutputFormat) == nvcuvid_layout::expect(88, 52), "create info layout");
static_assert(offsetof(CUVIDDECODECREATEINFO, ulTargetWidth) == nvcuvid_layout::expect(96, 60), "create info layout");
static_assert(offsetof(CUVIDDECODECREATEINFO, vidLock) == nvcuvid_layout::expect(120, 72), "create info layout");
static_assert(offsetof(CUVIDDECODECREATEINFO, target_rect) == nvcuvid_layout::expect(128, 80), "create info layout");
static_assert(sizeof(CUVIDDECODECREATEINFO) == nvcuvid_layout::expect(176, 112), "create info layout");
static_assert(sizeof(CUVIDRECONFIGUREDECODERINFO) == 128, "reconfigure info layout");
static_assert(offsetof(CUVIDRECONFIGUREDECODERINFO, display_area) == 68, "reconfigure info layout");
static_assert(offsetof(CUVIDPICPARAMS, CurrPicIdx) == 8, "picture parameters layout");
static_assert(offsetof(CUVIDPICPARAMS, pBitstreamData) == 32, "picture parameters layout");
static_assert(offsetof(CUVIDPICPARAMS, CodecSpecific) == 184, "picture parameters layout");
static_assert(sizeof(CUVIDPICPARAMS) == 184 + 4096, "picture parameters layout");
static_assert(offsetof(CUVIDPROCPARAMS, output_stream) == 56, "processing parameters layout");
static_assert(sizeof(CUVIDPROCPARAMS) == 264, "processing parameters layout");
static_assert(sizeof(CUVIDGETDECODESTATUS) == 192, "decode status layout");
static_assert(offsetof(CUVIDPARSERPARAMS, ulMaxDisplayDelay) == 16, "parser parameters layout");
static_assert(offsetof(CUVIDPARSERPARAMS, pUserData) == 40, "parser parameters layout");
static_assert(offsetof(CUVIDPARSERPARAMS, pExtVideoInfo) == 128, "parser parameters layout");
static_assert(sizeof(CUVIDPARSERPARAMS) == 136, "parser parameters layout");
