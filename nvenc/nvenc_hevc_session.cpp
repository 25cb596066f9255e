#include "nvenc/nvenc_hevc_session.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "hw_log.h"
#include "nvenc/nvenc_bitstream.h"
#include "nvenc/nvenc_codec_rules.h"
#include "platform/platform.h"

namespace NvEncodeAPI_Ver50 {

namespace {

using nvenc::kBitstreamBufferSize;
using nvenc::kStructVersion;

// HEVC NAL unit types times two (the header byte masked with 0x7E).
constexpr uint8_t kVpsType = 0x40;
constexpr uint8_t kSpsType = 0x42;
constexpr uint8_t kPpsType = 0x44;
constexpr uint8_t kIdrWRadlType = 0x26;
constexpr uint8_t kIdrNLpType = 0x28;  // an IDR without leading pictures (libx265 writes it)

uint32_t roundUp32(uint32_t v) { return (v + 31u) & ~31u; }

// Room for the per-frame bookkeeping, taken when the ring is made, so that
// frames allocate nothing: the ring's pictures and the records finished but
// not yet moved; outputs the host has not taken yet; timestamps of both.
constexpr size_t kFinishedRoom = 2 * HwVideoEncoder_nvidia_hevc_private::kRingSize;
constexpr size_t kOutputRoom = 4 * HwVideoEncoder_nvidia_hevc_private::kRingSize;
constexpr size_t kTimestampRoom = 4 * HwVideoEncoder_nvidia_hevc_private::kRingSize;

}  // namespace

HwVideoEncoder_nvidia_hevc_private::HwVideoEncoder_nvidia_hevc_private()
    : m_progressEvent(platform::createEvent(false, false)) {}

HwVideoEncoder_nvidia_hevc_private::~HwVideoEncoder_nvidia_hevc_private() {
    // Normally releaseResources has stopped the thread and freed the sets;
    // a session destroyed without it must not leave a thread running.
    destroyBuffers();
}

// ---------------------------------------------------------------------------
// Parameter sets
// ---------------------------------------------------------------------------

uint32_t HwVideoEncoder_nvidia_hevc_private::getVps(unsigned char* out) {
    std::lock_guard<std::mutex> lock(m_ringMutex);
    return HwVideoEncoder_nvidia_base_private::getVps(out);
}

uint32_t HwVideoEncoder_nvidia_hevc_private::getSps(unsigned char* out) {
    std::lock_guard<std::mutex> lock(m_ringMutex);
    return HwVideoEncoder_nvidia_base_private::getSps(out);
}

uint32_t HwVideoEncoder_nvidia_hevc_private::getPps(unsigned char* out) {
    std::lock_guard<std::mutex> lock(m_ringMutex);
    return HwVideoEncoder_nvidia_base_private::getPps(out);
}

void HwVideoEncoder_nvidia_hevc_private::clearParameterSets() {
    std::lock_guard<std::mutex> lock(m_ringMutex);
    m_vpsSize = m_spsSize = m_ppsSize = 0;
}

bool HwVideoEncoder_nvidia_hevc_private::captureParameterSets(const uint8_t* data, uint32_t size) {
    if (!data) return false;
    const int32_t end = nvenc::scanLength(size);
    // Each unit starts at its start code (one byte earlier for the 4-byte
    // form); its type is read 4 bytes after that start, the header byte
    // behind a 4-byte start code.
    auto unitAfter = [&](int32_t from, int32_t* start) {
        const int32_t header = nvenc::findStartCode(data, end, from);
        if (header < 0) return -1;
        *start = nvenc::startCodeBegin(data, header);
        if (*start + 4 >= end) return -1;
        return static_cast<int32_t>(data[*start + 4] & 0x7E);
    };
    int32_t vps = 0;
    int32_t sps = 0;
    int32_t pps = 0;
    int32_t slice = 0;
    if (unitAfter(0, &vps) != kVpsType) return false;
    if (unitAfter(vps + 4, &sps) != kSpsType) return false;
    if (unitAfter(sps + 4, &pps) != kPpsType) return false;
    const int32_t sliceType = unitAfter(pps + 4, &slice);
    if (sliceType != kIdrWRadlType && sliceType != kIdrNLpType) return false;
    // The three sets are one unit: all of them are replaced together, under
    // the lock the getters take, or none is (an access unit without all
    // three, or with one too large for its area, leaves the unit as it was).
    struct Piece {
        const char* name;
        uint8_t* area;
        uint32_t capacity;
        uint32_t* stored;
        int32_t begin, end;
    } const pieces[] = {{"VPS", m_vps, nvenc::kVpsArea, &m_vpsSize, vps, sps},
                        {"SPS", m_sps, nvenc::kSpsArea, &m_spsSize, sps, pps},
                        {"PPS", m_pps, nvenc::kPpsArea, &m_ppsSize, pps, slice}};
    for (const Piece& piece : pieces) {
        const uint32_t size = static_cast<uint32_t>(piece.end - piece.begin);
        if (size > piece.capacity) {
            HwLog(4, "HEVC %s of %u bytes does not fit its %u-byte area; the parameter sets are not stored\n",
                  piece.name, size, piece.capacity);
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(m_ringMutex);
    for (const Piece& piece : pieces)
        nvenc::storeParameterSet(piece.name, piece.area, piece.capacity, piece.stored, data + piece.begin,
                                 static_cast<uint32_t>(piece.end - piece.begin));
    return true;
}

int32_t HwVideoEncoder_nvidia_hevc_private::frameTypeOf(int32_t pictureType) {
    switch (pictureType) {
    case NV_ENC_PIC_TYPE_P:
    case NV_ENC_PIC_TYPE_BI:
    case NV_ENC_PIC_TYPE_SKIPPED:
    case NV_ENC_PIC_TYPE_NONREF_P: return HW_FRAME_P;
    case NV_ENC_PIC_TYPE_B: return HW_FRAME_B;
    case NV_ENC_PIC_TYPE_I:
    case NV_ENC_PIC_TYPE_IDR: return HW_FRAME_IDR;
    default: return HW_FRAME_UNKNOWN;
    }
}

void HwVideoEncoder_nvidia_hevc_private::parseFrameType(const uint8_t* data, uint32_t size, int32_t* frameType,
                                                        int32_t* nalRefIdc, int32_t* nalType, int32_t pictureType) {
    const int32_t header = nvenc::findStartCode(data, nvenc::scanLength(size), 0);
    if (nalRefIdc) *nalRefIdc = 0;
    if (header < 0) {
        if (frameType) *frameType = HW_FRAME_UNKNOWN;
        return;
    }
    if (nalType) *nalType = data[header] & 0x7E;
    if (frameType) *frameType = frameTypeOf(pictureType);
}

NVENCSTATUS HwVideoEncoder_nvidia_hevc_private::encodePicture(NV_ENC_INPUT_PTR, NV_ENC_OUTPUT_PTR, int, int,
                                                              uint32_t, uint32_t, int) {
    HwLog(4, "HEVC encodePicture: pictures are submitted by addRawFrame\n");
    return NV_ENC_ERR_UNIMPLEMENTED;
}

// ---------------------------------------------------------------------------
// Setup
// ---------------------------------------------------------------------------

bool HwVideoEncoder_nvidia_hevc_private::beginEncode(bool) {
    if (!m_nvencApi || !m_encodeConfig) return false;
    if (sessionRunning("HEVC ")) return false;
    if (m_config.width <= 0 || m_config.height <= 0) {
        HwLog(4, "HEVC beginEncode: picture size %dx%d refused\n", m_config.width, m_config.height);
        return false;
    }
    if (!openEncodeSession()) return false;
    startFromPreset(NV_ENC_PRESET_LOW_LATENCY_HP_GUID, "HEVC: ");

    // Asynchronous mode only where the driver has it (not on Linux).
    int32_t async = 0;
    if (!queryEncodeCaps(NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT, &async)) {
        HwLog(4, "HEVC: asynchronous-mode capability not answered; encoding synchronously\n");
        async = 0;
    }
    m_asyncMode = async != 0;

    const uint32_t width = static_cast<uint32_t>(m_config.width);
    const uint32_t height = static_cast<uint32_t>(m_config.height);
    std::memset(&m_initParams, 0, sizeof m_initParams);
    // The upper limits apply to the size rounded up to 32.
    if (!fillInitParams(NV_ENC_PRESET_LOW_LATENCY_HP_GUID, roundUp32(width), roundUp32(height), m_asyncMode))
        return false;

    NV_ENC_CONFIG& config = *m_encodeConfig;
    NV_ENC_CONFIG_HEVC& hevc = config.encodeCodecConfig.hevcConfig;
    applyCommonConfig();
    config.profileGUID = NV_ENC_HEVC_PROFILE_MAIN_GUID;
    hevc.level = NV_ENC_LEVEL_HEVC_62;
    hevc.idrPeriod = static_cast<uint32_t>(m_config.gopLength);
    hevc.outputAUD = 0;
    hevc.outputBufferingPeriodSEI = 0;
    hevc.outputPictureTimingSEI = 0;
    hevc.disableSPSPPS = 0;
    hevc.repeatSPSPPS = 1;
    hevc.chromaFormatIDC = 1;
    hevc.sliceMode = 3;
    hevc.sliceModeData = 1;
    hevc.minCUSize = NV_ENC_HEVC_CUSIZE_8x8;
    hevc.maxCUSize = NV_ENC_HEVC_CUSIZE_64x64;
    NV_ENC_CONFIG_HEVC_VUI_PARAMETERS& vui = hevc.hevcVUIParameters;
    vui.videoFullRangeFlag = 0;
    vui.colourPrimaries = 1;
    vui.transferCharacteristics = 13;
    vui.colourMatrix = (width >= 1280 || height > 576) ? 1 : 6;

    if (!queryEncodeCaps(NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION, &m_refInvalidationCap)) {
        platform::printStdout("queryEncodeCaps refpicinvalidation error!\n");
        abandonSession();
        return false;
    }
    hevc.maxNumRefFramesInDPB = static_cast<uint32_t>(std::min(std::max(m_config.maxRefFrames, 1), 4));
    hevc.enableLTR = 0;
    hevc.ltrNumFrames = 0;
    hevc.ltrTrustMode = 0;
    hevc.numRefL0 = NV_ENC_NUM_REF_FRAMES_1;
    hevc.numRefL1 = NV_ENC_NUM_REF_FRAMES_AUTOSELECT;
    hevc.useBFramesAsRef = NV_ENC_BFRAME_REF_MODE_DISABLED;
    m_refDistance = 1;
    m_sharedRefDistance = 1;
    m_refLimit = std::max(m_config.maxRefFrames, 1);
    // This encoder needs a GPU that can invalidate reference pictures.
    if (m_refInvalidationCap == 0) {
        abandonSession();
        return false;
    }

    int32_t weighted = 0;
    if (!queryEncodeCaps(NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION, &weighted)) {
        platform::printStdout("queryEncodeCaps weightedprediction error!\n");
        abandonSession();
        return false;
    }
    m_initParams.enableWeightedPrediction = weighted != 0 ? 1 : 0;
    m_initParams.encodeConfig = m_encodeConfig;

    if (!initializeEncoder()) return false;

    destroyBuffers();
    m_needHeaders = true;
    m_captureHeaders = true;
    return createSessionBuffers(kBufferSetCount);
}

// ---------------------------------------------------------------------------
// The ring
// ---------------------------------------------------------------------------

bool HwVideoEncoder_nvidia_hevc_private::makeEvent(BufferSet* set) {
    set->completionEvent = platform::createEvent(false, false);
    if (!set->completionEvent) return false;
    NV_ENC_EVENT_PARAMS params;
    std::memset(&params, 0, sizeof params);
    params.version = kStructVersion;
    params.completionEvent = set->completionEvent;
    set->eventRegistered = m_nvencApi->nvEncRegisterAsyncEvent(m_hEncoder, &params) == NV_ENC_SUCCESS;
    return set->eventRegistered;
}

bool HwVideoEncoder_nvidia_hevc_private::makeSets(int count, int width, int height, bool async, RingBuffers* out) {
    RingBuffers ring;
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
        // Sets past the ring and its spare are never submitted: they need no
        // input buffer.
        if (i < kBufferSetCount) {
            NV_ENC_INPUT_PTR input = nullptr;
            ok = createInputBuffer(width, height, &input);
            if (ok) ring.inputs.push_back(input);
        }
        BufferSet set;
        ok = ok && createBitstreamBuffer(kBitstreamBufferSize, &set.bitstreamBuffer);
        if (ok && async) ok = makeEvent(&set);
        ring.sets.push_back(set);
    }
    if (ok && async) ok = makeEvent(&ring.flush);
    if (!ok) {
        freeSets(&ring.sets, &ring.inputs, &ring.flush);
        return false;
    }
    *out = std::move(ring);
    return true;
}

void HwVideoEncoder_nvidia_hevc_private::freeSets(std::vector<BufferSet>* sets, std::vector<NV_ENC_INPUT_PTR>* inputs,
                                                  BufferSet* flush) {
    auto freeEvent = [this](BufferSet& set) {
        if (!set.completionEvent) return;
        if (set.eventRegistered && m_nvencApi) {
            NV_ENC_EVENT_PARAMS params;
            std::memset(&params, 0, sizeof params);
            params.version = kStructVersion;
            params.completionEvent = set.completionEvent;
            m_nvencApi->nvEncUnregisterAsyncEvent(m_hEncoder, &params);
        }
        platform::closeHandle(set.completionEvent);
        set.completionEvent = nullptr;
        set.eventRegistered = false;
    };
    for (BufferSet& set : *sets) {
        destroyBitstreamBuffer(set.bitstreamBuffer);
        freeEvent(set);
    }
    sets->clear();
    for (NV_ENC_INPUT_PTR input : *inputs) destroyInputBuffer(input);
    inputs->clear();
    if (flush) freeEvent(*flush);
}

bool HwVideoEncoder_nvidia_hevc_private::startRing(RingBuffers ring, const char* caller) {
    {
        std::lock_guard<std::mutex> lock(m_ringMutex);
        m_ringSize = kRingSize;
        m_readyCount = m_inFlightCount = m_submitIndex = m_collectIndex = 0;
        for (uint32_t slot = 0; slot < kRingSize; ++slot) m_slotSets[slot] = slot;
        m_spareSet = ring.sets.size() > kRingSize ? kRingSize : kNoSpare;
        // The first input buffer on top.
        m_freeInputCount = 0;
        for (auto it = ring.inputs.rbegin(); it != ring.inputs.rend(); ++it) giveBackInput(*it);
    }
    m_bufferSets = std::move(ring.sets);
    m_inputBuffers = std::move(ring.inputs);
    m_flushSet = ring.flush;
    m_stopOutput = false;
    try {
        m_outputThread = std::thread(&HwVideoEncoder_nvidia_hevc_private::outputThreadMain, this);
    } catch (const std::exception& e) {
        HwLog(4, "%s: the output thread could not be started (%s)\n", caller, e.what());
        freeSets(&m_bufferSets, &m_inputBuffers, &m_flushSet);
        std::lock_guard<std::mutex> lock(m_ringMutex);
        m_freeInputCount = 0;
        return false;
    }
    return true;
}

NV_ENC_INPUT_PTR HwVideoEncoder_nvidia_hevc_private::takeFreeInput() {
    return m_freeInputCount > 0 ? m_freeInputs[--m_freeInputCount] : nullptr;
}

void HwVideoEncoder_nvidia_hevc_private::giveBackInput(NV_ENC_INPUT_PTR input) {
    // Each input buffer is on the stack at most once, so it never overflows.
    if (input && m_freeInputCount < static_cast<uint32_t>(kBufferSetCount)) m_freeInputs[m_freeInputCount++] = input;
}

bool HwVideoEncoder_nvidia_hevc_private::createBuffers(int count) {
    // The ring uses 7 sets; fewer cannot hold it.
    if (count < static_cast<int>(kRingSize) || !m_nvencApi) return false;
    // No output thread runs here: the queues it shares are reserved unlocked.
    m_finishedFrames.reserve(kFinishedRoom);
    m_takenFrames.reserve(kFinishedRoom);
    m_outputs.reserve(kOutputRoom);
    m_timestamps.reserve(kTimestampRoom);
    RingBuffers ring;
    if (!makeSets(count, m_config.width, m_config.height, m_asyncMode, &ring)) return false;
    m_timestamps.clear();
    return startRing(std::move(ring), "HEVC");
}

bool HwVideoEncoder_nvidia_hevc_private::waitForIdle(uint32_t boundMs) {
    // The thread signals its progress only while the host waits for it: the
    // flag is raised before the counters are read under the ring mutex, and
    // the thread reads it after changing them under the same mutex, so no
    // progress goes unsignalled.
    m_hostWaiting = true;
    struct Lower {
        std::atomic<bool>& flag;
        ~Lower() { flag = false; }
    } lower{m_hostWaiting};
    const uint32_t start = platform::timeGetTime();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_ringMutex);
            if (m_readyCount + m_inFlightCount == 0) return true;
        }
        if (!m_outputThread.joinable()) return false;
        if (platform::timeGetTime() - start >= boundMs) return false;
        platform::waitForSingleObject(m_progressEvent.get(), kCompletionSliceMs);
    }
}

