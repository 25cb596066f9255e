// The driver-version gate and the binding failures that need another loader
// path: each case runs the probe in a child process whose LD_LIBRARY_PATH
// holds one directory of stand-in libraries with versioned file names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

#include "nvenc/module_version.h"
#include "nvenc/nvenc_factory.h"
#include "nvenc/nvenc_session.h"

namespace {

using ::testing::HasSubstr;

// Starts the probe program with a chosen library path, reads back the key=value lines and the
// marked log it prints, and compares them with the expected result, class family and messages. A
// child process is needed because the loader path is fixed when a process starts, so this program
// could not switch between driver versions itself. Control runs from a case's directory name
// through runProbe to a ChildReport, whose text the expectations then query. Two tests need no
// child: one passes file names through the platform's version calls to the gate's thresholds, the
// other checks how error codes map to results.
struct ChildReport {
    std::string output;  // everything the child printed
    // A key counts only at the start of a line, so a longer key with the same ending is not taken
    // for it. In "result=0\nfamily=none\n", "family" is found at the newline at 8, its value
    // begins at 16 and "none" is returned. The first line has no newline before it and is compared
    // at position 0. An absent key gives "<missing>", which fails the comparison with a readable
    // text.
    std::string value(const std::string& key) const {
        const std::string tag = key + "=";
        size_t at = output.find("\n" + tag);
        if (at == std::string::npos) {
            if (output.compare(0, tag.size(), tag) != 0) return "<missing>";
            at = 0;
        } else {
            at += 1;
        }
        const size_t begin = at + tag.size();
        // If the value ends the output without a newline, npos less begin is still more than what
        // remains, and substr stops at the end.
        return output.substr(begin, output.find('\n', begin) - begin);
    }
    // The log can hold several lines, so it is cut out between its markers instead of being read
    // as a key. The 6 is the length of "log<<<".
    std::string log() const {
        const size_t begin = output.find("log<<<");
        const size_t end = output.find(">>>", begin);
        if (begin == std::string::npos || end == std::string::npos) return "<missing>";
        return output.substr(begin + 6, end - begin - 6);
    }
};

// The variable is set in the command itself, so only the child sees it and this process keeps its
// own path. Standard error is merged into the output, which lets the tests look for messages from
// either stream. If the pipe cannot be opened the report stays empty and its values read
// "<missing>".
ChildReport runProbe(const std::string& libraryPath, const std::string& arguments) {
    const std::string command = "LD_LIBRARY_PATH='" + libraryPath + "' '" GATE_PROBE "' " + arguments + " 2>&1";
    ChildReport report;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return report;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) report.output.append(buffer, n);
    // pclose waits for the child. The probe returns 0 even when creation fails, so another status
    // means that it got wrong arguments or did not finish normally.
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << report.output;
    return report;
}

std::string gateDir(const char* name) { return std::string(GATE_ROOT) + "/" + name; }

// In the rows, type 1 asks for an H.264 session and type 3 for an HEVC one. Result 0 is success,
// 110 a driver refused as too old, and 4 a session that the chosen generation could not create.
struct GateCase {
    const char* directory;
    int type;
    int result;
    const char* family;
    const char* log;
};

