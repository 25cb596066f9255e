// Stand-in for dxva2.dll (libhwvideo-dxva2.so.1): a Direct3D device manager
// with a video decoder service that offers H.264 (DXVA2_ModeH264_E) decoding.
// The manager and its services keep the Direct3D device they were given
// alive, decoders keep their render targets and service alive, as the
// Windows objects do. Every call is recorded and any step can be made to fail
// through the state object of dxva2_sim_control.h.
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/sim_support.h"
#include "d3d9/sim_com_object.h"
#include "dxva2/dxva2_sim_control.h"
#include "dxva2/dxva2_sim_rules.h"

using namespace d3d;

namespace {

// The device manager hands out decoder services, and a service hands out surfaces, configurations
// and decoders. Each method passes its arguments to a function of sim::dxva2, which records the
// call in g_state and picks the result; on S_OK the class here makes the object. A caller has to
// create the manager, pass its token to ResetDevice, open a device handle and then ask for the
// service, because each step checks what the one before left in the manager's record. References
// run from decoder to service to device, so releasing objects in another order does not destroy
// one still in use.
HwSimDxva2State g_state;
// Guards the plain fields of g_state and the m_record of the managers. The reference counts and
// liveObjects are atomic and do not need it.
std::mutex g_recordMutex;

class DecoderSim final : public sim::SimComObject<IDirectXVideoDecoder> {
public:
    // The rules have already refused a null entry in targets. A surface listed twice gets two
    // references, one for each entry.
    DecoderSim(IDirectXVideoDecoderService* service, IDirect3DSurface9** targets, UINT count)
        : SimComObject(g_state.liveObjects), m_service(ComPtr<IDirectXVideoDecoderService>::retain(service)) {
        for (UINT i = 0; i < count; ++i) m_targets.push_back(ComPtr<IDirect3DSurface9>::retain(targets[i]));
    }

private:
    // Private, so code outside cannot delete a decoder past its count; Release in the base class
    // still can, through the virtual destructor.
    ~DecoderSim() override = default;
    ComPtr<IDirectXVideoDecoderService> m_service;
    std::vector<ComPtr<IDirect3DSurface9>> m_targets;
};

class DecoderServiceSim final : public sim::SimComObject<IDirectXVideoDecoderService> {
public:
    // The service holds the device the manager had at that moment. A later ResetDevice with
    // another device does not change services already handed out.
    explicit DecoderServiceSim(IDirect3DDevice9* device)
        : SimComObject(g_state.liveObjects), m_device(ComPtr<IDirect3DDevice9>::retain(device)) {}

    HRESULT D3D_CALL CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL pool,
                                   DWORD usage, DWORD dxvaType, IDirect3DSurface9** surfaces,
                                   HANDLE* sharedHandle) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        // The two pointers go in as flags since the rules only need to know whether they were
        // given.
        const HRESULT hr = sim::dxva2::createSurface(g_state, width, height, backBuffers, format, pool, usage,
                                                     dxvaType, surfaces != nullptr, sharedHandle != nullptr);
        if (hr != S_OK) return hr;
        // The bound is inclusive: backBuffers 0 makes one surface and 7 makes eight, of which
        // noteSurface records the first four. The rules refuse more than 63, so at most 64 are
        // made, and the caller's array must have room for backBuffers + 1.
        for (UINT i = 0; i <= backBuffers; ++i) {
            surfaces[i] = new sim::SimSurface(g_state.liveObjects);
            sim::dxva2::noteSurface(g_state, i, surfaces[i]);
        }
        return S_OK;
    }

    HRESULT D3D_CALL GetDecoderConfigurations(REFGUID guid, const DXVA2_VideoDesc* videoDesc, void* reserved,
                                              UINT* count, DXVA2_ConfigPictureDecode** configurations) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        const HRESULT hr =
            sim::dxva2::decoderConfigurations(g_state, guid, videoDesc, reserved, count, configurations);
        if (hr != S_OK) return hr;
        // The COM task allocator of this platform is the C heap: the caller
        // frees the block with CoTaskMemFree.
        void* block = std::malloc(sim::dxva2::configurationBytes(g_state));
        // With no configurations to report, one byte is still requested, so null here means that
        // the allocation failed. The rules have already set *count to 0 and *configurations to
        // null, and the caller sees those values.
        if (!block) return E_OUTOFMEMORY;
        sim::dxva2::fillConfigurations(g_state, block, count, configurations);
        return S_OK;
    }

    HRESULT D3D_CALL CreateVideoDecoder(REFGUID guid, const DXVA2_VideoDesc* videoDesc,
                                        const DXVA2_ConfigPictureDecode* config, IDirect3DSurface9** renderTargets,
                                        UINT renderTargetCount, IDirectXVideoDecoder** decoder) override {
        // No lock is taken here because the rules function locks g_recordMutex itself, and locking
        // it twice on one thread is undefined. The call can also throw std::runtime_error when
        // that failure is set; by then *decoder is null and the mutex is free.
        const HRESULT hr = sim::dxva2::createVideoDecoder(g_state, g_recordMutex, guid, videoDesc, config,
                                                          renderTargets, renderTargetCount, decoder);
        // Runs after any hold has ended, so the caller's renderTargets array must stay valid until
        // the call returns.
        if (hr == S_OK) *decoder = new DecoderSim(this, renderTargets, renderTargetCount);
        return hr;
    }

