// Counting the heap allocations the library's own code makes, for the
// decoder allocation tests. Include it from exactly one source of a test
// program: it replaces the global operator new of that program.
//
// The library is linked into the test program; the stand-ins, the Media SDK
// dispatcher and runtime, and the C++ runtime are other modules. An
// allocation belongs to the library when the innermost frame of its call
// stack that lies in this program or in a device module (stand-in or
// dispatcher) lies in this program: a library callback that allocates inside
// a stand-in's call counts, a stand-in that allocates while the library
// waits for it does not (standard-library code is looked through). Buffers
// from the library's heap (platform::allocate) are counted through its
// allocation hook. Every thread is counted while armed (the Intel decoder
// delivers on a thread of its own).
#pragma once

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform_testing.h"

namespace liballoc {

inline std::atomic<bool>& armed() {
    static std::atomic<bool> a{false};
    return a;
}
inline std::atomic<long>& counted() {
    static std::atomic<long> c{0};
    return c;
}

inline bool deviceModule(const char* file) {
    return file && (std::strstr(file, "simlib") || std::strstr(file, "libnvcuvid") || std::strstr(file, "libcuda") ||
                    std::strstr(file, "libmfx"));
}

inline const void* programBase() {
    static const void* const base = [] {
        Dl_info self{};
        void* frames[1];
        backtrace(frames, 1);  // loads the unwinder now, not inside an allocation
        return dladdr(reinterpret_cast<void*>(&deviceModule), &self) ? static_cast<const void*>(self.dli_fbase)
                                                                      : nullptr;
    }();
    return base;
}

// Standard-library code: its instances in this program may serve a device
// module too (sanitizer builds export them, and the modules bind to them).
inline bool standardLibrary(const char* symbol) {
    static const char* const prefixes[] = {"_ZNSt", "_ZNKSt", "_ZSt", "_ZNSa", "_ZNKSa", "_ZN9__gnu_cxx"};
    if (!symbol) return false;
    for (const char* p : prefixes)
        if (std::strncmp(symbol, p, std::strlen(p)) == 0) return true;
    return false;
}

// Whose code is at `address`: 1 this program's own, -1 a device module's, 0
// neither (the C++ runtime, libc, standard-library code).
inline int moduleOf(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info)) return 0;
    if (info.dli_fbase == programBase()) return standardLibrary(info.dli_sname) ? 0 : 1;
    return deviceModule(info.dli_fname) ? -1 : 0;
}

// `caller`: the return address of the replaced operator new, where the
// walk up the stack starts (the frames below it are the counting itself,
// whatever the sanitizers insert).
inline bool libraryAllocation(const void* caller) {
    static thread_local bool inside = false;
    if (inside) return false;
    const int own = moduleOf(caller);
    if (own != 0) return own > 0;
    inside = true;
    void* frames[64];
    const int n = backtrace(frames, 64);
    int i = 0;
    while (i < n && frames[i] != caller) ++i;
    int found = 0;
    for (++i; i < n && found == 0; ++i) found = moduleOf(frames[i]);
    inside = false;
    return found > 0;
}

inline void* allocate(size_t size, const void* caller) {
    if (armed().load(std::memory_order_relaxed) && libraryAllocation(caller)) ++counted();
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

// Counts the library's allocations, on every thread, while alive.
class Count {
public:
    Count() {
        programBase();
        platform::testing::setAllocationHook([](size_t, uint64_t) {
            if (armed().load()) ++counted();
            return true;
        });
        counted() = 0;
        armed() = true;
    }
    ~Count() {
        armed() = false;
        platform::testing::setAllocationHook(nullptr);
    }
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;
    long value() const { return counted().load(); }
};

}  // namespace liballoc

#define LIBALLOC_CALLER __builtin_return_address(0)
__attribute__((noinline)) void* operator new(size_t size) { return liballoc::allocate(size, LIBALLOC_CALLER); }
__attribute__((noinline)) void* operator new[](size_t size) { return liballoc::allocate(size, LIBALLOC_CALLER); }
__attribute__((noinline)) void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return liballoc::allocate(size, LIBALLOC_CALLER);
    } catch (...) {
        return nullptr;
    }
}
__attribute__((noinline)) void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return liballoc::allocate(size, LIBALLOC_CALLER);
    } catch (...) {
        return nullptr;
    }
}
#undef LIBALLOC_CALLER
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
