// check_decoder: whether a DXVA2 H.264 hardware decoder for 640x480 NV12 can
// be created on this machine, whatever the vendor.
//
// The probe runs once per process, on the first call, through Direct3D 9Ex
// (falling back to plain Direct3D 9) and DXVA2; the answer is remembered in
// two process-wide single-byte flags. d3d9.dll and dxva2.dll stay loaded for
// the rest of the process once the probe has loaded them.
//
// Threading: the flags are atomic bytes and no lock is taken. A call made
// while the first probe is still running does not wait: it answers the
// supported flag as it stands (false until that probe has succeeded).
#include <atomic>
#include <cstring>

#include "hw_guard.h"
#include "hwvideo/hwvideo.h"
#include "platform/platform.h"
#include "vendor/d3d9_dxva2.h"

namespace {

using namespace d3d;

// Set when the one probe begins; never cleared.
std::atomic<bool> g_probeStarted{false};
// Set when the probe has created a decoder; never cleared.
std::atomic<bool> g_decoderSupported{false};
static_assert(sizeof(std::atomic<bool>) == 1 && std::atomic<bool>::is_always_lock_free,
              "the probe flags are lock-free single bytes");

constexpr UINT kWidth = 640;
constexpr UINT kHeight = 480;
constexpr DWORD kBehaviourFlags = D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED | D3DCREATE_FPU_PRESERVE;
static_assert(kBehaviourFlags == 0x26, "behaviour flags");

// What the probe keeps of Direct3D: the Direct3D object (9Ex or 9) and its
// device. The device is declared last so that it is released first.
struct DeviceHolder {
    ComPtr<IDirect3D9> d3d;
    ComPtr<IDirect3DDevice9> device;
};

// Frees a block from the COM task allocator on scope exit.
template <class T>
class TaskMemBlock {
public:
    TaskMemBlock() = default;
    ~TaskMemBlock() { platform::coTaskMemFree(m_block); }
    TaskMemBlock(const TaskMemBlock&) = delete;
    TaskMemBlock& operator=(const TaskMemBlock&) = delete;
    T** put() {
        platform::coTaskMemFree(m_block);
        m_block = nullptr;
        return &m_block;
    }
    T* get() const { return m_block; }

private:
    T* m_block = nullptr;
};

// The desktop window, as the focus window of the devices.
HWND focusWindow() { return static_cast<HWND>(platform::desktopWindow()); }

D3DPRESENT_PARAMETERS presentParameters(D3DFORMAT displayFormat) {
    D3DPRESENT_PARAMETERS params;
    std::memset(&params, 0, sizeof(params));
    params.BackBufferWidth = kWidth;
    params.BackBufferHeight = kHeight;
    params.BackBufferFormat = displayFormat;
    params.BackBufferCount = 0;
    params.MultiSampleType = D3DMULTISAMPLE_NONE;
    params.SwapEffect = D3DSWAPEFFECT_DISCARD;
    params.Windowed = kTrue;
    params.Flags = D3DPRESENTFLAG_VIDEO;
    return params;
}

DXVA2_VideoDesc videoDescription() {
    DXVA2_VideoDesc desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.SampleWidth = kWidth;
    desc.SampleHeight = kHeight;
    desc.SampleFormat.value = DXVA2_SampleProgressiveFrame;
    desc.Format = D3DFMT_NV12;
    desc.InputSampleFreq = {30, 1};
    desc.OutputFrameFreq = {30, 30};
    desc.UABProtectionLevel = 0;
    desc.Reserved = 0;
    return desc;
}

// Direct3D 9Ex: on success the holder receives the object and the device;
// on failure everything made here has been released again.
bool createDevice9Ex(platform::ModuleHandle d3d9, DeviceHolder& holder) {
    const auto create = reinterpret_cast<PFN_Direct3DCreate9Ex>(platform::getProcAddress(d3d9, "Direct3DCreate9Ex"));
    if (!create) return false;

    ComPtr<IDirect3D9Ex> d3d;
    if (failed(create(D3D_SDK_VERSION, d3d.put())) || !d3d) return false;
    if (failed(d3d->CheckDeviceType(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8, kTrue))) {
        return false;
    }

    D3DDISPLAYMODEEX mode;
    std::memset(&mode, 0, sizeof(mode));
    mode.Size = sizeof(mode);
    if (failed(d3d->GetAdapterDisplayModeEx(D3DADAPTER_DEFAULT, &mode, nullptr))) return false;

    D3DPRESENT_PARAMETERS params = presentParameters(mode.Format);
    ComPtr<IDirect3DDevice9Ex> device;
    if (failed(d3d->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, focusWindow(), kBehaviourFlags,
                                   &params, nullptr, device.put())) ||
        !device) {
        return false;
    }

