#include "libmfx_common/src/base_allocator.h"

namespace {

// Memory-type bits that name the requesting component: encoder, decoder,
// video-processing input and output, ENC and PAK.
constexpr mfxU16 kComponentBits = 0x6F00;
constexpr mfxU16 kEncPakBits = MFX_MEMTYPE_FROM_ENC | MFX_MEMTYPE_FROM_PAK;  // 0x6000
constexpr mfxU16 kFrameKindBits = 0x000F;

// Requests whose allocation later requests may reuse: external frames of the
// decoder, ENC or PAK, and internal frames of ENC or PAK.
bool IsSharedRequest(mfxU16 type) {
    if ((type & (kEncPakBits | MFX_MEMTYPE_FROM_DECODE)) && (type & MFX_MEMTYPE_EXTERNAL_FRAME)) return true;
    return (type & kEncPakBits) && (type & MFX_MEMTYPE_INTERNAL_FRAME);
}

// The part of a request's type that a shared entry keeps.
mfxU16 SharedTypeMask(mfxU16 type) {
    const mfxU16 high = type & 0xF000;
    if (high == MFX_MEMTYPE_FROM_ENC || high == MFX_MEMTYPE_FROM_PAK || high == kEncPakBits) return 0x6F03;
    return kComponentBits;
}

bool TypesAgree(mfxU16 requestType, mfxU16 entryType) {
    const mfxU16 both = requestType & entryType;
    if (both & kEncPakBits) return (both & kFrameKindBits) != 0;
    return (requestType & MFX_MEMTYPE_FROM_DECODE) && (entryType & MFX_MEMTYPE_FROM_DECODE);
}

// Whether two responses name the same allocation: same frame count and same
// first id. The caller's array is read only when both hold frames.
bool SameResponse(const mfxFrameAllocResponse& stored, const mfxFrameAllocResponse& given) {
    if (!stored.mids || !given.mids) return false;
    if (stored.NumFrameActual != given.NumFrameActual) return false;
    if (stored.NumFrameActual == 0) return stored.mids == given.mids;
    return stored.mids[0] == given.mids[0];
}

}  // namespace

// ---------------------------------------------------------------------------
// MFXFrameAllocator
// ---------------------------------------------------------------------------

MFXFrameAllocator::MFXFrameAllocator() noexcept : mfxFrameAllocator() {
    pthis = this;
    Alloc = &AllocEntry;
    Lock = &LockEntry;
    Unlock = &UnlockEntry;
    GetHDL = &GetHDLEntry;
    Free = &FreeEntry;
}

MFXFrameAllocator::~MFXFrameAllocator() = default;

mfxStatus MFX_CDECL MFXFrameAllocator::AllocEntry(mfxHDL pthis, mfxFrameAllocRequest* request,
                                                  mfxFrameAllocResponse* response) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(pthis)->AllocateFrames(request, response);
}

mfxStatus MFX_CDECL MFXFrameAllocator::LockEntry(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(pthis)->LockFrame(mid, ptr);
}

mfxStatus MFX_CDECL MFXFrameAllocator::UnlockEntry(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(pthis)->UnLockFrame(mid, ptr);
}

mfxStatus MFX_CDECL MFXFrameAllocator::GetHDLEntry(mfxHDL pthis, mfxMemId mid, mfxHDL* handle) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(pthis)->GetFrameHandle(mid, handle);
}

mfxStatus MFX_CDECL MFXFrameAllocator::FreeEntry(mfxHDL pthis, mfxFrameAllocResponse* response) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(pthis)->FreeResponse(response);
}

// ---------------------------------------------------------------------------
// BaseFrameAllocator
// ---------------------------------------------------------------------------

BaseFrameAllocator::BaseFrameAllocator() noexcept = default;

// The lists are freed without releasing their frames: that is the concrete
// allocator's business, done in its own destructor while it still can.
BaseFrameAllocator::~BaseFrameAllocator() = default;

mfxStatus BaseFrameAllocator::ValidateRequestType(mfxFrameAllocRequest* request) noexcept {
    if (!request) return MFX_ERR_NULL_PTR;
    return (request->Type & kComponentBits) ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
}

