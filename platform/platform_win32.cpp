// Win32 implementation of the platform layer (platform.h): each function is the
// Windows call it is named after. The test seams (platform_testing.h) and the
// heap are in platform_hooks.cpp.
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "platform_hooks.h"

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace platform {

namespace {

// UTF-8 to UTF-16; empty on malformed input.
std::wstring toWide(const char* text) {
    if (!text || !*text) return std::wstring();
    // A length of -1 makes Windows count the terminator, so n is the text length plus one: "ab"
    // gives 3, the buffer holds 3 units and the final resize trims it to 2. Malformed UTF-8 gives
    // 0 here because of MB_ERR_INVALID_CHARS.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &out[0], n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

std::string mapLibraryName(const char* name) {
    // Windows loads the vendor libraries under their own names.
    return name ? std::string(name) : std::string();
}

ModuleHandle loadLibrary(const char* name) {
    const std::wstring wide = toWide(name);
    // An empty result stands for a null, empty or malformed name alike, and all three are answered
    // with null before Windows is asked.
    if (wide.empty()) return nullptr;
    return reinterpret_cast<ModuleHandle>(LoadLibraryW(wide.c_str()));
}

ModuleHandle loadSystemLibrary(const char* name) {
    const std::wstring wide = toWide(name);
    if (wide.empty()) return nullptr;
    wchar_t directory[1024];
    const UINT length = GetSystemDirectoryW(directory, 1024);
    // On success the length excludes the terminator; when the buffer is too small it is the size
    // needed, so 1024 or more means the directory was not written.
    if (length == 0 || length >= 1024) return nullptr;
    std::wstring path(directory, length);
    path += L'\\';
    path += wide;
    // The altered search path looks for the library's own dependencies in the directory of the
    // given path first. The flag needs an absolute path, which the system directory supplies.
    return reinterpret_cast<ModuleHandle>(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

void* getProcAddress(ModuleHandle module, const char* symbol) {
    if (!module || !symbol) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), symbol));
}

void freeLibrary(ModuleHandle module) {
    if (module) FreeLibrary(static_cast<HMODULE>(module));
}

// Finds only a module already loaded in the process and takes no reference, so the result must not
// be balanced with freeLibrary.
ModuleHandle getModuleHandle(const char* name) {
    const std::wstring wide = toWide(name);
    if (wide.empty()) return nullptr;
    return reinterpret_cast<ModuleHandle>(GetModuleHandleW(wide.c_str()));
}

std::string getModuleFileName(ModuleHandle module) {
    // Windows would read a null module as the running executable; here it yields an empty string.
    if (!module) return std::string();
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(),
                                           static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::string();
        // A truncated copy returns the full buffer size, so only a smaller n proves that the whole
        // path fitted.
        if (n < buffer.size()) return toUtf8(buffer.data());
        // Doubling from 260 gives 520, 1040 and so on up to 33280; if that is filled too, the loop
        // gives up.
        if (buffer.size() >= 32768) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

// ---------------------------------------------------------------------------
// File versions
// ---------------------------------------------------------------------------

uint32_t getFileVersionInfoSize(const std::string& path) {
    const std::wstring wide = toWide(path.c_str());
    if (wide.empty()) return 0;
    DWORD handle = 0;
    // Zero means failure. The handle is an output the call insists on and nothing uses it
    // afterwards.
    return GetFileVersionInfoSizeW(wide.c_str(), &handle);
}

bool getFileVersionInfo(const std::string& path, uint32_t size, void* block) {
    const std::wstring wide = toWide(path.c_str());
    if (wide.empty() || !block || size == 0) return false;
    return GetFileVersionInfoW(wide.c_str(), 0, size, block) != FALSE;
}

// On success *info points into block, so it is valid only while the caller keeps that block alive
// and unchanged. On failure neither output is written.
bool verQueryRootValue(const void* block, const FixedFileInfo** info, uint32_t* length) {
    if (!block || !info) return false;
    void* value = nullptr;
    UINT valueLength = 0;
    if (!VerQueryValueW(block, L"\\", &value, &valueLength) || !value ||
        valueLength < sizeof(FixedFileInfo)) {
        return false;
    }
    // The cast below reads the Windows structure through the platform's own type, so a difference
    // in size stops the build.
    static_assert(sizeof(VS_FIXEDFILEINFO) == sizeof(FixedFileInfo), "fixed file information layout");
    *info = static_cast<const FixedFileInfo*>(value);
    if (length) *length = valueLength;
    return true;
}

// ---------------------------------------------------------------------------
// Diagnostics and standard streams
// ---------------------------------------------------------------------------

void outputDebugString(const char* text) {
    if (!text) return;
    // A sink that answers true has taken the text, and the debugger does not get it as well.
    if (detail::sendToDebugSink(text)) return;
    OutputDebugStringA(text);
}

std::string toUtf8(const wchar_t* text) {
    if (!text || !*text) return std::string();
    // Unlike toWide, flags of 0 let invalid input through: an unpaired surrogate becomes a
    // replacement character. The last two arguments must be null for CP_UTF8.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

void writeStderrWide(const wchar_t* text) {
    // The C runtime here keeps no orientation per stream: wide text goes out
    // through the console code page, as a wide write does on Windows.
    if (!text) return;
    std::fputws(text, stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

uint32_t timeGetTime() {
    testing::ClockHooks hooks;
    // The hooks are optional one by one: with hooks installed but no now, the real clock answers.
    if (detail::clockHooks(&hooks) && hooks.now) return hooks.now();
    // The leading :: selects the Windows function; without it this function would call itself.
    return ::timeGetTime();
}

void sleep(uint32_t milliseconds) {
    testing::ClockHooks hooks;
    if (detail::clockHooks(&hooks) && hooks.sleep) {
        hooks.sleep(milliseconds);
        return;
    }
    ::Sleep(milliseconds);
}

// ---------------------------------------------------------------------------
// Desktop and COM task memory
// ---------------------------------------------------------------------------

void* desktopWindow() noexcept {
    return reinterpret_cast<void*>(GetDesktopWindow());
}

void* coTaskMemAlloc(size_t size) noexcept {
    // A zero-size request is raised to one byte, so null always means that the allocation failed.
    return CoTaskMemAlloc(size == 0 ? 1 : size);
}

void coTaskMemFree(void* block) noexcept {
    CoTaskMemFree(block);
}

// ---------------------------------------------------------------------------
// Critical section
// ---------------------------------------------------------------------------

struct CriticalSection::Impl {
    // An initialized CRITICAL_SECTION must not be moved or copied; living in a heap block keeps
    // its address fixed.
    CRITICAL_SECTION section;
};

CriticalSection::CriticalSection() : m_impl(new Impl) { InitializeCriticalSection(&m_impl->section); }
CriticalSection::~CriticalSection() {
    // Must come before the block is freed, and no thread may still own the section.
    DeleteCriticalSection(&m_impl->section);
    delete m_impl;
}
// The owning thread may enter again without blocking; each enter needs its own leave from that
// same thread.
void CriticalSection::enter() { EnterCriticalSection(&m_impl->section); }
void CriticalSection::leave() { LeaveCriticalSection(&m_impl->section); }

// ---------------------------------------------------------------------------
// Events and semaphores: kernel objects, whose handles another library signals
// with SetEvent / ReleaseSemaphore.
// ---------------------------------------------------------------------------

Handle createEvent(bool manualReset, bool initialState) {
    // A manual-reset event stays signaled until resetEvent, while an auto-reset one releases a
    // single waiter and clears itself.
    return CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
}

bool setEvent(Handle event) {
    return event && SetEvent(event) != FALSE;
}

bool resetEvent(Handle event) {
    return event && ResetEvent(event) != FALSE;
}

Handle createSemaphore(int32_t initialCount, int32_t maximumCount) {
    if (initialCount < 0 || maximumCount <= 0 || initialCount > maximumCount) return nullptr;
    return CreateSemaphoreW(nullptr, initialCount, maximumCount, nullptr);
}

bool releaseSemaphore(Handle semaphore, int32_t count) {
    if (!semaphore || count <= 0) return false;
    // Going over the maximum fails and changes nothing: with a maximum of 4 and a count of 3,
    // releasing 2 answers false and leaves 3.
    return ReleaseSemaphore(semaphore, count, nullptr) != FALSE;
}

namespace {

WaitResult waitResultOf(DWORD result) {
    if (result == WAIT_OBJECT_0) return WaitResult::Signaled;
    if (result == WAIT_TIMEOUT) return WaitResult::Timeout;
    // WAIT_FAILED and WAIT_ABANDONED both end up here.
    return WaitResult::Failed;
}

}  // namespace

WaitResult waitForSingleObject(Handle handle, uint32_t milliseconds) {
    if (!handle) return WaitResult::Failed;
    testing::ClockHooks hooks;
    // Polls and infinite waits go straight to Windows even with hooks installed; only a finite
    // timeout is simulated.
    if (milliseconds != 0 && milliseconds != kInfinite && detail::clockHooks(&hooks)) {
        // A handle that is already signaled answers at once, without the hook sleeping.
        const WaitResult first = waitResultOf(WaitForSingleObject(handle, 0));
        if (first != WaitResult::Timeout) return first;
        if (hooks.sleep) hooks.sleep(milliseconds);
        // The hook is given the whole timeout, so a signal that arrives during it is noticed only
        // by this second poll. For 50 ms: poll, hook sleep of 50, poll.
        return waitResultOf(WaitForSingleObject(handle, 0));
    }
    return waitResultOf(WaitForSingleObject(handle, milliseconds));
}

void closeHandle(Handle handle) {
    if (handle) CloseHandle(handle);
}

}  // namespace platform
