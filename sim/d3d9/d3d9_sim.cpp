// Stand-in for d3d9.dll (libhwvideo-d3d9.so.1): a Direct3D 9 / 9Ex runtime
// with one adapter whose display is 1920x1080 at 60 Hz. Objects are real
// reference-counted objects; every call is recorded and any step can be made
// to fail through the state object of d3d9_sim_control.h.
//
// Built twice: with HWSIM_D3D9_WITHOUT_9EX the library does not export
// Direct3DCreate9Ex, as on a system that has only Direct3D 9.
#include <mutex>

#include "d3d9/d3d9_sim_control.h"
#include "common/sim_support.h"
#include "d3d9/sim_com_object.h"

using namespace d3d;

namespace {

HwSimD3d9State g_state;
std::mutex g_recordMutex;

bool failing(unsigned step) { return (g_state.failures.load() & step) != 0; }

class DeviceSim final : public sim::SimComObject<IDirect3DDevice9Ex> {
public:
    explicit DeviceSim(IDirect3D9* parent)
        : SimComObject(g_state.liveObjects), m_parent(ComPtr<IDirect3D9>::retain(parent)) {}

    HRESULT D3D_CALL CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                                 IDirect3DSurface9** surface, HANDLE* sharedHandle) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.offscreenSurfaceCalls;
        g_state.offscreenWidth = width;
        g_state.offscreenHeight = height;
        g_state.offscreenFormat = format;
        g_state.offscreenPool = pool;
        g_state.offscreenSharedHandleGiven = sharedHandle != nullptr;
        if (!surface || width == 0 || height == 0) return D3DERR_INVALIDCALL;
        *surface = nullptr;
        if (failing(kSimD3d9FailOffscreenSurface)) return D3DERR_NOTAVAILABLE;
        *surface = new sim::SimSurface(g_state.liveObjects);
        return S_OK;
    }

private:
    ~DeviceSim() override = default;
    ComPtr<IDirect3D9> m_parent;  // a device keeps its Direct3D object alive
};

void recordDeviceCall(HwSimD3d9DeviceCall& call, UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow,
                      DWORD behaviorFlags, const D3DPRESENT_PARAMETERS* params) {
    ++call.calls;
    call.adapter = adapter;
    call.deviceType = deviceType;
    call.focusWindow = focusWindow;
    call.behaviorFlags = behaviorFlags;
    if (params) call.params = *params;
}

class Direct3DSim final : public sim::SimComObject<IDirect3D9Ex> {
public:
    Direct3DSim() : SimComObject(g_state.liveObjects) {}

