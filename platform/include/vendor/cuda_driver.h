// CUDA driver interface, as far as this library binds it at run time.
//
// Our own declaration of the published driver types, result codes and entry
// points (nvcuda.dll on Windows, libcuda.so.1 here), written for the encoder's
// CUDA loader and the decoder's function tables. Nothing links against the
// driver: every entry point is resolved by name and called through the
// function-pointer types below. Names are the published ones, with the
// published types: none of the records or entries bound here has a field whose
// width differs between 64-bit Linux (LP64) and 64-bit Windows (LLP64), which
// the checks at the end pin. Binary compatibility with a real driver is not
// verified here.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define CUDAAPI __stdcall
#else
#define CUDAAPI
#endif

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------

typedef int CUdevice;                    // device ordinal handle
typedef unsigned long long CUdeviceptr;  // device address (64-bit builds)
typedef struct CUctx_st* CUcontext;      // context
typedef struct CUstream_st* CUstream;    // stream; null is the default stream
typedef struct CUarray_st* CUarray;      // CUDA array (not used by this library)

// Result of every driver call: CUDA_SUCCESS is 0, anything else a failure.
typedef enum cudaError_enum {
    CUDA_SUCCESS = 0,
    CUDA_ERROR_INVALID_VALUE = 1,
    CUDA_ERROR_OUT_OF_MEMORY = 2,
    CUDA_ERROR_NOT_INITIALIZED = 3,
    CUDA_ERROR_DEINITIALIZED = 4,
    CUDA_ERROR_PROFILER_DISABLED = 5,
    CUDA_ERROR_NO_DEVICE = 100,
    CUDA_ERROR_INVALID_DEVICE = 101,
    CUDA_ERROR_INVALID_IMAGE = 200,
    CUDA_ERROR_INVALID_CONTEXT = 201,
    CUDA_ERROR_CONTEXT_ALREADY_CURRENT = 202,
    CUDA_ERROR_MAP_FAILED = 205,
    CUDA_ERROR_UNMAP_FAILED = 206,
    CUDA_ERROR_ARRAY_IS_MAPPED = 207,
    CUDA_ERROR_ALREADY_MAPPED = 208,
    CUDA_ERROR_NO_BINARY_FOR_GPU = 209,
    CUDA_ERROR_ALREADY_ACQUIRED = 210,
    CUDA_ERROR_NOT_MAPPED = 211,
    CUDA_ERROR_INVALID_SOURCE = 300,
    CUDA_ERROR_FILE_NOT_FOUND = 301,
    CUDA_ERROR_INVALID_HANDLE = 400,
    CUDA_ERROR_NOT_FOUND = 500,
    CUDA_ERROR_NOT_READY = 600,
    CUDA_ERROR_ILLEGAL_ADDRESS = 700,
    CUDA_ERROR_LAUNCH_FAILED = 719,
    CUDA_ERROR_NOT_PERMITTED = 800,
    CUDA_ERROR_NOT_SUPPORTED = 801,
    CUDA_ERROR_UNKNOWN = 999
} CUresult;

// Where one side of a copy lives.
typedef enum CUmemorytype_enum {
    CU_MEMORYTYPE_HOST = 0x01,
    CU_MEMORYTYPE_DEVICE = 0x02,
    CU_MEMORYTYPE_ARRAY = 0x03,
    CU_MEMORYTYPE_UNIFIED = 0x04
} CUmemorytype;

// Context creation flags (cuCtxCreate_v2); this library passes 0.
enum {
    CU_CTX_SCHED_AUTO = 0x00,
    CU_CTX_SCHED_SPIN = 0x01,
    CU_CTX_SCHED_YIELD = 0x02,
    CU_CTX_SCHED_BLOCKING_SYNC = 0x04,
    CU_CTX_MAP_HOST = 0x08,
    CU_CTX_LMEM_RESIZE_TO_MAX = 0x10
};

