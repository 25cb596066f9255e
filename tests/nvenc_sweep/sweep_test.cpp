// The NVIDIA H.264 encoder through the exported interface under failures: a
// fault sweep over every vendor call of a standard session, allocation
// failures (thrown) inside creation, and the allocations a frame costs in
// steady state (of the HEVC encoder too). This program replaces the global operator new to count and
// fail the allocations made by the library's own code (which is linked into
// the program; told apart by the call stack); allocations of the stand-ins
// are neither counted nor failed.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cuda/cuda_sim_control.h"
#include "hwvideo/hwvideo.h"
#include "nvenc/nvenc_sim_control.h"
#include "fault_sweep.h"
#include "../nvenc_base/nvenc_fixture.h"

// ---------------------------------------------------------------------------
// Allocation counting and failing
// ---------------------------------------------------------------------------

namespace alloc {

std::atomic<bool> counting{false};
std::atomic<long> counted{0};
std::atomic<long> failAt{0};  // fail the nth allocation of the library while armed; 0: off
std::atomic<long> seen{0};
std::atomic<bool> failed{false};

// Whether the allocation being made is the library's own: made with this
// program's code on the stack (the library is linked into it), and with no
// stand-in on the stack (a stand-in may call template code of this program).
thread_local bool inside = false;

bool isStandIn(const char* file) {
    return file && (std::strstr(file, "simlib") || std::strstr(file, "libnvidia-encode") || std::strstr(file, "libcuda"));
}

const void* const programBase = [] {
    Dl_info self{};
    void* frames[1];
    backtrace(frames, 1);  // loads the unwinder now, not inside an allocation
    return dladdr(reinterpret_cast<void*>(&isStandIn), &self) ? static_cast<const void*>(self.dli_fbase) : nullptr;
}();

bool libraryAllocation() {
    if (inside) return false;
    inside = true;
    void* frames[48];
    const int n = backtrace(frames, 48);
    bool program = false;
    bool standIn = false;
    for (int i = 2; i < n && !standIn; ++i) {
        Dl_info info{};
        if (!dladdr(frames[i], &info)) continue;
        if (info.dli_fbase == programBase) {
            program = true;
        } else {
            standIn = isStandIn(info.dli_fname);
        }
    }
    inside = false;
    return program && !standIn;
}

void* allocate(size_t size) {
    const bool watched = counting.load(std::memory_order_relaxed) || failAt.load(std::memory_order_relaxed) > 0;
    if (watched && libraryAllocation()) {
        if (counting.load()) ++counted;
        const long at = failAt.load();
        if (at > 0 && ++seen == at) {
            failed = true;
            throw std::bad_alloc();
        }
    }
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

// Counts the library's allocations while alive.
struct Count {
    Count() {
        counted = 0;
        counting = true;
    }
    ~Count() { counting = false; }
    long value() const { return counted.load(); }
};

}  // namespace alloc

void* operator new(size_t size) { return alloc::allocate(size); }
void* operator new[](size_t size) { return alloc::allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

namespace {

NvencSimControl& nv() { return NvencSimControl::get(); }
CudaSimControl& cuda() { return CudaSimControl::get(); }

void resetStandIns() {
    cuda().reset();
    nv().reset();
}

// What the stand-ins report as left alive or misused; empty when nothing.
std::string standInProblems() {
    std::ostringstream out;
    const HwSimNvencLive l = nv().liveCounts();
    if (l.sessions || l.initialisedSessions || l.inputBuffers || l.bitstreamBuffers || l.lockedInputs ||
        l.lockedBitstreams || l.registeredEvents || l.heldPictures || l.freedWithEncoder)
        out << "NVENC objects alive (sessions " << l.sessions << ", inputs " << l.inputBuffers << ", bitstreams "
            << l.bitstreamBuffers << ", locked " << l.lockedInputs + l.lockedBitstreams << ", freed with encoder "
            << l.freedWithEncoder << ") ";
    HwSimCudaLive c{};
    cuda().live(&c);
    if (c.contexts || c.allocations || c.stackedContexts)
        out << "CUDA objects alive (contexts " << c.contexts << ", allocations " << c.allocations << ") ";
    char text[256] = {};
    if (nv().violationCount()) {
        nv().lastViolation(text, sizeof text);
        out << "NVENC violation: " << text << " ";
    }
    if (cuda().violationCount()) {
        cuda().lastViolation(text, sizeof text);
        out << "CUDA violation: " << text << " ";
    }
    return out.str();
}

HwVideoEncoderConfig sweepConfig() { return nvenctest::makeConfig(96, 64); }

// One I420 frame of the given size.
struct Frame {
    nvenctest::RawPicture picture;
    HwRawFrame raw;
    Frame(int width, int height, int index)
        : picture(nvenctest::RawPicture::make(HW_FOURCC_I420, width, height, index)),
          raw(picture.frame(index, static_cast<uint32_t>(index * 33))) {}
};

// What the standard session did, step by step.
struct SessionResult {
    int created = -1;
    bool begun = false, reconfigured = false, restarted = false, ended = false;
    int accepted = 0, outputs = 0, emptyOutputs = 0;
    std::string summary() const {
        std::ostringstream out;
        out << "create=" << created;
        if (created == HW_RET_OK)
            out << " begin=" << begun << " frames=" << accepted << "/30 outputs=" << outputs
                << " reconfigure=" << reconfigured << " restart=" << restarted << " end=" << ended;
        return out.str();
    }
};

// The standard session: create, configure, begin, 30 frames with a size and
// rate change at frame 10 and a restart at frame 20, end, release. The host
// sends frames of the size the encoder last agreed to.
SessionResult standardSession() {
    SessionResult r;
    HwVideoEncoder* encoder = nullptr;
    r.created = HwCreateVideoEncoder(HW_NVIDIA_H264, &encoder);
    if (r.created != HW_RET_OK) return r;
    const HwVideoEncoderConfig config = sweepConfig();
    r.begun = encoder->setConfig(&config) && encoder->beginEncode(true);
    int width = config.width;
    int height = config.height;
    for (int i = 0; i < 30; ++i) {
        if (i == 10) {
            r.reconfigured = encoder->reconfigure(80, 48, 400, 25, 0, 0);
            if (r.reconfigured) {
                width = 80;
                height = 48;
            }
        }
        if (i == 20) {
            r.restarted = encoder->restartEncode(true);
            width = config.width;
            height = config.height;
        }
        Frame frame(width, height, i);
        if (encoder->addRawFrame(&frame.raw, 0, nullptr, 0, 0)) ++r.accepted;
        HwEncodedOutputFrame out;
        while (encoder->getEncodedFrame(&out)) {
            ++r.outputs;
            if (!out.data || out.size == 0) ++r.emptyOutputs;
            encoder->releaseOutputBuffer(&out);
        }
    }
    r.ended = encoder->endEncode();
    HwReleaseVideoEncoder(encoder);
    return r;
}

// The entry names of a stand-in's call log, in call order.
template <class Record>
std::vector<std::string> loggedCalls(int (*size)(), int (*entry)(int, Record*)) {
    std::vector<std::string> calls;
    const int n = size();
    for (int i = 0; i < n; ++i) {
        Record call{};
        if (entry(i, &call) == 0) calls.push_back(call.entry);
    }
    return calls;
}

std::vector<std::string> nvencCalls() { return loggedCalls(nv().callLogSize, nv().call); }
std::vector<std::string> cudaCalls() { return loggedCalls(cuda().callLogSize, cuda().callLogEntry); }

// Calls made once per frame: one failure of them costs at most that frame
// (its input, or its output when the read-out fails).
const std::set<std::string> kPerFrameEntries = {"nvEncLockInputBuffer", "nvEncUnlockInputBuffer",
                                                "nvEncEncodePicture", "nvEncLockBitstream",
                                                "nvEncUnlockBitstream"};
// Calls that end what the session holds: the last one failing makes endEncode
// answer false.
const std::set<std::string> kTeardownEntries = {"nvEncDestroyEncoder", "cuCtxDestroy_v2"};

class StandIns : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nv().ok()) << "the NVENC stand-in is not on the loader path";
        ASSERT_TRUE(cuda().ok());
        resetStandIns();
    }
    void TearDown() override {
        EXPECT_EQ(standInProblems(), "");
        alloc::failAt = 0;
        resetStandIns();
    }
};