void HwVideoEncoder_nvidia_hevc_private::flushRing() {
    if (!m_outputThread.joinable()) return;
    const uint32_t start = platform::timeGetTime();
    // The driver finishes what it holds; in asynchronous mode it signals the
    // flush's own event once the pictures before it are done.
    const bool owed = m_flushOwed;
    if (flushEncoder(m_asyncMode ? m_flushSet.completionEvent : nullptr, "HEVC ") && owed && m_asyncMode) {
        for (;;) {
            const platform::WaitResult result = platform::waitForSingleObject(m_flushSet.completionEvent,
                                                                              kCompletionSliceMs);
            if (result != platform::WaitResult::Timeout) break;
            if (platform::timeGetTime() - start >= kDrainBoundMs) {
                HwLog(4, "HEVC: the flush was not finished after %u ms\n", kDrainBoundMs);
                break;
            }
        }
    }
    // The driver may still write the sets of submitted pictures: the thread
    // finishes them before the sets go.
    const uint32_t spent = platform::timeGetTime() - start;
    if (!waitForIdle(spent < kDrainBoundMs ? kDrainBoundMs - spent : 0))
        HwLog(4, "HEVC: pictures still unfinished after %u ms; stopping the output thread\n", kDrainBoundMs);
}

void HwVideoEncoder_nvidia_hevc_private::stopOutputThread() {
    if (!m_outputThread.joinable()) return;
    flushRing();
    {
        std::lock_guard<std::mutex> lock(m_ringMutex);
        m_stopOutput = true;
    }
    m_ringCondition.notify_all();
    m_outputThread.join();
}

