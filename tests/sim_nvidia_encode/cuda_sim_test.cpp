// The CUDA driver stand-in, driven through the platform layer as the
// encoder's loader and the decoder's tables use it.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "cuda/cuda_sim_control.h"
#include "platform/platform.h"
#include "vendor/cuda_driver.h"

namespace {

class CudaSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_lib.load("nvcuda.dll"));
        ASSERT_TRUE(ctl().ok());
        ctl().reset();
        bind(cuInit, "cuInit");
        bind(cuDeviceGetCount, "cuDeviceGetCount");
        bind(cuDeviceGet, "cuDeviceGet");
        bind(cuDeviceGetName, "cuDeviceGetName");
        bind(cuDeviceComputeCapability, "cuDeviceComputeCapability");
        bind(cuCtxCreate, "cuCtxCreate_v2");
        bind(cuCtxDestroy, "cuCtxDestroy_v2");
        bind(cuCtxPush, "cuCtxPushCurrent_v2");
        bind(cuCtxPop, "cuCtxPopCurrent_v2");
        bind(cuGetErrorName, "cuGetErrorName");
        bind(cuMemcpy2DAsync, "cuMemcpy2DAsync_v2");
        bind(cuStreamSynchronize, "cuStreamSynchronize");
        bind(cuMemAlloc, "cuMemAlloc_v2");
        bind(cuMemAllocPitch, "cuMemAllocPitch_v2");
        bind(cuMemFree, "cuMemFree_v2");
    }
    void TearDown() override { ctl().reset(); }

    template <class F>
    void bind(F& f, const char* name) {
        f = reinterpret_cast<F>(m_lib.symbol(name));
        ASSERT_NE(f, nullptr) << name;
    }
    static CudaSimControl& ctl() { return CudaSimControl::get(); }

    HwSimCudaLive live() {
        HwSimCudaLive l{};
        ctl().live(&l);
        return l;
    }

    // A device-to-host copy descriptor of width x height bytes.
    static CUDA_MEMCPY2D deviceToHost(CUdeviceptr src, size_t srcPitch, void* dst, size_t dstPitch, size_t width,
                                      size_t height) {
        CUDA_MEMCPY2D c{};
        c.srcMemoryType = CU_MEMORYTYPE_DEVICE;
        c.srcDevice = src;
        c.srcPitch = srcPitch;
        c.dstMemoryType = CU_MEMORYTYPE_HOST;
        c.dstHost = dst;
        c.dstPitch = dstPitch;
        c.WidthInBytes = width;
        c.Height = height;
        return c;
    }

    PFN_cuInit cuInit = nullptr;
    PFN_cuDeviceGetCount cuDeviceGetCount = nullptr;
    PFN_cuDeviceGet cuDeviceGet = nullptr;
    PFN_cuDeviceGetName cuDeviceGetName = nullptr;
    PFN_cuDeviceComputeCapability cuDeviceComputeCapability = nullptr;
    PFN_cuCtxCreate_v2 cuCtxCreate = nullptr;
    PFN_cuCtxDestroy_v2 cuCtxDestroy = nullptr;
    PFN_cuCtxPushCurrent_v2 cuCtxPush = nullptr;
    PFN_cuCtxPopCurrent_v2 cuCtxPop = nullptr;
    PFN_cuGetErrorName cuGetErrorName = nullptr;
    PFN_cuMemcpy2DAsync_v2 cuMemcpy2DAsync = nullptr;
    PFN_cuStreamSynchronize cuStreamSynchronize = nullptr;
    PFN_cuMemAlloc_v2 cuMemAlloc = nullptr;
    PFN_cuMemAllocPitch_v2 cuMemAllocPitch = nullptr;
    PFN_cuMemFree_v2 cuMemFree = nullptr;

private:
    platform::Library m_lib;
};

