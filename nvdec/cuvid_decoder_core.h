// The NVIDIA decoder's core: an NVCUVID parser on a CUDA context given by its
// owner, the hardware decoder made from the stream's first sequence header,
// and host copies of the displayed pictures.
//
// The parser calls back into the core from inside Decode: the sequence
// callback checks the format against the GPU's capabilities and creates (or
// reconfigures) the decoder, the decode callback queues a picture, and the
// display callback copies one picture, NV12 or (above 8 bits) P016, from the
// mapped frame into a host buffer with the packet's timestamp. Decode hands
// those buffers out; they stay valid until the next Decode.
//
// Every failure is reported by one HwLog line at level 4, "Error:%s, error
// code:%d".
//
// Threading: the core starts no thread; everything runs on its owner's thread
// (Create on init's, the callbacks inside Decode). Two mutexes: m_parserMutex
// around parser creation, each parse and the decoder's destruction, and
// m_frameMutex around the frame lists. Lock order: m_parserMutex before
// m_frameMutex, never the reverse; neither is taken twice by one thread. The
// core is not safe for concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "nvdec/nvdec_api.h"

namespace nvdec {

// One host copy of a displayed picture: the luma rows, then the interleaved
// chroma rows, no padding. width and height are the output size when the
// picture was copied; sampleSize is 2 for P016, 1 for NV12.
struct FrameBuffer {
    uint8_t* buffer = nullptr;
    size_t size = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t sampleSize = 1;
};

// Bytes of one 4:2:0 picture of w x h samples of s bytes each, chroma rounded
// up for odd sizes.
size_t PictureBytes(size_t width, size_t height, size_t sampleSize);

class CuvidDecoderCore {
public:
    CuvidDecoderCore() = default;
    ~CuvidDecoderCore();
    CuvidDecoderCore(const CuvidDecoderCore&) = delete;
    CuvidDecoderCore& operator=(const CuvidDecoderCore&) = delete;

    // Binds the core's own tables, makes the context lock and the parser for
    // the codec. False when any step fails (the destructor frees what was made).
    bool Create(CUcontext cuContext, cudaVideoCodec codec);

    // Feeds one packet (null data or size 0: the end of the stream) to the
    // parser. On success stores, when given, the pictures displayed during the
    // call (display order) with one timestamp each, and their count; the
    // frames and timestamps pointers are written only when the count is above
    // 0. False (nothing handed out) without a parser, for a negative size, or
    // when the parse fails.
    bool Decode(const uint8_t* data, int32_t size, FrameBuffer** frames, int32_t* count, int64_t** timestamps,
                int64_t timestamp);

    // Decode surfaces for a codec and coded size.
    static int32_t DecodeSurfaceCount(cudaVideoCodec codec, int32_t codedWidth, int32_t codedHeight);

    // Parser callbacks: pUserData is the core.
    static int CUDAAPI HandleVideoSequence(void* pUserData, CUVIDEOFORMAT* pVideoFormat);
    static int CUDAAPI HandlePictureDecode(void* pUserData, CUVIDPICPARAMS* pPicParams);
    static int CUDAAPI HandlePictureDisplay(void* pUserData, CUVIDPARSERDISPINFO* pDispInfo);

private:
    int OnSequence(CUVIDEOFORMAT* format);
    int ReconfigureDecoder(CUVIDEOFORMAT* format);
    int OnPictureDecode(CUVIDPICPARAMS* pPicParams);
    int OnPictureDisplay(CUVIDPARSERDISPINFO* pDispInfo);
    void Teardown();
    // Unmaps a frame; a failure is logged and the frame kept for the teardown.
    bool UnmapFrame(unsigned long long dpSrcFrame);
    // Unmaps again the frames whose unmap failed; those that fail again stay.
    void RetryFailedUnmaps();

    // Error lines.
    void LogCuvid(const char* callText, CUresult result) const;
    void LogCuda(CUresult result) const;
    static void LogError(const char* text, int code);
    // Makes the core's context current; false (logged) when that failed.
    bool PushContext() const;
    // Undoes a successful push; does nothing when `pushed` is false.
    void PopContext(bool pushed) const;
    // Gives slot `index` (0-based) a buffer of at least `bytes`; false when
    // memory cannot be had.
    bool EnsureBuffer(size_t index, size_t bytes);

    CUcontext m_cuContext = nullptr;
    CUvideoctxlock m_ctxLock = nullptr;
    std::mutex m_parserMutex;
    CUvideoparser m_hParser = nullptr;
    CUvideodecoder m_hDecoder = nullptr;
    int32_t m_outWidth = 0;
    int32_t m_outHeight = 0;
    uint32_t m_surfaceHeight = 0;
    uint32_t m_surfaceWidth = 0;
    cudaVideoCodec m_codec = cudaVideoCodec_MPEG1;
    cudaVideoChromaFormat m_chromaFormat = cudaVideoChromaFormat_Monochrome;
    int32_t m_bitDepthMinus8 = 0;
    CUVIDEOFORMAT m_format = {};
    std::vector<FrameBuffer> m_frames;   // buffers owned by the core (platform heap)
    std::vector<FrameBuffer> m_returnedFrames;
    std::vector<int64_t> m_timestamps;
    int32_t m_framesThisCall = 0;
    int32_t m_decodeCounter = 0;
    static constexpr int kDecodeOrderSize = 32;
    int32_t m_decodeOrder[kDecodeOrderSize] = {};
    std::mutex m_frameMutex;
    // Frames whose unmap failed; unmapped again before the decoder goes.
    std::vector<unsigned long long> m_failedUnmaps;
    uint32_t m_maxCodedWidth = 0;
    uint32_t m_maxCodedHeight = 0;
    CuvidApi m_eDecoderApi;
    CudaApi m_cudaApi;
};

}  // namespace nvdec
