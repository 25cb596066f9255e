// The NVCUVID stand-in follows the CUDA stand-in's loads and unloads: mapped
// frames are registered with the copy the loader finds by name while one is
// loaded, and get addresses of the NVCUVID stand-in's own otherwise; a
// second copy loaded from another path, and freed again, changes nothing.
// Its own program: nothing else may load libcuda.so.1 here.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "cuda/cuda_sim_control.h"
#include "nvcuvid_sim_client.h"

namespace {

using Ctl = NvcuvidSimControl;

constexpr unsigned long long kOwnAddressPrefix = 0x00007D0000000000ull;
const unsigned char kPayload[4] = {0, 0, 1, 0x65};

bool cudaLoaded() {
    void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (lib) dlclose(lib);
    return lib != nullptr;
}

// Regions registered with one copy of the CUDA stand-in (-1 without its
// control function).
int registeredRegions(void* cuda) {
    HwSimCudaLive live{};
    auto fn = reinterpret_cast<decltype(&hwsim_cuda_live)>(dlsym(cuda, "hwsim_cuda_live"));
    if (!fn) return -1;
    fn(&live);
    return live.regions;
}

// One scripted picture mapped; its address, with the client kept for the unmap.
struct MappedPicture {
    CuvidClient client{cudaVideoCodec_H264};
    unsigned long long address = 0;

    explicit MappedPicture(int picture) {
        const HwSimNvcuvidEvent events[] = {
            Ctl::sequence(Ctl::format(cudaVideoCodec_H264, 64, 32, 0, 0, 64, 32)), Ctl::decode(picture),
            Ctl::display(picture)};
        Ctl::get().scriptPacket(events, 3);
        client.keepMapped = true;
        EXPECT_EQ(client.create(), CUDA_SUCCESS);
        EXPECT_EQ(client.parse(kPayload, sizeof kPayload, 0), CUDA_SUCCESS);
        if (client.mapped.size() == 1) address = client.mapped[0];
    }
    ~MappedPicture() {
        EXPECT_EQ(nvcuvid().cuvidUnmapVideoFrame64(client.decoder(), address), CUDA_SUCCESS);
        client.teardown();
    }
};

class CudaLoadTest : public NvcuvidSimTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(cudaLoaded()) << "libcuda.so.1 loaded before the test";
        NvcuvidSimTest::SetUp();
        ctl().setMode(HWSIM_NVCUVID_MODE_SCRIPTED);
    }
    void TearDown() override {
        EXPECT_TRUE(ctl().violations().empty());
        NvcuvidSimTest::TearDown();
    }
};

TEST_F(CudaLoadTest, FramesAreRegisteredWithTheCopyLoadedByNameWhileItIsLoaded) {
    {
        MappedPicture alone(1);
        EXPECT_EQ(alone.address & 0xFFFFFF0000000000ull, kOwnAddressPrefix);
    }

    void* cuda = dlopen("libcuda.so.1", RTLD_NOW);
    ASSERT_NE(cuda, nullptr) << dlerror();
    auto hostPointer = reinterpret_cast<void* (*)(CUdeviceptr)>(dlsym(cuda, "hwsim_cuda_host_pointer"));
    ASSERT_NE(hostPointer, nullptr);
    {
        MappedPicture registered(2);
        HwSimNvcuvidFrame frame{};
        ASSERT_EQ(ctl().mappedFrame(registered.address, &frame), 0);
        EXPECT_EQ(hostPointer(registered.address), frame.host);
        EXPECT_EQ(registeredRegions(cuda), 1);
    }
    EXPECT_EQ(registeredRegions(cuda), 0);

    // A second copy from another path comes and goes: the first stays in use.
    void* second = dlopen(HWSIM_SECOND_CUDA_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(second, nullptr) << dlerror();
    ASSERT_NE(second, cuda);
    {
        MappedPicture registered(3);
        EXPECT_EQ(registeredRegions(cuda), 1);
        EXPECT_EQ(registeredRegions(second), 0);
    }
    dlclose(second);
    {
        MappedPicture registered(4);
        HwSimNvcuvidFrame frame{};
        ASSERT_EQ(ctl().mappedFrame(registered.address, &frame), 0);
        EXPECT_EQ(hostPointer(registered.address), frame.host);
    }

    // Unloaded: own addresses again; loaded anew: registered with the new copy.
    dlclose(cuda);
    ASSERT_FALSE(cudaLoaded());
    {
        MappedPicture alone(5);
        EXPECT_EQ(alone.address & 0xFFFFFF0000000000ull, kOwnAddressPrefix);
    }
    cuda = dlopen("libcuda.so.1", RTLD_NOW);
    ASSERT_NE(cuda, nullptr);
    {
        MappedPicture registered(6);
        EXPECT_NE(registered.address & 0xFFFFFF0000000000ull, kOwnAddressPrefix);
        EXPECT_EQ(registeredRegions(cuda), 1);
    }
    dlclose(cuda);
}

}  // namespace
