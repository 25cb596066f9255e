/*
 * Provides zero-filled, 32-byte aligned buffers from the heap and builds video frames on top of
 * them. A frame is one buffer whose data begins with a header recording the frame's format and
 * size, so locking can find every plane from the id alone. One format table drives both the size
 * computed at allocation and the plane pointers computed at lock, so the two must agree. The frame
 * allocator needs a successful Init before it can allocate, lock or free, and it reaches its
 * memory only through the buffer allocator chosen there.
 */
#include "libmfx_common/src/sysmem_allocator.h"

#include <cstddef>
#include <cstring>
#include <limits>

#include "libmfx_common/src/mfx_heap.h"

namespace {

constexpr mfxU32 kBufferTag = MFX_MAKEFOURCC('B', 'U', 'F', 'F');
constexpr mfxU32 kFrameTag = MFX_MAKEFOURCC('F', 'R', 'M', 'E');

// Buffer header at the start of each block.
struct BufferHeader {
    // Written once at allocation and checked on each lock, unlock and free, after the block is
    // known to be live.
    mfxU32 tag;
    mfxU32 size;
    mfxU16 type;
};

// Frame header at the start of a frame buffer's data.
struct FrameHeader {
    mfxU32 tag;
    mfxFrameInfo info;
    mfxU8 reserved[24];
};
static_assert(sizeof(mfxFrameInfo) == 68, "mfxFrameInfo is 68 bytes");
// The parts add up without padding: 4 bytes of tag, 68 of frame info and 24 reserved make 96.
// Since 96 is a multiple of 32, the planes after the header keep the alignment of the buffer's
// data.
static_assert(sizeof(FrameHeader) == SysMemFrameAllocator::kFrameHeaderSize, "frame header is 96 bytes");
static_assert(offsetof(FrameHeader, info) == 4, "frame info follows the tag");

// Gives the first 32-byte boundary at least 32 bytes into the block. A block at 0x1000 gives
// 0x1020, offset 32; one at 0x1001 gives 0x1040, offset 63. The offset stays below kBlockOverhead,
// so the requested bytes still fit behind it, and the header fits in front.
mfxU8* BlockData(mfxMemId mid) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(mid);
    return reinterpret_cast<mfxU8*>((start + 63) & ~static_cast<uintptr_t>(31));
}

// Multiples of 32 stay as they are: 0 gives 0, 32 gives 32, 33 gives 64.
uint64_t RoundUp32(uint64_t value) { return (value + 31) & ~static_cast<uint64_t>(31); }

// Where a plane pointer of a locked frame points: `bytes` plus `quarters`
// quarters of the luma area W*H past the start of the planes, or nowhere
// (the field is left as it is).
struct PlanePlace {
    // False means that LockFrame must not assign the field; the two offsets are then unused.
    bool written;
    uint32_t bytes;
    uint32_t quarters;
};
constexpr PlanePlace kKept{false, 0, 0};
constexpr PlanePlace At(uint32_t bytes, uint32_t quarters = 0) { return PlanePlace{true, bytes, quarters}; }

enum class PitchRule {
    PerAlignedWidth,       // bytesPerPixel * W
    DoubleWidthAligned,    // 2 * Width rounded up to a multiple of 32
};

// The formats that the allocator makes: their size and how LockFrame maps
// their planes (Y/R, UV/U/G, V/B, A).
struct FrameFormat {
    mfxU32 fourcc;
    // Counting in halves keeps 1.5 bytes per pixel an integer. NV12 at 1920x1080 has W = 1920 and
    // H = 1088, so its planes take 3 * 1920 * 1088 / 2 = 3133440 bytes.
    uint32_t halves;  // plane bytes = halves * W * H / 2
    PitchRule pitchRule;
    uint32_t bytesPerPixel;
    PlanePlace y, u, v, a;
};

