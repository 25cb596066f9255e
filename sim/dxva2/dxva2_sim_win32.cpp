// Stand-in for dxva2.dll in the Windows build: the device manager and H.264
// (DXVA2_ModeH264_E) decoder service of dxva2_sim.cpp (every call recorded,
// any step made to fail through dxva2_sim_control.h), implementing the
// system's interfaces in their own layout. The manager and its services keep
// the Direct3D device they were given alive, decoders keep their render
// targets and service alive, as the Windows objects do.
#define CINTERFACE
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/sim_support.h"
#include "d3d9/sim_com_object_win32.h"
#include "dxva2/dxva2_sim_control.h"

namespace {

constexpr HRESULT kNotInitialized = static_cast<HRESULT>(0x80041000u);   // DXVA2_E_NOT_INITIALIZED
constexpr HRESULT kNewVideoDevice = static_cast<HRESULT>(0x80041001u);   // DXVA2_E_NEW_VIDEO_DEVICE
constexpr HRESULT kNotAvailable = static_cast<HRESULT>(0x80041003u);     // DXVA2_E_NOT_AVAILABLE
constexpr GUID kModeH264E = {0x1b81be68, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};
constexpr IID kDecoderServiceIid = {0xfc51a551, 0xd5e7, 0x11d9, {0xaf, 0x55, 0x00, 0x05, 0x4e, 0x43, 0xff, 0x02}};

HwSimDxva2State g_state;
std::mutex g_recordMutex;

bool failing(unsigned step) { return (g_state.failures.load() & step) != 0; }

struct DecoderSim : sim::SimObject<IDirectXVideoDecoder, DecoderSim> {
    DecoderSim(IDirectXVideoDecoderService* service, IDirect3DSurface9** targets, UINT count)
        : SimObject(g_state.liveObjects), service(sim::retain(service)) {
        static const IDirectXVideoDecoderVtbl table = unknownTable<IDirectXVideoDecoderVtbl>();
        iface.lpVtbl = const_cast<IDirectXVideoDecoderVtbl*>(&table);
        for (UINT i = 0; i < count; ++i) this->targets.push_back(sim::retain(targets[i]));
    }
    ~DecoderSim() {
        for (IDirect3DSurface9* target : targets) sim::releaseObject(target);
        sim::releaseObject(service);
    }

    IDirectXVideoDecoderService* service;
    std::vector<IDirect3DSurface9*> targets;
};

struct DecoderServiceSim : sim::SimObject<IDirectXVideoDecoderService, DecoderServiceSim> {
    explicit DecoderServiceSim(IDirect3DDevice9* device) : SimObject(g_state.liveObjects), device(sim::retain(device)) {
        static const IDirectXVideoDecoderServiceVtbl table = makeTable();
        iface.lpVtbl = const_cast<IDirectXVideoDecoderServiceVtbl*>(&table);
    }
    ~DecoderServiceSim() { sim::releaseObject(device); }

    static IDirectXVideoDecoderServiceVtbl makeTable() {
        IDirectXVideoDecoderServiceVtbl t = unknownTable<IDirectXVideoDecoderServiceVtbl>();
        t.CreateSurface = &createSurface;
        t.GetDecoderConfigurations = &getDecoderConfigurations;
        t.CreateVideoDecoder = &createVideoDecoder;
        return t;
    }

    static HRESULT WINAPI createSurface(IDirectXVideoDecoderService*, UINT width, UINT height, UINT backBuffers,
                                        D3DFORMAT format, D3DPOOL pool, DWORD usage, DWORD dxvaType,
                                        IDirect3DSurface9** surfaces, HANDLE* sharedHandle) {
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
            surfaces[i] = (new sim::SimSurface(g_state.liveObjects))->get();
            if (i < 4) g_state.createdSurfaces[i] = surfaces[i];
        }
        return S_OK;
    }

    static HRESULT WINAPI getDecoderConfigurations(IDirectXVideoDecoderService*, REFGUID guid,
                                                   const DXVA2_VideoDesc* videoDesc, IUnknown* reserved, UINT* count,
                                                   DXVA2_ConfigPictureDecode** configurations) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.getConfigurationsCalls;
        g_state.configurationsGuid = guid;
        if (videoDesc) g_state.configurationsDesc = *videoDesc;
        g_state.configurationsReservedGiven = reserved != nullptr;
        if (!videoDesc || !count || !configurations || reserved) return E_INVALIDARG;
        *count = 0;
        *configurations = nullptr;
        if (!IsEqualGUID(guid, kModeH264E)) return E_INVALIDARG;
        if (failing(kSimDxva2FailGetConfigurations)) return kNotAvailable;
        // From the COM task allocator: the caller frees the block with
        // CoTaskMemFree.
        const UINT n = g_state.configurationCount;
        void* block = CoTaskMemAlloc(n == 0 ? 1 : n * sizeof(DXVA2_ConfigPictureDecode));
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