mfxStatus BaseFrameAllocator::AllocateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) noexcept {
    if (!request || !response || request->NumFrameSuggested == 0) return MFX_ERR_MEMORY_ALLOC;
    if (ValidateRequestType(request) != MFX_ERR_NONE) return MFX_ERR_UNSUPPORTED;

    const mfxU16 type = request->Type;
    std::lock_guard<std::mutex> lock(m_mutex);

    if (IsSharedRequest(type)) {
        // Find the response to reuse first: the newest entry that fits. A
        // fitting entry with too few frames refuses the request. Only the
        // entry handed out is counted, so each FreeResponse of it matches
        // exactly one count.
        SharedResponse* reuse = nullptr;
        for (SharedResponse& entry : m_sharedResponses) {
            if (entry.response.AllocId != request->AllocId) continue;
            if (request->Info.Width > entry.width || request->Info.Height > entry.height) continue;
            if (!TypesAgree(type, entry.type)) continue;
            if (entry.response.NumFrameActual < request->NumFrameSuggested) return MFX_ERR_MEMORY_ALLOC;
            reuse = &entry;
        }
        if (reuse) {
            ++reuse->refCount;
            *response = reuse->response;
            return MFX_ERR_NONE;
        }

        // The list node is made before the frames, so that recording a
        // successful allocation cannot fail.
        std::list<SharedResponse> node;
        try {
            node.emplace_back();
        } catch (...) {
            return MFX_ERR_MEMORY_ALLOC;
        }
        const mfxStatus sts = AllocImpl(request, response);
        if (sts != MFX_ERR_NONE) return sts;
        response->AllocId = request->AllocId;
        SharedResponse& entry = node.front();
        entry.response = *response;
        entry.width = request->Info.Width;
        entry.height = request->Info.Height;
        entry.refCount = 1;
        entry.type = type & SharedTypeMask(type);
        m_sharedResponses.splice(m_sharedResponses.end(), node);
        return MFX_ERR_NONE;
    }

    std::list<mfxFrameAllocResponse> node;
    try {
        node.emplace_back();
    } catch (...) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    const mfxStatus sts = AllocImpl(request, response);
    if (sts != MFX_ERR_NONE) return sts;
    node.front() = *response;
    m_privateResponses.splice(m_privateResponses.end(), node);
    return MFX_ERR_NONE;
}

mfxStatus BaseFrameAllocator::ReallocateFrame(mfxMemId midIn, const mfxFrameInfo* info, mfxU16 memType,
                                              mfxMemId* midOut) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReallocImpl(midIn, info, memType, midOut);
}

mfxStatus BaseFrameAllocator::FreeResponse(mfxFrameAllocResponse* response) noexcept {
    if (!response) return MFX_ERR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(m_mutex);

    for (auto it = m_sharedResponses.begin(); it != m_sharedResponses.end(); ++it) {
        if (!SameResponse(it->response, *response)) continue;
        if (--it->refCount > 0) return MFX_ERR_NONE;
        const mfxStatus sts = DestroyResponseFrames(response);
        m_sharedResponses.erase(it);
        return sts;
    }
    for (auto it = m_privateResponses.begin(); it != m_privateResponses.end(); ++it) {
        if (!SameResponse(*it, *response)) continue;
        const mfxStatus sts = DestroyResponseFrames(response);
        m_privateResponses.erase(it);
        return sts;
    }
    return MFX_ERR_INVALID_HANDLE;
}

mfxStatus BaseFrameAllocator::Close() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    ReleaseAllLocked();
    return MFX_ERR_NONE;
}

void BaseFrameAllocator::ReleaseAllLocked() noexcept {
    for (SharedResponse& entry : m_sharedResponses) DestroyResponseFrames(&entry.response);
    m_sharedResponses.clear();
    for (mfxFrameAllocResponse& entry : m_privateResponses) DestroyResponseFrames(&entry);
    m_privateResponses.clear();
}

void BaseFrameAllocator::ForgetAllLocked() noexcept {
    m_sharedResponses.clear();
    m_privateResponses.clear();
}

// ---------------------------------------------------------------------------
// MFXBufferAllocator
// ---------------------------------------------------------------------------

MFXBufferAllocator::MFXBufferAllocator() noexcept : mfxBufferAllocator() {
    pthis = this;
    Alloc = &AllocEntry;
    Lock = &LockEntry;
    Unlock = &UnlockEntry;
    Free = &FreeEntry;
}

MFXBufferAllocator::~MFXBufferAllocator() = default;

mfxStatus MFX_CDECL MFXBufferAllocator::AllocEntry(mfxHDL pthis, mfxU32 nbytes, mfxU16 type, mfxMemId* mid) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXBufferAllocator*>(pthis)->AllocateBlock(nbytes, type, mid);
}

mfxStatus MFX_CDECL MFXBufferAllocator::LockEntry(mfxHDL pthis, mfxMemId mid, mfxU8** ptr) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXBufferAllocator*>(pthis)->LockBlock(mid, ptr);
}

mfxStatus MFX_CDECL MFXBufferAllocator::UnlockEntry(mfxHDL pthis, mfxMemId mid) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXBufferAllocator*>(pthis)->UnlockBlock(mid);
}

mfxStatus MFX_CDECL MFXBufferAllocator::FreeEntry(mfxHDL pthis, mfxMemId mid) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXBufferAllocator*>(pthis)->FreeBlock(mid);
}