// Plane offsets follow the memory layout. In NV12 the chroma begins after 4 quarters, one whole
// luma plane, with V one byte after U. P010 has 2-byte samples, so its chroma begins after 8
// quarters and V lies 2 bytes after U. YV12 stores V first: V at 4 quarters, U at 5. Packed
// formats use byte offsets inside the first pixel group. A new row must keep its offsets within
// the size given by its halves.
const FrameFormat kFormats[] = {
    {MFX_FOURCC_NV12, 3, PitchRule::PerAlignedWidth, 1, At(0), At(0, 4), At(1, 4), kKept},
    {MFX_FOURCC_NV16, 4, PitchRule::PerAlignedWidth, 1, At(0), At(0, 4), At(1, 4), kKept},
    {MFX_FOURCC_YV12, 3, PitchRule::PerAlignedWidth, 1, At(0), At(0, 5), At(0, 4), kKept},
    {MFX_FOURCC_P010, 6, PitchRule::DoubleWidthAligned, 2, At(0), At(0, 8), At(2, 8), kKept},
    {MFX_FOURCC_P016, 6, PitchRule::DoubleWidthAligned, 2, At(0), At(0, 8), At(2, 8), kKept},
    {MFX_FOURCC_P210, 8, PitchRule::DoubleWidthAligned, 2, At(0), At(0, 8), At(2, 8), kKept},
    {MFX_FOURCC_YUY2, 4, PitchRule::PerAlignedWidth, 2, At(0), At(1), At(3), kKept},
    {MFX_FOURCC_UYVY, 4, PitchRule::PerAlignedWidth, 2, At(1), At(0), At(2), kKept},
    {MFX_FOURCC_RGB565, 4, PitchRule::PerAlignedWidth, 2, At(0), At(0), At(0), kKept},
    {MFX_FOURCC_R16, 4, PitchRule::PerAlignedWidth, 2, At(0), kKept, At(0), kKept},
    {MFX_FOURCC_RGB3, 6, PitchRule::PerAlignedWidth, 3, At(2), At(1), At(0), kKept},
    {MFX_FOURCC_RGB4, 8, PitchRule::PerAlignedWidth, 4, At(2), At(1), At(0), At(3)},
    {MFX_FOURCC_A2RGB10, 8, PitchRule::PerAlignedWidth, 4, At(2), At(1), At(0), At(3)},
    {MFX_FOURCC_AYUV, 8, PitchRule::PerAlignedWidth, 4, At(2), At(1), At(0), At(3)},
    {MFX_FOURCC_Y210, 8, PitchRule::PerAlignedWidth, 4, At(0), At(2), At(6), kKept},
    {MFX_FOURCC_Y216, 8, PitchRule::PerAlignedWidth, 4, At(0), At(2), At(6), kKept},
    {MFX_FOURCC_Y410, 8, PitchRule::PerAlignedWidth, 4, At(0), At(0), At(0), At(0)},
    {MFX_FOURCC_Y416, 16, PitchRule::PerAlignedWidth, 8, At(2), At(0), At(4), At(6)},
};

const FrameFormat* FindFormat(mfxU32 fourcc) {
    for (const FrameFormat& format : kFormats) {
        if (format.fourcc == fourcc) return &format;
    }
    return nullptr;
}

// Frame geometry in 64 bits: the 16-bit sizes rounded up to multiples of 32
// never wrap (65535 gives 65536).
struct Geometry {
    uint64_t width;   // W
    uint64_t height;  // H
};

// W * H is at most 2^32 here, and with the largest halves value, 16, the product is 2^36, far
// within 64 bits.
Geometry AlignedGeometry(const mfxFrameInfo& info) { return Geometry{RoundUp32(info.Width), RoundUp32(info.Height)}; }

