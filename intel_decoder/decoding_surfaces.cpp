// Frame memory of the decoding pipeline: the allocator, the decoder's frames,
// the surface pool and the output records.
#include <algorithm>
#include <cstring>
#include <new>

#include "hw_log.h"
#include "intel_decoder/decoding_pipeline.h"

// Obtains frame memory for the decoder and builds the surface pool and output records around it.
// CreateAllocator must succeed first, because AllocFrames asks the runtime how many frames it
// needs and gets them through that allocator. ReallocWorkSurface later replaces the memory of the
// current work surface alone, leaving the rest of the pool as it is. Teardown runs in reverse:
// ReleaseSurfaces returns the frames through the allocator, so it has to come before
// ReleaseAllocator. The frame response kept in m_frameResponse ties allocation and release
// together.
mfxheap::Ptr<GeneralAllocator> CDecodingPipeline::NewAllocator() {
    return mfxheap::Ptr<GeneralAllocator>(mfxheap::create<GeneralAllocator>());
}

mfxStatus CDecodingPipeline::CreateAllocator() {
    // An allocator left by a failed attempt has no frames yet and is replaced.
    m_pGeneralAllocator = NewAllocator();
    // The new allocator is unknown to the session until SetFrameAllocator succeeds, so the flag
    // must not carry over from the one replaced.
    m_allocatorRegistered = false;
    if (!m_pGeneralAllocator) {
        HwLog(4, "CreateAllocator: no memory for the allocator\n");
        return MFX_ERR_MEMORY_ALLOC;
    }
    if (m_memoryType == 0 && m_systemMemoryOutput) {
        mfxStatus sts = m_mfxSession.SetFrameAllocator(m_pGeneralAllocator.get());
        if (sts != MFX_ERR_NONE) {
            HwLog(4, "m_mfxSession.SetFrameAllocator failed:%d\n", sts);
            return sts;
        }
        m_allocatorRegistered = true;
    }
    mfxStatus sts = m_pGeneralAllocator->Init(nullptr);
    if (sts != MFX_ERR_NONE) {
        HwLog(4, "m_pGeneralAllocator->Init failed:%d\n", sts);
        return sts;
    }
    return MFX_ERR_NONE;
}

mfxStatus CDecodingPipeline::AllocFrames() {
    // What a failed attempt left was never handed to the runtime.
    ReleaseSurfaces();
    mfxFrameAllocRequest request;
    std::memset(&request, 0, sizeof request);

    // Query writes its corrections into the same structure it reads, so QueryIOSurf below works
    // from the corrected parameters.
    mfxStatus sts = m_pmfxDEC->Query(m_decodeParams.get(), m_decodeParams.get());
    if (sts == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
        HwLog(1, "warnnig: incompatible video param.");
    } else if (sts != MFX_ERR_NONE) {
        HwLog(4, "m_pmfxDec->Query failed:%d\n", sts);
        return sts;
    }
    sts = m_pmfxDEC->QueryIOSurf(m_decodeParams.get(), &request);
    if (sts == MFX_WRN_PARTIAL_ACCELERATION) {
        HwLog(1, "WARNING: partial acceleration\n");
        // Set before the request type is completed below, so that the frames are asked for in
        // system memory.
        m_systemMemoryOutput = true;
    } else if (sts != MFX_ERR_NONE) {
        HwLog(4, "m_pmfxDEC->QueryIOSurf failed:%d\n", sts);
        return sts;
    }
    if (!CheckFrameInfo(request.Info, "the surface request")) return MFX_ERR_INVALID_VIDEO_PARAM;
    if (m_surfaceHint != 0) {
        // The hint is a 16-bit host value: -1 would ask for 21,845 surfaces.
        const unsigned extra = std::min<unsigned>(m_surfaceHint / 3u, kMaxHintSurfaces);
        // The sum is formed in unsigned and capped at 65535, since wrapping in the 16-bit field
        // would turn a large request into a tiny one.
        request.NumFrameSuggested = static_cast<mfxU16>(std::min<unsigned>(0xFFFFu, request.NumFrameSuggested + extra));
    }
    if (request.NumFrameSuggested < m_decodeParams->AsyncDepth && (m_implementation & MFX_IMPL_HARDWARE_ANY))
        return MFX_ERR_MEMORY_ALLOC;
    request.Type |= m_systemMemoryOutput ? MFX_MEMTYPE_SYSTEM_MEMORY : MFX_MEMTYPE_DXVA2_DECODER_TARGET;

    mfxFrameAllocator* table = m_pGeneralAllocator.get();
    sts = table->Alloc(table->pthis, &request, &m_frameResponse);
    if (sts != MFX_ERR_NONE) {
        // A zero NumFrameActual keeps ReleaseSurfaces from freeing frames that were never granted.
        std::memset(&m_frameResponse, 0, sizeof m_frameResponse);
        HwLog(4, "m_pGeneralAllocator->Alloc failed:%d\n", sts);
        return sts;
    }
    // The pool is sized by what the allocator granted, which may differ from the number suggested.
    const mfxU16 n = m_frameResponse.NumFrameActual;
    if (n == 0) {
        HwLog(4, "AllocBuffers failed:%d\n", MFX_ERR_MEMORY_ALLOC);
        return MFX_ERR_MEMORY_ALLOC;
    }
    m_surfaceCount = n;
    if (m_recordCount == 0) m_recordCount = n;
    m_surfaceArray = new (std::nothrow) PooledSurface[n];
    if (!m_surfaceArray) {
        HwLog(4, "AllocBuffers failed:%d\n", MFX_ERR_MEMORY_ALLOC);
        return MFX_ERR_MEMORY_ALLOC;
    }
    // Zeroing gives every node null links and no delivery locks; the first node's prev relies on
    // this, as the linking loop never sets it.
    std::memset(static_cast<void*>(m_surfaceArray), 0, sizeof(PooledSurface) * n);
    for (mfxU32 i = 0; i < m_recordCount; ++i) {
        OutputRecord* r = new (std::nothrow) OutputRecord();
        if (!r) {
            HwLog(4, "AllocBuffers failed:%d\n", MFX_ERR_MEMORY_ALLOC);
            return MFX_ERR_MEMORY_ALLOC;
        }
        std::memset(r, 0, sizeof *r);
        // giveBackRecord takes m_listLock itself, so this loop has to stay outside the locked
        // block below.
        giveBackRecord(r);
    }
    {
        std::lock_guard<std::mutex> g(m_listLock);
        m_freeList = &m_surfaceArray[0];
        for (mfxU16 i = 0; i < n; ++i) {
            m_surfaceArray[i].next = (i + 1 < n) ? &m_surfaceArray[i + 1] : nullptr;
            if (i + 1 < n) m_surfaceArray[i + 1].prev = &m_surfaceArray[i];
        }
    }
    for (mfxU16 k = 0; k < n; ++k) {
        mfxFrameSurface1& f = m_surfaceArray[k].frame;
        f.Info = request.Info;
        m_surfaceArray[k].allocated = request.Info;
        f.Data.MemType = request.Type;
        if (m_allocatorRegistered) f.Data.MemId = m_frameResponse.mids[k];
    }
    // Set last: after an earlier failure the flag stays false, and the partly built pool is freed
    // by the next ReleaseSurfaces.
    m_framesReady = true;
    return MFX_ERR_NONE;
}

