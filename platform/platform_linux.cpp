// Linux implementation of the platform layer (platform.h). The test seams
// (platform_testing.h) and the heap are in platform_hooks.cpp.
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "platform_hooks.h"

#include <dlfcn.h>
#include <link.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------
namespace {

struct NameMapping {
    const char* windowsName;
    const char* platformName;
};

// Windows vendor library names and the names loaded here.
const NameMapping kLibraryNames[] = {
    {"nvEncodeAPI64.dll", "libnvidia-encode.so.1"},
    {"nvcuda.dll", "libcuda.so.1"},
    {"nvcuvid.dll", "libnvcuvid.so.1"},
    {"d3d9.dll", "libhwvideo-d3d9.so.1"},
    {"dxva2.dll", "libhwvideo-dxva2.so.1"},
};

bool equalsIgnoreCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char ca = *a, cb = *b;
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb - 'A' + 'a');
        if (ca != cb) return false;
    }
    return *a == *b;
}

}  // namespace

std::string mapLibraryName(const char* name) {
    if (!name) return std::string();
    for (const NameMapping& m : kLibraryNames) {
        if (equalsIgnoreCase(name, m.windowsName)) return m.platformName;
    }
    return name;
}

ModuleHandle loadLibrary(const char* name) {
    if (!name || !*name) return nullptr;
    const std::string mapped = mapLibraryName(name);
    return dlopen(mapped.c_str(), RTLD_NOW | RTLD_LOCAL);
}

ModuleHandle loadSystemLibrary(const char* name) {
    // Linux has no separate system directory for driver libraries: the dynamic
    // loader's own search path is the system's order.
    return loadLibrary(name);
}

void* getProcAddress(ModuleHandle module, const char* symbol) {
    if (!module || !symbol) return nullptr;
    return dlsym(module, symbol);
}

void freeLibrary(ModuleHandle module) {
    if (module) dlclose(module);
}

ModuleHandle getModuleHandle(const char* name) {
    if (!name || !*name) return nullptr;
    const std::string mapped = mapLibraryName(name);
    void* handle = dlopen(mapped.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    // RTLD_NOLOAD still counts a reference; GetModuleHandle adds none.
    if (handle) dlclose(handle);
    return handle;
}

std::string getModuleFileName(ModuleHandle module) {
    if (!module) return std::string();
    struct link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name) {
        return std::string();
    }
    char resolved[PATH_MAX];
    if (!realpath(map->l_name, resolved)) return std::string(map->l_name);
    return std::string(resolved);
}

// ---------------------------------------------------------------------------
// File versions
// ---------------------------------------------------------------------------
namespace {

// The block getFileVersionInfo writes: a tag and the fixed file information.
struct VersionBlock {
    char tag[8];
    FixedFileInfo info;
};
constexpr char kVersionBlockTag[8] = {'V', 'S', '_', 'V', 'E', 'R', '\0', '\0'};

bool parseNumber(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 9) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    *value = v;
    return true;
}

// Reads the version that the file name carries after ".so.".
bool versionFromPath(const std::string& path, uint32_t* ms, uint32_t* ls) {
    const size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t so = base.rfind(".so.");
    if (so == std::string::npos) return false;
    std::vector<uint32_t> parts;
    size_t start = so + 4;
    while (start <= base.size()) {
        size_t dot = base.find('.', start);
        if (dot == std::string::npos) dot = base.size();
        uint32_t v = 0;
        if (!parseNumber(base.substr(start, dot - start), &v)) return false;
        parts.push_back(v);
        start = dot + 1;
    }
    uint32_t a, b, c, d;
    if (parts.size() == 4) {
        a = parts[0]; b = parts[1]; c = parts[2]; d = parts[3];
        if (a > 0xFFFF || b > 0xFFFF || c > 0xFFFF || d > 0xFFFF) return false;
    } else if (parts.size() == 2 || parts.size() == 3) {
        // NVIDIA's Linux versions carry two- or three-digit minors
        // (535.104.05); the Windows build number holds two digits, so a minor
        // above 99 counts as 99. The order of versions is kept (never
        // reversed), and the patch number does not take part.
        const uint32_t major = parts[0];
        const uint32_t minor = parts[1] > 99 ? 99 : parts[1];
        if (major > 9999) return false;
        a = 6; b = 14; c = 10 + major / 100; d = (major % 100) * 100 + minor;
    } else {
        return false;
    }
    *ms = (a << 16) | b;
    *ls = (c << 16) | d;
    return true;
}

}  // namespace

