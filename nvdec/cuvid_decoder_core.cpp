/*
 * Decodes a video stream on the GPU through NVIDIA's CUVID parser and decoder and delivers planar
 * 4:2:0 pictures in host memory. Create sets up the parser, and each Decode call feeds it one
 * packet. While parsing, the parser calls back for new sequences, pictures to decode and pictures
 * to display: these create or adapt the decoder, submit the picture, and map and copy the result.
 * The callbacks report back to Decode through the frame count and the flags for refused sequences
 * and lost pictures. Teardown releases everything and must run before the driver libraries are
 * unloaded.
 */
#include "nvdec/cuvid_decoder_core.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "hw_log.h"
#include "hw_plane_copy.h"

namespace nvdec {

namespace {

// A display area is usable when it is a non-empty rectangle inside the coded
// picture.
bool DisplayAreaFits(const CUVIDEOFORMAT& f) {
    // The sign tests come first: once left and top are known to be non-negative, right and bottom
    // are positive, and the casts to unsigned keep their values.
    const auto& a = f.display_area;
    return a.left >= 0 && a.top >= 0 && a.right > a.left && a.bottom > a.top &&
           static_cast<unsigned>(a.right) <= f.coded_width && static_cast<unsigned>(a.bottom) <= f.coded_height;
}

bool SameDisplayArea(const CUVIDEOFORMAT& a, const CUVIDEOFORMAT& b) {
    return a.display_area.left == b.display_area.left && a.display_area.top == b.display_area.top &&
           a.display_area.right == b.display_area.right && a.display_area.bottom == b.display_area.bottom;
}

// Output surfaces hold whole 4:2:0 chroma samples: odd sizes round up.
uint32_t EvenSize(int32_t size) { return static_cast<uint32_t>(size + (size & 1)); }

// CUVID rectangles hold 16-bit coordinates, so the values passed in must fit a short.
CUVIDRECT16 Rect16(int left, int top, int right, int bottom) {
    CUVIDRECT16 r;
    r.left = static_cast<short>(left);
    r.top = static_cast<short>(top);
    r.right = static_cast<short>(right);
    r.bottom = static_cast<short>(bottom);
    return r;
}

}  // namespace

// Chroma sizes round up, so odd pictures keep their last column and row. 1920x1080 with 1-byte
// samples takes 2073600 + 2 * 960 * 540 = 3110400 bytes; 5x3 takes 15 + 2 * 3 * 2 = 27.
size_t PictureBytes(size_t width, size_t height, size_t sampleSize) {
    return sampleSize * (width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2));
}

CuvidDecoderCore::~CuvidDecoderCore() {
    // Has to come before the unloads, since it calls into both libraries to release the parser,
    // decoder and context lock.
    Teardown();
    m_cudaApi.unload();
    m_eDecoderApi.unload();
}

// ---- error lines

void CuvidDecoderCore::LogError(const char* text, int code) { HwLog(4, "Error:%s, error code:%d", text, code); }

void CuvidDecoderCore::LogCuvid(const char* callText, CUresult result) const {
    const std::string text = std::string(callText) + " returned error " + std::to_string(static_cast<int>(result));
    LogError(text.c_str(), static_cast<int>(result));
}

void CuvidDecoderCore::LogCuda(CUresult result) const {
    const char* name = nullptr;
    // The function pointer is tested because this can run without it being loaded; the message
    // then carries only the numeric code.
    if (m_cudaApi.cuGetErrorName) m_cudaApi.cuGetErrorName(result, &name);
    const std::string text = std::string("CUDA driver API error ") + (name ? name : "");
    LogError(text.c_str(), static_cast<int>(result));
}

// The result says whether there is a push to undo, and callers hand it to PopContext. They go on
// after a failed push, and the driver call that follows reports its own result.
bool CuvidDecoderCore::PushContext() const {
    const CUresult r = m_cudaApi.cuCtxPushCurrent_v2(m_cuContext);
    if (r == CUDA_SUCCESS) return true;
    LogCuda(r);
    return false;
}

void CuvidDecoderCore::PopContext(bool pushed) const {
    // Without a push of our own a pop would take the caller's context away.
    if (!pushed) return;
    const CUresult r = m_cudaApi.cuCtxPopCurrent_v2(nullptr);
    if (r != CUDA_SUCCESS) LogCuda(r);
}

// ---- creation

