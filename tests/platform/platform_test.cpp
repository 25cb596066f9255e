// The Linux platform layer: library names, module loading, file versions from
// file names, semaphores signalled through their descriptor, wide output.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/platform.h"
#include "file_version_support.h"
#include "platform/platform_testing.h"

namespace {

TEST(PlatformModules, VendorNamesMapToLinuxNames) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"nvEncodeAPI64.dll", "libnvidia-encode.so.1"},
        {"NVENCODEAPI64.DLL", "libnvidia-encode.so.1"},
        {"nvcuda.dll", "libcuda.so.1"},
        {"nvcuvid.dll", "libnvcuvid.so.1"},
        {"d3d9.dll", "libhwvideo-d3d9.so.1"},
        {"dxva2.dll", "libhwvideo-dxva2.so.1"},
        {"libother.so.2", "libother.so.2"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, platform::mapLibraryName(c.in)) << c.in;
}

TEST(PlatformModules, LoadLookUpFindAndResolveTheFileName) {
    const std::string link = std::string(PROBE_MODULE_DIR) + "/libplatform-probe.so.1";
    EXPECT_EQ(nullptr, platform::getModuleHandle(link.c_str()));
    {
        platform::Library lib;
        ASSERT_TRUE(lib.load(link.c_str()));
        using Fn = int (*)();
        Fn fn = reinterpret_cast<Fn>(lib.symbol("platform_probe_value"));
        ASSERT_NE(nullptr, fn);
        EXPECT_EQ(42, fn());
        EXPECT_EQ(nullptr, lib.symbol("no_such_symbol"));

        platform::ModuleHandle found = platform::getModuleHandle(link.c_str());
        EXPECT_EQ(lib.get(), found);
        const std::string path = platform::getModuleFileName(found);
        EXPECT_NE(std::string::npos, path.find("libplatform-probe.so.344.76")) << path;

        // The version the resolved name carries: driver 344.76 is 6.14.13.4476.
        expectDriverVersion34476(path);
    }
    EXPECT_EQ(nullptr, platform::getModuleHandle(link.c_str()));
    EXPECT_FALSE(platform::Library().load("libno-such-library.so.9"));
    EXPECT_EQ(nullptr, platform::getProcAddress(nullptr, "x"));
}

class VersionFiles : public ::testing::Test {
protected:
    std::string make(const std::string& name) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "x";
        made.push_back(path);
        return path;
    }
    // The fixed file information read from the file named name (made here).
    platform::FixedFileInfo readVersion(const std::string& name) {
        platform::FixedFileInfo out{};
        EXPECT_TRUE(readFileVersion(make(name), &out));
        return out;
    }
    void SetUp() override {
        char templ[] = "/tmp/hwvideo-version-XXXXXX";
        dir = mkdtemp(templ);
    }
    void TearDown() override {
        for (const std::string& p : made) std::remove(p.c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
    std::vector<std::string> made;
};

TEST_F(VersionFiles, FileNamesMapToWindowsFileVersions) {
    struct Case { const char* name; uint32_t ms; uint32_t ls; };
    const Case cases[] = {
        {"libnvidia-encode.so.344.76", 0x6000E, (13u << 16) | 4476},
        {"libnvidia-encode.so.347.09", 0x6000E, (13u << 16) | 4709},
        {"libnvidia-encode.so.550.54.14", 0x6000E, (15u << 16) | 5054},
        {"libnvidia-encode.so.299.99", 0x6000E, (12u << 16) | 9999},
        {"libnvidia-encode.so.6.15.0.0", 0x6000F, 0},
        {"libnvidia-encode.so.27.21.14.5671", (27u << 16) | 21, (14u << 16) | 5671},
        // Real Linux driver versions; a minor above 99 counts as 99.
        {"libnvidia-encode.so.340.108", 0x6000E, (13u << 16) | 4099},
        {"libnvidia-encode.so.470.256.02", 0x6000E, (14u << 16) | 7099},
        {"libnvidia-encode.so.525.147.05", 0x6000E, (15u << 16) | 2599},
        {"libnvidia-encode.so.535.104.05", 0x6000E, (15u << 16) | 3599},
        {"libnvidia-encode.so.535.216.01", 0x6000E, (15u << 16) | 3599},
        {"libnvidia-encode.so.545.29.06", 0x6000E, (15u << 16) | 4529},
        {"libnvidia-encode.so.560.35.03", 0x6000E, (15u << 16) | 6035},
        {"libnvidia-encode.so.570.86.16", 0x6000E, (15u << 16) | 7086},
    };
    for (const Case& c : cases) {
        const platform::FixedFileInfo info = readVersion(c.name);
        EXPECT_EQ(c.ms, info.dwFileVersionMS) << c.name;
        EXPECT_EQ(c.ls, info.dwFileVersionLS) << c.name;
    }
}

TEST_F(VersionFiles, LinuxDriverVersionsKeepTheirOrder) {
    // Ascending driver versions, as released; the mapped file versions never
    // go down.
    const char* const ascending[] = {"340.108", "344.76", "346.96", "347.09", "470.256.02", "525.147.05",
                                     "535.99", "535.104.05", "535.216.01", "545.29.06", "550.54.14",
                                     "560.35.03", "570.86.16"};
    uint64_t previous = 0;
    for (const char* version : ascending) {
        const platform::FixedFileInfo info = readVersion(std::string("libnvidia-encode.so.") + version);
        const uint64_t mapped = (static_cast<uint64_t>(info.dwFileVersionMS) << 32) | info.dwFileVersionLS;
        EXPECT_GE(mapped, previous) << version;
        previous = mapped;
    }
}

TEST_F(VersionFiles, NamesWithoutAVersionHaveNoVersionResource) {
    for (const char* name : {"libnvidia-encode.so.1", "libnvidia-encode.so", "libx.so.3.4.5.6.7",
                             "libx.so.1.x", "libx.so.70000.1.2.3", "plain"}) {
        const std::string path = make(name);
        EXPECT_EQ(0u, platform::getFileVersionInfoSize(path)) << name;
    }
    // A versioned name that no file carries.
    EXPECT_EQ(0u, platform::getFileVersionInfoSize(dir + "/libgone.so.344.76"));
    char block[64] = {};
    EXPECT_FALSE(platform::verQueryRootValue(block, nullptr, nullptr));
}

TEST(PlatformSync, SemaphoreCountsAndIsSignalledFromOutside) {
    platform::UniqueHandle sem(platform::createSemaphore(1, 0x7fffffff));
    ASSERT_TRUE(sem);
    EXPECT_TRUE(platform::releaseSemaphore(sem.get(), 2));
    // Another library signals through the descriptor alone.
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(sem.get()) - 1);
    const uint64_t one = 1;
    ASSERT_EQ(8, write(fd, &one, sizeof(one)));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(platform::WaitResult::Signaled, platform::waitForSingleObject(sem.get(), 0)) << i;
    }
    EXPECT_EQ(platform::WaitResult::Timeout, platform::waitForSingleObject(sem.get(), 0));
    EXPECT_FALSE(platform::releaseSemaphore(sem.get(), 0));
    EXPECT_EQ(nullptr, platform::createSemaphore(2, 1));
    EXPECT_EQ(platform::WaitResult::Failed, platform::waitForSingleObject(nullptr, 0));
}

TEST(PlatformText, WideStandardErrorIsWrittenAsUtf8) {
    ::testing::internal::CaptureStderr();
    platform::writeStderrWide(L"[ERROR], sts=\u00e9\n");
    EXPECT_EQ("[ERROR], sts=\xC3\xA9\n", ::testing::internal::GetCapturedStderr());
}

}  // namespace