TEST_F(CudaSimTest, EveryCallButErrorNamesNeedsInitFirst) {
    int count = -1;
    EXPECT_EQ(cuDeviceGetCount(&count), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(count, -1);
    const char* name = nullptr;
    EXPECT_EQ(cuGetErrorName(CUDA_ERROR_NOT_INITIALIZED, &name), CUDA_SUCCESS);
    EXPECT_STREQ(name, "CUDA_ERROR_NOT_INITIALIZED");
    EXPECT_EQ(cuInit(1), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    EXPECT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);
    EXPECT_EQ(count, 1);
}

TEST_F(CudaSimTest, ConfiguredDeviceListWithManyAndOldDevices) {
    std::vector<HwSimCudaDevice> devices;
    for (int i = 0; i < 20; ++i) {
        std::string name = "Device " + std::to_string(i);
        devices.push_back(CudaSimControl::device(name.c_str(), i < 2 ? 2 : 5, i < 2 ? 1 : 2));
    }
    ctl().setDevices(devices.data(), static_cast<int>(devices.size()));
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    int count = 0;
    ASSERT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);
    EXPECT_EQ(count, 20);
    for (int i : {0, 1, 17, 19}) {
        CUdevice dev = -1;
        ASSERT_EQ(cuDeviceGet(&dev, i), CUDA_SUCCESS);
        char name[128] = {};
        ASSERT_EQ(cuDeviceGetName(name, sizeof(name), dev), CUDA_SUCCESS);
        EXPECT_EQ(std::string(name), "Device " + std::to_string(i));
        int major = 0, minor = 0;
        ASSERT_EQ(cuDeviceComputeCapability(&major, &minor, dev), CUDA_SUCCESS);
        EXPECT_EQ(major * 16 + minor, i < 2 ? 0x21 : 0x52);
    }
    CUdevice dev = -1;
    EXPECT_EQ(cuDeviceGet(&dev, 20), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(cuDeviceGet(&dev, -1), CUDA_ERROR_INVALID_DEVICE);
    char small[5];
    ASSERT_EQ(cuDeviceGetName(small, sizeof(small), 12), CUDA_SUCCESS);
    EXPECT_STREQ(small, "Devi");   // truncated and terminated

    ctl().setDevices(nullptr, 0);
    ASSERT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);
    EXPECT_EQ(count, 0);
}

