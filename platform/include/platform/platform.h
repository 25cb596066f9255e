// Platform services used by every back end in place of the operating system's
// own calls: module loading, file versions, debug output, locks, events and
// semaphores, sleeps and the millisecond clock, standard-stream text output and
// the heap used for large buffers.
//
// The interface carries no operating-system type, so a Win32 implementation can
// sit behind it; the Linux implementation is platform_linux.cpp. Back-end code
// calls only this layer, never the OS directly.
//
// Threading: every function may be called from any thread. Objects (Library,
// CriticalSection, Event, Semaphore) may be shared between threads once built;
// building and destroying one is the owner's job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

// Opaque module handle; null means "no module".
using ModuleHandle = void*;

// Maps a Windows library name ("nvcuda.dll") to the name loaded on this
// platform ("libcuda.so.1"). Names without an entry are returned unchanged.
// The comparison ignores ASCII case, as Windows does.
std::string mapLibraryName(const char* name);

// LoadLibraryW: load by name with the ordinary search order. Adds a reference.
ModuleHandle loadLibrary(const char* name);
// LoadLibraryExW with the altered search path, from the system directory.
// On Linux both forms search the dynamic loader's path.
ModuleHandle loadSystemLibrary(const char* name);
// GetProcAddress. Null when the module or the symbol is missing.
void* getProcAddress(ModuleHandle module, const char* symbol);
// FreeLibrary. Null is ignored.
void freeLibrary(ModuleHandle module);
// GetModuleHandleW: the module of that name when it is already loaded, without
// adding a reference; null otherwise.
ModuleHandle getModuleHandle(const char* name);
// GetModuleFileNameW: the module's file path with every link resolved (so a
// versioned driver file name shows through); empty on failure.
std::string getModuleFileName(ModuleHandle module);

