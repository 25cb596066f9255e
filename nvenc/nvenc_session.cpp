/*
 * Runs an NVENC encoder on a CUDA context, with the bookkeeping in a base class and the library,
 * context and session handling in the version class on top of it. init() comes first; the session
 * steps then open an encoder, fill its parameters, initialize it and create buffer pairs. A raw
 * frame is copied into a pair's input buffer, and the pair's bitstream is later read into a record
 * that waits in m_outputs for getEncodedFrame(). Teardown runs in the order buffers, session,
 * function list, library, CUDA context. A non-null m_hEncoder marks an open session.
 */
#include "nvenc/nvenc_session.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "hw_log.h"
#include "hw_plane_copy.h"
#include "nvenc/nvenc_bitstream.h"
#include "nvenc/nvenc_codec_rules.h"
#include "platform/platform.h"

const char* const kEncodeLibName = "nvEncodeAPI64.dll";

// The code is used directly as an index, so the order of the texts must follow the numeric error
// codes. Code 2 gives "encode queue full!"; with nine entries, -1 and 9 both fall outside the
// table and give entry 0.
const char* HwNvEncErrorText(int32_t code) {
    static const char* const kTexts[] = {
        "no error",
        "initialize NVidia video encoder failed!",
        "encode queue full!",
        "encode failed!",
        "no more encoded frame!",
        "load library failed",
        "create session failed",
        "encode buffer pool empty!",
        "initialize buffer pool failed!",
    };
    if (code < 0 || code >= static_cast<int32_t>(sizeof(kTexts) / sizeof(kTexts[0]))) return kTexts[0];
    return kTexts[code];
}

// ---------------------------------------------------------------------------
// Base
// ---------------------------------------------------------------------------

namespace {

// One driver call that ends an object. A refusal is logged and the call tried
// once more, so that a passing failure leaves nothing behind in the driver;
// the answer is whether the first call succeeded.
template <class Call>
bool destroyOrRetry(const char* name, Call call) {
    const NVENCSTATUS status = call();
    if (status == NV_ENC_SUCCESS) return true;
    HwLog(4, "%s failed (status %d); tried once more\n", name, static_cast<int>(status));
    call();
    return false;
}

}  // namespace

// The plain C records and arrays are zeroed by hand because they have no constructors of their
// own. The init() of the pool here is matched by destroy() in the destructor.
HwVideoEncoder_nvidia_base_private::HwVideoEncoder_nvidia_base_private() {
    std::memset(&m_config, 0, sizeof(m_config));
    std::memset(m_sps, 0, sizeof(m_sps));
    std::memset(m_pps, 0, sizeof(m_pps));
    std::memset(m_vps, 0, sizeof(m_vps));
    std::memset(&m_encodeGuid, 0, sizeof(m_encodeGuid));
    m_outputPool.init();
}

HwVideoEncoder_nvidia_base_private::~HwVideoEncoder_nvidia_base_private() {
    // Records never handed out still own their buffers (releaseResources frees
    // them normally; this covers a session destroyed without it).
    for (HwEncodedOutputFrame& record : m_outputs) HwOutputBufferPool::freeHeld(record.data, "HwVideoEncoder_nvidia_base_private::~HwVideoEncoder_nvidia_base_private");
    m_outputs.clear();
    m_outputPool.destroy();
}

// A null pointer keeps the configuration set before. The copy is seen at once by readBitstream,
// which looks at lengthPrefixed for each picture, while sizes and rates reach the driver when a
// session step next reads m_config.
void HwVideoEncoder_nvidia_base_private::setConfig(const HwVideoEncoderConfig* config) {
    if (!config) {
        HwLog(4, "setConfig: null configuration ignored\n");
        return;
    }
    std::memcpy(&m_config, config, sizeof(m_config));
}

// Copies one stored parameter set and answers the number of bytes written, with 0 for a set not
// captured yet or a null buffer. No buffer size is passed in, so the caller must provide room for
// the whole area. The stored size is cut to that area: with an area of 256, a size of 300 would
// copy 256 bytes.
static uint32_t copyParameterSet(unsigned char* out, const uint8_t* stored, uint32_t size, uint32_t area) {
    if (size > area) size = area;
    if (size == 0) return 0;
    if (!out) {
        HwLog(4, "parameter set requested into a null buffer\n");
        return 0;
    }
    std::memcpy(out, stored, size);
    return size;
}

uint32_t HwVideoEncoder_nvidia_base_private::getVps(unsigned char* out) {
    return copyParameterSet(out, m_vps, m_vpsSize, nvenc::kVpsArea);
}
uint32_t HwVideoEncoder_nvidia_base_private::getSps(unsigned char* out) {
    return copyParameterSet(out, m_sps, m_spsSize, nvenc::kSpsArea);
}
uint32_t HwVideoEncoder_nvidia_base_private::getPps(unsigned char* out) {
    return copyParameterSet(out, m_pps, m_ppsSize, nvenc::kPpsArea);
}

bool HwVideoEncoder_nvidia_base_private::init() {
    // A session that is already bound keeps its libraries and its context: a
    // second context would replace the first one in m_cuContext and never be
    // destroyed, and a second count would keep the facade's destructor from
    // releasing the session.
    if (m_nvencApi && m_cuContext) {
        m_lastError = HW_NVENC_NO_ERROR;
        return true;
    }
    if (!loadEncodeLibrary()) {
        const bool missing = m_encodeLibraryMissing;
        releaseResources();
        // Set after releaseResources(), because reset() inside it clears m_lastError. The flag
        // separates a library that could not be loaded from one that loaded but gave no usable
        // function list.
        m_lastError = missing ? HW_NVENC_LOAD_LIBRARY_FAILED : HW_NVENC_INIT_FAILED;
        return false;
    }
    ++m_initCount;
    bool opened = false;
    // An exception while the context is opened is turned into a plain failure, so it takes the
    // same cleanup path and init() reports it through its result and m_lastError.
    try {
        opened = openCudaContext();
    } catch (...) {
        opened = false;
    }
    if (!opened) {
        releaseResources();
        m_lastError = HW_NVENC_CREATE_SESSION_FAILED;
        return false;
    }
    m_lastError = HW_NVENC_NO_ERROR;
    return true;
}

// Ends the session but keeps the library and the CUDA context, so a new session can be opened
// without another init(). Pairs live in three places, the pending list, the waiting list and the
// free lists, and all three are emptied while m_hEncoder is still valid, since the driver calls
// that destroy buffers need the handle. The result is false when the driver refused the first
// attempt to end the session.
bool HwVideoEncoder_nvidia_base_private::reset() {
    m_needHeaders = false;
    std::memset(m_sps, 0, sizeof(m_sps));
    std::memset(m_pps, 0, sizeof(m_pps));
    std::memset(m_vps, 0, sizeof(m_vps));
    m_spsSize = m_ppsSize = m_vpsSize = 0;
    if (!m_outputs.empty())
        HwLog(4, "%u encoded pictures the host did not take are discarded\n", static_cast<unsigned>(m_outputs.size()));
    while (!m_outputs.empty()) {
        HwEncodedOutputFrame& record = m_outputs.front();
        // The queue still owns these bytes, since getEncodedFrame() passes ownership on when it
        // removes a record. They are freed here because the host will not see the record again.
        HwOutputBufferPool::freeHeld(record.data, "HwVideoEncoder_nvidia_base_private::reset");
        record.data = nullptr;
        record.size = 0;
        m_outputs.pop_front();
    }
    // Pairs still inside the encoder are destroyed here, before the session
    // that owns them; otherwise they would outlive it.
    for (const BufferPair& pair : m_pending) destroyBufferPair(pair);
    m_pending.clear();
    for (const BufferPair& pair : m_waiting) destroyBufferPair(pair);
    m_waiting.clear();
    destroyBuffers();
    m_history.clear();
    m_lastError = HW_NVENC_NO_ERROR;
    bool destroyed = true;
    if (m_hEncoder) {
        if (m_nvencApi && m_nvencApi->nvEncDestroyEncoder) destroyed = destroyEncoderSession(m_hEncoder);
        // The handle is dropped even after a refusal, so a later reset() does not end the same
        // session twice.
        m_hEncoder = nullptr;
    }
    return destroyed;
}