// The byte count of a frame buffer, when it fits the buffer allocator's
// 32-bit count.
bool FrameBufferBytes(uint64_t planeBytes, mfxU32* bytes) {
    const uint64_t total = planeBytes + SysMemFrameAllocator::kFrameHeaderSize;
    // The header counts towards the limit, so the largest accepted plane size is 4294967295 - 96 =
    // 4294967199 bytes.
    if (total > std::numeric_limits<mfxU32>::max()) return false;
    *bytes = static_cast<mfxU32>(total);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// SysMemBufferAllocator
// ---------------------------------------------------------------------------

SysMemBufferAllocator::SysMemBufferAllocator() noexcept = default;

// Takes no lock, so no other thread may still be using the allocator. Pointers into blocks that
// were not freed become invalid here.
SysMemBufferAllocator::~SysMemBufferAllocator() {
    for (mfxMemId mid : m_liveBlocks) platform::deallocate(mid);
}

// The caller must hold m_lock. Membership is tested before the tag is read, so an id that is not
// in the set is refused without being dereferenced.
bool SysMemBufferAllocator::IsLiveLocked(mfxMemId mid) const noexcept {
    return mid && m_liveBlocks.count(mid) != 0 && static_cast<const BufferHeader*>(mid)->tag == kBufferTag;
}

mfxStatus SysMemBufferAllocator::AllocateBlock(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) noexcept {
    if (!mid) return MFX_ERR_NULL_PTR;
    if (!(type & MFX_MEMTYPE_SYSTEM_MEMORY)) return MFX_ERR_UNSUPPORTED;

    // Widening before the addition keeps sizes near 4 GiB from wrapping where size_t has 64 bits.
    const size_t blockBytes = static_cast<size_t>(nbytes) + kBlockOverhead;
    void* block = platform::allocate(blockBytes);
    if (!block) return MFX_ERR_MEMORY_ALLOC;
    std::memset(block, 0, blockBytes);
    BufferHeader* header = static_cast<BufferHeader*>(block);
    header->tag = kBufferTag;
    header->size = nbytes;
    header->type = type;

    // Inserting into the set can throw, which must not leave a noexcept method. The block is given
    // back in that case, because an unrecorded id would be refused by each later call; the
    // caller's id is left untouched.
    try {
        std::lock_guard<std::mutex> lock(m_lock);
        m_liveBlocks.insert(block);
    } catch (...) {
        platform::deallocate(block);
        return MFX_ERR_MEMORY_ALLOC;
    }
    *mid = block;
    return MFX_ERR_NONE;
}

// Keeps no lock count: it only turns a live id into its data address, so repeated locks give the
// same pointer. The pointer holds until the block is freed, whether or not it is unlocked.
mfxStatus SysMemBufferAllocator::LockBlock(mfxMemId mid, mfxU8** ptr) noexcept {
    if (!ptr) return MFX_ERR_NULL_PTR;
    std::lock_guard<std::mutex> lock(m_lock);
    if (!IsLiveLocked(mid)) return MFX_ERR_INVALID_HANDLE;
    *ptr = BlockData(mid);
    return MFX_ERR_NONE;
}

// Only checks the id, since locking leaves no state to undo.
mfxStatus SysMemBufferAllocator::UnlockBlock(mfxMemId mid) noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    return IsLiveLocked(mid) ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
}

mfxStatus SysMemBufferAllocator::FreeBlock(mfxMemId mid) noexcept {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!IsLiveLocked(mid)) return MFX_ERR_INVALID_HANDLE;
        // The id leaves the set before its memory goes back to the heap. In the other order the
        // heap could hand the same address to a concurrent AllocateBlock, and this erase would
        // then remove the new block's entry. A second free of the id fails the check above.
        m_liveBlocks.erase(mid);
    }
    platform::deallocate(mid);
    return MFX_ERR_NONE;
}

// ---------------------------------------------------------------------------
// SysMemFrameAllocator
// ---------------------------------------------------------------------------

SysMemFrameAllocator::SysMemFrameAllocator() noexcept = default;

SysMemFrameAllocator::~SysMemFrameAllocator() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ReleaseAllLocked();
    // Leftover frames are freed through the buffer allocator, so this has to come before it is
    // dropped.
    ReleaseLeftoversLocked();
    DropBufferAllocator();
}

// W and H are multiples of 32, so the product is even and halving it loses nothing. On an unknown
// FourCC the output is not written.
bool SysMemFrameAllocator::PlaneBytes(const mfxFrameInfo& info, uint64_t* bytes) noexcept {
    const FrameFormat* format = FindFormat(info.FourCC);
    if (!format) return false;
    const Geometry g = AlignedGeometry(info);
    *bytes = format->halves * g.width * g.height / 2;
    return true;
}

mfxStatus SysMemFrameAllocator::Init(mfxAllocatorParams* pParams) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A repeated Init succeeds and ignores its parameters: to change the buffer allocator, an
    // owned one must first be dropped by Close.
    if (m_pBufferAllocator) return MFX_ERR_NONE;

    // The cast gives null both for a null argument and for parameters of another type; either way
    // the allocator makes its own buffers.
    const SysMemAllocatorParams* params = dynamic_cast<const SysMemAllocatorParams*>(pParams);
    if (params && params->pBufferAllocator) {
        m_pBufferAllocator = params->pBufferAllocator;
        m_bOwnsBufferAllocator = false;
        return MFX_ERR_NONE;
    }
    m_pBufferAllocator = mfxheap::create<SysMemBufferAllocator>();
    if (!m_pBufferAllocator) return MFX_ERR_MEMORY_ALLOC;
    m_bOwnsBufferAllocator = true;
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Close() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    ReleaseAllLocked();
    ReleaseLeftoversLocked();
    DropBufferAllocator();
    return MFX_ERR_NONE;
}

