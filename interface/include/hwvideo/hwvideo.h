// hwvideo: hardware H.264 and HEVC encoding and decoding on the GPU.
//
// The one header a host needs. It declares the type and result codes, the
// records that cross the boundary (binary layouts for a 64-bit process), the
// two abstract classes the host calls through, and the exported functions.
//
// Ownership: an encoder or decoder belongs to the host from a creation function
// returning HW_RET_OK until it is released (release(), HwReleaseVideoEncoder or
// HwReleaseVideoDecoder). A buffer handed out by getEncodedFrame belongs to the
// host until it gives it back with the encoder's releaseOutputBuffer or frees
// it with HwReleaseEncodedOutputFrame (exactly one of the two), with the
// record getEncodedFrame filled. A give-back of a buffer the library did not
// hand out, or that is not out any more (given back already, or a stale
// record of a buffer handed out again since), is refused with a log line and
// the memory is left alone. A buffer given back after endEncode, or freed
// after the encoder's release, is freed.
//
// Threading: the exported functions may be called from several threads for
// different objects (the record of output buffers handed out is the one state
// they share, under a lock). One encoder or decoder object is not safe for
// concurrent calls; the host serialises its calls on it. Encoded output
// buffers may be given back from any thread, also while endEncode runs.
#ifndef HWVIDEO_HWVIDEO_H
#define HWVIDEO_HWVIDEO_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#  if defined(HWVIDEO_BUILDING)
#    define HWVIDEO_API __declspec(dllexport)
#  elif defined(HWVIDEO_STATIC)
#    define HWVIDEO_API
#  else
#    define HWVIDEO_API __declspec(dllimport)
#  endif
#else
#  define HWVIDEO_API __attribute__((visibility("default")))
#endif

// ---------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------

// Vendor and codec.
enum HwVideoCodecType {
    HW_NVIDIA_H264 = 1,
    HW_INTEL_H264 = 2,
    HW_NVIDIA_HEVC = 3,
    HW_INTEL_HEVC = 4,
};

// Result of the creation functions.
enum VELTRAN_RETCODE {
    HW_RET_OK = 0,
    HW_RET_UNSUPPORTED_TYPE = 1,
    HW_RET_INIT_FAILED = 2,
    HW_RET_LOAD_LIBRARY_FAILED = 3,
    HW_RET_CREATE_SESSION_FAILED = 4,
    HW_RET_DRIVER_OUT_OF_DATE = 110,
};

// Kind of an encoded access unit.
enum HwFrameType {
    HW_FRAME_UNKNOWN = 0,
    HW_FRAME_P = 1,
    HW_FRAME_I = 2,
    HW_FRAME_IDR = 3,
    HW_FRAME_B = 4,
};

// Pixel formats of HwRawFrame::fourcc.
#define HW_FOURCC_I420 0x30323449u
#define HW_FOURCC_NV12 0x3231564Eu

// HwRawFrame::flags bits.
#define HW_FRAME_FLAG_END_OF_STREAM 0x1u
#define HW_FRAME_FLAG_FORCE_IDR 0x2u

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

#ifndef __cplusplus
typedef struct HwVideoEncoderConfig HwVideoEncoderConfig;
typedef struct HwRawFrame HwRawFrame;
typedef struct HwEncodedOutputFrame HwEncodedOutputFrame;
typedef struct HwVideoDecoderConfig HwVideoDecoderConfig;
typedef struct HwDecoderPacket HwDecoderPacket;
typedef struct HwDecodedFrame HwDecodedFrame;
#endif

// Encoder configuration, copied whole by setConfig. 1068 bytes.
struct HwVideoEncoderConfig {
    int32_t width;
    int32_t height;
    int32_t frameRate;       // frames per second (denominator 1)
    int32_t activeRefs;
    int32_t gopLength;
    int32_t bFrames;
    int32_t rateControl;     // 0 CQP, 1 VBR, 2 CBR; NVIDIA also 3..6
    int32_t targetBitrate;   // bit/s
    int32_t maxBitrate;      // bit/s
    int32_t reservedRate;    // not read
    int32_t lengthPrefixed;  // NVIDIA H.264: 4-byte lengths instead of start codes
    uint8_t reserved0[12];
    int32_t maxRefFrames;
    char options[1008];      // NVIDIA H.264 option string, NUL-terminated
};