// False means that the first call was refused, even if the second one succeeded. reset() and
// releaseResources() pass this answer up to their callers.
bool HwVideoEncoder_nvidia_base_private::destroyEncoderSession(void* encoder) {
    return destroyOrRetry("nvEncDestroyEncoder", [&] { return m_nvencApi->nvEncDestroyEncoder(encoder); });
}

// Hands the oldest finished record to the host. The empty queue is tested before the pointer, so a
// null record with pictures waiting leaves both the queue and m_lastError as they were.
bool HwVideoEncoder_nvidia_base_private::getEncodedFrame(HwEncodedOutputFrame* out) {
    if (m_outputs.empty()) {
        m_lastError = HW_NVENC_NO_MORE_FRAMES;
        return false;
    }
    if (!out) {
        HwLog(4, "getEncodedFrame: null output record\n");
        return false;
    }
    // The copy includes the data pointer, not the bytes behind it. Removing the record right after
    // leaves the host's copy as the one holder of the buffer, until it comes back through
    // releaseOutputBuffer().
    std::memcpy(out, &m_outputs.front(), sizeof(*out));
    m_outputs.pop_front();
    HwOutputBufferPool::handOut(*out);
    m_lastError = HW_NVENC_NO_ERROR;
    return true;
}

// Reading the error also clears it, so a second call in a row answers "no error". A caller that
// needs the text twice must keep the pointer, which refers to static storage.
const char* HwVideoEncoder_nvidia_base_private::getLastError() {
    const int32_t code = m_lastError;
    m_lastError = HW_NVENC_NO_ERROR;
    return HwNvEncErrorText(code);
}

// Takes back a buffer that getEncodedFrame() handed out. The record itself stays with the caller
// and still holds the old pointer, which must not be used or returned again afterwards.
void HwVideoEncoder_nvidia_base_private::releaseOutputBuffer(const HwEncodedOutputFrame* frame) {
    if (!frame) return;
    m_outputPool.recycle(HwOutputBuffer{frame->size, frame->data});
}

bool HwVideoEncoder_nvidia_base_private::reservedQuery() { return false; }

// Asks the driver for one capability of the codec in m_encodeGuid. When the function list, the
// entry, the session or the value pointer is absent it answers false and writes nothing.
bool HwVideoEncoder_nvidia_base_private::queryEncodeCaps(int32_t capsToQuery, int32_t* value) {
    if (!m_nvencApi || !m_nvencApi->nvEncGetEncodeCaps || !value) return false;
    // Without an open session there is no encoder to ask; the value stays.
    if (!m_hEncoder) return false;
    NV_ENC_CAPS_PARAM param;
    std::memset(&param, 0, sizeof(param));
    param.version = nvenc::kStructVersion;
    param.capsToQuery = static_cast<NV_ENC_CAPS>(capsToQuery);
    // The answer starts from the caller's value and is written back whatever the status. If the
    // driver fails without touching it, the caller keeps what it had, which dumpCaps() relies on.
    int answer = *value;
    const NVENCSTATUS status = m_nvencApi->nvEncGetEncodeCaps(m_hEncoder, m_encodeGuid, &param, &answer);
    *value = answer;
    return status == NV_ENC_SUCCESS;
}

// The buffers freed last are taken first: in steady state one pair serves
// frame after frame and its input stays in cache for the next copy.
NV_ENC_INPUT_PTR HwVideoEncoder_nvidia_base_private::popFreeInput() {
    // The list must not be empty, as back() on an empty vector is undefined; callers check first.
    NV_ENC_INPUT_PTR input = m_freeInputs.back();
    m_freeInputs.pop_back();
    return input;
}

NV_ENC_OUTPUT_PTR HwVideoEncoder_nvidia_base_private::popFreeBitstream() {
    NV_ENC_OUTPUT_PTR bitstream = m_freeBitstreams.back();
    m_freeBitstreams.pop_back();
    return bitstream;
}

// Both halves go to the end of their lists together. As long as they are also taken together, the
// last pair returned comes out again as the same pair.
void HwVideoEncoder_nvidia_base_private::pushFreePair(const BufferPair& pair) {
    m_freeInputs.push_back(pair.input);
    m_freeBitstreams.push_back(pair.bitstream);
}

// Creates one NV12 input buffer in the open session and records its size under the driver's
// pointer. copyRawFrame() depends on that record for its bounds check and for finding the chroma
// plane, so a buffer that is not in m_inputSizes cannot be filled.
bool HwVideoEncoder_nvidia_base_private::createInputBuffer(int width, int height, NV_ENC_INPUT_PTR* out,
                                                           NVENCSTATUS* status) {
    // Preset so that the early return below also leaves a meaningful status for the caller to
    // print.
    if (status) *status = NV_ENC_ERR_INVALID_CALL;
    if (!out || !m_nvencApi || !m_nvencApi->nvEncCreateInputBuffer) return false;
    NV_ENC_CREATE_INPUT_BUFFER params;
    std::memset(&params, 0, sizeof(params));
    params.version = nvenc::kStructVersion;
    params.width = static_cast<uint32_t>(width);
    params.height = static_cast<uint32_t>(height);
    params.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
    params.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
    const NVENCSTATUS result = m_nvencApi->nvEncCreateInputBuffer(m_hEncoder, &params);
    if (status) *status = result;
    if (result != NV_ENC_SUCCESS) return false;
    if (!params.inputBuffer) {
        // Success without a buffer: nothing to record, use or destroy.
        HwLog(4, "nvEncCreateInputBuffer answered success without a buffer\n");
        if (status) *status = NV_ENC_ERR_INVALID_PTR;
        return false;
    }
    *out = params.inputBuffer;
    // The last field is unlockOwed: a new buffer starts with no unlock outstanding.
    m_inputSizes[params.inputBuffer] = InputSize{width, height, false};
    return true;
}

// The counterpart of createInputBuffer() for output. The recorded size is the limit
// readBitstream() checks the driver's reported size against before it reads any byte.
bool HwVideoEncoder_nvidia_base_private::createBitstreamBuffer(uint32_t size, NV_ENC_OUTPUT_PTR* out,
                                                               NVENCSTATUS* status) {
    if (status) *status = NV_ENC_ERR_INVALID_CALL;
    if (!out || !m_nvencApi || !m_nvencApi->nvEncCreateBitstreamBuffer) return false;
    NV_ENC_CREATE_BITSTREAM_BUFFER params;
    std::memset(&params, 0, sizeof(params));
    params.version = nvenc::kStructVersion;
    params.size = size;
    params.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
    const NVENCSTATUS result = m_nvencApi->nvEncCreateBitstreamBuffer(m_hEncoder, &params);
    if (status) *status = result;
    if (result != NV_ENC_SUCCESS) return false;
    if (!params.bitstreamBuffer) {
        HwLog(4, "nvEncCreateBitstreamBuffer answered success without a buffer\n");
        if (status) *status = NV_ENC_ERR_INVALID_PTR;
        return false;
    }
    *out = params.bitstreamBuffer;
    m_bitstreamSizes[params.bitstreamBuffer] = BitstreamSize{size, false};
    return true;
}