private:
    ~DecoderServiceSim() override = default;
    ComPtr<IDirect3DDevice9> m_device;
};

class DeviceManagerSim final : public sim::SimComObject<IDirect3DDeviceManager9> {
public:
    explicit DeviceManagerSim(UINT resetToken) : SimComObject(g_state.liveObjects) {
        m_record.resetToken = resetToken;
    }

    HRESULT D3D_CALL ResetDevice(IDirect3DDevice9* device, UINT resetToken) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        // A null device, a wrong token or an injected failure returns before anything is stored,
        // so the manager keeps the device it had.
        const HRESULT hr = sim::dxva2::resetDevice(g_state, m_record, device, resetToken);
        if (hr != S_OK) return hr;
        m_device = ComPtr<IDirect3DDevice9>::retain(device);
        // Nothing sets this back to false. Handles opened before a second reset stay open in
        // m_record.
        m_record.hasDevice = true;
        return S_OK;
    }

    HRESULT D3D_CALL OpenDeviceHandle(HANDLE* deviceHandle) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        // Handle numbers come from a serial kept by each manager: the first is 0x1001, the next
        // 0x1002, and closing one does not free its number. Two managers therefore both start at
        // 0x1001.
        return sim::dxva2::openDeviceHandle(g_state, m_record, deviceHandle);
    }

    HRESULT D3D_CALL CloseDeviceHandle(HANDLE deviceHandle) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        // Closing a handle twice gives E_HANDLE the second time and leaves the openHandles count
        // alone.
        return sim::dxva2::closeDeviceHandle(g_state, m_record, deviceHandle);
    }

    HRESULT D3D_CALL GetVideoService(HANDLE deviceHandle, REFIID riid, void** service) override {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        const HRESULT hr = sim::dxva2::videoService(g_state, m_record, deviceHandle, riid, service);
        // The cast to the interface comes before the conversion to void*, so that the caller, who
        // casts the void* back to that interface, gets the right address.
        if (hr == S_OK) *service = static_cast<IDirectXVideoDecoderService*>(new DecoderServiceSim(m_device.get()));
        return hr;
    }

private:
    ~DeviceManagerSim() override = default;
    ComPtr<IDirect3DDevice9> m_device;
    sim::dxva2::ManagerRecord m_record;
};

}  // namespace

HWSIM_EXPORT HwSimDxva2State* hwsim_dxva2_state() { return &g_state; }

HWSIM_EXPORT HRESULT D3D_CALL DXVA2CreateDirect3DDeviceManager9(UINT* resetToken, IDirect3DDeviceManager9** manager) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    const HRESULT hr = sim::dxva2::createManager(g_state, resetToken, manager);
    // createManager has just written *resetToken, so the manager stores the very token its caller
    // received: 0x5EED0001 for the first one issued, 0x5EED0002 for the second.
    if (hr == S_OK) *manager = new DeviceManagerSim(*resetToken);
    return hr;
}
