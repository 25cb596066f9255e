// Pieces shared by the stand-in device libraries: the export attribute, the
// thread id calls are recorded with, the operating-system calls a stand-in
// makes (another stand-in's symbol, signalling a waitable handle), the table
// of injected failures and the gate a blocking call waits on.
//
// Threading: FailurePlan is not locked itself; the owning stand-in calls it
// under its own state mutex. Gate is safe from any thread.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#define HWSIM_EXPORT extern "C" __declspec(dllexport)
#else
#define HWSIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace sim {

// The name a stand-in library has on this system, from its Linux name.
inline const char* libraryFileName(const char* linuxName) {
#if defined(_WIN32)
    static const char* const kNames[][2] = {
        {"libnvidia-encode.so.1", "nvEncodeAPI64.dll"},
        {"libcuda.so.1", "nvcuda.dll"},
        {"libnvcuvid.so.1", "nvcuvid.dll"},
    };
    for (const auto& n : kNames) {
        if (std::string(linuxName) == n[0]) return n[1];
    }
#endif
    return linuxName;
}

#if defined(_WIN32)
inline uint64_t threadId() { return static_cast<uint64_t>(GetCurrentThreadId()); }

// Opens a library (adding a reference); null when it cannot be loaded.
inline void* openLibrary(const char* linuxName) {
    return reinterpret_cast<void*>(LoadLibraryA(libraryFileName(linuxName)));
}
inline void* librarySymbol(void* library, const char* name) {
    return library ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name)) : nullptr;
}
// A symbol of a library already loaded in this process, or null.
inline void* loadedLibrarySymbol(const char* linuxName, const char* name) {
    return librarySymbol(reinterpret_cast<void*>(GetModuleHandleA(libraryFileName(linuxName))), name);
}
// Adds a reference to a library this process has already loaded; null when
// it is not loaded (nothing is loaded then).
inline void* referenceLoadedLibrary(const char* linuxName) {
    HMODULE module = nullptr;
    return GetModuleHandleExA(0, libraryFileName(linuxName), &module) ? reinterpret_cast<void*>(module) : nullptr;
}
// Drops a reference that openLibrary or referenceLoadedLibrary took.
inline void closeLibrary(void* library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}
// Signals an event handle the product gave (SetEvent).
inline void signalWaitable(void* handle) {
    if (handle) SetEvent(handle);
}
#else
inline uint64_t threadId() { return static_cast<uint64_t>(pthread_self()); }

inline void* openLibrary(const char* linuxName) { return dlopen(linuxName, RTLD_NOW); }
inline void* librarySymbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }
inline void* referenceLoadedLibrary(const char* linuxName) { return dlopen(linuxName, RTLD_NOW | RTLD_NOLOAD); }
inline void closeLibrary(void* library) {
    if (library) dlclose(library);
}
inline void* loadedLibrarySymbol(const char* linuxName, const char* name) {
    void* lib = dlopen(linuxName, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return nullptr;
    void* symbol = dlsym(lib, name);
    // The library stays loaded through the reference its loader holds.
    dlclose(lib);
    return symbol;
}
// The product's handles are eventfd descriptors plus one: writing the 8-byte
// value 1 sets an event or releases one semaphore count.
inline void signalWaitable(void* handle) {
    if (!handle) return;
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1);
    const uint64_t one = 1;
    const ssize_t n = write(fd, &one, sizeof(one));
    (void)n;
}
#endif

// Raises a system fault on the calling thread, for the tests of the library's
// fault guard (Windows only: on Linux a fault is a signal that ends the
// process): 1 access violation, 2 integer divide by zero, 3 stack overflow;
// any other value does nothing.
//
// The stack overflows by touching the guard page below the committed stack,
// page after page, while the stack pointer stays where it is: the system then
// dispatches the overflow on the room above the last page, as it would for a
// large frame's probe (Wine needs several kilobytes for the dispatch).
inline void raiseSystemFault(int fault) {
    static volatile int zero = 0;
    static int* volatile null = nullptr;
    static volatile int sink = 0;
    switch (fault) {
    case 1:
        *null = 1;
        break;
    case 2:
        sink = 10 / zero;
        break;
#if defined(_WIN32)
    case 3: {
        const NT_TIB* tib = nullptr;
        __asm__("movq %%gs:0x30, %0" : "=r"(tib));  // the thread's NT_TIB (its Self field)
        for (;;) *(static_cast<volatile char*>(tib->StackLimit) - 1) = 0;
    }
#endif
    default:
        break;
    }
    (void)sink;
}

// Per entry point: which calls answer an injected result. A rule with nth >= 1
// fires once, on the nth call counted from the moment it was added; nth 0
// fires on every call until cleared.
class FailurePlan {
public:
    void add(const std::string& entry, int nth, int result) {
        Rule r;
        r.nth = nth;
        r.result = result;
        r.base = m_calls[entry];
        m_rules[entry].push_back(r);
    }
    void clear() { m_rules.clear(); }
    void resetCounts() { m_calls.clear(); m_rules.clear(); }

    // Counts this call of entry; true (with *result set) when a rule fires.
    bool check(const std::string& entry, int* result) {
        int n = ++m_calls[entry];
        auto it = m_rules.find(entry);
        if (it == m_rules.end()) return false;
        for (auto r = it->second.begin(); r != it->second.end(); ++r) {
            if (r->nth == 0) {
                *result = r->result;
                return true;
            }
            if (n - r->base == r->nth) {
                *result = r->result;
                it->second.erase(r);
                return true;
            }
        }
        return false;
    }
    int calls(const std::string& entry) const {
        auto it = m_calls.find(entry);
        return it == m_calls.end() ? 0 : it->second;
    }
    int totalCalls() const {
        int total = 0;
        for (const auto& c : m_calls) total += c.second;
        return total;
    }

private:
    struct Rule {
        int nth = 0;
        int result = 0;
        int base = 0;
    };
    std::map<std::string, int> m_calls;
    std::map<std::string, std::vector<Rule>> m_rules;
};

// A gate a stand-in call waits on while a test holds it closed. Open by
// default; opening it wakes every waiter at once. Nothing sleeps.
class Gate {
public:
    void setClosed(bool closed) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = closed;
        }
        if (!closed) m_cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_closed; });
    }
    bool closed() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_closed = false;
};

}  // namespace sim
