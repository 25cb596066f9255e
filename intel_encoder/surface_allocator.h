// System-memory frame allocator of the Intel encoder.
//
// The encoder calls these callbacks itself (the table is never registered
// with the session): it allocates its input surfaces once per start, maps
// them once with SurfaceLock and frees them with SurfaceFree or, at the end,
// freeSurfaceAllocator. Every allocation is recorded in the allocator's list
// until it is freed or the allocator goes.
//
// Sizes are computed in 64 bits; a format whose row pitch would not fit the
// 16-bit Pitch field of mfxFrameData is refused with MFX_ERR_UNSUPPORTED, so
// a surface never claims a pitch smaller than its rows.
//
// Threading: not thread safe; one encoder's thread uses its allocator.
#pragma once

#include <mfx/mfxvideo.h>

#include <cstdint>

struct sAllocResponseNode {
    mfxFrameAllocResponse response;
    sAllocResponseNode* next;
    uint32_t freed;
};

struct sSurfaceMemId {
    uint16_t width;
    uint16_t height;
    uint32_t fourcc;
    uint8_t* data;
};

struct sSurfaceAllocator {
    sAllocResponseNode* head;
    sAllocResponseNode* tail;
    mfxFrameAllocator* frameAllocator;
};

mfxStatus SurfaceAlloc(mfxHDL pthis, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response);
mfxStatus SurfaceLock(mfxHDL pthis, mfxMemId mid, mfxFrameData* data);
mfxStatus SurfaceUnlock(mfxHDL pthis, mfxMemId mid, mfxFrameData* data);
mfxStatus SurfaceGetHDL(mfxHDL pthis, mfxMemId mid, mfxHDL* handle);
mfxStatus SurfaceFree(mfxHDL pthis, mfxFrameAllocResponse* response);

// A new allocator with an empty list and its callback table; null when no
// memory could be had.
sSurfaceAllocator* createSurfaceAllocator();
// Frees every live allocation's frames, every node, the table and the
// allocator. Null is ignored.
void freeSurfaceAllocator(sSurfaceAllocator* allocator);

// Bytes of one frame and its row pitch for a FourCC at the given (unrounded)
// size; false for a FourCC the allocator does not serve or a pitch that does
// not fit 16 bits. Both dimensions are rounded up to a multiple of 32.
bool surfaceLayout(uint32_t fourcc, uint32_t width, uint32_t height, uint64_t* frameBytes, uint32_t* pitch);