TEST(VersionGate, Table) {
    // The rows stand on both sides of the lower threshold: 13.4475 (344.75) is refused and 13.4476
    // gets the Ver40 classes, which have no HEVC. For 340.108 the log shows 4099, so the
    // three-digit minor part does not spill over into 341.
    const GateCase cases[] = {
        {"missing", 1, 110, "none", "driver out of date, ver = 0.0.0.0\n"},
        {"6.14.12.9999", 1, 110, "none", "driver out of date, ver = 6.14.12.9999\n"},
        {"6.14.13.4475", 1, 110, "none", "driver out of date, ver = 6.14.13.4475\n"},
        {"6.14.13.4475", 3, 110, "none", "driver out of date, ver = 6.14.13.4475\n"},
        {"6.14.13.4476", 1, 0, "Ver40-h264", ""},
        {"6.14.13.4476", 3, 4, "none", "HwCreateNvVideoEncoder_prviate_ver40 failed.\n"},
        {"6.14.13.4709", 1, 0, "Ver50-h264", ""},
        {"6.14.13.4709", 3, 0, "Ver50-hevc", ""},
        {"6.14.13.4709", 2, 4, "none", "HwCreateNvVideoEncoder_prviate_ver50 failed.\n"},
        // The driver version is in the last two fields: 6.15.0.0 carries none.
        {"6.15.0.0", 1, 110, "none", "driver out of date, ver = 6.15.0.0\n"},
        {"6.15.0.0", 3, 110, "none", "driver out of date, ver = 6.15.0.0\n"},
        {"10.18.13.4475", 1, 110, "none", "driver out of date, ver = 10.18.13.4475\n"},
        {"10.18.13.4476", 1, 0, "Ver40-h264", ""},
        {"10.18.13.4476", 3, 4, "none", "HwCreateNvVideoEncoder_prviate_ver40 failed.\n"},
        {"27.21.14.5671", 1, 0, "Ver50-h264", ""},
        {"27.21.14.5671", 3, 0, "Ver50-hevc", ""},
        {"31.0.15.3623", 1, 0, "Ver50-h264", ""},
        // Linux driver file names: 340.108 is older than 344.76, 535.104.05
        // is a current driver (VersionGate.LinuxDriverVersions has the rest).
        {"340.108", 1, 110, "none", "driver out of date, ver = 6.14.13.4099\n"},
        {"535.104.05", 1, 0, "Ver50-h264", ""},
        {"535.104.05", 3, 0, "Ver50-hevc", ""},
    };
    // The loader takes the first match along the path, so a case's own directory stands ahead of
    // the common one.
    for (const GateCase& c : cases) {
        // The CUDA stand-in comes from the common directory, after the case's own.
        const std::string path = gateDir(c.directory) + (std::string(c.directory) == "missing" ? "" : ":" SIM_LIB_DIR);
        const ChildReport report = runProbe(path, "create " + std::to_string(c.type));
        const std::string what = std::string(c.directory) + " type " + std::to_string(c.type);
        EXPECT_EQ(report.value("result"), std::to_string(c.result)) << what << "\n" << report.output;
        EXPECT_EQ(report.value("family"), c.family) << what;
        EXPECT_EQ(report.log(), c.log) << what;
        // The probe reads the live counts after releasing the encoder, so zero shows that refused
        // and failed creations leave nothing behind either.
        EXPECT_EQ(report.value("cuda-contexts"), "0") << what;
        EXPECT_EQ(report.value("nvenc-objects"), "0") << what;
    }
}

// Real Linux driver versions, read from their file names as the gate reads
// them, against the gate's two thresholds (344.76 and 347.09).
TEST(VersionGate, LinuxDriverVersions) {
    const struct {
        const char* version;
        const char* generation;  // "refused", "40" or "50"
    } cases[] = {
        {"340.108", "refused"},   {"344.75", "refused"},  {"344.76", "40"},      {"346.96", "40"},
        {"347.08", "40"},         {"347.09", "50"},       {"470.256.02", "50"},  {"525.147.05", "50"},
        {"535.104.05", "50"},     {"535.216.01", "50"},   {"545.29.06", "50"},   {"550.54.14", "50"},
        {"560.35.03", "50"},      {"570.86.16", "50"},
    };
    // mkdtemp writes the unique suffix over the X characters, so the template has to be a writable
    // array.
    char templ[] = "/tmp/hwvideo-gate-XXXXXX";
    const std::string dir = mkdtemp(templ);
    for (const auto& c : cases) {
        const std::string path = dir + "/libnvidia-encode.so." + c.version;
        // The file is left empty, so the version can come only from its name.
        std::fclose(std::fopen(path.c_str(), "w"));
        // The calls depend on each other: the size comes first, then a block of that size is
        // filled, then the fixed information is looked up in it. The block stays in scope for as
        // long as info is read.
        const uint32_t size = platform::getFileVersionInfoSize(path);
        ASSERT_GT(size, 0u) << c.version;
        std::string block(size, '\0');
        ASSERT_TRUE(platform::getFileVersionInfo(path, size, &block[0])) << c.version;
        const platform::FixedFileInfo* info = nullptr;
        ASSERT_TRUE(platform::verQueryRootValue(block.data(), &info, nullptr)) << c.version;
        // Only the low half, the last two version fields, is passed on, so the leading fields play
        // no part in the choice.
        const uint32_t v = nvenc::driverVersionOf(info->dwFileVersionLS);
        // Each threshold belongs to the newer side: 344.76 gives "40" and 347.09 gives "50", while
        // 344.75 and 347.08 fall just below.
        const char* generation = v < nvenc::kMinDriverVersion ? "refused" : v < nvenc::kVer50DriverVersion ? "40" : "50";
        EXPECT_STREQ(generation, c.generation) << c.version;
        std::remove(path.c_str());
    }
    rmdir(dir.c_str());
}