// A raw picture in system memory. The library reads 88 bytes of it.
struct HwRawFrame {
    uint32_t fourcc;         // HW_FOURCC_I420 or HW_FOURCC_NV12
    int32_t width;
    int32_t height;
    uint8_t reserved0[4];
    uint8_t* planes[3];      // Y; U or interleaved UV; V
    uint8_t reserved1[8];
    // Row strides in bytes of the three planes (NV12: the first two).
    // NVIDIA encoders: 0 means rows packed at the frame width (an I420 chroma
    // stride of 0: half the luma stride); a negative stride is refused.
    // Intel encoders: 0 is refused; a negative stride is a bottom-up plane:
    // the plane pointer addresses the top row and each next row lies
    // |stride| bytes lower in memory; |stride| is at most 65535.
    // Every encoder refuses a stride shorter than its plane's row.
    int32_t strides[3];
    uint8_t reserved2[4];
    uint32_t flags;          // HW_FRAME_FLAG_*
    uint32_t timestamp;      // presentation time, ms
    int32_t frameNumber;
    uint8_t reserved3[4];
    uint64_t userData;
};

// One encoded access unit, filled by getEncodedFrame. 48 bytes.
struct HwEncodedOutputFrame {
    uint8_t* data;
    uint32_t size;
    int32_t frameType;       // HwFrameType
    uint32_t dts;            // ms
    uint32_t pts;            // ms
    int32_t nalRefIdc;
    int32_t nalType;
    int32_t avgQp;
    int32_t frameIndex;
    uint64_t userData;
};

struct HwDecodedFrame;
typedef int (*HwDecodedFrameCallback)(const HwDecodedFrame* frame);

// Decoder configuration, copied whole by a successful init. 48 bytes.
struct HwVideoDecoderConfig {
    int32_t codecType;       // 1 or 2: H.264; 3 or 4: HEVC
    uint8_t reserved0[4];
    int32_t surfaceHint;
    int32_t outputWidth;
    int32_t outputHeight;
    uint8_t reserved1[12];
    void* userContext;
    HwDecodedFrameCallback onFrame;
};

// One compressed access unit for decode. The library reads 32 bytes of it.
struct HwDecoderPacket {
    const uint8_t* data;
    int32_t size;
    uint8_t reserved0[12];
    int64_t timestamp;
};

// A decoded I420 picture, valid only during the onFrame call. 40 bytes.
struct HwDecodedFrame {
    void* userContext;
    const uint8_t* data;
    int32_t size;
    int32_t width;
    int32_t height;
    int32_t stride;
    int64_t timestamp;
};

// ---------------------------------------------------------------------------
// Classes. The order of the virtual operations is part of the binary
// interface: do not reorder.
// ---------------------------------------------------------------------------
#ifdef __cplusplus

class HWVIDEO_API HwVideoEncoder {
public:
    HwVideoEncoder();
    HwVideoEncoder(const HwVideoEncoder& other);
    HwVideoEncoder& operator=(const HwVideoEncoder& other);

    virtual bool init();                                                    // 0
    virtual void dumpCaps() = 0;                                            // 1
    virtual bool setConfig(const HwVideoEncoderConfig* config) = 0;         // 2
    virtual unsigned int getSps(unsigned char* out) = 0;                    // 3
    virtual unsigned int getPps(unsigned char* out) = 0;                    // 4
    virtual unsigned int getVps(unsigned char* out) const;                  // 5
    virtual bool beginEncode(bool start) = 0;                               // 6
    virtual bool reconfigure(int width, int height, int bitrateKbps,
                             int frameRate, int reserved, int flags) = 0;   // 7
    virtual bool restartEncode(bool start) = 0;                             // 8
    virtual bool addRawFrame(const HwRawFrame* frame, int ackCount,
                             const int* ackList, int lossClass,
                             int baseFrameNumber) = 0;                      // 9
    virtual bool getEncodedFrame(HwEncodedOutputFrame* out) = 0;            // 10
    virtual bool endEncode() = 0;                                           // 11
    virtual const char* getLastError() = 0;                                 // 12
    virtual bool reservedQuery() = 0;                                       // 13
    virtual void releaseOutputBuffer(const HwEncodedOutputFrame* frame) = 0; // 14

