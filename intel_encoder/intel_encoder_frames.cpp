// Intel encoder: frame submission, output tasks, output and drain.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hw_log.h"
#include "hw_plane_copy.h"
#include "intel_encoder/intel_encoder.h"
#include "intel_encoder/intel_encoder_internal.h"
#include "platform/platform.h"

using hw_intel::errorLine;
using hw_intel::WaitBudget;

namespace {

const char kAdd[] = "HwVideoEncoder_intel::addRawFrame";
const char kGet[] = "HwVideoEncoder_intel::getEncodedFrame";
const char kEnd[] = "HwVideoEncoder_intel::endEncode";

bool isDeviceLoss(mfxStatus sts) { return sts == MFX_ERR_DEVICE_LOST || sts == MFX_ERR_DEVICE_FAILED; }

// One drain record of endEncode.
struct sFreeTask {
    mfxSyncPoint syncp = nullptr;
    mfxBitstream bs{};
    explicit sFreeTask(uint32_t size) {
        bs.Data = static_cast<mfxU8*>(platform::allocate(size ? size : 1));
        bs.MaxLength = bs.Data ? size : 0;
    }
    ~sFreeTask() { platform::deallocate(bs.Data); }
    sFreeTask(const sFreeTask&) = delete;
    sFreeTask& operator=(const sFreeTask&) = delete;
};

}  // namespace

sOutTask::~sOutTask() { platform::deallocate(bs.Data); }

int HwFrameTypeFromMfx(uint32_t t) {
    if (t >= 0x100) return HW_FRAME_UNKNOWN;
    switch (t & 0xF) {
    case MFX_FRAMETYPE_I: return (t & MFX_FRAMETYPE_IDR) ? HW_FRAME_IDR : HW_FRAME_I;
    case MFX_FRAMETYPE_P: return HW_FRAME_P;
    case MFX_FRAMETYPE_B: return (t & MFX_FRAMETYPE_REF) ? HW_FRAME_P : HW_FRAME_B;
    case MFX_FRAMETYPE_S: return HW_FRAME_B;
    default: return HW_FRAME_UNKNOWN;
    }
}

int32_t HwIntelChooseReference(int32_t current, int32_t lastRefOrder, int32_t lastKeyOrder, uint32_t refCap,
                               int ackCount, const int* ackList, int lossClass, int baseFrameNumber) {
    uint32_t d;
    if (lossClass < 0) d = 1;
    else if (lossClass <= 1) d = std::min<uint32_t>(refCap, 8);
    else if (lossClass == 2) d = std::min<uint32_t>(refCap, 4);
    else if (lossClass == 3) d = std::min<uint32_t>(refCap, 2);
    else d = 1;

    const uint32_t c = static_cast<uint32_t>(current);
    int32_t previous = lastRefOrder;
    if (previous == current && current != 0) previous = static_cast<int32_t>(c - 1);

    int32_t newest = lastKeyOrder;
    for (int i = 0; ackList && i < ackCount; ++i) {
        const int32_t order = static_cast<int32_t>(static_cast<uint32_t>(ackList[i]) -
                                                   static_cast<uint32_t>(baseFrameNumber));
        if (order > newest) newest = order;
    }
    // Unsigned distances: a candidate after the current frame is never near.
    const int32_t candidate = (c - static_cast<uint32_t>(newest) <= d) ? newest : previous;
    return (c - static_cast<uint32_t>(candidate) <= d) ? candidate : static_cast<int32_t>(c - 1);
}

// ---------------------------------------------------------------------------
// Submission
// ---------------------------------------------------------------------------

