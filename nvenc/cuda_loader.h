// The NVIDIA encoder's binding of the CUDA driver library.
//
// Every encoder session object holds one CudaLoader by value (its member
// encCuda) and loads its own copy of the driver: the library from the system
// directory, eight entry points, and the list of eligible devices (compute
// capability 3.0 or higher) among the first 16 the driver reports.
//
// Threading: none of its own; used on the thread that initialises and releases
// the session. The library reference is held by an RAII member, so a loader
// that is destroyed while loaded still frees it.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "vendor/cuda_driver.h"

namespace nvenc {

class CudaLoader {
public:
    static constexpr int kMaxDevices = 16;
    // Compute capability 3.0 as major * 16 + minor.
    static constexpr int kMinComputeCapability = 0x30;

    CudaLoader() = default;
    CudaLoader(const CudaLoader&) = delete;
    CudaLoader& operator=(const CudaLoader&) = delete;

    // Loads the driver library, initialises the driver and collects the
    // eligible devices. True when at least one device is eligible; a loader
    // that is already ready answers true at once. On failure the reason is
    // printed on standard output; a failing driver call leaves the library
    // loaded but not ready (the next init, unload or the destructor frees it),
    // every other failure leaves nothing loaded.
    bool init();
    // Frees the library and returns every member to zero.
    void unload();
    // The eligible device of that index; device 0 when none is eligible.
    CUdevice getDevice(int index) const;

    bool loaded() const { return static_cast<bool>(m_hCudaLib); }
    bool ready() const { return m_ready; }
    int deviceCount() const { return nvEncDeviceCount; }

    PFN_cuInit cudaInit = nullptr;
    PFN_cuDeviceGetCount cudaDeviceGetCount = nullptr;
    PFN_cuDeviceGet cudaDeviceGet = nullptr;
    PFN_cuDeviceGetName cudaDeviceGetName = nullptr;
    PFN_cuDeviceComputeCapability cudaDeviceComputeCapability = nullptr;
    PFN_cuCtxCreate_v2 cudaContextCreate = nullptr;
    PFN_cuCtxPopCurrent_v2 cudaContextPopCurrent = nullptr;
    PFN_cuCtxDestroy_v2 cudaContextDestroy = nullptr;

private:
    bool loadCudaLibrary();
    void clearBindings();

    platform::Library m_hCudaLib;
    CUdevice m_devices[kMaxDevices] = {};
    int32_t nvEncDeviceCount = 0;
    bool m_ready = false;
};

// Prints L">> %S - failed with error code 0x%x\n" for a failed driver call.
void printCallFailure(const char* callText, int result);

}  // namespace nvenc