TEST_F(StandIns, EveryVendorCallOfAStandardSessionFailingOnce) {
    std::vector<sweep::StandIn> standIns = {
        {"nvenc", nvencCalls,
         [](const std::string& entry, int nth) { nv().failCall(entry.c_str(), nth, NV_ENC_ERR_GENERIC); }},
        {"cuda", cudaCalls,
         [](const std::string& entry, int nth) { cuda().failCall(entry.c_str(), nth, CUDA_ERROR_UNKNOWN); }},
    };
    // How many calls of each teardown entry the clean run made.
    std::map<std::string, int> cleanCounts;
    const sweep::Report report = sweep::run(standIns, resetStandIns, [&](const sweep::CallSite* failing) {
        const SessionResult r = standardSession();
        sweep::Outcome outcome{r.summary(), standInProblems()};
        std::string& problem = outcome.problem;
        if (!failing) {
            for (const std::string& entry : kTeardownEntries)
                cleanCounts[entry] = nv().callCount(entry.c_str()) + cuda().callCount(entry.c_str());
            if (r.created != HW_RET_OK || !r.begun || !r.reconfigured || !r.restarted || !r.ended ||
                r.accepted != 30 || r.outputs != 30)
                problem += "the clean run did not go through ";
            return outcome;
        }
        if (r.emptyOutputs) problem += "an output without data was handed out ";
        if (r.created != HW_RET_OK) return outcome;
        if (kPerFrameEntries.count(failing->entry) && (r.accepted < 29 || r.outputs < 28 || !r.ended))
            problem += "a per-frame failure cost more than its frame ";
        const bool lastTeardown = kTeardownEntries.count(failing->entry) && failing->nth == cleanCounts[failing->entry];
        if (lastTeardown && r.ended) problem += "a failed teardown was reported as success ";
        if (!r.ended && !kTeardownEntries.count(failing->entry)) problem += "endEncode failed without a cause ";
        if (r.restarted && r.accepted < 10) problem += "frames after a successful restart were refused ";
        return outcome;
    });
    std::ostringstream table;
    sweep::print(table, report);
    std::cout << table.str();
    EXPECT_EQ(report.clean.problem, "");
    EXPECT_GT(report.rows.size(), 100u);
    for (const sweep::Row& row : report.rows)
        EXPECT_EQ(row.outcome.problem, "") << row.site.library << " " << row.site.entry << " #" << row.site.nth
                                           << ": " << row.outcome.summary;
}