bool HwVideoEncoder_intel::copyFrameToSurface(const HwRawFrame& frame, mfxFrameSurface1& surface) {
    const size_t w = static_cast<uint16_t>(frame.width);
    const size_t h = static_cast<uint16_t>(frame.height);
    const bool nv12 = frame.fourcc == HW_FOURCC_NV12;
    const bool i420 = frame.fourcc == HW_FOURCC_I420;
    if (!nv12 && !i420) {
        errorLine(MFX_ERR_UNSUPPORTED, kAdd, 929);
        HwLog(0, "only for I420.");
        return false;
    }
    if (i420 && w / 2 > 2048) {
        HwLog(0, "w=%d is too big.", static_cast<int>(w / 2));
        return false;
    }
    if (w > surface.Info.Width || h > surface.Info.Height) {
        HwLog(4, "%s encoder: frame %zux%zu does not fit the %ux%u surface\n", codecName(), w, h,
              surface.Info.Width, surface.Info.Height);
        return false;
    }
    // A negative stride is a bottom-up plane: the plane pointer is its top
    // row and each next row lies |stride| bytes lower. Its magnitude must
    // hold a row and fit the 16-bit pitch range of a surface.
    const size_t chromaBytes = i420 ? w / 2 : w;
    const int planes = i420 ? 3 : 2;
    for (int p = 0; p < planes; ++p) {
        const size_t rowBytes = p == 0 ? w : chromaBytes;
        const int64_t magnitude = std::llabs(static_cast<int64_t>(frame.strides[p]));
        if (!frame.planes[p] || static_cast<uint64_t>(magnitude) < rowBytes || magnitude > kMaxStride) {
            HwLog(4, "%s encoder: plane %d of the frame is missing or its stride %d is outside %zu..%d\n", codecName(),
                  p, frame.strides[p], rowBytes, kMaxStride);
            return false;
        }
    }

    mfxFrameData& d = surface.Data;
    const size_t pitch = d.Pitch;
    HwCopyPlane(d.Y, pitch, frame.planes[0], frame.strides[0], w, h);
    if (nv12) {
        HwCopyPlane(d.UV, pitch, frame.planes[1], frame.strides[1], w, h / 2);
        return true;
    }
    HwInterleaveChroma(d.UV, pitch, frame.planes[1], frame.strides[1], frame.planes[2], frame.strides[2], w / 2, h / 2,
                       pitch);
    return true;
}

bool HwVideoEncoder_intel::outTasksFull() const {
    if (m_outTasks.size() < m_maxOutTasks) return false;
    for (const auto& task : m_outTasks)
        if (!task->ready) return false;
    return true;
}

// Tasks are synchronised inside addRawFrame, so a task is either free or
// holds a finished access unit that only getEncodedFrame frees: with every
// task finished there is nothing to wait for, and the answer is null at once.
sOutTask* HwVideoEncoder_intel::acquireOutTask(uint32_t size) {
    for (auto& task : m_outTasks)
        if (!task->ready) return task.get();
    if (m_outTasks.size() >= m_maxOutTasks) return nullptr;
    std::unique_ptr<sOutTask> task(new sOutTask());
    task->bs.Data = static_cast<mfxU8*>(platform::allocate(size ? size : 1));
    if (!task->bs.Data) return nullptr;
    task->bs.MaxLength = size;
    task->frameInfo.Header.BufferId = MFX_EXTBUFF_ENCODED_FRAME_INFO;
    task->frameInfo.Header.BufferSz = sizeof(task->frameInfo);
    task->extParam[0] = &task->frameInfo.Header;
    task->bs.ExtParam = task->extParam;
    task->bs.NumExtParam = 1;
    m_outTasks.push_back(std::move(task));
    HwLog(1, "out buffer count = %u", static_cast<unsigned>(m_outTasks.size()));
    return m_outTasks.back().get();
}

bool HwVideoEncoder_intel::syncTask(mfxSyncPoint syncp, sOutTask* task) {
    WaitBudget budget(kWaitBudgetMs);
    for (;;) {
        const mfxStatus sts = MFXVideoCORE_SyncOperation(m_session, syncp, std::max<uint32_t>(budget.remaining(), 1));
        if (sts == MFX_WRN_IN_EXECUTION) {
            // Not finished yet: the bitstream holds no complete access unit.
            if (budget.spent()) {
                errorLine(sts, kAdd, 1057);
                HwLog(1, "in fun:%s,line:%d, --%s encode-- not finished after %u ms", kAdd, 1058, codecName(),
                      kWaitBudgetMs);
                return false;
            }
            platform::sleep(10);
            continue;
        }
        if (sts < MFX_ERR_NONE) {
            m_lastStatus = sts;
            errorLine(sts, kAdd, 1057);
            HwLog(1, "in fun:%s,line:%d, --%s encode-- error code %d", kAdd, 1058, codecName(), m_lastStatus);
            return false;
        }
        break;
    }
    task->ready = 1;
    task->finishOrder = ++m_finishCounter;
    captureParameterSets(task->bs);
    return true;
}