bool CuvidDecoderCore::Create(CUcontext cuContext, cudaVideoCodec codec) {
    // Nothing is stored until both libraries are loaded. Teardown takes a null m_cuContext to mean
    // that there is nothing to release.
    if (!m_eDecoderApi.load() || !m_cudaApi.load()) return false;
    m_cuContext = cuContext;
    m_codec = codec;
    // With the maxima at zero, the first decoder gets its own coded size as its limits.
    m_maxCodedWidth = 0;
    m_maxCodedHeight = 0;

    CUresult r = m_eDecoderApi.cuvidCtxLockCreate(&m_ctxLock, cuContext);
    if (r != CUDA_SUCCESS) {
        // The handle is nulled so that Teardown does not destroy a lock that was not created.
        m_ctxLock = nullptr;
        LogCuvid("m_eDecoderApi.cuvidCtxLockCreate(&m_ctxLock, cuContext)", r);
        return false;
    }

    CUVIDPARSERPARAMS videoParserParameters;
    std::memset(&videoParserParameters, 0, sizeof videoParserParameters);
    videoParserParameters.CodecType = codec;
    videoParserParameters.ulMaxNumDecodeSurfaces = 1;   // the sequence callback gives the real count
    videoParserParameters.ulMaxDisplayDelay = 0;        // no display delay
    // The callbacks find the object through this pointer, so it must keep its address for as long
    // as the parser exists.
    videoParserParameters.pUserData = this;
    videoParserParameters.pfnSequenceCallback = HandleVideoSequence;
    videoParserParameters.pfnDecodePicture = HandlePictureDecode;
    videoParserParameters.pfnDisplayPicture = HandlePictureDisplay;

    std::lock_guard<std::mutex> lock(m_parserMutex);
    r = m_eDecoderApi.cuvidCreateVideoParser(&m_hParser, &videoParserParameters);
    if (r != CUDA_SUCCESS) {
        m_hParser = nullptr;
        LogCuvid("m_eDecoderApi.cuvidCreateVideoParser(&m_hParser, &videoParserParameters)", r);
        return false;
    }
    return true;
}

// The parser takes plain function pointers, so this and the next two callbacks only recover the
// object and forward. Their return value goes back to the parser, where 0 stops the parse.
int CUDAAPI CuvidDecoderCore::HandleVideoSequence(void* pUserData, CUVIDEOFORMAT* pVideoFormat) {
    return static_cast<CuvidDecoderCore*>(pUserData)->OnSequence(pVideoFormat);
}

int CUDAAPI CuvidDecoderCore::HandlePictureDecode(void* pUserData, CUVIDPICPARAMS* pPicParams) {
    return static_cast<CuvidDecoderCore*>(pUserData)->OnPictureDecode(pPicParams);
}

int CUDAAPI CuvidDecoderCore::HandlePictureDisplay(void* pUserData, CUVIDPARSERDISPINFO* pDispInfo) {
    return static_cast<CuvidDecoderCore*>(pUserData)->OnPictureDisplay(pDispInfo);
}

// ---- sequences

int32_t CuvidDecoderCore::DecodeSurfaceCount(cudaVideoCodec codec, int32_t codedWidth, int32_t codedHeight) {
    switch (codec) {
    case cudaVideoCodec_VP9:
        return 12;
    case cudaVideoCodec_H264:
    case cudaVideoCodec_H264_SVC:
    case cudaVideoCodec_H264_MVC:
        return 20;
    case cudaVideoCodec_HEVC: {
        // Largest DPB of the HEVC level limits for this picture size, plus 4.
        const int64_t samples = static_cast<int64_t>(codedWidth) * codedHeight;
        // For example, 3840x2160 is 8294400 samples and gets 20 surfaces, while 7680x4320 is
        // 33177600 and gets 10. The 64-bit product keeps large sizes from overflowing.
        if (samples <= 8912896) return 20;
        if (samples <= 17825792) return 16;
        if (samples <= 26738688) return 12;
        return 10;
    }
    default:
        return 8;
    }
}

int CuvidDecoderCore::OnSequence(CUVIDEOFORMAT* format) {
    const int result = AcceptSequence(format);
    // A refused sequence leaves nothing to decode its pictures with: every
    // packet is refused until a sequence is accepted again.
    m_sequenceRefused = result == 0;
    return result;
}

