// Stand-in for d3d9.dll (libhwvideo-d3d9.so.1): a Direct3D 9 / 9Ex runtime
// with one adapter whose display is 1920x1080 at 60 Hz. Objects are real
// reference-counted objects; every call is recorded and any step can be made
// to fail through the state object of d3d9_sim_control.h.
//
// Built twice: with HWSIM_D3D9_WITHOUT_9EX the library does not export
// Direct3DCreate9Ex, as on a system that has only Direct3D 9.
#include <mutex>

#include "common/sim_support.h"
#include "d3d9/d3d9_sim_control.h"
#include "d3d9/d3d9_sim_rules.h"
#include "d3d9/sim_com_object.h"

using namespace d3d;

namespace {

// The one state behind the objects and the exported functions: the rules functions write their
// record here, and each object is constructed with a reference to liveObjects.
HwSimD3d9State g_state;
// Held across the rules call and the object creation after it, so the record and the returned
// object belong to the same call. It is not recursive: a constructor run under it must not call a
// method that locks it.
std::mutex g_recordMutex;

class DeviceSim final : public sim::SimComObject<IDirect3DDevice9Ex> {
public:
    explicit DeviceSim(IDirect3D9* parent)
        : SimComObject(g_state.liveObjects), m_parent(ComPtr<IDirect3D9>::retain(parent)) {}

    HRESULT D3D_CALL CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                                 IDirect3DSurface9** surface, HANDLE* sharedHandle) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        const HRESULT hr = sim::d3d9::offscreenSurface(g_state, width, height, format, pool, surface, sharedHandle);
        // S_OK implies surface is non-null. A zero width or height is refused before *surface is
        // cleared, so the caller's pointer then keeps its old value, though the call is counted.
        if (hr == S_OK) *surface = new sim::SimSurface(g_state.liveObjects);
        return hr;
    }

private:
    // Private, so outside code can neither delete a device directly nor put one on the stack.
    ~DeviceSim() override = default;
    ComPtr<IDirect3D9> m_parent;  // a device keeps its Direct3D object alive
};

// Serves both create functions; Direct3DCreate9 hands it out through the base interface
// IDirect3D9.
class Direct3DSim final : public sim::SimComObject<IDirect3D9Ex> {
public:
    Direct3DSim() : SimComObject(g_state.liveObjects) {}

    HRESULT D3D_CALL CheckDeviceType(UINT adapter, D3DDEVTYPE deviceType, D3DFORMAT adapterFormat,
                                     D3DFORMAT backBufferFormat, BOOL windowed) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        // Only the adapter and the injected failure decide the answer; device type, formats and
        // windowed are just recorded.
        return sim::d3d9::checkDeviceType(g_state, adapter, deviceType, adapterFormat, backBufferFormat, windowed);
    }

    HRESULT D3D_CALL GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        return sim::d3d9::displayMode(g_state, adapter, mode);
    }

    HRESULT D3D_CALL CreateDevice(UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow, DWORD behaviorFlags,
                                  D3DPRESENT_PARAMETERS* params, IDirect3DDevice9** device) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        // The false selects the createDevice record and the kSimD3d9FailCreateDevice bit.
        const HRESULT hr = sim::d3d9::createDevice(g_state, false, adapter, deviceType, focusWindow, behaviorFlags,
                                                   params, nullptr, device);
        if (hr == S_OK) *device = g_state.createDevice.created = new DeviceSim(this);
        return hr;
    }

    HRESULT D3D_CALL GetAdapterDisplayModeEx(UINT adapter, D3DDISPLAYMODEEX* mode,
                                             D3DDISPLAYROTATION* rotation) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        // The caller must set mode->Size to sizeof(D3DDISPLAYMODEEX) first; a zeroed structure
        // gets D3DERR_INVALIDCALL. A null rotation is accepted.
        return sim::d3d9::displayModeEx(g_state, adapter, mode, rotation);
    }

    HRESULT D3D_CALL CreateDeviceEx(UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow, DWORD behaviorFlags,
                                    D3DPRESENT_PARAMETERS* params, D3DDISPLAYMODEEX* fullscreenDisplayMode,
                                    IDirect3DDevice9Ex** device) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        const HRESULT hr = sim::d3d9::createDevice(g_state, true, adapter, deviceType, focusWindow, behaviorFlags,
                                                   params, fullscreenDisplayMode, device);
        if (hr == S_OK) {
            // The local keeps the concrete type: created is an IDirect3DDevice9*, which does not
            // convert implicitly to the IDirect3DDevice9Ex* that *device needs, so CreateDevice's
            // chained assignment would not compile here.
            DeviceSim* created = new DeviceSim(this);
            g_state.createDeviceEx.created = created;
            *device = created;
        }
        return hr;
    }

private:
    ~Direct3DSim() override = default;
};

}  // namespace

// Takes no lock; the pointer refers to a static object, valid while the library stays loaded.
HWSIM_EXPORT HwSimD3d9State* hwsim_d3d9_state() { return &g_state; }

HWSIM_EXPORT IDirect3D9* D3D_CALL Direct3DCreate9(UINT sdkVersion) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    // With no HRESULT to return, a wrong SDK version and an injected failure both appear as null.
    return sim::d3d9::create9(g_state, sdkVersion) ? new Direct3DSim : nullptr;
}

#if !defined(HWSIM_D3D9_WITHOUT_9EX)
HWSIM_EXPORT HRESULT D3D_CALL Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** d3d) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    const HRESULT hr = sim::d3d9::create9Ex(g_state, sdkVersion, d3d);
    // A wrong version or injected failure leaves *d3d null, as create9Ex clears it first.
    if (hr == S_OK) *d3d = new Direct3DSim;
    return hr;
}
#endif
