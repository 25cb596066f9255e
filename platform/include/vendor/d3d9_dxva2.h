// Direct3D 9 / 9Ex and DXVA2 declarations for the hardware decoding probe and
// for the stand-in libraries that take the place of d3d9.dll and dxva2.dll on
// Linux. The Windows build takes the system's declarations instead
// (d3d9_dxva2_win32.h), under the same names.
//
// Only what the probe calls is declared. Each interface lists the methods the
// probe uses, in the order this header fixes for both the probe and the
// stand-ins; it is not the method order of the Windows system libraries, so
// the declarations are not meant to be binary compatible with them.
//
// Everything lives in namespace d3d so that the Windows base type names
// (GUID, HRESULT, UINT, ...) cannot clash with other vendor headers.
//
// Ownership follows COM: every object handed out carries one reference for
// the receiver, who gives it back with Release(). ComPtr (below) does that.
// Threading: the interfaces say nothing of their own; the probe uses every
// object from one thread.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define D3D_CALL __stdcall
#else
#define D3D_CALL
#endif

#if defined(_WIN32)
// The Windows build calls the system's own interfaces, as MinGW-w64 declares
// them; the declarations below are for the Linux build and its stand-ins.
#include "vendor/d3d9_dxva2_win32.h"
#else

namespace d3d {

// ---------------------------------------------------------------------------
// Base types
// ---------------------------------------------------------------------------

using HRESULT = int32_t;
using UINT = uint32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using USHORT = uint16_t;
using HWND = void*;
using HANDLE = void*;

constexpr BOOL kTrue = 1;
constexpr BOOL kFalse = 0;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT D3DERR_NOTAVAILABLE = static_cast<HRESULT>(0x8876086Au);
constexpr HRESULT D3DERR_INVALIDCALL = static_cast<HRESULT>(0x8876086Cu);

constexpr bool succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool failed(HRESULT hr) { return hr < 0; }

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

using IID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// {00000000-0000-0000-c000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {fc51a551-d5e7-11d9-af55-00054e43ff02}
inline constexpr IID IID_IDirectXVideoDecoderService = {
    0xfc51a551, 0xd5e7, 0x11d9, {0xaf, 0x55, 0x00, 0x05, 0x4e, 0x43, 0xff, 0x02}};
// H.264 variable-length decoding profile, {1b81be68-a0c7-11d3-b984-00c04f2e73c5}
inline constexpr GUID DXVA2_ModeH264_E = {
    0x1b81be68, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};

// ---------------------------------------------------------------------------
// Direct3D 9 enumerations and records
// ---------------------------------------------------------------------------

constexpr UINT D3D_SDK_VERSION = 32;
constexpr UINT D3DADAPTER_DEFAULT = 0;

constexpr uint32_t makeFourCC(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

using D3DFORMAT = uint32_t;
constexpr D3DFORMAT D3DFMT_UNKNOWN = 0;
constexpr D3DFORMAT D3DFMT_A8R8G8B8 = 21;
constexpr D3DFORMAT D3DFMT_X8R8G8B8 = 22;
constexpr D3DFORMAT D3DFMT_R5G6B5 = 23;
constexpr D3DFORMAT D3DFMT_YV12 = makeFourCC('Y', 'V', '1', '2');
constexpr D3DFORMAT D3DFMT_NV12 = makeFourCC('N', 'V', '1', '2');
static_assert(D3DFMT_YV12 == 0x32315659u, "YV12");
static_assert(D3DFMT_NV12 == 0x3231564Eu, "NV12");

using D3DDEVTYPE = uint32_t;
constexpr D3DDEVTYPE D3DDEVTYPE_HAL = 1;

using D3DPOOL = uint32_t;
constexpr D3DPOOL D3DPOOL_DEFAULT = 0;

using D3DMULTISAMPLE_TYPE = uint32_t;
constexpr D3DMULTISAMPLE_TYPE D3DMULTISAMPLE_NONE = 0;

using D3DSWAPEFFECT = uint32_t;
constexpr D3DSWAPEFFECT D3DSWAPEFFECT_DISCARD = 1;

using D3DSCANLINEORDERING = uint32_t;
using D3DDISPLAYROTATION = uint32_t;
constexpr D3DDISPLAYROTATION D3DDISPLAYROTATION_IDENTITY = 1;

constexpr DWORD D3DPRESENTFLAG_VIDEO = 0x10;

// Device behaviour flags.
constexpr DWORD D3DCREATE_FPU_PRESERVE = 0x02;
constexpr DWORD D3DCREATE_MULTITHREADED = 0x04;
constexpr DWORD D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x20;

struct D3DDISPLAYMODE {
    UINT Width;
    UINT Height;
    UINT RefreshRate;
    D3DFORMAT Format;
};
static_assert(sizeof(D3DDISPLAYMODE) == 16, "D3DDISPLAYMODE");

struct D3DDISPLAYMODEEX {
    UINT Size;  // sizeof(D3DDISPLAYMODEEX), set by the caller
    UINT Width;
    UINT Height;
    UINT RefreshRate;
    D3DFORMAT Format;
    D3DSCANLINEORDERING ScanLineOrdering;
};
static_assert(sizeof(D3DDISPLAYMODEEX) == 24, "D3DDISPLAYMODEEX");

struct D3DPRESENT_PARAMETERS {
    UINT BackBufferWidth;
    UINT BackBufferHeight;
    D3DFORMAT BackBufferFormat;
    UINT BackBufferCount;
    D3DMULTISAMPLE_TYPE MultiSampleType;
    DWORD MultiSampleQuality;
    D3DSWAPEFFECT SwapEffect;
    HWND hDeviceWindow;
    BOOL Windowed;
    BOOL EnableAutoDepthStencil;
    D3DFORMAT AutoDepthStencilFormat;
    DWORD Flags;
    UINT FullScreen_RefreshRateInHz;
    UINT PresentationInterval;
};

// ---------------------------------------------------------------------------
// DXVA2 records
// ---------------------------------------------------------------------------

// Surface kinds of IDirectXVideoAccelerationService::CreateSurface.
constexpr DWORD DXVA2_VideoDecoderRenderTarget = 0;

// The packed extended-format word of DXVA2_VideoDesc. Bits 0-7 hold the sample
// format; the remaining bits (chroma siting, nominal range, transfer matrix,
// lighting, primaries, transfer function) are 0 in everything declared here.
struct DXVA2_ExtendedFormat {
    UINT value;
};
constexpr UINT DXVA2_SampleProgressiveFrame = 2;
constexpr UINT sampleFormatOf(DXVA2_ExtendedFormat format) { return format.value & 0xFFu; }

struct DXVA2_Frequency {
    UINT Numerator;
    UINT Denominator;
};

struct DXVA2_VideoDesc {
    UINT SampleWidth;
    UINT SampleHeight;
    DXVA2_ExtendedFormat SampleFormat;
    D3DFORMAT Format;
    DXVA2_Frequency InputSampleFreq;
    DXVA2_Frequency OutputFrameFreq;
    UINT UABProtectionLevel;
    UINT Reserved;
};
static_assert(sizeof(DXVA2_VideoDesc) == 40, "DXVA2_VideoDesc");

struct DXVA2_ConfigPictureDecode {
    GUID guidConfigBitstreamEncryption;
    GUID guidConfigMBcontrolEncryption;
    GUID guidConfigResidDiffEncryption;
    UINT ConfigBitstreamRaw;
    UINT ConfigMBcontrolRasterOrder;
    UINT ConfigResidDiffHost;
    UINT ConfigSpatialResid8;
    UINT ConfigResid8Subtraction;
    UINT ConfigSpatialHost8or9Clipping;
    UINT ConfigSpatialResidInterleaved;
    UINT ConfigIntraResidUnsigned;
    UINT ConfigResidDiffAccelerator;
    UINT ConfigHostInverseScan;
    UINT ConfigSpecificIDCT;
    UINT Config4GroupedCoefs;
    USHORT ConfigMinRenderTargetBuffCount;
    USHORT ConfigDecoderSpecific;
};
static_assert(sizeof(DXVA2_ConfigPictureDecode) == 100, "DXVA2_ConfigPictureDecode");

// ---------------------------------------------------------------------------
// Interfaces. The destructors are protected and not virtual, as COM objects
// are destroyed only by their own Release().
// ---------------------------------------------------------------------------

class IUnknown {
public:
    virtual HRESULT D3D_CALL QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG D3D_CALL AddRef() = 0;
    virtual ULONG D3D_CALL Release() = 0;

protected:
    ~IUnknown() = default;
};

class IDirect3DSurface9 : public IUnknown {
protected:
    ~IDirect3DSurface9() = default;
};

class IDirect3DDevice9 : public IUnknown {
public:
    virtual HRESULT D3D_CALL CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                                         IDirect3DSurface9** surface, HANDLE* sharedHandle) = 0;

protected:
    ~IDirect3DDevice9() = default;
};

class IDirect3DDevice9Ex : public IDirect3DDevice9 {
protected:
    ~IDirect3DDevice9Ex() = default;
};

class IDirect3D9 : public IUnknown {
public:
    virtual HRESULT D3D_CALL CheckDeviceType(UINT adapter, D3DDEVTYPE deviceType, D3DFORMAT adapterFormat,
                                             D3DFORMAT backBufferFormat, BOOL windowed) = 0;
    virtual HRESULT D3D_CALL GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) = 0;
    virtual HRESULT D3D_CALL CreateDevice(UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow, DWORD behaviorFlags,
                                          D3DPRESENT_PARAMETERS* presentationParameters,
                                          IDirect3DDevice9** device) = 0;

protected:
    ~IDirect3D9() = default;
};

