// System faults inside the driver libraries. The driver library beside this
// program (nvEncodeAPI64.dll, version 6.14.13.4709, fault_encode_library.cpp)
// faults in NvEncodeAPICreateInstance or in an entry of the list it fills, and
// the CUDA stand-in (from the system directory) faults in the entry a test
// names. Each call into a driver is guarded where the library makes it: the
// fault answers a failure status (and a log line), the library goes on as
// after any refusal and releases what it built, and the host goes on. And a
// fault in an encoder's destructor leaves HwReleaseVideoEncoder normally.
#include <windows.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "../nvenc_base/nvenc_fixture.h"
#include "cuda/cuda_sim_control.h"
#include "hwvideo/hwvideo.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"

namespace {

constexpr int kAccessViolation = 1;
constexpr int kDivideByZero = 2;
constexpr int kStackOverflow = 3;

// The exception code of each fault, as the log line prints it.
const char* exceptionCode(int fault) {
    switch (fault) {
    case kAccessViolation: return "0xc0000005";
    case kDivideByZero: return "0xc0000094";
    case kStackOverflow: return "0xc00000fd";
    default: return "?";
    }
}

std::string faultLine(const char* entry, int fault) {
    return std::string(entry) + " raised system exception " + exceptionCode(fault) + "; the call answers failure\n";
}

// Committed private memory of this process, the figure that Windows reports as
// private bytes (PROCESS_MEMORY_COUNTERS_EX::PrivateUsage): the sum of the
// committed private regions. Wine answers PrivateUsage with 0, so the regions
// are summed here.
size_t privateBytes() {
    size_t total = 0;
    MEMORY_BASIC_INFORMATION info;
    const char* address = nullptr;
    while (VirtualQuery(address, &info, sizeof(info)) == sizeof(info)) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
        const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
        if (next <= address) break;
        address = next;
    }
    return total;
}

// Less than one of an encoder's output buffers: a creation that leaks leaves
// five of them (6,220,800 bytes each).
constexpr size_t kGrowthBound = 6220800;

class FaultingDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_driver.load("nvEncodeAPI64.dll"));
        m_setFault = reinterpret_cast<void (*)(int)>(m_driver.symbol("hwtest_set_fault"));
        m_fillList = reinterpret_cast<void (*)(int)>(m_driver.symbol("hwtest_fill_list"));
        m_faultEntry = reinterpret_cast<void (*)(const char*, int)>(m_driver.symbol("hwtest_fault_entry"));
        ASSERT_TRUE(m_setFault && m_fillList && m_faultEntry);
    }
    void TearDown() override {
        if (m_driver) clearFaults();
        if (m_cuda) cuda().reset();
    }
    void clearFaults() {
        m_setFault(0);
        m_fillList(0);
        m_faultEntry(nullptr, 0);
        if (m_cuda) cuda().clearFailures();
    }
    // Only the tests that make CUDA fault load its stand-in's control: a
    // stack overflow is dispatched on what is left of the overflowing stack,
    // and under Wine that is too little once the stand-in's own vectored
    // exception handler (of its static thread runtime) is loaded too.
    void useCuda() {
        ASSERT_TRUE(cuda().ok()) << "the CUDA stand-in is not in the system directory";
        cuda().reset();
        m_cuda = true;
    }
    // Drops this test's own reference on the driver library: after that
    // nothing of the library may hold it.
    void dropDriver() {
        clearFaults();
        m_driver.reset();
    }
    static CudaSimControl& cuda() { return CudaSimControl::get(); }
    static int liveContexts() {
        HwSimCudaLive live{};
        cuda().live(&live);
        return live.contexts;
    }

    platform::Library m_driver;
    void (*m_setFault)(int) = nullptr;
    void (*m_fillList)(int) = nullptr;
    void (*m_faultEntry)(const char*, int) = nullptr;
    bool m_cuda = false;
};