bool HwVideoEncoder_nvidia_hevc_private::destroyBuffers() {
    stopOutputThread();
    uint32_t uncollected = 0;
    {
        std::lock_guard<std::mutex> lock(m_ringMutex);
        uncollected = m_readyCount + m_inFlightCount;
    }
    freeSets(&m_bufferSets, &m_inputBuffers, &m_flushSet);
    {
        std::lock_guard<std::mutex> lock(m_ringMutex);
        m_ringSize = kRingSize;
        m_readyCount = m_submitIndex = m_collectIndex = m_inFlightCount = 0;
        m_spareSet = kNoSpare;
        m_freeInputCount = 0;
    }
    // The finished records are taken in one swap (nothing is allocated here:
    // the destructor runs this) and freed outside the ring mutex, so the
    // pool's lock is never taken under it.
    uint32_t discarded = 0;
    if (takeFinishedFrames()) {
        for (const FinishedFrame& frame : m_takenFrames) {
            if (!frame.hasRecord) continue;
            ++discarded;
            HwOutputBufferPool::freeHeld(frame.record.data, "HwVideoEncoder_nvidia_hevc_private::destroyBuffers");
        }
        m_takenFrames.clear();
    }
    if (discarded + uncollected > 0)
        HwLog(4, "HEVC: %u accepted pictures discarded unseen (%u finished, %u never finished)\n",
              discarded + uncollected, discarded, uncollected);
    return true;
}

