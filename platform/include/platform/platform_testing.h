// Test seams of the platform layer. Not part of the exported interface: only
// tests (linked against the static build of the library) use these.
//
// Every hook is process-wide and may be installed or removed while other
// threads call into the platform layer; install hooks before starting the code
// under test and remove them (or use the scoped helpers) afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {
namespace testing {

// Replaces the debug-output destination. An empty function restores standard
// error.
void setDebugSink(std::function<void(const char* text)> sink);

// Clock hooks: when installed, timeGetTime() answers now(), sleep(ms) calls
// sleep(ms) instead of blocking, and finite waits never block.
struct ClockHooks {
    std::function<uint32_t()> now;
    std::function<void(uint32_t milliseconds)> sleep;
};
void setClock(ClockHooks hooks);
void clearClock();

// A manual clock for tests: sleeping advances it at once.
class FakeClock {
public:
    explicit FakeClock(uint32_t start = 1000);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
    uint32_t now() const;
    void advance(uint32_t milliseconds);
    uint64_t sleptTotal() const;   // sum of every sleep the code under test made
    uint64_t sleepCalls() const;
private:
    struct State;
    State* m_state;
};

// Allocation hook for platform::allocate: called with the request size and the
// 1-based number of this allocation since the hook was installed; returning
// false makes the allocation fail. An empty function removes the hook.
void setAllocationHook(std::function<bool(size_t size, uint64_t index)> hook);

// Captures debug output while alive (installs a sink, restores on destruction).
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    std::string text() const;
    bool contains(const std::string& piece) const;
    void clear();
private:
    struct State;
    State* m_state;
};

}  // namespace testing
}  // namespace platform