    HRESULT D3D_CALL CheckDeviceType(UINT adapter, D3DDEVTYPE deviceType, D3DFORMAT adapterFormat,
                                     D3DFORMAT backBufferFormat, BOOL windowed) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.checkDeviceTypeCalls;
        g_state.checkAdapter = adapter;
        g_state.checkDeviceType = deviceType;
        g_state.checkAdapterFormat = adapterFormat;
        g_state.checkBackBufferFormat = backBufferFormat;
        g_state.checkWindowed = windowed;
        if (adapter != D3DADAPTER_DEFAULT) return D3DERR_INVALIDCALL;
        if (failing(kSimD3d9FailCheckDeviceType)) return D3DERR_NOTAVAILABLE;
        return S_OK;
    }

    HRESULT D3D_CALL GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.displayModeCalls;
        g_state.displayModeAdapter = adapter;
        if (adapter != D3DADAPTER_DEFAULT || !mode) return D3DERR_INVALIDCALL;
        if (failing(kSimD3d9FailDisplayMode)) return D3DERR_NOTAVAILABLE;
        mode->Width = 1920;
        mode->Height = 1080;
        mode->RefreshRate = 60;
        mode->Format = g_state.displayFormat;
        return S_OK;
    }

    HRESULT D3D_CALL CreateDevice(UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow, DWORD behaviorFlags,
                                  D3DPRESENT_PARAMETERS* params, IDirect3DDevice9** device) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        recordDeviceCall(g_state.createDevice, adapter, deviceType, focusWindow, behaviorFlags, params);
        if (!device || !params || adapter != D3DADAPTER_DEFAULT) return D3DERR_INVALIDCALL;
        *device = nullptr;
        if (failing(kSimD3d9FailCreateDevice)) return D3DERR_NOTAVAILABLE;
        DeviceSim* created = new DeviceSim(this);
        g_state.createDevice.created = created;
        *device = created;
        return S_OK;
    }

    HRESULT D3D_CALL GetAdapterDisplayModeEx(UINT adapter, D3DDISPLAYMODEEX* mode,
                                             D3DDISPLAYROTATION* rotation) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.displayModeExCalls;
        g_state.displayModeExAdapter = adapter;
        g_state.displayModeExSize = mode ? mode->Size : 0;
        g_state.displayModeExRotationGiven = rotation != nullptr;
        if (adapter != D3DADAPTER_DEFAULT || !mode || mode->Size != sizeof(D3DDISPLAYMODEEX)) {
            return D3DERR_INVALIDCALL;
        }
        if (failing(kSimD3d9FailDisplayModeEx)) return D3DERR_NOTAVAILABLE;
        mode->Width = 1920;
        mode->Height = 1080;
        mode->RefreshRate = 60;
        mode->Format = g_state.displayFormat;
        mode->ScanLineOrdering = 1;  // progressive
        if (rotation) *rotation = D3DDISPLAYROTATION_IDENTITY;
        return S_OK;
    }

    HRESULT D3D_CALL CreateDeviceEx(UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow, DWORD behaviorFlags,
                                    D3DPRESENT_PARAMETERS* params, D3DDISPLAYMODEEX* fullscreenDisplayMode,
                                    IDirect3DDevice9Ex** device) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        recordDeviceCall(g_state.createDeviceEx, adapter, deviceType, focusWindow, behaviorFlags, params);
        g_state.createDeviceEx.fullscreenModeGiven = fullscreenDisplayMode != nullptr;
        if (!device || !params || adapter != D3DADAPTER_DEFAULT) return D3DERR_INVALIDCALL;
        // A windowed device takes no full-screen display mode.
        if (params->Windowed && fullscreenDisplayMode) return D3DERR_INVALIDCALL;
        *device = nullptr;
        if (failing(kSimD3d9FailCreateDeviceEx)) return D3DERR_NOTAVAILABLE;
        DeviceSim* created = new DeviceSim(this);
        g_state.createDeviceEx.created = created;
        *device = created;
        return S_OK;
    }

private:
    ~Direct3DSim() override = default;
};

}  // namespace

HWSIM_EXPORT HwSimD3d9State* hwsim_d3d9_state() { return &g_state; }

HWSIM_EXPORT IDirect3D9* D3D_CALL Direct3DCreate9(UINT sdkVersion) {
    {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.create9Calls;
        g_state.create9SdkVersion = sdkVersion;
    }
    if (sdkVersion != D3D_SDK_VERSION || failing(kSimD3d9FailCreate9)) return nullptr;
    return new Direct3DSim;
}

#if !defined(HWSIM_D3D9_WITHOUT_9EX)
HWSIM_EXPORT HRESULT D3D_CALL Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** d3d) {
    {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.create9ExCalls;
        g_state.create9ExSdkVersion = sdkVersion;
    }
    if (!d3d) return D3DERR_INVALIDCALL;
    *d3d = nullptr;
    if (sdkVersion != D3D_SDK_VERSION) return D3DERR_INVALIDCALL;
    if (failing(kSimD3d9FailCreate9Ex)) return D3DERR_NOTAVAILABLE;
    *d3d = new Direct3DSim;
    return S_OK;
}
#endif
