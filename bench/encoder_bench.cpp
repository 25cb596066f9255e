// One frame through each encoder made by HwCreateVideoEncoder, on the
// stand-ins in synthetic mode with their own checks on the fast path, side by
// side with memcpy of the host frame: addRawFrame, getEncodedFrame and the
// give-back of the output buffer, in steady state (sessions.h). Host frames
// are I420 and either stay in cache or rotate through more than the
// last-level cache. Counters: heap allocations per frame made by library
// code, and by any module (the stand-ins' own included); frames offered
// again because the ring was full, per frame.
#include <string>

#include "bench_support.h"
#include "sessions.h"

namespace {

void runEncoder(benchmark::State& state, bench::SessionKind kind, const bench::Resolution& res, bool cold) {
    const std::vector<bench::SessionKind> group{kind};
    std::string error;
    if (!bench::beginSessions(group, res, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::unique_ptr<bench::Session> e = bench::openSession(kind, res, cold, &error);
    if (e) {
        bench::sessionsOpened(group);
        if (!e->warmUp()) error = e->error();
    }
    if (!error.empty()) {
        e.reset();
        bench::endSessions(group);
        state.SkipWithError(error.c_str());
        return;
    }
    const uint64_t refusedBefore = e->refusals();
    bench::armAllocationCount();
    bool ok = true;
    for (auto _ : state)
        if (!e->one()) ok = false;
    const bench::AllocationCount count = bench::disarmAllocationCount();
    bench::reportAllocations(state, count);
    state.counters["refusals_per_frame"] = benchmark::Counter(
        static_cast<double>(e->refusals() - refusedBefore) / static_cast<double>(state.iterations()));
    state.counters["frames"] = static_cast<double>(bench::rotation(cold, e->frameBytes()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(e->frameBytes()));
    if (!ok) state.SkipWithError(e->error().c_str());
    e.reset();
    bench::endSessions(group);
}

const bench::SessionKind kEncoders[] = {bench::SessionKind::NvidiaH264Encoder, bench::SessionKind::IntelH264Encoder,
                                        bench::SessionKind::NvidiaHevcEncoder, bench::SessionKind::IntelHevcEncoder};

const bool g_registered = [] {
    for (const bench::Resolution& res : bench::kResolutions)
        for (bool cold : {false, true}) {
            const std::string prefix = std::string("encode/") + res.name + "/" + (cold ? "cold" : "warm") + "/";
            for (bench::SessionKind kind : kEncoders) {
                const std::string name = prefix + bench::sessionName(kind);
                benchmark::RegisterBenchmark(name.c_str(), [&res, cold, kind](benchmark::State& s) {
                    runEncoder(s, kind, res, cold);
                })->Unit(benchmark::kMicrosecond);
            }
            benchmark::RegisterBenchmark((prefix + "memcpy").c_str(), [&res, cold](benchmark::State& s) {
                bench::runFrameMemcpy(s, res, cold);
            })->Unit(benchmark::kMicrosecond);
        }
    return true;
}();

}  // namespace
