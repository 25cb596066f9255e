// The decoder's CUDA and NVCUVID tables, and init over libraries that lack a
// name or are missing. The same program runs once per loader path (see
// CMakeLists.txt); NVDEC_MISSING names what that path lacks: "" (nothing),
// "cuda-export", "cuvid-export" or "libraries".
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hwvideo/hwvideo.h"
#include "nvdec/nvdec_api.h"
#include "platform/platform_testing.h"

namespace {

std::string missing() {
    const char* m = std::getenv("NVDEC_MISSING");
    return m ? m : "";
}

// Every entry of a table (all pointers, the module handle last).
template <typename Table>
int nonNullSlots(const Table& t) {
    static_assert(sizeof(Table) % sizeof(void*) == 0, "a table holds pointers only");
    void* slots[sizeof(Table) / sizeof(void*)];
    std::memcpy(slots, &t, sizeof slots);
    int n = 0;
    for (void* s : slots) n += s != nullptr;
    return n;
}

template <typename Table>
void expectLoadsWholeOrNothing(bool expected, int entries) {
    Table t;
    EXPECT_EQ(nonNullSlots(t), 0);
    ASSERT_EQ(t.load(), expected);
    if (!expected) {
        EXPECT_EQ(nonNullSlots(t), 0);
        EXPECT_FALSE(t.loaded());
        return;
    }
    EXPECT_EQ(nonNullSlots(t), entries + 1);
    const platform::ModuleHandle module = t.module;
    EXPECT_TRUE(t.load());   // a loaded table answers at once
    EXPECT_EQ(t.module, module);
    t.unload();
    EXPECT_EQ(nonNullSlots(t), 0);
    t.unload();
    EXPECT_EQ(nonNullSlots(t), 0);
    EXPECT_TRUE(t.load());   // and may be loaded again
}

TEST(NvdecTables, CudaTableBindsFourteenEntries) {
    const std::string m = missing();
    expectLoadsWholeOrNothing<nvdec::CudaApi>(m != "cuda-export" && m != "libraries", 14);
}

TEST(NvdecTables, CuvidTableBindsSeventeenNamesIntoFifteenSlots) {
    const std::string m = missing();
    expectLoadsWholeOrNothing<nvdec::CuvidApi>(m != "cuvid-export" && m != "libraries", 15);
    nvdec::CuvidApi t;
    if (t.load()) {
        // The map and unmap slots hold the 64-bit forms.
        EXPECT_EQ(reinterpret_cast<void*>(t.cuvidMapVideoFrame),
                  platform::getProcAddress(t.module, "cuvidMapVideoFrame64"));
        EXPECT_EQ(reinterpret_cast<void*>(t.cuvidUnmapVideoFrame),
                  platform::getProcAddress(t.module, "cuvidUnmapVideoFrame64"));
    }
}

TEST(NvdecTables, InitReportsAMissingLibraryOrName) {
    const std::string m = missing();
    if (m.empty()) GTEST_SKIP() << "every library is complete on this path";
    platform::testing::CapturedLog log;
    HwVideoDecoder* decoder = nullptr;
    ASSERT_EQ(HwCreateVideoDecoder(HW_NVIDIA_H264, &decoder), HW_RET_OK);
    HwVideoDecoderConfig config;
    std::memset(&config, 0, sizeof config);
    config.codecType = HW_NVIDIA_H264;
    EXPECT_FALSE(decoder->init(&config));
    if (m == "cuvid-export") {
        EXPECT_EQ(log.text().find("Error:"), std::string::npos) << "a table that fails to load is silent";
        EXPECT_TRUE(log.contains("Info: Nvdec GPU in use:"));
    } else {
        EXPECT_EQ(log.text(), "cuda api load failed.");
    }
    HwDecoderPacket packet;
    std::memset(&packet, 0, sizeof packet);
    EXPECT_FALSE(decoder->decode(&packet));
    HwReleaseVideoDecoder(decoder);
}

}  // namespace
