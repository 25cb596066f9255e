// Stand-in for dxva2.dll in the Windows build: the device manager and H.264
// (DXVA2_ModeH264_E) decoder service of dxva2_sim.cpp (every call recorded,
// any step made to fail through dxva2_sim_control.h), implementing the
// system's interfaces in their own layout. The manager and its services keep
// the Direct3D device they were given alive, decoders keep their render
// targets and service alive, as the Windows objects do.
#define CINTERFACE
#include <mutex>
#include <vector>

#include "common/sim_support.h"
#include "d3d9/sim_com_object_win32.h"
#include "dxva2/dxva2_sim_control.h"
#include "dxva2/dxva2_sim_rules.h"

namespace {

// The objects here are C structures whose method tables are filled with static functions, and
// from() turns the interface pointer in a call back into the object. The functions leave
// recording, argument checks and injected failures to sim::dxva2, then allocate and link the
// objects that a successful call hands out. The path runs from the exported creation function to a
// manager, through ResetDevice and an open handle to a decoder service, and from there to surfaces
// and decoders. Ownership is kept by hand: a pointer stored in an object is retained when stored
// and released in the destructor.
HwSimDxva2State g_state;
// Not recursive, so code that runs under it must not call back into a method that locks it. AddRef
// and Release do not lock it and may be called while it is held.
std::mutex g_recordMutex;

struct DecoderSim : sim::SimObject<IDirectXVideoDecoder, DecoderSim> {
    // In the initializer, the service inside the parentheses is the parameter and the one outside
    // is the member. The reference keeps the service alive even if the caller releases it right
    // after creating the decoder.
    DecoderSim(IDirectXVideoDecoderService* service, IDirect3DSurface9** targets, UINT count)
        : SimObject(g_state.liveObjects), service(sim::retain(service)) {
        // No slot is set beyond IUnknown: a decoder can be held and released, while its decoding
        // methods answer E_NOTIMPL.
        static const IDirectXVideoDecoderVtbl table = unknownTable<IDirectXVideoDecoderVtbl>();
        iface.lpVtbl = const_cast<IDirectXVideoDecoderVtbl*>(&table);
        // The parameter hides the member of the same name, hence this->. Each entry takes its own
        // reference, so a surface listed twice is retained twice and released twice.
        for (UINT i = 0; i < count; ++i) this->targets.push_back(sim::retain(targets[i]));
    }
    ~DecoderSim() {
        for (IDirect3DSurface9* target : targets) sim::releaseObject(target);
        // This may be the last reference to the service, whose destructor then releases the
        // device. The decoder itself leaves liveObjects after that, when the base destructor runs.
        sim::releaseObject(service);
    }

    IDirectXVideoDecoderService* service;
    std::vector<IDirect3DSurface9*> targets;
};

struct DecoderServiceSim : sim::SimObject<IDirectXVideoDecoderService, DecoderServiceSim> {
    explicit DecoderServiceSim(IDirect3DDevice9* device) : SimObject(g_state.liveObjects), device(sim::retain(device)) {
        // One table serves all services, built when the first is constructed. It is static because
        // the objects only point to it.
        static const IDirectXVideoDecoderServiceVtbl table = makeTable();
        iface.lpVtbl = const_cast<IDirectXVideoDecoderServiceVtbl*>(&table);
    }
    ~DecoderServiceSim() { sim::releaseObject(device); }

    static IDirectXVideoDecoderServiceVtbl makeTable() {
        // Starting from unknownTable matters: a slot not assigned below would otherwise hold an
        // indeterminate pointer.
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
        // On S_OK the rules have made sure that surfaces is not null and that backBuffers is at
        // most 63, which the loop below relies on.
        const HRESULT hr = sim::dxva2::createSurface(g_state, width, height, backBuffers, format, pool, usage,
                                                     dxvaType, surfaces != nullptr, sharedHandle != nullptr);
        if (hr != S_OK) return hr;
        // Inclusive bound: backBuffers 3 fills surfaces[0] to surfaces[3], each with one reference
        // that the caller must release.
        for (UINT i = 0; i <= backBuffers; ++i) {
            surfaces[i] = (new sim::SimSurface(g_state.liveObjects))->get();
            sim::dxva2::noteSurface(g_state, i, surfaces[i]);
        }
        return S_OK;
    }

    static HRESULT WINAPI getDecoderConfigurations(IDirectXVideoDecoderService*, REFGUID guid,
                                                   const DXVA2_VideoDesc* videoDesc, IUnknown* reserved, UINT* count,
                                                   DXVA2_ConfigPictureDecode** configurations) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        // The reserved pointer is only tested for null; any other value is recorded as given and
        // refused with E_INVALIDARG.
        const HRESULT hr =
            sim::dxva2::decoderConfigurations(g_state, guid, videoDesc, reserved, count, configurations);
        if (hr != S_OK) return hr;
        // From the COM task allocator: the caller frees the block with
        // CoTaskMemFree.
        void* block = CoTaskMemAlloc(sim::dxva2::configurationBytes(g_state));
        // *count is already 0 and *configurations null at this point, so the failure leaves the
        // caller nothing to free.
        if (!block) return E_OUTOFMEMORY;
        // Writes the entries, then the count and the block's address; with a configurationCount of
        // 2 the caller gets two entries, with ConfigBitstreamRaw 1 and 2.
        sim::dxva2::fillConfigurations(g_state, block, count, configurations);
        return S_OK;
    }

