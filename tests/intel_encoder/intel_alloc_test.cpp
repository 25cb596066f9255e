// Heap allocations per encoded frame in steady state, in the encoder's own
// code: a replaced operator new counts while a frame goes in and its access
// unit comes out, leaving out what the runtime (the stand-in or the
// dispatcher) allocates on its side of the calls. Giving the buffer back
// belongs to the output-buffer pool and is not counted here.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "intel_test_support.h"

namespace {

thread_local bool t_counting = false;
thread_local bool t_inside = false;
size_t g_counted = 0;

// Whether the allocation comes from inside a Media SDK library (the
// dispatcher or the runtime behind it).
bool fromRuntime() {
    void* frames[48];
    const int n = backtrace(frames, 48);
    for (int i = 0; i < n; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) && info.dli_fname && std::strstr(info.dli_fname, "libmfx")) return true;
    }
    return false;
}

void* countedAllocation(size_t size) {
    if (t_counting && !t_inside) {
        t_inside = true;
        if (!fromRuntime()) ++g_counted;
        t_inside = false;
    }
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

// Every form, so that each allocation and its release meet the same heap.
void* operator new(size_t size) { return countedAllocation(size); }
void* operator new[](size_t size) { return countedAllocation(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAllocation(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace inteltest;

class IntelAllocationTest : public IntelEncoderTest, public ::testing::WithParamInterface<int> {};

TEST_P(IntelAllocationTest, SteadyStateFramesAllocateNothing) {
    void* warm[4];
    backtrace(warm, 4);  // the first backtrace loads its unwinder
    Encoder e = start(GetParam(), config(320, 240));
    ASSERT_TRUE(e);
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    constexpr int kWarmUp = 30, kMeasured = 60;
    for (int i = 0; i < kWarmUp + kMeasured; ++i) {
        pic.fill(i);
        HwRawFrame f = pic.frame(i, 0, 33 * i);
        HwEncodedOutputFrame out;
        std::memset(&out, 0, sizeof(out));
        t_counting = i >= kWarmUp;
        const bool added = e->addRawFrame(&f, 0, nullptr, 0, 0);
        const bool taken = e->getEncodedFrame(&out);
        t_counting = false;
        ASSERT_TRUE(added) << i;
        ASSERT_TRUE(taken) << i;
        e->releaseOutputBuffer(&out);
    }
    EXPECT_EQ(g_counted, 0u) << "allocations in " << kMeasured << " frames";
    g_counted = 0;
    EXPECT_TRUE(e->endEncode());
}

INSTANTIATE_TEST_SUITE_P(Codecs, IntelAllocationTest, ::testing::Values(HW_INTEL_H264, HW_INTEL_HEVC),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == HW_INTEL_HEVC ? "hevc" : "h264");
                         });

}  // namespace
