// One decoded picture through each decoder made by HwCreateVideoDecoder, on
// the stand-ins with their benchmark fast paths, side by side with a cold
// memcpy of the I420 picture: the decode call and the delivery of its
// picture to the host's onFrame, in steady state (sessions.h: NVIDIA inside
// decode, Intel on the decoder's delivery thread, waited for). Counters:
// heap allocations per picture made by library code, and by any module (the
// stand-ins' own included).
#include <string>

#include "bench_support.h"
#include "sessions.h"

namespace {

void runDecoder(benchmark::State& state, bench::SessionKind kind, const bench::Resolution& res) {
    const std::vector<bench::SessionKind> group{kind};
    std::string error;
    if (!bench::beginSessions(group, res, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::unique_ptr<bench::Session> d = bench::openSession(kind, res, false, &error);
    if (d) {
        bench::sessionsOpened(group);
        if (!d->warmUp()) error = "warm-up pictures missing: " + d->error();
    }
    if (!error.empty()) {
        d.reset();
        bench::endSessions(group);
        state.SkipWithError(error.c_str());
        return;
    }
    bench::armAllocationCount();
    bool ok = true;
    for (auto _ : state)
        if (!d->one()) ok = false;
    const bench::AllocationCount count = bench::disarmAllocationCount();
    bench::reportAllocations(state, count);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bench::i420Bytes(res)));
    if (!ok || !d->check()) state.SkipWithError(d->error().c_str());
    d.reset();
    bench::endSessions(group);
}

const bool g_registered = [] {
    for (const bench::Resolution& res : bench::kResolutions) {
        const std::string prefix = std::string("decode/") + res.name + "/";
        // Wall time: the Intel picture is waited for on another thread.
        benchmark::RegisterBenchmark((prefix + "nvidia_h264").c_str(), [&res](benchmark::State& s) {
            runDecoder(s, bench::SessionKind::NvidiaDecoder, res);
        })->Unit(benchmark::kMicrosecond)->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "intel_h264").c_str(), [&res](benchmark::State& s) {
            runDecoder(s, bench::SessionKind::IntelDecoder, res);
        })->Unit(benchmark::kMicrosecond)->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "memcpy_cold").c_str(), [&res](benchmark::State& s) {
            bench::runFrameMemcpy(s, res, true);
        })->Unit(benchmark::kMicrosecond)->UseRealTime();
    }
    return true;
}();

}  // namespace
