// check_encoder on the stand-ins with each heap allocation of the probe made
// to throw in turn: whatever throws, the probe answers false or true and
// leaves no encoder, session or output buffer behind.
#include <dlfcn.h>

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "cuda/cuda_sim_control.h"
#include "hw_output_buffer_pool.h"
#include "hwvideo/hwvideo.h"
#include "nvenc/nvenc_sim_control.h"

namespace {

// Armed: counts the allocations made by code of this program (the library
// is linked in; the stand-ins and the vendor dispatcher are other modules)
// and throws std::bad_alloc when the count reaches 0.
long g_countdown = -1;
long g_seen = 0;

bool fromThisProgram(const void* caller) {
    static const void* base = [] {
        Dl_info self{};
        return dladdr(reinterpret_cast<void*>(&fromThisProgram), &self) ? self.dli_fbase : nullptr;
    }();
    Dl_info info{};
    return dladdr(caller, &info) && info.dli_fbase == base;
}

void* allocateOrThrow(size_t size, const void* caller) {
    if (g_countdown >= 0 && fromThisProgram(caller)) {
        ++g_seen;
        if (g_countdown-- == 0) throw std::bad_alloc();
    }
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t size) { return allocateOrThrow(size, __builtin_return_address(0)); }
void* operator new[](size_t size) { return allocateOrThrow(size, __builtin_return_address(0)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocateOrThrow(size, __builtin_return_address(0));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocateOrThrow(size, __builtin_return_address(0));
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

int liveNvenc() {
    const HwSimNvencLive l = NvencSimControl::get().liveCounts();
    return l.sessions + l.initialisedSessions + l.inputBuffers + l.bitstreamBuffers;
}

TEST(CheckEncoder, AThrowAnywhereLeavesNothingOpen) {
    setenv("INTEL_MEDIA_RUNTIME", "", 1);
    ASSERT_TRUE(NvencSimControl::get().ok());
    for (int type : {HW_NVIDIA_H264, HW_INTEL_H264, HW_NVIDIA_HEVC}) {
        g_countdown = 1L << 40;
        g_seen = 0;
        EXPECT_TRUE(check_encoder(type)) << type;
        const long allocations = g_seen;
        g_countdown = -1;
        ASSERT_GT(allocations, 0) << type;
        for (long failing = 0; failing < allocations; ++failing) {
            g_countdown = failing;
            check_encoder(type);
            g_countdown = -1;
            EXPECT_EQ(0u, HwOutputBufferPool::registeredCount()) << type << " allocation " << failing;
            EXPECT_EQ(0, liveNvenc()) << type << " allocation " << failing;
            HwSimCudaLive cuda{};
            CudaSimControl::get().live(&cuda);
            EXPECT_EQ(0, cuda.contexts) << type << " allocation " << failing;
        }
    }
}

}  // namespace