// Checks the sequence against the GPU's limits and this class's own, then creates the first
// decoder or passes the format on for reconfiguration. It returns 0 to refuse. The output size is
// not touched before the checks have passed.
int CuvidDecoderCore::AcceptSequence(CUVIDEOFORMAT* format) {
    if (!format) return 0;
    const CUVIDEOFORMAT& f = *format;
    const int32_t surfaces =
        DecodeSurfaceCount(f.codec, static_cast<int32_t>(f.coded_width), static_cast<int32_t>(f.coded_height));

    // The first three fields are the question; the driver fills in the support flag and the limits
    // tested below.
    CUVIDDECODECAPS decodecaps;
    std::memset(&decodecaps, 0, sizeof decodecaps);
    decodecaps.eCodecType = f.codec;
    decodecaps.eChromaFormat = f.chroma_format;
    decodecaps.nBitDepthMinus8 = f.bit_depth_luma_minus8;

    const bool pushedForCaps = PushContext();
    const CUresult capsResult = m_eDecoderApi.cuvidGetDecoderCaps(&decodecaps);
    if (capsResult != CUDA_SUCCESS) {
        LogCuvid("m_eDecoderApi.cuvidGetDecoderCaps(&decodecaps)", capsResult);
        PopContext(pushedForCaps);
        return 0;
    }
    PopContext(pushedForCaps);

    if (!decodecaps.bIsSupported) {
        LogError("Codec not supported on this GPU", CUDA_ERROR_NOT_SUPPORTED);
        return 0;
    }
    if (f.coded_width > decodecaps.nMaxWidth || f.coded_height > decodecaps.nMaxHeight) {
        const std::string text = "\nResolution          : " + std::to_string(f.coded_width) + "x" +
                                 std::to_string(f.coded_height) + "\nMax Supported (wxh) : " +
                                 std::to_string(decodecaps.nMaxWidth) + "x" + std::to_string(decodecaps.nMaxHeight) +
                                 "\nResolution not supported on this GPU";
        LogError(text.c_str(), CUDA_ERROR_NOT_SUPPORTED);
        return 0;
    }
    // Macroblocks are 16x16 and partial ones are not counted: 1920x1088 gives 120 * 68 = 8160.
    // This limit can be exceeded even when width and height each fit.
    const uint64_t mbCount = static_cast<uint64_t>(f.coded_width / 16) * (f.coded_height / 16);
    if (mbCount > decodecaps.nMaxMBCount) {
        const std::string text = "\nMBCount             : " + std::to_string(mbCount) + "\nMax Supported mbcnt : " +
                                 std::to_string(decodecaps.nMaxMBCount) + "\nMBCount not supported on this GPU";
        LogError(text.c_str(), CUDA_ERROR_NOT_SUPPORTED);
        return 0;
    }
    // The output format, the host copy and the I420 conversion all assume
    // 4:2:0, and the display area must lie inside the coded picture.
    if (!m_outWidth && f.chroma_format != cudaVideoChromaFormat_420) {
        LogError("Chroma format not supported: only 4:2:0 streams are decoded", CUDA_ERROR_NOT_SUPPORTED);
        return 0;
    }
    if (!DisplayAreaFits(f)) {
        LogError("Display area empty or outside the coded picture", CUDA_ERROR_INVALID_VALUE);
        return 0;
    }

    // A non-zero output width marks that a first sequence was accepted. It stays set even if a
    // later decoder creation fails, so the output size chosen then carries over.
    if (m_outWidth) return ReconfigureDecoder(format);

    // First sequence: the output size is its display size, and the decoder's
    // output surfaces (the target) hold exactly that, rounded up to whole
    // chroma samples, with the display area cropped out of the coded picture.
    m_outWidth = f.display_area.right - f.display_area.left;
    m_outHeight = f.display_area.bottom - f.display_area.top;
    // The surface is even while the output may be odd: a 1279 wide display area gets a 1280 wide
    // surface.
    m_surfaceWidth = EvenSize(m_outWidth);
    m_surfaceHeight = EvenSize(m_outHeight);
    if (!CreateDecoder(f, surfaces, std::max(m_maxCodedWidth, f.coded_width),
                       std::max(m_maxCodedHeight, f.coded_height))) {
        // Nothing is kept: the next sequence header is checked and creates
        // the decoder afresh.
        m_outWidth = m_outHeight = 0;
        m_surfaceWidth = m_surfaceHeight = 0;
        return 0;
    }
    // A value above 1 replaces the single decode surface that the parser was created with.
    return surfaces;
}

