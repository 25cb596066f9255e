// What the DXVA2 stand-in records and answers, shared by its two builds
// (dxva2_sim.cpp over this project's declarations, dxva2_sim_win32.cpp over
// the system's interface tables). Each function records its call in the
// state, checks the arguments as the runtime does and applies the injected
// failures; S_OK means the caller now makes the object and hands it out.
//
// Threading: the caller holds the stand-in's record mutex around each call
// (createVideoDecoder takes it itself, around the record only, so that a held
// creation blocks no other call).
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "dxva2/dxva2_sim_control.h"

namespace sim {
namespace dxva2 {

using namespace ::d3d;

constexpr HRESULT kNotInitialized = static_cast<HRESULT>(0x80041000u);   // DXVA2_E_NOT_INITIALIZED
constexpr HRESULT kNewVideoDevice = static_cast<HRESULT>(0x80041001u);   // DXVA2_E_NEW_VIDEO_DEVICE
constexpr HRESULT kNotAvailable = static_cast<HRESULT>(0x80041003u);     // DXVA2_E_NOT_AVAILABLE
constexpr GUID kModeH264E = {0x1b81be68, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};
constexpr IID kDecoderServiceIid = {0xfc51a551, 0xd5e7, 0x11d9, {0xaf, 0x55, 0x00, 0x05, 0x4e, 0x43, 0xff, 0x02}};

inline bool failing(const HwSimDxva2State& s, unsigned step) { return (s.failures.load() & step) != 0; }
inline bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// backBuffers + 1 surfaces, which the caller makes into surfaces[] and notes
// with noteSurface.
inline HRESULT createSurface(HwSimDxva2State& s, UINT width, UINT height, UINT backBuffers, D3DFORMAT format,
                             D3DPOOL pool, DWORD usage, DWORD dxvaType, bool surfacesGiven, bool sharedHandleGiven) {
    ++s.createSurfaceCalls;
    s.surfaceWidth = width;
    s.surfaceHeight = height;
    s.surfaceBackBuffers = backBuffers;
    s.surfaceFormat = format;
    s.surfacePool = pool;
    s.surfaceUsage = usage;
    s.surfaceDxvaType = dxvaType;
    s.surfaceSharedHandleGiven = sharedHandleGiven;
    if (!surfacesGiven || width == 0 || height == 0 || backBuffers > 63) return E_INVALIDARG;
    if (failing(s, kSimDxva2FailCreateSurface)) return E_OUTOFMEMORY;
    return S_OK;
}
inline void noteSurface(HwSimDxva2State& s, UINT index, IDirect3DSurface9* surface) {
    if (index < 4) s.createdSurfaces[index] = surface;
}

// On S_OK the caller allocates configurationCount entries (at least one byte)
// from the COM task allocator and fills them with fillConfigurations.
inline HRESULT decoderConfigurations(HwSimDxva2State& s, const GUID& guid, const DXVA2_VideoDesc* videoDesc,
                                     const void* reserved, UINT* count, DXVA2_ConfigPictureDecode** configurations) {
    ++s.getConfigurationsCalls;
    s.configurationsGuid = guid;
    if (videoDesc) s.configurationsDesc = *videoDesc;
    s.configurationsReservedGiven = reserved != nullptr;
    if (!videoDesc || !count || !configurations || reserved) return E_INVALIDARG;
    *count = 0;
    *configurations = nullptr;
    if (!sameGuid(guid, kModeH264E)) return E_INVALIDARG;
    if (failing(s, kSimDxva2FailGetConfigurations)) return kNotAvailable;
    return S_OK;
}
inline void fillConfigurations(const HwSimDxva2State& s, void* block, UINT* count,
                               DXVA2_ConfigPictureDecode** configurations) {
    DXVA2_ConfigPictureDecode* configs = static_cast<DXVA2_ConfigPictureDecode*>(block);
    const UINT n = s.configurationCount;
    for (UINT i = 0; i < n; ++i) {
        DXVA2_ConfigPictureDecode c{};
        c.ConfigBitstreamRaw = i + 1;  // tells the configurations apart
        c.ConfigMinRenderTargetBuffCount = 1;
        configs[i] = c;
    }
    *count = n;
    *configurations = configs;
}
inline size_t configurationBytes(const HwSimDxva2State& s) {
    return s.configurationCount == 0 ? 1 : s.configurationCount * sizeof(DXVA2_ConfigPictureDecode);
}

// Records the call (under mutex), passes the creation hold, then checks.
inline HRESULT createVideoDecoder(HwSimDxva2State& s, std::mutex& mutex, const GUID& guid,
                                  const DXVA2_VideoDesc* videoDesc, const DXVA2_ConfigPictureDecode* config,
                                  IDirect3DSurface9** renderTargets, UINT renderTargetCount,
                                  IDirectXVideoDecoder** decoder) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++s.createDecoderCalls;
        s.decoderGuid = guid;
        if (videoDesc) s.decoderDesc = *videoDesc;
        if (config) s.decoderConfig = *config;
        s.decoderRenderTargetCount = renderTargetCount;
        for (UINT i = 0; renderTargets && i < renderTargetCount && i < 4; ++i) {
            s.decoderRenderTargets[i] = renderTargets[i];
        }
    }
    s.passDecoderCreationHold();
    if (!videoDesc || !config || !renderTargets || renderTargetCount == 0 || !decoder) return E_INVALIDARG;
    *decoder = nullptr;
    for (UINT i = 0; i < renderTargetCount; ++i) {
        if (!renderTargets[i]) return E_INVALIDARG;
    }
    if (!sameGuid(guid, kModeH264E)) return E_INVALIDARG;
    if (failing(s, kSimDxva2FailCreateVideoDecoder)) return E_OUTOFMEMORY;
    if (failing(s, kSimDxva2ThrowInCreateVideoDecoder)) throw std::runtime_error("fault inside the video driver");
    return S_OK;
}