uint32_t getFileVersionInfoSize(const std::string& path) {
    uint32_t ms, ls;
    if (!versionFromPath(path, &ms, &ls)) return 0;
    if (access(path.c_str(), F_OK) != 0) return 0;
    return sizeof(VersionBlock);
}

bool getFileVersionInfo(const std::string& path, uint32_t size, void* block) {
    uint32_t ms, ls;
    if (!block || size < sizeof(VersionBlock) || !versionFromPath(path, &ms, &ls)) return false;
    if (access(path.c_str(), F_OK) != 0) return false;
    VersionBlock v;
    std::memset(&v, 0, sizeof(v));
    std::memcpy(v.tag, kVersionBlockTag, sizeof(v.tag));
    v.info.dwSignature = kFixedFileInfoSignature;
    v.info.dwStrucVersion = 0x00010000;
    v.info.dwFileVersionMS = ms;
    v.info.dwFileVersionLS = ls;
    v.info.dwProductVersionMS = ms;
    v.info.dwProductVersionLS = ls;
    v.info.dwFileType = 2;  // a library
    std::memcpy(block, &v, sizeof(v));
    return true;
}

bool verQueryRootValue(const void* block, const FixedFileInfo** info, uint32_t* length) {
    if (!block || !info) return false;
    const VersionBlock* v = static_cast<const VersionBlock*>(block);
    if (std::memcmp(v->tag, kVersionBlockTag, sizeof(kVersionBlockTag)) != 0) return false;
    *info = &v->info;
    if (length) *length = sizeof(FixedFileInfo);
    return true;
}

// ---------------------------------------------------------------------------
// Diagnostics and standard streams
// ---------------------------------------------------------------------------

void outputDebugString(const char* text) {
    if (!text) return;
    if (detail::sendToDebugSink(text)) return;
    // Standard error stands in for a listening debugger only when asked for.
    // Read once, at the first line (not at load time).
    static const bool toStderr = [] {
        const char* value = std::getenv("HWVIDEO_DEBUG_OUTPUT");
        return value && *value;
    }();
    if (toStderr) std::fputs(text, stderr);
}

