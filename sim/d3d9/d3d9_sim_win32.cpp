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
#include "d3d9/d3d9_sim_rules.h"
#include "d3d9/sim_com_object_win32.h"

namespace {

// Each Direct3D method implemented here locks g_recordMutex, passes its arguments with g_state to
// a function of sim::d3d9 that settles the result, and on success builds the object to hand out.
// Control enters through the exported creation functions, which make a Direct3DSim; its device
// creation slots make a DeviceSim, whose surface slot makes a SimSurface. A new object starts with
// one reference, owned by the caller, and counts in g_state.liveObjects until its last Release.
// Callers reach the methods through C function tables, so these are static functions that take the
// object as their first argument.
HwSimD3d9State g_state;
// Held across both the rule check and the creation of the object, so the record and the object it
// names change together. Reference counting does not take it, which lets a constructor call AddRef
// on its parent under the lock; std::mutex is not recursive.
std::mutex g_recordMutex;

struct DeviceSim : sim::SimObject<IDirect3DDevice9Ex, DeviceSim> {
    // The parent reference taken here pairs with the release in the destructor. A Direct3D object
    // held once by its caller goes from 1 to 2 when a device is made; if the caller releases it
    // first, it stays at 1 until the device goes, and then liveObjects falls from 2 to 0.
    explicit DeviceSim(IDirect3D9* parent) : SimObject(g_state.liveObjects), parent(sim::retain(parent)) {
        // Built on the first construction and shared by all devices. It has to be static because
        // each object keeps a bare pointer to it.
        static const IDirect3DDevice9ExVtbl table = makeTable();
        iface.lpVtbl = const_cast<IDirect3DDevice9ExVtbl*>(&table);
    }
    ~DeviceSim() { sim::releaseObject(parent); }  // a device keeps its Direct3D object alive

    static IDirect3DDevice9ExVtbl makeTable() {
        IDirect3DDevice9ExVtbl t = unknownTable<IDirect3DDevice9ExVtbl>();
        // The one slot set beyond those of IUnknown; a further device method must be assigned here
        // too, or its callers keep getting E_NOTIMPL.
        t.CreateOffscreenPlainSurface = &createOffscreenPlainSurface;
        return t;
    }

    static HRESULT WINAPI createOffscreenPlainSurface(IDirect3DDevice9Ex*, UINT width, UINT height, D3DFORMAT format,
                                                      D3DPOOL pool, IDirect3DSurface9** surface, HANDLE* sharedHandle) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        const HRESULT hr = sim::d3d9::offscreenSurface(g_state, width, height, format, pool, surface, sharedHandle);
        // The surface takes no reference to the device, so it can outlive it.
        if (hr == S_OK) *surface = (new sim::SimSurface(g_state.liveObjects))->get();
        return hr;
    }

    IDirect3D9* parent;
};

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
        return sim::d3d9::checkDeviceType(g_state, adapter, deviceType, adapterFormat, backBufferFormat, windowed);
    }

    static HRESULT WINAPI getAdapterDisplayMode(IDirect3D9Ex*, UINT adapter, D3DDISPLAYMODE* mode) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        return sim::d3d9::displayMode(g_state, adapter, mode);
    }

    static HRESULT WINAPI createDevice(IDirect3D9Ex* self, UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow,
                                       DWORD behaviorFlags, D3DPRESENT_PARAMETERS* params, IDirect3DDevice9** device) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        // The false and the nullptr mark the plain call: it has no fullscreen display mode to
        // pass, while createDeviceEx passes true and its own.
        const HRESULT hr = sim::d3d9::createDevice(g_state, false, adapter, deviceType, focusWindow, behaviorFlags,
                                                   params, nullptr, device);
        // The cast from DeviceSim relies on iface being its first member, and on
        // IDirect3DDevice9Ex beginning with the methods of IDirect3DDevice9.
        if (hr == S_OK) {
            *device = g_state.createDevice.created =
                reinterpret_cast<IDirect3DDevice9*>(new DeviceSim(reinterpret_cast<IDirect3D9*>(self)));
        }
        return hr;
    }

    static HRESULT WINAPI getAdapterDisplayModeEx(IDirect3D9Ex*, UINT adapter, D3DDISPLAYMODEEX* mode,
                                                  D3DDISPLAYROTATION* rotation) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        return sim::d3d9::displayModeEx(g_state, adapter, mode, rotation);
    }

    static HRESULT WINAPI createDeviceEx(IDirect3D9Ex* self, UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow,
                                         DWORD behaviorFlags, D3DPRESENT_PARAMETERS* params,
                                         D3DDISPLAYMODEEX* fullscreenDisplayMode, IDirect3DDevice9Ex** device) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        const HRESULT hr = sim::d3d9::createDevice(g_state, true, adapter, deviceType, focusWindow, behaviorFlags,
                                                   params, fullscreenDisplayMode, device);
        if (hr == S_OK) {
            *device = (new DeviceSim(reinterpret_cast<IDirect3D9*>(self)))->get();
            // The record gets a bare pointer with no AddRef, so it does not keep the device alive.
            // Once the last reference is released it is good for comparing only, not for calling
            // through.
            g_state.createDeviceEx.created = reinterpret_cast<IDirect3DDevice9*>(*device);
        }
        return hr;
    }
};

}  // namespace

// Takes no lock and returns the address of a static object, which stays valid while the library is
// loaded.
HWSIM_EXPORT HwSimD3d9State* hwsim_d3d9_state() { return &g_state; }

HWSIM_EXPORT IDirect3D9* WINAPI Direct3DCreate9(UINT sdkVersion) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    // This entry point has no HRESULT, so a refusal can only show as a null pointer.
    return sim::d3d9::create9(g_state, sdkVersion) ? reinterpret_cast<IDirect3D9*>((new Direct3DSim)->get())
                                                   : nullptr;
}

#if !defined(HWSIM_D3D9_WITHOUT_9EX)
HWSIM_EXPORT HRESULT WINAPI Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** d3d) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    const HRESULT hr = sim::d3d9::create9Ex(g_state, sdkVersion, d3d);
    if (hr == S_OK) *d3d = (new Direct3DSim)->get();
    return hr;
}
#endif