// Creates the decoder from the format and the current output size, so the output and surface
// members must be set first. The members describing the decoder change only after the driver has
// succeeded.
bool CuvidDecoderCore::CreateDecoder(const CUVIDEOFORMAT& f, int32_t surfaces, uint32_t maxWidth,
                                     uint32_t maxHeight) {
    CUVIDDECODECREATEINFO videoDecodeCreateInfo;
    std::memset(&videoDecodeCreateInfo, 0, sizeof videoDecodeCreateInfo);
    videoDecodeCreateInfo.ulWidth = f.coded_width;
    videoDecodeCreateInfo.ulHeight = f.coded_height;
    videoDecodeCreateInfo.ulNumDecodeSurfaces = static_cast<unsigned long>(surfaces);
    videoDecodeCreateInfo.CodecType = f.codec;
    videoDecodeCreateInfo.ChromaFormat = f.chroma_format;
    videoDecodeCreateInfo.ulCreationFlags = cudaVideoCreate_PreferCUVID;
    videoDecodeCreateInfo.bitDepthMinus8 = f.bit_depth_luma_minus8;
    videoDecodeCreateInfo.ulMaxWidth = maxWidth;
    videoDecodeCreateInfo.ulMaxHeight = maxHeight;
    videoDecodeCreateInfo.display_area = Rect16(f.display_area.left, f.display_area.top, f.display_area.right,
                                                f.display_area.bottom);
    // Any depth above 8 bits is delivered as 16-bit samples. OnPictureDisplay derives its sample
    // size from the same depth, so both must change together.
    videoDecodeCreateInfo.OutputFormat =
        f.bit_depth_luma_minus8 ? cudaVideoSurfaceFormat_P016 : cudaVideoSurfaceFormat_NV12;
    videoDecodeCreateInfo.DeinterlaceMode = cudaVideoDeinterlaceMode_Weave;
    videoDecodeCreateInfo.ulTargetWidth = m_surfaceWidth;
    videoDecodeCreateInfo.ulTargetHeight = m_surfaceHeight;
    videoDecodeCreateInfo.ulNumOutputSurfaces = kOutputSurfaces;
    videoDecodeCreateInfo.vidLock = m_ctxLock;
    // Only this part of the surface receives the picture; with an odd output size, the extra
    // column or row of the surface lies outside it.
    videoDecodeCreateInfo.target_rect = Rect16(0, 0, m_outWidth, m_outHeight);

    const bool pushed = PushContext();
    const CUresult r = m_eDecoderApi.cuvidCreateDecoder(&m_hDecoder, &videoDecodeCreateInfo);
    if (r != CUDA_SUCCESS) {
        m_hDecoder = nullptr;
        LogCuvid("m_eDecoderApi.cuvidCreateDecoder(&m_hDecoder, &videoDecodeCreateInfo)", r);
        PopContext(pushed);
        return false;
    }
    PopContext(pushed);

    ++m_decoderGeneration;   // surfaces decoded by an earlier decoder are gone
    m_codec = f.codec;
    m_chromaFormat = f.chroma_format;
    m_bitDepthMinus8 = f.bit_depth_luma_minus8;
    // ReconfigureDecoder compares the next sequence with this copy.
    m_format = f;
    m_maxCodedWidth = maxWidth;
    m_maxCodedHeight = maxHeight;
    return true;
}

// Gives up the current decoder, destroying it only if none of its frames is still mapped. The
// handle is forgotten either way; the result tells whether the decoder is really gone.
bool CuvidDecoderCore::DestroyDecoder() {
    if (!m_hDecoder) return true;
    RetryFailedUnmaps();
    bool gone;
    if (!m_failedUnmaps.empty()) {
        // Destroying it now would pull frames out from under their mappings.
        const std::string text = "Decoder left alive: " + std::to_string(m_failedUnmaps.size()) +
                                 " of its frames could not be unmapped";
        LogError(text.c_str(), CUDA_ERROR_UNMAP_FAILED);
        gone = false;
    } else {
        gone = m_eDecoderApi.cuvidDestroyDecoder(m_hDecoder) == CUDA_SUCCESS;
    }
    if (!gone) m_decoderLeftAlive = true;   // it may still use the context lock
    // The addresses belong to the decoder being given up, and unmapping them through the next
    // one's handle would be wrong.
    m_failedUnmaps.clear();
    m_hDecoder = nullptr;
    return gone;
}

