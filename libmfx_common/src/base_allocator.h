// Frame-allocator framework of the Intel decoder.
//
// MFXFrameAllocator binds the Media SDK callback table mfxFrameAllocator to
// the object's virtual operations: the object *is* the table (it derives from
// it), so static_cast<mfxFrameAllocator*>(allocator) is what a session is
// given, and every entry forwards to the object named by the table's pthis.
// MFXBufferAllocator does the same for mfxBufferAllocator.
//
// BaseFrameAllocator holds what every frame allocator shares: the check of a
// request's memory type, the reuse of one allocation by several requests
// (shared responses with reference counts), allocations that are never shared
// (private responses), the release of one response and the release of all.
// Concrete allocators implement Init, LockFrame, UnLockFrame, GetFrameHandle,
// DestroyResponseFrames, AllocImpl and ReallocImpl.
//
// Errors: every operation answers an mfxStatus and none throws (all are
// noexcept), so no exception can cross the C callbacks into the runtime; a
// failure to get memory is MFX_ERR_MEMORY_ALLOC.
//
// Threading: each BaseFrameAllocator has one mutex (not recursive).
// AllocateFrames, ReallocateFrame, FreeResponse and Close hold it for their
// whole run, the AllocImpl, ReallocImpl and DestroyResponseFrames calls they
// make included; those three are therefore always called with the mutex held
// and must not call back into the same allocator's locking operations.
// LockFrame, UnLockFrame and GetFrameHandle take no lock of the base, so the
// pipeline's delivery thread can lock frames while the caller's thread
// allocates or frees others. A frame must not be locked while it is being
// freed. Allocators that call one another each hold only their own mutex, so
// a call that passes from GeneralAllocator to its sub-allocator takes the two
// mutexes in that order and never the reverse.
//
// Lifetime: Init once after construction, then any operation in any order,
// then destruction (Close may come first). pthis stays valid for the whole
// life of the object; a table registered with a session must outlive it.
#pragma once

#include <list>
#include <mutex>

#include <mfx/mfxvideo.h>

// Polymorphic base of the parameter records that Init may receive.
struct mfxAllocatorParams {
    virtual ~mfxAllocatorParams() = default;
};

class MFXFrameAllocator : public mfxFrameAllocator {
public:
    MFXFrameAllocator() noexcept;
    virtual ~MFXFrameAllocator();
    MFXFrameAllocator(const MFXFrameAllocator&) = delete;
    MFXFrameAllocator& operator=(const MFXFrameAllocator&) = delete;

    virtual mfxStatus Init(mfxAllocatorParams* pParams) noexcept = 0;
    virtual mfxStatus Close() noexcept = 0;
    virtual mfxStatus AllocateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) noexcept = 0;
    virtual mfxStatus ReallocateFrame(mfxMemId midIn, const mfxFrameInfo* info, mfxU16 memType,
                                      mfxMemId* midOut) noexcept = 0;
    virtual mfxStatus LockFrame(mfxMemId mid, mfxFrameData* ptr) noexcept = 0;
    virtual mfxStatus UnLockFrame(mfxMemId mid, mfxFrameData* ptr) noexcept = 0;
    virtual mfxStatus GetFrameHandle(mfxMemId mid, mfxHDL* handle) noexcept = 0;
    virtual mfxStatus FreeResponse(mfxFrameAllocResponse* response) noexcept = 0;

private:
    static mfxStatus MFX_CDECL AllocEntry(mfxHDL pthis, mfxFrameAllocRequest* request,
                                          mfxFrameAllocResponse* response);
    static mfxStatus MFX_CDECL LockEntry(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr);
    static mfxStatus MFX_CDECL UnlockEntry(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr);
    static mfxStatus MFX_CDECL GetHDLEntry(mfxHDL pthis, mfxMemId mid, mfxHDL* handle);
    static mfxStatus MFX_CDECL FreeEntry(mfxHDL pthis, mfxFrameAllocResponse* response);
};

class BaseFrameAllocator : public MFXFrameAllocator {
public:
    BaseFrameAllocator() noexcept;
    ~BaseFrameAllocator() override;

    // Releases every recorded response (shared ones first, oldest first);
    // MFX_ERR_NONE whatever the releases answer.
    mfxStatus Close() noexcept override;
    // Checks the request, then serves it from a shared response when one fits
    // or makes a new allocation with AllocImpl and records it.
    mfxStatus AllocateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) noexcept override;
    // ReallocImpl under the mutex.
    mfxStatus ReallocateFrame(mfxMemId midIn, const mfxFrameInfo* info, mfxU16 memType,
                              mfxMemId* midOut) noexcept override;
    // Counts a shared response down (releasing it at zero) or releases a
    // private one; MFX_ERR_INVALID_HANDLE for a response neither list holds.
    mfxStatus FreeResponse(mfxFrameAllocResponse* response) noexcept override;

    // MFX_ERR_NONE when the request names a requesting component.
    virtual mfxStatus ValidateRequestType(mfxFrameAllocRequest* request) noexcept;
    // Releases the frames of one response. Called with the mutex held.
    virtual mfxStatus DestroyResponseFrames(mfxFrameAllocResponse* response) noexcept = 0;
    // Makes the frames of a request. Called with the mutex held when reached
    // through AllocateFrames.
    virtual mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) noexcept = 0;
    // Gives one frame a new size or format. Called with the mutex held when
    // reached through ReallocateFrame.
    virtual mfxStatus ReallocImpl(mfxMemId midIn, const mfxFrameInfo* info, mfxU16 memType,
                                  mfxMemId* midOut) noexcept = 0;

protected:
    // One allocation that later requests may reuse. The response shares its
    // mids array with the callers' responses; the entry never owns a copy.
    struct SharedResponse {
        mfxFrameAllocResponse response;
        mfxU16 width;
        mfxU16 height;
        mfxU32 refCount;
        mfxU16 type;
    };

    // Releases every recorded response and empties both lists; the caller
    // holds m_mutex.
    void ReleaseAllLocked() noexcept;
    // Forgets every recorded response without releasing its frames (they are
    // gone with the allocator that made them); the caller holds m_mutex.
    void ForgetAllLocked() noexcept;

    std::mutex m_mutex;
    std::list<mfxFrameAllocResponse> m_privateResponses;
    std::list<SharedResponse> m_sharedResponses;
};

class MFXBufferAllocator : public mfxBufferAllocator {
public:
    MFXBufferAllocator() noexcept;
    virtual ~MFXBufferAllocator();
    MFXBufferAllocator(const MFXBufferAllocator&) = delete;
    MFXBufferAllocator& operator=(const MFXBufferAllocator&) = delete;

    virtual mfxStatus AllocateBlock(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) noexcept = 0;
    virtual mfxStatus LockBlock(mfxMemId mid, mfxU8** ptr) noexcept = 0;
    virtual mfxStatus UnlockBlock(mfxMemId mid) noexcept = 0;
    virtual mfxStatus FreeBlock(mfxMemId mid) noexcept = 0;

private:
    static mfxStatus MFX_CDECL AllocEntry(mfxHDL pthis, mfxU32 nbytes, mfxU16 type, mfxMemId* mid);
    static mfxStatus MFX_CDECL LockEntry(mfxHDL pthis, mfxMemId mid, mfxU8** ptr);
    static mfxStatus MFX_CDECL UnlockEntry(mfxHDL pthis, mfxMemId mid);
    static mfxStatus MFX_CDECL FreeEntry(mfxHDL pthis, mfxMemId mid);
};
