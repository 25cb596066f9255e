#include "intel_encoder/surface_allocator.h"

#include <new>

#include "hw_log.h"
#include "platform/platform.h"

namespace {

uint64_t align32(uint64_t v) { return (v + 31) & ~uint64_t(31); }

// Bytes per frame and pitch, as multiples of the rounded width W and height H.
struct FormatLayout {
    uint32_t fourcc;
    uint32_t bytesNum;  // frame bytes = W * H * bytesNum / bytesDen
    uint32_t bytesDen;
    uint32_t pitchMul;  // pitch = W * pitchMul
};

const FormatLayout kLayouts[] = {
    {MFX_FOURCC_NV12, 3, 2, 1},
    {MFX_FOURCC_YV12, 3, 2, 1},
    {MFX_FOURCC_P010, 3, 1, 2},
    {MFX_FOURCC_YUY2, 2, 1, 2},
    {MFX_FOURCC_R16, 2, 1, 2},
    {MFX_FOURCC_RGB4, 4, 1, 4},
    {MFX_FOURCC_A2RGB10, 4, 1, 4},
    {MFX_FOURCC_RGB3, 3, 1, 3},
};

const FormatLayout* findLayout(uint32_t fourcc) {
    for (const FormatLayout& l : kLayouts)
        if (l.fourcc == fourcc) return &l;
    return nullptr;
}

void freeFrames(mfxMemId* mids, uint32_t count) {
    if (!mids) return;
    for (uint32_t i = 0; i < count; ++i) {
        sSurfaceMemId* id = static_cast<sSurfaceMemId*>(mids[i]);
        if (!id) continue;
        platform::deallocate(id->data);
        delete id;
    }
    delete[] mids;
}

}  // namespace

bool surfaceLayout(uint32_t fourcc, uint32_t width, uint32_t height, uint64_t* frameBytes, uint32_t* pitch) {
    const FormatLayout* l = findLayout(fourcc);
    if (!l) return false;
    const uint64_t w = align32(width);
    const uint64_t h = align32(height);
    const uint64_t p = w * l->pitchMul;
    if (p > 0xFFFF) return false;
    // NV12 and YV12: W x (H + H/2), with the chroma height rounded down.
    const uint64_t bytes = (l->bytesDen == 2) ? w * (h + h / 2) : w * h * l->bytesNum;
    if (frameBytes) *frameBytes = bytes;
    if (pitch) *pitch = static_cast<uint32_t>(p);
    return true;
}

mfxStatus SurfaceAlloc(mfxHDL pthis, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    sSurfaceAllocator* self = static_cast<sSurfaceAllocator*>(pthis);
    if (!self || !request || !response) return MFX_ERR_NULL_PTR;
    uint64_t bytes = 0;
    if (!surfaceLayout(request->Info.FourCC, request->Info.Width, request->Info.Height, &bytes, nullptr)) {
        HwLog(4, "SurfaceAlloc: FourCC 0x%08x at %ux%u is not supported\n", request->Info.FourCC,
              request->Info.Width, request->Info.Height);
        return MFX_ERR_UNSUPPORTED;
    }
    const uint32_t count = request->NumFrameSuggested;

    // The record comes first, so frames are never made without one.
    sAllocResponseNode* node = new (std::nothrow) sAllocResponseNode();
    mfxMemId* mids = new (std::nothrow) mfxMemId[count ? count : 1]();
    if (!node || !mids) {
        delete node;
        delete[] mids;
        return MFX_ERR_MEMORY_ALLOC;
    }
    for (uint32_t i = 0; i < count; ++i) {
        sSurfaceMemId* id = new (std::nothrow) sSurfaceMemId();
        uint8_t* block = id ? static_cast<uint8_t*>(platform::allocate(static_cast<size_t>(bytes))) : nullptr;
        if (!block) {
            delete id;
            freeFrames(mids, i);
            delete node;
            return MFX_ERR_MEMORY_ALLOC;
        }
        id->width = request->Info.Width;
        id->height = request->Info.Height;
        id->fourcc = request->Info.FourCC;
        id->data = block;
        mids[i] = id;
    }
    response->mids = mids;
    response->NumFrameActual = static_cast<mfxU16>(count);
    node->response = *response;
    node->next = nullptr;
    node->freed = 0;
    if (self->tail) self->tail->next = node; else self->head = node;
    self->tail = node;
    return MFX_ERR_NONE;
}

