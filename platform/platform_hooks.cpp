// What the Linux and the Win32 implementations of the platform layer share:
// the test hooks (platform_testing.h), the large-buffer heap and the narrow
// standard-stream output.
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "platform_hooks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

namespace platform {

// ---------------------------------------------------------------------------
// Hooks. Each is a pointer to an immutable holder swapped under a mutex; the
// hot paths read it under the same mutex only when the "installed" flag says
// there is something to read, so nothing is paid while no test hook is set.
// ---------------------------------------------------------------------------
namespace {

std::mutex& hookMutex() {
    static std::mutex m;  // function-local: nothing is built at load time
    return m;
}

std::atomic<bool> g_sinkInstalled{false};
std::function<void(const char*)>* g_sink = nullptr;

std::atomic<bool> g_clockInstalled{false};
testing::ClockHooks* g_clock = nullptr;

std::atomic<bool> g_allocInstalled{false};
std::function<bool(size_t, uint64_t)>* g_allocHook = nullptr;
uint64_t g_allocIndex = 0;

}  // namespace

namespace detail {

bool clockHooks(testing::ClockHooks* copy) {
    if (!g_clockInstalled.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(hookMutex());
    if (!g_clock) return false;
    *copy = *g_clock;
    return true;
}

bool sendToDebugSink(const char* text) {
    if (!g_sinkInstalled.load(std::memory_order_acquire)) return false;
    std::function<void(const char*)> sink;
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        if (g_sink) sink = *g_sink;
    }
    if (!sink) return false;
    sink(text);
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Standard streams
// ---------------------------------------------------------------------------

void printStdout(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void writeStderr(const char* text) {
    if (!text) return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// Heap
// ---------------------------------------------------------------------------

void* allocate(size_t size) noexcept {
    if (g_allocInstalled.load(std::memory_order_acquire)) {
        try {
            std::function<bool(size_t, uint64_t)> hook;
            uint64_t index = 0;
            {
                std::lock_guard<std::mutex> lock(hookMutex());
                if (g_allocHook) {
                    hook = *g_allocHook;
                    index = ++g_allocIndex;
                }
            }
            if (hook && !hook(size, index)) return nullptr;
        } catch (...) {
            return nullptr;
        }
    }
    return std::malloc(size == 0 ? 1 : size);
}

void deallocate(void* block) noexcept {
    std::free(block);
}

// ---------------------------------------------------------------------------
// Test seams
// ---------------------------------------------------------------------------
namespace testing {

void setDebugSink(std::function<void(const char*)> sink) {
    std::lock_guard<std::mutex> lock(hookMutex());
    delete g_sink;
    g_sink = sink ? new std::function<void(const char*)>(std::move(sink)) : nullptr;
    g_sinkInstalled.store(g_sink != nullptr, std::memory_order_release);
}

void setClock(ClockHooks hooks) {
    std::lock_guard<std::mutex> lock(hookMutex());
    delete g_clock;
    g_clock = new ClockHooks(std::move(hooks));
    g_clockInstalled.store(true, std::memory_order_release);
}

void clearClock() {
    std::lock_guard<std::mutex> lock(hookMutex());
    delete g_clock;
    g_clock = nullptr;
    g_clockInstalled.store(false, std::memory_order_release);
}

void setAllocationHook(std::function<bool(size_t, uint64_t)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    delete g_allocHook;
    g_allocHook = hook ? new std::function<bool(size_t, uint64_t)>(std::move(hook)) : nullptr;
    g_allocIndex = 0;
    g_allocInstalled.store(g_allocHook != nullptr, std::memory_order_release);
}

struct FakeClock::State {
    mutable std::mutex mutex;
    uint32_t now;
    uint64_t slept = 0;
    uint64_t calls = 0;
};

FakeClock::FakeClock(uint32_t start) : m_state(new State) {
    m_state->now = start;
    State* s = m_state;
    ClockHooks hooks;
    hooks.now = [s]() {
        std::lock_guard<std::mutex> lock(s->mutex);
        return s->now;
    };
    hooks.sleep = [s](uint32_t ms) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->now += ms;
        s->slept += ms;
        ++s->calls;
    };
    setClock(std::move(hooks));
}

FakeClock::~FakeClock() {
    clearClock();
    delete m_state;
}

uint32_t FakeClock::now() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->now;
}

void FakeClock::advance(uint32_t milliseconds) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->now += milliseconds;
}

uint64_t FakeClock::sleptTotal() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->slept;
}

uint64_t FakeClock::sleepCalls() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->calls;
}

struct CapturedLog::State {
    mutable std::mutex mutex;
    std::string text;
};

CapturedLog::CapturedLog() : m_state(new State) {
    State* s = m_state;
    setDebugSink([s](const char* text) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->text += text;
    });
}

CapturedLog::~CapturedLog() {
    setDebugSink(nullptr);
    delete m_state;
}

std::string CapturedLog::text() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->text;
}

bool CapturedLog::contains(const std::string& piece) const {
    return text().find(piece) != std::string::npos;
}

void CapturedLog::clear() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->text.clear();
}

}  // namespace testing
}  // namespace platform