mfxStatus CDecodingPipeline::ReallocWorkSurface(const mfxFrameInfo& info) {
    if (!m_pGeneralAllocator || !m_workSurface || !m_decodeParams) return MFX_ERR_MEMORY_ALLOC;
    // Sizes from the runtime are checked before the 16-bit arithmetic below.
    if (!CheckFrameInfo(info, "the reallocation request")) return MFX_ERR_INVALID_VIDEO_PARAM;
    mfxFrameInfo& current = m_decodeParams->mfx.FrameInfo;
    // The stored size never shrinks; FourCC and bit depth follow the stream.
    mfxFrameInfo wanted = m_workSurface->frame.Info;
    wanted.CropW = info.CropW;
    wanted.CropH = info.CropH;
    // Takes the larger of the requested and stored size, rounded up to a multiple of 16: a
    // 1920x1080 request against a stored 1280x720 gives 1920x1088.
    wanted.Width = static_cast<mfxU16>((std::max(info.Width, current.Width) + 15) & ~15);
    wanted.Height = static_cast<mfxU16>((std::max(info.Height, current.Height) + 15) & ~15);
    if (info.FourCC) wanted.FourCC = info.FourCC;
    wanted.BitDepthLuma = info.BitDepthLuma;
    wanted.BitDepthChroma = info.BitDepthChroma;
    wanted.Shift = info.Shift;
    wanted.ChromaFormat = info.ChromaFormat ? info.ChromaFormat : wanted.ChromaFormat;
    mfxMemId newId = nullptr;
    const mfxStatus sts =
        m_pGeneralAllocator->ReallocImpl(m_workSurface->frame.Data.MemId, &wanted, m_workSurface->frame.Data.MemType, &newId);
    if (sts != MFX_ERR_NONE) return sts;
    // Only a successful reallocation changes the surface and the stored size.
    m_workSurface->frame.Info = wanted;
    // The restore copy must change too, or the next use of this surface would bring back the old
    // size.
    m_workSurface->allocated = wanted;
    m_workSurface->frame.Data.MemId = newId;
    current.Width = wanted.Width;
    current.Height = wanted.Height;
    return MFX_ERR_NONE;
}

// May be called repeatedly or on a half-built pool. The lock covers only the lists, so neither the
// runtime nor the delivery thread may still be using a surface when this runs.
void CDecodingPipeline::ReleaseSurfaces() {
    auto freeChain = [](OutputRecord* r) {
        while (r) {
            OutputRecord* next = r->next;
            delete r;
            r = next;
        }
    };
    {
        std::lock_guard<std::mutex> g(m_listLock);
        freeChain(m_freeRecords);
        freeChain(m_outputQueue.head);
        freeChain(m_deliveredQueue.head);
        m_freeRecords = nullptr;
        m_outputQueue = RecordQueue();
        m_deliveredQueue = RecordQueue();
        m_freeList = m_usedHead = m_usedTail = nullptr;
    }
    // These two records are held outside the lists, so the chains above do not free them.
    delete m_decodeRecord;
    delete m_syncRecord;
    m_decodeRecord = m_syncRecord = nullptr;
    // Points into m_surfaceArray, so it is cleared rather than deleted.
    m_workSurface = nullptr;
    delete[] m_surfaceArray;
    m_surfaceArray = nullptr;
    m_surfaceCount = 0;
    m_recordCount = 0;
    // The dropped records will never be given back, so a count left above zero would keep a later
    // wait for deliveries from ending.
    m_inDelivery.store(0);
    if (m_pGeneralAllocator && m_frameResponse.NumFrameActual) {
        mfxFrameAllocator* table = m_pGeneralAllocator.get();
        table->Free(table->pthis, &m_frameResponse);
    }
    // Clearing the response makes a second call skip Free.
    std::memset(&m_frameResponse, 0, sizeof m_frameResponse);
    m_framesReady = false;
}

void CDecodingPipeline::ReleaseAllocator() {
    m_pGeneralAllocator.reset();
    m_allocatorRegistered = false;
    m_allocatorReady = false;
}