// Unlocks the buffer and notes in its size record whether that worked. A failure becomes a debt
// that settleInputLock() tries to pay before the buffer is next filled or destroyed; a success
// clears an older debt.
bool HwVideoEncoder_nvidia_base_private::unlockInputOrOwe(NV_ENC_INPUT_PTR input) {
    const NVENCSTATUS status = unlockInputBuffer(input);
    auto it = m_inputSizes.find(input);
    if (it != m_inputSizes.end()) it->second.unlockOwed = status != NV_ENC_SUCCESS;
    if (status == NV_ENC_SUCCESS) return true;
    HwLog(4, "nvEncUnlockInputBuffer failed (status %d); the unlock is tried again\n", static_cast<int>(status));
    return false;
}

// Same scheme as for inputs, kept in m_bitstreamSizes. readBitstream() can ignore the answer
// because it has copied the data by then, and the debt is tried again before the buffer is
// destroyed.
bool HwVideoEncoder_nvidia_base_private::unlockBitstreamOrOwe(NV_ENC_OUTPUT_PTR bitstream) {
    const NVENCSTATUS status = unlockBitstream(bitstream);
    auto it = m_bitstreamSizes.find(bitstream);
    if (it != m_bitstreamSizes.end()) it->second.unlockOwed = status != NV_ENC_SUCCESS;
    if (status == NV_ENC_SUCCESS) return true;
    HwLog(4, "nvEncUnlockBitstream failed (status %d); the unlock is tried again\n", static_cast<int>(status));
    return false;
}

// True means nothing is owed, which includes a buffer without a size record. Otherwise the unlock
// is attempted again and its result decides.
bool HwVideoEncoder_nvidia_base_private::settleInputLock(NV_ENC_INPUT_PTR input) {
    auto it = m_inputSizes.find(input);
    if (it == m_inputSizes.end() || !it->second.unlockOwed) return true;
    return unlockInputOrOwe(input);
}

bool HwVideoEncoder_nvidia_base_private::settleBitstreamLock(NV_ENC_OUTPUT_PTR bitstream) {
    auto it = m_bitstreamSizes.find(bitstream);
    if (it == m_bitstreamSizes.end() || !it->second.unlockOwed) return true;
    return unlockBitstreamOrOwe(bitstream);
}

// The order matters: an owed unlock is tried while the buffer still exists, then the buffer is
// destroyed, then its record is erased. The record goes even if the driver refuses, so that a
// later buffer given the same pointer does not inherit an old size or debt.
void HwVideoEncoder_nvidia_base_private::destroyInputBuffer(NV_ENC_INPUT_PTR input) {
    if (!input) return;
    settleInputLock(input);
    if (m_nvencApi && m_nvencApi->nvEncDestroyInputBuffer)
        destroyOrRetry("nvEncDestroyInputBuffer", [&] { return m_nvencApi->nvEncDestroyInputBuffer(m_hEncoder, input); });
    m_inputSizes.erase(input);
}

void HwVideoEncoder_nvidia_base_private::destroyBitstreamBuffer(NV_ENC_OUTPUT_PTR bitstream) {
    if (!bitstream) return;
    settleBitstreamLock(bitstream);
    if (m_nvencApi && m_nvencApi->nvEncDestroyBitstreamBuffer)
        destroyOrRetry("nvEncDestroyBitstreamBuffer",
                       [&] { return m_nvencApi->nvEncDestroyBitstreamBuffer(m_hEncoder, bitstream); });
    m_bitstreamSizes.erase(bitstream);
}

void HwVideoEncoder_nvidia_base_private::destroyBufferPair(const BufferPair& pair) {
    destroyInputBuffer(pair.input);
    destroyBitstreamBuffer(pair.bitstream);
}

// Looks up the size the buffer was created with; false means the buffer is unknown. Either output
// may be null if the caller does not need it.
bool HwVideoEncoder_nvidia_base_private::inputBufferSize(NV_ENC_INPUT_PTR input, int* width, int* height) const {
    auto it = m_inputSizes.find(input);
    if (it == m_inputSizes.end()) return false;
    if (width) *width = it->second.width;
    if (height) *height = it->second.height;
    return true;
}

bool HwVideoEncoder_nvidia_base_private::bitstreamBufferSize(NV_ENC_OUTPUT_PTR bitstream, uint32_t* size) const {
    auto it = m_bitstreamSizes.find(bitstream);
    if (it == m_bitstreamSizes.end()) return false;
    if (size) *size = it->second.size;
    return true;
}

// ---------------------------------------------------------------------------
// Raw-frame copy and bitstream read-out
// ---------------------------------------------------------------------------