    // A device that cannot hold a YV12 surface is no use for video.
    ComPtr<IDirect3DSurface9> surface;
    if (failed(device->CreateOffscreenPlainSurface(kWidth, kHeight, D3DFMT_YV12, D3DPOOL_DEFAULT, surface.put(),
                                                   nullptr)) ||
        !surface) {
        return false;
    }
    surface.reset();

    holder.d3d = std::move(d3d);
    holder.device = std::move(device);
    return true;
}

// Plain Direct3D 9 on the default adapter, no test surface. What was made
// stays in the holder, which the caller releases.
bool createDevice9(platform::ModuleHandle d3d9, DeviceHolder& holder) {
    const auto create = reinterpret_cast<PFN_Direct3DCreate9>(platform::getProcAddress(d3d9, "Direct3DCreate9"));
    if (!create) return false;

    holder.d3d.reset(create(D3D_SDK_VERSION));
    if (!holder.d3d) return false;

    D3DDISPLAYMODE mode;
    std::memset(&mode, 0, sizeof(mode));
    if (failed(holder.d3d->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &mode))) return false;

    D3DPRESENT_PARAMETERS params = presentParameters(mode.Format);
    if (failed(holder.d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, focusWindow(),
                                        kBehaviourFlags, &params, holder.device.put()))) {
        return false;
    }
    return static_cast<bool>(holder.device);
}

// The probe proper. Everything it makes besides the holder's contents is
// released before it returns, on every path; the objects below are declared
// so that the decoder goes first, then the configuration array, the render
// targets, the service and the manager.
bool runProbe(DeviceHolder& holder) {
    // Never freed: the libraries stay loaded for the life of the process.
    const platform::ModuleHandle d3d9 = platform::loadLibrary("d3d9.dll");
    if (!d3d9) return false;
    const platform::ModuleHandle dxva2 = platform::loadLibrary("dxva2.dll");
    if (!dxva2) return false;

    const auto createManager = reinterpret_cast<PFN_DXVA2CreateDirect3DDeviceManager9>(
        platform::getProcAddress(dxva2, "DXVA2CreateDirect3DDeviceManager9"));
    if (!createManager) return false;

    if (!createDevice9Ex(d3d9, holder) && !createDevice9(d3d9, holder)) return false;

    UINT resetToken = 0;
    ComPtr<IDirect3DDeviceManager9> manager;
    if (failed(createManager(&resetToken, manager.put())) || !manager) return false;
    if (failed(manager->ResetDevice(holder.device.get(), resetToken))) return false;

    HANDLE deviceHandle = nullptr;
    if (failed(manager->OpenDeviceHandle(&deviceHandle))) return false;
    ComPtr<IDirectXVideoDecoderService> service;
    void* serviceObject = nullptr;
    const HRESULT serviceResult =
        manager->GetVideoService(deviceHandle, IID_IDirectXVideoDecoderService, &serviceObject);
    service.reset(static_cast<IDirectXVideoDecoderService*>(serviceObject));
    manager->CloseDeviceHandle(deviceHandle);
    if (failed(serviceResult) || !service) return false;

    // One back buffer: two render targets.
    IDirect3DSurface9* targets[2] = {nullptr, nullptr};
    struct TargetsRelease {
        IDirect3DSurface9** targets;
        ~TargetsRelease() {
            for (int i = 0; i < 2; ++i) {
                if (targets[i]) targets[i]->Release();
            }
        }
    } targetsRelease{targets};
    if (failed(service->CreateSurface(kWidth, kHeight, 1, D3DFMT_NV12, D3DPOOL_DEFAULT, 0,
                                      DXVA2_VideoDecoderRenderTarget, targets, nullptr))) {
        return false;
    }

    const DXVA2_VideoDesc desc = videoDescription();
    UINT configCount = 0;
    // Freed on every path, the zero-count answer included.
    TaskMemBlock<DXVA2_ConfigPictureDecode> configs;
    if (failed(service->GetDecoderConfigurations(DXVA2_ModeH264_E, &desc, nullptr, &configCount, configs.put())) ||
        configCount == 0 || !configs.get()) {
        return false;
    }

    ComPtr<IDirectXVideoDecoder> decoder;
    if (failed(service->CreateVideoDecoder(DXVA2_ModeH264_E, &desc, &configs.get()[0], targets, 1, decoder.put())) ||
        !decoder) {
        return false;
    }

    g_decoderSupported.store(true);
    return true;
}

}  // namespace

extern "C" bool check_decoder(void) {
    return hwCatchEverything(false, []() -> bool {
        // exchange, not load-then-store: two first calls racing each other
        // still make only one probe.
        if (g_probeStarted.exchange(true)) return g_decoderSupported.load();
        DeviceHolder holder;
        return runProbe(holder);
    });
}