// Every allocation of the library inside the exported creation failing once,
// by exception: the exported function answers 1, leaves *out untouched and
// leaves nothing behind.
TEST_F(StandIns, AThrowInsideCreationIsAnsweredWithOne) {
    int failures = 0;
    int caught = 0;
    for (long at = 1; at < 5000; ++at) {
        resetStandIns();
        alloc::seen = 0;
        alloc::failed = false;
        alloc::failAt = at;
        HwVideoEncoder* sentinel = reinterpret_cast<HwVideoEncoder*>(static_cast<uintptr_t>(0x1234));
        HwVideoEncoder* encoder = sentinel;
        const int result = HwCreateVideoEncoder(HW_NVIDIA_H264, &encoder);
        alloc::failAt = 0;
        if (!alloc::failed) {
            // Past the last allocation: the creation went through.
            ASSERT_EQ(result, HW_RET_OK);
            HwReleaseVideoEncoder(encoder);
            break;
        }
        ++failures;
        // Thrown out of the creation: 1 from the exported function's handler.
        // Thrown inside the CUDA context's opening, which init takes itself:
        // the session could not be created (4).
        if (result == HW_RET_UNSUPPORTED_TYPE) ++caught;
        EXPECT_TRUE(result == HW_RET_UNSUPPORTED_TYPE || result == HW_RET_CREATE_SESSION_FAILED)
            << "allocation " << at << ": " << result;
        EXPECT_EQ(encoder, sentinel) << "allocation " << at;
        EXPECT_EQ(standInProblems(), "") << "allocation " << at;
    }
    // The session object, its configuration record and the function list at
    // least; the loop ended on a creation that went through.
    EXPECT_GE(failures, 3);
    EXPECT_GE(caught, 3);
}

