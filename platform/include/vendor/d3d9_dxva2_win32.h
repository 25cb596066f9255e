// Direct3D 9 / 9Ex and DXVA2 for the Windows build: MinGW-w64's declarations
// of the system interfaces, named in namespace d3d as the Linux declarations
// (d3d9_dxva2.h) name them, so that the decoding probe compiles against
// either. Included by d3d9_dxva2.h only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <d3d9.h>
#include <dxva2api.h>

namespace d3d {

using ::BOOL;
using ::DWORD;
using ::GUID;
using ::HANDLE;
using ::HRESULT;
using ::HWND;
using ::IID;
using ::UINT;
using ::ULONG;

constexpr BOOL kTrue = TRUE;
constexpr BOOL kFalse = FALSE;
constexpr bool succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool failed(HRESULT hr) { return hr < 0; }

using ::D3DDEVTYPE;
using ::D3DDISPLAYMODE;
using ::D3DDISPLAYMODEEX;
using ::D3DFORMAT;
using ::D3DPOOL;
using ::D3DPRESENT_PARAMETERS;
using ::DXVA2_ConfigPictureDecode;
using ::DXVA2_VideoDesc;
using ::IDirect3D9;
using ::IDirect3D9Ex;
using ::IDirect3DDevice9;
using ::IDirect3DDevice9Ex;
using ::IDirect3DDeviceManager9;
using ::IDirect3DSurface9;
using ::IDirectXVideoDecoder;
using ::IDirectXVideoDecoderService;

using ::D3DFMT_A8R8G8B8;
using ::D3DFMT_R5G6B5;
using ::D3DFMT_X8R8G8B8;

// Video formats that d3d9types.h leaves to MAKEFOURCC.
constexpr D3DFORMAT D3DFMT_NV12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));
constexpr D3DFORMAT D3DFMT_YV12 = static_cast<D3DFORMAT>(MAKEFOURCC('Y', 'V', '1', '2'));

// Library entry points (looked up by name).
using PFN_Direct3DCreate9Ex = HRESULT(WINAPI*)(UINT sdkVersion, IDirect3D9Ex** d3d);
using PFN_Direct3DCreate9 = IDirect3D9*(WINAPI*)(UINT sdkVersion);
using PFN_DXVA2CreateDirect3DDeviceManager9 = HRESULT(WINAPI*)(UINT* resetToken, IDirect3DDeviceManager9** manager);

}  // namespace d3d
