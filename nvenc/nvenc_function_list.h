// The NVENC function list a session calls through (its member m_nvencApi).
//
// NvEncodeAPICreateInstance fills driverList, the driver's own list; bind()
// then gives each of its entries to the guarded entry of the same name
// (HwVendorEntry, hw_guard.h), which calls the driver's function under the
// fault guard. A system fault inside the driver ends only the driver's frames:
// the call answers NV_ENC_ERR_GENERIC (null for nvEncGetLastErrorString) and
// is logged, and the session goes on as after any refused call, so its own
// frames unwind and what it built is released. An entry the driver left null
// stays null. Call sites read as on the driver's list
// (m_nvencApi->nvEncEncodePicture(...), a test for null); assigning a function
// to an entry replaces the driver's, still under the guard.
//
// Threading: filled and bound by the session's binding before any call; the
// entries are then only read, from any thread that calls the driver.
#pragma once

#include <cstring>

#include "hw_guard.h"
#include "vendor/nvenc_api.h"

template <>
struct HwVendorFailure<NVENCSTATUS> {
    static NVENCSTATUS value() { return NV_ENC_ERR_GENERIC; }
};

// Every named entry of NV_ENCODE_API_FUNCTION_LIST.
#define HW_NVENC_FUNCTION_LIST_ENTRIES(X)                                                                       \
    X(nvEncOpenEncodeSession) X(nvEncGetEncodeGUIDCount) X(nvEncGetEncodeProfileGUIDCount)                     \
    X(nvEncGetEncodeProfileGUIDs) X(nvEncGetEncodeGUIDs) X(nvEncGetInputFormatCount) X(nvEncGetInputFormats)   \
    X(nvEncGetEncodeCaps) X(nvEncGetEncodePresetCount) X(nvEncGetEncodePresetGUIDs)                            \
    X(nvEncGetEncodePresetConfig) X(nvEncInitializeEncoder) X(nvEncCreateInputBuffer)                          \
    X(nvEncDestroyInputBuffer) X(nvEncCreateBitstreamBuffer) X(nvEncDestroyBitstreamBuffer)                    \
    X(nvEncEncodePicture) X(nvEncLockBitstream) X(nvEncUnlockBitstream) X(nvEncLockInputBuffer)                \
    X(nvEncUnlockInputBuffer) X(nvEncGetEncodeStats) X(nvEncGetSequenceParams) X(nvEncRegisterAsyncEvent)      \
    X(nvEncUnregisterAsyncEvent) X(nvEncMapInputResource) X(nvEncUnmapInputResource) X(nvEncDestroyEncoder)    \
    X(nvEncInvalidateRefFrames) X(nvEncOpenEncodeSessionEx) X(nvEncRegisterResource)                           \
    X(nvEncUnregisterResource) X(nvEncReconfigureEncoder) X(nvEncCreateMVBuffer) X(nvEncDestroyMVBuffer)       \
    X(nvEncRunMotionEstimationOnly) X(nvEncGetLastErrorString) X(nvEncSetIOCudaStreams)

namespace nvenc {

struct NvencFunctionList {
    NvencFunctionList() { std::memset(&driverList, 0, sizeof(driverList)); }
    NvencFunctionList(const NvencFunctionList&) = delete;
    NvencFunctionList& operator=(const NvencFunctionList&) = delete;

    // Gives every entry of driverList to the guarded entry of its name.
    void bind() {
#define HW_NVENC_BIND_ENTRY(name) name = driverList.name;
        HW_NVENC_FUNCTION_LIST_ENTRIES(HW_NVENC_BIND_ENTRY)
#undef HW_NVENC_BIND_ENTRY
    }

    // Zeroed; the caller sets its version and hands it to
    // NvEncodeAPICreateInstance.
    NV_ENCODE_API_FUNCTION_LIST driverList;

#define HW_NVENC_GUARDED_ENTRY(name) HwVendorEntry<decltype(NV_ENCODE_API_FUNCTION_LIST::name)> name{#name};
    HW_NVENC_FUNCTION_LIST_ENTRIES(HW_NVENC_GUARDED_ENTRY)
#undef HW_NVENC_GUARDED_ENTRY
};

}  // namespace nvenc