bool HwVideoEncoder_intel::addRawFrame(const HwRawFrame* frame, int ackCount, const int* ackList, int lossClass,
                                       int baseFrameNumber) {
    if (!frame) {
        HwLog(4, "%s encoder: addRawFrame without a frame\n", codecName());
        return false;
    }
    if (isDeviceLoss(static_cast<mfxStatus>(m_lastStatus))) {
        HwLog(1, "in fun:%s,line:%d, --%s encode-- MFX_ERR_DEVICE_FAILED or MFX_ERR_DEVICE_LOST, error code %d", kAdd,
              812, codecName(), m_lastStatus);
        if (!restartEncode(frame->frameNumber == baseFrameNumber)) return false;
    } else if (m_restartPending) {
        HwLog(1, "in fun:%s,line:%d, --%s encode-- restarting the encoder after a failed restart", kAdd, 812,
              codecName());
        if (!restartEncode(frame->frameNumber == baseFrameNumber)) return false;
    }
    if (frame->width != m_config.width || frame->height != m_config.height) {
        HwLog(0, "not support scale. frame.size=%dx%d config.size=%dx%d", frame->width, frame->height,
              m_config.width, m_config.height);
        return false;
    }
    if (m_pSurfaces.empty() || !m_pmfxENC || !m_running) {
        HwLog(4, "surface is null.");
        return false;
    }
    // A drain of an earlier end of stream goes first. While it still waits,
    // or every output task holds a finished access unit the host has not
    // taken, the frame is refused before it touches a surface.
    continueDrain();
    if (m_drainPending || outTasksFull()) {
        HwLog(4, "%s encoder: encode queue full!\n", codecName());
        return false;
    }

    mfxFrameSurface1* surface = nullptr;
    {
        WaitBudget budget(kWaitBudgetMs);
        for (;;) {
            for (mfxFrameSurface1& s : m_pSurfaces)
                if (s.Data.Locked == 0) {
                    surface = &s;
                    break;
                }
            if (surface) break;
            if (budget.spent()) {
                HwLog(1, "in fun:%s,line:%d, --%s %s", kAdd, 844, codecName(), "encode--can't found enSurface.");
                return false;
            }
            platform::sleep(10);
        }
    }

    const int32_t current = static_cast<int32_t>(static_cast<uint32_t>(frame->frameNumber) -
                                                 static_cast<uint32_t>(baseFrameNumber));
    surface->Data.FrameOrder = static_cast<mfxU32>(current);
    if (!copyFrameToSurface(*frame, *surface)) return false;

    surface->Data.TimeStamp = frame->timestamp;
    m_encodeCtrl.FrameType =
        frame->flags == HW_FRAME_FLAG_FORCE_IDR ? (MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR) : 0;

    if ((ackCount != 0 && !ackList) || ackCount < 0) return false;

    const int32_t reference = HwIntelChooseReference(current, m_lastRefOrder, m_lastKeyOrder, m_refCap, ackCount,
                                                     ackList, lossClass, baseFrameNumber);
    m_lastRefOrder = reference;
    auto* refLists = m_ctrlExtBuffers.find<mfxExtAVCRefLists>(MFX_EXTBUFF_AVC_REFLISTS);
    if (!refLists) {
        refLists = m_ctrlExtBuffers.add<mfxExtAVCRefLists>(MFX_EXTBUFF_AVC_REFLISTS);
        m_encodeCtrl.ExtParam = m_ctrlExtBuffers.data();
        m_encodeCtrl.NumExtParam = m_ctrlExtBuffers.count();
    }
    refLists->NumRefIdxL0Active = 1;
    refLists->NumRefIdxL1Active = 0;
    refLists->RefPicList0[0].FrameOrder = static_cast<mfxU32>(reference);

    const bool drain = (frame->flags & HW_FRAME_FLAG_END_OF_STREAM) != 0;
    mfxFrameSurface1* input = surface;
    for (;;) {
        sOutTask* task = acquireOutTask(m_bitstreamSize);
        if (!task || !task->bs.Data) {
            if (!input) {
                // The encoder has the frame; what it still holds comes out
                // as the host takes outputs and frees their tasks.
                m_drainPending = true;
                HwLog(1, "in fun:%s,line:%d, --%s encode-- drain waits for a free output task", kAdd, 1040,
                      codecName());
                return true;
            }
            errorLine(MFX_ERR_INVALID_HANDLE, kAdd, 1040);
            HwLog(0, "invalid point. stream=0x%p", static_cast<void*>(task));
            return false;
        }
        switch (encodeStep(input, task)) {
        case EncodeStep::Finished:
            if (!drain) return true;
            input = nullptr;
            break;
        case EncodeStep::MoreData:
            // The encoder keeps the frame (or the drain is over). A kept
            // frame that ends the stream still drains what the encoder holds.
            if (!drain || !input) return true;
            input = nullptr;
            break;
        case EncodeStep::DeviceLost:
            return true;   // the next call restarts the encoder
        case EncodeStep::Failed:
            return false;
        }
    }
}