    static HRESULT WINAPI createVideoDecoder(IDirectXVideoDecoderService* self, REFGUID guid,
                                             const DXVA2_VideoDesc* videoDesc, DXVA2_ConfigPictureDecode* config,
                                             IDirect3DSurface9** renderTargets, UINT renderTargetCount,
                                             IDirectXVideoDecoder** decoder) {
        // Called without the lock, which this function takes for its recording part only. Holding
        // g_recordMutex here would lock it twice on one thread. An injected throw passes through
        // to the caller, with no decoder made.
        const HRESULT hr = sim::dxva2::createVideoDecoder(g_state, g_recordMutex, guid, videoDesc, config,
                                                          renderTargets, renderTargetCount, decoder);
        // The rules have refused a null array, a count of 0 and null entries, so the constructor
        // can read the whole array. It runs outside the mutex, which is fine for liveObjects
        // because that counter is atomic.
        if (hr == S_OK) *decoder = (new DecoderSim(self, renderTargets, renderTargetCount))->get();
        return hr;
    }

    IDirect3DDevice9* device;
};

struct DeviceManagerSim : sim::SimObject<IDirect3DDeviceManager9, DeviceManagerSim> {
    explicit DeviceManagerSim(UINT resetToken) : SimObject(g_state.liveObjects) {
        static const IDirect3DDeviceManager9Vtbl table = makeTable();
        iface.lpVtbl = const_cast<IDirect3DDeviceManager9Vtbl*>(&table);
        record.resetToken = resetToken;
    }
    // The device is still null if no ResetDevice succeeded; releaseObject skips null.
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
        DeviceManagerSim* manager = from(self);
        // Checks the token against the one stored at creation and returns on failure with the
        // current device untouched.
        const HRESULT hr = sim::dxva2::resetDevice(g_state, manager->record, device, token);
        if (hr != S_OK) return hr;
        // The new reference comes before the old one is dropped. Passing the same device again
        // takes its count from 2 to 3 and back to 2; in the other order, a device held by nothing
        // but the manager would be destroyed before it was stored again.
        sim::retain(device);
        sim::releaseObject(manager->device);
        manager->device = device;
        manager->record.hasDevice = true;
        return S_OK;
    }

    static HRESULT WINAPI openDeviceHandle(IDirect3DDeviceManager9* self, HANDLE* deviceHandle) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        // Refused until hasDevice is set, so ResetDevice has to succeed first. The handle is
        // entered in this manager's own set, and a number that was not opened there is refused
        // later.
        return sim::dxva2::openDeviceHandle(g_state, from(self)->record, deviceHandle);
    }

    static HRESULT WINAPI closeDeviceHandle(IDirect3DDeviceManager9* self, HANDLE deviceHandle) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        return sim::dxva2::closeDeviceHandle(g_state, from(self)->record, deviceHandle);
    }

    static HRESULT WINAPI getVideoService(IDirect3DDeviceManager9* self, HANDLE deviceHandle, REFIID riid,
                                          void** service) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        DeviceManagerSim* manager = from(self);
        const HRESULT hr = sim::dxva2::videoService(g_state, manager->record, deviceHandle, riid, service);
        // The device is not null here, since the rules require an open handle and hasDevice. The
        // service takes its own reference and so outlives both the manager and a later reset.
        if (hr == S_OK) *service = (new DecoderServiceSim(manager->device))->get();
        return hr;
    }

    // Must start as null, because the first resetDevice and the destructor both pass it to
    // releaseObject.
    IDirect3DDevice9* device = nullptr;
    // Handles left in this record go away with the manager, but g_state.openHandles is not lowered
    // for them, so a forgotten close still shows after the manager is destroyed.
    sim::dxva2::ManagerRecord record;
};

}  // namespace

HWSIM_EXPORT HwSimDxva2State* hwsim_dxva2_state() { return &g_state; }

HWSIM_EXPORT HRESULT WINAPI DXVA2CreateDirect3DDeviceManager9(UINT* resetToken, IDirect3DDeviceManager9** manager) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    const HRESULT hr = sim::dxva2::createManager(g_state, resetToken, manager);
    // Reads the token that createManager has just written, so this runs on S_OK only; after a
    // refusal resetToken may be null or its target unset.
    if (hr == S_OK) *manager = (new DeviceManagerSim(*resetToken))->get();
    return hr;
}
