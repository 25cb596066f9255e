// The NVIDIA decoder's core: an NVCUVID parser on a CUDA context given by its
// owner, the hardware decoder made from the stream's first sequence header,
// and host copies of the displayed pictures.
//
// The parser calls back into the core from inside Decode: the sequence
// callback checks the format against the GPU's capabilities and creates (or
// reconfigures) the decoder, the decode callback queues a picture, and the
// display callback copies one picture, NV12 or (above 8 bits) P016, from the
// mapped frame into a host buffer as I420 (16-bit samples above 8 bits) with
// the packet's timestamp. Decode hands those buffers out; they stay valid
// until the next Decode.
//
// Output size: the first sequence's display area, cropped out of the coded
// picture by the decoder. A later sequence is scaled to that size by the
// decoder (reconfigured for it, or made again when the sequence is larger
// than the decoder's maxima or of another bit depth); only a later sequence
// of the same coded size with another display area changes the output size.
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

// One host copy of a displayed picture, I420: the Y rows, then the U rows,
// then the V rows, no padding. width and height are the output size when the
// picture was copied; sampleSize is 2 above 8 bits (P016 surfaces), else 1.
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
    // parser. Stores, when given, the pictures copied during the call (display
    // order) with one timestamp each, and their count; the frames and
    // timestamps pointers are written only when the count is above 0. The
    // pictures copied are handed out even when the call fails. False without
    // a parser, for a negative size, when the parse fails, while the stream's
    // last sequence stays refused, or when a picture of the call was dropped
    // (its copy failed).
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
    // The checks and the decoder work of a sequence; its result goes to the
    // parser (0 refused, 1 accepted, above 1 accepted with that many decode
    // surfaces).
    int AcceptSequence(CUVIDEOFORMAT* format);
    int ReconfigureDecoder(CUVIDEOFORMAT* format);
    // Makes the decoder for f with the creation maxima given, its output
    // surfaces m_surfaceWidth x m_surfaceHeight holding f's display area at
    // m_outWidth x m_outHeight in their top left. False (logged) when the
    // creation fails.
    bool CreateDecoder(const CUVIDEOFORMAT& f, int32_t surfaces, uint32_t maxWidth, uint32_t maxHeight);
    // Destroys the decoder once no frame of it is mapped; one whose frames
    // cannot be unmapped is left alive (logged) and forgotten. True when it is
    // gone.
    bool DestroyDecoder();
    int OnPictureDecode(CUVIDPICPARAMS* pPicParams);
    int OnPictureDisplay(CUVIDPARSERDISPINFO* pDispInfo);
    void Teardown();
    // Unmaps a frame; a failure is logged and the frame kept for the teardown.
    bool UnmapFrame(unsigned long long dpSrcFrame);
    // Unmaps again the frames whose unmap failed; those that fail again stay.
    void RetryFailedUnmaps();
    // Retries the failed unmaps; true once no frame of the decoder stays
    // mapped, else false with `refusal` logged.
    bool NoFramesMapped(const char* refusal);

    // Error lines.
    void LogCuvid(const char* callText, CUresult result) const;
    void LogCuda(CUresult result) const;
    static void LogError(const char* text, int code);
    // Makes the core's context current; false (logged) when that failed.
    bool PushContext() const;
    // Undoes a successful push; does nothing when `pushed` is false.
    void PopContext(bool pushed) const;
    // Gives a picture slot or the chroma staging buffer at least `bytes`
    // (a buffer only grows); false, the old buffer kept, when memory cannot
    // be had.
    static bool Grow(FrameBuffer& entry, size_t bytes);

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
    // The interleaved chroma of the picture being copied, split into its U and
    // V planes once the copy finishes; only grows.
    FrameBuffer m_chromaStaging;
    std::vector<int64_t> m_timestamps;
    int32_t m_framesThisCall = 0;
    int32_t m_decodeCounter = 0;
    static constexpr int kDecodeOrderSize = 32;
    int32_t m_decodeOrder[kDecodeOrderSize] = {};
    // Frames of one decoder that may be mapped at once (its output surfaces).
    static constexpr unsigned kOutputSurfaces = 2;
    // Which decoder (m_decoderGeneration) decoded each surface, indexed like
    // m_decodeOrder.
    uint32_t m_decodedBy[kDecodeOrderSize] = {};
    uint32_t m_decoderGeneration = 0;     // grows with every decoder made
    bool m_decoderLeftAlive = false;      // a decoder could not be destroyed (it keeps the context lock)
    bool m_sequenceRefused = false;       // the last sequence was refused: packets fail until one is accepted
    bool m_pictureLost = false;           // a picture of the current call could not be handed out
    std::mutex m_frameMutex;
    // Frames whose unmap failed; unmapped again before the decoder goes.
    std::vector<unsigned long long> m_failedUnmaps;
    uint32_t m_maxCodedWidth = 0;
    uint32_t m_maxCodedHeight = 0;
    CuvidApi m_eDecoderApi;
    CudaApi m_cudaApi;
};

}  // namespace nvdec