HwVideoEncoder_intel::EncodeStep HwVideoEncoder_intel::encodeStep(mfxFrameSurface1* input, sOutTask* task) {
    mfxStatus sts;
    mfxSyncPoint syncp = nullptr;
    WaitBudget budget(kWaitBudgetMs);
    for (;;) {
        syncp = nullptr;  // never sync a point left from an earlier call
        sts = m_pmfxENC->EncodeFrameAsync(&m_encodeCtrl, input, &task->bs, &syncp);
        if (sts <= MFX_ERR_NONE || syncp) break;
        if (sts == MFX_WRN_DEVICE_BUSY)
            HwLog(0, "in fun:%s,line:%d, --%s %s", kAdd, 1049, codecName(), "encode--MFX_WRN_DEVICE_BUSY.");
        if (budget.spent()) {
            errorLine(sts, kAdd, 1049);
            HwLog(1, "in fun:%s,line:%d, --%s encode-- still answering %d after %u ms", kAdd, 1049, codecName(), sts,
                  kWaitBudgetMs);
            return EncodeStep::Failed;
        }
        platform::sleep(1);
    }
    if (sts < MFX_ERR_NONE) {
        m_lastStatus = sts;
        if (sts == MFX_ERR_MORE_DATA) return EncodeStep::MoreData;
        if (isDeviceLoss(sts)) return EncodeStep::DeviceLost;
        errorLine(sts, kAdd, 1051);
        HwLog(1, "in fun:%s,line:%d, --%s encode-- error code %d", kAdd, 1051, codecName(), sts);
        return EncodeStep::Failed;
    }
    return syncTask(syncp, task) ? EncodeStep::Finished : EncodeStep::Failed;
}