bool HwVideoEncoder_nvidia_base_private::copyRawFrame(const HwRawFrame* frame, NV_ENC_INPUT_PTR input) {
    if (!frame) {
        HwLog(4, "copyRawFrame: null frame\n");
        return false;
    }
    // I420 has separate U and V planes that must be interleaved, while NV12 already has the layout
    // of the input buffer and is copied row by row. Other formats are refused before anything is
    // locked.
    const bool i420 = frame->fourcc == HW_FOURCC_I420;
    if (!i420 && frame->fourcc != HW_FOURCC_NV12) return false;

    const int width = frame->width;
    const int height = frame->height;
    if (width <= 0 || height <= 0) {
        HwLog(4, "copyRawFrame: frame size %dx%d refused\n", width, height);
        return false;
    }
    int bufferWidth = 0;
    int bufferHeight = 0;
    if (!inputBufferSize(input, &bufferWidth, &bufferHeight)) {
        HwLog(4, "copyRawFrame: unknown input buffer\n");
        return false;
    }
    // A buffer whose last unlock failed may still be locked in the driver, so that debt has to be
    // settled before it is locked again below.
    if (!settleInputLock(input)) return false;
    if (width > bufferWidth || height > bufferHeight) {
        HwLog(4, "copyRawFrame: frame %dx%d does not fit the input buffer %dx%d\n", width, height, bufferWidth,
              bufferHeight);
        return false;
    }
    const bool needChroma = height >= 2;  // a single row has no chroma row
    if (!frame->planes[0] || (needChroma && !frame->planes[1]) || (needChroma && i420 && !frame->planes[2])) {
        HwLog(4, "copyRawFrame: null plane\n");
        return false;
    }
    // Negative strides are refused because they are converted to size_t below, where -1 would
    // become a huge positive distance between rows.
    if (frame->strides[0] < 0 || frame->strides[1] < 0 || (i420 && frame->strides[2] < 0)) {
        HwLog(4, "copyRawFrame: negative stride refused\n");
        return false;
    }
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    // Strides of 0 mean rows packed at the frame width (I420 chroma: half the
    // luma stride). A stride the host gives that is shorter than its plane's
    // row would read past the host's plane.
    const size_t lumaStride = frame->strides[0] ? static_cast<size_t>(frame->strides[0]) : w;
    // I420 chroma width is rounded up: a frame 5 pixels wide has 3 samples in each U and V row,
    // where plain halving would lose the last one.
    const size_t chromaRow = i420 ? (w + 1) / 2 : w;
    size_t chromaStrides[2] = {0, 0};
    bool chromaShort = false;
    for (int plane = 0; plane < (i420 ? 2 : 1); ++plane) {
        const int given = frame->strides[1 + plane];
        chromaStrides[plane] = given ? static_cast<size_t>(given) : (i420 ? lumaStride / 2 : w);
        // Only strides the host gave are measured against the row, and only if the frame has
        // chroma rows to read. For I420 at width 1920 a row is 960 bytes, so a given chroma stride
        // of 950 is refused.
        if (given && needChroma && chromaStrides[plane] < chromaRow) chromaShort = true;
    }
    if (lumaStride < w || chromaShort) {
        HwLog(4, "copyRawFrame: stride below the row width refused (strides %d, %d, %d for width %d)\n",
              frame->strides[0], frame->strides[1], frame->strides[2], width);
        return false;
    }

    uint32_t lockedPitch = 0;
    // Everything that can be checked without the driver has been checked by now, so the refusals
    // above need no unlock. From here on each return with a locked buffer goes through
    // unlockInputOrOwe().
    uint8_t* dst = static_cast<uint8_t*>(lockInputBuffer(input, &lockedPitch));
    if (!dst) return false;
    // A pitch of 0 means rows packed at the frame width.
    const size_t pitch = lockedPitch ? lockedPitch : static_cast<size_t>(width);
    if (pitch < static_cast<size_t>(width)) {
        HwLog(4, "copyRawFrame: pitch %u below the frame width %d\n", lockedPitch, width);
        unlockInputOrOwe(input);
        return false;
    }
    // The chroma plane starts where the buffer's own layout puts it, after the
    // luma rows of the height it was created with, also for a smaller frame.
    uint8_t* dstChroma = dst + static_cast<size_t>(bufferHeight) * pitch;

    const uint8_t* srcY = frame->planes[0];
    // Copies just the w bytes of each row that belong to the picture, stepping by the two strides.
    // For a frame smaller than the buffer, the rest of the buffer is not written.
    HwCopyPlane(dst, pitch, srcY, static_cast<ptrdiff_t>(lumaStride), w, h);

    if (i420) {
        // The interleaved row is cut at the pitch so an odd width never
        // writes past the row.
        const size_t evenWidth = (w + 1) & ~static_cast<size_t>(1);
        const size_t rowBytes = evenWidth < pitch ? evenWidth : pitch;
        // Chroma goes to the place set by the buffer height: a 720-row frame in a 1080-row buffer
        // with pitch 2048 starts its chroma at byte 2211840 and writes 360 rows. With a height of
        // 1 the row count is 0, which is why null chroma planes were accepted above.
        HwInterleaveChroma(dstChroma, pitch, frame->planes[1], static_cast<ptrdiff_t>(chromaStrides[0]),
                           frame->planes[2], static_cast<ptrdiff_t>(chromaStrides[1]), chromaRow, h / 2, rowBytes);
    } else if (height >= 2) {
        const uint8_t* srcUV = frame->planes[1];
        HwCopyPlane(dstChroma, pitch, srcUV, static_cast<ptrdiff_t>(chromaStrides[0]), w, h / 2);
    }
    // A buffer the driver still holds locked cannot be encoded.
    return unlockInputOrOwe(input);
}

// Locks a finished bitstream, checks it, copies it into a pool buffer and unlocks it again. The
// frame type and the parameter sets are taken from the driver's bytes, before any rewrite to
// length prefixes. On success the record holds the pool buffer; false means it has no data to
// queue.
bool HwVideoEncoder_nvidia_base_private::readBitstream(HwEncodedOutputFrame* record, NV_ENC_OUTPUT_PTR bitstream) {
    if (!record) return false;
    uint32_t size = 0;
    uint32_t pts = 0;
    uint32_t avgQp = 0;
    uint32_t frameIdx = 0;
    int32_t pictureType = 255;
    const uint8_t* data =
        static_cast<const uint8_t*>(lockBitstream(bitstream, &size, &pts, &avgQp, &frameIdx, &pictureType));
    // Written before the test below, so the record has a QP value even when no data came back. It
    // is 0 if the lock failed.
    record->avgQp = static_cast<int32_t>(avgQp);
    if (!data) return false;

    // The driver's size is checked against the buffer it wrote into.
    uint32_t capacity = 0;
    if (!bitstreamBufferSize(bitstream, &capacity) || size > capacity) {
        HwLog(4, "readBitstream: bitstream size %u exceeds its buffer (%u bytes)\n", size, capacity);
        // The bytes cannot be used, but the lock was granted, so it still has to be given back.
        unlockBitstreamOrOwe(bitstream);
        return false;
    }

    parseFrameType(data, size, &record->frameType, &record->nalRefIdc, &record->nalType, pictureType);
    // Parameter sets are captured from one bitstream after they were asked for. The flag is
    // cleared first, so later pictures skip this step until something sets it again.
    if (m_needHeaders) {
        m_needHeaders = false;
        captureParameterSets(data, size);
    }

    // The sum is made in 64 bits because a 32-bit one could wrap to a small number and lead to a
    // buffer shorter than the data. A sum beyond 32 bits skips the pool, leaves data null and ends
    // in a false result.
    const uint64_t room = static_cast<uint64_t>(size) + nvenc::kOutputMargin;
    HwOutputBuffer buffer{0, nullptr};
    if (room <= 0xFFFFFFFFu) buffer = m_outputPool.acquire(static_cast<uint32_t>(room));
    record->data = buffer.data;
    if (buffer.data) {
        if (m_config.lengthPrefixed != 0) {
            // Every pool buffer holds at least the pool's buffer size, often
            // far more than the requested room: the rewrite may use all of it.
            const size_t capacity = static_cast<size_t>(room > m_outputPool.bufferSize ? room : m_outputPool.bufferSize);
            // The length can change in the rewrite, so the record takes the returned count instead
            // of the driver's size.
            const int32_t written =
                nvenc::toLengthPrefixed(buffer.data, capacity, data, static_cast<int32_t>(size));
            if (written == nvenc::kLengthPrefixedOverflow) {
                HwLog(4, "readBitstream: length-prefixed access unit does not fit %llu bytes\n",
                      static_cast<unsigned long long>(capacity));
                // The buffer goes back to the pool and the record forgets it, so there is one
                // owner and the final test reports failure. The code still runs on to the unlock
                // below.
                m_outputPool.recycle(buffer);
                record->data = nullptr;
            } else {
                record->size = static_cast<uint32_t>(written);
            }
        } else {
            std::memcpy(buffer.data, data, size);
            record->size = size;
        }
    }
    record->frameIndex = static_cast<int32_t>(frameIdx);
    record->pts = pts;
    // The record holds its own copy: a failed unlock is owed, not a loss.
    unlockBitstreamOrOwe(bitstream);
    return record->data != nullptr;
}

// ---------------------------------------------------------------------------
// Version class
// ---------------------------------------------------------------------------