TEST_F(CudaSimTest, ErrorNamesForKnownCodesOnlyLeavingThePointerOtherwise) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {{0, "CUDA_SUCCESS"},
                 {1, "CUDA_ERROR_INVALID_VALUE"},
                 {2, "CUDA_ERROR_OUT_OF_MEMORY"},
                 {100, "CUDA_ERROR_NO_DEVICE"},
                 {201, "CUDA_ERROR_INVALID_CONTEXT"},
                 {400, "CUDA_ERROR_INVALID_HANDLE"},
                 {801, "CUDA_ERROR_NOT_SUPPORTED"},
                 {999, "CUDA_ERROR_UNKNOWN"},
                 {998, nullptr},
                 {-5, nullptr},
                 {12345, nullptr}};
    for (const Case& c : cases) {
        const char* name = nullptr;
        CUresult r = cuGetErrorName(static_cast<CUresult>(c.code), &name);
        if (c.name) {
            EXPECT_EQ(r, CUDA_SUCCESS) << c.code;
            EXPECT_STREQ(name, c.name);
        } else {
            EXPECT_EQ(r, CUDA_ERROR_INVALID_VALUE) << c.code;
            EXPECT_EQ(name, nullptr) << c.code;
        }
    }
    EXPECT_EQ(cuGetErrorName(CUDA_SUCCESS, nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(CudaSimTest, ContextsLiveOnTheCallingThreadsStack) {
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    CUcontext a = nullptr, b = nullptr;
    ASSERT_EQ(cuCtxCreate(&a, 0, 0), CUDA_SUCCESS);
    EXPECT_EQ(ctl().currentContext(), a);
    ASSERT_EQ(cuCtxCreate(&b, 0, 0), CUDA_SUCCESS);
    EXPECT_EQ(ctl().contextStackDepth(), 2);
    CUcontext popped = nullptr;
    ASSERT_EQ(cuCtxPop(&popped), CUDA_SUCCESS);
    EXPECT_EQ(popped, b);
    ASSERT_EQ(cuCtxPop(nullptr), CUDA_SUCCESS);   // the decoder passes null
    EXPECT_EQ(ctl().currentContext(), nullptr);
    EXPECT_EQ(cuCtxPop(&popped), CUDA_ERROR_INVALID_CONTEXT);

    // Another thread has its own stack.
    ASSERT_EQ(cuCtxPush(a), CUDA_SUCCESS);
    CUcontext seen = reinterpret_cast<CUcontext>(1);
    uint64_t otherThread = 0;
    std::thread([&] {
        seen = ctl().currentContext();
        otherThread = ctl().threadId();
        cuCtxPush(b);
    }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(ctl().currentContext(), a);
    HwSimCudaCall last{};
    ASSERT_EQ(ctl().callLogEntry(ctl().callLogSize() - 1, &last), 0);
    EXPECT_STREQ(last.entry, "cuCtxPushCurrent_v2");
    EXPECT_EQ(last.thread, otherThread);
    EXPECT_NE(last.thread, ctl().threadId());

    EXPECT_EQ(live().contexts, 2);
    EXPECT_EQ(live().stackedContexts, 1);   // the other thread's stack ended with it
    std::thread([&] {
        cuCtxPush(b);
        // Destroyed from another thread: it is current here no more.
        std::thread([&] { EXPECT_EQ(cuCtxDestroy(b), CUDA_SUCCESS); }).join();
        seen = ctl().currentContext();
    }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(ctl().violationCount(), 1);   // the pop with an empty stack
    ASSERT_EQ(cuCtxDestroy(a), CUDA_SUCCESS);
    EXPECT_EQ(ctl().currentContext(), nullptr);
    EXPECT_EQ(cuCtxDestroy(a), CUDA_ERROR_INVALID_CONTEXT);   // stale
    EXPECT_EQ(cuCtxPush(nullptr), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cuCtxPush(a), CUDA_ERROR_INVALID_CONTEXT);
    HwSimCudaLive l = live();
    EXPECT_EQ(l.contexts, 0);
    EXPECT_EQ(l.stackedContexts, 0);
}

class CudaCopyTest : public CudaSimTest {
protected:
    void SetUp() override {
        CudaSimTest::SetUp();
        ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxCreate(&m_ctx, 0, 0), CUDA_SUCCESS);
        for (size_t i = 0; i < m_frame.size(); ++i) m_frame[i] = static_cast<uint8_t>(i * 7 + 1);
        m_device = ctl().registerRegion(m_frame.data(), m_frame.size());
        ASSERT_NE(m_device, 0u);
    }
    void TearDown() override {
        ctl().unregisterRegion(m_device);
        CudaSimTest::TearDown();
    }
    // A "mapped frame" of 4 rows at pitch 64.
    std::vector<uint8_t> m_frame = std::vector<uint8_t>(64 * 4);
    CUdeviceptr m_device = 0;
    CUcontext m_ctx = nullptr;
};

TEST_F(CudaCopyTest, CopiesRowsOutOfARegisteredRegion) {
    EXPECT_EQ(ctl().hostPointer(m_device + 5), m_frame.data() + 5);
    EXPECT_NE(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(m_device)), m_frame.data());
    std::vector<uint8_t> host(10 * 3, 0xEE);
    CUDA_MEMCPY2D c = deviceToHost(m_device, 64, host.data(), 10, 10, 3);
    c.srcXInBytes = 2;
    c.srcY = 1;
    ASSERT_EQ(cuMemcpy2DAsync(&c, nullptr), CUDA_SUCCESS);
    ASSERT_EQ(cuStreamSynchronize(nullptr), CUDA_SUCCESS);
    for (int r = 0; r < 3; ++r)
        for (int x = 0; x < 10; ++x) EXPECT_EQ(host[r * 10 + x], m_frame[(r + 1) * 64 + 2 + x]);
    HwSimCudaCall rec{};
    for (int i = 0; i < ctl().callLogSize(); ++i) {
        ctl().callLogEntry(i, &rec);
        if (std::strcmp(rec.entry, "cuMemcpy2DAsync_v2") == 0) break;
    }
    EXPECT_EQ(rec.copy.srcDevice, m_device);
    EXPECT_EQ(rec.copy.dstPitch, 10u);
    EXPECT_EQ(rec.current, m_ctx);
    EXPECT_EQ(ctl().violationCount(), 0);
}

TEST_F(CudaCopyTest, RefusesCopiesThatLeaveTheRegionOrLackAContext) {
    std::vector<uint8_t> host(64 * 5);
    struct Case {
        const char* what;
        size_t x, y, pitch, width, height;
        CUresult expected;
    } cases[] = {
        {"whole region", 0, 0, 64, 64, 4, CUDA_SUCCESS},
        {"one row too many", 0, 0, 64, 64, 5, CUDA_ERROR_INVALID_VALUE},
        {"last row one byte too wide", 1, 3, 64, 64, 1, CUDA_ERROR_INVALID_VALUE},
        {"start past the end", 0, 4, 64, 1, 1, CUDA_ERROR_INVALID_VALUE},
        {"pitch below width", 0, 0, 16, 32, 2, CUDA_ERROR_INVALID_VALUE},
        {"empty copy", 0, 0, 64, 0, 0, CUDA_SUCCESS},
        // Spans and offsets that wrap around the address space would pass a
        // naive region check.
        {"rows wrap around", 0, 0, SIZE_MAX / 2 + 1, 1, 3, CUDA_ERROR_INVALID_VALUE},
        {"start row wraps around", 0, SIZE_MAX / 2 + 1, 2, 1, 1, CUDA_ERROR_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        CUDA_MEMCPY2D d = deviceToHost(m_device, c.pitch, host.data(), 64, c.width, c.height);
        d.srcXInBytes = c.x;
        d.srcY = c.y;
        EXPECT_EQ(cuMemcpy2DAsync(&d, nullptr), c.expected) << c.what;
    }
    EXPECT_EQ(ctl().violationCount(), 6);
    CUDA_MEMCPY2D d = deviceToHost(m_device + 0x100000, 64, host.data(), 64, 8, 1);
    EXPECT_EQ(cuMemcpy2DAsync(&d, nullptr), CUDA_ERROR_INVALID_VALUE);   // no region there
    char text[200];
    ctl().lastViolation(text, sizeof(text));
    EXPECT_NE(std::string(text).find("outside every mapped region"), std::string::npos);

    d = deviceToHost(m_device, 64, host.data(), 64, 8, 1);
    EXPECT_EQ(cuMemcpy2DAsync(&d, reinterpret_cast<CUstream>(0x10)), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cuMemcpy2DAsync(nullptr, nullptr), CUDA_ERROR_INVALID_VALUE);
    CUcontext popped = nullptr;
    ASSERT_EQ(cuCtxPop(&popped), CUDA_SUCCESS);
    EXPECT_EQ(cuMemcpy2DAsync(&d, nullptr), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_ERROR_INVALID_CONTEXT);

    ASSERT_EQ(ctl().unregisterRegion(m_device), 0);
    ASSERT_EQ(cuCtxPush(popped), CUDA_SUCCESS);
    EXPECT_EQ(cuMemcpy2DAsync(&d, nullptr), CUDA_ERROR_INVALID_VALUE);   // unmapped frame
    EXPECT_EQ(ctl().unregisterRegion(m_device), -1);
    m_device = ctl().registerRegion(m_frame.data(), m_frame.size());
}

TEST_F(CudaCopyTest, DeferredCopiesLandAtSynchronisation) {
    ctl().setDeferredCopies(1);
    std::vector<uint8_t> host(64, 0);
    CUDA_MEMCPY2D d = deviceToHost(m_device, 64, host.data(), 64, 64, 1);
    ASSERT_EQ(cuMemcpy2DAsync(&d, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(host[0], 0);
    EXPECT_EQ(live().pendingCopies, 1);
    ASSERT_EQ(cuStreamSynchronize(nullptr), CUDA_SUCCESS);
    EXPECT_EQ(host[0], m_frame[0]);
    EXPECT_EQ(live().pendingCopies, 0);

    // The frame unmapped before synchronisation: the copy fails there.
    ASSERT_EQ(cuMemcpy2DAsync(&d, nullptr), CUDA_SUCCESS);
    ASSERT_EQ(ctl().unregisterRegion(m_device), 0);
    EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_ERROR_ILLEGAL_ADDRESS);
    m_device = ctl().registerRegion(m_frame.data(), m_frame.size());
}

TEST_F(CudaCopyTest, SynchroniseWaitsOnlyWhileTheTestHoldsTheGate) {
    ctl().setDeferredCopies(1);
    std::vector<uint8_t> host(64, 0);
    CUDA_MEMCPY2D d = deviceToHost(m_device, 64, host.data(), 64, 64, 1);
    ctl().setSyncGate(1);
    CUresult result = CUDA_ERROR_UNKNOWN;
    std::thread waiter([&] {
        ASSERT_EQ(cuCtxPush(m_ctx), CUDA_SUCCESS);
        ASSERT_EQ(cuMemcpy2DAsync(&d, nullptr), CUDA_SUCCESS);
        result = cuStreamSynchronize(nullptr);
        cuCtxPop(nullptr);
    });
    // The copy stays queued while the gate is closed.
    while (ctl().callCount("cuStreamSynchronize") == 0 && live().pendingCopies == 0) std::this_thread::yield();
    EXPECT_EQ(host[5], 0);
    ctl().setSyncGate(0);
    waiter.join();
    EXPECT_EQ(result, CUDA_SUCCESS);
    EXPECT_EQ(host[5], m_frame[5]);
}

// Sessions on threads of their own, each with its context and its frame:
// every copy lands (a deferred one by the time the session's own
// synchronisation returns) and each thread's records are its own, in order.
TEST_F(CudaSimTest, SessionsOnSeveralThreadsCopyUnderTheirOwnContexts) {
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    constexpr int kThreads = 4, kRounds = 40;
    constexpr size_t kPitch = 256, kRows = 64;
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred copies" : "immediate copies");
        ctl().setDeferredCopies(deferred ? 1 : 0);
        const int before = ctl().callLogSize();
        struct Session {
            uint64_t thread = 0;
            CUcontext context = nullptr;
            int wrong = 0;   // rounds whose bytes were not the frame's after the synchronisation
            std::vector<uint8_t> frame = std::vector<uint8_t>(kPitch * kRows);
        };
        std::vector<Session> sessions(kThreads);
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k) {
            threads.emplace_back([&, k] {
                Session& s = sessions[k];
                s.thread = ctl().threadId();
                for (size_t i = 0; i < s.frame.size(); ++i) s.frame[i] = static_cast<uint8_t>(i * (k + 3) + k);
                if (cuCtxCreate(&s.context, 0, 0) != CUDA_SUCCESS) return;
                const CUdeviceptr device = ctl().registerRegion(s.frame.data(), s.frame.size());
                std::vector<uint8_t> host(kPitch * kRows);
                for (int round = 0; round < kRounds; ++round) {
                    std::fill(host.begin(), host.end(), 0);
                    CUDA_MEMCPY2D c = deviceToHost(device, kPitch, host.data(), kPitch, kPitch, kRows);
                    cuMemcpy2DAsync(&c, nullptr);
                    cuStreamSynchronize(nullptr);
                    if (host != s.frame) ++s.wrong;
                }
                ctl().unregisterRegion(device);
                cuCtxPop(nullptr);
                cuCtxDestroy(s.context);
            });
        }
        for (std::thread& t : threads) t.join();

        std::vector<std::vector<HwSimCudaCall>> calls(kThreads);
        for (int i = before; i < ctl().callLogSize(); ++i) {
            HwSimCudaCall c{};
            ASSERT_EQ(ctl().callLogEntry(i, &c), 0);
            for (int k = 0; k < kThreads; ++k)
                if (c.thread == sessions[k].thread) calls[k].push_back(c);
        }
        for (int k = 0; k < kThreads; ++k) {
            const Session& s = sessions[k];
            EXPECT_EQ(s.wrong, 0) << "session " << k;
            ASSERT_EQ(calls[k].size(), static_cast<size_t>(2 * kRounds + 3)) << "session " << k;
            EXPECT_STREQ(calls[k].front().entry, "cuCtxCreate_v2");
            EXPECT_EQ(calls[k].front().context, s.context);
            for (int round = 0; round < kRounds; ++round) {
                const HwSimCudaCall& copy = calls[k][1 + 2 * round];
                const HwSimCudaCall& sync = calls[k][2 + 2 * round];
                EXPECT_STREQ(copy.entry, "cuMemcpy2DAsync_v2");
                EXPECT_STREQ(sync.entry, "cuStreamSynchronize");
                EXPECT_EQ(copy.current, s.context);
                EXPECT_EQ(sync.current, s.context);
                EXPECT_EQ(copy.result, CUDA_SUCCESS);
                EXPECT_EQ(sync.result, CUDA_SUCCESS);
            }
            EXPECT_STREQ(calls[k][2 * kRounds + 1].entry, "cuCtxPopCurrent_v2");
            EXPECT_STREQ(calls[k].back().entry, "cuCtxDestroy_v2");
        }
        EXPECT_EQ(ctl().violationCount(), 0);
        const HwSimCudaLive l = live();
        EXPECT_EQ(l.contexts + l.regions + l.pendingCopies + l.stackedContexts, 0);
    }
}

TEST_F(CudaSimTest, AllocationsBelongToTheirContext) {
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    CUdeviceptr p = 0;
    EXPECT_EQ(cuMemAlloc(&p, 64), CUDA_ERROR_INVALID_CONTEXT);
    CUcontext ctx = nullptr;
    ASSERT_EQ(cuCtxCreate(&ctx, 0, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuMemAlloc(&p, 64), CUDA_SUCCESS);
    CUdeviceptr q = 0;
    size_t pitch = 0;
    ASSERT_EQ(cuMemAllocPitch(&q, &pitch, 100, 3, 4), CUDA_SUCCESS);
    EXPECT_GE(pitch, 100u);
    EXPECT_EQ(cuMemAllocPitch(&q, &pitch, 100, 3, 3), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(live().allocations, 2);
    ASSERT_EQ(cuMemFree(p), CUDA_SUCCESS);
    EXPECT_EQ(cuMemFree(p), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(cuCtxDestroy(ctx), CUDA_SUCCESS);   // takes the second block with it
    EXPECT_EQ(live().allocations, 0);
}

TEST_F(CudaSimTest, InjectedFailuresHitTheChosenCall) {
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    ctl().failCall("cuDeviceGet", 2, CUDA_ERROR_INVALID_DEVICE);
    CUdevice dev = -1;
    EXPECT_EQ(cuDeviceGet(&dev, 0), CUDA_SUCCESS);
    dev = -1;
    EXPECT_EQ(cuDeviceGet(&dev, 0), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(dev, -1);   // nothing done
    EXPECT_EQ(cuDeviceGet(&dev, 0), CUDA_SUCCESS);

    ctl().failCall("cuCtxCreate_v2", 0, CUDA_ERROR_OUT_OF_MEMORY);
    CUcontext ctx = nullptr;
    EXPECT_EQ(cuCtxCreate(&ctx, 0, 0), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(cuCtxCreate(&ctx, 0, 0), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(ctx, nullptr);
    ctl().clearFailures();
    ASSERT_EQ(cuCtxCreate(&ctx, 0, 0), CUDA_SUCCESS);
    ctl().failCall("cuCtxDestroy_v2", 1, CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cuCtxDestroy(ctx), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(live().contexts, 1);   // still there, a second destroy works
    EXPECT_EQ(cuCtxDestroy(ctx), CUDA_SUCCESS);
    EXPECT_EQ(ctl().callCount("cuCtxCreate_v2"), 3);
    EXPECT_EQ(ctl().callCount("cuCtxDestroy_v2"), 2);
}

TEST(CudaSimVariant, LacksTheOmittedExportOnly) {
    void* lib = dlopen(HWSIM_CUDA_NO_NAME_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(dlsym(lib, "cuDeviceGetName"), nullptr);
    EXPECT_NE(dlsym(lib, "cuDeviceGet"), nullptr);
    EXPECT_NE(dlsym(lib, "hwsim_cuda_reset"), nullptr);
    dlclose(lib);
}

}  // namespace

// A long run keeps only the most recent calls, with full counts per entry.
TEST_F(CudaSimTest, LongRunsKeepRecentCallsAndFullCounts) {
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    const int calls = 20000;
    int count = 0;
    for (int i = 0; i < calls; ++i) ASSERT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);
    EXPECT_EQ(ctl().callCount("cuDeviceGetCount"), calls);
    EXPECT_EQ(ctl().callLogSize(), calls + 1);
    HwSimCudaCall call{};
    EXPECT_EQ(ctl().callLogEntry(0, &call), -1);
    ASSERT_EQ(ctl().callLogEntry(calls, &call), 0);
    EXPECT_STREQ(call.entry, "cuDeviceGetCount");
}