bool HwVideoEncoder_nvidia_hevc_private::reset() {
    // The output thread writes the parameter sets: it stops before the base
    // clears them.
    destroyBuffers();
    return HwVideoEncoder_nvidia_base_private::reset();
}

bool HwVideoEncoder_nvidia_hevc_private::restartEncode(bool start) {
    reset();
    return beginEncode(start);
}

bool HwVideoEncoder_nvidia_hevc_private::reconfigure(int width, int height, int bitrateKbps, int frameRate) {
    if (!m_nvencApi || !m_hEncoder) return false;
    if (width <= 0 || height <= 0 || bitrateKbps <= 0 || frameRate <= 0) {
        HwLog(4, "HEVC reconfigure: %dx%d at %d kbit/s, %d fps refused\n", width, height, bitrateKbps, frameRate);
        return false;
    }
    const uint32_t w = static_cast<uint32_t>(width);
    const uint32_t h = static_cast<uint32_t>(height);
    const bool sizeChanged = w != m_initParams.encodeWidth || h != m_initParams.encodeHeight;
    if (sizeChanged) {
        // Checked before anything of the running ring is touched.
        if (!nvenc::checkSizeLimits(*this, w, h, roundUp32(w), roundUp32(h))) return false;
        if (w > m_initParams.maxEncodeWidth || h > m_initParams.maxEncodeHeight) {
            HwLog(4, "HEVC reconfigure: %dx%d exceeds the maximum encode size %ux%u\n", width, height,
                  m_initParams.maxEncodeWidth, m_initParams.maxEncodeHeight);
            return false;
        }
    }

    // Neither resetEncoder nor forceIDR: the driver keeps its state.
    NV_ENC_CONFIG config;
    NV_ENC_RECONFIGURE_PARAMS params;
    prepareReconfigure(w, h, bitrateKbps, frameRate, &params, &config);

    RingBuffers next;
    if (sizeChanged) {
        // The buffers are rebuilt: the encoder is flushed and the pictures in
        // flight are finished and handed on at the old size; the new sets
        // exist before the driver is asked, so that a refusal leaves the
        // running ring as it was.
        flushRing();
        if (!waitForIdle(0)) {
            HwLog(4, "HEVC reconfigure: pictures still unfinished after %u ms\n", kDrainBoundMs);
            return false;
        }
        moveFinishedFrames();
        if (!makeSets(kBufferSetCount, width, height, m_asyncMode, &next)) {
            HwLog(4, "HEVC reconfigure: buffers for %dx%d could not be created\n", width, height);
            return false;
        }
    }
    if (m_nvencApi->nvEncReconfigureEncoder(m_hEncoder, &params) != NV_ENC_SUCCESS) {
        HwLog(4, "nvEncReconfigureEncoder refused %dx%d at %d kbit/s, %d fps\n", width, height, bitrateKbps,
              frameRate);
        freeSets(&next.sets, &next.inputs, &next.flush);
        return false;
    }
    commitReconfigure(params.reInitEncodeParams, config);
    if (sizeChanged) {
        destroyBuffers();
        // The stream's parameter sets change with the size: the old ones are
        // no longer handed out, and the new ones are taken from the first
        // output that carries them.
        clearParameterSets();
        m_captureHeaders = true;
        return startRing(std::move(next), "HEVC reconfigure");
    }
    return true;
}