// Frames in steady state cost the library no allocation of its own (the
// host gives its buffers back outside the counted calls).
TEST_F(StandIns, SteadyStateFramesAllocateNothing) {
    HwVideoEncoder* encoder = nullptr;
    ASSERT_EQ(HwCreateVideoEncoder(HW_NVIDIA_H264, &encoder), HW_RET_OK);
    const HwVideoEncoderConfig config = sweepConfig();
    ASSERT_TRUE(encoder->setConfig(&config));
    ASSERT_TRUE(encoder->beginEncode(true));
    long allocations = 0;
    for (int i = 0; i < 200; ++i) {
        Frame frame(config.width, config.height, i);
        std::vector<HwEncodedOutputFrame> outputs;
        outputs.reserve(4);
        {
            alloc::Count count;
            ASSERT_TRUE(encoder->addRawFrame(&frame.raw, 0, nullptr, 0, 0)) << i;
            HwEncodedOutputFrame out;
            while (outputs.size() < outputs.capacity() && encoder->getEncodedFrame(&out)) outputs.push_back(out);
            if (i >= 20) allocations += count.value();
        }
        ASSERT_EQ(outputs.size(), 1u) << i;
        for (const HwEncodedOutputFrame& out : outputs) encoder->releaseOutputBuffer(&out);
    }
    EXPECT_EQ(allocations, 0) << "allocations in 180 steady-state frames";
    EXPECT_TRUE(encoder->endEncode());
    HwReleaseVideoEncoder(encoder);
}

// The HEVC encoder's frames in steady state cost the library no allocation
// either, on the host's thread or its output thread. The frames are made
// before the count starts; the count covers the whole stretch, and the
// stretch ends once every frame submitted in it has come out, so that the
// output thread's work for them is inside the count.
TEST_F(StandIns, HevcSteadyStateFramesAllocateNothing) {
    HwVideoEncoder* encoder = nullptr;
    ASSERT_EQ(HwCreateVideoEncoder(HW_NVIDIA_HEVC, &encoder), HW_RET_OK);
    HwVideoEncoderConfig config = sweepConfig();
    config.maxRefFrames = 4;
    ASSERT_TRUE(encoder->setConfig(&config));
    ASSERT_TRUE(encoder->beginEncode(true));
    std::vector<Frame> frames;
    frames.reserve(4);  // the frames point into their own pictures: never moved
    for (int i = 0; i < 4; ++i) frames.emplace_back(config.width, config.height, i);
    int submitted = 0;
    int received = 0;
    // Offers frame i until the ring takes it, giving back every output ready.
    auto step = [&](int i) {
        HwRawFrame raw = frames[static_cast<size_t>(i) % frames.size()].raw;
        raw.frameNumber = i;
        raw.timestamp = static_cast<uint32_t>(i * 33);
        bool added = false;
        for (long attempt = 0; !added && attempt < 10000000; ++attempt) {
            added = encoder->addRawFrame(&raw, 0, nullptr, 0, 0);
            HwEncodedOutputFrame out;
            while (encoder->getEncodedFrame(&out)) {
                ++received;
                encoder->releaseOutputBuffer(&out);
            }
            if (!added) std::this_thread::yield();
        }
        submitted += added ? 1 : 0;
        return added;
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(step(i)) << i;
    long allocations = 0;
    {
        alloc::Count count;
        for (int i = 20; i < 200; ++i) ASSERT_TRUE(step(i)) << i;
        for (long attempt = 0; received < submitted && attempt < 10000000; ++attempt) {
            HwEncodedOutputFrame out;
            if (encoder->getEncodedFrame(&out)) {
                ++received;
                encoder->releaseOutputBuffer(&out);
            } else {
                std::this_thread::yield();
            }
        }
        allocations = count.value();
    }
    EXPECT_EQ(received, submitted);
    EXPECT_EQ(allocations, 0) << "allocations in 180 steady-state frames";
    EXPECT_TRUE(encoder->endEncode());
    HwReleaseVideoEncoder(encoder);
}

}  // namespace
