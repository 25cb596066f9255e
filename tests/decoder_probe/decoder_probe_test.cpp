// check_decoder against the Direct3D 9 and DXVA2 stand-ins.
//
// The probe runs once per process and its answer cannot be reset, so every
// scenario runs in a child process: each parent test re-runs this executable
// with a filter that selects one ProbeChild test (disabled in an ordinary
// run) and with the loader path the scenario needs (on Windows, a directory
// the child adds to its DLL search path). The ProbeChild tests hold the
// checks; the parent checks that its child passed.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "d3d9/d3d9_sim_control.h"
#include "dxva2/dxva2_sim_control.h"
#include "hwvideo/hwvideo.h"
#include "platform/platform.h"
#include "vendor/d3d9_dxva2.h"

#if !defined(_WIN32)
// POSIX leaves the declaration of environ to the program; runChild copies the variables from it.
extern char** environ;
#endif

namespace {

using namespace d3d;

// Loader paths of the scenarios.
enum class Libraries {
    Full,      // both stand-ins
    No9Ex,     // a d3d9 without Direct3DCreate9Ex, and dxva2
    D3d9Only,  // a d3d9 (without Direct3DCreate9Ex) and no dxva2
};

// Which Direct3D device the probe kept.
enum class Device { None, Ex, Plain };

// One row of the scenario table: what to inject (libraries, failure masks, configuration count)
// and what to expect (answer and device). The two expectations are independent: a row that fails
// in DXVA2 has supported false and still names the device made before it.
struct ProbeCase {
    // Serves as the test name's suffix, as the value passed to the child and as the key the child
    // looks up, so it must be unique and hold only letters, digits and underscores, as gtest
    // demands of parameter names.
    const char* name;
    Libraries libraries;
    unsigned d3d9Failures;
    unsigned dxva2Failures;
    UINT configurations;
    bool supported;
    Device device;
};

// One failing 9Ex step is enough to push the probe to plain Direct3D 9, so the rows that expect no
// device combine this with a failure on that second path.
constexpr unsigned k9ExFails = kSimD3d9FailCreateDeviceEx;

// Parent and child are the same executable and so share this table: the parent passes only a name,
// and the child reads the rest of the row here. A new scenario needs just a new row.
const ProbeCase kCases[] = {
    {"Succeeds9Ex", Libraries::Full, 0, 0, 2, true, Device::Ex},
    {"SingleConfiguration", Libraries::Full, 0, 0, 1, true, Device::Ex},
    // Fallback to Direct3D 9 wherever the 9Ex device cannot be made.
    {"Create9ExMissing", Libraries::No9Ex, 0, 0, 2, true, Device::Plain},
    {"Create9ExFails", Libraries::Full, kSimD3d9FailCreate9Ex, 0, 2, true, Device::Plain},
    {"CheckDeviceTypeFails", Libraries::Full, kSimD3d9FailCheckDeviceType, 0, 2, true, Device::Plain},
    {"DisplayModeExFails", Libraries::Full, kSimD3d9FailDisplayModeEx, 0, 2, true, Device::Plain},
    {"CreateDeviceExFails", Libraries::Full, kSimD3d9FailCreateDeviceEx, 0, 2, true, Device::Plain},
    {"TestSurfaceFails", Libraries::Full, kSimD3d9FailOffscreenSurface, 0, 2, true, Device::Plain},
    // Neither device.
    {"Create9FailsToo", Libraries::Full, k9ExFails | kSimD3d9FailCreate9, 0, 2, false, Device::None},
    {"DisplayModeFailsToo", Libraries::Full, k9ExFails | kSimD3d9FailDisplayMode, 0, 2, false, Device::None},
    {"CreateDeviceFailsToo", Libraries::Full, k9ExFails | kSimD3d9FailCreateDevice, 0, 2, false, Device::None},
    {"Dxva2Missing", Libraries::D3d9Only, 0, 0, 2, false, Device::None},
    // Each DXVA2 step.
    {"ManagerFails", Libraries::Full, 0, kSimDxva2FailCreateManager, 2, false, Device::Ex},
    {"ResetDeviceFails", Libraries::Full, 0, kSimDxva2FailResetDevice, 2, false, Device::Ex},
    {"OpenDeviceHandleFails", Libraries::Full, 0, kSimDxva2FailOpenDeviceHandle, 2, false, Device::Ex},
    {"VideoServiceFails", Libraries::Full, 0, kSimDxva2FailGetVideoService, 2, false, Device::Ex},
    {"RenderTargetsFail", Libraries::Full, 0, kSimDxva2FailCreateSurface, 2, false, Device::Ex},
    {"ConfigurationsFail", Libraries::Full, 0, kSimDxva2FailGetConfigurations, 2, false, Device::Ex},
    {"ZeroConfigurations", Libraries::Full, 0, 0, 0, false, Device::Ex},
    {"CreateDecoderFails", Libraries::Full, 0, kSimDxva2FailCreateVideoDecoder, 2, false, Device::Ex},
    // A fault inside the driver is answered like a failure, and what was
    // made up to then is still released.
    {"DriverThrows", Libraries::Full, 0, kSimDxva2ThrowInCreateVideoDecoder, 2, false, Device::Ex},
    {"CreateDecoderFailsAfterFallback", Libraries::No9Ex, 0, kSimDxva2FailCreateVideoDecoder, 2, false,
     Device::Plain},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ProbeCase;
// without it a parameter would be printed as raw bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

// Set by runChild and read by DISABLED_RunCase; it is empty for the child tests that take no case.
const char kCaseVariable[] = "HWVIDEO_PROBE_CASE";

// The values the probe must use, written out here rather than taken from
// the shared header, so that a wrong constant there shows up.
constexpr GUID kDecoderServiceIid = {0xfc51a551, 0xd5e7, 0x11d9, {0xaf, 0x55, 0x00, 0x05, 0x4e, 0x43, 0xff, 0x02}};
constexpr GUID kModeH264E = {0x1b81be68, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};

// ---------------------------------------------------------------------------
// Parent side: run one ProbeChild test in a child process.
// ---------------------------------------------------------------------------

#if defined(_WIN32)
const char kDllDirectoryVariable[] = "HWVIDEO_PROBE_DLL_DIRECTORY";

// This program's own directory, with a trailing separator.
std::string programDirectory() {
    char path[MAX_PATH];
    // A truncated path is reported as n == MAX_PATH, so that value is treated like a failure and
    // leaves the string empty.
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, n < MAX_PATH ? n : 0);
    // Keeps everything up to the last separator: C:\t\probe.exe has it at index 4, so five
    // characters remain, C:\t\. With no separator, npos + 1 wraps to 0 and the result is empty.
    return dir.substr(0, dir.find_last_of("\\/") + 1);
}

// The directory of stand-ins each set of libraries has beside this program.
std::string dllDirectory(Libraries libraries) {
    const std::string dir = programDirectory() + "probe-dlls\\";
    switch (libraries) {
        case Libraries::Full: return dir + "full";
        case Libraries::No9Ex: return dir + "no9ex";
        case Libraries::D3d9Only: return dir + "d3d9only";
    }
    // Reached only by a value outside the three enumerators; flowing off the end without a return
    // would be undefined behaviour.
    return dir + "full";
}

// exitCode stays -1 when no child could be started, so the parent's check fails and output carries
// the reason.
struct ChildResult {
    int exitCode = -1;
    std::string output;
};

// The child inherits this process's environment with the two variables set;
// its standard output and error come back through one pipe.
ChildResult runChild(const std::string& test, Libraries libraries, const std::string& caseName = "") {
    ChildResult result;
    // This changes the parent's own environment, which the child receives because CreateProcessA
    // gets a null environment block. Each call overwrites both variables, so a value from an
    // earlier scenario cannot linger; two calls must not overlap.
    SetEnvironmentVariableA(kDllDirectoryVariable, dllDirectory(libraries).c_str());
    SetEnvironmentVariableA(kCaseVariable, caseName.c_str());
    char program[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, program, MAX_PATH);
    // The quotes keep a program path with spaces together as one argument.
    std::string command = "\"" + std::string(program, n < MAX_PATH ? n : 0) + "\" --gtest_filter=" + test +
                          " --gtest_also_run_disabled_tests";

    // Handles are not inheritable by default; without this the child could not write to the pipe.
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        result.output = "CreatePipe failed";
        return result;
    }
    // CreatePipe made both ends inheritable, but the child needs only the write end, so the read
    // end is withdrawn before the process is created.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    // The child has its own copy by now. While the parent held this one open, the pipe could never
    // report that its writers are gone.
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        result.output = "CreateProcess failed: " + std::to_string(GetLastError());
        return result;
    }
    // The output is read as it comes until the child has ended, not until
    // the pipe reports its end: under Wine a child's end does not always
    // close the pipe.
    char buffer[4096];
    // The loop stops only when the child has ended and a later look finds the pipe empty, so
    // output written just before the exit is kept. With 5000 bytes waiting, it reads 4096, then
    // 904, then sees the end of the process, peeks once more and leaves.
    for (bool ended = false;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) break;
        if (available > 0) {
            DWORD got = 0;
            // Called only when bytes are available, so it does not block on a pipe that stays open
            // after the child's end.
            if (!ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr)) break;
            result.output.append(buffer, got);
            continue;
        }
        if (ended) break;
        // The 10 ms timeout also paces the polling while the child is silent.
        ended = WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0;
    }
    CloseHandle(readEnd);
    // The loop can also leave through a pipe error while the child still runs; the exit code is
    // final only after this wait.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exitCode = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}
