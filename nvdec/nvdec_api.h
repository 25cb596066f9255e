// The NVIDIA decoder's run-time bindings of the CUDA driver library
// (nvcuda.dll) and the NVCUVID library (nvcuvid.dll).
//
// Each table is a plain list of entry points and the module handle it loaded
// them from. Loading is all or nothing: a missing library or a missing name
// leaves the table unloaded (every entry and the handle null). A loaded table
// answers a second load at once; unload (also run by the destructor) frees the
// library and clears every entry. Each owner loads its own table, so the
// library's reference count tracks the tables alive.
//
// Threading: none of its own; a table is loaded, used and unloaded by its
// owner's thread.
#pragma once

#include "platform/platform.h"
#include "vendor/cuda_driver.h"
#include "vendor/nvcuvid_api.h"

namespace nvdec {

struct CudaApi {
    CudaApi() = default;
    ~CudaApi() { unload(); }
    CudaApi(const CudaApi&) = delete;
    CudaApi& operator=(const CudaApi&) = delete;

    bool load();
    void unload();
    bool loaded() const { return module != nullptr; }

    PFN_cuCtxPopCurrent_v2 cuCtxPopCurrent_v2 = nullptr;
    PFN_cuMemcpy2DAsync_v2 cuMemcpy2DAsync_v2 = nullptr;
    PFN_cuStreamSynchronize cuStreamSynchronize = nullptr;
    PFN_cuMemAllocPitch_v2 cuMemAllocPitch_v2 = nullptr;   // bound, not called
    PFN_cuGetErrorName cuGetErrorName = nullptr;
    PFN_cuMemAlloc_v2 cuMemAlloc_v2 = nullptr;             // bound, not called
    PFN_cuMemFree_v2 cuMemFree_v2 = nullptr;               // bound, not called
    PFN_cuCtxPushCurrent_v2 cuCtxPushCurrent_v2 = nullptr;
    PFN_cuInit cuInit = nullptr;
    PFN_cuDeviceGetCount cuDeviceGetCount = nullptr;
    PFN_cuDeviceGet cuDeviceGet = nullptr;
    PFN_cuDeviceGetName cuDeviceGetName = nullptr;
    PFN_cuCtxCreate_v2 cuCtxCreate_v2 = nullptr;
    PFN_cuCtxDestroy_v2 cuCtxDestroy_v2 = nullptr;
    platform::ModuleHandle module = nullptr;
};

struct CuvidApi {
    CuvidApi() = default;
    ~CuvidApi() { unload(); }
    CuvidApi(const CuvidApi&) = delete;
    CuvidApi& operator=(const CuvidApi&) = delete;

    bool load();
    void unload();
    bool loaded() const { return module != nullptr; }

    PFN_cuvidGetDecoderCaps cuvidGetDecoderCaps = nullptr;
    PFN_cuvidCreateDecoder cuvidCreateDecoder = nullptr;
    PFN_cuvidDestroyDecoder cuvidDestroyDecoder = nullptr;
    PFN_cuvidDecodePicture cuvidDecodePicture = nullptr;
    PFN_cuvidGetDecodeStatus cuvidGetDecodeStatus = nullptr;
    PFN_cuvidReconfigureDecoder cuvidReconfigureDecoder = nullptr;
    // The library must export the 32-bit address forms as well; these slots
    // end up holding the 64-bit ones.
    PFN_cuvidMapVideoFrame64 cuvidMapVideoFrame = nullptr;
    PFN_cuvidUnmapVideoFrame64 cuvidUnmapVideoFrame = nullptr;
    PFN_cuvidCtxLockCreate cuvidCtxLockCreate = nullptr;
    PFN_cuvidCtxLockDestroy cuvidCtxLockDestroy = nullptr;
    PFN_cuvidCtxLock cuvidCtxLock = nullptr;       // bound, not called
    PFN_cuvidCtxUnlock cuvidCtxUnlock = nullptr;   // bound, not called
    PFN_cuvidCreateVideoParser cuvidCreateVideoParser = nullptr;
    PFN_cuvidParseVideoData cuvidParseVideoData = nullptr;
    PFN_cuvidDestroyVideoParser cuvidDestroyVideoParser = nullptr;
    platform::ModuleHandle module = nullptr;
};

}  // namespace nvdec