// A later sequence ends in one of four ways: refused with 0, given a new decoder, left alone
// because nothing relevant changed, or applied to the existing decoder. The output size changes
// only when the display area changes while the coded size stays the same.
int CuvidDecoderCore::ReconfigureDecoder(CUVIDEOFORMAT* format) {
    const CUVIDEOFORMAT& f = *format;
    if (f.chroma_format != m_format.chroma_format) {
        LogError("Reconfigure Not supported for chroma format change", CUDA_ERROR_NOT_SUPPORTED);
        return 0;
    }
    const bool depthChanged = f.bit_depth_luma_minus8 != m_format.bit_depth_luma_minus8 ||
                              f.bit_depth_chroma_minus8 != m_format.bit_depth_chroma_minus8;
    const bool codedChanged = f.coded_width != m_format.coded_width || f.coded_height != m_format.coded_height;
    const bool displayChanged = !SameDisplayArea(f, m_format);
    const int32_t surfaces =
        DecodeSurfaceCount(f.codec, static_cast<int32_t>(f.coded_width), static_cast<int32_t>(f.coded_height));

    // A sequence beyond the decoder's maxima or of another bit depth needs a
    // decoder of its own; the output keeps its size and the new sequence is
    // scaled to it as any later sequence is. A decoder lost to a failed
    // creation is replaced the same way.
    if (!m_hDecoder || depthChanged || f.coded_width > m_maxCodedWidth || f.coded_height > m_maxCodedHeight) {
        if (m_hDecoder) {
            if (!NoFramesMapped("Decoder not replaced for the new sequence: frames of it are still mapped")) return 0;
            DestroyDecoder();
        }
        // Each maximum grows on its own: 1920x1088 followed by 1088x1920 gives limits of
        // 1920x1920.
        if (!CreateDecoder(f, surfaces, std::max(m_maxCodedWidth, f.coded_width),
                           std::max(m_maxCodedHeight, f.coded_height))) {
            return 0;
        }
        return surfaces;
    }

    // Streams may repeat their sequence header; returning 1 accepts it and leaves the parser's
    // surface count as it is.
    if (!codedChanged && !displayChanged) return 1;

    CUVIDRECONFIGUREDECODERINFO reconfigParams;
    std::memset(&reconfigParams, 0, sizeof reconfigParams);
    reconfigParams.ulWidth = f.coded_width;
    reconfigParams.ulHeight = f.coded_height;
    reconfigParams.ulNumDecodeSurfaces = static_cast<unsigned int>(surfaces);
    // With a new coded size the output keeps its dimensions: a stream that began at 1920x1080 and
    // drops to 1280x720 is scaled up to 1920x1080.
    int32_t outWidth = m_outWidth;
    int32_t outHeight = m_outHeight;
    if (!codedChanged) {
        // Same coded size, another display area: the output takes its size.
        outWidth = f.display_area.right - f.display_area.left;
        outHeight = f.display_area.bottom - f.display_area.top;
    }
    reconfigParams.ulTargetWidth = EvenSize(outWidth);
    reconfigParams.ulTargetHeight = EvenSize(outHeight);
    reconfigParams.display_area =
        Rect16(f.display_area.left, f.display_area.top, f.display_area.right, f.display_area.bottom);
    reconfigParams.target_rect = Rect16(0, 0, outWidth, outHeight);

    // The decoder must not be changed while frames of it are mapped, so a leftover mapping refuses
    // the sequence.
    if (!NoFramesMapped("Decoder not reconfigured for the new sequence: frames of it are still mapped")) return 0;
    const bool pushed = PushContext();
    const CUresult r = m_eDecoderApi.cuvidReconfigureDecoder(m_hDecoder, &reconfigParams);
    PopContext(pushed);
    if (r != CUDA_SUCCESS) {
        // The decoder keeps its old coded size: pictures of the new size
        // cannot be decoded, so the parse stops here.
        LogCuvid("m_eDecoderApi.cuvidReconfigureDecoder(m_hDecoder, &reconfigParams)", r);
        return 0;
    }
    // Updated only after the driver accepted the change, so after a failure these members still
    // describe the decoder as it is. Chroma format and bit depth need no update, since they were
    // found equal above.
    m_format.coded_width = f.coded_width;
    m_format.coded_height = f.coded_height;
    m_format.display_area = f.display_area;
    m_outWidth = outWidth;
    m_outHeight = outHeight;
    m_surfaceWidth = reconfigParams.ulTargetWidth;
    m_surfaceHeight = reconfigParams.ulTargetHeight;
    return codedChanged ? surfaces : 1;
}

// ---- pictures

bool CuvidDecoderCore::Decode(const uint8_t* data, int32_t size, FrameBuffer** frames, int32_t* count,
                              int64_t** timestamps, int64_t timestamp) {
    // Set before any early return, so the caller reads zero frames on these failures. The three
    // output pointers may each be null.
    if (count) *count = 0;
    if (!m_hParser) {
        LogError("Parser not initialized.", 3);
        return false;
    }
    if (size < 0) {
        LogError("Negative packet size", CUDA_ERROR_INVALID_VALUE);
        return false;
    }

    CUVIDSOURCEDATAPACKET packet;
    std::memset(&packet, 0, sizeof packet);
    packet.flags = CUVID_PKT_TIMESTAMP;
    // An empty packet marks the end of the stream, which makes the parser release the pictures it
    // still holds. A null pointer counts as empty whatever size says.
    if (!data || size == 0) packet.flags |= CUVID_PKT_ENDOFSTREAM;
    packet.payload_size = data ? static_cast<unsigned long>(size) : 0;
    packet.payload = data;
    packet.timestamp = timestamp;

    bool ok;
    {
        std::lock_guard<std::mutex> lock(m_parserMutex);
        // Starting again from slot 0 reuses the buffers of the previous call, so frames and
        // timestamps handed out earlier hold only until the next Decode.
        m_framesThisCall = 0;
        m_pictureLost = false;
        // The three callbacks run inside this call, with m_parserMutex held. They must not take
        // that mutex themselves, since it is not recursive.
        const CUresult r = m_eDecoderApi.cuvidParseVideoData(m_hParser, &packet);
        ok = r == CUDA_SUCCESS;
        if (!ok) {
            LogCuvid("m_eDecoderApi.cuvidParseVideoData(m_hParser, &packet)", r);
        } else if (m_sequenceRefused) {
            LogError("Packet not decoded: the stream's last sequence was refused", CUDA_ERROR_NOT_SUPPORTED);
            ok = false;
        }
        if (m_pictureLost) ok = false;
    }

    // Pictures copied before a failure are handed out all the same.
    if (m_framesThisCall > 0) {
        if (frames) {
            std::lock_guard<std::mutex> lock(m_frameMutex);
            // The caller gets a copy of the entries, so m_frames can grow later without moving the
            // array being read. The pixel buffers are shared, not copied.
            m_returnedFrames.assign(m_frames.begin(), m_frames.begin() + m_framesThisCall);
            *frames = m_returnedFrames.data();
        }
        if (timestamps) *timestamps = m_timestamps.data();
    }
    if (count) *count = m_framesThisCall;
    return ok;
}

