// The Win32 platform layer: module loading by name and from the system
// directory, version resources, kernel objects signalled by their handles.
#include <windows.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "file_version_support.h"
#include "platform/platform_testing.h"

namespace {

// platform-probe.dll sits beside the test program and carries the version
// resource 6.14.13.4476.
const char kProbe[] = "platform-probe.dll";

TEST(PlatformModules, NamesAreLoadedAsTheyStand) {
    for (const char* name : {"nvEncodeAPI64.dll", "nvcuda.dll", "NVCUVID.DLL", "d3d9.dll"}) {
        EXPECT_EQ(name, platform::mapLibraryName(name));
    }
}

TEST(PlatformModules, LoadLookUpFindAndReadTheVersionResource) {
    EXPECT_EQ(nullptr, platform::getModuleHandle(kProbe));
    {
        platform::Library lib;
        ASSERT_TRUE(lib.load(kProbe));
        using Fn = int (*)();
        Fn fn = reinterpret_cast<Fn>(lib.symbol("platform_probe_value"));
        ASSERT_NE(nullptr, fn);
        EXPECT_EQ(42, fn());
        EXPECT_EQ(nullptr, lib.symbol("no_such_symbol"));

        EXPECT_EQ(lib.get(), platform::getModuleHandle(kProbe));
        const std::string path = platform::getModuleFileName(lib.get());
        EXPECT_NE(std::string::npos, path.find("platform-probe.dll")) << path;

        expectDriverVersion34476(path);
    }
    EXPECT_EQ(nullptr, platform::getModuleHandle(kProbe));
    EXPECT_FALSE(platform::Library().load("no-such-library.dll"));
    EXPECT_EQ(nullptr, platform::getProcAddress(nullptr, "x"));
}

TEST(PlatformModules, SystemLoadsSearchTheSystemDirectoryOnly) {
    // The probe is found beside the program, but not in the system directory.
    EXPECT_FALSE(platform::Library().loadSystem(kProbe));
    platform::Library version;
    ASSERT_TRUE(version.loadSystem("version.dll"));
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    const std::string dir = platform::toUtf8(system);
    const std::string path = platform::getModuleFileName(version.get());
    EXPECT_EQ(0u, path.find(dir)) << path << " not in " << dir;
}

TEST(PlatformModules, FilesWithoutAVersionResourceHaveNone) {
    char name[MAX_PATH];
    ASSERT_NE(0u, GetTempFileNameA(".", "hwv", 0, name));
    EXPECT_EQ(0u, platform::getFileVersionInfoSize(name));
    DeleteFileA(name);
    EXPECT_EQ(0u, platform::getFileVersionInfoSize("no-such-file.dll"));
    EXPECT_EQ(0u, platform::getFileVersionInfoSize(""));
}

TEST(PlatformSync, SemaphoreCountsAndIsSignalledThroughItsHandle) {
    platform::UniqueHandle sem(platform::createSemaphore(1, 0x7fffffff));
    ASSERT_TRUE(sem);
    EXPECT_TRUE(platform::releaseSemaphore(sem.get(), 2));
    // Another library signals with the handle alone.
    ASSERT_TRUE(ReleaseSemaphore(sem.get(), 1, nullptr));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(platform::WaitResult::Signaled, platform::waitForSingleObject(sem.get(), 0)) << i;
    }
    EXPECT_EQ(platform::WaitResult::Timeout, platform::waitForSingleObject(sem.get(), 0));
    EXPECT_FALSE(platform::releaseSemaphore(sem.get(), 0));
    EXPECT_EQ(nullptr, platform::createSemaphore(2, 1));
    EXPECT_EQ(platform::WaitResult::Failed, platform::waitForSingleObject(nullptr, 0));

    platform::UniqueHandle event(platform::createEvent(false, false));
    ASSERT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(platform::WaitResult::Signaled, platform::waitForSingleObject(event.get(), 0));
}

TEST(PlatformText, WideStandardErrorIsWritten) {
    ::testing::internal::CaptureStderr();
    platform::writeStderrWide(L"[ERROR], sts=MFX_ERR_UNKNOWN\n");
    EXPECT_EQ("[ERROR], sts=MFX_ERR_UNKNOWN\n", ::testing::internal::GetCapturedStderr());
}

}  // namespace
