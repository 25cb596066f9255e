// The encoder's CUDA loader against the CUDA stand-in: which devices are
// examined and chosen, and what is printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda/cuda_sim_control.h"
#include "nvenc/cuda_loader.h"

namespace {

// Runs the loader's init, unload and device queries against a simulated CUDA driver whose device
// list, call log and planned failures sit in one shared control object. A case first sets the
// devices or the call that is to fail, then runs init, and then checks the device count, the
// printed text or the logged calls. Because the control object is shared, it is reset around each
// test, so that settings and counts from one case do not reach the next. Standard output is
// captured before init starts, since init itself prints the messages.
class CudaLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim().ok());
        sim().reset();
    }
    void TearDown() override { sim().reset(); }
    static CudaSimControl& sim() { return CudaSimControl::get(); }

    static void setDevices(const std::vector<HwSimCudaDevice>& devices) {
        sim().setDevices(devices.data(), static_cast<int>(devices.size()));
    }
};

TEST_F(CudaLoaderTest, ExaminesOnlyTheFirstSixteenOfTwentyDevices) {
    std::vector<HwSimCudaDevice> devices;
    for (int i = 0; i < 20; ++i) devices.push_back(CudaSimControl::device(("GPU " + std::to_string(i)).c_str(), 7, 5));
    setDevices(devices);

    nvenc::CudaLoader loader;
    ASSERT_TRUE(loader.init());
    EXPECT_EQ(loader.deviceCount(), 16);
    EXPECT_EQ(sim().callCount("cuDeviceGet"), 16);
    EXPECT_EQ(sim().callCount("cuDeviceComputeCapability"), 16);
    // The call count alone does not show which ordinals were asked for. Sixteen calls with a
    // highest ordinal of 15 do, and the start value of -1 makes a log without such calls fail.
    int highestOrdinal = -1;
    for (int i = 0; i < sim().callLogSize(); ++i) {
        HwSimCudaCall call{};
        ASSERT_EQ(sim().callLogEntry(i, &call), 0);
        if (std::string(call.entry) == "cuDeviceGet") highestOrdinal = std::max(highestOrdinal, call.intArg);
    }
    EXPECT_EQ(highestOrdinal, 15);
    loader.unload();
    EXPECT_FALSE(loader.loaded());
    EXPECT_FALSE(loader.ready());
    EXPECT_EQ(loader.deviceCount(), 0);
}

// The limit counts devices examined, not devices accepted: sixteen at 2.0 use it up, so the four
// at 8.6 (ordinals 16 to 19) are not reached and init fails.
TEST_F(CudaLoaderTest, AnEligibleDeviceBeyondTheSixteenthIsNeverFound) {
    std::vector<HwSimCudaDevice> devices;
    for (int i = 0; i < 16; ++i) devices.push_back(CudaSimControl::device("Old", 2, 0));
    for (int i = 0; i < 4; ++i) devices.push_back(CudaSimControl::device("New", 8, 6));
    setDevices(devices);
    ::testing::internal::CaptureStdout();
    nvenc::CudaLoader loader;
    const bool ok = loader.init();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    std::string expected;
    // There is one refusal line per examined device, so 16 lines, while the closing line gives the
    // driver's full count of 20.
    for (int i = 0; i < 16; ++i) expected += "init failed. name=Old, cuda capability ver=2.0\n";
    expected += "no nvEncDeviceCount! devCount=20\n";
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(loader.loaded());
}

