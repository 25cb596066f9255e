// Output-buffer pool: the per-picture cost of taking a buffer and giving it
// back, and how many heap allocations a steady encoder makes (should be 0).
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "hw_output_buffer_pool.h"
#include "platform/platform_testing.h"

namespace {

void BM_AcquireRecycleSteadyState(benchmark::State& state) {
    HwOutputBufferPool pool;
    pool.init();
    std::atomic<uint64_t> allocations{0};
    // Installed after init(), so the pool's setup stays out of the count. Allocations made by the
    // first acquire are counted and spread over the iterations: one in 1000 iterations reads as
    // 0.001.
    platform::testing::setAllocationHook([&](size_t, uint64_t) { ++allocations; return true; });
    for (auto _ : state) {
        HwOutputBuffer b = pool.acquire(200000 + 32768);
        benchmark::DoNotOptimize(b.data);
        pool.recycle(b);
    }
    // The hook holds a reference to the local counter, so it has to go before this function
    // returns.
    platform::testing::setAllocationHook(nullptr);
    state.counters["allocations_per_picture"] =
        benchmark::Counter(static_cast<double>(allocations.load()) / static_cast<double>(state.iterations()));
    pool.destroy();
}
BENCHMARK(BM_AcquireRecycleSteadyState);

// The encoder thread takes buffers while a host thread gives them back.
void BM_AcquireWhileHostRecycles(benchmark::State& state) {
    HwOutputBufferPool pool;
    pool.init();
    std::atomic<bool> stop{false};
    std::atomic<int> inFlight{0};
    constexpr int kMaxInFlight = 4;
    HwOutputBuffer ring[kMaxInFlight * 2] = {};
    std::atomic<unsigned> head{0}, tail{0};
    std::thread host([&]() {
        while (!stop.load(std::memory_order_relaxed)) {
            unsigned t = tail.load(std::memory_order_acquire);
            if (t != head.load(std::memory_order_acquire)) {
                pool.recycle(ring[t % (kMaxInFlight * 2)]);
                tail.store(t + 1, std::memory_order_release);
                --inFlight;
            }
        }
    });
    for (auto _ : state) {
        while (inFlight.load() >= kMaxInFlight) {
        }
        HwOutputBuffer b = pool.acquire(100000);
        unsigned h = head.load(std::memory_order_relaxed);
        // At most four buffers are in flight and the ring has eight slots, so a slot is given back
        // before it is written again; h = 9 lands in slot 1.
        ring[h % (kMaxInFlight * 2)] = b;
        // Counted before head publishes the buffer, so the host's decrement cannot come first and
        // take inFlight below zero.
        ++inFlight;
        head.store(h + 1, std::memory_order_release);
    }
    stop = true;
    host.join();
    // The host may leave on stop with buffers still queued; they go back here, after the join and
    // before the pool is destroyed.
    for (unsigned t = tail.load(); t != head.load(); ++t) pool.recycle(ring[t % (kMaxInFlight * 2)]);
    pool.destroy();
}
BENCHMARK(BM_AcquireWhileHostRecycles)->UseRealTime();

}  // namespace
