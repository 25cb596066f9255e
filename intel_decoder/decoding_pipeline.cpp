// The decoding pipeline: session, setup from the stream header, submission,
// synchronisation and teardown.
#include "intel_decoder/decoding_pipeline.h"

#include <cstring>
#include <new>
#include <string>
#include <stdexcept>
#include <system_error>

#include "hw_log.h"
#include "libmfx_common/src/mfx_status.h"

namespace {

// Milliseconds since `started` on the platform clock (wraps like it).
uint32_t Elapsed(uint32_t started) { return platform::timeGetTime() - started; }

// How often one call may see the runtime ask for another surface or a
// reallocation before it gives up; more than any real stream needs.
constexpr int kMaxReallocations = 8;

bool DeviceLost(mfxStatus sts) {
    return sts == MFX_ERR_DEVICE_LOST || sts == MFX_ERR_DEVICE_FAILED || sts == MFX_ERR_GPU_HANG;
}

// "-21 (MFX_ERR_GPU_HANG)" for log lines.
std::string StatusText(mfxStatus sts) {
    return std::to_string(static_cast<int>(sts)) + " (" + platform::toUtf8(MfxStatusName(sts)) + ")";
}

}  // namespace

CDecodingPipeline::CDecodingPipeline() = default;

CDecodingPipeline::~CDecodingPipeline() {
    if (OnDeliveryThread() && m_deliveryThread.joinable()) {
        // Misuse: destroyed from inside its own frame callback without the
        // hand-over. Never join oneself (std::terminate); the thread is
        // joined later.
        HwLog(4, "decoding pipeline destroyed on its delivery thread\n");
        m_stopFlag.store(true);
        ReleasedThreadsAdd(std::move(m_deliveryThread));
    }
    Close();
    m_surfaceReturnedEvent.reset();
    m_readySemaphore.reset();
    m_decodeParams.reset();
    platform::deallocate(m_releasedBlock);
    // m_mfxSession's destructor closes the cleared handle once more, harmlessly.
}

mfxStatus CDecodingPipeline::Init(const DecodePipelineParams* params) {
    if (!params) return MFX_ERR_NULL_PTR;
    m_memoryType = params->memoryType;
    m_surfaceHint = params->surfaceHint;
    m_callbackContext = params->callbackContext;
    m_frameCallback.store(params->frameCallback);

    mfxInitParam init;
    std::memset(&init, 0, sizeof init);
    init.Implementation = params->useHardware ? MFX_IMPL_HARDWARE_ANY : MFX_IMPL_SOFTWARE;
    init.Version.Major = 1;
    init.Version.Minor = 0;
    init.GPUCopy = params->gpuCopy;
    mfxStatus sts = m_mfxSession.InitEx(init);
    if (sts != MFX_ERR_NONE) {
        HwLog(4, "m_mfxSession.InitEx failed:%d\n", sts);
        return sts;
    }
    m_sessionOpen = true;
    mfxVersion version;
    std::memset(&version, 0, sizeof version);
    sts = m_mfxSession.QueryVersion(&version);
    if (sts != MFX_ERR_NONE) {
        HwLog(4, "m_mfxSession.QueryVersion failed:%d\n", sts);
        return sts;
    }
    sts = m_mfxSession.QueryIMPL(&m_implementation);
    if (sts != MFX_ERR_NONE) {
        HwLog(4, "m_mfxSession.QueryIMPL failed:%d\n", sts);
        return sts;
    }
    m_pmfxDEC.reset(new MFXVideoDECODE(m_mfxSession));
    m_codecId = params->codecId;
    if (m_memoryType == 0) m_systemMemoryOutput = true;

    m_readySemaphore.reset(platform::createSemaphore(0, 0x7fffffff));
    m_surfaceReturnedEvent.reset(platform::createEvent(false, false));
    if (!m_readySemaphore || !m_surfaceReturnedEvent) throw std::bad_alloc();
    m_deliveryThread = std::thread(&CDecodingPipeline::RunDeliveryThread, this);
    return MFX_ERR_NONE;
}