TEST_F(FaultingDriver, CreationAndProbeAnswerFailureAndTheHostGoesOn) {
    struct Case { const char* name; int fault; };
    // The stack overflow comes twice: the first must leave the guard page
    // restored for the second to be an exception again.
    const Case cases[] = {
        {"access violation", kAccessViolation}, {"divide by zero", kDivideByZero},
        {"stack overflow", kStackOverflow}, {"second stack overflow", kStackOverflow},
        {"access violation again", kAccessViolation},
    };
    HwVideoEncoder* const sentinel = reinterpret_cast<HwVideoEncoder*>(0x1234);
    for (const Case& c : cases) {
        m_setFault(c.fault);
        for (int type : {HW_NVIDIA_H264, HW_NVIDIA_HEVC}) {
            platform::testing::CapturedLog log;
            HwVideoEncoder* out = sentinel;
            // The fault is a failed instance call: "initialize ... failed".
            EXPECT_EQ(HW_RET_INIT_FAILED, HwCreateVideoEncoder(type, &out)) << c.name << " type " << type;
            EXPECT_EQ(sentinel, out) << c.name;
            EXPECT_EQ(faultLine("NvEncodeAPICreateInstance", c.fault) +
                          "HwCreateNvVideoEncoder Error:initialize NVidia video encoder failed!\n",
                      log.text())
                << c.name << " type " << type;
        }
        EXPECT_FALSE(check_encoder(HW_NVIDIA_H264)) << c.name;
    }
    // Without a fault the driver refuses the instance: an ordinary failure.
    m_setFault(0);
    HwVideoEncoder* out = sentinel;
    EXPECT_EQ(HW_RET_INIT_FAILED, HwCreateVideoEncoder(HW_NVIDIA_H264, &out));
    EXPECT_EQ(sentinel, out);
}

// Every faulting creation releases what it built: the encoder's output
// buffers, the CUDA context, and its references on the driver libraries.
// (Stack overflows: the test above, see useCuda.)
TEST_F(FaultingDriver, ThirtyFaultingCreationsLeaveMemoryAndTheDriverAsTheyWere) {
    useCuda();
    struct Point {
        const char* entry;  // NvEncodeAPICreateInstance or a CUDA entry
        int fault;
        int result;
    };
    const Point points[] = {
        {"NvEncodeAPICreateInstance", kAccessViolation, HW_RET_INIT_FAILED},
        {"NvEncodeAPICreateInstance", kDivideByZero, HW_RET_INIT_FAILED},
        {"cuInit", kAccessViolation, HW_RET_CREATE_SESSION_FAILED},
        {"cuDeviceGetCount", kDivideByZero, HW_RET_CREATE_SESSION_FAILED},
        {"cuDeviceGet", kAccessViolation, HW_RET_CREATE_SESSION_FAILED},
        {"cuDeviceGetName", kDivideByZero, HW_RET_CREATE_SESSION_FAILED},
        {"cuDeviceComputeCapability", kDivideByZero, HW_RET_CREATE_SESSION_FAILED},
        {"cuCtxCreate_v2", kAccessViolation, HW_RET_CREATE_SESSION_FAILED},
        {"cuCtxPopCurrent_v2", kAccessViolation, HW_RET_CREATE_SESSION_FAILED},
    };
    HwVideoEncoder* const sentinel = reinterpret_cast<HwVideoEncoder*>(0x1234);
    auto create = [&](const Point& p) {
        const bool instance = std::string(p.entry) == "NvEncodeAPICreateInstance";
        m_setFault(instance ? p.fault : 0);
        m_fillList(instance ? 0 : 1);
        if (!instance) cuda().faultCall(p.entry, 1, p.fault);
        platform::testing::CapturedLog log;
        HwVideoEncoder* out = sentinel;
        EXPECT_EQ(p.result, HwCreateVideoEncoder(HW_NVIDIA_H264, &out)) << p.entry << " fault " << p.fault;
        EXPECT_EQ(sentinel, out) << p.entry;
        EXPECT_TRUE(log.contains(faultLine(p.entry, p.fault))) << p.entry << "\n" << log.text();
        EXPECT_EQ(0, liveContexts()) << p.entry;
        cuda().clearFailures();
    };
    // The first creations may leave lasting allocations (heap growth).
    for (const Point& p : points) create(p);
    const size_t before = privateBytes();
    const size_t count = sizeof(points) / sizeof(points[0]);
    for (size_t i = 0; i < 30; ++i) create(points[i % count]);
    const size_t after = privateBytes();
    EXPECT_LT(after, before + kGrowthBound) << "private bytes grew from " << before << " to " << after;

    // Only this test's own reference holds the driver library now.
    dropDriver();
    EXPECT_EQ(nullptr, GetModuleHandleW(L"nvEncodeAPI64.dll"));
}

