// The decoding pipeline: session, setup from the stream header, submission,
// synchronisation and teardown.
#include "intel_decoder/decoding_pipeline.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "hw_log.h"

namespace {

// Milliseconds since `started` on the platform clock (wraps like it).
uint32_t Elapsed(uint32_t started) { return platform::timeGetTime() - started; }

// How often one call may see the runtime ask for another surface or a
// reallocation before it gives up; more than any real stream needs.
constexpr int kMaxReallocations = 8;

}  // namespace

CDecodingPipeline::CDecodingPipeline() = default;

CDecodingPipeline::~CDecodingPipeline() {
    if (OnDeliveryThread()) {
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

CDecodingPipeline::SetupResult CDecodingPipeline::Setup(mfxBitstream* bs, mfxStatus* status) {
    m_decodeParams.reset(new mfxVideoParam());
    std::memset(m_decodeParams.get(), 0, sizeof(mfxVideoParam));
    m_decodeParams->mfx.CodecId = m_codecId;
    m_decodeParams->AsyncDepth = kAsyncDepth;

    mfxStatus sts = m_pmfxDEC->DecodeHeader(bs, m_decodeParams.get());
    if (sts != MFX_ERR_NONE) {
        m_decodeParams.reset();
        *status = sts;
        return SetupResult::Finish;
    }
    m_decodeParams->IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;

    // A live decoder is reset, never set up again: the allocator and the
    // frames stay, since the runtime and the delivery thread use them.
    const bool reset = m_decoderReady;
    if (reset) {
        sts = m_pmfxDEC->Reset(m_decodeParams.get());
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
        *status = sts;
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
    return SetupResult::Ready;
}

mfxStatus CDecodingPipeline::WaitForSurface(uint32_t started, uint32_t* extraMs) {
    const mfxU16 depth = (m_decodeParams && m_decodeParams->AsyncDepth) ? m_decodeParams->AsyncDepth : kAsyncDepth;
    for (;;) {
        if (!m_workSurface) {
            m_workSurface = takeFreeSurface();
            if (!m_workSurface) recycleUsedSurface();
        }
        if (m_workSurface && queued(m_outputQueue) < depth) return MFX_ERR_NONE;
        if (Elapsed(started) + *extraMs >= kWaitBudgetMs) {
            HwLog(4, "no decoding surface became free within %u ms\n", kWaitBudgetMs);
            return MFX_ERR_MORE_SURFACE;
        }
        mfxStatus sts = SyncNextOutput(kSurfaceSyncWaitMs);
        if (sts == MFX_ERR_MORE_DATA) {
            platform::waitForSingleObject(m_surfaceReturnedEvent.get(), kSurfaceEventWaitMs);
        } else if (sts == MFX_WRN_IN_EXECUTION) {
            // The runtime has waited the whole time without finishing.
            *extraMs += kSurfaceSyncWaitMs;
        } else if (sts != MFX_ERR_NONE) {
            return sts;                     // the oldest output failed for good
        }
    }
}

mfxStatus CDecodingPipeline::DecodePacket(mfxBitstream* bitstream) {
    if (!bitstream || !m_pmfxDEC) return MFX_ERR_NULL_PTR;
    mfxBitstream* bs = bitstream;
    mfxBitstream* cur = bs;
    const mfxU32 entryOffset = bs->DataOffset, entryLength = bs->DataLength;
    const uint32_t started = platform::timeGetTime();
    uint32_t extraMs = 0;
    bool streamChangeHandled = false;
    int reallocations = 0, moreSurfaces = 0;
    mfxStatus reallocFailure = MFX_ERR_NONE;
    mfxFrameSurface1* output = nullptr;
    mfxStatus sts = MFX_ERR_NONE;

    for (;;) {
        if (!m_decodeParams) {
            const SetupResult r = Setup(bs, &sts);
            if (r == SetupResult::Return) return sts;
            if (r == SetupResult::Finish) return Finish(sts, nullptr);
        }
        sts = WaitForSurface(started, &extraMs);
        if (sts != MFX_ERR_NONE) return Finish(sts, nullptr);
        if (!m_decodeRecord) {
            m_decodeRecord = takeFreeRecord();
            if (!m_decodeRecord) return Finish(MFX_ERR_NOT_FOUND, nullptr);
        }
        for (;;) {
            output = nullptr;
            sts = m_pmfxDEC->DecodeFrameAsync(cur, &m_workSurface->frame, &output, &m_decodeRecord->syncPoint);
            if (sts != MFX_WRN_DEVICE_BUSY) break;
            if (Elapsed(started) + extraMs >= kWaitBudgetMs) {
                HwLog(4, "the device stayed busy for %u ms\n", kWaitBudgetMs);
                break;
            }
            platform::sleep(kBusySleepMs);
        }

        if (sts == MFX_WRN_VIDEO_PARAM_CHANGED && !streamChangeHandled) {
            // A new sequence header: reset the decoder from it and submit the
            // whole packet again, exactly as it came.
            streamChangeHandled = true;
            m_resetPending = true;
            bs->DataOffset = entryOffset;
            bs->DataLength = entryLength;
            m_decodeParams.reset();
            continue;
        }
        if (sts > 0) {
            if (sts == MFX_WRN_VIDEO_PARAM_CHANGED) HwLog(4, "DecodeFrameAsync repeated a stream change:%d\n", sts);
            if (m_decodeRecord->syncPoint) sts = MFX_ERR_NONE;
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
            m_workSurface = takeFreeSurface();
            if (!m_workSurface && recycleUsedSurface()) m_workSurface = takeFreeSurface();
            continue;
        }
        break;
    }
    if (reallocFailure != MFX_ERR_NONE && sts == MFX_ERR_MORE_DATA) sts = reallocFailure;
    return Finish(sts, output);
}

mfxStatus CDecodingPipeline::Finish(mfxStatus sts, mfxFrameSurface1* output) {
    if (sts == MFX_ERR_MORE_DATA || sts >= MFX_ERR_NONE) {
        if (m_workSurface) appendUsedSurface(m_workSurface);
        m_workSurface = nullptr;
    } else {
        HwLog(4, "DecodeFrameAsync returned error status:%d\n", sts);
    }
    if (sts == MFX_ERR_NONE && output && m_decodeRecord) {
        PooledSurface* node = poolNode(output);
        if (!node) {
            HwLog(4, "DecodeFrameAsync returned a surface outside the pool\n");
            sts = MFX_ERR_UNDEFINED_BEHAVIOR;
        } else {
            __atomic_add_fetch(&node->deliveryLocks, 1, __ATOMIC_ACQ_REL);
            m_decodeRecord->surface = node;
            pushRecord(m_outputQueue, m_decodeRecord);
            m_decodeRecord = nullptr;
        }
    }
    // The oldest output gets a second to finish; those behind it that are
    // already done follow at once, so no picture stays behind for good.
    if (SyncNextOutput(kOutputSyncWaitMs) == MFX_ERR_NONE) {
        while (SyncNextOutput(0) == MFX_ERR_NONE) {
        }
    }
    if (sts == MFX_ERR_MORE_DATA) sts = MFX_ERR_NONE;
    if (sts == MFX_ERR_NONE) {
        const mfxStatus delivery = m_deliveryError.exchange(MFX_ERR_NONE);
        if (delivery != MFX_ERR_NONE) {
            HwLog(4, "delivering a decoded surface failed:%d\n", delivery);
            sts = delivery;
        }
    }
    return sts;
}

mfxStatus CDecodingPipeline::SyncNextOutput(mfxU32 waitMs) {
    if (!m_syncRecord) {
        m_syncRecord = popRecord(m_outputQueue);
        if (!m_syncRecord) return MFX_ERR_MORE_DATA;
    }
    const mfxStatus sts = m_mfxSession.SyncOperation(m_syncRecord->syncPoint, waitMs);
    if (sts != MFX_ERR_NONE) return sts;
    pushRecord(m_deliveredQueue, m_syncRecord);
    m_syncRecord = nullptr;
    platform::resetEvent(m_surfaceReturnedEvent.get());
    platform::releaseSemaphore(m_readySemaphore.get(), 1);
    return MFX_ERR_NONE;
}

void CDecodingPipeline::Close() {
    if (OnDeliveryThread()) {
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