bool CDecodingPipeline::CheckFrameInfo(const mfxFrameInfo& f, const char* what) const {
    const uint32_t w = f.Width, h = f.Height;
    const uint32_t cw = f.CropW ? f.CropW : w, ch = f.CropH ? f.CropH : h;
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || cw > w || ch > h ||
        uint64_t(cw) * ch > kMaxLumaSamples) {
        HwLog(4, "%s reports a %ux%u picture (visible %ux%u), beyond what the codec allows: sequence refused\n", what,
              w, h, cw, ch);
        return false;
    }
    return true;
}

bool CDecodingPipeline::SurfacesHold(const mfxFrameInfo& f) const {
    if (!m_surfaceArray || m_surfaceCount == 0) return false;
    for (mfxU32 k = 0; k < m_surfaceCount; ++k) {
        const mfxFrameInfo& a = m_surfaceArray[k].allocated;
        if (a.FourCC != f.FourCC || a.Width < f.Width || a.Height < f.Height) return false;
    }
    return true;
}

mfxStatus CDecodingPipeline::NoteDeviceStatus(mfxStatus sts) {
    if (DeviceLost(sts) && m_deviceLost == MFX_ERR_NONE) {
        HwLog(4, "the device was lost:%s; the decoder answers it until it is made again\n", StatusText(sts).c_str());
        m_deviceLost = sts;
    }
    return sts;
}

CDecodingPipeline::SetupResult CDecodingPipeline::Setup(mfxBitstream* bs, mfxStatus* status) {
    m_decodeParams.reset(new mfxVideoParam());
    std::memset(m_decodeParams.get(), 0, sizeof(mfxVideoParam));
    m_decodeParams->mfx.CodecId = m_codecId;
    m_decodeParams->AsyncDepth = kAsyncDepth;

    mfxStatus sts = m_pmfxDEC->DecodeHeader(bs, m_decodeParams.get());
    if (sts != MFX_ERR_NONE) {
        if (sts != MFX_ERR_MORE_DATA) {
            const mfxFrameInfo& f = m_decodeParams->mfx.FrameInfo;
            HwLog(4, "the runtime cannot decode the sequence header (%ux%u, FourCC 0x%08x, %u-bit):%s; sequence "
                  "refused\n", f.Width, f.Height, static_cast<unsigned>(f.FourCC), f.BitDepthLuma ? f.BitDepthLuma : 8,
                  StatusText(sts).c_str());
        }
        m_decodeParams.reset();
        *status = sts;
        return SetupResult::Finish;
    }
    if (!CheckFrameInfo(m_decodeParams->mfx.FrameInfo, "the sequence header")) {
        m_decodeParams.reset();
        *status = MFX_ERR_INVALID_VIDEO_PARAM;
        return SetupResult::Return;
    }
    m_decodeParams->IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;

    // A live decoder is reset, never set up again, while the new sequence
    // fits its surfaces: the allocator and the frames stay, since the
    // runtime and the delivery thread use them. One that does not fit, or
    // that Reset finds incompatible, goes through the whole setup again.
    const bool reset = m_decoderReady;
    if (reset) {
        sts = SurfacesHold(m_decodeParams->mfx.FrameInfo) ? m_pmfxDEC->Reset(m_decodeParams.get())
                                                           : MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
        if (sts == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM) {
            HwLog(1, "the new sequence does not fit the decoding surfaces\n");
            m_decodeParams.reset();
            *status = sts;
            return SetupResult::Restart;
        }
    } else {
        if (!m_allocatorReady) {
            sts = CreateAllocator();
            if (sts != MFX_ERR_NONE) {
                HwLog(4, "CreateAllocator failed:%d\n", sts);
                m_decodeParams.reset();
                *status = sts;
                return SetupResult::Return;
            }
            m_allocatorReady = true;
        }
        if (!m_framesReady) {
            sts = AllocFrames();
            if (sts != MFX_ERR_NONE) {
                HwLog(4, "AllocFrames failed:%d\n", sts);
                m_decodeParams.reset();
                *status = sts;
                return SetupResult::Return;
            }
        }
        sts = m_pmfxDEC->Init(m_decodeParams.get());
    }
    if (sts == MFX_WRN_PARTIAL_ACCELERATION) {
        HwLog(1, "WARNING: partial acceleration:%d\n", sts);
    } else if (sts > 0) {
        HwLog(1, "WARNING: m_pmfxDEC->%s warned:%d\n", reset ? "Reset" : "Init", sts);
    } else if (sts != MFX_ERR_NONE) {
        HwLog(4, "m_pmfxDEC->Init failed:%d\n", sts);
        // A failed Reset leaves the decoder at its old parameters, which the
        // next packets keep using; a failed Init leaves no decoder, so the
        // next packet tries the setup again.
        if (!reset) m_decodeParams.reset();
        *status = NoteDeviceStatus(sts);
        return SetupResult::Return;
    }
    m_decoderReady = true;
    m_resetPending = false;

    sts = m_pmfxDEC->GetVideoParam(m_decodeParams.get());
    if (sts != MFX_ERR_NONE) {
        m_decodeParams.reset();
        *status = sts;
        return SetupResult::Finish;
    }
    if (!CheckFrameInfo(m_decodeParams->mfx.FrameInfo, "the decoder")) {
        m_decodeParams.reset();
        *status = MFX_ERR_INVALID_VIDEO_PARAM;
        return SetupResult::Return;
    }
    return SetupResult::Ready;
}

