#include "nvenc/nvenc_h264_session.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "hw_log.h"
#include "nvenc/nvenc_bitstream.h"
#include "nvenc/nvenc_codec_rules.h"
#include "nvenc/nvenc_options.h"
#include "platform/platform.h"

namespace nvenc {
namespace {

// Pictures held in m_outputs, m_pending and m_waiting together. At most this
// many buffer pairs are ever in use at once (15 queued and one being
// submitted), so more are never created.
constexpr size_t kMaxQueuedPictures = H264Session::kMaxPictures;
constexpr int kMaxPairs = static_cast<int>(kMaxQueuedPictures);
// A history entry whose long-term index the driver has not reported yet.
constexpr int32_t kLtrIndexUnknown = -1;
// A history entry of a picture that never reached the host: never chosen.
constexpr int32_t kLtrIndexLost = -2;
// Long-term index used when the chosen reference has no usable entry.
constexpr uint32_t kDefaultLtrIndex = 1;
constexpr int32_t kNoAcknowledgement = -1000;

}  // namespace

H264Session::H264Session() = default;

H264Session::~H264Session() = default;

// Room for every picture the session can hold in each queue, taken once, so
// that frames allocate nothing. The free lists hold the pairs of two sizes
// during a size change; timestamps may outlive their pictures for a while
// (lost read-outs) and the history holds up to its bound.
void H264Session::reserveQueues() {
    m_freeInputs.reserve(2 * kMaxQueuedPictures);
    m_freeBitstreams.reserve(2 * kMaxQueuedPictures);
    m_outputs.reserve(kMaxQueuedPictures);
    m_pending.reserve(kMaxQueuedPictures);
    m_waiting.reserve(kMaxQueuedPictures);
    m_timestamps.reserve(4 * kMaxQueuedPictures);
    m_history.reserve(std::min<size_t>(m_historyBound, 64) + 1);
}

int H264Session::pairCount() const {
    int bFrames = m_config.bFrames;
    // The option "bframes" makes the driver hold back frameIntervalP - 1
    // pictures; each of them keeps a pair until the next anchor picture.
    const int32_t interval = m_encodeConfig->frameIntervalP;
    if (interval > 1 && interval - 1 > bFrames) bFrames = interval - 1;
    // bFrames + 2, up to the most pairs that can be in use; a count below 1
    // creates no pair.
    return bFrames >= kMaxPairs - 2 ? kMaxPairs : bFrames + 2;
}

bool H264Session::beginEncode(bool) {
    if (!m_nvencApi || !m_encodeConfig) return false;
    if (sessionRunning("") || !openEncodeSession()) return false;
    startFromPreset(NV_ENC_PRESET_LOW_LATENCY_HQ_GUID, "");

    const uint32_t width = static_cast<uint32_t>(m_config.width);
    const uint32_t height = static_cast<uint32_t>(m_config.height);
    // The upper limits apply to the size rounded up to 16.
    const uint32_t maxWidth = (width + 15u) & ~15u;
    const uint32_t maxHeight = (height + 15u) & ~15u;
    if (!fillInitParams(NV_ENC_PRESET_LOW_LATENCY_HQ_GUID, maxWidth, maxHeight, false)) return false;

    NV_ENC_CONFIG& config = *m_encodeConfig;
    NV_ENC_CONFIG_H264& h264 = config.encodeCodecConfig.h264Config;
    applyCommonConfig();
    config.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID;
    h264.level = NV_ENC_LEVEL_AUTOSELECT;
    h264.idrPeriod = static_cast<uint32_t>(m_config.gopLength);
    config.rcParams.aqStrength = 1;
    h264.numRefL1 = NV_ENC_NUM_REF_FRAMES_1;
    h264.adaptiveTransformMode = NV_ENC_H264_ADAPTIVE_TRANSFORM_ENABLE;
    h264.fmoMode = NV_ENC_H264_FMO_DISABLE;
    h264.outputAUD = 0;
    h264.outputBufferingPeriodSEI = 0;
    h264.outputFramePackingSEI = 0;
    h264.outputPictureTimingSEI = 0;
    h264.outputRecoveryPointSEI = 0;
    h264.repeatSPSPPS = 1;
    h264.disableSPSPPS = 0;

    int32_t ltrMax = 0;
    if (!queryEncodeCaps(NV_ENC_CAPS_NUM_MAX_LTR_FRAMES, &ltrMax)) {
        platform::printStdout("queryEncodeCaps maxltrnum error!\n");
        abandonSession();
        return false;
    }
    m_ltrSlots = static_cast<uint32_t>(ltrMax);

    // References and long-term references. R + 1 wraps like the 32-bit sum
    // it is (maxRefFrames INT32_MAX gives 1 reference frame).
    const int32_t refs = m_config.maxRefFrames;
    const int32_t refsPlusOne = static_cast<int32_t>(static_cast<uint32_t>(refs) + 1u);
    h264.maxNumRefFrames = static_cast<uint32_t>(refsPlusOne >= 1 ? refsPlusOne : 1);
    // The driver's 32-bit field takes activeRefs as it stands (a negative
    // value included), so it is stored by representation: the enumeration
    // itself cannot hold values outside its list.
    const int32_t activeRefs = m_config.activeRefs != 0 ? m_config.activeRefs : 1;
    static_assert(sizeof(h264.numRefL0) == sizeof(activeRefs), "numRefL0 is a 32-bit field");
    std::memcpy(&h264.numRefL0, &activeRefs, sizeof activeRefs);
    h264.ltrNumFrames = std::min(h264.maxNumRefFrames, static_cast<uint32_t>(ltrMax));
    // A GPU without long-term references gets none asked of it.
    h264.enableLTR = h264.ltrNumFrames > 0 ? 1 : 0;
    h264.ltrTrustMode = 0;
    const int32_t historyBound = std::max(1, std::min(refs, ltrMax));
    // The slots the encoder cycles through never exceed the long-term frames
    // the driver was told about.
    const int32_t ltrFrames = static_cast<int32_t>(h264.ltrNumFrames);
    m_historyBound = static_cast<uint32_t>(historyBound);
    m_ltrSlots = static_cast<uint32_t>(std::min(historyBound, std::max(ltrFrames, 1)));
    m_refDistance = 1;
    m_refLimit = static_cast<int32_t>(m_ltrSlots);

    h264.enableVFR = 0;
    h264.bdirectMode = NV_ENC_H264_BDIRECT_MODE_TEMPORAL;
    h264.entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC;
    NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui = h264.h264VUIParameters;
    vui.videoSignalTypePresentFlag = 1;
    vui.colourDescriptionPresentFlag = 1;
    vui.videoFormat = 5;
    vui.colourPrimaries = 5;
    vui.transferCharacteristics = 5;
    vui.colourMatrix = 5;
    vui.videoFullRangeFlag = 0;
    h264.sliceMode = 3;
    h264.sliceModeData = 1;
    m_initParams.encodeConfig = m_encodeConfig;

    applyEncoderOptions(m_initParams, m_config.options, sizeof m_config.options);

    // B-frames: a negative count in the record asks for none; the option
    // string's count is held to the driver's capability and to the pictures
    // the buffer pairs can hold.
    if (m_config.bFrames < 0) {
        HwLog(4, "beginEncode: bFrames %d below 0, using 0\n", m_config.bFrames);
        m_config.bFrames = 0;
    }
    if (config.frameIntervalP > 1) {
        int32_t maxBFrames = kMaxPairs - 2;
        int32_t capability = 0;
        if (queryEncodeCaps(NV_ENC_CAPS_NUM_MAX_BFRAMES, &capability) && capability >= 0)
            maxBFrames = std::min(maxBFrames, capability);
        if (config.frameIntervalP - 1 > maxBFrames) {
            HwLog(4, "beginEncode: %d B-frames asked, %d possible; using %d\n", config.frameIntervalP - 1, maxBFrames,
                  maxBFrames);
            config.frameIntervalP = maxBFrames + 1;
        }
    } else if (config.frameIntervalP < 1) {
        config.frameIntervalP = 1;
    }

    if (!initializeEncoder()) return false;

    destroyBuffers();
    m_needHeaders = true;
    m_recaptureHeaders = false;
    m_pairCount = pairCount();
    reserveQueues();
    m_pairWidth = m_config.width;
    m_pairHeight = m_config.height;
    return createSessionBuffers(m_pairCount);
}

bool H264Session::reconfigure(int width, int height, int bitrateKbps, int frameRate) {
    if (!m_nvencApi || !m_hEncoder) return false;
    if (width <= 0 || height <= 0 || bitrateKbps <= 0 || frameRate <= 0) {
        HwLog(4, "reconfigure: %dx%d at %d kbit/s, %d fps refused: every value must be positive\n", width, height,
              bitrateKbps, frameRate);
        return false;
    }
    // The driver keeps the maximum encode size of the initialisation; a larger
    // picture is refused before anything is changed.
    const uint32_t maxWidth = m_initParams.maxEncodeWidth ? m_initParams.maxEncodeWidth : m_initParams.encodeWidth;
    const uint32_t maxHeight = m_initParams.maxEncodeHeight ? m_initParams.maxEncodeHeight : m_initParams.encodeHeight;
    if (static_cast<uint32_t>(width) > maxWidth || static_cast<uint32_t>(height) > maxHeight) {
        HwLog(4, "reconfigure: %dx%d exceeds the session's maximum encode size %ux%u\n", width, height, maxWidth,
              maxHeight);
        return false;
    }
    NV_ENC_CONFIG config;
    NV_ENC_RECONFIGURE_PARAMS params;
    prepareReconfigure(static_cast<uint32_t>(width), static_cast<uint32_t>(height), bitrateKbps, frameRate, &params,
                       &config);
    const NV_ENC_INITIALIZE_PARAMS& init = params.reInitEncodeParams;
    config.rcParams.enableMaxQP = 0;
    config.rcParams.maxQP.qpInterP = 51;
    config.rcParams.maxQP.qpInterB = 51;
    config.rcParams.maxQP.qpIntra = 45;

    const bool sizeChanged = init.encodeWidth != m_initParams.encodeWidth ||
                             init.encodeHeight != m_initParams.encodeHeight;
    // A new size gets pairs of that size, created beside the current ones so
    // that a failure (here or in the driver) leaves the session untouched.
    BufferPair fresh[kMaxPairs];
    int freshCount = 0;
    auto dropFresh = [&] {
        for (int i = 0; i < freshCount; ++i) destroyBufferPair(fresh[i]);
        freshCount = 0;
    };
    if (sizeChanged) {
        for (; freshCount < m_pairCount; ++freshCount) {
            if (!createPair(width, height, &fresh[freshCount])) {
                dropFresh();
                return false;
            }
        }
    }
    // The buffers are rebuilt: the pictures the encoder holds are finished
    // first and reach the host at the old size.
    if (sizeChanged) finishEveryPicture();
    if (m_nvencApi->nvEncReconfigureEncoder(m_hEncoder, &params) != NV_ENC_SUCCESS) {
        HwLog(4, "nvEncReconfigureEncoder refused %dx%d at %d kbit/s, %d fps\n", width, height, bitrateKbps,
              frameRate);
        dropFresh();
        return false;
    }
    commitReconfigure(init, config);
    if (sizeChanged) {
        // The free pairs of the old size make way for the new ones; pairs
        // still in flight (a flush the driver refused) are destroyed when
        // they come back (returnPair).
        destroyBuffers();
        for (int i = 0; i < freshCount; ++i) pushFreePair(fresh[i]);
        m_pairWidth = width;
        m_pairHeight = height;
        // The driver starts the new size with an IDR picture: earlier
        // pictures are no reference any more.
        m_history.clear();
        // The stream's parameter sets change with the size: the old ones are
        // no longer handed out, and the new ones are taken from the first
        // output that carries them.
        m_spsSize = m_ppsSize = 0;
        m_needHeaders = true;
        m_recaptureHeaders = true;
    }
    return true;
}

bool H264Session::reset() {
    finishEveryPicture();
    return HwVideoEncoder_nvidia_version_private::reset();
}

void H264Session::finishEveryPicture() {
    // Pictures are in flight only when one was submitted since the last
    // flush. A flush the driver refuses leaves the held pictures with it; the
    // ones already coded are read out all the same.
    if (!m_flushOwed) return;
    if (flushEncoder(nullptr, "") && !m_waiting.empty()) releaseBatch(nullptr);
    while (!m_pending.empty()) finishOldestPicture();
}

void H264Session::releaseBatch(const BufferPair* anchor) {
    Batch* batch = openBatch();
    auto release = [&](const BufferPair& released) {
        Submission* submission = findSubmission(released.bitstream);
        if (submission && batch) {
            submission->batch = batch->id;
            if (batch->count < kMaxPictures) batch->pts[batch->count++] = submission->pts;
            ++batch->unfinished;
        }
        m_pending.push_back(released);
    };
    while (!m_waiting.empty()) {
        release(m_waiting.front());
        m_waiting.pop_front();
    }
    if (anchor) release(*anchor);
    // A batch with no picture is closed at once.
    if (batch && batch->unfinished == 0) batch->id = 0;
}

bool H264Session::restartEncode(bool start) {
    reset();
    m_recaptureHeaders = false;
    clearSubmissions();
    return beginEncode(start);
}

void H264Session::chooseLongTermReference(int32_t frameNumber, int ackCount, const int* ackList,
                                          int lossClass, int32_t baseFrameNumber) {
    // Frame-number arithmetic is 32-bit with wrap; distances are compared
    // unsigned so that a frame after the current one counts as too far.
    auto minus = [](int32_t a, int32_t b) { return static_cast<uint32_t>(a) - static_cast<uint32_t>(b); };
    const int32_t fn = frameNumber;
    int32_t anchor = std::max(m_refAnchor, baseFrameNumber);
    int32_t d;
    if (lossClass < 0 || lossClass >= 3) {
        d = 1;
    } else if (lossClass <= 1) {
        d = std::min(m_refLimit, 8);
    } else {
        d = std::min(m_refLimit, 4);
    }
    m_refDistance = d;
    if (fn == anchor && fn != baseFrameNumber) anchor = static_cast<int32_t>(minus(fn, 1));
    // An acknowledgement older than the numbering base is ignored: its slot
    // may have been marked again since the base changed.
    int32_t acked = kNoAcknowledgement;
    for (int i = 0; i < ackCount; ++i) {
        if (static_cast<int32_t>(minus(ackList[i], baseFrameNumber)) < 0) continue;
        acked = std::max(acked, static_cast<int32_t>(ackList[i]));
    }
    const uint32_t limit = static_cast<uint32_t>(d);
    const int32_t candidate = minus(fn, acked) < limit ? acked : anchor;
    int32_t ref = minus(fn, candidate) < limit ? candidate : static_cast<int32_t>(minus(fn, 1));

    auto entryOf = [this](int32_t frame) -> const RefHistoryEntry* {
        for (const RefHistoryEntry& entry : m_history)
            if (entry.frameNumber == frame) return &entry;
        return nullptr;
    };
    const RefHistoryEntry* chosen = entryOf(ref);
    if (chosen && chosen->ltrFrameIdx == kLtrIndexLost) {
        // The receiver never got that picture: the newest picture it has
        // acknowledged (still in a long-term slot) is used instead. With
        // none, the lost picture's own slot is asked for: the driver has it
        // invalidated and predicts from an older valid reference, or intra.
        for (auto it = m_history.rbegin(); it != m_history.rend(); ++it) {
            if (it->ltrFrameIdx == kLtrIndexLost || it->frameNumber == fn) continue;
            bool acknowledged = false;
            for (int i = 0; i < ackCount && !acknowledged; ++i) acknowledged = ackList[i] == it->frameNumber;
            if (!acknowledged || static_cast<int32_t>(minus(it->frameNumber, baseFrameNumber)) < 0) continue;
            ref = it->frameNumber;
            chosen = &*it;
            break;
        }
    }
    // The long-term index of the chosen picture: the one the driver reported,
    // or, before its output was read, the one it was marked with; an index
    // outside the 32-bit bitmap counts as no entry.
    uint32_t slot = kDefaultLtrIndex;
    if (chosen) {
        const int32_t index = chosen->ltrFrameIdx >= 0 ? chosen->ltrFrameIdx : chosen->markIdx;
        if (index >= 0 && index < 32) slot = static_cast<uint32_t>(index);
    }
    m_refAnchor = ref;
    const uint32_t slots = m_ltrSlots ? m_ltrSlots : 1u;
    m_ltrMarkIdx = static_cast<int32_t>(minus(fn, baseFrameNumber) % slots);
    m_ltrUseBitmap = static_cast<int32_t>(1u << slot);
}

NVENCSTATUS H264Session::encodePicture(NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR bitstream, int width,
                                       int height, uint32_t pts, uint32_t flags, int frameIdx) {
    NV_ENC_PIC_PARAMS params;
    fillPicParams(&params, input, bitstream, width, height, pts, flags, frameIdx);
    NV_ENC_PIC_PARAMS_H264& h264 = params.codecPicParams.h264PicParams;
    const NV_ENC_CONFIG_H264& config = m_encodeConfig->encodeCodecConfig.h264Config;
    // Every picture is marked as a long-term reference and may use the one
    // chosen for it, unless the session runs without long-term references.
    const uint32_t ltr = config.enableLTR ? 1u : 0u;
    h264.ltrMarkFrame = ltr;
    h264.ltrUseFrames = ltr;
    h264.sliceMode = config.sliceMode;
    h264.sliceModeData = config.sliceModeData;
    h264.ltrMarkFrameIdx = static_cast<uint32_t>(m_ltrMarkIdx);
    h264.ltrUseFrameBitmap = static_cast<uint32_t>(m_ltrUseBitmap);
    return m_nvencApi->nvEncEncodePicture(m_hEncoder, &params);
}

bool H264Session::addRawFrame(const HwRawFrame* frame, int ackCount, const int* ackList, int lossClass,
                              int baseFrameNumber) {
    const bool submitted = submitFrame(frame, ackCount, ackList, lossClass, baseFrameNumber);
    // A refused end-of-stream frame still ends the stream: the pictures
    // already accepted are finished and reach the host.
    if (!submitted && frame && (frame->flags & HW_FRAME_FLAG_END_OF_STREAM)) finishEveryPicture();
    return submitted;
}

bool H264Session::submitFrame(const HwRawFrame* frame, int ackCount, const int* ackList, int lossClass,
                              int baseFrameNumber) {
    if (m_outputs.size() + m_pending.size() + m_waiting.size() >= kMaxQueuedPictures) {
        m_lastError = HW_NVENC_QUEUE_FULL;
        return false;
    }
    if (m_freeInputs.empty() || m_freeBitstreams.empty()) return false;
    if ((!ackList && ackCount != 0) || ackCount < 0) return false;
    if (!frame) {
        HwLog(4, "addRawFrame: no frame\n");
        return false;
    }
    // The driver encodes pictures of the current encode size only (the size
    // of beginEncode, or of the last reconfigure).
    if (static_cast<uint32_t>(frame->width) != m_initParams.encodeWidth ||
        static_cast<uint32_t>(frame->height) != m_initParams.encodeHeight) {
        HwLog(4, "addRawFrame: frame %dx%d differs from the encode size %ux%u\n", frame->width, frame->height,
              m_initParams.encodeWidth, m_initParams.encodeHeight);
        m_lastError = HW_NVENC_ENCODE_FAILED;
        return false;
    }
    const BufferPair pair{popFreeInput(), popFreeBitstream()};
    // A bitstream buffer whose unlock failed on its last read-out is unlocked
    // now; the driver encodes into no locked buffer.
    if (!settleBitstreamLock(pair.bitstream)) {
        pushFreePair(pair);
        m_lastError = HW_NVENC_ENCODE_FAILED;
        return false;
    }
    if (!copyRawFrame(frame, pair.input)) {
        pushFreePair(pair);
        return false;
    }
    const uint32_t pts = driverPts(frame->timestamp);
    chooseLongTermReference(frame->frameNumber, ackCount, ackList, lossClass, baseFrameNumber);

    const NVENCSTATUS status = encodePicture(pair.input, pair.bitstream, frame->width, frame->height, pts,
                                             frame->flags, frame->frameNumber);
    if (status == NV_ENC_SUCCESS) {
        // This picture and every held one it releases form one batch.
        recordSubmission(pair.bitstream, pts);
        releaseBatch(&pair);
    } else if (status == NV_ENC_ERR_NEED_MORE_INPUT) {
        recordSubmission(pair.bitstream, pts);
        m_waiting.push_back(pair);
    } else {
        pushFreePair(pair);
        m_lastError = HW_NVENC_ENCODE_FAILED;
        return false;
    }
    m_flushOwed = true;
    m_lastPts = pts;
    m_timestamps.push_back(TimestampEntry{pts, frame->userData});
    while (!m_history.empty() && m_history.size() >= m_historyBound) m_history.pop_front();
    m_history.push_back(RefHistoryEntry{frame->frameNumber, pts, m_ltrMarkIdx, kLtrIndexUnknown});

    if (!m_pending.empty()) finishOldestPicture();
    if (frame->flags & HW_FRAME_FLAG_END_OF_STREAM) {
        while (!m_pending.empty()) finishOldestPicture();
    }
    m_lastError = HW_NVENC_NO_ERROR;
    return true;
}

void H264Session::returnPair(const BufferPair& pair) {
    int width = 0;
    int height = 0;
    if (inputBufferSize(pair.input, &width, &height) && (width != m_pairWidth || height != m_pairHeight)) {
        destroyBufferPair(pair);
        return;
    }
    pushFreePair(pair);
}

H264Session::Submission* H264Session::findSubmission(NV_ENC_OUTPUT_PTR bitstream) {
    if (!bitstream) return nullptr;
    for (Submission& submission : m_submissions)
        if (submission.bitstream == bitstream) return &submission;
    return nullptr;
}

void H264Session::recordSubmission(NV_ENC_OUTPUT_PTR bitstream, uint32_t pts) {
    Submission* slot = findSubmission(bitstream);
    for (Submission& submission : m_submissions) {
        if (slot) break;
        if (!submission.bitstream) slot = &submission;
    }
    if (!slot) {
        // More buffers in flight than pictures can be: nothing to track it by.
        HwLog(4, "H.264 submission table full; the picture with pts %u is not tracked\n", pts);
        return;
    }
    *slot = Submission{bitstream, pts, 0};
}

H264Session::Batch* H264Session::findBatch(uint64_t id) {
    if (id == 0) return nullptr;
    for (Batch& batch : m_batches)
        if (batch.id == id) return &batch;
    return nullptr;
}

H264Session::Batch* H264Session::openBatch() {
    for (Batch& batch : m_batches) {
        if (batch.id != 0) continue;
        batch = Batch();
        batch.id = m_nextBatch++;
        return &batch;
    }
    HwLog(4, "H.264 batch table full; a batch of pictures is not tracked\n");
    return nullptr;
}

void H264Session::clearSubmissions() {
    for (Submission& submission : m_submissions) submission = Submission();
    for (Batch& batch : m_batches) batch.id = 0;
}

void H264Session::finishSubmission(NV_ENC_OUTPUT_PTR bitstream, bool readOut) {
    Submission* submission = findSubmission(bitstream);
    if (!submission) return;
    const uint64_t id = submission->batch;
    *submission = Submission();
    Batch* batch = findBatch(id);
    if (!batch) return;
    if (!readOut) batch->lost = true;
    if (batch->unfinished > 0) --batch->unfinished;
    if (batch->unfinished > 0) return;
    if (batch->lost) {
        // The pictures of the batch that left no record never reach the host:
        // the driver is told to predict nothing more from them, and they are
        // never chosen as a reference.
        const uint32_t* first = batch->pts;
        const uint32_t* last = batch->pts + batch->count;
        for (auto it = m_timestamps.begin(); it != m_timestamps.end();) {
            const bool ofBatch = std::find(first, last, it->pts) != last;
            if (ofBatch) forgetLostPicture(it->pts);
            it = ofBatch ? m_timestamps.erase(it) : it + 1;
        }
    }
    batch->id = 0;
}

void H264Session::forgetLostPicture(uint32_t pts) {
    for (RefHistoryEntry& entry : m_history)
        if (entry.pts == pts) entry.ltrFrameIdx = kLtrIndexLost;
    if (m_nvencApi->nvEncInvalidateRefFrames(m_hEncoder, pts) != NV_ENC_SUCCESS)
        HwLog(4, "nvEncInvalidateRefFrames refused the lost picture with pts %u\n", pts);
}

void H264Session::finishOldestPicture() {
    const BufferPair pair = m_pending.front();
    m_pending.pop_front();

    HwEncodedOutputFrame record;
    std::memset(&record, 0, sizeof record);
    if (!readBitstream(&record, pair.bitstream)) {
        // The picture is lost; its timestamp entry goes with it (once its
        // batch is finished), so that later decoding times are computed from
        // pictures still in flight.
        const Submission* submission = findSubmission(pair.bitstream);
        HwLog(4, "H.264 output of the buffer submitted with pts %u could not be read; the picture is dropped\n",
              submission ? submission->pts : 0u);
        finishSubmission(pair.bitstream, false);
        returnPair(pair);
        return;
    }

    // Decoding time at the rate the session encodes now (beginEncode's, or
    // the last reconfigure's). A rate of 0, a negative one or one above 1000
    // gives a step of 0.
    queueFinishedRecord(record, decodeTimeStep(m_initParams.frameRateNum, m_initParams.frameRateDen));
    finishSubmission(pair.bitstream, true);
    returnPair(pair);
}

void H264Session::parseFrameType(const uint8_t* data, uint32_t size, int32_t* frameType, int32_t* nalRefIdc,
                                 int32_t* nalType, int32_t) {
    const int32_t end = scanLength(size);
    const int32_t first = findStartCode(data, end, 0);
    if (first < 0) {
        *frameType = HW_FRAME_UNKNOWN;
        return;
    }
    const uint8_t header = data[first];
    const int32_t type = header & 0x1f;
    const int32_t refIdc = (header >> 5) & 3;
    switch (type) {
    case 7: {
        // SPS, PPS, then the picture's first slice.
        const int32_t second = findStartCode(data, end, first + 4);
        const int32_t third = second < 0 ? -1 : findStartCode(data, end, second + 4);
        if (third < 0) {
            *frameType = HW_FRAME_UNKNOWN;
            return;
        }
        *frameType = HW_FRAME_IDR;
        *nalType = data[third] & 0x1f;
        *nalRefIdc = std::max({refIdc, (data[second] >> 5) & 3, (data[third] >> 5) & 3});
        return;
    }
    case 5:
        *frameType = HW_FRAME_IDR;
        *nalRefIdc = refIdc;
        *nalType = 5;
        return;
    case 1:
        // A slice no other picture refers to (nal_ref_idc 0) is reported as B.
        *frameType = header == 0x01 ? HW_FRAME_B : HW_FRAME_P;
        *nalRefIdc = refIdc;
        *nalType = 1;
        return;
    default:
        *frameType = HW_FRAME_UNKNOWN;
        return;
    }
}

bool H264Session::captureParameterSets(const uint8_t* data, uint32_t size) {
    const bool captured = captureParameterSetsOnce(data, size);
    // After a size change the sets are taken from the first output that
    // carries them, however many pictures that takes.
    if (m_recaptureHeaders) {
        if (captured) {
            m_recaptureHeaders = false;
        } else {
            m_needHeaders = true;
        }
    }
    return captured;
}

bool H264Session::captureParameterSetsOnce(const uint8_t* data, uint32_t size) {
    const int32_t end = scanLength(size);
    // Each NAL header is the byte right after its start code (3- or 4-byte
    // form); each unit runs to the start of the next start code.
    const int32_t spsHeader = findStartCode(data, end, 0);
    if (spsHeader < 0 || (data[spsHeader] & 0x1f) != 7) return false;
    const int32_t spsStart = startCodeBegin(data, spsHeader);
    const int32_t ppsHeader = findStartCode(data, end, spsHeader);
    if (ppsHeader < 0 || (data[ppsHeader] & 0x1f) != 8) return false;
    const int32_t ppsStart = startCodeBegin(data, ppsHeader);

    const uint32_t spsSize = static_cast<uint32_t>(ppsStart - spsStart);
    if (!storeParameterSet("SPS", m_sps, kSpsArea, &m_spsSize, data + spsStart, spsSize)) return false;
    // The stored SPS has its constraint_set flags (the byte after
    // profile_idc) cleared; the stream keeps them.
    const uint32_t constraintByte = static_cast<uint32_t>(spsHeader - spsStart) + 2u;
    if (constraintByte < spsSize) m_sps[constraintByte] = 0;

    const int32_t sliceHeader = findStartCode(data, end, ppsHeader);
    if (sliceHeader < 0 || (data[sliceHeader] & 0x1f) != 5) return false;
    const int32_t sliceStart = startCodeBegin(data, sliceHeader);
    const uint32_t ppsSize = static_cast<uint32_t>(sliceStart - ppsStart);
    return storeParameterSet("PPS", m_pps, kPpsArea, &m_ppsSize, data + ppsStart, ppsSize);
}

void H264Session::releaseOutputBuffer(const HwEncodedOutputFrame* frame) {
    if (!frame || !frame->data) return;
    // The buffer was requested with this margin over the access unit.
    m_outputPool.recycle(HwOutputBuffer{frame->size + kOutputMargin, frame->data});
}

}  // namespace nvenc
