// System-memory frame and buffer allocators of the Intel decoder.
//
// SysMemBufferAllocator takes each buffer from the heap as one zero-filled
// block: a 64-byte allowance in front holds the header ("BUFF", the requested
// size, the memory type) and places the data on a 32-byte boundary 32 to 63
// bytes into the block. The block's address is the buffer's id.
//
// SysMemFrameAllocator makes each frame as one such buffer: a 96-byte frame
// header ("FRME", the frame's mfxFrameInfo, zeros) followed by the planes,
// which LockFrame maps by the frame's FourCC. Width and height are rounded up
// to multiples of 32, so every pitch is a multiple of 32 bytes and every
// plane of a planar format starts on a 32-byte boundary. Sizes are computed in
// 64 bits; a frame whose buffer size cannot be represented in the buffer
// allocator's 32-bit byte count is refused with MFX_ERR_MEMORY_ALLOC.
//
// Threading: SysMemBufferAllocator keeps the set of its live blocks under a
// lock of its own, held only for the set and the header it guards, so any id
// may be given to it from any thread: an id it did not make, or one already
// freed, is refused without being read. SysMemFrameAllocator's recorded
// allocations are touched only under the base's mutex (AllocImpl,
// ReallocImpl and DestroyResponseFrames are reached through the base's
// locking operations); LockFrame and UnLockFrame take no lock of it, so
// frames can be locked on one thread while others are allocated or freed on
// another (a frame must not be locked while it is being freed).
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_set>

#include "libmfx_common/src/base_allocator.h"

class SysMemBufferAllocator : public MFXBufferAllocator {
public:
    SysMemBufferAllocator() noexcept;
    // Gives back every block still live.
    ~SysMemBufferAllocator() override;

    mfxStatus AllocateBlock(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) noexcept override;
    mfxStatus LockBlock(mfxMemId mid, mfxU8** ptr) noexcept override;
    mfxStatus UnlockBlock(mfxMemId mid) noexcept override;
    mfxStatus FreeBlock(mfxMemId mid) noexcept override;

    // Bytes that a block takes beyond the data it was asked for.
    static constexpr uint32_t kBlockOverhead = 64;

private:
    bool IsLiveLocked(mfxMemId mid) const noexcept;

    std::mutex m_lock;
    std::unordered_set<mfxMemId> m_liveBlocks;
};

// Init parameters of SysMemFrameAllocator: a buffer allocator to use instead
// of one of its own. It is not owned and must outlive the frame allocator's
// frames.
struct SysMemAllocatorParams : mfxAllocatorParams {
    MFXBufferAllocator* pBufferAllocator = nullptr;
};

class SysMemFrameAllocator : public BaseFrameAllocator {
public:
    SysMemFrameAllocator() noexcept;
    // Releases every frame still recorded, then destroys an owned buffer
    // allocator.
    ~SysMemFrameAllocator() override;

    // Without parameters (or without a buffer allocator in them) makes and
    // owns a SysMemBufferAllocator, unless one is already in place.
    mfxStatus Init(mfxAllocatorParams* pParams) noexcept override;
    // Releases every recorded frame and destroys an owned buffer allocator;
    // later operations that need one answer MFX_ERR_NOT_INITIALIZED until the
    // next Init.
    mfxStatus Close() noexcept override;
    mfxStatus LockFrame(mfxMemId mid, mfxFrameData* ptr) noexcept override;
    mfxStatus UnLockFrame(mfxMemId mid, mfxFrameData* ptr) noexcept override;
    // A system-memory frame has no native handle: MFX_ERR_UNSUPPORTED.
    mfxStatus GetFrameHandle(mfxMemId mid, mfxHDL* handle) noexcept override;
    // Accepts system-memory requests of a named component only.
    mfxStatus ValidateRequestType(mfxFrameAllocRequest* request) noexcept override;
    mfxStatus DestroyResponseFrames(mfxFrameAllocResponse* response) noexcept override;
    mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) noexcept override;
    mfxStatus ReallocImpl(mfxMemId midIn, const mfxFrameInfo* info, mfxU16 memType,
                          mfxMemId* midOut) noexcept override;

    // Size of the frame header in front of the planes.
    static constexpr uint32_t kFrameHeaderSize = 96;
    // Bytes of the planes of one frame of this size and FourCC; false for a
    // FourCC that the allocator does not make.
    static bool PlaneBytes(const mfxFrameInfo& info, uint64_t* bytes) noexcept;

private:
    // One allocation: the id array handed out in its responses (owned here
    // and shared with every copy of the response) and its length.
    struct Allocation {
        mfxMemId* mids;
        mfxU16 count;
    };

    // The buffer of one frame with its header written; the caller holds the
    // base's mutex.
    mfxStatus MakeFrameLocked(mfxU32 bufferBytes, mfxU16 memType, const mfxFrameInfo& info, mfxMemId* mid) noexcept;
    // Releases allocations that no response released; the caller holds the
    // base's mutex.
    void ReleaseLeftoversLocked() noexcept;
    void DropBufferAllocator() noexcept;

    MFXBufferAllocator* m_pBufferAllocator = nullptr;
    bool m_bOwnsBufferAllocator = false;
    std::list<Allocation> m_allocations;
};