PooledSurface* CDecodingPipeline::TakeWorkSurface(mfxU32* outputsQueued) {
    PooledSurface* s = takeOrRecycleSurface(outputsQueued);
    if (s) s->frame.Info = s->allocated;
    return s;
}

void CDecodingPipeline::WaitForReturnedSurface(uint32_t seen) {
    // Registered before the count is read again: the delivery thread counts
    // a returned surface before it looks for waiters, so either this sees
    // the count move or the delivery thread sets the event.
    m_surfaceWaiters.fetch_add(1);
    if (m_surfacesReturned.load() == seen)
        platform::waitForSingleObject(m_surfaceReturnedEvent.get(), platform::kInfinite);
    m_surfaceWaiters.fetch_sub(1);
}

void CDecodingPipeline::WaitForDeliveries() {
    for (;;) {
        const uint32_t returned = m_surfacesReturned.load();
        if (m_inDelivery.load() == 0 || Stopping() || m_deliveryEnded.load()) return;
        WaitForReturnedSurface(returned);
    }
}

bool CDecodingPipeline::SyncWithinBudget(uint32_t started, uint32_t* extraMs, const char* waitingFor,
                                         mfxStatus* sync) {
    if (Elapsed(started) + *extraMs >= kWaitBudgetMs) {
        HwLog(4, "%s within %u ms\n", waitingFor, kWaitBudgetMs);
        return false;
    }
    *sync = SyncNextOutput(kSurfaceSyncWaitMs);
    if (*sync == MFX_WRN_IN_EXECUTION) *extraMs += kSurfaceSyncWaitMs;   // the runtime waited the whole slice
    return true;
}

