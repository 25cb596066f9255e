// Stand-in for d3d9.dll in the Windows build: the Direct3D 9 / 9Ex runtime of
// d3d9_sim.cpp (one adapter, a 1920x1080 display at 60 Hz, every call
// recorded, any step made to fail through d3d9_sim_control.h), implementing
// the system's interfaces in their own layout.
//
// Built twice: with HWSIM_D3D9_WITHOUT_9EX the library does not export
// Direct3DCreate9Ex, as on a system that has only Direct3D 9.
#define CINTERFACE
#include <mutex>

#include "common/sim_support.h"
#include "d3d9/d3d9_sim_control.h"
#include "d3d9/sim_com_object_win32.h"

namespace {

HwSimD3d9State g_state;
std::mutex g_recordMutex;

bool failing(unsigned step) { return (g_state.failures.load() & step) != 0; }

struct DeviceSim : sim::SimObject<IDirect3DDevice9Ex, DeviceSim> {
    explicit DeviceSim(IDirect3D9* parent) : SimObject(g_state.liveObjects), parent(sim::retain(parent)) {
        static const IDirect3DDevice9ExVtbl table = makeTable();
        iface.lpVtbl = const_cast<IDirect3DDevice9ExVtbl*>(&table);
    }
    ~DeviceSim() { sim::releaseObject(parent); }  // a device keeps its Direct3D object alive

    static IDirect3DDevice9ExVtbl makeTable() {
        IDirect3DDevice9ExVtbl t = unknownTable<IDirect3DDevice9ExVtbl>();
        t.CreateOffscreenPlainSurface = &createOffscreenPlainSurface;
        return t;
    }

    static HRESULT WINAPI createOffscreenPlainSurface(IDirect3DDevice9Ex*, UINT width, UINT height, D3DFORMAT format,
                                                      D3DPOOL pool, IDirect3DSurface9** surface, HANDLE* sharedHandle) {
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
        *surface = (new sim::SimSurface(g_state.liveObjects))->get();
        return S_OK;
    }

    IDirect3D9* parent;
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

void fillDisplayMode(UINT* width, UINT* height, UINT* refreshRate, D3DFORMAT* format) {
    *width = 1920;
    *height = 1080;
    *refreshRate = 60;
    *format = g_state.displayFormat;
}

// One object for Direct3DCreate9 and Direct3DCreate9Ex: IDirect3D9Ex begins
// with the methods of IDirect3D9.
struct Direct3DSim : sim::SimObject<IDirect3D9Ex, Direct3DSim> {
    Direct3DSim() : SimObject(g_state.liveObjects) {
        static const IDirect3D9ExVtbl table = makeTable();
        iface.lpVtbl = const_cast<IDirect3D9ExVtbl*>(&table);
    }

    static IDirect3D9ExVtbl makeTable() {
        IDirect3D9ExVtbl t = unknownTable<IDirect3D9ExVtbl>();
        t.CheckDeviceType = &checkDeviceType;
        t.GetAdapterDisplayMode = &getAdapterDisplayMode;
        t.CreateDevice = &createDevice;
        t.GetAdapterDisplayModeEx = &getAdapterDisplayModeEx;
        t.CreateDeviceEx = &createDeviceEx;
        return t;
    }

    static HRESULT WINAPI checkDeviceType(IDirect3D9Ex*, UINT adapter, D3DDEVTYPE deviceType, D3DFORMAT adapterFormat,
                                          D3DFORMAT backBufferFormat, BOOL windowed) {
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

    static HRESULT WINAPI getAdapterDisplayMode(IDirect3D9Ex*, UINT adapter, D3DDISPLAYMODE* mode) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.displayModeCalls;
        g_state.displayModeAdapter = adapter;
        if (adapter != D3DADAPTER_DEFAULT || !mode) return D3DERR_INVALIDCALL;
        if (failing(kSimD3d9FailDisplayMode)) return D3DERR_NOTAVAILABLE;
        fillDisplayMode(&mode->Width, &mode->Height, &mode->RefreshRate, &mode->Format);
        return S_OK;
    }