std::string toUtf8(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    for (const wchar_t* p = text; *p; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

void writeStderrWide(const wchar_t* text) {
    writeStderr(toUtf8(text).c_str());
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

uint32_t timeGetTime() {
    testing::ClockHooks hooks;
    if (detail::clockHooks(&hooks) && hooks.now) return hooks.now();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void sleep(uint32_t milliseconds) {
    testing::ClockHooks hooks;
    if (detail::clockHooks(&hooks) && hooks.sleep) {
        hooks.sleep(milliseconds);
        return;
    }
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000u;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------
// Desktop and COM task memory
// ---------------------------------------------------------------------------

void* desktopWindow() noexcept {
    // No window system here: any stable non-null value serves as the handle.
    static char desktop;
    return &desktop;
}

void* coTaskMemAlloc(size_t size) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

void coTaskMemFree(void* block) noexcept {
    std::free(block);
}

// ---------------------------------------------------------------------------
// System faults
// ---------------------------------------------------------------------------

bool runGuarded(void (*body)(void*), void* context, uint32_t*) {
    body(context);
    return true;
}

// ---------------------------------------------------------------------------
// Critical section
// ---------------------------------------------------------------------------

struct CriticalSection::Impl {
    std::recursive_mutex mutex;
};

CriticalSection::CriticalSection() : m_impl(new Impl) {}
CriticalSection::~CriticalSection() { delete m_impl; }
void CriticalSection::enter() { m_impl->mutex.lock(); }
void CriticalSection::leave() { m_impl->mutex.unlock(); }

// ---------------------------------------------------------------------------
// Events and semaphores over eventfd.
// An auto-reset event is a plain eventfd: a wait reads (and so clears) the
// counter. A manual-reset event is waited on by polling without reading and
// reset by a non-blocking read. A semaphore is an EFD_SEMAPHORE eventfd whose
// every read takes one count. Every handle value is the descriptor plus one.
// ---------------------------------------------------------------------------
namespace {

enum class Kind : uint8_t { None, AutoEvent, ManualEvent, Semaphore };

// Kind of every descriptor we created, so a wait knows whether to consume.
std::mutex& kindMutex() {
    static std::mutex m;
    return m;
}
std::vector<Kind>& kinds() {
    static std::vector<Kind> k;
    return k;
}

void setKind(int fd, Kind kind) {
    std::lock_guard<std::mutex> lock(kindMutex());
    std::vector<Kind>& k = kinds();
    if (static_cast<size_t>(fd) >= k.size()) k.resize(static_cast<size_t>(fd) + 1, Kind::None);
    k[static_cast<size_t>(fd)] = kind;
}

Kind kindOf(int fd) {
    std::lock_guard<std::mutex> lock(kindMutex());
    const std::vector<Kind>& k = kinds();
    if (fd < 0 || static_cast<size_t>(fd) >= k.size()) return Kind::None;
    return k[static_cast<size_t>(fd)];
}

int fdOf(Handle handle) {
    return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1);
}

Handle handleOf(int fd) {
    return reinterpret_cast<Handle>(static_cast<intptr_t>(fd) + 1);
}

Handle createObject(unsigned int initial, int flags, Kind kind) {
    const int fd = eventfd(initial, EFD_CLOEXEC | EFD_NONBLOCK | flags);
    if (fd < 0) return nullptr;
    setKind(fd, kind);
    return handleOf(fd);
}

bool writeCount(Handle handle, uint64_t count) {
    if (!handle || count == 0) return false;
    const int fd = fdOf(handle);
    for (;;) {
        const ssize_t n = write(fd, &count, sizeof(count));
        if (n == static_cast<ssize_t>(sizeof(count))) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Tries to take the object without blocking.
bool tryTake(int fd, Kind kind) {
    if (kind == Kind::ManualEvent) {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }
    uint64_t value = 0;
    for (;;) {
        const ssize_t n = read(fd, &value, sizeof(value));
        if (n == static_cast<ssize_t>(sizeof(value))) {
            if (kind == Kind::AutoEvent || kind == Kind::None) return true;
            return true;  // semaphore: one count taken
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

Handle createEvent(bool manualReset, bool initialState) {
    return createObject(initialState ? 1u : 0u, 0, manualReset ? Kind::ManualEvent : Kind::AutoEvent);
}

bool setEvent(Handle event) {
    if (!event) return false;
    const Kind kind = kindOf(fdOf(event));
    if (kind == Kind::ManualEvent) {
        // Keep the counter at one so that a reset needs a single read.
        struct pollfd p = {fdOf(event), POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) return true;
    }
    return writeCount(event, 1);
}

bool resetEvent(Handle event) {
    if (!event) return false;
    uint64_t value = 0;
    const ssize_t n = read(fdOf(event), &value, sizeof(value));
    return n == static_cast<ssize_t>(sizeof(value)) || (n < 0 && errno == EAGAIN);
}

Handle createSemaphore(int32_t initialCount, int32_t maximumCount) {
    if (initialCount < 0 || maximumCount <= 0 || initialCount > maximumCount) return nullptr;
    return createObject(static_cast<unsigned int>(initialCount), EFD_SEMAPHORE, Kind::Semaphore);
}

bool releaseSemaphore(Handle semaphore, int32_t count) {
    if (count <= 0) return false;
    return writeCount(semaphore, static_cast<uint64_t>(count));
}

WaitResult waitForSingleObject(Handle handle, uint32_t milliseconds) {
    if (!handle) return WaitResult::Failed;
    const int fd = fdOf(handle);
    const Kind kind = kindOf(fd);
    if (tryTake(fd, kind)) return WaitResult::Signaled;
    if (milliseconds == 0) return WaitResult::Timeout;

    testing::ClockHooks hooks;
    if (milliseconds != kInfinite && detail::clockHooks(&hooks)) {
        if (hooks.sleep) hooks.sleep(milliseconds);
        return tryTake(fd, kind) ? WaitResult::Signaled : WaitResult::Timeout;
    }

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int timeout = -1;
        if (milliseconds != kInfinite) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsed >= static_cast<int64_t>(milliseconds)) return WaitResult::Timeout;
            timeout = static_cast<int>(static_cast<int64_t>(milliseconds) - elapsed);
        }
        struct pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, timeout);
        if (r < 0 && errno != EINTR) return WaitResult::Failed;
        // Another waiter may have taken it between poll and read: try again.
        if (r > 0 && tryTake(fd, kind)) return WaitResult::Signaled;
    }
}

void closeHandle(Handle handle) {
    if (!handle) return;
    const int fd = fdOf(handle);
    setKind(fd, Kind::None);
    close(fd);
}

}  // namespace platform