int CuvidDecoderCore::OnPictureDecode(CUVIDPICPARAMS* pPicParams) {
    if (!m_hDecoder) {
        LogError("Decoder not initialized.", 3);
        return 0;
    }
    if (m_sequenceRefused) {
        // The decoder was made for another sequence.
        LogError("Picture of a refused sequence not decoded", CUDA_ERROR_NOT_SUPPORTED);
        return 0;
    }
    const int index = pPicParams->CurrPicIdx;
    // An index outside the two arrays is not recorded, but the picture is still submitted.
    if (index >= 0 && index < kDecodeOrderSize) {
        // Surface indices are reused, so each slot describes the latest picture decoded into it.
        // The order number serves messages; the generation lets the display callback spot pictures
        // of a replaced decoder.
        m_decodeOrder[index] = m_decodeCounter;
        m_decodedBy[index] = m_decoderGeneration;
    }
    ++m_decodeCounter;
    const CUresult r = m_eDecoderApi.cuvidDecodePicture(m_hDecoder, pPicParams);
    if (r != CUDA_SUCCESS) {
        LogCuvid("m_eDecoderApi.cuvidDecodePicture(m_hDecoder, pPicParams)", r);
        return 0;
    }
    return 1;
}

// Makes the buffer at least this large and does not shrink it. The old contents are not carried
// over. The new block is obtained first, so a failure leaves the entry as it was.
bool CuvidDecoderCore::Grow(FrameBuffer& entry, size_t bytes) {
    if (entry.buffer && entry.size >= bytes) return true;
    uint8_t* grown = static_cast<uint8_t*>(platform::allocate(bytes));
    if (!grown) return false;
    platform::deallocate(entry.buffer);
    entry.buffer = grown;
    entry.size = bytes;
    return true;
}

// Tries the pending unmaps once more before answering, so an earlier failure that has since
// cleared does not block the change of decoder.
bool CuvidDecoderCore::NoFramesMapped(const char* refusal) {
    RetryFailedUnmaps();
    if (m_failedUnmaps.empty()) return true;
    LogError(refusal, CUDA_ERROR_NOT_PERMITTED);
    return false;
}