// ---------------------------------------------------------------------------
// Submission
// ---------------------------------------------------------------------------

bool HwVideoEncoder_nvidia_hevc_private::addRawFrame(const HwRawFrame* frame, int, const int*, int lossClass,
                                                     int baseFrameNumber) {
    m_lastError = HW_NVENC_ENCODE_FAILED;
    if (m_bufferSets.empty()) {
        m_lastError = HW_NVENC_BUFFER_POOL_EMPTY;
        return false;
    }
    moveFinishedFrames();

    const int32_t c = m_refLimit;
    int32_t d = 1;
    if (lossClass == 0 || lossClass == 1) {
        d = std::min(c, 8);
    } else if (lossClass == 2) {
        d = std::min(c, 4);
    } else if (lossClass == 3) {
        d = std::min(c, 2);
    }
    m_refDistance = d;
    m_sharedRefDistance = d;
    m_baseFrame = baseFrameNumber;
    m_sharedBaseFrame = baseFrameNumber;
    int32_t anchor = m_sharedRefAnchor.load();
    while (anchor < baseFrameNumber && !m_sharedRefAnchor.compare_exchange_weak(anchor, baseFrameNumber)) {
    }
    m_refAnchor = m_sharedRefAnchor.load();

    const bool submitted = submitFrame(frame);
    // The last pictures of the stream are handed on now, not at a next call
    // that may never come; also when the end-of-stream frame itself was
    // refused (a full ring), so that no accepted picture is left inside.
    if (frame && (frame->flags & HW_FRAME_FLAG_END_OF_STREAM)) drainAccepted();
    if (submitted) m_lastError = HW_NVENC_NO_ERROR;
    return submitted;
}