void HwVideoEncoder_intel::continueDrain() {
    while (m_drainPending) {
        if (!m_pmfxENC || !m_encoderStarted) {
            m_drainPending = false;
            return;
        }
        sOutTask* task = acquireOutTask(m_bitstreamSize);
        if (!task || !task->bs.Data) return;   // still no room: the next output taken frees some
        // Anything but a finished access unit ends the drain: the encoder is
        // empty, lost (the next frame restarts it) or failed (logged).
        if (encodeStep(nullptr, task) != EncodeStep::Finished) m_drainPending = false;
    }
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

bool HwVideoEncoder_intel::getEncodedFrame(HwEncodedOutputFrame* out) {
    if (!out) return false;
    sOutTask* task = nullptr;
    for (;;) {
        task = nullptr;
        for (auto& t : m_outTasks)
            if (t->ready && (!task || t->finishOrder < task->finishOrder)) task = t.get();
        if (!task) return false;
        mfxBitstream& bs = task->bs;
        if (static_cast<uint64_t>(bs.DataOffset) + bs.DataLength <= bs.MaxLength) break;
        // An access unit the bitstream cannot hold is dropped; the next
        // finished one, if any, goes out instead.
        HwLog(4, "%s encoder: output of %u bytes at offset %u exceeds its %u-byte bitstream; dropped\n", codecName(),
              bs.DataLength, bs.DataOffset, bs.MaxLength);
        bs.FrameType = 0;
        bs.DataFlag = 0;
        bs.DataOffset = 0;
        bs.DataLength = 0;
        task->ready = 0;
    }

    mfxBitstream& bs = task->bs;
    const HwOutputBuffer buffer = m_outputPool.acquire(bs.DataLength);
    out->data = buffer.data;
    if (!buffer.data) {
        errorLine(MFX_ERR_MEMORY_ALLOC, kGet, 1198);
        return false;
    }
    out->size = bs.DataLength;
    if (bs.DataLength) std::memcpy(buffer.data, bs.Data + bs.DataOffset, bs.DataLength);
    out->frameType = HwFrameTypeFromMfx(bs.FrameType);

    const uint32_t now = platform::timeGetTime();
    const uint32_t pts = static_cast<uint32_t>(bs.TimeStamp);
    if (m_firstPts == 0) {
        m_firstPts = pts;
        m_firstPtsTime = now;
    }
    // The first output's time plus the time elapsed since, less 200 ms; a
    // decode time below zero is held at zero rather than wrapping.
    const int64_t dts = static_cast<int64_t>(m_firstPts) + static_cast<uint32_t>(now - m_firstPtsTime) - 200;
    out->dts = dts < 0 ? 0 : static_cast<uint32_t>(dts);
    out->pts = pts;

    out->avgQp = task->frameInfo.QP;
    out->frameIndex = static_cast<int32_t>(task->frameInfo.FrameOrder);
    if (out->frameType == HW_FRAME_I || out->frameType == HW_FRAME_IDR) {
        m_lastRefOrder = out->frameIndex;
        m_lastKeyOrder = out->frameIndex;
    }

    bs.FrameType = 0;
    bs.DataFlag = 0;
    bs.DataOffset = 0;
    bs.DataLength = 0;
    bs.TimeStamp = 0;
    bs.DecodeTimeStamp = 0;
    task->ready = 0;
    HwOutputBufferPool::handOut(*out);
    continueDrain();   // the task just freed takes the next drained access unit
    return true;
}

void HwVideoEncoder_intel::releaseOutputBuffer(const HwEncodedOutputFrame* frame) {
    HwOutputBufferPool::giveBack(frame, "HwVideoEncoder_intel::releaseOutputBuffer");
}

bool HwVideoEncoder_intel::endEncode() {
    HwLog(1, "in fun:%s,line:%d, before close.", kEnd, 1209);

    std::vector<std::unique_ptr<sFreeTask>> drained;
    if (m_pmfxENC && m_encoderStarted) {
        // Drain: every access unit still inside the encoder lands in a record
        // of its own; they are synchronised and discarded. An encoder that
        // never started holds nothing and is not asked.
        bool more = true;
        while (more) {
            drained.push_back(std::make_unique<sFreeTask>(m_bitstreamSize));  // owned before the list grows
            sFreeTask* record = drained.back().get();
            WaitBudget budget(kWaitBudgetMs);
            for (;;) {
                record->syncp = nullptr;
                const mfxStatus sts = m_pmfxENC->EncodeFrameAsync(nullptr, nullptr, &record->bs, &record->syncp);
                if ((sts > MFX_ERR_NONE && record->syncp) || sts == MFX_ERR_NONE || sts == MFX_ERR_MORE_BITSTREAM)
                    break;
                if (sts > MFX_ERR_NONE || sts == MFX_ERR_NOT_ENOUGH_BUFFER) {
                    if (budget.spent()) {
                        HwLog(1, "in fun:%s,line:%d, drain gave up on status %d", kEnd, 1230, sts);
                        more = false;
                        break;
                    }
                    platform::sleep(1);
                    continue;
                }
                more = false;  // MORE_DATA once empty, or an encoder that never started
                break;
            }
        }
        for (auto& record : drained)
            if (record->syncp) MFXVideoCORE_SyncOperation(m_session, record->syncp, kWaitBudgetMs);
    }

    releaseOutTasks();
    m_pmfxENC.reset();  // its destructor closes the encoder, on the open session
    m_encoderStarted = false;
    HwLog(1, "in fun:%s,line:%d, after close.", kEnd, 1272);
    releaseSurfaces();
    releaseExtBuffers();
    if (static_cast<mfxSession>(m_session)) m_session.Close();
    HwLog(1, "in fun:%s,line:%d, release mfxFrameSurface1.", kEnd, 1306);
    HwLog(1, "in fun:%s,line:%d, close end.", kEnd, 1308);
    drained.clear();
    return true;
}
