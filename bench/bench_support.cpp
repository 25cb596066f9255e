/*
 * Counts heap allocations around a timed loop and supplies the sizes, frame rotation and memcpy
 * baseline that benchmarks share. The replaced allocation functions at the end pass their return
 * address to countAllocation, which adds to process-wide counters while the flag is up. A
 * benchmark arms, runs its loop, disarms, then reports, so two measurements cannot overlap.
 */
#include "bench_support.h"

#include <link.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace bench {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_library{0};
std::atomic<uint64_t> g_all{0};

// The address range of this program's code (the first object
// dl_iterate_phdr reports is the program itself), found before counting
// starts, so that counting takes no lock.
uintptr_t g_codeStart = 0, g_codeEnd = 0;

void findProgramCode() {
    if (g_codeEnd) return;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
                    // p_vaddr is relative to the load address, so the bias in dlpi_addr is added
                    // to compare with real return addresses.
                    g_codeStart = info->dlpi_addr + ph.p_vaddr;
                    g_codeEnd = g_codeStart + ph.p_memsz;
                }
            }
            return 1;  // only the program
        },
        nullptr);
}

bool fromThisProgram(const void* caller) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(caller);
    return a >= g_codeStart && a < g_codeEnd;
}

}  // namespace

void countAllocation(const void* caller) {
    if (!g_armed.load(std::memory_order_relaxed)) return;
    g_all.fetch_add(1, std::memory_order_relaxed);
    if (fromThisProgram(caller)) g_library.fetch_add(1, std::memory_order_relaxed);
}

void armAllocationCount() {
    // The flag goes up last, so nothing this thread allocates during setup is counted.
    findProgramCode();
    g_library = 0;
    g_all = 0;
    g_armed = true;
}

AllocationCount disarmAllocationCount() {
    g_armed = false;
    return AllocationCount{g_library.load(), g_all.load()};
}

void reportAllocations(benchmark::State& state, const AllocationCount& count) {
    const double frames = static_cast<double>(state.iterations());
    state.counters["allocs_per_frame"] = benchmark::Counter(static_cast<double>(count.library) / frames);
    state.counters["all_allocs_per_frame"] = benchmark::Counter(static_cast<double>(count.all) / frames);
}

const Resolution kResolutions[2] = {{"720p", 1280, 720}, {"1080p", 1920, 1080}};

// Adding 511 and clearing the low nine bits rounds up: 1280 gives 1791, then 1536; a multiple of
// 512 stays as it is.
size_t surfacePitch(int width) { return (static_cast<size_t>(width) + 511) & ~static_cast<size_t>(511); }

size_t rotation(bool cold, size_t bytesPerFrame) {
    if (!cold) return 1;
    size_t llc = 0;
    for (const auto& cache : benchmark::CPUInfo::Get().caches)
        if (cache.type != "Instruction" && static_cast<size_t>(cache.size) > llc) llc = static_cast<size_t>(cache.size);
    // Also covers a machine that reports no caches, where llc is still 0.
    if (llc < (8u << 20)) llc = 32u << 20;
    // The 2 makes up for the truncated division: with 32 MiB and 1382400 bytes (720p I420), 48 + 2
    // = 50 frames. A cold call needs a nonzero bytesPerFrame.
    return 2 * llc / bytesPerFrame + 2;
}

Memory::Memory(size_t bytes, uint8_t fill) : m_bytes(bytes, fill) {}

size_t i420Bytes(const Resolution& res) { return static_cast<size_t>(res.width) * res.height * 3 / 2; }

// m_source is sized from m_frames, so m_frames must stay declared before it in the class.
FrameCopy::FrameCopy(size_t bytesPerFrame, bool cold)
    : m_bytes(bytesPerFrame),
      m_frames(rotation(cold, bytesPerFrame)),
      m_source(bytesPerFrame * m_frames, 0x80),
      m_destination(bytesPerFrame, 0) {}

void FrameCopy::copyOne() {
    std::memcpy(m_destination.data(), m_source.data() + m_next * m_bytes, m_bytes);
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
    if (++m_next == m_frames) m_next = 0;
}

void runFrameMemcpy(benchmark::State& state, const Resolution& res, bool cold) {
    FrameCopy copy(i420Bytes(res), cold);
    for (auto _ : state) copy.copyOne();
    state.counters["frames"] = static_cast<double>(copy.frames());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(copy.bytesPerFrame()));
}

}  // namespace bench

// ---------------------------------------------------------------------------
// Replaced allocation functions (not under sanitizers, which bring their own).
// ---------------------------------------------------------------------------
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace bench {
void countAllocation(const void* caller);
}

// glibc's own entry points; calling malloc from its replacement would recurse forever.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t size) {
    bench::countAllocation(__builtin_return_address(0));
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
    bench::countAllocation(__builtin_return_address(0));
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
    bench::countAllocation(__builtin_return_address(0));
    return __libc_realloc(p, size);
}

namespace {
// Takes the caller as a parameter because a return address read here would lie in this program and
// count every operator new as library code. Using __libc_malloc rather than malloc keeps each new
// counted once.
void* allocate(size_t size, const void* caller) {
    bench::countAllocation(caller);
    // operator new must return a non-null pointer even for size 0.
    void* p = __libc_malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(size_t size) { return allocate(size, __builtin_return_address(0)); }
void* operator new[](size_t size) { return allocate(size, __builtin_return_address(0)); }
// Does not go through allocate, whose throw would end the program in a noexcept function; failure
// returns null.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    bench::countAllocation(__builtin_return_address(0));
    return __libc_malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    bench::countAllocation(__builtin_return_address(0));
    return __libc_malloc(size ? size : 1);
}
// Blocks from new come from the __libc_malloc heap, so free matches them; the sized forms ignore
// the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

#endif