bool HwVideoEncoder_nvidia_hevc_private::submitFrame(const HwRawFrame* frame) {
    if (!frame) {
        HwLog(4, "HEVC addRawFrame: no frame\n");
        return false;
    }
    if (frame->fourcc != HW_FOURCC_I420 && frame->fourcc != HW_FOURCC_NV12) return false;

    uint32_t index = 0;
    uint32_t setIndex = 0;
    bool abandoned = false;
    NV_ENC_INPUT_PTR input = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_ringMutex);
        if (m_readyCount + m_inFlightCount >= m_ringSize) return false;
        index = m_submitIndex;
        setIndex = m_slotSets[index];
        abandoned = m_bufferSets[setIndex].abandoned;
        if (!abandoned) input = takeFreeInput();
    }
    // A set whose picture was given up is used again only once the driver
    // is done with it; until then the frame is refused like one for a full
    // ring.
    if (abandoned) {
        if (!reclaimSet(setIndex)) {
            HwLog(4, "HEVC: the driver still holds the buffers of ring slot %u; frame %d refused\n", index,
                  frame->frameNumber);
            return false;
        }
        std::lock_guard<std::mutex> lock(m_ringMutex);
        input = takeFreeInput();
    }
    if (!input) {
        HwLog(4, "HEVC: no free input buffer; frame %d refused\n", frame->frameNumber);
        return false;
    }
    // A frame that cannot be copied or submitted gives the input buffer back.
    struct GiveBack {
        HwVideoEncoder_nvidia_hevc_private* self;
        NV_ENC_INPUT_PTR input;
        ~GiveBack() {
            if (!input) return;
            std::lock_guard<std::mutex> lock(self->m_ringMutex);
            self->giveBackInput(input);
        }
    } giveBack{this, input};
    BufferSet& set = m_bufferSets[setIndex];
    const uint32_t pts = driverPts(frame->timestamp);

    // The slot counts as ready only once the driver has the picture; a frame
    // that cannot be copied or submitted leaves it free.
    if (!copyRawFrame(frame, input)) return false;
    NV_ENC_PIC_PARAMS params;
    fillPicParams(&params, input, set.bitstreamBuffer, frame->width, frame->height, pts, frame->flags,
                  frame->frameNumber);
    params.inputPitch = (static_cast<uint32_t>(frame->width) + 15u) & ~15u;
    params.completionEvent = m_asyncMode ? set.completionEvent : nullptr;
    const NVENCSTATUS status = m_nvencApi->nvEncEncodePicture(m_hEncoder, &params);
    if (status != NV_ENC_SUCCESS) {
        HwLog(4, "HEVC nvEncEncodePicture refused frame %d (status %d)\n", frame->frameNumber,
              static_cast<int>(status));
        return false;
    }
    giveBack.input = nullptr;
    m_flushOwed = true;

    m_lastPts = pts;
    m_timestamps.push_back(TimestampEntry{pts, frame->userData});
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_ringMutex);
        set.pts = pts;
        set.input = input;
        m_submitIndex = (m_submitIndex + 1) % m_ringSize;
        ++m_readyCount;
        // A thread still busy with an earlier picture takes this one next
        // without being woken.
        wake = m_outputWaiting;
    }
    if (wake) m_ringCondition.notify_one();
    return true;
}

void HwVideoEncoder_nvidia_hevc_private::drainAccepted() {
    if (!waitForIdle(kDrainBoundMs))
        HwLog(4, "HEVC end of stream: pictures still unfinished after %u ms\n", kDrainBoundMs);
    moveFinishedFrames();
}

bool HwVideoEncoder_nvidia_hevc_private::getEncodedFrame(HwEncodedOutputFrame* out) {
    moveFinishedFrames();
    return HwVideoEncoder_nvidia_base_private::getEncodedFrame(out);
}

bool HwVideoEncoder_nvidia_hevc_private::takeFinishedFrames() {
    // The count is set under the ring mutex in the step that queues a
    // record; read without it, it only spares the mutex when nothing waits.
    if (m_finishedCount.load(std::memory_order_acquire) == 0) return false;
    m_takenFrames.clear();
    std::lock_guard<std::mutex> lock(m_ringMutex);
    m_takenFrames.swap(m_finishedFrames);
    m_finishedCount.store(0, std::memory_order_relaxed);
    return !m_takenFrames.empty();
}

void HwVideoEncoder_nvidia_hevc_private::moveFinishedFrames() {
    // Every finished record at once, taken under the ring mutex and queued
    // outside it.
    if (!takeFinishedFrames()) return;
    // The step of the rate the session encodes now (beginEncode's, or the last
    // reconfiguration's).
    const uint32_t step = nvenc::decodeTimeStep(m_initParams.frameRateNum, m_initParams.frameRateDen);
    for (const FinishedFrame& frame : m_takenFrames) {
        if (frame.hasRecord) {
            queueFinishedRecord(frame.record, step);
        } else {
            dropTimestamp(frame.submittedPts);
        }
    }
    m_takenFrames.clear();
}

// ---------------------------------------------------------------------------
// Output thread
// ---------------------------------------------------------------------------

bool HwVideoEncoder_nvidia_hevc_private::takeReadySlot(uint32_t* index, uint32_t* setIndex) {
    if (m_readyCount == 0 || m_stopOutput) return false;
    *index = m_collectIndex;
    *setIndex = m_slotSets[*index];
    m_collectIndex = (m_collectIndex + 1) % m_ringSize;
    --m_readyCount;
    ++m_inFlightCount;
    return true;
}

