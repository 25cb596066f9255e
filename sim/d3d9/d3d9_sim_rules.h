// What the Direct3D 9 stand-in records and answers, shared by its two builds
// (d3d9_sim.cpp over this project's declarations, d3d9_sim_win32.cpp over the
// system's interface tables). Each function records its call in the state,
// checks the arguments as the runtime does and applies the injected failures;
// S_OK means the caller now makes the object and hands it out.
//
// Threading: the caller holds the stand-in's record mutex around each call.
#pragma once

#include "d3d9/d3d9_sim_control.h"

namespace sim {
namespace d3d9 {

using namespace ::d3d;

inline bool failing(const HwSimD3d9State& s, unsigned step) { return (s.failures.load() & step) != 0; }

inline HRESULT offscreenSurface(HwSimD3d9State& s, UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                IDirect3DSurface9** surface, HANDLE* sharedHandle) {
    ++s.offscreenSurfaceCalls;
    s.offscreenWidth = width;
    s.offscreenHeight = height;
    s.offscreenFormat = format;
    s.offscreenPool = pool;
    s.offscreenSharedHandleGiven = sharedHandle != nullptr;
    if (!surface || width == 0 || height == 0) return D3DERR_INVALIDCALL;
    *surface = nullptr;
    if (failing(s, kSimD3d9FailOffscreenSurface)) return D3DERR_NOTAVAILABLE;
    return S_OK;
}

inline HRESULT checkDeviceType(HwSimD3d9State& s, UINT adapter, D3DDEVTYPE deviceType, D3DFORMAT adapterFormat,
                               D3DFORMAT backBufferFormat, BOOL windowed) {
    ++s.checkDeviceTypeCalls;
    s.checkAdapter = adapter;
    s.checkDeviceType = deviceType;
    s.checkAdapterFormat = adapterFormat;
    s.checkBackBufferFormat = backBufferFormat;
    s.checkWindowed = windowed;
    if (adapter != D3DADAPTER_DEFAULT) return D3DERR_INVALIDCALL;
    if (failing(s, kSimD3d9FailCheckDeviceType)) return D3DERR_NOTAVAILABLE;
    return S_OK;
}

// The adapter's display: 1920x1080 at 60 Hz in the format the test chose.
template <class Mode>
void fillDisplayMode(const HwSimD3d9State& s, Mode* mode) {
    mode->Width = 1920;
    mode->Height = 1080;
    mode->RefreshRate = 60;
    mode->Format = s.displayFormat;
}

inline HRESULT displayMode(HwSimD3d9State& s, UINT adapter, D3DDISPLAYMODE* mode) {
    ++s.displayModeCalls;
    s.displayModeAdapter = adapter;
    if (adapter != D3DADAPTER_DEFAULT || !mode) return D3DERR_INVALIDCALL;
    if (failing(s, kSimD3d9FailDisplayMode)) return D3DERR_NOTAVAILABLE;
    fillDisplayMode(s, mode);
    return S_OK;
}

inline HRESULT displayModeEx(HwSimD3d9State& s, UINT adapter, D3DDISPLAYMODEEX* mode,
                             D3DDISPLAYROTATION* rotation) {
    ++s.displayModeExCalls;
    s.displayModeExAdapter = adapter;
    s.displayModeExSize = mode ? mode->Size : 0;
    s.displayModeExRotationGiven = rotation != nullptr;
    if (adapter != D3DADAPTER_DEFAULT || !mode || mode->Size != sizeof(D3DDISPLAYMODEEX)) return D3DERR_INVALIDCALL;
    if (failing(s, kSimD3d9FailDisplayModeEx)) return D3DERR_NOTAVAILABLE;
    fillDisplayMode(s, mode);
    mode->ScanLineOrdering = static_cast<decltype(mode->ScanLineOrdering)>(1);  // progressive
    if (rotation) *rotation = D3DDISPLAYROTATION_IDENTITY;
    return S_OK;
}

// CreateDevice (fullscreenModeGiven null) and CreateDeviceEx; device is the
// caller's out parameter, cleared before any failure the runtime reports.
template <class Device>
HRESULT createDevice(HwSimD3d9State& s, bool ex, UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow,
                     DWORD behaviorFlags, const D3DPRESENT_PARAMETERS* params, const void* fullscreenDisplayMode,
                     Device** device) {
    HwSimD3d9DeviceCall& call = ex ? s.createDeviceEx : s.createDevice;
    ++call.calls;
    call.adapter = adapter;
    call.deviceType = deviceType;
    call.focusWindow = focusWindow;
    call.behaviorFlags = behaviorFlags;
    if (params) call.params = *params;
    if (ex) call.fullscreenModeGiven = fullscreenDisplayMode != nullptr;
    if (!device || !params || adapter != D3DADAPTER_DEFAULT) return D3DERR_INVALIDCALL;
    // A windowed device takes no full-screen display mode.
    if (ex && params->Windowed && fullscreenDisplayMode) return D3DERR_INVALIDCALL;
    *device = nullptr;
    if (failing(s, ex ? kSimD3d9FailCreateDeviceEx : kSimD3d9FailCreateDevice)) return D3DERR_NOTAVAILABLE;
    return S_OK;
}

// Direct3DCreate9: true when the object is to be made.
inline bool create9(HwSimD3d9State& s, UINT sdkVersion) {
    ++s.create9Calls;
    s.create9SdkVersion = sdkVersion;
    return sdkVersion == D3D_SDK_VERSION && !failing(s, kSimD3d9FailCreate9);
}

template <class Direct3D>
HRESULT create9Ex(HwSimD3d9State& s, UINT sdkVersion, Direct3D** d3d) {
    ++s.create9ExCalls;
    s.create9ExSdkVersion = sdkVersion;
    if (!d3d) return D3DERR_INVALIDCALL;
    *d3d = nullptr;
    if (sdkVersion != D3D_SDK_VERSION) return D3DERR_INVALIDCALL;
    if (failing(s, kSimD3d9FailCreate9Ex)) return D3DERR_NOTAVAILABLE;
    return S_OK;
}

}  // namespace d3d9
}  // namespace sim
