// Control and call record of the Direct3D 9 stand-in (libhwvideo-d3d9.so.1).
//
// A test reaches the one state object of the loaded stand-in through the
// exported function "hwsim_d3d9_state" (look it up with dlsym or
// platform::getProcAddress on the library the product loads), sets the steps
// that must fail before the code under test runs, and reads the record
// afterwards. The stand-in keeps one record per entry point: the arguments of
// its last call and the number of calls.
//
// Threading: the stand-in writes the record from whatever thread calls it;
// a test reads it once that call has returned.
#pragma once

#include <atomic>

#include "vendor/d3d9_dxva2.h"

// Steps that can be made to fail (bits of HwSimD3d9State::failures).
enum HwSimD3d9Step : unsigned {
    kSimD3d9FailCreate9Ex = 1u << 0,             // Direct3DCreate9Ex answers an error
    kSimD3d9FailCheckDeviceType = 1u << 1,       // IDirect3D9::CheckDeviceType
    kSimD3d9FailDisplayModeEx = 1u << 2,         // IDirect3D9Ex::GetAdapterDisplayModeEx
    kSimD3d9FailCreateDeviceEx = 1u << 3,        // IDirect3D9Ex::CreateDeviceEx
    kSimD3d9FailOffscreenSurface = 1u << 4,      // IDirect3DDevice9::CreateOffscreenPlainSurface
    kSimD3d9FailCreate9 = 1u << 5,               // Direct3DCreate9 answers null
    kSimD3d9FailDisplayMode = 1u << 6,           // IDirect3D9::GetAdapterDisplayMode
    kSimD3d9FailCreateDevice = 1u << 7,          // IDirect3D9::CreateDevice
};

struct HwSimD3d9DeviceCall {
    int calls = 0;
    d3d::UINT adapter = 0;
    d3d::D3DDEVTYPE deviceType{};
    d3d::HWND focusWindow = nullptr;
    d3d::DWORD behaviorFlags = 0;
    d3d::D3DPRESENT_PARAMETERS params{};   // as the caller passed them
    bool fullscreenModeGiven = false;      // CreateDeviceEx only
    d3d::IDirect3DDevice9* created = nullptr;  // last device handed out (identity only)
};

struct HwSimD3d9State {
    // ---- control, set by the test before the code under test runs
    std::atomic<unsigned> failures{0};
    d3d::D3DFORMAT displayFormat = d3d::D3DFMT_X8R8G8B8;  // the adapter's current display format

    // ---- record
    int create9ExCalls = 0;
    d3d::UINT create9ExSdkVersion = 0;
    int create9Calls = 0;
    d3d::UINT create9SdkVersion = 0;

    int checkDeviceTypeCalls = 0;
    d3d::UINT checkAdapter = 0;
    d3d::D3DDEVTYPE checkDeviceType{};
    d3d::D3DFORMAT checkAdapterFormat{};
    d3d::D3DFORMAT checkBackBufferFormat{};
    d3d::BOOL checkWindowed = 0;

    int displayModeExCalls = 0;
    d3d::UINT displayModeExAdapter = 0;
    d3d::UINT displayModeExSize = 0;     // the Size field the caller set
    bool displayModeExRotationGiven = false;

    int displayModeCalls = 0;
    d3d::UINT displayModeAdapter = 0;

    HwSimD3d9DeviceCall createDeviceEx;
    HwSimD3d9DeviceCall createDevice;

    int offscreenSurfaceCalls = 0;
    d3d::UINT offscreenWidth = 0;
    d3d::UINT offscreenHeight = 0;
    d3d::D3DFORMAT offscreenFormat{};
    d3d::D3DPOOL offscreenPool = static_cast<d3d::D3DPOOL>(0xFFFFFFFFu);
    bool offscreenSharedHandleGiven = false;

    // Objects (Direct3D objects, devices, surfaces) not yet destroyed.
    std::atomic<int> liveObjects{0};
};

extern "C" {
using HwSimD3d9StateFn = HwSimD3d9State* (*)();
}
#define HWSIM_D3D9_STATE_SYMBOL "hwsim_d3d9_state"