class IDirect3D9Ex : public IDirect3D9 {
public:
    virtual HRESULT D3D_CALL GetAdapterDisplayModeEx(UINT adapter, D3DDISPLAYMODEEX* mode,
                                                     D3DDISPLAYROTATION* rotation) = 0;
    virtual HRESULT D3D_CALL CreateDeviceEx(UINT adapter, D3DDEVTYPE deviceType, HWND focusWindow,
                                            DWORD behaviorFlags, D3DPRESENT_PARAMETERS* presentationParameters,
                                            D3DDISPLAYMODEEX* fullscreenDisplayMode,
                                            IDirect3DDevice9Ex** device) = 0;

protected:
    ~IDirect3D9Ex() = default;
};

class IDirectXVideoDecoder : public IUnknown {
protected:
    ~IDirectXVideoDecoder() = default;
};

class IDirectXVideoAccelerationService : public IUnknown {
public:
    // Creates backBuffers + 1 surfaces into surfaces[0..backBuffers].
    virtual HRESULT D3D_CALL CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL pool,
                                           DWORD usage, DWORD dxvaType, IDirect3DSurface9** surfaces,
                                           HANDLE* sharedHandle) = 0;

protected:
    ~IDirectXVideoAccelerationService() = default;
};

class IDirectXVideoDecoderService : public IDirectXVideoAccelerationService {
public:
    // *configurations is allocated with the COM task allocator; the caller
    // frees it with CoTaskMemFree.
    virtual HRESULT D3D_CALL GetDecoderConfigurations(REFGUID guid, const DXVA2_VideoDesc* videoDesc, void* reserved,
                                                      UINT* count, DXVA2_ConfigPictureDecode** configurations) = 0;
    virtual HRESULT D3D_CALL CreateVideoDecoder(REFGUID guid, const DXVA2_VideoDesc* videoDesc,
                                                const DXVA2_ConfigPictureDecode* config,
                                                IDirect3DSurface9** renderTargets, UINT renderTargetCount,
                                                IDirectXVideoDecoder** decoder) = 0;

protected:
    ~IDirectXVideoDecoderService() = default;
};