    static HRESULT WINAPI createDevice(IDirect3D9Ex* self, UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow,
                                       DWORD behaviorFlags, D3DPRESENT_PARAMETERS* params, IDirect3DDevice9** device) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        recordDeviceCall(g_state.createDevice, adapter, deviceType, focusWindow, behaviorFlags, params);
        if (!device || !params || adapter != D3DADAPTER_DEFAULT) return D3DERR_INVALIDCALL;
        *device = nullptr;
        if (failing(kSimD3d9FailCreateDevice)) return D3DERR_NOTAVAILABLE;
        IDirect3DDevice9* created =
            reinterpret_cast<IDirect3DDevice9*>(new DeviceSim(reinterpret_cast<IDirect3D9*>(self)));
        g_state.createDevice.created = created;
        *device = created;
        return S_OK;
    }

    static HRESULT WINAPI getAdapterDisplayModeEx(IDirect3D9Ex*, UINT adapter, D3DDISPLAYMODEEX* mode,
                                                  D3DDISPLAYROTATION* rotation) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.displayModeExCalls;
        g_state.displayModeExAdapter = adapter;
        g_state.displayModeExSize = mode ? mode->Size : 0;
        g_state.displayModeExRotationGiven = rotation != nullptr;
        if (adapter != D3DADAPTER_DEFAULT || !mode || mode->Size != sizeof(D3DDISPLAYMODEEX)) {
            return D3DERR_INVALIDCALL;
        }
        if (failing(kSimD3d9FailDisplayModeEx)) return D3DERR_NOTAVAILABLE;
        fillDisplayMode(&mode->Width, &mode->Height, &mode->RefreshRate, &mode->Format);
        mode->ScanLineOrdering = D3DSCANLINEORDERING_PROGRESSIVE;
        if (rotation) *rotation = D3DDISPLAYROTATION_IDENTITY;
        return S_OK;
    }

    static HRESULT WINAPI createDeviceEx(IDirect3D9Ex* self, UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow,
                                         DWORD behaviorFlags, D3DPRESENT_PARAMETERS* params,
                                         D3DDISPLAYMODEEX* fullscreenDisplayMode, IDirect3DDevice9Ex** device) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        recordDeviceCall(g_state.createDeviceEx, adapter, deviceType, focusWindow, behaviorFlags, params);
        g_state.createDeviceEx.fullscreenModeGiven = fullscreenDisplayMode != nullptr;
        if (!device || !params || adapter != D3DADAPTER_DEFAULT) return D3DERR_INVALIDCALL;
        // A windowed device takes no full-screen display mode.
        if (params->Windowed && fullscreenDisplayMode) return D3DERR_INVALIDCALL;
        *device = nullptr;
        if (failing(kSimD3d9FailCreateDeviceEx)) return D3DERR_NOTAVAILABLE;
        IDirect3DDevice9Ex* created = (new DeviceSim(reinterpret_cast<IDirect3D9*>(self)))->get();
        g_state.createDeviceEx.created = reinterpret_cast<IDirect3DDevice9*>(created);
        *device = created;
        return S_OK;
    }
};

}  // namespace

HWSIM_EXPORT HwSimD3d9State* hwsim_d3d9_state() { return &g_state; }

HWSIM_EXPORT IDirect3D9* WINAPI Direct3DCreate9(UINT sdkVersion) {
    {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.create9Calls;
        g_state.create9SdkVersion = sdkVersion;
    }
    if (sdkVersion != D3D_SDK_VERSION || failing(kSimD3d9FailCreate9)) return nullptr;
    return reinterpret_cast<IDirect3D9*>((new Direct3DSim)->get());
}

#if !defined(HWSIM_D3D9_WITHOUT_9EX)
HWSIM_EXPORT HRESULT WINAPI Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** d3d) {
    {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.create9ExCalls;
        g_state.create9ExSdkVersion = sdkVersion;
    }
    if (!d3d) return D3DERR_INVALIDCALL;
    *d3d = nullptr;
    if (sdkVersion != D3D_SDK_VERSION) return D3DERR_INVALIDCALL;
    if (failing(kSimD3d9FailCreate9Ex)) return D3DERR_NOTAVAILABLE;
    *d3d = (new Direct3DSim)->get();
    return S_OK;
}
#endif