void CuvidDecoderCore::RetryFailedUnmaps() {
    for (size_t i = 0; i < m_failedUnmaps.size();) {
        if (m_eDecoderApi.cuvidUnmapVideoFrame(m_hDecoder, m_failedUnmaps[i]) == CUDA_SUCCESS) {
            // The index does not advance after an erase, because the next address moves into this
            // place: removing the second of three leaves the third at index 1, where it is tried
            // next.
            m_failedUnmaps.erase(m_failedUnmaps.begin() + static_cast<ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

bool CuvidDecoderCore::UnmapFrame(unsigned long long dpSrcFrame) {
    const CUresult r = m_eDecoderApi.cuvidUnmapVideoFrame(m_hDecoder, dpSrcFrame);
    if (r == CUDA_SUCCESS) return true;
    LogCuvid("m_eDecoderApi.cuvidUnmapVideoFrame(m_hDecoder, dpSrcFrame)", r);
    // Remembered so that later calls can try again, and so that the decoder is neither
    // reconfigured nor destroyed under the mapping.
    m_failedUnmaps.push_back(dpSrcFrame);
    return false;
}

// Maps a decoded picture, copies it to the next host buffer, splits its chroma and counts it as
// delivered. Returning 0 stops the parse; returning 1 after setting m_pictureLost drops this
// picture, lets the parse continue and makes Decode report failure.
int CuvidDecoderCore::OnPictureDisplay(CUVIDPARSERDISPINFO* pDispInfo) {
    if (!m_hDecoder) {
        LogError("Decoder not initialized.", 3);
        return 0;
    }
    const int index = pDispInfo->picture_index;
    if (index >= 0 && index < kDecodeOrderSize && m_decodedBy[index] != m_decoderGeneration) {
        // Its surface belonged to a decoder replaced for a later sequence.
        LogError("Picture decoded before the decoder was replaced not delivered", CUDA_ERROR_INVALID_VALUE);
        m_pictureLost = true;
        return 1;
    }
    // Never more frames mapped at once than the decoder has output surfaces:
    // frames whose unmap failed still count.
    RetryFailedUnmaps();
    if (m_failedUnmaps.size() >= kOutputSurfaces) {
        const std::string text = "Frame not mapped: " + std::to_string(m_failedUnmaps.size()) +
                                 " frames could not be unmapped";
        LogError(text.c_str(), CUDA_ERROR_MAP_FAILED);
        return 0;
    }
    CUVIDPROCPARAMS videoProcessingParameters;
    std::memset(&videoProcessingParameters, 0, sizeof videoProcessingParameters);
    videoProcessingParameters.progressive_frame = pDispInfo->progressive_frame;
    // A repeat_first_field of -1 stands for an unpaired field and gives second_field 0 and
    // unpaired_field 1; a value of 0 gives 1 and 0.
    videoProcessingParameters.second_field = pDispInfo->repeat_first_field + 1;
    videoProcessingParameters.top_field_first = pDispInfo->top_field_first;
    videoProcessingParameters.unpaired_field = pDispInfo->repeat_first_field < 0 ? 1 : 0;
    // Null selects the default stream, the same one that the copies below use and wait for.
    videoProcessingParameters.output_stream = nullptr;

    unsigned long long dpSrcFrame = 0;
    unsigned int nSrcPitch = 0;
    // Once this succeeds, each way out of the method has to go through UnmapFrame, or an output
    // surface stays occupied.
    CUresult r = m_eDecoderApi.cuvidMapVideoFrame(m_hDecoder, pDispInfo->picture_index, &dpSrcFrame, &nSrcPitch,
                                                  &videoProcessingParameters);
    if (r != CUDA_SUCCESS) {
        LogCuvid("m_eDecoderApi.cuvidMapVideoFrame(m_hDecoder, pDispInfo->picture_index, &dpSrcFrame, &nSrcPitch, "
                 "&videoProcessingParameters)",
                 r);
        return 0;
    }

    CUVIDGETDECODESTATUS decodeStatus;
    std::memset(&decodeStatus, 0, sizeof decodeStatus);
    // Only for the diagnostic message: a picture decoded with errors is still copied and
    // delivered.
    r = m_eDecoderApi.cuvidGetDecodeStatus(m_hDecoder, pDispInfo->picture_index, &decodeStatus);
    const int order = index >= 0 && index < kDecodeOrderSize ? m_decodeOrder[index] : -1;
    if (r == CUDA_SUCCESS && (decodeStatus.decodeStatus == cuvidDecodeStatus_Error ||
                              decodeStatus.decodeStatus == cuvidDecodeStatus_Error_Concealed)) {
        platform::printStdout("Decode Error occurred for picture %d\n", order);
    }

    const size_t s = m_bitDepthMinus8 ? 2 : 1;
    const size_t w = static_cast<size_t>(m_outWidth);
    const size_t h = static_cast<size_t>(m_outHeight);
    uint8_t* buffer = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        // The count rises only when a picture is complete, so the slot of a dropped picture is
        // used again by the next one.
        const size_t slot = static_cast<size_t>(m_framesThisCall);
        if (slot >= m_frames.size()) m_frames.emplace_back();
        if (!Grow(m_frames[slot], PictureBytes(w, h, s))) {
            LogError("No memory for a picture buffer", CUDA_ERROR_OUT_OF_MEMORY);
        } else {
            FrameBuffer& entry = m_frames[slot];
            entry.width = m_outWidth;
            entry.height = m_outHeight;
            entry.sampleSize = static_cast<int32_t>(s);
            // The pointer is taken out so that the slow copy runs without holding m_frameMutex.
            buffer = entry.buffer;
        }
    }
    if (!buffer) {
        UnmapFrame(dpSrcFrame);
        return 0;
    }

    // The output surface holds the display area, scaled to the output size,
    // at its top left; its chroma plane begins m_surfaceHeight rows after the
    // luma plane. Luma goes straight into the picture's Y plane; the
    // interleaved chroma goes to the staging buffer and is split into the U
    // and V planes once the copies have finished.
    const size_t cw = (w + 1) / 2;
    const size_t ch = (h + 1) / 2;
    // One U and one V sample for each chroma position: 1920x1080 with 1-byte samples needs 2 * 960
    // * 540 = 1036800 bytes.
    const size_t chromaBytes = s * 2 * cw * ch;
    if (!Grow(m_chromaStaging, chromaBytes)) {
        LogError("No memory for a picture buffer", CUDA_ERROR_OUT_OF_MEMORY);
        UnmapFrame(dpSrcFrame);
        return 0;
    }
    bool copied = true;
    const bool pushed = PushContext();
    CUDA_MEMCPY2D m;
    std::memset(&m, 0, sizeof m);
    m.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    m.srcDevice = dpSrcFrame;
    m.srcPitch = nSrcPitch;
    m.dstMemoryType = CU_MEMORYTYPE_HOST;
    m.dstHost = buffer;
    // Host rows are packed without padding, while device rows are nSrcPitch bytes apart.
    m.dstPitch = s * w;
    m.WidthInBytes = s * w;
    m.Height = h;
    r = m_cudaApi.cuMemcpy2DAsync_v2(&m, nullptr);
    if (r != CUDA_SUCCESS) {
        LogCuda(r);
        copied = false;
    }

    // The offset uses the even surface height, not the output height: with 1079 output rows the
    // chroma begins at row 1080. The pitch is widened first so that the product is formed in 64
    // bits.
    m.srcDevice = dpSrcFrame + static_cast<unsigned long long>(nSrcPitch) * m_surfaceHeight;
    m.dstHost = m_chromaStaging.buffer;
    m.dstPitch = s * 2 * cw;
    m.WidthInBytes = m.dstPitch;
    m.Height = ch;
    r = m_cudaApi.cuMemcpy2DAsync_v2(&m, nullptr);
    if (r != CUDA_SUCCESS) {
        LogCuda(r);
        copied = false;
    }

    // The copies are only queued, so the host data is not ready before this returns. It also runs
    // when one copy failed, because the other may still be writing to its buffer.
    r = m_cudaApi.cuStreamSynchronize(nullptr);
    if (r != CUDA_SUCCESS) {
        LogCuda(r);
        copied = false;
    }
    PopContext(pushed);

    if (!copied) {
        // The host buffer may hold anything: the picture is dropped and the
        // decode call fails, the parse goes on with the next picture.
        const std::string text = "Picture " + std::to_string(order) + " not delivered: its copy to host memory failed";
        LogError(text.c_str(), CUDA_ERROR_UNKNOWN);
        m_pictureLost = true;
        UnmapFrame(dpSrcFrame);
        return 1;
    }

    // U follows the luma and V follows U, as PictureBytes counts them. For 1920x1080 with 1-byte
    // samples, U begins at 2073600 and V at 2592000.
    uint8_t* u = buffer + s * w * h;
    if (s == 1) {
        HwSplitChroma(u, cw, u + cw * ch, cw, m_chromaStaging.buffer, static_cast<ptrdiff_t>(2 * cw), cw, ch);
    } else {
        // 16-bit samples: pitches and counts in samples.
        auto* u16 = reinterpret_cast<uint16_t*>(u);
        HwSplitChroma16(u16, cw, u16 + cw * ch, cw, reinterpret_cast<const uint16_t*>(m_chromaStaging.buffer),
                        static_cast<ptrdiff_t>(2 * cw), cw, ch);
    }

    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        // Counted only now that all three planes are written, so Decode hands out finished
        // pictures only.
        ++m_framesThisCall;
    }
    // The slot for this picture already exists, so m_frames.size() is at least the new count and
    // the index below is in range.
    if (m_timestamps.size() < static_cast<size_t>(m_framesThisCall)) m_timestamps.resize(m_frames.size());
    m_timestamps[static_cast<size_t>(m_framesThisCall) - 1] = pDispInfo->timestamp;

    // A failed unmap stops the parse, but the picture has been counted and is still returned by
    // Decode.
    return UnmapFrame(dpSrcFrame) ? 1 : 0;
}

// ---- teardown

void CuvidDecoderCore::Teardown() {
    if (!m_cuContext) return;
    if (m_hParser) {
        m_eDecoderApi.cuvidDestroyVideoParser(m_hParser);
        m_hParser = nullptr;
    }
    if (m_hDecoder) {
        // Taken only after the parser is gone; it keeps the decoder from being destroyed while a
        // Decode call is inside the parser section.
        std::lock_guard<std::mutex> lock(m_parserMutex);
        DestroyDecoder();
    }
    std::lock_guard<std::mutex> lock(m_frameMutex);
    for (FrameBuffer& entry : m_frames) {
        platform::deallocate(entry.buffer);
        entry = FrameBuffer();
    }
    m_frames.clear();
    m_returnedFrames.clear();
    platform::deallocate(m_chromaStaging.buffer);
    m_chromaStaging = FrameBuffer();
    // A decoder that could not be destroyed may still use its lock: the lock
    // is left to it rather than destroyed under it.
    if (m_ctxLock && !m_decoderLeftAlive) {
        m_eDecoderApi.cuvidCtxLockDestroy(m_ctxLock);
        m_ctxLock = nullptr;
    }
    // Makes a second Teardown, such as the one from the destructor, return at once.
    m_cuContext = nullptr;
}

}  // namespace nvdec