// An owned buffer allocator is destroyed and forgotten; one given by Init's
// parameters stays.
void SysMemFrameAllocator::DropBufferAllocator() noexcept {
    if (!m_bOwnsBufferAllocator) return;
    mfxheap::destroy(m_pBufferAllocator);
    m_pBufferAllocator = nullptr;
    m_bOwnsBufferAllocator = false;
}

// Unlike DestroyResponseFrames this does not stop at a failed free: it goes on to the remaining
// frames and releases each id array, since the records are cleared afterwards. Without a buffer
// allocator only the arrays and records go.
void SysMemFrameAllocator::ReleaseLeftoversLocked() noexcept {
    for (Allocation& allocation : m_allocations) {
        for (mfxU16 i = 0; i < allocation.count; ++i) {
            mfxMemId& mid = allocation.mids[i];
            if (mid && m_pBufferAllocator &&
                m_pBufferAllocator->Free(m_pBufferAllocator->pthis, mid) == MFX_ERR_NONE) {
                mid = nullptr;
            }
        }
        platform::deallocate(allocation.mids);
    }
    m_allocations.clear();
}

mfxStatus SysMemFrameAllocator::ValidateRequestType(mfxFrameAllocRequest* request) noexcept {
    if (!request) return MFX_ERR_NULL_PTR;
    const mfxU16 type = request->Type;
    // Both conditions must hold: a type with the system-memory flag but no bit of 0x6F00 is
    // refused, and so is one with such a bit but without the flag.
    if ((type & 0x6F00) && (type & MFX_MEMTYPE_SYSTEM_MEMORY)) return MFX_ERR_NONE;
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus SysMemFrameAllocator::GetFrameHandle(mfxMemId, mfxHDL*) noexcept { return MFX_ERR_UNSUPPORTED; }

// Allocates a buffer, locks it just long enough to write the header and returns its id.
// bufferBytes must already include the 96 header bytes. The output id is written only on success.
mfxStatus SysMemFrameAllocator::MakeFrameLocked(mfxU32 bufferBytes, mfxU16 memType, const mfxFrameInfo& info,
                                                mfxMemId* mid) noexcept {
    MFXBufferAllocator& buffers = *m_pBufferAllocator;
    mfxMemId made = nullptr;
    mfxStatus sts = buffers.Alloc(buffers.pthis, bufferBytes, memType, &made);
    if (sts != MFX_ERR_NONE) return sts;
    mfxU8* data = nullptr;
    sts = buffers.Lock(buffers.pthis, made, &data);
    if (sts != MFX_ERR_NONE) {
        // The id has not reached the caller yet, so nobody else could free this buffer.
        buffers.Free(buffers.pthis, made);
        return sts;
    }
    FrameHeader* header = reinterpret_cast<FrameHeader*>(data);
    header->tag = kFrameTag;
    // The frame keeps its own copy of the info, so LockFrame does not depend on the request still
    // existing.
    std::memcpy(&header->info, &info, sizeof(info));
    std::memset(header->reserved, 0, sizeof(header->reserved));
    buffers.Unlock(buffers.pthis, made);
    *mid = made;
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) noexcept {
    if (!m_pBufferAllocator) return MFX_ERR_NOT_INITIALIZED;
    if (!request || !response) return MFX_ERR_NULL_PTR;

    uint64_t planeBytes = 0;
    if (!PlaneBytes(request->Info, &planeBytes)) return MFX_ERR_UNSUPPORTED;
    mfxU32 bufferBytes = 0;
    if (!FrameBufferBytes(planeBytes, &bufferBytes)) return MFX_ERR_MEMORY_ALLOC;

    const mfxU16 count = request->NumFrameSuggested;
    // A request for no frames is refused, so a recorded allocation has at least one id.
    if (count == 0) return MFX_ERR_MEMORY_ALLOC;

    // The record is made first, so that a successful allocation is always
    // recorded.
    std::list<Allocation> node;
    try {
        node.push_back(Allocation{nullptr, count});
    } catch (...) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    mfxMemId* mids = static_cast<mfxMemId*>(platform::allocate(sizeof(mfxMemId) * count));
    if (!mids) return MFX_ERR_MEMORY_ALLOC;
    std::memset(mids, 0, sizeof(mfxMemId) * count);

    // Counts the finished frames and is also the index of the next id to fill. The loop ends at
    // the first failure, whatever its status, and that is reported as MFX_ERR_MEMORY_ALLOC.
    mfxU16 made = 0;
    while (made < count &&
           MakeFrameLocked(bufferBytes, request->Type, request->Info, &mids[made]) == MFX_ERR_NONE) {
        ++made;
    }
    if (made < count) {
        // Only finished frames are given back: if the fourth of five fails, made is 3 and ids 0 to
        // 2 are freed.
        for (mfxU16 i = 0; i < made; ++i) m_pBufferAllocator->Free(m_pBufferAllocator->pthis, mids[i]);
        platform::deallocate(mids);
        return MFX_ERR_MEMORY_ALLOC;
    }

    node.front().mids = mids;
    // Splicing relinks the existing node without allocating, so nothing can fail once the frames
    // exist.
    m_allocations.splice(m_allocations.end(), node);
    response->mids = mids;
    response->NumFrameActual = count;
    return MFX_ERR_NONE;
}

// The memory type argument is ignored: the replacement is made as plain system memory. The id is
// replaced inside the recorded array, so each holder of that array sees the new frame.
mfxStatus SysMemFrameAllocator::ReallocImpl(mfxMemId midIn, const mfxFrameInfo* info, mfxU16,
                                            mfxMemId* midOut) noexcept {
    if (!info || !midOut) return MFX_ERR_NULL_PTR;
    if (!m_pBufferAllocator) return MFX_ERR_NOT_INITIALIZED;

    uint64_t planeBytes = 0;
    if (!PlaneBytes(*info, &planeBytes)) return MFX_ERR_UNSUPPORTED;
    mfxU32 bufferBytes = 0;
    if (!FrameBufferBytes(RoundUp32(planeBytes), &bufferBytes)) return MFX_ERR_MEMORY_ALLOC;

    mfxMemId* slot = nullptr;
    for (Allocation& allocation : m_allocations) {
        for (mfxU16 i = 0; i < allocation.count && !slot; ++i) {
            // Released frames leave null ids in the array, so a null midIn must not be allowed to
            // match one.
            if (midIn && allocation.mids[i] == midIn) slot = &allocation.mids[i];
        }
        if (slot) break;
    }
    if (!slot) return MFX_ERR_MEMORY_ALLOC;

    // The new frame is made before the old one is given back, so a failure
    // leaves the slot holding the old, still valid, frame.
    mfxMemId made = nullptr;
    mfxStatus sts = MakeFrameLocked(bufferBytes, MFX_MEMTYPE_SYSTEM_MEMORY, *info, &made);
    if (sts != MFX_ERR_NONE) return sts;
    sts = m_pBufferAllocator->Free(m_pBufferAllocator->pthis, midIn);
    // If the old frame cannot be freed it stays in its slot, and the new one is given back so that
    // it does not leak.
    if (sts != MFX_ERR_NONE) {
        m_pBufferAllocator->Free(m_pBufferAllocator->pthis, made);
        return sts;
    }
    *slot = made;
    *midOut = made;
    return MFX_ERR_NONE;
}

// Finds the allocation by the address of its id array, not by the ids in it. On success the
// response's array pointer is cleared, so a second call with the same response returns
// MFX_ERR_NONE.
mfxStatus SysMemFrameAllocator::DestroyResponseFrames(mfxFrameAllocResponse* response) noexcept {
    if (!response) return MFX_ERR_NULL_PTR;
    if (!m_pBufferAllocator) return MFX_ERR_NOT_INITIALIZED;
    if (!response->mids) return MFX_ERR_NONE;

    auto it = m_allocations.begin();
    while (it != m_allocations.end() && it->mids != response->mids) ++it;
    if (it == m_allocations.end()) return MFX_ERR_INVALID_HANDLE;

    // Each id is cleared once its frame is gone, so a release that stops
    // part way never frees a frame twice when it is tried again.
    for (mfxU16 i = 0; i < it->count; ++i) {
        mfxMemId& mid = it->mids[i];
        if (!mid) continue;
        const mfxStatus sts = m_pBufferAllocator->Free(m_pBufferAllocator->pthis, mid);
        // The record stays in the list with the freed ids nulled, so a later call resumes at the
        // frame that failed.
        if (sts != MFX_ERR_NONE) return sts;
        mid = nullptr;
    }
    platform::deallocate(it->mids);
    m_allocations.erase(it);
    response->mids = nullptr;
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::LockFrame(mfxMemId mid, mfxFrameData* ptr) noexcept {
    MFXBufferAllocator* buffers = m_pBufferAllocator;
    if (!buffers) return MFX_ERR_NOT_INITIALIZED;
    if (!ptr) return MFX_ERR_NULL_PTR;
    // With no id but a Y pointer already set, the caller has brought its own memory, and there is
    // nothing to map.
    if (!mid && ptr->Y) return MFX_ERR_NONE;

    mfxU8* data = nullptr;
    mfxStatus sts = buffers->Lock(buffers->pthis, mid, &data);
    if (sts != MFX_ERR_NONE) return sts;
    const FrameHeader* header = reinterpret_cast<const FrameHeader*>(data);
    // An id made directly by the buffer allocator passes its check but carries no frame header, so
    // it is refused here.
    if (header->tag != kFrameTag) {
        buffers->Unlock(buffers->pthis, mid);
        return MFX_ERR_INVALID_HANDLE;
    }
    // Y and V start at the planes whatever the format; a format without a
    // plane map leaves them there and touches nothing else.
    mfxU8* base = data + kFrameHeaderSize;
    ptr->Y = base;
    ptr->V = base;
    const FrameFormat* format = FindFormat(header->info.FourCC);
    if (!format) return MFX_ERR_UNSUPPORTED;

    const Geometry g = AlignedGeometry(header->info);
    // W * H is a multiple of 1024, so the division is exact. NV12 at 1920x1080 gives 522240, which
    // puts U 2088960 bytes past the base and V at 2088961.
    const uint64_t quarterArea = g.width * g.height / 4;
    auto place = [&](const PlanePlace& p) { return base + p.bytes + p.quarters * quarterArea; };

    ptr->Y = place(format->y);
    if (format->u.written) ptr->U = place(format->u);
    ptr->V = place(format->v);
    if (format->a.written) ptr->A = place(format->a);

    // The two rules can differ. For P010 with Width 1900, 2 * 1900 = 3800 rounds up to 3808, while
    // twice the aligned width would be 3840. Rows still fit, because the buffer was sized from the
    // aligned width.
    const uint64_t pitch = format->pitchRule == PitchRule::DoubleWidthAligned
                               ? RoundUp32(2 * static_cast<uint64_t>(header->info.Width))
                               : format->bytesPerPixel * g.width;
    // The pitch is split over two 16-bit fields. RGB4 at width 16384 has a pitch of 65536, which
    // gives Pitch 0 and PitchHigh 1, so readers must combine both.
    ptr->Pitch = static_cast<mfxU16>(pitch & 0xFFFF);
    ptr->PitchHigh = static_cast<mfxU16>(pitch >> 16);
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::UnLockFrame(mfxMemId mid, mfxFrameData* ptr) noexcept {
    MFXBufferAllocator* buffers = m_pBufferAllocator;
    if (!buffers) return MFX_ERR_NOT_INITIALIZED;
    // Mirrors LockFrame: memory brought by the caller was not locked, so its pointers are left
    // alone.
    if (!mid && ptr && ptr->Y) return MFX_ERR_NONE;

    const mfxStatus sts = buffers->Unlock(buffers->pthis, mid);
    if (sts != MFX_ERR_NONE) return sts;
    // The pointers are cleared only after the unlock succeeded; a null ptr is allowed and just
    // unlocks.
    if (ptr) {
        ptr->Pitch = 0;
        ptr->Y = nullptr;
        ptr->U = nullptr;
        ptr->V = nullptr;
        ptr->A = nullptr;
    }
    return MFX_ERR_NONE;
}
