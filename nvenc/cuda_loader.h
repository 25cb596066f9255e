// The NVIDIA encoder's binding of the CUDA driver library.
//
// Every encoder session object holds one CudaLoader by value (its member
// encCuda) and loads its own copy of the driver: the library from the system
// directory, eight entry points, and the list of eligible devices (compute
// capability 3.0 or higher) among the first 16 the driver reports.
//
// The entry points are called under the fault guard (HwVendorEntry,
// hw_guard.h): a system fault inside the driver answers CUDA_ERROR_UNKNOWN
// with a log line, and the caller goes on as after any failed call.
//
// Threading: none of its own; used on the thread that initialises and releases
// the session. The library reference is held by an RAII member, so a loader
// that is destroyed while loaded still frees it.
#pragma once

#include <cstdint>

#include "hw_guard.h"
#include "platform/platform.h"
#include "vendor/cuda_driver.h"

template <>
struct HwVendorFailure<CUresult> {
    static CUresult value() { return CUDA_ERROR_UNKNOWN; }
};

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

    // Each named by the export it is bound to.
    HwVendorEntry<PFN_cuInit> cudaInit{"cuInit"};
    HwVendorEntry<PFN_cuDeviceGetCount> cudaDeviceGetCount{"cuDeviceGetCount"};
    HwVendorEntry<PFN_cuDeviceGet> cudaDeviceGet{"cuDeviceGet"};
    HwVendorEntry<PFN_cuDeviceGetName> cudaDeviceGetName{"cuDeviceGetName"};
    HwVendorEntry<PFN_cuDeviceComputeCapability> cudaDeviceComputeCapability{"cuDeviceComputeCapability"};
    HwVendorEntry<PFN_cuCtxCreate_v2> cudaContextCreate{"cuCtxCreate_v2"};
    HwVendorEntry<PFN_cuCtxPopCurrent_v2> cudaContextPopCurrent{"cuCtxPopCurrent_v2"};
    HwVendorEntry<PFN_cuCtxDestroy_v2> cudaContextDestroy{"cuCtxDestroy_v2"};

private:
    bool loadCudaLibrary();
    // Binds an entry to the export of its name; false when there is none.
    template <class Fn>
    bool bindEntry(HwVendorEntry<Fn>& entry);
    void clearBindings();

    platform::Library m_hCudaLib;
    CUdevice m_devices[kMaxDevices] = {};
    int32_t nvEncDeviceCount = 0;
    bool m_ready = false;
};

// Prints L">> %S - failed with error code 0x%x\n" for a failed driver call.
void printCallFailure(const char* callText, int result);

}  // namespace nvenc