mfxStatus CDecodingPipeline::WaitForSurface(uint32_t started, uint32_t* extraMs) {
    const mfxU16 depth = (m_decodeParams && m_decodeParams->AsyncDepth) ? m_decodeParams->AsyncDepth : kAsyncDepth;
    for (;;) {
        if (Stopping()) return MFX_ERR_ABORTED;
        const uint32_t returned = m_surfacesReturned.load();
        mfxU32 outputsQueued = 0;
        if (!m_workSurface)
            m_workSurface = TakeWorkSurface(&outputsQueued);
        else
            outputsQueued = queued(m_outputQueue);
        if (m_workSurface && outputsQueued < depth) return MFX_ERR_NONE;
        if (m_syncRecord || outputsQueued > 0) {
            // A picture the runtime is finishing frees a surface or room.
            mfxStatus sts = MFX_ERR_NONE;
            if (!SyncWithinBudget(started, extraMs, "no decoding surface became free", &sts))
                return MFX_ERR_MORE_SURFACE;
            if (sts < 0) return sts;   // that picture failed (reported there)
            continue;
        }
        if (m_inDelivery.load() > 0 && !m_deliveryEnded.load()) {
            // The delivery thread is giving a surface back.
            WaitForReturnedSurface(returned);
            continue;
        }
        HwLog(4, "no decoding surface can become free: the runtime holds all %u and nothing is in flight\n",
              m_surfaceCount);
        return MFX_ERR_MORE_SURFACE;
    }
}

mfxStatus CDecodingPipeline::Submit(mfxBitstream* bs, mfxFrameSurface1** output, uint32_t started, uint32_t* extraMs) {
    int idleRetries = 0;
    for (;;) {
        *output = nullptr;
        mfxStatus sts = m_pmfxDEC->DecodeFrameAsync(bs, &m_workSurface->frame, output, &m_decodeRecord->syncPoint);
        if (sts != MFX_WRN_DEVICE_BUSY || Stopping()) return sts;
        if (m_syncRecord || queued(m_outputQueue) > 0) {
            // The runtime's queue is full: finishing the oldest picture makes room.
            mfxStatus r = MFX_ERR_NONE;
            if (!SyncWithinBudget(started, extraMs, "the device took no new picture", &r)) return sts;
            if (r < 0) return r;
            continue;
        }
        if (++idleRetries > kIdleBusyRetries) {
            HwLog(4, "the device stayed busy with nothing of this decoder in flight\n");
            return sts;
        }
        platform::sleep(kBusySleepMs);
    }
}