namespace nvenc {

// Answers the name of the first entry in the table below that the driver left null, or nullptr if
// they are all set. The macro makes both the text and the null test from one identifier, so the
// logged name cannot differ from the entry tested.
const char* missingFunctionListEntry(const NV_ENCODE_API_FUNCTION_LIST& list) {
#define HW_NVENC_ENTRY(name) {#name, list.name != nullptr}
    const struct {
        const char* name;
        bool present;
    } entries[] = {
        HW_NVENC_ENTRY(nvEncOpenEncodeSessionEx),   HW_NVENC_ENTRY(nvEncGetEncodeCaps),
        HW_NVENC_ENTRY(nvEncGetEncodePresetConfig), HW_NVENC_ENTRY(nvEncInitializeEncoder),
        HW_NVENC_ENTRY(nvEncReconfigureEncoder),    HW_NVENC_ENTRY(nvEncCreateInputBuffer),
        HW_NVENC_ENTRY(nvEncCreateBitstreamBuffer), HW_NVENC_ENTRY(nvEncLockInputBuffer),
        HW_NVENC_ENTRY(nvEncUnlockInputBuffer),     HW_NVENC_ENTRY(nvEncEncodePicture),
        HW_NVENC_ENTRY(nvEncLockBitstream),         HW_NVENC_ENTRY(nvEncUnlockBitstream),
        HW_NVENC_ENTRY(nvEncRegisterAsyncEvent),    HW_NVENC_ENTRY(nvEncUnregisterAsyncEvent),
        HW_NVENC_ENTRY(nvEncInvalidateRefFrames),   HW_NVENC_ENTRY(nvEncDestroyInputBuffer),
        HW_NVENC_ENTRY(nvEncDestroyBitstreamBuffer), HW_NVENC_ENTRY(nvEncDestroyEncoder),
    };
#undef HW_NVENC_ENTRY
    for (const auto& entry : entries)
        if (!entry.present) return entry.name;
    return nullptr;
}

// The encoder configuration is allocated once here, reused by each session and freed in the
// destructor. m_encodeConfig can therefore be written without a null check for the whole life of
// the object.
HwVideoEncoder_nvidia_version_private::HwVideoEncoder_nvidia_version_private() {
    std::memset(&m_openParams, 0, sizeof(m_openParams));
    std::memset(&m_initParams, 0, sizeof(m_initParams));
    m_initParams.version = kInitParamsVersion;
    // Zeroed rather than left unwritten: a preset fetch that fails keeps this.
    m_encodeConfig = static_cast<NV_ENC_CONFIG*>(std::calloc(1, sizeof(NV_ENC_CONFIG)));
    // The destructor of this class does not run after a throw from its constructor, but the base
    // destructor does, so the output pool is still cleaned up.
    if (!m_encodeConfig) throw std::bad_alloc();
}

HwVideoEncoder_nvidia_version_private::~HwVideoEncoder_nvidia_version_private() {
    std::free(m_encodeConfig);
    m_encodeConfig = nullptr;
}

// Loads the driver library, fills the function list through its one exported entry and checks the
// list before use. On failure it leaves whatever it had set up in place; init() calls
// releaseResources() to remove it.
bool HwVideoEncoder_nvidia_version_private::loadEncodeLibrary() {
    // An existing list counts as loaded. This holds because init() drops the list after a failure,
    // so a half-filled one is not found here on the next attempt.
    if (m_nvencApi) return true;
    // Raised again just for a library that cannot be loaded. init() reads it to tell that case
    // from a missing export or a refused instance call.
    m_encodeLibraryMissing = false;
    if (!m_hEncodeLib.load(kEncodeLibName)) {
        m_encodeLibraryMissing = true;
        m_lastError = HW_NVENC_LOAD_LIBRARY_FAILED;
        platform::printStdout("LoadLibrary(kEncodeLibName) failed!\n");
        return false;
    }
    // Called under the fault guard, as every entry of the list it fills: a
    // fault inside the driver answers a failure status here.
    const HwVendorEntry<PNVENCODEAPICREATEINSTANCE> createInstance(
        "NvEncodeAPICreateInstance",
        reinterpret_cast<PNVENCODEAPICREATEINSTANCE>(m_hEncodeLib.symbol("NvEncodeAPICreateInstance")));
    if (!createInstance) {
        platform::printStdout("get nvEncodeAPICreateInstance address failed!\n");
        return false;
    }
    m_nvencApi.reset(new NvencFunctionList());
    // The version must be in place before the call, since the driver checks it to decide which
    // structure layout it has been given.
    m_nvencApi->driverList.version = kFunctionListVersion;
    if (createInstance(&m_nvencApi->driverList) != NV_ENC_SUCCESS) {
        platform::printStdout("call nvEncodeAPICreateInstance failed!\n");
        return false;
    }
    // The codecs call these entries without looking; a list that lacks one
    // is refused like a failed instance call rather than crashing later.
    const char* missing = missingFunctionListEntry(m_nvencApi->driverList);
    if (missing) {
        HwLog(4, "NvEncodeAPICreateInstance left %s unset\n", missing);
        platform::printStdout("call nvEncodeAPICreateInstance failed!\n");
        return false;
    }
    // Done last, once the driver's entries are known to be present, because these are what the
    // rest of the class calls through m_nvencApi.
    m_nvencApi->bind();
    return true;
}

// Creates the CUDA context and prepares m_openParams, which openEncodeSession() later passes to
// the driver. No encoder is opened here. After a failure past the creation, m_cuContext keeps the
// context so that releaseResources(), called by init(), can destroy it.
bool HwVideoEncoder_nvidia_version_private::openCudaContext() {
    std::memset(&m_openParams, 0, sizeof(m_openParams));
    m_openParams.version = kStructVersion;
    m_openParams.apiVersion = kApiVersion;
    if (!encCuda.init()) {
        HwLog(4, "cuda init failed!\n");
        encCuda.unload();
        return false;
    }
    CUresult result = encCuda.cudaContextCreate(&m_cuContext, 0, encCuda.getDevice(0));
    if (result != CUDA_SUCCESS) {
        printCallFailure("encCuda.cudaContextCreate(&m_cuContext, 0, encCuda.getDevice(0))", result);
        return false;
    }
    CUcontext cuContextCurr = nullptr;
    // Creating a context also makes it current on the calling thread. It is popped again so that
    // the host's thread does not keep running with this context; the encoder gets it through the
    // device field instead.
    result = encCuda.cudaContextPopCurrent(&cuContextCurr);
    if (result != CUDA_SUCCESS) {
        printCallFailure("encCuda.cudaContextPopCurrent(&cuContextCurr)", result);
        return false;
    }
    if (!m_cuContext) return false;
    m_openParams.device = m_cuContext;
    m_openParams.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    return true;
}

// Undoes init() and any session. reset() goes first because it needs both the function list and
// the loaded library to destroy buffers and the encoder. The list goes before the library its
// pointers lead into, and the context goes after the session that used it.
bool HwVideoEncoder_nvidia_version_private::releaseResources() {
    // A session the driver would not end is reported, after the rest is freed.
    const bool ended = reset();
    m_hEncoder = nullptr;
    m_nvencApi.reset();
    m_hEncodeLib.reset();
    if (m_cuContext) {
        const CUresult result = encCuda.cudaContextDestroy ? encCuda.cudaContextDestroy(m_cuContext)
                                                           : CUDA_ERROR_NOT_INITIALIZED;
        if (result != CUDA_SUCCESS) {
            printCallFailure("encCuda.cudaContextDestroy(m_cuContext)", result);
            // m_cuContext is kept and the CUDA library stays loaded, so another releaseResources()
            // can try to destroy the context again.
            return false;
        }
        m_cuContext = nullptr;
    }
    encCuda.unload();
    return ended;
}

// Makes both halves or neither, and writes the output just on success. Status is printed here
// because the callers see only true or false.
bool HwVideoEncoder_nvidia_version_private::createPair(int width, int height, BufferPair* out) {
    NV_ENC_INPUT_PTR input = nullptr;
    NVENCSTATUS status = NV_ENC_SUCCESS;
    if (!createInputBuffer(width, height, &input, &status)) {
        platform::printStdout("nvEncCreateInputBuffer failed! status=%d, size=%dx%d\n", static_cast<int>(status), width,
                              height);
        return false;
    }
    NV_ENC_OUTPUT_PTR bitstream = nullptr;
    if (!createBitstreamBuffer(kBitstreamBufferSize, &bitstream, &status)) {
        platform::printStdout("nvEncCreateBitstreamBuffer failed! status = %d\n", static_cast<int>(status));
        // Without its bitstream the input is of no use and is in no list yet, so nothing else
        // would destroy it.
        destroyInputBuffer(input);
        return false;
    }
    *out = BufferPair{input, bitstream};
    return true;
}

// Fills the free lists with pairs of the configured size. If one pair fails, the pairs made before
// it are destroyed too: with a count of 4 and a failure on the third, the first two go and the
// lists end up empty. A count of 0 succeeds with no pairs.
bool HwVideoEncoder_nvidia_version_private::createBuffers(int count) {
    for (int i = 0; i < count; ++i) {
        BufferPair pair{nullptr, nullptr};
        if (!createPair(m_config.width, m_config.height, &pair)) {
            destroyBuffers();
            return false;
        }
        pushFreePair(pair);
    }
    // The old timestamps and history belong to pictures of an earlier run and would otherwise be
    // matched by pts against new ones.
    m_timestamps.clear();
    m_history.clear();
    return true;
}

// Destroys the buffers in the free lists; pairs still pending or waiting are left to reset(). The
// two lists are emptied separately, so they need not have the same length.
bool HwVideoEncoder_nvidia_version_private::destroyBuffers() {
    while (!m_freeInputs.empty()) destroyInputBuffer(popFreeInput());
    while (!m_freeBitstreams.empty()) destroyBitstreamBuffer(popFreeBitstream());
    return true;
}

// Gives the address of the buffer's memory and the distance between its rows, or null if the lock
// failed. A non-null result must be followed by an unlock before the buffer can be encoded.
void* HwVideoEncoder_nvidia_version_private::lockInputBuffer(NV_ENC_INPUT_PTR input, uint32_t* pitch) {
    if (pitch) *pitch = 0;
    NV_ENC_LOCK_INPUT_BUFFER params;
    std::memset(&params, 0, sizeof(params));
    params.version = kStructVersion;
    // Zero means the call waits until the driver has finished with the buffer, instead of
    // answering that it is busy.
    params.doNotWait = 0;
    params.inputBuffer = input;
    const NVENCSTATUS status = (m_nvencApi && m_nvencApi->nvEncLockInputBuffer)
                                   ? m_nvencApi->nvEncLockInputBuffer(m_hEncoder, &params)
                                   : NV_ENC_ERR_INVALID_CALL;
    if (status != NV_ENC_SUCCESS) {
        platform::printStdout("\n unable to lock buffer");
        return nullptr;
    }
    if (pitch) *pitch = params.pitch;
    return params.bufferDataPtr;
}

NVENCSTATUS HwVideoEncoder_nvidia_version_private::unlockInputBuffer(NV_ENC_INPUT_PTR input) {
    if (!m_nvencApi || !m_nvencApi->nvEncUnlockInputBuffer) return NV_ENC_ERR_INVALID_CALL;
    return m_nvencApi->nvEncUnlockInputBuffer(m_hEncoder, input);
}

// The waiting form used by readBitstream(): it blocks until the picture is finished and drops the
// status, so a null result is the one sign of failure.
void* HwVideoEncoder_nvidia_version_private::lockBitstream(NV_ENC_OUTPUT_PTR bitstream, uint32_t* size,
                                                           uint32_t* pts, uint32_t* avgQp, uint32_t* frameIdx,
                                                           int32_t* pictureType) {
    NVENCSTATUS status = NV_ENC_SUCCESS;
    return lockBitstreamStatus(bitstream, false, &status, size, pts, avgQp, frameIdx, pictureType);
}

// Locks a bitstream and reports the driver's figures for it; each output but status may be null.
// With doNotWait set, a picture that is not finished gives null and a status the caller can tell
// apart from a real failure. The outputs stay unwritten unless the lock is granted.
void* HwVideoEncoder_nvidia_version_private::lockBitstreamStatus(NV_ENC_OUTPUT_PTR bitstream, bool doNotWait,
                                                                 NVENCSTATUS* status, uint32_t* size, uint32_t* pts,
                                                                 uint32_t* avgQp, uint32_t* frameIdx,
                                                                 int32_t* pictureType) {
    *status = NV_ENC_ERR_INVALID_CALL;
    if (!m_nvencApi || !m_nvencApi->nvEncLockBitstream) return nullptr;
    NV_ENC_LOCK_BITSTREAM params;
    std::memset(&params, 0, sizeof(params));
    params.version = kStructVersion;
    params.doNotWait = doNotWait ? 1 : 0;
    params.outputBitstream = bitstream;
    *status = m_nvencApi->nvEncLockBitstream(m_hEncoder, &params);
    if (*status != NV_ENC_SUCCESS) return nullptr;
    // The driver returns the 64-bit time stamp it was given. fillPicParams() puts a 32-bit pts
    // there, so narrowing gives back the same value.
    const uint32_t lockedPts = static_cast<uint32_t>(params.outputTimeStamp);
    if (pictureType) *pictureType = static_cast<int32_t>(params.pictureType);
    if (avgQp) *avgQp = params.frameAvgQP;
    if (frameIdx) *frameIdx = params.frameIdx;
    if (pts) *pts = lockedPts;
    if (size) *size = params.bitstreamSizeInBytes;
    // A lock granted without data holds no picture: it reports no index.
    if (!params.bitstreamBufferPtr) return nullptr;
    // Stores the long-term reference index with the picture it belongs to. The search runs from
    // the newest entry, so if two entries share a pts the later one is updated.
    for (auto it = m_history.rbegin(); it != m_history.rend(); ++it) {
        if (it->pts == lockedPts) {
            it->ltrFrameIdx = static_cast<int32_t>(params.ltrFrameIdx);
            break;
        }
    }
    return params.bitstreamBufferPtr;
}

NVENCSTATUS HwVideoEncoder_nvidia_version_private::unlockBitstream(NV_ENC_OUTPUT_PTR bitstream) {
    if (!m_nvencApi || !m_nvencApi->nvEncUnlockBitstream) return NV_ENC_ERR_INVALID_CALL;
    return m_nvencApi->nvEncUnlockBitstream(m_hEncoder, bitstream);
}

// Fetches the driver's settings for a preset of the current codec. The output is written just on
// success, which lets startFromPreset() keep its own starting values after a failure.
bool HwVideoEncoder_nvidia_version_private::getPresetConfig(const GUID& preset, NV_ENC_CONFIG* out) {
    if (!out || !m_nvencApi || !m_nvencApi->nvEncGetEncodePresetConfig) return false;
    // The preset record is large; it lives on the heap, not the stack.
    std::unique_ptr<NV_ENC_PRESET_CONFIG> presetConfig(new NV_ENC_PRESET_CONFIG());
    // The parentheses in the allocation zero the whole record, so the fields not set here reach
    // the driver as 0.
    presetConfig->version = kPicParamsVersion;
    presetConfig->presetCfg.version = kConfigVersion;
    if (m_nvencApi->nvEncGetEncodePresetConfig(m_hEncoder, m_encodeGuid, preset, presetConfig.get()) !=
        NV_ENC_SUCCESS)
        return false;
    std::memcpy(out, &presetConfig->presetCfg, sizeof(NV_ENC_CONFIG));
    return true;
}

void HwVideoEncoder_nvidia_version_private::dumpCaps() {
    struct CapsRow {
        int32_t caps;
        const char* name;
    };
    static const CapsRow kRows[] = {
        {0, "NV_ENC_CAPS_NUM_MAX_BFRAMES"},
        {1, "NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES"},
        {2, "NV_ENC_CAPS_SUPPORT_FIELD_ENCODING"},
        {3, "NV_ENC_CAPS_SUPPORT_MONOCHROME"},
        {4, "NV_ENC_CAPS_SUPPORT_FMO"},
        {5, "NV_ENC_CAPS_SUPPORT_QPELMV"},
        {6, "NV_ENC_CAPS_SUPPORT_BDIRECT_MODE"},
        {7, "NV_ENC_CAPS_SUPPORT_CABAC"},
        {8, "NV_ENC_CAPS_SUPPORT_ADAPTIVE_TRANSFORM"},
        {10, "NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS"},
        {11, "NV_ENC_CAPS_SUPPORT_HIERARCHICAL_PFRAMES"},
        {12, "NV_ENC_CAPS_SUPPORT_HIERARCHICAL_BFRAMES"},
        {13, "NV_ENC_CAPS_LEVEL_MAX"},
        {14, "NV_ENC_CAPS_LEVEL_MIN"},
        {15, "NV_ENC_CAPS_SEPARATE_COLOUR_PLANE"},
        {16, "NV_ENC_CAPS_WIDTH_MAX"},
        {17, "NV_ENC_CAPS_HEIGHT_MAX"},
        {18, "NV_ENC_CAPS_SUPPORT_TEMPORAL_SVC"},
        {19, "NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE"},
        {20, "NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE"},
        {21, "NV_ENC_CAPS_SUPPORT_DYN_FORCE_CONSTQP"},
        {22, "NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE"},
        {23, "NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK"},
        {24, "NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING"},
        {25, "NV_ENC_CAPS_SUPPORT_INTRA_REFRESH"},
        {26, "NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE"},
        {27, "NV_ENC_CAPS_SUPPORT_DYNAMIC_SLICE_MODE"},
        {28, "NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION"},
        {29, "NV_ENC_CAPS_PREPROC_SUPPORT"},
        {30, "NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT"},
        {47, "NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES"},
        {45, "NV_ENC_CAPS_WIDTH_MIN"},
        {46, "NV_ENC_CAPS_HEIGHT_MIN"},
        {41, "NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION"},
        {40, "NV_ENC_CAPS_NUM_MAX_LTR_FRAMES"},
    };
    // One value receives every answer and is not reset between queries, so a
    // failed query prints the answer before it.
    int32_t value = 0;
    for (const CapsRow& row : kRows) {
        // Without an open session each query returns early and leaves the value alone, so every
        // row prints 0.
        queryEncodeCaps(row.caps, &value);
        platform::printStdout("Query %s = %d\n", row.name, value);
    }
}

}  // namespace nvenc