void HwVideoEncoder_nvidia_hevc_private::outputThreadMain() {
    uint32_t index = 0;
    uint32_t setIndex = 0;
    // A slot taken in the step that queued the picture before.
    bool haveSlot = false;
    for (;;) {
        if (!haveSlot) {
            if (m_stopOutput) break;
            std::unique_lock<std::mutex> lock(m_ringMutex);
            if (!takeReadySlot(&index, &setIndex)) {
                // Woken by a submission (which sees this flag) or the stop
                // request; the slice re-checks the stop request.
                m_outputWaiting = true;
                m_ringCondition.wait_for(lock, std::chrono::milliseconds(kReadyWaitMs),
                                         [this] { return m_readyCount != 0 || m_stopOutput; });
                m_outputWaiting = false;
                if (!takeReadySlot(&index, &setIndex)) continue;  // timed out or stopping
            }
        }
        BufferSet& set = m_bufferSets[setIndex];
        FinishedFrame finished;
        std::memset(&finished.record, 0, sizeof finished.record);
        finished.hasRecord = false;
        finished.submittedPts = set.pts;
        Collected collected = Collected::Lost;
        try {
            collected = collectOutput(&finished.record, set);
        } catch (const std::exception& e) {
            HwLog(4, "HEVC output thread: picture with pts %u dropped (%s)\n", finished.submittedPts, e.what());
            collected = Collected::Lost;
        } catch (...) {
            HwLog(4, "HEVC output thread: picture with pts %u dropped\n", finished.submittedPts);
            collected = Collected::Lost;
        }
        finished.hasRecord = collected == Collected::Record;
        if (!finished.hasRecord) {
            HwOutputBufferPool::freeHeld(finished.record.data, "HwVideoEncoder_nvidia_hevc_private::outputThreadMain");
            finished.record.data = nullptr;
            // The receiver never gets this picture: nothing encoded later may
            // be predicted from it, whatever the loss class, and it is never
            // the anchor.
            invalidatePicture(finished.submittedPts);
        }
        if (collected == Collected::GivenUp) abandonSlot(index, setIndex);
        bool queued = true;
        {
            // One step: the picture queued, its slot freed, and the next
            // submitted slot taken.
            std::lock_guard<std::mutex> lock(m_ringMutex);
            try {
                m_finishedFrames.push_back(finished);
            } catch (...) {
                queued = false;
            }
            m_finishedCount.store(static_cast<uint32_t>(m_finishedFrames.size()), std::memory_order_release);
            // The driver is done with the picture's input buffer unless it was
            // given up: it goes on top of the free ones, for the next frame.
            if (collected != Collected::GivenUp) {
                giveBackInput(set.input);
                set.input = nullptr;
            }
            if (m_inFlightCount > 0) --m_inFlightCount;
            haveSlot = takeReadySlot(&index, &setIndex);
        }
        if (!queued) {
            // Freed outside the ring mutex: the pool's lock is never taken under it.
            HwLog(4, "HEVC output thread: no room to queue the picture with pts %u\n", finished.submittedPts);
            if (finished.hasRecord)
                HwOutputBufferPool::freeHeld(finished.record.data, "HwVideoEncoder_nvidia_hevc_private::outputThreadMain");
        }
        if (m_hostWaiting) platform::setEvent(m_progressEvent.get());
    }
    platform::setEvent(m_progressEvent.get());
}

HwVideoEncoder_nvidia_hevc_private::Collected HwVideoEncoder_nvidia_hevc_private::waitForCompletion(
    const BufferSet& set) {
    const uint32_t start = platform::timeGetTime();
    for (;;) {
        const platform::WaitResult result = platform::waitForSingleObject(set.completionEvent, kCompletionSliceMs);
        if (result == platform::WaitResult::Signaled) return Collected::Record;
        if (result == platform::WaitResult::Failed) {
            HwLog(4, "HEVC: waiting for the completion of pts %u failed\n", set.pts);
            return Collected::Lost;
        }
        if (givingUp(start, set.pts)) return Collected::GivenUp;
    }
}

bool HwVideoEncoder_nvidia_hevc_private::givingUp(uint32_t start, uint32_t pts) const {
    if (m_stopOutput) {
        HwLog(4, "HEVC: the picture with pts %u was not finished before the encoder stopped\n", pts);
        return true;
    }
    if (platform::timeGetTime() - start >= kCompletionBoundMs) {
        HwLog(4, "HEVC: no completion for the picture with pts %u after %u ms; it is dropped\n", pts,
              kCompletionBoundMs);
        return true;
    }
    return false;
}

HwVideoEncoder_nvidia_hevc_private::Collected HwVideoEncoder_nvidia_hevc_private::lockWhenFinished(
    BufferSet& set, const uint8_t** data, uint32_t* size, uint32_t* pts, uint32_t* avgQp, uint32_t* frameIdx,
    int32_t* pictureType) {
    // Asynchronous mode: the completion event has fired, so the lock does
    // not wait. Synchronous mode: the driver answers busy until the picture
    // is finished; a lock that waited could wait for ever.
    const bool poll = !m_asyncMode;
    const uint32_t start = platform::timeGetTime();
    for (;;) {
        NVENCSTATUS status = NV_ENC_SUCCESS;
        *data = static_cast<const uint8_t*>(
            lockBitstreamStatus(set.bitstreamBuffer, poll, &status, size, pts, avgQp, frameIdx, pictureType));
        if (!poll || status != NV_ENC_ERR_LOCK_BUSY) return *data ? Collected::Record : Collected::Lost;
        if (givingUp(start, set.pts)) return Collected::GivenUp;
        platform::sleep(kLockRetryMs);
    }
}