// Owns one module reference; frees it on destruction.
class Library {
public:
    Library() = default;
    explicit Library(ModuleHandle handle) : m_handle(handle) {}
    ~Library() { reset(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    Library(Library&& other) noexcept : m_handle(other.m_handle) { other.m_handle = nullptr; }
    Library& operator=(Library&& other) noexcept {
        if (this != &other) { reset(); m_handle = other.m_handle; other.m_handle = nullptr; }
        return *this;
    }
    bool load(const char* name) { reset(); m_handle = loadLibrary(name); return m_handle != nullptr; }
    bool loadSystem(const char* name) { reset(); m_handle = loadSystemLibrary(name); return m_handle != nullptr; }
    void reset() { if (m_handle) { freeLibrary(m_handle); m_handle = nullptr; } }
    void* symbol(const char* name) const { return getProcAddress(m_handle, name); }
    ModuleHandle get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
private:
    ModuleHandle m_handle = nullptr;
};

// ---------------------------------------------------------------------------
// File versions (GetFileVersionInfoSizeW / GetFileVersionInfoW / VerQueryValueW)
// ---------------------------------------------------------------------------

// The fixed file information record of a version resource (VS_FIXEDFILEINFO).
struct FixedFileInfo {
    uint32_t dwSignature;
    uint32_t dwStrucVersion;
    uint32_t dwFileVersionMS;
    uint32_t dwFileVersionLS;
    uint32_t dwProductVersionMS;
    uint32_t dwProductVersionLS;
    uint32_t dwFileFlagsMask;
    uint32_t dwFileFlags;
    uint32_t dwFileOS;
    uint32_t dwFileType;
    uint32_t dwFileSubtype;
    uint32_t dwFileDateMS;
    uint32_t dwFileDateLS;
};
static_assert(sizeof(FixedFileInfo) == 52, "VS_FIXEDFILEINFO is 52 bytes");
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;

// On Linux a library has no version resource. The version is read from the
// file name that the path resolves to, in one of two forms:
//  - "name.so.A.B.C.D": four numbers are taken as the Windows file version
//    A.B.C.D as they stand;
//  - "name.so.MMM.mm[.pp]" (an NVIDIA driver version, for example
//    libnvidia-encode.so.550.54.14 or libnvidia-encode.so.535.104.05): file
//    version 6.14.(10 + MMM / 100).((MMM % 100) * 100 + min(mm, 99)), the
//    numbering of NVIDIA's Windows driver files, so driver 344.76 is
//    6.14.13.4476 and 535.104.05 is 6.14.15.3599. A minor above 99 counts as
//    99, which keeps the order of versions; the patch number is not used.
// A name that carries no version has no version resource (size 0).
uint32_t getFileVersionInfoSize(const std::string& path);
bool getFileVersionInfo(const std::string& path, uint32_t size, void* block);
// VerQueryValueW(block, "\\"): the fixed file information inside a block read
// by getFileVersionInfo.
bool verQueryRootValue(const void* block, const FixedFileInfo** info, uint32_t* length);

// ---------------------------------------------------------------------------
// Diagnostics and standard streams
// ---------------------------------------------------------------------------

// OutputDebugStringA. On Linux the text goes to a sink a test has installed
// (platform_testing.h); without one, to standard error when the environment
// variable HWVIDEO_DEBUG_OUTPUT is set and non-empty (read once, at the first
// line), and nowhere otherwise, as with no debugger listening.
void outputDebugString(const char* text);
// Formatted text on standard output, as printf.
void printStdout(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Writes wide text to standard error as narrow UTF-8 (a C stream's orientation
// is fixed at first use, so a wide write would break the host's own output),
// then flushes it.
void writeStderrWide(const wchar_t* text);
// Writes narrow text to standard error and flushes it.
void writeStderr(const char* text);
// Wide text to UTF-8.
std::string toUtf8(const wchar_t* text);

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

// timeGetTime: monotonic milliseconds, wrapping at 2^32.
uint32_t timeGetTime();
// Sleep.
void sleep(uint32_t milliseconds);

// ---------------------------------------------------------------------------
// Heap for large buffers (the library's global allocator)
// ---------------------------------------------------------------------------

// Null when no memory could be had (or when a test makes this allocation
// fail). Never throws.
void* allocate(size_t size) noexcept;
void deallocate(void* block) noexcept;

// ---------------------------------------------------------------------------
// Desktop and COM task memory
// ---------------------------------------------------------------------------

// GetDesktopWindow: an opaque, non-null handle of the desktop window, for
// APIs that want a focus window. Stable for the life of the process.
void* desktopWindow() noexcept;
// CoTaskMemAlloc / CoTaskMemFree: the process-wide COM task allocator, shared
// by every module of the process (system libraries hand out blocks that the
// caller frees with coTaskMemFree). On Linux it is the C heap (malloc/free),
// which is what stand-in libraries allocate such blocks from. Null is ignored.
void* coTaskMemAlloc(size_t size) noexcept;
void coTaskMemFree(void* block) noexcept;

// ---------------------------------------------------------------------------
// System faults
// ---------------------------------------------------------------------------

// Runs body(context) under a handler that takes every system fault escaping
// it (access violation, divide by zero, stack overflow...): true when the body
// returned, false when a fault ended it, with the fault's exception code in
// *faultCode when given (untouched when the body returned). Frames between the
// fault and the handler are abandoned without running their destructors, so
// the guarded body should be as small as the faulting code allows (a vendor
// library's call: hw_guard.h). C++ exceptions are the body's own business: it
// catches them itself. On Windows the handler is a structured exception frame;
// on Linux faults are signals, which the library leaves to the host, and the
// body is simply called.
bool runGuarded(void (*body)(void* context), void* context, uint32_t* faultCode = nullptr);

// ---------------------------------------------------------------------------
// Synchronisation
// ---------------------------------------------------------------------------

// A Windows critical section: recursive for the owning thread.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void enter();
    void leave();
private:
    struct Impl;
    Impl* m_impl;
};

class ScopedCriticalSection {
public:
    explicit ScopedCriticalSection(CriticalSection& cs) : m_cs(cs) { m_cs.enter(); }
    ~ScopedCriticalSection() { m_cs.leave(); }
    ScopedCriticalSection(const ScopedCriticalSection&) = delete;
    ScopedCriticalSection& operator=(const ScopedCriticalSection&) = delete;
private:
    CriticalSection& m_cs;
};

// A waitable kernel object. Its value may be handed to another library, which
// signals it without linking this one: on Linux the handle is an eventfd
// descriptor plus one (so 0 stays "no handle"); writing the 8-byte value 1 to
// that descriptor sets an event or releases one semaphore count.
using Handle = void*;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
enum class WaitResult { Signaled, Timeout, Failed };

// CreateEventW. Null on failure.
Handle createEvent(bool manualReset, bool initialState);
bool setEvent(Handle event);
bool resetEvent(Handle event);
// CreateSemaphoreW. Null on failure.
Handle createSemaphore(int32_t initialCount, int32_t maximumCount);
bool releaseSemaphore(Handle semaphore, int32_t count);
// WaitForSingleObject. A finite wait that a test clock is installed for does
// not block: it checks once and, when the object is not signalled, lets the
// test clock's sleep pass the time and answers Timeout.
WaitResult waitForSingleObject(Handle handle, uint32_t milliseconds);
// CloseHandle. Null is ignored.
void closeHandle(Handle handle);

// Owns one Handle; closes it on destruction.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle) : m_handle(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.m_handle) { other.m_handle = nullptr; }
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) { reset(); m_handle = other.m_handle; other.m_handle = nullptr; }
        return *this;
    }
    void reset(Handle handle = nullptr) { if (m_handle) closeHandle(m_handle); m_handle = handle; }
    Handle get() const { return m_handle; }
    Handle release() { Handle h = m_handle; m_handle = nullptr; return h; }
    explicit operator bool() const { return m_handle != nullptr; }
private:
    Handle m_handle = nullptr;
};

}  // namespace platform