    static HRESULT WINAPI createVideoDecoder(IDirectXVideoDecoderService* self, REFGUID guid,
                                             const DXVA2_VideoDesc* videoDesc, DXVA2_ConfigPictureDecode* config,
                                             IDirect3DSurface9** renderTargets, UINT renderTargetCount,
                                             IDirectXVideoDecoder** decoder) {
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
        if (!IsEqualGUID(guid, kModeH264E)) return E_INVALIDARG;
        if (failing(kSimDxva2FailCreateVideoDecoder)) return E_OUTOFMEMORY;
        if (failing(kSimDxva2ThrowInCreateVideoDecoder)) throw std::runtime_error("fault inside the video driver");
        *decoder = (new DecoderSim(self, renderTargets, renderTargetCount))->get();
        return S_OK;
    }

    IDirect3DDevice9* device;
};

struct DeviceManagerSim : sim::SimObject<IDirect3DDeviceManager9, DeviceManagerSim> {
    explicit DeviceManagerSim(UINT resetToken) : SimObject(g_state.liveObjects), resetToken(resetToken) {
        static const IDirect3DDeviceManager9Vtbl table = makeTable();
        iface.lpVtbl = const_cast<IDirect3DDeviceManager9Vtbl*>(&table);
    }
    // Handles left open stay counted in openHandles: a caller must close
    // every handle it opened.
    ~DeviceManagerSim() { sim::releaseObject(device); }

    static IDirect3DDeviceManager9Vtbl makeTable() {
        IDirect3DDeviceManager9Vtbl t = unknownTable<IDirect3DDeviceManager9Vtbl>();
        t.ResetDevice = &resetDevice;
        t.OpenDeviceHandle = &openDeviceHandle;
        t.CloseDeviceHandle = &closeDeviceHandle;
        t.GetVideoService = &getVideoService;
        return t;
    }

    static HRESULT WINAPI resetDevice(IDirect3DDeviceManager9* self, IDirect3DDevice9* device, UINT token) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.resetDeviceCalls;
        g_state.resetDevice = device;
        g_state.resetToken = token;
        DeviceManagerSim* manager = from(self);
        if (!device || token != manager->resetToken) return E_INVALIDARG;
        if (failing(kSimDxva2FailResetDevice)) return E_FAIL;
        sim::retain(device);
        sim::releaseObject(manager->device);
        manager->device = device;
        return S_OK;
    }

    static HRESULT WINAPI openDeviceHandle(IDirect3DDeviceManager9* self, HANDLE* deviceHandle) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.openHandleCalls;
        if (!deviceHandle) return E_POINTER;
        *deviceHandle = nullptr;
        DeviceManagerSim* manager = from(self);
        if (!manager->device) return kNotInitialized;
        if (failing(kSimDxva2FailOpenDeviceHandle)) return E_FAIL;
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000 + ++manager->handleSerial));
        manager->openHandles.insert(handle);
        g_state.openHandles.fetch_add(1);
        *deviceHandle = handle;
        return S_OK;
    }

    static HRESULT WINAPI closeDeviceHandle(IDirect3DDeviceManager9* self, HANDLE deviceHandle) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.closeHandleCalls;
        if (from(self)->openHandles.erase(deviceHandle) == 0) return E_HANDLE;
        g_state.openHandles.fetch_sub(1);
        return S_OK;
    }

    static HRESULT WINAPI getVideoService(IDirect3DDeviceManager9* self, HANDLE deviceHandle, REFIID riid,
                                          void** service) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        ++g_state.getVideoServiceCalls;
        g_state.serviceIid = riid;
        DeviceManagerSim* manager = from(self);
        g_state.serviceHandleWasOpen = manager->openHandles.count(deviceHandle) != 0;
        if (!service) return E_POINTER;
        *service = nullptr;
        if (!g_state.serviceHandleWasOpen) return E_HANDLE;
        if (!manager->device) return kNewVideoDevice;
        if (!IsEqualIID(riid, kDecoderServiceIid)) return E_NOINTERFACE;
        if (failing(kSimDxva2FailGetVideoService)) return kNotAvailable;
        *service = (new DecoderServiceSim(manager->device))->get();
        return S_OK;
    }

    const UINT resetToken;
    IDirect3DDevice9* device = nullptr;
    std::set<HANDLE> openHandles;
    unsigned handleSerial = 0;
};

}  // namespace

HWSIM_EXPORT HwSimDxva2State* hwsim_dxva2_state() { return &g_state; }

HWSIM_EXPORT HRESULT WINAPI DXVA2CreateDirect3DDeviceManager9(UINT* resetToken, IDirect3DDeviceManager9** manager) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    ++g_state.createManagerCalls;
    if (!resetToken || !manager) return E_POINTER;
    *manager = nullptr;
    if (failing(kSimDxva2FailCreateManager)) return E_FAIL;
    static unsigned serial = 0;
    const UINT token = 0x5EED0000u + ++serial;
    g_state.issuedResetToken = token;
    *resetToken = token;
    *manager = (new DeviceManagerSim(token))->get();
    return S_OK;
}
