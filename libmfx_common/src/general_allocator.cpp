#include "libmfx_common/src/general_allocator.h"

#include "libmfx_common/src/mfx_status.h"
#include "libmfx_common/src/sysmem_allocator.h"

namespace {

constexpr mfxU16 kVideoMemoryBits =
    MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET | MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET;

const wchar_t* const kStatusNotNone = L"sts" L"!=" L"MFX_ERR_NONE" L" error";

// Fixed line numbers of the reporting sites.
constexpr int kInitLine = 77;
constexpr int kCloseLine = 89;
constexpr int kReallocLine = 134;
constexpr int kAllocLine = 150;

}  // namespace

GeneralAllocator::GeneralAllocator() noexcept = default;

GeneralAllocator::~GeneralAllocator() {
    m_SYSAllocator.reset();
    m_D3DAllocator.reset();
}

BaseFrameAllocator* GeneralAllocator::RouteById(mfxMemId mid) noexcept {
    if (m_D3DAllocator) {
        std::lock_guard<std::mutex> lock(m_midsLock);
        auto it = m_Mids.find(mid);
        if (it != m_Mids.end() && it->second) return m_D3DAllocator.get();
    }
    return m_SYSAllocator.get();
}

BaseFrameAllocator* GeneralAllocator::RouteByType(mfxU16 memType) noexcept {
    if ((memType & kVideoMemoryBits) && m_D3DAllocator) return m_D3DAllocator.get();
    return m_SYSAllocator.get();
}

mfxheap::Ptr<BaseFrameAllocator> GeneralAllocator::CreateSystemAllocator() noexcept {
    return mfxheap::Ptr<BaseFrameAllocator>(mfxheap::create<SysMemFrameAllocator>());
}

mfxStatus GeneralAllocator::Init(mfxAllocatorParams*) noexcept {
    {
        // Frames of a sub-allocator made before go with it.
        std::lock_guard<std::mutex> lock(m_mutex);
        ForgetAllLocked();
        m_SYSAllocator.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_midsLock);
        m_Mids.clear();
    }

    mfxheap::Ptr<BaseFrameAllocator> sys = CreateSystemAllocator();
    if (!sys) {
        MfxErrorLine(MFX_ERR_MEMORY_ALLOC, "GeneralAllocator::Init", "m_SYSAllocator.get failed", __FILE__, kInitLine);
        return MFX_ERR_MEMORY_ALLOC;
    }
    const mfxStatus sts = sys->Init(nullptr);
    if (sts < MFX_ERR_NONE) {
        MfxErrorLine(sts, "GeneralAllocator::Init", "m_SYSAllocator.get failed", __FILE__, kInitLine);
        return sts;
    }
    m_SYSAllocator = std::move(sys);
    return sts;
}

mfxStatus GeneralAllocator::Close() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The sub-allocator releases every frame, so this level's records of
    // them would only point at freed id arrays.
    ForgetAllLocked();
    if (!m_SYSAllocator) return MFX_ERR_NOT_INITIALIZED;
    const mfxStatus sts = m_SYSAllocator->Close();
    if (sts < MFX_ERR_NONE) {
        MfxErrorLine(sts, "GeneralAllocator::Close", "m_SYSAllocator.get failed", __FILE__, kCloseLine);
    }
    return sts;
}

mfxStatus GeneralAllocator::LockFrame(mfxMemId mid, mfxFrameData* ptr) noexcept {
    BaseFrameAllocator* sub = RouteById(mid);
    if (!sub) return MFX_ERR_NOT_INITIALIZED;
    return sub->Lock(sub->pthis, mid, ptr);
}

mfxStatus GeneralAllocator::UnLockFrame(mfxMemId mid, mfxFrameData* ptr) noexcept {
    BaseFrameAllocator* sub = RouteById(mid);
    if (!sub) return MFX_ERR_NOT_INITIALIZED;
    return sub->Unlock(sub->pthis, mid, ptr);
}

mfxStatus GeneralAllocator::GetFrameHandle(mfxMemId mid, mfxHDL* handle) noexcept {
    BaseFrameAllocator* sub = RouteById(mid);
    if (!sub) return MFX_ERR_NOT_INITIALIZED;
    return sub->GetHDL(sub->pthis, mid, handle);
}

mfxStatus GeneralAllocator::DestroyResponseFrames(mfxFrameAllocResponse* response) noexcept {
    if (!response) return MFX_ERR_NULL_PTR;
    const mfxMemId first = (response->mids && response->NumFrameActual) ? response->mids[0] : nullptr;
    BaseFrameAllocator* sub = RouteById(first);
    if (!sub) return MFX_ERR_NOT_INITIALIZED;
    return sub->Free(sub->pthis, response);
}

mfxStatus GeneralAllocator::AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) noexcept {
    if (!request || !response) return MFX_ERR_NULL_PTR;
    BaseFrameAllocator* sub = RouteByType(request->Type);
    if (!sub) return MFX_ERR_NOT_INITIALIZED;

    const mfxStatus sts = sub->Alloc(sub->pthis, request, response);
    if (sts != MFX_ERR_NONE) {
        MfxErrorLine(sts, "GeneralAllocator::AllocImpl", kStatusNotNone, __FILE__, kAllocLine);
        return sts;
    }

    // Record the kind of each id; an id already recorded keeps its kind.
    const bool video = sub == m_D3DAllocator.get();
    try {
        std::map<mfxMemId, bool> made;
        for (mfxU16 i = 0; i < response->NumFrameActual; ++i) made.emplace(response->mids[i], video);
        std::lock_guard<std::mutex> lock(m_midsLock);
        m_Mids.merge(made);
    } catch (...) {
        sub->Free(sub->pthis, response);
        return MFX_ERR_MEMORY_ALLOC;
    }
    return MFX_ERR_NONE;
}

mfxStatus GeneralAllocator::ReallocImpl(mfxMemId midIn, const mfxFrameInfo* info, mfxU16 memType,
                                        mfxMemId* midOut) noexcept {
    if (!info || !midOut) return MFX_ERR_NULL_PTR;
    BaseFrameAllocator* sub = RouteByType(memType);
    if (!sub) return MFX_ERR_NOT_INITIALIZED;

    const mfxStatus sts = sub->ReallocateFrame(midIn, info, memType, midOut);
    if (sts != MFX_ERR_NONE) {
        MfxErrorLine(sts, "GeneralAllocator::ReallocImpl", kStatusNotNone, __FILE__, kReallocLine);
        return sts;
    }
    return MFX_ERR_NONE;
}
