// Copies of the NVENC stand-in under other file names: the version the
// platform layer reads from the file the product loads, and a copy without
// its export. Each CTest entry of this program runs with another loader path;
// HWSIM_EXPECT_VERSION ("A.B.C.D") and HWSIM_EXPECT_NO_EXPORT=1 say what that
// path should give.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "vendor/nvenc_api.h"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

TEST(NvencSimVariant, ProductSeesTheFileVersionAndExportsOfItsPath) {
    platform::Library lib;
    ASSERT_TRUE(lib.load("nvEncodeAPI64.dll"));
    std::string path = platform::getModuleFileName(lib.get());
    ASSERT_FALSE(path.empty());

    std::string expected = env("HWSIM_EXPECT_VERSION");
    if (expected.empty()) expected = "6.14.15.5054";   // the default file, driver 550.54.14
    uint32_t size = platform::getFileVersionInfoSize(path);
    ASSERT_GT(size, 0u) << path;
    std::string block(size, '\0');
    ASSERT_TRUE(platform::getFileVersionInfo(path, size, &block[0]));
    const platform::FixedFileInfo* info = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(platform::verQueryRootValue(block.data(), &info, &length));
    char version[64];
    std::snprintf(version, sizeof(version), "%u.%u.%u.%u", info->dwFileVersionMS >> 16,
                  info->dwFileVersionMS & 0xFFFF, info->dwFileVersionLS >> 16, info->dwFileVersionLS & 0xFFFF);
    EXPECT_EQ(version, expected) << path;

    bool noExport = env("HWSIM_EXPECT_NO_EXPORT") == "1";
    auto create = reinterpret_cast<PNVENCODEAPICREATEINSTANCE>(lib.symbol("NvEncodeAPICreateInstance"));
    EXPECT_EQ(create == nullptr, noExport);
    EXPECT_NE(lib.symbol("hwsim_nvenc_reset"), nullptr);
    if (create) {
        // The call record it keeps goes with the library when it is freed
        // below (the leak check of the sanitizer build sees that).
        NV_ENCODE_API_FUNCTION_LIST list{};
        list.version = NV_ENCODE_API_FUNCTION_LIST_VER;
        EXPECT_EQ(create(&list), NV_ENC_SUCCESS);
    }
}

}  // namespace