    // Destroys the object through its virtual destructor.
    void release();

protected:
    virtual ~HwVideoEncoder();                                              // 15
};

// A decoder. init opens the vendor side and registers the callback.
// decode takes one access unit per call, with start codes, and the host's
// timestamp, which comes back unchanged on the pictures decoded from it. Each
// picture reaches onFrame as I420 (Y, then U, then V; chroma planes of
// (width+1)/2 by (height+1)/2 samples); a stream of more than 8 bits per
// sample comes with 16-bit little-endian samples in the same layout, stride in
// bytes. decode answers false when the packet could not be decoded or a
// picture it produced could not be delivered; a picture that could not be
// produced whole is never delivered.
//
// End of stream: a packet of size 0 (data may be null) drains the decoder:
// every picture it still holds is delivered before decode returns.
//
// The stream may change its size or bit depth at any sequence header; no
// picture is lost. The NVIDIA decoder delivers every picture at the display
// size of the stream's first sequence (later sequences are scaled to it; only
// a later sequence of the same coded size with another display area changes
// the size), on the caller's thread inside decode. The Intel decoder
// delivers each picture at its own sequence's aligned surface size (1920x1088
// for a 1080-line stream), on the decoder's own delivery thread.
//
// Inside onFrame the host may release the decoder: the decoder delivers no
// further picture and is destroyed once none of its calls is running any
// more (at the latest when the decode in progress returns); the host must
// not use it after the release. decode or init called from inside onFrame
// is refused with false.
class HWVIDEO_API HwVideoDecoder {
public:
    HwVideoDecoder();
    HwVideoDecoder(const HwVideoDecoder& other);
    HwVideoDecoder& operator=(const HwVideoDecoder& other);

    virtual bool init(const HwVideoDecoderConfig* config) = 0;              // 0
    virtual bool decode(const HwDecoderPacket* packet) = 0;                 // 1

    // Destroys the object through its virtual destructor.
    void release();

protected:
    virtual ~HwVideoDecoder();                                              // 2
};

#else
typedef struct HwVideoEncoder HwVideoEncoder;
typedef struct HwVideoDecoder HwVideoDecoder;
#endif

// ---------------------------------------------------------------------------
// Exported functions
// ---------------------------------------------------------------------------
#ifdef __cplusplus
extern "C" {
#endif

// 1 and 3: NVIDIA; 2 and 4: Intel. Sets *out only when it returns HW_RET_OK.
HWVIDEO_API int HwCreateVideoEncoder(int type, HwVideoEncoder** out);
HWVIDEO_API int HwCreateVideoDecoder(int type, HwVideoDecoder** out);
HWVIDEO_API void HwReleaseVideoEncoder(HwVideoEncoder* encoder);
HWVIDEO_API void HwReleaseVideoDecoder(HwVideoDecoder* decoder);
// Frees the buffer of a record filled by getEncodedFrame and clears data and
// size; no other field is touched. A record whose buffer is not out with it
// is refused with a log line and left as it is.
HWVIDEO_API void HwReleaseEncodedOutputFrame(HwEncodedOutputFrame* frame);
// Whether an encoder of this type can be started on this machine.
HWVIDEO_API bool check_encoder(int type);
// Whether hardware H.264 decoding works on this machine (probed once).
HWVIDEO_API bool check_decoder(void);

#ifdef __cplusplus
}
#endif

#endif  // HWVIDEO_HWVIDEO_H