mfxStatus SurfaceLock(mfxHDL, mfxMemId mid, mfxFrameData* data) {
    if (!mid || !data) return MFX_ERR_NULL_PTR;
    const sSurfaceMemId* id = static_cast<const sSurfaceMemId*>(mid);
    uint32_t pitch = 0;
    if (!surfaceLayout(id->fourcc, id->width, id->height, nullptr, &pitch)) return MFX_ERR_UNSUPPORTED;
    const size_t w = static_cast<size_t>(align32(id->width));
    const size_t h = static_cast<size_t>(align32(id->height));
    uint8_t* base = id->data;
    data->PitchHigh = 0;
    data->Pitch = static_cast<mfxU16>(pitch);
    switch (id->fourcc) {
    case MFX_FOURCC_NV12:
        data->Y = base;
        data->UV = base + w * h;
        data->V = data->UV + 1;
        break;
    case MFX_FOURCC_YV12:
        data->Y = base;
        data->V = base + w * h;
        data->U = data->V + (w / 2) * (h / 2);
        break;
    case MFX_FOURCC_P010:
        data->Y = base;
        data->UV = base + 2 * w * h;
        data->V = data->UV + 2;
        break;
    case MFX_FOURCC_YUY2:
        data->Y = base;
        data->U = base + 1;
        data->V = base + 3;
        break;
    case MFX_FOURCC_R16:
        data->Y = base;
        data->V = base;
        break;
    case MFX_FOURCC_RGB4:
    case MFX_FOURCC_A2RGB10:
        data->B = base;
        data->G = base + 1;
        data->R = base + 2;
        data->A = base + 3;
        break;
    case MFX_FOURCC_RGB3:
        data->B = base;
        data->G = base + 1;
        data->R = base + 2;
        break;
    default:
        return MFX_ERR_UNSUPPORTED;
    }
    return MFX_ERR_NONE;
}

mfxStatus SurfaceUnlock(mfxHDL, mfxMemId, mfxFrameData* data) {
    if (data) {
        data->Pitch = 0;
        data->Y = nullptr;
        data->U = nullptr;
        data->V = nullptr;
    }
    return MFX_ERR_NONE;
}

mfxStatus SurfaceGetHDL(mfxHDL, mfxMemId, mfxHDL*) { return MFX_ERR_UNSUPPORTED; }

mfxStatus SurfaceFree(mfxHDL pthis, mfxFrameAllocResponse* response) {
    sSurfaceAllocator* self = static_cast<sSurfaceAllocator*>(pthis);
    if (!self || !response || !response->mids) return MFX_ERR_NONE;
    for (sAllocResponseNode* node = self->head; node; node = node->next) {
        if (node->freed || !node->response.mids) continue;
        if (node->response.mids[0] != response->mids[0]) continue;
        if (node->response.NumFrameActual != response->NumFrameActual) continue;
        freeFrames(response->mids, response->NumFrameActual);
        response->mids = nullptr;
        node->freed = 1;
        break;
    }
    return MFX_ERR_NONE;
}

sSurfaceAllocator* createSurfaceAllocator() {
    sSurfaceAllocator* allocator = new (std::nothrow) sSurfaceAllocator();
    mfxFrameAllocator* table = new (std::nothrow) mfxFrameAllocator();
    if (!allocator || !table) {
        delete allocator;
        delete table;
        return nullptr;
    }
    table->pthis = allocator;
    table->Alloc = SurfaceAlloc;
    table->Lock = SurfaceLock;
    table->Unlock = SurfaceUnlock;
    table->GetHDL = SurfaceGetHDL;
    table->Free = SurfaceFree;
    allocator->frameAllocator = table;
    return allocator;
}

void freeSurfaceAllocator(sSurfaceAllocator* allocator) {
    if (!allocator) return;
    sAllocResponseNode* node = allocator->head;
    while (node) {
        sAllocResponseNode* next = node->next;
        if (!node->freed) freeFrames(node->response.mids, node->response.NumFrameActual);
        delete node;
        node = next;
    }
    delete allocator->frameAllocator;
    delete allocator;
}