// After a successful creation: a fault in an NVENC entry of the session's
// function list (the first call beginEncode makes) and a fault in the CUDA
// context's destruction, at endEncode and at release without endEncode.
TEST_F(FaultingDriver, FaultsAfterCreationLeaveNothingBehind) {
    useCuda();
    const HwVideoEncoderConfig config = nvenctest::makeConfig();
    m_fillList(1);
    enum Step { kBeginEncode, kEndEncode, kRelease };
    struct Case {
        Step step;
        const char* entry;
        int fault;
    };
    const Case cases[] = {
        {kBeginEncode, "nvEncOpenEncodeSessionEx", kAccessViolation},
        {kBeginEncode, "nvEncOpenEncodeSessionEx", kDivideByZero},
        {kEndEncode, "cuCtxDestroy_v2", kAccessViolation},
        {kRelease, "cuCtxDestroy_v2", kDivideByZero},
    };
    auto run = [&](const Case& c) {
        HwVideoEncoder* encoder = nullptr;
        ASSERT_EQ(HW_RET_OK, HwCreateVideoEncoder(HW_NVIDIA_H264, &encoder)) << c.entry;
        ASSERT_NE(nullptr, encoder);
        ASSERT_TRUE(encoder->setConfig(&config));
        platform::testing::CapturedLog log;
        if (c.step == kBeginEncode) {
            m_faultEntry(c.entry, c.fault);
            EXPECT_FALSE(encoder->beginEncode(true)) << c.entry;
            m_faultEntry(nullptr, 0);
            EXPECT_TRUE(encoder->endEncode());
        } else {
            cuda().faultCall(c.entry, 1, c.fault);
            // endEncode reports the failed destruction and destroys the
            // context on its second try; a release has no second try, so the
            // context stays with the driver that refused to destroy it.
            if (c.step == kEndEncode) {
                EXPECT_FALSE(encoder->endEncode());
            }
        }
        HwReleaseVideoEncoder(encoder);
        EXPECT_EQ(faultLine(c.entry, c.fault), log.text().substr(0, faultLine(c.entry, c.fault).size()))
            << log.text();
        EXPECT_EQ(c.step == kRelease ? 1 : 0, liveContexts()) << c.entry;
        cuda().reset();
    };
    for (const Case& c : cases) run(c);
    const size_t before = privateBytes();
    for (int i = 0; i < 5; ++i)
        for (const Case& c : cases) run(c);
    const size_t after = privateBytes();
    EXPECT_LT(after, before + kGrowthBound) << "private bytes grew from " << before << " to " << after;

    dropDriver();
    EXPECT_EQ(nullptr, GetModuleHandleW(L"nvEncodeAPI64.dll"));
}

// An encoder whose destructor divides by zero.
class FaultingEncoder : public HwVideoEncoder {
public:
    void dumpCaps() override {}
    bool setConfig(const HwVideoEncoderConfig*) override { return false; }
    unsigned int getSps(unsigned char*) override { return 0; }
    unsigned int getPps(unsigned char*) override { return 0; }
    bool beginEncode(bool) override { return false; }
    bool reconfigure(int, int, int, int, int, int) override { return false; }
    bool restartEncode(bool) override { return false; }
    bool addRawFrame(const HwRawFrame*, int, const int*, int, int) override { return false; }
    bool getEncodedFrame(HwEncodedOutputFrame*) override { return false; }
    bool endEncode() override { return false; }
    const char* getLastError() override { return ""; }
    bool reservedQuery() override { return false; }
    void releaseOutputBuffer(const HwEncodedOutputFrame*) override {}

protected:
    ~FaultingEncoder() override { g_sink = 10 / g_zero; }

private:
    static volatile int g_zero;
    static volatile int g_sink;
};
volatile int FaultingEncoder::g_zero = 0;
volatile int FaultingEncoder::g_sink = 0;

TEST(FaultingEncoder, ReleaseReturnsNormally) {
    HwReleaseVideoEncoder(new FaultingEncoder());
    HwReleaseVideoEncoder(new FaultingEncoder());
    SUCCEED() << "the host goes on";
}

}  // namespace