TEST_F(CudaLoaderTest, SkipsDevicesBelowComputeCapabilityThree) {
    setDevices({CudaSimControl::device("Old GPU", 2, 1), CudaSimControl::device("New GPU", 3, 0)});
    ::testing::internal::CaptureStdout();
    nvenc::CudaLoader loader;
    const bool ok = loader.init();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "init failed. name=Old GPU, cuda capability ver=2.1\n");
    EXPECT_EQ(loader.deviceCount(), 1);
    // The second device's handle, not device 0.
    CUdevice second = -1;
    // A handle need not equal its ordinal, so the expected one is taken from the logged call for
    // ordinal 1. The refused device takes no slot, which makes ordinal 1 the loader's index 0.
    for (int i = 0; i < sim().callLogSize(); ++i) {
        HwSimCudaCall call{};
        sim().callLogEntry(i, &call);
        if (std::string(call.entry) == "cuDeviceGet" && call.intArg == 1) second = call.device;
    }
    EXPECT_EQ(loader.getDevice(0), second);
    // A ready loader answers at once.
    const int calls = sim().callCount(nullptr);
    EXPECT_TRUE(loader.init());
    EXPECT_EQ(sim().callCount(nullptr), calls);
}

// Device C shows that a large minor number does not make up for the major one: 2.15 is still below
// 3.
TEST_F(CudaLoaderTest, NoEligibleDeviceOneLinePerDeviceThenTheCount) {
    setDevices({CudaSimControl::device("A", 2, 0), CudaSimControl::device("B", 1, 3),
                CudaSimControl::device("C", 2, 15)});
    ::testing::internal::CaptureStdout();
    nvenc::CudaLoader loader;
    const bool ok = loader.init();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(out,
              "init failed. name=A, cuda capability ver=2.0\n"
              "init failed. name=B, cuda capability ver=1.3\n"
              "init failed. name=C, cuda capability ver=2.15\n"
              "no nvEncDeviceCount! devCount=3\n");
    EXPECT_FALSE(loader.loaded());
    // With no device accepted, asking for index 0 gives handle 0.
    EXPECT_EQ(loader.getDevice(0), 0);
}

TEST_F(CudaLoaderTest, DriverFailuresAreReportedWithTheCallText) {
    struct Case {
        const char* entry;
        int nth;
        const char* text;
    };
    // The failure is planned under the driver's entry name, but the message spells the call as the
    // loader writes it, with its arguments.
    const Case cases[] = {
        {"cuInit", 1, "cudaInit(0)"},
        {"cuDeviceGetCount", 1, "cudaDeviceGetCount(&deviceCount)"},
        {"cuDeviceGet", 1, "cudaDeviceGet(&cuDevice, i)"},
        {"cuDeviceGetName", 1, "cudaDeviceGetName(gpuName, 128, cuDevice)"},
        {"cuDeviceComputeCapability", 1, "cudaDeviceComputeCapability(&SMmajor, &SMminor, cuDevice)"},
    };
    for (const Case& c : cases) {
        // No devices are set after this reset, so the rows for per-device calls rely on the reset
        // leaving at least one device.
        sim().reset();
        // CUDA_ERROR_INVALID_DEVICE is 101, which the message shows in hexadecimal as 0x65.
        sim().failCall(c.entry, c.nth, CUDA_ERROR_INVALID_DEVICE);
        ::testing::internal::CaptureStdout();
        nvenc::CudaLoader loader;
        EXPECT_FALSE(loader.init()) << c.entry;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  std::string(">> ") + c.text + " - failed with error code 0x65\n")
            << c.entry;
        EXPECT_FALSE(loader.ready());
    }
    // A loader whose probe failed starts again from nothing on the next init.
    sim().reset();
    // Only the first cuDeviceGet fails, so the second init on the same loader can succeed. Two
    // cuInit calls prove that it began again from the first step.
    sim().failCall("cuDeviceGet", 1, CUDA_ERROR_INVALID_DEVICE);
    {
        ::testing::internal::CaptureStdout();
        nvenc::CudaLoader retried;
        EXPECT_FALSE(retried.init());
        EXPECT_TRUE(retried.init());
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(sim().callCount("cuInit"), 2);
        EXPECT_GT(retried.deviceCount(), 0);
    }
    sim().reset();
    // A driver that reports no devices has a message of its own, without the "no
    // nvEncDeviceCount!" line.
    sim().setDevices(nullptr, 0);
    ::testing::internal::CaptureStdout();
    nvenc::CudaLoader loader;
    EXPECT_FALSE(loader.init());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "deviceCount is zero!\n");
}

}  // namespace
