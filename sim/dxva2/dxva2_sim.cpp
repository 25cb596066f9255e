// Stand-in for dxva2.dll (libhwvideo-dxva2.so.1): a Direct3D device manager
// with a video decoder service that offers H.264 (DXVA2_ModeH264_E) decoding.
// The manager and its services keep the Direct3D device they were given
// alive, decoders keep their render targets and service alive, as the
// Windows objects do. Every call is recorded and any step can be made to fail
// through the state object of dxva2_sim_control.h.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/sim_support.h"
#include "d3d9/sim_com_object.h"
#include "dxva2/dxva2_sim_control.h"

using namespace d3d;

namespace {

constexpr HRESULT DXVA2_E_NOT_INITIALIZED = static_cast<HRESULT>(0x80041000u);
constexpr HRESULT DXVA2_E_NEW_VIDEO_DEVICE = static_cast<HRESULT>(0x80041001u);
constexpr HRESULT DXVA2_E_NOT_AVAILABLE = static_cast<HRESULT>(0x80041003u);

HwSimDxva2State g_state;
std::mutex g_recordMutex;

bool failing(unsigned step) { return (g_state.failures.load() & step) != 0; }

class DecoderSim final : public sim::SimComObject<IDirectXVideoDecoder> {
public:
    DecoderSim(IDirectXVideoDecoderService* service, IDirect3DSurface9** targets, UINT count)
        : SimComObject(g_state.liveObjects), m_service(ComPtr<IDirectXVideoDecoderService>::retain(service)) {
        for (UINT i = 0; i < count; ++i) m_targets.push_back(ComPtr<IDirect3DSurface9>::retain(targets[i]));
    }

private:
    ~DecoderSim() override = default;
    ComPtr<IDirectXVideoDecoderService> m_service;
    std::vector<ComPtr<IDirect3DSurface9>> m_targets;
};

class DecoderServiceSim final : public sim::SimComObject<IDirectXVideoDecoderService> {
public:
    explicit DecoderServiceSim(IDirect3DDevice9* device)
        : SimComObject(g_state.liveObjects), m_device(ComPtr<IDirect3DDevice9>::retain(device)) {}

    HRESULT D3D_CALL CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL pool,
                                   DWORD usage, DWORD dxvaType, IDirect3DSurface9** surfaces,
                                   HANDLE* sharedHandle) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.createSurfaceCalls;
        g_state.surfaceWidth = width;
        g_state.surfaceHeight = height;
        g_state.surfaceBackBuffers = backBuffers;
        g_state.surfaceFormat = format;
        g_state.surfacePool = pool;
        g_state.surfaceUsage = usage;
        g_state.surfaceDxvaType = dxvaType;
        g_state.surfaceSharedHandleGiven = sharedHandle != nullptr;
        if (!surfaces || width == 0 || height == 0 || backBuffers > 63) return E_INVALIDARG;
        if (failing(kSimDxva2FailCreateSurface)) return E_OUTOFMEMORY;
        for (UINT i = 0; i <= backBuffers; ++i) {
            surfaces[i] = new sim::SimSurface(g_state.liveObjects);
            if (i < 4) g_state.createdSurfaces[i] = surfaces[i];
        }
        return S_OK;
    }

    HRESULT D3D_CALL GetDecoderConfigurations(REFGUID guid, const DXVA2_VideoDesc* videoDesc, void* reserved,
                                              UINT* count, DXVA2_ConfigPictureDecode** configurations) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.getConfigurationsCalls;
        g_state.configurationsGuid = guid;
        if (videoDesc) g_state.configurationsDesc = *videoDesc;
        g_state.configurationsReservedGiven = reserved != nullptr;
        if (!videoDesc || !count || !configurations || reserved) return E_INVALIDARG;
        *count = 0;
        *configurations = nullptr;
        if (guid != DXVA2_ModeH264_E) return E_INVALIDARG;
        if (failing(kSimDxva2FailGetConfigurations)) return DXVA2_E_NOT_AVAILABLE;
        // The COM task allocator of this platform is the C heap: the caller
        // frees the block with CoTaskMemFree.
        const UINT n = g_state.configurationCount;
        void* block = std::malloc(n == 0 ? 1 : n * sizeof(DXVA2_ConfigPictureDecode));
        if (!block) return E_OUTOFMEMORY;
        DXVA2_ConfigPictureDecode* configs = static_cast<DXVA2_ConfigPictureDecode*>(block);
        for (UINT i = 0; i < n; ++i) {
            DXVA2_ConfigPictureDecode c{};
            c.ConfigBitstreamRaw = i + 1;  // tells the configurations apart
            c.ConfigMinRenderTargetBuffCount = 1;
            configs[i] = c;
        }
        *count = n;
        *configurations = configs;
        return S_OK;
    }

    HRESULT D3D_CALL CreateVideoDecoder(REFGUID guid, const DXVA2_VideoDesc* videoDesc,
                                        const DXVA2_ConfigPictureDecode* config, IDirect3DSurface9** renderTargets,
                                        UINT renderTargetCount, IDirectXVideoDecoder** decoder) override {
        {
            std::lock_guard<std::mutex> lock(g_recordMutex);
            ++g_state.createDecoderCalls;
            g_state.decoderGuid = guid;
            if (videoDesc) g_state.decoderDesc = *videoDesc;
            if (config) g_state.decoderConfig = *config;
            g_state.decoderRenderTargetCount = renderTargetCount;
            for (UINT i = 0; renderTargets && i < renderTargetCount && i < 4; ++i) {
                g_state.decoderRenderTargets[i] = renderTargets[i];
            }
        }
        g_state.passDecoderCreationHold();
        if (!videoDesc || !config || !renderTargets || renderTargetCount == 0 || !decoder) return E_INVALIDARG;
        *decoder = nullptr;
        for (UINT i = 0; i < renderTargetCount; ++i) {
            if (!renderTargets[i]) return E_INVALIDARG;
        }
        if (guid != DXVA2_ModeH264_E) return E_INVALIDARG;
        if (failing(kSimDxva2FailCreateVideoDecoder)) return E_OUTOFMEMORY;
        if (failing(kSimDxva2ThrowInCreateVideoDecoder)) throw std::runtime_error("fault inside the video driver");
        *decoder = new DecoderSim(this, renderTargets, renderTargetCount);
        return S_OK;
    }