// The device manager's own state: the device it was reset to (the caller
// keeps a reference to it) and the handles it has open.
struct ManagerRecord {
    UINT resetToken = 0;
    bool hasDevice = false;
    std::set<HANDLE> openHandles;
    unsigned handleSerial = 0;
};

inline HRESULT resetDevice(HwSimDxva2State& s, const ManagerRecord& m, IDirect3DDevice9* device, UINT token) {
    ++s.resetDeviceCalls;
    s.resetDevice = device;
    s.resetToken = token;
    if (!device || token != m.resetToken) return E_INVALIDARG;
    if (failing(s, kSimDxva2FailResetDevice)) return E_FAIL;
    return S_OK;
}

inline HRESULT openDeviceHandle(HwSimDxva2State& s, ManagerRecord& m, HANDLE* deviceHandle) {
    ++s.openHandleCalls;
    if (!deviceHandle) return E_POINTER;
    *deviceHandle = nullptr;
    if (!m.hasDevice) return kNotInitialized;
    if (failing(s, kSimDxva2FailOpenDeviceHandle)) return E_FAIL;
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000 + ++m.handleSerial));
    m.openHandles.insert(handle);
    s.openHandles.fetch_add(1);
    *deviceHandle = handle;
    return S_OK;
}

// Handles left open stay counted in openHandles: a caller must close every
// handle it opened.
inline HRESULT closeDeviceHandle(HwSimDxva2State& s, ManagerRecord& m, HANDLE deviceHandle) {
    ++s.closeHandleCalls;
    if (m.openHandles.erase(deviceHandle) == 0) return E_HANDLE;
    s.openHandles.fetch_sub(1);
    return S_OK;
}

inline HRESULT videoService(HwSimDxva2State& s, const ManagerRecord& m, HANDLE deviceHandle, const IID& riid,
                            void** service) {
    ++s.getVideoServiceCalls;
    s.serviceIid = riid;
    s.serviceHandleWasOpen = m.openHandles.count(deviceHandle) != 0;
    if (!service) return E_POINTER;
    *service = nullptr;
    if (!s.serviceHandleWasOpen) return E_HANDLE;
    if (!m.hasDevice) return kNewVideoDevice;
    if (!sameGuid(riid, kDecoderServiceIid)) return E_NOINTERFACE;
    if (failing(s, kSimDxva2FailGetVideoService)) return kNotAvailable;
    return S_OK;
}

// DXVA2CreateDirect3DDeviceManager9: on S_OK *resetToken holds the token the
// caller's new manager checks.
template <class Manager>
HRESULT createManager(HwSimDxva2State& s, UINT* resetToken, Manager** manager) {
    ++s.createManagerCalls;
    if (!resetToken || !manager) return E_POINTER;
    *manager = nullptr;
    if (failing(s, kSimDxva2FailCreateManager)) return E_FAIL;
    static unsigned serial = 0;
    const UINT token = 0x5EED0000u + ++serial;
    s.issuedResetToken = token;
    *resetToken = token;
    return S_OK;
}

}  // namespace dxva2
}  // namespace sim