HwVideoEncoder_nvidia_hevc_private::Collected HwVideoEncoder_nvidia_hevc_private::collectOutput(
    HwEncodedOutputFrame* record, BufferSet& set) {
    if (m_asyncMode) {
        const Collected completion = waitForCompletion(set);
        if (completion != Collected::Record) return completion;
    }

    uint32_t size = 0;
    uint32_t pts = 0;
    uint32_t avgQp = 0;
    uint32_t frameIdx = 0;
    int32_t pictureType = NV_ENC_PIC_TYPE_UNKNOWN;
    const uint8_t* data = nullptr;
    const Collected locked = lockWhenFinished(set, &data, &size, &pts, &avgQp, &frameIdx, &pictureType);
    if (locked != Collected::Record) {
        // A refused lock, or one granted without an address, holds nothing.
        if (locked == Collected::Lost)
            HwLog(4, "HEVC: the output of the picture with pts %u could not be read\n", set.pts);
        return locked;
    }
    // Unlocked on every way out, once.
    struct Unlock {
        HwVideoEncoder_nvidia_hevc_private* self;
        NV_ENC_OUTPUT_PTR bitstream;
        void now() {
            if (bitstream) self->unlockBitstream(bitstream);
            bitstream = nullptr;
        }
        ~Unlock() { now(); }
    } unlock{this, set.bitstreamBuffer};

    uint32_t capacity = 0;
    if (!bitstreamBufferSize(set.bitstreamBuffer, &capacity) || size > capacity) {
        HwLog(4, "HEVC: bitstream size %u exceeds its buffer (%u bytes)\n", size, capacity);
        return Collected::Lost;
    }
    parseFrameType(data, size, &record->frameType, &record->nalRefIdc, &record->nalType, pictureType);

    // Tried on every access unit of the run until one carries the sets: the
    // first may be lost, or (after a size change) come without them.
    if (m_captureHeaders && captureParameterSets(data, size)) m_captureHeaders = false;

    const HwOutputBuffer buffer = m_outputPool.acquire(size);
    if (!buffer.data) {
        HwLog(4, "HEVC: no output buffer for %u bytes; the picture with pts %u is dropped\n", size, pts);
        return Collected::Lost;
    }
    record->data = buffer.data;
    std::memcpy(buffer.data, data, size);
    record->size = size;
    record->pts = pts;
    record->frameIndex = static_cast<int32_t>(frameIdx);
    unlock.now();
    record->avgQp = static_cast<int32_t>(avgQp);
    record->nalRefIdc = 0;
    invalidateReference(record, pts);
    return Collected::Record;
}

void HwVideoEncoder_nvidia_hevc_private::invalidatePicture(uint32_t pts) {
    if (m_nvencApi->nvEncInvalidateRefFrames(m_hEncoder, pts) != NV_ENC_SUCCESS)
        platform::printStdout("nvEncInvalidateRefFrames failed!\n");
}

void HwVideoEncoder_nvidia_hevc_private::invalidateReference(HwEncodedOutputFrame* record, uint32_t pts) {
    const uint32_t f = static_cast<uint32_t>(record->frameIndex);
    const uint32_t b = static_cast<uint32_t>(m_sharedBaseFrame.load());
    const uint32_t d = static_cast<uint32_t>(m_sharedRefDistance.load());
    if (record->frameType == HW_FRAME_IDR) {
        m_sharedRefAnchor = static_cast<int32_t>(f + b);
        return;
    }
    const uint32_t x = b - static_cast<uint32_t>(m_sharedRefAnchor.load()) + f;
    if (x > d) {
        m_sharedRefAnchor = static_cast<int32_t>(f + b);
        return;
    }
    invalidatePicture(pts);
}

void HwVideoEncoder_nvidia_hevc_private::abandonSlot(uint32_t slot, uint32_t setIndex) {
    // A spare that was abandoned itself is taken back first when the driver
    // has finished with it meanwhile.
    uint32_t spare = kNoSpare;
    bool spareBusy = false;
    {
        std::lock_guard<std::mutex> lock(m_ringMutex);
        spare = m_spareSet;
        spareBusy = spare != kNoSpare && m_bufferSets[spare].abandoned;
    }
    if (spareBusy) reclaimSet(spare);
    std::lock_guard<std::mutex> lock(m_ringMutex);
    m_bufferSets[setIndex].abandoned = true;
    if (m_spareSet != kNoSpare && !m_bufferSets[m_spareSet].abandoned) {
        m_slotSets[slot] = m_spareSet;
        m_spareSet = setIndex;
    }
}

bool HwVideoEncoder_nvidia_hevc_private::reclaimSet(uint32_t setIndex) {
    BufferSet& set = m_bufferSets[setIndex];
    bool done = false;
    if (m_asyncMode) {
        // The late completion has fired (and is taken, so that the next
        // picture of the set does not see it).
        done = platform::waitForSingleObject(set.completionEvent, 0) == platform::WaitResult::Signaled;
    } else {
        NVENCSTATUS status = NV_ENC_SUCCESS;
        uint32_t size = 0, pts = 0, avgQp = 0, frameIdx = 0;
        int32_t pictureType = 0;
        const void* data =
            lockBitstreamStatus(set.bitstreamBuffer, true, &status, &size, &pts, &avgQp, &frameIdx, &pictureType);
        if (data) unlockBitstream(set.bitstreamBuffer);
        done = status != NV_ENC_ERR_LOCK_BUSY;
    }
    if (done) {
        std::lock_guard<std::mutex> lock(m_ringMutex);
        set.abandoned = false;
        giveBackInput(set.input);
        set.input = nullptr;
    }
    return done;
}

}  // namespace NvEncodeAPI_Ver50