private:
    ~DecoderServiceSim() override = default;
    ComPtr<IDirect3DDevice9> m_device;
};

class DeviceManagerSim final : public sim::SimComObject<IDirect3DDeviceManager9> {
public:
    explicit DeviceManagerSim(UINT resetToken) : SimComObject(g_state.liveObjects), m_resetToken(resetToken) {}

    HRESULT D3D_CALL ResetDevice(IDirect3DDevice9* device, UINT resetToken) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.resetDeviceCalls;
        g_state.resetDevice = device;
        g_state.resetToken = resetToken;
        if (!device || resetToken != m_resetToken) return E_INVALIDARG;
        if (failing(kSimDxva2FailResetDevice)) return E_FAIL;
        m_device = ComPtr<IDirect3DDevice9>::retain(device);
        return S_OK;
    }

    HRESULT D3D_CALL OpenDeviceHandle(HANDLE* deviceHandle) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.openHandleCalls;
        if (!deviceHandle) return E_POINTER;
        *deviceHandle = nullptr;
        if (!m_device) return DXVA2_E_NOT_INITIALIZED;
        if (failing(kSimDxva2FailOpenDeviceHandle)) return E_FAIL;
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000 + ++m_handleSerial));
        m_openHandles.insert(handle);
        g_state.openHandles.fetch_add(1);
        *deviceHandle = handle;
        return S_OK;
    }

    HRESULT D3D_CALL CloseDeviceHandle(HANDLE deviceHandle) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.closeHandleCalls;
        if (m_openHandles.erase(deviceHandle) == 0) return E_HANDLE;
        g_state.openHandles.fetch_sub(1);
        return S_OK;
    }

    HRESULT D3D_CALL GetVideoService(HANDLE deviceHandle, REFIID riid, void** service) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.getVideoServiceCalls;
        g_state.serviceIid = riid;
        g_state.serviceHandleWasOpen = m_openHandles.count(deviceHandle) != 0;
        if (!service) return E_POINTER;
        *service = nullptr;
        if (!g_state.serviceHandleWasOpen) return E_HANDLE;
        if (!m_device) return DXVA2_E_NEW_VIDEO_DEVICE;
        if (riid != IID_IDirectXVideoDecoderService) return E_NOINTERFACE;
        if (failing(kSimDxva2FailGetVideoService)) return DXVA2_E_NOT_AVAILABLE;
        *service = static_cast<IDirectXVideoDecoderService*>(new DecoderServiceSim(m_device.get()));
        return S_OK;
    }

private:
    // Handles left open stay counted in openHandles: a caller must close
    // every handle it opened.
    ~DeviceManagerSim() override = default;
    const UINT m_resetToken;
    ComPtr<IDirect3DDevice9> m_device;
    std::set<HANDLE> m_openHandles;
    unsigned m_handleSerial = 0;
};

}  // namespace

HWSIM_EXPORT HwSimDxva2State* hwsim_dxva2_state() { return &g_state; }

HWSIM_EXPORT HRESULT D3D_CALL DXVA2CreateDirect3DDeviceManager9(UINT* resetToken, IDirect3DDeviceManager9** manager) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    ++g_state.createManagerCalls;
    if (!resetToken || !manager) return E_POINTER;
    *manager = nullptr;
    if (failing(kSimDxva2FailCreateManager)) return E_FAIL;
    static unsigned serial = 0;
    const UINT token = 0x5EED0000u + ++serial;
    g_state.issuedResetToken = token;
    *resetToken = token;
    *manager = new DeviceManagerSim(token);
    return S_OK;
}