// A two-dimensional copy: WidthInBytes x Height bytes from the source region
// (start column srcXInBytes, start row srcY, rows srcPitch apart) to the
// destination region. Only the fields of the named memory type are read.
typedef struct CUDA_MEMCPY2D_st {
    size_t srcXInBytes;
    size_t srcY;
    CUmemorytype srcMemoryType;
    const void* srcHost;
    CUdeviceptr srcDevice;
    CUarray srcArray;
    size_t srcPitch;

    size_t dstXInBytes;
    size_t dstY;
    CUmemorytype dstMemoryType;
    void* dstHost;
    CUdeviceptr dstDevice;
    CUarray dstArray;
    size_t dstPitch;

    size_t WidthInBytes;
    size_t Height;
} CUDA_MEMCPY2D;

// ---------------------------------------------------------------------------
// Entry points (resolved by these exported names)
// ---------------------------------------------------------------------------

typedef CUresult(CUDAAPI* PFN_cuInit)(unsigned int Flags);
typedef CUresult(CUDAAPI* PFN_cuDeviceGetCount)(int* count);
typedef CUresult(CUDAAPI* PFN_cuDeviceGet)(CUdevice* device, int ordinal);
typedef CUresult(CUDAAPI* PFN_cuDeviceGetName)(char* name, int len, CUdevice dev);
typedef CUresult(CUDAAPI* PFN_cuDeviceComputeCapability)(int* major, int* minor, CUdevice dev);
typedef CUresult(CUDAAPI* PFN_cuCtxCreate_v2)(CUcontext* pctx, unsigned int flags, CUdevice dev);
typedef CUresult(CUDAAPI* PFN_cuCtxDestroy_v2)(CUcontext ctx);
typedef CUresult(CUDAAPI* PFN_cuCtxPushCurrent_v2)(CUcontext ctx);
typedef CUresult(CUDAAPI* PFN_cuCtxPopCurrent_v2)(CUcontext* pctx);
typedef CUresult(CUDAAPI* PFN_cuGetErrorName)(CUresult error, const char** pStr);
typedef CUresult(CUDAAPI* PFN_cuMemcpy2DAsync_v2)(const CUDA_MEMCPY2D* pCopy, CUstream hStream);
typedef CUresult(CUDAAPI* PFN_cuStreamSynchronize)(CUstream hStream);
typedef CUresult(CUDAAPI* PFN_cuMemAlloc_v2)(CUdeviceptr* dptr, size_t bytesize);
typedef CUresult(CUDAAPI* PFN_cuMemAllocPitch_v2)(CUdeviceptr* dptr, size_t* pPitch, size_t WidthInBytes,
                                                  size_t Height, unsigned int ElementSizeBytes);
typedef CUresult(CUDAAPI* PFN_cuMemFree_v2)(CUdeviceptr dptr);

static_assert(sizeof(CUdeviceptr) == 8, "device addresses are 64-bit");
static_assert(sizeof(CUdevice) == 4, "device handles are 32-bit");

// Layout checks, the same for both 64-bit data models (every field is a size_t,
// a pointer, a 64-bit address or an enum).
static_assert(sizeof(void*) == 8 && sizeof(size_t) == 8, "64-bit builds only");
static_assert(sizeof(CUresult) == 4 && sizeof(CUmemorytype) == 4, "enums are 32-bit");
static_assert(offsetof(CUDA_MEMCPY2D_st, srcMemoryType) == 16, "copy descriptor layout");
static_assert(offsetof(CUDA_MEMCPY2D_st, srcDevice) == 32, "copy descriptor layout");
static_assert(offsetof(CUDA_MEMCPY2D_st, srcPitch) == 48, "copy descriptor layout");
static_assert(offsetof(CUDA_MEMCPY2D_st, dstMemoryType) == 72, "copy descriptor layout");
static_assert(offsetof(CUDA_MEMCPY2D_st, dstHost) == 80, "copy descriptor layout");
static_assert(offsetof(CUDA_MEMCPY2D_st, dstPitch) == 104, "copy descriptor layout");
static_assert(offsetof(CUDA_MEMCPY2D_st, WidthInBytes) == 112, "copy descriptor layout");
static_assert(sizeof(CUDA_MEMCPY2D) == 128, "copy descriptor layout");
