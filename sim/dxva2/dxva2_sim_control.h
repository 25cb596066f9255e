// Control and call record of the DXVA2 stand-in (libhwvideo-dxva2.so.1).
//
// A test reaches the one state object of the loaded stand-in through the
// exported function "hwsim_dxva2_state", sets the steps that must fail and the
// number of decoder configurations to report before the code under test runs,
// and reads the record afterwards (arguments of the last call of each method
// and call counts).
//
// Decoder creation can be held: after holdDecoderCreation(), the next
// CreateVideoDecoder call reports itself (waitUntilDecoderCreationHeld) and
// blocks until releaseDecoderCreation().
//
// Threading: the record is written by whatever thread calls the stand-in; a
// test reads it once that call has returned. The hold is safe across threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vendor/d3d9_dxva2.h"

enum HwSimDxva2Step : unsigned {
    kSimDxva2FailCreateManager = 1u << 0,        // DXVA2CreateDirect3DDeviceManager9
    kSimDxva2FailResetDevice = 1u << 1,          // IDirect3DDeviceManager9::ResetDevice
    kSimDxva2FailOpenDeviceHandle = 1u << 2,     // IDirect3DDeviceManager9::OpenDeviceHandle
    kSimDxva2FailGetVideoService = 1u << 3,      // IDirect3DDeviceManager9::GetVideoService
    kSimDxva2FailCreateSurface = 1u << 4,        // IDirectXVideoAccelerationService::CreateSurface
    kSimDxva2FailGetConfigurations = 1u << 5,    // IDirectXVideoDecoderService::GetDecoderConfigurations
    kSimDxva2FailCreateVideoDecoder = 1u << 6,   // IDirectXVideoDecoderService::CreateVideoDecoder
    kSimDxva2ThrowInCreateVideoDecoder = 1u << 7,  // CreateVideoDecoder throws (a fault inside the driver)
};

struct HwSimDxva2State {
    // ---- control
    std::atomic<unsigned> failures{0};
    // Configurations GetDecoderConfigurations reports. With 0 it still
    // succeeds and still hands out a (zero-length) block to be freed.
    d3d::UINT configurationCount = 2;

    // ---- record
    int createManagerCalls = 0;
    d3d::UINT issuedResetToken = 0;

    int resetDeviceCalls = 0;
    d3d::IDirect3DDevice9* resetDevice = nullptr;  // identity only
    d3d::UINT resetToken = 0;

    int openHandleCalls = 0;
    int closeHandleCalls = 0;
    std::atomic<int> openHandles{0};  // opened and not yet closed

    int getVideoServiceCalls = 0;
    d3d::IID serviceIid{};
    bool serviceHandleWasOpen = false;

    int createSurfaceCalls = 0;
    d3d::UINT surfaceWidth = 0;
    d3d::UINT surfaceHeight = 0;
    d3d::UINT surfaceBackBuffers = 0;
    d3d::D3DFORMAT surfaceFormat{};
    d3d::D3DPOOL surfacePool = static_cast<d3d::D3DPOOL>(0xFFFFFFFFu);
    d3d::DWORD surfaceUsage = 0xFFFFFFFFu;
    d3d::DWORD surfaceDxvaType = 0xFFFFFFFFu;
    bool surfaceSharedHandleGiven = false;
    d3d::IDirect3DSurface9* createdSurfaces[4] = {};  // identity only; the first backBuffers + 1

    int getConfigurationsCalls = 0;
    d3d::GUID configurationsGuid{};
    d3d::DXVA2_VideoDesc configurationsDesc{};
    bool configurationsReservedGiven = false;

    int createDecoderCalls = 0;
    d3d::GUID decoderGuid{};
    d3d::DXVA2_VideoDesc decoderDesc{};
    d3d::DXVA2_ConfigPictureDecode decoderConfig{};
    d3d::UINT decoderRenderTargetCount = 0;
    d3d::IDirect3DSurface9* decoderRenderTargets[4] = {};  // identity only

    // Objects (managers, services, surfaces, decoders) not yet destroyed.
    std::atomic<int> liveObjects{0};

    // ---- hold of decoder creation
    void holdDecoderCreation() {
        std::lock_guard<std::mutex> lock(holdMutex);
        holdRequested = true;
    }
    // False when no call arrived within the bound (a broken caller), so a
    // test fails instead of hanging.
    bool waitUntilDecoderCreationHeld() {
        std::unique_lock<std::mutex> lock(holdMutex);
        return holdChanged.wait_for(lock, std::chrono::seconds(60), [this] { return held; });
    }
    void releaseDecoderCreation() {
        std::lock_guard<std::mutex> lock(holdMutex);
        holdRequested = false;
        holdChanged.notify_all();
    }
    // Called by the stand-in inside CreateVideoDecoder.
    void passDecoderCreationHold() {
        std::unique_lock<std::mutex> lock(holdMutex);
        if (!holdRequested) return;
        held = true;
        holdChanged.notify_all();
        holdChanged.wait(lock, [this] { return !holdRequested; });
        held = false;
    }

    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool holdRequested = false;
    bool held = false;
};

extern "C" {
using HwSimDxva2StateFn = HwSimDxva2State* (*)();
}
#define HWSIM_DXVA2_STATE_SYMBOL "hwsim_dxva2_state"
