// Output-buffer pool: the cost of taking a buffer and giving it back, and
// the heap allocations that costs in steady state (should be 0), counted by
// the replaced allocation functions of this binary.
#include <atomic>
#include <thread>

#include "bench_support.h"
#include "hw_output_buffer_pool.h"

namespace {

void BM_AcquireRecycleSteadyState(benchmark::State& state) {
    HwOutputBufferPool pool;
    pool.init();
    pool.recycle(pool.acquire(1));  // the registry and its lock exist from here
    bench::armAllocationCount();
    for (auto _ : state) {
        HwOutputBuffer b = pool.acquire(200000 + 32768);
        benchmark::DoNotOptimize(b.data);
        pool.recycle(b);
    }
    bench::reportAllocations(state, bench::disarmAllocationCount());
    pool.destroy();
}
BENCHMARK(BM_AcquireRecycleSteadyState)->Name("pool/acquire_recycle");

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
    bench::armAllocationCount();
    for (auto _ : state) {
        while (inFlight.load() >= kMaxInFlight) {
        }
        HwOutputBuffer b = pool.acquire(100000);
        unsigned h = head.load(std::memory_order_relaxed);
        ring[h % (kMaxInFlight * 2)] = b;
        ++inFlight;
        head.store(h + 1, std::memory_order_release);
    }
    bench::reportAllocations(state, bench::disarmAllocationCount());
    stop = true;
    host.join();
    for (unsigned t = tail.load(); t != head.load(); ++t) pool.recycle(ring[t % (kMaxInFlight * 2)]);
    pool.destroy();
}
BENCHMARK(BM_AcquireWhileHostRecycles)->Name("pool/acquire_while_host_recycles")->UseRealTime();

}  // namespace