mfxStatus CDecodingPipeline::QueueOutput(mfxFrameSurface1* output) {
    PooledSurface* node = poolNode(output);
    if (!node) {
        HwLog(4, "DecodeFrameAsync returned a surface outside the pool\n");
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    // The picture's own sequence: the size the runtime reports on the
    // surface and for the sequence, never more than the frame holds.
    mfxU16 w = node->allocated.Width, h = node->allocated.Height;
    if (output->Info.Width && output->Info.Width < w) w = output->Info.Width;
    if (output->Info.Height && output->Info.Height < h) h = output->Info.Height;
    if (m_decodeParams) {
        const mfxFrameInfo& seq = m_decodeParams->mfx.FrameInfo;
        if (seq.Width && seq.Width < w) w = seq.Width;
        if (seq.Height && seq.Height < h) h = seq.Height;
    }
    __atomic_add_fetch(&node->deliveryLocks, 1, __ATOMIC_ACQ_REL);
    m_decodeRecord->surface = node;
    m_decodeRecord->width = w;
    m_decodeRecord->height = h;
    pushRecord(m_outputQueue, m_decodeRecord);
    m_decodeRecord = nullptr;
    return MFX_ERR_NONE;
}

mfxStatus CDecodingPipeline::DrainDecoder(uint32_t started, uint32_t* extraMs) {
    if (!m_decoderReady) return MFX_ERR_NONE;
    const int steps = static_cast<int>(m_surfaceCount) + 64;
    mfxStatus sts = MFX_ERR_NONE;
    for (int n = 0; n < steps; ++n) {
        sts = WaitForSurface(started, extraMs);
        if (sts != MFX_ERR_NONE) return sts;
        if (!m_decodeRecord) m_decodeRecord = takeFreeRecord();
        if (!m_decodeRecord) return MFX_ERR_NOT_FOUND;
        mfxFrameSurface1* output = nullptr;
        sts = Submit(nullptr, &output, started, extraMs);
        if (sts > 0 && m_decodeRecord->syncPoint) sts = MFX_ERR_NONE;
        if (sts == MFX_ERR_MORE_DATA) break;
        if (sts == MFX_ERR_NONE && output) {
            sts = QueueOutput(output);
            if (sts != MFX_ERR_NONE) return sts;
        } else if (sts < 0 && sts != MFX_ERR_MORE_SURFACE) {
            HwLog(4, "draining the decoder failed:%s\n", StatusText(sts).c_str());
            return NoteDeviceStatus(sts);
        }
        appendUsedSurface(m_workSurface);
        m_workSurface = nullptr;
    }
    if (sts != MFX_ERR_MORE_DATA) {
        HwLog(4, "the decoder did not finish draining\n");
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    // Every picture moves on to the delivery thread.
    mfxStatus failure = MFX_ERR_NONE;
    while ((m_syncRecord || queued(m_outputQueue) > 0) && !Stopping()) {
        mfxStatus r = MFX_ERR_NONE;
        if (!SyncWithinBudget(started, extraMs, "the runtime did not finish its pictures", &r))
            return MFX_WRN_IN_EXECUTION;
        if (r < 0 && failure == MFX_ERR_NONE) failure = r;
        if (m_deviceLost != MFX_ERR_NONE) return m_deviceLost;
    }
    return failure;
}

mfxStatus CDecodingPipeline::RestartForNewSequence(uint32_t started, uint32_t* extraMs) {
    HwLog(1, "a new sequence needs other surfaces: draining the old one and setting up again\n");
    const mfxStatus sts = DrainDecoder(started, extraMs);
    if (sts != MFX_ERR_NONE) return sts;
    WaitForDeliveries();
    if (Stopping()) return MFX_ERR_ABORTED;
    if (m_deliveryEnded.load()) return MFX_ERR_UNKNOWN;
    m_pmfxDEC->Close();
    m_decoderReady = false;
    m_resetPending = false;
    ReleaseSurfaces();
    m_decodeParams.reset();
    return MFX_ERR_NONE;
}

mfxStatus CDecodingPipeline::DrainStream() {
    const uint32_t started = platform::timeGetTime();
    uint32_t extraMs = 0;
    mfxStatus sts = DrainDecoder(started, &extraMs);
    if (m_workSurface) appendUsedSurface(m_workSurface);
    m_workSurface = nullptr;
    WaitForDeliveries();
    if (Stopping()) return MFX_ERR_ABORTED;
    if (sts != MFX_ERR_NONE) return sts;
    const mfxStatus delivery = TakeDeliveryError();
    if (delivery != MFX_ERR_NONE) {
        HwLog(4, "delivering a decoded surface failed:%d\n", delivery);
        return delivery;
    }
    return MFX_ERR_NONE;
}

mfxStatus CDecodingPipeline::DecodePacket(mfxBitstream* bitstream) {
    if (!m_pmfxDEC) return MFX_ERR_NULL_PTR;
    if (m_deviceLost != MFX_ERR_NONE) {
        HwLog(4, "the device was lost:%s; make the decoder again\n", StatusText(m_deviceLost).c_str());
        return m_deviceLost;
    }
    if (!bitstream) return DrainStream();
    mfxBitstream* bs = bitstream;
    mfxBitstream* cur = bs;
    const uint32_t started = platform::timeGetTime();
    uint32_t extraMs = 0;
    bool streamChangeHandled = false;
    int restarts = 0, reallocations = 0, moreSurfaces = 0;
    mfxStatus reallocFailure = MFX_ERR_NONE;
    mfxStatus sts = MFX_ERR_NONE;

    for (;;) {
        if (Stopping()) return MFX_ERR_ABORTED;
        if (!m_decodeParams) {
            const SetupResult r = Setup(bs, &sts);
            if (r == SetupResult::Return) return sts;
            if (r == SetupResult::Finish) return Finish(sts);
            if (r == SetupResult::Restart) {
                // The bitstream is at the new header, which the setup reads again.
                if (++restarts > kMaxSequenceRestarts) return Finish(sts);
                sts = RestartForNewSequence(started, &extraMs);
                if (sts != MFX_ERR_NONE) return Finish(sts);
                continue;
            }
        }
        sts = WaitForSurface(started, &extraMs);
        if (sts != MFX_ERR_NONE) return Finish(NoteDeviceStatus(sts));
        if (!m_decodeRecord) {
            m_decodeRecord = takeFreeRecord();
            if (!m_decodeRecord) return Finish(MFX_ERR_NOT_FOUND);
        }
        const mfxU32 callOffset = cur ? cur->DataOffset : 0, callLength = cur ? cur->DataLength : 0;
        mfxFrameSurface1* output = nullptr;
        sts = Submit(cur, &output, started, &extraMs);

        if (sts == MFX_WRN_VIDEO_PARAM_CHANGED && !streamChangeHandled && cur) {
            // A new sequence header that fits the surfaces. Reset drops the
            // pictures held for reordering, so they come out first; then the
            // data of this call goes in again, exactly as it came.
            streamChangeHandled = true;
            sts = DrainDecoder(started, &extraMs);
            if (sts != MFX_ERR_NONE) return Finish(sts);
            m_resetPending = true;
            bs->DataOffset = callOffset;
            bs->DataLength = callLength;
            m_decodeParams.reset();
            continue;
        }
        if (sts == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM && cur && ++restarts <= kMaxSequenceRestarts) {
            // A new sequence header that needs other surfaces; the runtime
            // left the bitstream on it.
            sts = RestartForNewSequence(started, &extraMs);
            if (sts != MFX_ERR_NONE) return Finish(sts);
            continue;
        }
        if (sts > 0) {
            if (sts == MFX_WRN_VIDEO_PARAM_CHANGED) HwLog(4, "DecodeFrameAsync repeated a stream change:%d\n", sts);
            if (m_decodeRecord->syncPoint) sts = MFX_ERR_NONE;
        }
        if (sts == MFX_ERR_NONE && output) {
            sts = QueueOutput(output);
            if (sts != MFX_ERR_NONE) return Finish(sts);
            // The runtime may hand out a picture before it has read the
            // whole packet: the rest goes in with the next work surface.
            if (cur && cur->DataLength > 0) {
                appendUsedSurface(m_workSurface);
                m_workSurface = nullptr;
                continue;
            }
            break;
        }
        if (sts == MFX_ERR_REALLOC_SURFACE && ++reallocations <= kMaxReallocations) {
            mfxVideoParam current;
            std::memset(&current, 0, sizeof current);
            mfxStatus r = m_pmfxDEC->GetVideoParam(&current);
            if (r == MFX_ERR_NONE) r = ReallocWorkSurface(current.mfx.FrameInfo);
            if (r != MFX_ERR_NONE) {
                // The packet cannot be decoded: drain what is inside, then
                // report the failure.
                cur = nullptr;
                reallocFailure = r;
            }
            continue;
        }
        if (sts == MFX_ERR_MORE_SURFACE && ++moreSurfaces <= static_cast<int>(m_surfaceCount) + kMaxReallocations) {
            appendUsedSurface(m_workSurface);
            m_workSurface = nullptr;
            continue;
        }
        break;
    }
    if (reallocFailure != MFX_ERR_NONE && sts == MFX_ERR_MORE_DATA) sts = reallocFailure;
    return Finish(NoteDeviceStatus(sts));
}

mfxStatus CDecodingPipeline::Finish(mfxStatus sts) {
    if (sts == MFX_ERR_MORE_DATA || sts >= MFX_ERR_NONE) {
        if (m_workSurface) appendUsedSurface(m_workSurface);
        m_workSurface = nullptr;
    } else {
        HwLog(4, "DecodeFrameAsync returned error status:%d\n", sts);
    }
    // The oldest output gets a second to finish; those behind it that are
    // already done follow at once, so no picture stays behind for good. A
    // picture that failed is reported by this call.
    mfxStatus sync = SyncNextOutput(kOutputSyncWaitMs);
    while (sync == MFX_ERR_NONE) sync = SyncNextOutput(0);
    if (sts == MFX_ERR_MORE_DATA) sts = MFX_ERR_NONE;
    if (sts == MFX_ERR_NONE && sync < 0 && sync != MFX_ERR_MORE_DATA) sts = sync;
    if (sts == MFX_ERR_NONE) {
        const mfxStatus delivery = TakeDeliveryError();
        if (delivery != MFX_ERR_NONE) {
            HwLog(4, "delivering a decoded surface failed:%d\n", delivery);
            sts = delivery;
        }
    }
    return sts;
}

mfxStatus CDecodingPipeline::SyncNextOutput(mfxU32 waitMs) {
    if (m_deviceLost != MFX_ERR_NONE) return m_deviceLost;
    if (!m_syncRecord) {
        m_syncRecord = popRecord(m_outputQueue);
        if (!m_syncRecord) return MFX_ERR_MORE_DATA;
    }
    const mfxStatus sts = m_mfxSession.SyncOperation(m_syncRecord->syncPoint, waitMs);
    if (sts > 0) return sts;                // still running: synchronised again later
    if (sts < 0) {
        // The picture failed for good: its record and surface go back, and
        // the call that saw it reports the status.
        HwLog(4, "SyncOperation failed:%s; the picture is dropped\n", StatusText(sts).c_str());
        OutputRecord* record = m_syncRecord;
        m_syncRecord = nullptr;
        PooledSurface* node = record->surface;
        record->surface = nullptr;
        record->syncPoint = nullptr;
        giveBackRecord(record);
        if (node) __atomic_sub_fetch(&node->deliveryLocks, 1, __ATOMIC_ACQ_REL);
        return NoteDeviceStatus(sts);
    }
    m_inDelivery.fetch_add(1);
    pushRecord(m_deliveredQueue, m_syncRecord);
    m_syncRecord = nullptr;
    // The event is set only while the caller waits for a surface; a set
    // left from such a wait is cleared before the next picture crosses.
    if (m_surfaceEventSet.load() && m_surfaceEventSet.exchange(false))
        platform::resetEvent(m_surfaceReturnedEvent.get());
    platform::releaseSemaphore(m_readySemaphore.get(), 1);
    return MFX_ERR_NONE;
}

void CDecodingPipeline::Close() {
    if (OnDeliveryThread() && m_deliveryThread.joinable()) {
        // The thread cannot join itself; VideoDecoderIntel hands the
        // pipeline over instead (ReleaseFromDeliveryThread).
        HwLog(4, "Close refused on the delivery thread\n");
        return;
    }
    m_stopFlag.exchange(true);
    if (m_readySemaphore) platform::releaseSemaphore(m_readySemaphore.get(), 1);
    if (m_deliveryThread.joinable()) {
        m_deliveryThread.join();
    }
    CloseResources();
}

void CDecodingPipeline::CloseResources() {
    m_frameCallback.store(nullptr);
    m_callbackContext = nullptr;
    m_pmfxDEC.reset();
    m_decoderReady = false;
    ReleaseSurfaces();
    if (m_sessionOpen) {
        m_mfxSession.Close();
        m_sessionOpen = false;
    }
    ReleaseAllocator();
}

void CDecodingPipeline::BeginCall() {
    std::lock_guard<std::mutex> g(m_callLock);
    ++m_callsActive;
}

void CDecodingPipeline::EndCall(CDecodingPipeline* self) {
    bool teardown = false;
    {
        std::lock_guard<std::mutex> g(self->m_callLock);
        --self->m_callsActive;
        if (self->m_released && self->m_callsActive == 0 && !self->m_teardownClaimed) {
            self->m_teardownClaimed = true;
            teardown = true;
        }
    }
    if (!teardown) return;
    // Released from the callback while this call ran: the delivery thread
    // left the teardown to it. Close joins that thread.
    std::unique_ptr<CDecodingPipeline> owner = std::move(self->m_selfOwner);
    owner.reset();
}