// Result 2 instead of 110 shows that this library gets past the gate and fails only when its entry
// point is looked up. That message is sought in the whole output, while the captured log must hold
// the factory's line alone.
TEST(Binding, MissingNvencExportGivesInitFailed) {
    const ChildReport report = runProbe(gateDir("no-export") + ":" SIM_LIB_DIR, "create 1");
    EXPECT_EQ(report.value("result"), "2") << report.output;
    EXPECT_THAT(report.output, HasSubstr("get nvEncodeAPICreateInstance address failed!\n"));
    EXPECT_EQ(report.log(), "HwCreateNvVideoEncoder Error:initialize NVidia video encoder failed!\n");
    EXPECT_EQ(report.value("cuda-contexts"), "0");
}

// A CUDA failure ends in result 4, unlike the missing NVENC export, and adds a line of its own to
// the log ahead of the factory's.
TEST(Binding, MissingCudaExportGivesCreateSessionFailed) {
    const ChildReport report = runProbe(gateDir("cuda-no-destroy") + ":" SIM_LIB_DIR, "create 1");
    EXPECT_EQ(report.value("result"), "4") << report.output;
    EXPECT_THAT(report.output, HasSubstr("loadCudaLibrary failed!\n"));
    EXPECT_EQ(report.log(), "cuda init failed!\nHwCreateNvVideoEncoder Error:create session failed\n");
    EXPECT_EQ(report.value("cuda-contexts"), "0");
    EXPECT_EQ(report.value("nvenc-objects"), "0");
}

TEST(Binding, MissingNvencLibraryLeavesLoadLibraryFailed) {
    // The factory's gate refuses a missing library first (110); the session's
    // own load reports code 5, which the factory turns into result 3.
    const ChildReport report = runProbe(gateDir("missing"), "init");
    // In this mode the probe prints what init returned and then the session's last error, which it
    // reads before releasing the resources.
    EXPECT_EQ(report.value("init"), "0") << report.output;
    EXPECT_EQ(report.value("code"), "5");
    EXPECT_THAT(report.output, HasSubstr("LoadLibrary(kEncodeLibName) failed!\n"));
    EXPECT_EQ(report.value("cuda-contexts"), "0");
}

// Three codes have results of their own and the others fall back to the general init failure. That
// includes HW_NVENC_NO_ERROR, so an init that failed without setting a code is still not reported
// as success.
TEST(Binding, InitErrorCodesMapToCreationResults) {
    const struct {
        int32_t code;
        int result;
    } cases[] = {
        {HW_NVENC_LOAD_LIBRARY_FAILED, HW_RET_LOAD_LIBRARY_FAILED},
        {HW_NVENC_CREATE_SESSION_FAILED, HW_RET_CREATE_SESSION_FAILED},
        {HW_NVENC_INIT_FAILED, HW_RET_INIT_FAILED},
        {HW_NVENC_NO_ERROR, HW_RET_INIT_FAILED},
        {HW_NVENC_BUFFER_POOL_INIT_FAILED, HW_RET_INIT_FAILED},
    };
    for (const auto& c : cases) EXPECT_EQ(nvenc::createResultForInitError(c.code), c.result) << c.code;
}

}  // namespace