// ---------------------------------------------------------------------------
// Steps of beginEncode and reconfigure
// ---------------------------------------------------------------------------

namespace nvenc {

// ---------------------------------------------------------------------------
// Finished records
// ---------------------------------------------------------------------------

void HwVideoEncoder_nvidia_version_private::queueFinishedRecord(HwEncodedOutputFrame record, uint32_t step) {
    // The oldest pts is read before this record's own entry is removed. With 100, 133 and 166
    // waiting and a record of pts 133, the decode time is worked out from 100; then the entry for
    // 133 gives its userData and is erased, leaving 100 and 166. With nothing waiting, the
    // record's own pts stands in.
    const uint32_t oldest = m_timestamps.empty() ? record.pts : m_timestamps.front().pts;
    record.dts = decodeTime(record.pts, oldest, step, m_lastDts);
    // Kept for the next record, whose decode time is worked out with this one as input. Records
    // must therefore be queued in the order the encoder finished them.
    m_lastDts = record.dts;
    for (auto it = m_timestamps.begin(); it != m_timestamps.end(); ++it) {
        if (it->pts == record.pts) {
            record.userData = it->userData;
            m_timestamps.erase(it);
            break;
        }
    }
    m_outputs.push_back(record);
}

// Forgets the first waiting entry with this pts; an unknown pts changes nothing. An entry left
// behind for a picture that never comes out would stay the oldest and affect the decode times of
// later records.
void HwVideoEncoder_nvidia_version_private::dropTimestamp(uint32_t pts) {
    for (auto it = m_timestamps.begin(); it != m_timestamps.end(); ++it) {
        if (it->pts == pts) {
            m_timestamps.erase(it);
            return;
        }
    }
}

// True tells the caller to stop: opening another session would overwrite m_hEncoder and lose the
// handle needed to end the first one.
bool HwVideoEncoder_nvidia_version_private::sessionRunning(const char* logPrefix) {
    if (!m_hEncoder) return false;
    HwLog(4, "%sbeginEncode: a session is already running; restartEncode starts a new one\n", logPrefix);
    return true;
}

// Needs a successful init(): the function list is used without a check, and m_openParams must hold
// the context that openCudaContext() put there.
bool HwVideoEncoder_nvidia_version_private::openEncodeSession() {
    m_flushOwed = false;  // a new session has encoded nothing
    if (m_nvencApi->nvEncOpenEncodeSessionEx(&m_openParams, &m_hEncoder) == NV_ENC_SUCCESS) return true;
    platform::printStdout("nvEncOpenEncodeSessionEx failed!\n");
    // The driver was given the address of this member and may have written to it. Null is what
    // sessionRunning() and reset() take as no session.
    m_hEncoder = nullptr;
    return false;
}

// Sets the configuration back to the preset's values. It has to run before applyCommonConfig(),
// whose settings it would wipe out.
void HwVideoEncoder_nvidia_version_private::startFromPreset(const GUID& preset, const char* logPrefix) {
    std::memset(m_encodeConfig, 0, sizeof *m_encodeConfig);
    m_encodeConfig->version = kConfigVersion;
    // A failed fetch is logged and not fatal: getPresetConfig() leaves its output untouched, so
    // the zeroed record with its version remains as the starting point.
    if (!getPresetConfig(preset, m_encodeConfig))
        HwLog(4, "%snvEncGetEncodePresetConfig failed, starting from a zeroed configuration\n", logPrefix);
}

// Fills the parameters for nvEncInitializeEncoder from m_config and checks the sizes. If the sizes
// are refused, the session has already been ended on return, so the caller must not go on with it.
bool HwVideoEncoder_nvidia_version_private::fillInitParams(const GUID& preset, uint32_t maxWidth, uint32_t maxHeight,
                                                           bool async) {
    const uint32_t width = static_cast<uint32_t>(m_config.width);
    const uint32_t height = static_cast<uint32_t>(m_config.height);
    m_initParams.version = kInitParamsVersion;
    m_initParams.encodeGUID = m_encodeGuid;
    m_initParams.presetGUID = preset;
    // The display aspect ratio is set to the picture size, which means square pixels.
    m_initParams.encodeWidth = m_initParams.darWidth = width;
    m_initParams.encodeHeight = m_initParams.darHeight = height;
    // The rate is a fraction with denominator 1, so 30 frames per second is passed as 30/1.
    m_initParams.frameRateNum = static_cast<uint32_t>(m_config.frameRate);
    m_initParams.frameRateDen = 1;
    m_initParams.enableEncodeAsync = async ? 1 : 0;
    // The driver chooses the picture types itself, which is why fillPicParams() can leave the type
    // at its default.
    m_initParams.enablePTD = 1;
    m_initParams.maxEncodeWidth = maxWidth;
    m_initParams.maxEncodeHeight = maxHeight;
    if (checkSizeLimits(*this, width, height, maxWidth, maxHeight)) return true;
    abandonSession();
    return false;
}

// Puts the host's settings on top of the preset already in m_encodeConfig; preset fields not named
// here stay as they are.
void HwVideoEncoder_nvidia_version_private::applyCommonConfig() {
    NV_ENC_CONFIG& config = *m_encodeConfig;
    NV_ENC_RC_PARAMS& rc = config.rcParams;
    config.gopLength = static_cast<uint32_t>(m_config.gopLength);
    // A distance of 1 between P pictures means no B pictures, so pictures come out in the order
    // they went in.
    config.frameIntervalP = 1;
    config.mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;
    config.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
    rc.rateControlMode = rateControlMode(m_config.rateControl);
    rc.averageBitRate = static_cast<uint32_t>(m_config.targetBitrate);
    rc.maxBitRate = static_cast<uint32_t>(m_config.maxBitrate);
    // Zero for both VBV fields leaves the buffer size and the initial delay to the driver.
    rc.vbvBufferSize = 0;
    rc.vbvInitialDelay = 0;
    rc.enableAQ = 1;
}

bool HwVideoEncoder_nvidia_version_private::initializeEncoder() {
    if (m_nvencApi->nvEncInitializeEncoder(m_hEncoder, &m_initParams) == NV_ENC_SUCCESS) return true;
    // abandonSession() does not touch m_lastError, unlike reset(), so the code set here is still
    // there for the caller.
    m_lastError = HW_NVENC_INIT_FAILED;
    abandonSession();
    return false;
}

// Last step of starting a session. If a pair cannot be made, createBuffers() has already destroyed
// the earlier ones and the session is ended as well, so the caller is left with nothing half
// built.
bool HwVideoEncoder_nvidia_version_private::createSessionBuffers(int count) {
    if (!createBuffers(count)) {
        m_lastError = HW_NVENC_BUFFER_POOL_INIT_FAILED;
        abandonSession();
        return false;
    }
    m_lastError = HW_NVENC_NO_ERROR;
    return true;
}

// Gives up a session that did not finish starting. Buffers go before the encoder that owns them,
// and the library and context stay for another attempt. It does not look at pending or waiting
// pairs, so it fits the time before pictures are submitted; after that, reset() is the one to use.
void HwVideoEncoder_nvidia_version_private::abandonSession() {
    destroyBuffers();
    if (m_hEncoder && m_nvencApi) destroyEncoderSession(m_hEncoder);
    m_hEncoder = nullptr;
}

// Builds a changed set of parameters in the caller's two records and leaves the members alone. If
// the driver refuses the change, the members still describe the running session; if it accepts,
// commitReconfigure() takes the new values over.
void HwVideoEncoder_nvidia_version_private::prepareReconfigure(uint32_t width, uint32_t height, int bitrateKbps,
                                                               int frameRate, NV_ENC_RECONFIGURE_PARAMS* params,
                                                               NV_ENC_CONFIG* config) {
    *config = *m_encodeConfig;
    std::memset(params, 0, sizeof *params);
    params->version = kReconfigureVersion;
    NV_ENC_INITIALIZE_PARAMS& init = params->reInitEncodeParams;
    // Starts from the current parameters so that codec, preset and maximum size carry over, then
    // changes the size and frame rate.
    init = m_initParams;
    init.encodeWidth = init.darWidth = width;
    init.encodeHeight = init.darHeight = height;
    init.frameRateNum = static_cast<uint32_t>(frameRate);
    init.frameRateDen = 1;
    // Points at the caller's record, not at m_encodeConfig, so that record must stay alive until
    // the driver call has returned.
    init.encodeConfig = config;
    // One rate is used for both average and maximum, so a maximum set apart in the configuration
    // no longer applies after the change.
    const uint32_t bitRate = bitsPerSecond(bitrateKbps);
    config->rcParams.averageBitRate = bitRate;
    config->rcParams.maxBitRate = bitRate;
    config->rcParams.vbvBufferSize = 0;
    config->rcParams.vbvInitialDelay = 0;
}

// Sends an end-of-stream picture without input, which makes the driver finish the pictures it
// still holds. True also covers the cases with nothing to flush or no session to flush.
bool HwVideoEncoder_nvidia_version_private::flushEncoder(platform::Handle completionEvent, const char* logPrefix) {
    if (!m_flushOwed || !m_hEncoder || !m_nvencApi || !m_nvencApi->nvEncEncodePicture) return true;
    NV_ENC_PIC_PARAMS params;
    std::memset(&params, 0, sizeof params);
    params.version = kPicParamsVersion;
    params.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    params.completionEvent = completionEvent;
    const NVENCSTATUS status = m_nvencApi->nvEncEncodePicture(m_hEncoder, &params);
    if (status != NV_ENC_SUCCESS) {
        HwLog(4, "%sflush of the encoder refused (status %d)\n", logPrefix, static_cast<int>(status));
        return false;
    }
    // Cleared just after success, so a refused flush is still owed and the next call sends it
    // again, while a repeated call after success sends nothing.
    m_flushOwed = false;
    return true;
}

// Describes one picture for the driver and changes no member. The size is the one passed in, which
// may differ from the size the input buffer was created with.
void HwVideoEncoder_nvidia_version_private::fillPicParams(NV_ENC_PIC_PARAMS* params, NV_ENC_INPUT_PTR input,
                                                          NV_ENC_OUTPUT_PTR bitstream, int width, int height,
                                                          uint32_t pts, uint32_t flags, int frameIdx) const {
    std::memset(params, 0, sizeof *params);
    params->version = kPicParamsVersion;
    params->inputWidth = static_cast<uint32_t>(width);
    params->inputHeight = static_cast<uint32_t>(height);
    params->inputPitch = 0;
    // End of stream wins over a forced IDR: a frame with both flags is sent as end of stream
    // alone.
    if (flags & HW_FRAME_FLAG_END_OF_STREAM) {
        params->encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    } else if (flags & HW_FRAME_FLAG_FORCE_IDR) {
        params->encodePicFlags = NV_ENC_PIC_FLAG_FORCEIDR;
    }
    params->frameIdx = static_cast<uint32_t>(frameIdx);
    // The same pts comes back with the finished bitstream and is the key for finding the picture's
    // history entry and its userData, so it should be unique among the pictures in flight.
    params->inputTimeStamp = pts;
    params->inputDuration = 0;
    params->inputBuffer = input;
    params->outputBitstream = bitstream;
    params->completionEvent = nullptr;
    params->bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
    params->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    params->pictureType = NV_ENC_PIC_TYPE_P;  // 0: the driver decides
}

// Takes over the values from prepareReconfigure() once the driver has accepted them, so that the
// next change starts from what is really running.
void HwVideoEncoder_nvidia_version_private::commitReconfigure(const NV_ENC_INITIALIZE_PARAMS& init,
                                                              const NV_ENC_CONFIG& config) {
    *m_encodeConfig = config;
    m_initParams = init;
    // The copied parameters still point at the caller's temporary configuration. Without this line
    // the pointer would dangle as soon as that record is gone.
    m_initParams.encodeConfig = m_encodeConfig;
}

}  // namespace nvenc
