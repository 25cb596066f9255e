// The Intel decoder's frame allocator: what the decoding pipeline creates,
// registers with its Media SDK session and calls.
//
// GeneralAllocator routes every allocation by its memory type and every frame
// id by the kind recorded for it to one of two sub-allocators: video memory
// (m_D3DAllocator, which this system never has) and system memory
// (m_SYSAllocator, a SysMemFrameAllocator made by Init). So every request and
// every id reaches the system-memory sub-allocator, and a request for video
// memory is refused there. Every failure of a sub-allocator is reported with
// one MfxErrorLine on standard error and returned unchanged.
//
// Responses are recorded on two levels: a request that passes this
// allocator's AllocateFrames is recorded in this allocator's lists and, once
// AllocImpl has handed it down, in the sub-allocator's lists as well.
//
// Use: construct, Init(nullptr) before anything else (every operation answers
// MFX_ERR_NOT_INITIALIZED before it, or after a failed one), then the
// callback table (Alloc, Lock, Unlock, GetHDL, Free) and ReallocImpl for a
// surface of a new size; destroy it only after closing the session that it is
// registered with.
//
// Threading: as BaseFrameAllocator. The frame-kind map has a lock of its own,
// held only while it is read or merged, so routed Lock and Unlock calls on
// the delivery thread or a runtime thread may overlap allocations. A call
// that passes down takes this allocator's mutex before the sub-allocator's.
#pragma once

#include <map>
#include <mutex>

#include "libmfx_common/src/base_allocator.h"
#include "libmfx_common/src/mfx_heap.h"

class GeneralAllocator : public BaseFrameAllocator {
public:
    GeneralAllocator() noexcept;
    // Destroys the system-memory sub-allocator first (which releases every
    // frame it still records), then the video-memory one.
    ~GeneralAllocator() override;

    // Makes the system-memory sub-allocator (replacing one made before) and
    // initialises it without parameters; the parameters are not used.
    mfxStatus Init(mfxAllocatorParams* pParams) noexcept override;
    // Closes the sub-allocator, which releases every frame; the responses
    // recorded on this level are forgotten with them.
    mfxStatus Close() noexcept override;
    mfxStatus LockFrame(mfxMemId mid, mfxFrameData* ptr) noexcept override;
    mfxStatus UnLockFrame(mfxMemId mid, mfxFrameData* ptr) noexcept override;
    mfxStatus GetFrameHandle(mfxMemId mid, mfxHDL* handle) noexcept override;
    mfxStatus DestroyResponseFrames(mfxFrameAllocResponse* response) noexcept override;
    mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) noexcept override;
    // Reallocates one frame in the sub-allocator that the memory type names;
    // the pipeline calls this directly.
    mfxStatus ReallocImpl(mfxMemId midIn, const mfxFrameInfo* info, mfxU16 memType,
                          mfxMemId* midOut) noexcept override;

protected:
    // Makes the system-memory sub-allocator that Init installs (a
    // SysMemFrameAllocator, not yet initialised); null when no memory could be
    // had. Tests put a scripted sub-allocator in its place.
    virtual mfxheap::Ptr<BaseFrameAllocator> CreateSystemAllocator() noexcept;

private:
    // The sub-allocator for a frame id or a memory type; null before Init.
    BaseFrameAllocator* RouteById(mfxMemId mid) noexcept;
    BaseFrameAllocator* RouteByType(mfxU16 memType) noexcept;

    std::mutex m_midsLock;             // guards m_Mids
    std::map<mfxMemId, bool> m_Mids;   // true: made by the video-memory sub-allocator
    mfxheap::Ptr<BaseFrameAllocator> m_D3DAllocator;
    mfxheap::Ptr<BaseFrameAllocator> m_SYSAllocator;
};
