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
// waits for it does not. Buffers from the library's heap (platform::allocate)
// are counted through its allocation hook. Every thread is counted while
// armed (the Intel decoder delivers on a thread of its own).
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

inline bool libraryAllocation() {
    static thread_local bool inside = false;
    if (inside) return false;
    inside = true;
    void* frames[64];
    const int n = backtrace(frames, 64);
    bool library = false;
    // Frames 0 and 1: this function and the replaced operator new.
    for (int i = 2; i < n; ++i) {
        Dl_info info{};
        if (!dladdr(frames[i], &info)) continue;
        if (info.dli_fbase == programBase()) {
            library = true;
            break;
        }
        if (deviceModule(info.dli_fname)) break;
    }
    inside = false;
    return library;
}

inline void* allocate(size_t size) {
    if (armed().load(std::memory_order_relaxed) && libraryAllocation()) ++counted();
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

void* operator new(size_t size) { return liballoc::allocate(size); }
void* operator new[](size_t size) { return liballoc::allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return liballoc::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