class IDirect3DDeviceManager9 : public IUnknown {
public:
    virtual HRESULT D3D_CALL ResetDevice(IDirect3DDevice9* device, UINT resetToken) = 0;
    virtual HRESULT D3D_CALL OpenDeviceHandle(HANDLE* deviceHandle) = 0;
    virtual HRESULT D3D_CALL CloseDeviceHandle(HANDLE deviceHandle) = 0;
    virtual HRESULT D3D_CALL GetVideoService(HANDLE deviceHandle, REFIID riid, void** service) = 0;

protected:
    ~IDirect3DDeviceManager9() = default;
};

// ---------------------------------------------------------------------------
// Library entry points (looked up by name)
// ---------------------------------------------------------------------------

// d3d9.dll "Direct3DCreate9Ex"
using PFN_Direct3DCreate9Ex = HRESULT(D3D_CALL*)(UINT sdkVersion, IDirect3D9Ex** d3d);
// d3d9.dll "Direct3DCreate9": null on failure.
using PFN_Direct3DCreate9 = IDirect3D9*(D3D_CALL*)(UINT sdkVersion);
// dxva2.dll "DXVA2CreateDirect3DDeviceManager9"
using PFN_DXVA2CreateDirect3DDeviceManager9 = HRESULT(D3D_CALL*)(UINT* resetToken,
                                                                 IDirect3DDeviceManager9** manager);

}  // namespace d3d

#endif  // !_WIN32

namespace d3d {

// ---------------------------------------------------------------------------
// ComPtr: owns one reference to a COM object and releases it on destruction.
// Move-only; a ComPtr<Derived> moves into a ComPtr<Base>.
// ---------------------------------------------------------------------------

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    // Takes over the reference the caller holds.
    explicit ComPtr(T* object) noexcept : m_object(object) {}
    ~ComPtr() { reset(); }

    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;

    ComPtr(ComPtr&& other) noexcept : m_object(other.detach()) {}
    template <class U>
    ComPtr(ComPtr<U>&& other) noexcept : m_object(other.detach()) {}

    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) reset(other.detach());
        return *this;
    }
    template <class U>
    ComPtr& operator=(ComPtr<U>&& other) noexcept {
        reset(other.detach());
        return *this;
    }

    // A new reference to an object someone else owns.
    static ComPtr retain(T* object) noexcept {
        if (object) object->AddRef();
        return ComPtr(object);
    }

    T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

    // Releases the object held and returns the slot for an out parameter.
    T** put() noexcept {
        reset();
        return &m_object;
    }
    // Gives up ownership without releasing.
    T* detach() noexcept {
        T* object = m_object;
        m_object = nullptr;
        return object;
    }
    void reset(T* object = nullptr) noexcept {
        T* old = m_object;
        m_object = object;
        if (old) old->Release();
    }

private:
    T* m_object = nullptr;
};

}  // namespace d3d
