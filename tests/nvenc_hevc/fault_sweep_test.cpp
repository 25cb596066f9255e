// Fault sweep of a standard HEVC session through the host interface: create,
// configure, begin, 30 frames with a size-and-rate reconfiguration and a
// restart, end, release. The clean run lists every NVENC call it made; then
// the session is run again once per listed call with that one call failing
// (the shared runner, fault_sweep.h).
// Every run must end (under a timeout guard) with each step's own result or
// a clean false, no stand-in object alive, no thread left and no violation.
// The encoder does not examine what unlock and destroy calls answer (a
// refused unlock leaves the driver's buffer locked, a refused destroy leaves
// the object alive): for those only the end of the run and the threads are
// checked. The table of outcomes is printed.
#include <gtest/gtest.h>
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../nvenc_sweep/fault_sweep.h"
#include "hevc_fixture.h"
#include "nvenc/nvenc_encoder.h"

namespace hevctest {
namespace {

bool statusNotExamined(const std::string& entry) {
    static const char* const kEntries[] = {"nvEncUnlockInputBuffer",      "nvEncUnlockBitstream",
                                           "nvEncDestroyInputBuffer",     "nvEncDestroyBitstreamBuffer",
                                           "nvEncUnregisterAsyncEvent",   "nvEncDestroyEncoder"};
    for (const char* name : kEntries)
        if (entry == name) return true;
    return false;
}

int threadCount() {
    int n = 0;
#if defined(_WIN32)
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snapshot);
#else
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        closedir(dir);
    }
#endif
    return n;
}

// True while seven pictures are outstanding (the driver has not finished
// them), so that a refused frame may be offered again.
bool ringFull(HwVideoEncoder* encoder) {
    auto* facade = dynamic_cast<HwVideoEncoder_nvidia*>(encoder);
    auto* session = facade ? dynamic_cast<Session*>(facade->session()) : nullptr;
    if (!session) return false;
    std::lock_guard<std::mutex> lock(session->m_ringMutex);
    return session->m_readyCount + session->m_inFlightCount >= session->m_ringSize;
}

void drain(HwVideoEncoder* encoder) {
    HwEncodedOutputFrame out;
    while (encoder->getEncodedFrame(&out)) encoder->releaseOutputBuffer(&out);
}

// One run of the standard session; the steps that answered false, in order.
std::string runSession() {
    std::string failed;
    auto note = [&](bool ok, const char* step) {
        if (!ok) failed += failed.empty() ? step : std::string(",") + step;
    };
    HwVideoEncoder* encoder = nullptr;
    const int created = HwCreateVideoEncoder(HW_NVIDIA_HEVC, &encoder);
    if (created != HW_RET_OK || !encoder) return "create";
    HwVideoEncoderConfig config = makeConfig(320, 240);
    note(encoder->setConfig(&config), "setConfig");
    note(encoder->beginEncode(true), "begin");
    RawPicture large = RawPicture::make(HW_FOURCC_I420, 320, 240, 1);
    RawPicture small = RawPicture::make(HW_FOURCC_NV12, 160, 120, 2);
    bool framesOk = true;
    bool reconfigured = false;  // like a host, frames follow the size in force
    for (int i = 0; i < 30; ++i) {
        if (i == 10) {
            reconfigured = encoder->reconfigure(160, 120, 600, 25, 0, 0);
            note(reconfigured, "reconfigure");
        }
        if (i == 20) {
            note(encoder->restartEncode(true), "restart");
            reconfigured = false;
        }
        RawPicture& picture = reconfigured ? small : large;
        HwRawFrame frame = picture.frame(i, 40u * i, i == 29 ? HW_FRAME_FLAG_END_OF_STREAM : 0, i);
        // A full ring refuses the frame until the output thread makes room.
        // The thread may make it between the refusal and the look at the
        // ring, so a refused frame is offered once more after the ring is
        // seen with room: only a second refusal is another failure.
        bool added = encoder->addRawFrame(&frame, 0, nullptr, 1, 0);
        for (bool full = true; !added && full;) {
            full = ringFull(encoder);
            drain(encoder);
            if (full) std::this_thread::sleep_for(std::chrono::microseconds(100));
            added = encoder->addRawFrame(&frame, 0, nullptr, 1, 0);
        }
        drain(encoder);
        framesOk = framesOk && added;
    }
    note(framesOk, "frames");
    unsigned char area[1024];
    note(encoder->getVps(area) > 0, "getVps");
    note(encoder->endEncode(), "end");
    HwReleaseVideoEncoder(encoder);
    return failed.empty() ? "ok" : failed;
}