#else
// The loader searches these directories from left to right. For No9Ex the d3d9 in the subdirectory
// hides the full one, while dxva2 is still found in the second directory; D3d9Only leaves that
// second directory out.
std::string loaderPath(Libraries libraries) {
    const std::string dir = HWVIDEO_TEST_SIM_LIB_DIR;
    switch (libraries) {
        case Libraries::Full: return dir;
        case Libraries::No9Ex: return dir + "/d3d9-no9ex:" + dir;
        case Libraries::D3d9Only: return dir + "/d3d9-no9ex";
    }
    return dir;
}

// As on Windows, -1 means that no child ran and output then says why.
struct ChildResult {
    int exitCode = -1;
    std::string output;
};

// Builds a separate environment for the child, so the parent's own variables stay untouched.
// Output is collected until end of file, and only then is the child reaped.
ChildResult runChild(const std::string& test, Libraries libraries, const std::string& caseName = "") {
    ChildResult result;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Inherited entries are dropped first, since a duplicate name would leave it open which
        // value counts. rfind from position 0 is a prefix test, and the '=' in it keeps longer
        // names that merely begin alike.
        if (entry.rfind("LD_LIBRARY_PATH=", 0) == 0 || entry.rfind(std::string(kCaseVariable) + "=", 0) == 0) {
            continue;
        }
        env.push_back(entry);
    }
    env.push_back("LD_LIBRARY_PATH=" + loaderPath(libraries));
    env.push_back(std::string(kCaseVariable) + "=" + caseName);

    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv, envp;
    // The pointers refer into args and env, so neither vector may change from here until the
    // spawn. Both pointer arrays must end with a null.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
        result.output = "pipe failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error are both pointed at the pipe before its original descriptors are
    // closed, as the actions run in the order they are added.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = 0;
    // The child resolves /proc/self/exe before it is replaced, when it still names this test
    // program, so the run does not depend on the working directory or the program's name.
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Must happen before the read loop: with a write end still open here, read would never report
    // end of file and the parent would hang.
    close(fds[1]);
    // posix_spawn returns the error number itself, which is why strerror gets spawned and not
    // errno.
    if (spawned != 0) {
        close(fds[0]);
        result.output = std::string("posix_spawn failed: ") + std::strerror(spawned);
        return result;
    }
    char buffer[4096];
    for (;;) {
        // Zero means that all writers have closed the pipe. An interrupted read is repeated; any
        // other error ends the collection with what has arrived so far.
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading: a child with more output than the pipe holds would block in
    // write, and a parent already waiting here would never empty it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status, so it gets a non-zero code in the shell's
    // style: signal 11 gives 139.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
#endif

// On failure the child's whole output is added to the message, so the assertion that really failed
// can be read in the parent's report.
void expectChildPasses(const std::string& test, Libraries libraries, const std::string& caseName = "") {
    const ChildResult child = runChild(test, libraries, caseName);
    // A filter that matched nothing would also exit with 0.
    EXPECT_TRUE(child.exitCode == 0 && child.output.find("[  PASSED  ] 1 test.") != std::string::npos)
        << "child " << test << " " << caseName << " exited with " << child.exitCode << ":\n"
        << child.output;
}

class DecoderProbe : public ::testing::TestWithParam<ProbeCase> {};

// The DISABLED_ prefix keeps the child test out of ordinary runs; runChild passes the flag that
// enables it.
TEST_P(DecoderProbe, AnswersOnceAndReleasesEverything) {
    expectChildPasses("ProbeChild.DISABLED_RunCase", GetParam().libraries, GetParam().name);
}

// The generator replaces gtest's running index with the row's name, giving for example
// Scenarios/DecoderProbe.AnswersOnceAndReleasesEverything/Succeeds9Ex.
INSTANTIATE_TEST_SUITE_P(Scenarios, DecoderProbe, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST(DecoderProbeArguments, Direct3D9ExPath) {
    expectChildPasses("ProbeChild.DISABLED_RecordsArguments9Ex", Libraries::Full);
}

TEST(DecoderProbeArguments, Direct3D9Path) {
    expectChildPasses("ProbeChild.DISABLED_RecordsArguments9", Libraries::Full);
}

// Needs a process of its own like the others: the race exists only during the first probe.
TEST(DecoderProbeConcurrency, CallDuringProbeAnswersWithoutWaiting) {
    expectChildPasses("ProbeChild.DISABLED_ConcurrentCallDuringProbe", Libraries::Full);
}

// ---------------------------------------------------------------------------
// Child side.
// ---------------------------------------------------------------------------

// The stand-ins' state objects, reached through the libraries the probe
// loads. Null for a library that is not on the loader path.
class ProbeChild : public ::testing::Test {
protected:
    // Runs before check_decoder, so a test can set failures in the state objects before the single
    // probe reads them.
    void SetUp() override {
#if defined(_WIN32)
        // The stand-ins' directory, searched after this program's own and
        // before the system's.
        if (const char* dir = std::getenv(kDllDirectoryVariable)) SetDllDirectoryA(dir);
#endif
        if (m_d3d9Library.load("d3d9.dll")) {
            // A library without the state symbol, such as a real one found by the loader, leaves
            // the pointer null, and the tests' ASSERT_NE then stops them.
            if (auto fn = reinterpret_cast<HwSimD3d9StateFn>(m_d3d9Library.symbol(HWSIM_D3D9_STATE_SYMBOL))) {
                d3d9 = fn();
            }
        }
        if (m_dxva2Library.load("dxva2.dll")) {
            if (auto fn = reinterpret_cast<HwSimDxva2StateFn>(m_dxva2Library.symbol(HWSIM_DXVA2_STATE_SYMBOL))) {
                dxva2 = fn();
            }
        }
    }

    // Called last in each child test. The counters cover the whole process, so failed and
    // abandoned attempts count too, such as a 9Ex device given up for the fallback.
    void expectEverythingReleased() {
        if (d3d9) {
            EXPECT_EQ(d3d9->liveObjects.load(), 0) << "Direct3D objects left";
        }
        if (dxva2) {
            EXPECT_EQ(dxva2->liveObjects.load(), 0) << "DXVA2 objects left";
            EXPECT_EQ(dxva2->openHandles.load(), 0) << "device handles left open";
        }
    }

    // Sums the entry points a probe starts with, so a second probe would raise the total. A
    // successful 9Ex run gives 1 + 0 + 1 = 2, and the figure must still be 2 after the later
    // calls.
    int probeCalls() const {
        int calls = 0;
        if (d3d9) calls += d3d9->create9ExCalls + d3d9->create9Calls;
        if (dxva2) calls += dxva2->createManagerCalls;
        return calls;
    }

    HwSimD3d9State* d3d9 = nullptr;
    HwSimDxva2State* dxva2 = nullptr;

private:
    // Held for the fixture's lifetime, so the state can still be read after the probe has finished
    // with the libraries.
    platform::Library m_d3d9Library;
    platform::Library m_dxva2Library;
};

// Shared by both Direct3D paths, which must ask for the same back buffer; only the display format
// differs from test to test.
void expectPresentParameters(const D3DPRESENT_PARAMETERS& p, D3DFORMAT displayFormat) {
    EXPECT_EQ(p.BackBufferWidth, 640u);
    EXPECT_EQ(p.BackBufferHeight, 480u);
    EXPECT_EQ(p.BackBufferFormat, displayFormat);
    EXPECT_EQ(p.BackBufferCount, 0u);
    EXPECT_EQ(p.MultiSampleType, 0u);
    EXPECT_EQ(p.MultiSampleQuality, 0u);
    EXPECT_EQ(p.SwapEffect, 1u);
    EXPECT_EQ(p.hDeviceWindow, nullptr);
    EXPECT_EQ(p.Windowed, 1);
    EXPECT_EQ(p.EnableAutoDepthStencil, 0);
    EXPECT_EQ(p.AutoDepthStencilFormat, 0u);
    EXPECT_EQ(p.Flags, 0x10u);
    EXPECT_EQ(p.FullScreen_RefreshRateInHz, 0u);
    EXPECT_EQ(p.PresentationInterval, 0u);
}

void expectDeviceCall(const HwSimD3d9DeviceCall& call, D3DFORMAT displayFormat) {
    EXPECT_EQ(call.calls, 1);
    EXPECT_EQ(call.adapter, 0u);
    EXPECT_EQ(call.deviceType, 1u);  // HAL
    // Checked separately because the comparison below would also pass if both windows were null.
    EXPECT_NE(call.focusWindow, nullptr);
    EXPECT_EQ(call.focusWindow, platform::desktopWindow());
    EXPECT_EQ(call.behaviorFlags, 0x26u);
    EXPECT_FALSE(call.fullscreenModeGiven);
    expectPresentParameters(call.params, displayFormat);
}

// Applied to the configuration query and to the decoder creation, so both must describe the same
// video.
void expectVideoDescription(const DXVA2_VideoDesc& d) {
    EXPECT_EQ(d.SampleWidth, 640u);
    EXPECT_EQ(d.SampleHeight, 480u);
    EXPECT_EQ(d.SampleFormat.value, 2u);  // progressive frame, every other bit 0
    // The four characters are stored lowest byte first: 4E, 56, 31, 32 are N, V, 1, 2.
    EXPECT_EQ(d.Format, 0x3231564Eu);     // NV12
    EXPECT_EQ(d.InputSampleFreq.Numerator, 30u);
    EXPECT_EQ(d.InputSampleFreq.Denominator, 1u);
    EXPECT_EQ(d.OutputFrameFreq.Numerator, 30u);
    EXPECT_EQ(d.OutputFrameFreq.Denominator, 30u);
    EXPECT_EQ(d.UABProtectionLevel, 0u);
    EXPECT_EQ(d.Reserved, 0u);
}

// The DXVA2 half of the probe, the same on both Direct3D paths.
void expectDxva2Arguments(const HwSimDxva2State& s, IDirect3DDevice9* device) {
    EXPECT_EQ(s.createManagerCalls, 1);
    // The pointers are only compared, never followed: the probe should have released the device by
    // now.
    EXPECT_EQ(s.resetDevice, device);
    // The manager accepts a device only with the token issued at its creation, so the probe has to
    // pass that one on.
    EXPECT_EQ(s.resetToken, s.issuedResetToken);
    EXPECT_EQ(s.openHandleCalls, 1);
    EXPECT_EQ(s.closeHandleCalls, 1);
    EXPECT_TRUE(s.serviceIid == kDecoderServiceIid);
    EXPECT_TRUE(s.serviceHandleWasOpen);

    EXPECT_EQ(s.createSurfaceCalls, 1);
    EXPECT_EQ(s.surfaceWidth, 640u);
    EXPECT_EQ(s.surfaceHeight, 480u);
    // This argument counts the surfaces beyond the first, so 1 yields 1 + 1 = 2.
    EXPECT_EQ(s.surfaceBackBuffers, 1u);  // two render targets
    EXPECT_EQ(s.surfaceFormat, 0x3231564Eu);
    EXPECT_EQ(s.surfacePool, 0u);
    EXPECT_EQ(s.surfaceUsage, 0u);
    EXPECT_EQ(s.surfaceDxvaType, 0u);  // decoder render target
    EXPECT_FALSE(s.surfaceSharedHandleGiven);

    EXPECT_EQ(s.getConfigurationsCalls, 1);
    EXPECT_TRUE(s.configurationsGuid == kModeH264E);
    EXPECT_FALSE(s.configurationsReservedGiven);
    expectVideoDescription(s.configurationsDesc);

    EXPECT_EQ(s.createDecoderCalls, 1);
    EXPECT_TRUE(s.decoderGuid == kModeH264E);
    expectVideoDescription(s.decoderDesc);
    EXPECT_EQ(s.decoderConfig.ConfigBitstreamRaw, 1u) << "not the first configuration";
    // Two surfaces are created, but the decoder is given one, and the next check requires it to be
    // the first.
    EXPECT_EQ(s.decoderRenderTargetCount, 1u);
    EXPECT_EQ(s.decoderRenderTargets[0], s.createdSurfaces[0]);
}

TEST_F(ProbeChild, DISABLED_RunCase) {
    const char* name = std::getenv(kCaseVariable);
    ASSERT_NE(name, nullptr);
    const ProbeCase* found = nullptr;
    for (const ProbeCase& c : kCases) {
        // The search does not stop at a match, so with duplicate names the last row would win.
        if (std::strcmp(c.name, name) == 0) found = &c;
    }
    ASSERT_NE(found, nullptr) << name;
    const ProbeCase& c = *found;

    ASSERT_NE(d3d9, nullptr) << "Direct3D 9 stand-in not on the loader path";
    // Checks the loader path in both directions: dxva2 must be present where the row needs it and
    // absent for D3d9Only, where a copy found elsewhere would void the scenario.
    ASSERT_EQ(dxva2 != nullptr, c.libraries != Libraries::D3d9Only);
    // Must be set before the first check_decoder call; the answer is fixed after that.
    d3d9->failures = c.d3d9Failures;
    if (dxva2) {
        dxva2->failures = c.dxva2Failures;
        dxva2->configurationCount = c.configurations;
    }

    EXPECT_EQ(check_decoder(), c.supported);
    const int callsAfterFirstProbe = probeCalls();
    // Later calls answer from memory.
    EXPECT_EQ(check_decoder(), c.supported);
    EXPECT_EQ(check_decoder(), c.supported);
    EXPECT_EQ(probeCalls(), callsAfterFirstProbe);

    switch (c.device) {
        case Device::Ex:
            EXPECT_NE(d3d9->createDeviceEx.created, nullptr);
            EXPECT_EQ(d3d9->createDevice.calls, 0) << "fell back although the 9Ex device was made";
            break;
        // The 9Ex record is not checked here, since in TestSurfaceFails a 9Ex device is made
        // before the step that fails.
        case Device::Plain:
            EXPECT_EQ(d3d9->create9Calls, 1);
            EXPECT_NE(d3d9->createDevice.created, nullptr);
            break;
        // Without a device there is nothing to hand to a device manager, so the probe must stop
        // before creating one.
        case Device::None:
            if (dxva2) {
                EXPECT_EQ(dxva2->createManagerCalls, 0);
            }
            break;
    }
    if (c.libraries == Libraries::D3d9Only) {
        EXPECT_EQ(d3d9->create9Calls, 0) << "Direct3D touched although dxva2.dll is missing";
    }
    // Rows that stop earlier, such as ManagerFails, never reach ResetDevice and have no device to
    // compare.
    if (dxva2 && dxva2->resetDeviceCalls > 0) {
        EXPECT_EQ(dxva2->resetDevice,
                  c.device == Device::Ex ? d3d9->createDeviceEx.created : d3d9->createDevice.created);
    }
    expectEverythingReleased();
}

TEST_F(ProbeChild, DISABLED_RecordsArguments9Ex) {
    ASSERT_NE(d3d9, nullptr);
    ASSERT_NE(dxva2, nullptr);
    // Not the format of the device-type check, so the back buffer shows
    // that it takes the display's format.
    d3d9->displayFormat = D3DFMT_R5G6B5;

    EXPECT_TRUE(check_decoder());

    const HwSimD3d9State& s = *d3d9;
    EXPECT_EQ(s.create9ExCalls, 1);
    EXPECT_EQ(s.create9ExSdkVersion, 32u);
    EXPECT_EQ(s.create9Calls, 0);

    EXPECT_EQ(s.checkDeviceTypeCalls, 1);
    EXPECT_EQ(s.checkAdapter, 0u);
    EXPECT_EQ(s.checkDeviceType, 1u);
    EXPECT_EQ(s.checkAdapterFormat, 22u);     // X8R8G8B8
    EXPECT_EQ(s.checkBackBufferFormat, 21u);  // A8R8G8B8
    EXPECT_EQ(s.checkWindowed, 1);

    EXPECT_EQ(s.displayModeExCalls, 1);
    EXPECT_EQ(s.displayModeExAdapter, 0u);
    // The caller must fill in the structure's size before the call: six four-byte fields make 24.
    EXPECT_EQ(s.displayModeExSize, 24u);
    EXPECT_FALSE(s.displayModeExRotationGiven);

    expectDeviceCall(s.createDeviceEx, D3DFMT_R5G6B5);
    EXPECT_EQ(s.createDevice.calls, 0);

    EXPECT_EQ(s.offscreenSurfaceCalls, 1);
    EXPECT_EQ(s.offscreenWidth, 640u);
    EXPECT_EQ(s.offscreenHeight, 480u);
    EXPECT_EQ(s.offscreenFormat, 0x32315659u);  // YV12
    EXPECT_EQ(s.offscreenPool, 0u);
    EXPECT_FALSE(s.offscreenSharedHandleGiven);

    expectDxva2Arguments(*dxva2, s.createDeviceEx.created);
    expectEverythingReleased();
}

TEST_F(ProbeChild, DISABLED_RecordsArguments9) {
    ASSERT_NE(d3d9, nullptr);
    ASSERT_NE(dxva2, nullptr);
    // Fails the last creation step of the 9Ex path, so the 9Ex object is made once and the probe
    // then starts again with Direct3D 9.
    d3d9->failures = kSimD3d9FailCreateDeviceEx;
    d3d9->displayFormat = D3DFMT_A8R8G8B8;

    EXPECT_TRUE(check_decoder());

    const HwSimD3d9State& s = *d3d9;
    EXPECT_EQ(s.create9ExCalls, 1);
    EXPECT_EQ(s.create9Calls, 1);
    EXPECT_EQ(s.create9SdkVersion, 32u);
    EXPECT_EQ(s.displayModeCalls, 1);
    EXPECT_EQ(s.displayModeAdapter, 0u);
    expectDeviceCall(s.createDevice, D3DFMT_A8R8G8B8);
    EXPECT_EQ(s.offscreenSurfaceCalls, 0) << "no test surface on the Direct3D 9 path";

    expectDxva2Arguments(*dxva2, s.createDevice.created);
    expectEverythingReleased();
}

TEST_F(ProbeChild, DISABLED_ConcurrentCallDuringProbe) {
    ASSERT_NE(d3d9, nullptr);
    ASSERT_NE(dxva2, nullptr);
    // Must come before the thread starts, or the probe could run past the point where it is to be
    // held.
    dxva2->holdDecoderCreation();

    // A plain bool is enough: the thread writes it, and this one reads it only after join.
    bool firstAnswer = false;
    std::thread first([&] { firstAnswer = check_decoder(); });
    // When this is false the call below is skipped, as it might start a probe itself; the
    // placeholder answer is never judged, because the ASSERT on held fails first.
    const bool held = dxva2->waitUntilDecoderCreationHeld();
    // The first probe is still running: the second call neither waits nor
    // starts another probe.
    const bool answerDuringProbe = held ? check_decoder() : true;
    // Must precede join, which would otherwise wait for a probe that is still held. Both come
    // before the first ASSERT, because leaving the test with an unjoined std::thread would
    // terminate the process.
    dxva2->releaseDecoderCreation();
    first.join();

    ASSERT_TRUE(held) << "the probe never reached decoder creation";
    // The answer during the probe is only provisional: false here although decoding is supported,
    // and true once the probe has finished.
    EXPECT_FALSE(answerDuringProbe);
    EXPECT_TRUE(firstAnswer);
    EXPECT_TRUE(check_decoder());
    EXPECT_EQ(d3d9->create9ExCalls, 1);
    EXPECT_EQ(dxva2->createDecoderCalls, 1);
    expectEverythingReleased();
}

}  // namespace
