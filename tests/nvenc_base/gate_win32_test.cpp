// The driver-version gate on Windows reads the VERSIONINFO resource of
// nvEncodeAPI64.dll and compares the driver version its last two fields carry
// (13.4475: 344.75), whatever driver model the first two name (6.14 on the
// oldest drivers, 10.18 and later forms since). Each version's copy of the
// NVENC stand-in sits in a directory of its own beside this program, named
// after the version; the case puts it on the DLL search path (this program's
// own directory has none) and takes it off again, and the library is unloaded
// between cases.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "backend_factories.h"
#include "gate_family.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"

namespace {

// <directory of this program>\<version>
std::wstring versionDirectory(const char* version) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    for (const char* p = version; *p; ++p) dir += static_cast<wchar_t>(*p);
    return dir;
}

TEST(VersionGate, VersionResourcesChooseOrRefuse) {
    struct Case {
        const char* version;
        int type;
        int result;
        const char* family;
        const char* log;
    };
    const Case cases[] = {
        {"6.14.13.4475", HW_NVIDIA_H264, HW_RET_DRIVER_OUT_OF_DATE, "none", "driver out of date, ver = 6.14.13.4475\n"},
        {"6.14.13.4475", HW_NVIDIA_HEVC, HW_RET_DRIVER_OUT_OF_DATE, "none", "driver out of date, ver = 6.14.13.4475\n"},
        {"6.14.13.4476", HW_NVIDIA_H264, HW_RET_OK, "Ver40-h264", ""},
        {"6.14.13.4476", HW_NVIDIA_HEVC, HW_RET_CREATE_SESSION_FAILED, "none",
         "HwCreateNvVideoEncoder_prviate_ver40 failed.\n"},
        {"6.14.13.4709", HW_NVIDIA_H264, HW_RET_OK, "Ver50-h264", ""},
        {"6.14.13.4709", HW_NVIDIA_HEVC, HW_RET_OK, "Ver50-hevc", ""},
        // The same drivers in the form of later Windows releases.
        {"10.18.13.4475", HW_NVIDIA_H264, HW_RET_DRIVER_OUT_OF_DATE, "none",
         "driver out of date, ver = 10.18.13.4475\n"},
        {"10.18.13.4475", HW_NVIDIA_HEVC, HW_RET_DRIVER_OUT_OF_DATE, "none",
         "driver out of date, ver = 10.18.13.4475\n"},
        {"10.18.13.4476", HW_NVIDIA_H264, HW_RET_OK, "Ver40-h264", ""},
        {"10.18.13.4476", HW_NVIDIA_HEVC, HW_RET_CREATE_SESSION_FAILED, "none",
         "HwCreateNvVideoEncoder_prviate_ver40 failed.\n"},
        {"10.18.13.4709", HW_NVIDIA_H264, HW_RET_OK, "Ver50-h264", ""},
        {"10.18.13.4709", HW_NVIDIA_HEVC, HW_RET_OK, "Ver50-hevc", ""},
        // Drivers 456.38 and 536.23.
        {"27.21.14.5638", HW_NVIDIA_H264, HW_RET_OK, "Ver50-h264", ""},
        {"27.21.14.5638", HW_NVIDIA_HEVC, HW_RET_OK, "Ver50-hevc", ""},
        {"31.0.15.3623", HW_NVIDIA_H264, HW_RET_OK, "Ver50-h264", ""},
        {"31.0.15.3623", HW_NVIDIA_HEVC, HW_RET_OK, "Ver50-hevc", ""},
    };
    ASSERT_EQ(nullptr, platform::getModuleHandle("nvEncodeAPI64.dll"));
    for (const Case& c : cases) {
        const std::string what = std::string(c.version) + " type " + std::to_string(c.type);
        ASSERT_TRUE(SetDllDirectoryW(versionDirectory(c.version).c_str())) << what;
        std::string log;
        int result = -1;
        std::string family;
        {
            platform::testing::CapturedLog captured;
            HwVideoEncoder* encoder = nullptr;
            result = HwCreateNvVideoEncoder(c.type, &encoder);
            family = familyOf(encoder);
            if (encoder) encoder->release();
            log = captured.text();
        }
        SetDllDirectoryW(nullptr);
        EXPECT_EQ(c.result, result) << what;
        EXPECT_EQ(c.family, family) << what;
        EXPECT_EQ(c.log, log) << what;
        // Nothing keeps the driver library loaded once the encoder is gone.
        EXPECT_EQ(nullptr, platform::getModuleHandle("nvEncodeAPI64.dll")) << what;
    }
}

}  // namespace