// The entry names of the NVENC stand-in's call log, in call order.
std::vector<std::string> nvencCalls() {
    std::vector<std::string> calls;
    const int n = NvencSimControl::get().callLogSize();
    for (int i = 0; i < n; ++i) {
        HwSimNvencCall call{};
        if (NvencSimControl::get().call(i, &call) == 0) calls.push_back(call.entry);
    }
    return calls;
}

void resetStandIns() {
    CudaSimControl::get().reset();
    NvencSimControl::get().reset();
}

// One run under a timeout guard: a run that does not end aborts the program.
std::string guardedSession(const sweep::CallSite* failing) {
    std::promise<std::string> result;
    std::future<std::string> run = result.get_future();
    std::thread runner([&result] { result.set_value(runSession()); });
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "the session with %s #%d failing did not end\n",
                     failing ? failing->entry.c_str() : "nothing", failing ? failing->nth : 0);
        std::abort();
    }
    runner.join();
    return run.get();
}

TEST(HevcFaultSweep, EveryCallOfAStandardSessionMayFail) {
    NvencSimControl& sim = NvencSimControl::get();
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(CudaSimControl::get().ok());
    const std::vector<sweep::StandIn> standIns = {
        {"nvenc", nvencCalls,
         [](const std::string& entry, int nth) {
             NvencSimControl::get().failCall(entry.c_str(), nth, NV_ENC_ERR_GENERIC);
         }},
    };
    int baseThreads = 0;
    const sweep::Report report = sweep::run(standIns, resetStandIns, [&](const sweep::CallSite* failing) {
        const auto started = std::chrono::steady_clock::now();
        sweep::Outcome outcome{guardedSession(failing), ""};
        if (!failing) {
            baseThreads = threadCount();
            return outcome;
        }
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started).count();
        const bool examined = !statusNotExamined(failing->entry);
        outcome.summary += " (" + std::to_string(ms) + " ms)" + (examined ? "" : " (status not examined)");
        const std::string what = failing->entry + " #" + std::to_string(failing->nth);
        // A joined thread may linger in /proc for a moment.
        EXPECT_TRUE(eventually([&] { return threadCount() <= baseThreads; })) << what << ": " << threadCount();
        if (!examined) return outcome;
        const HwSimNvencLive live = sim.liveCounts();
        EXPECT_EQ(live.sessions + live.inputBuffers + live.bitstreamBuffers + live.registeredEvents, 0) << what;
        EXPECT_EQ(live.lockedInputs + live.lockedBitstreams, 0) << what;
        HwSimCudaLive cudaLive{};
        CudaSimControl::get().live(&cudaLive);
        EXPECT_EQ(cudaLive.contexts, 0) << what;
        char text[256] = "";
        sim.lastViolation(text, sizeof text);
        EXPECT_EQ(sim.violationCount(), 0) << what << ": " << text;
        return outcome;
    });
    // The table of outcomes: the steps that answered false, per failing call.
    std::ostringstream table;
    sweep::print(table, report);
    std::cout << table.str();
    ASSERT_EQ(report.clean.summary, "ok");
    EXPECT_GT(report.rows.size(), 100u);
    sim.reset();
}

}  // namespace
}  // namespace hevctest
