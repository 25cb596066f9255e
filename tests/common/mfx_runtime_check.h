// Shared by the tests that run the Media SDK dispatcher against the stand-in
// runtime (sim/mfx): checks that no other Media SDK runtime is in the process.
//
// The tests are registered with INTEL_MEDIA_RUNTIME set to empty, so the
// dispatcher searches only the loader's path, where the stand-in sits. A
// runtime found elsewhere (Intel's libmfxhw64 or libmfx-gen, their plug-ins,
// the media driver they load) shows in /proc/self/maps; a mapped file with
// such a name counts as the stand-in only when it exports mfxsim_control.
//
// Use in a fixture's TearDown (after the encoder or decoder is gone):
//     EXPECT_TRUE(mfxtest::onlyStandInRuntime());
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace mfxtest {

// File names that belong to a Media SDK runtime rather than to the
// dispatcher (libmfx.so.1) itself.
inline bool looksLikeRuntime(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    static const char* const kPrefixes[] = {"libmfxhw", "libmfxsw", "libmfx-gen", "libmfx_", "iHD_drv_video"};
    for (const char* prefix : kPrefixes)
        if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
    return false;
}

// Whether the mapped file at `path` is the stand-in runtime.
inline bool isStandIn(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    const bool standIn = dlsym(handle, "mfxsim_control") != nullptr;
    dlclose(handle);
    return standIn;
}

// Mapped files with a runtime's name that are not the stand-in.
inline std::vector<std::string> foreignRuntimes() {
    std::set<std::string> paths;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (looksLikeRuntime(path)) paths.insert(path);
    }
    std::vector<std::string> foreign;
    for (const std::string& p : paths)
        if (!isStandIn(p)) foreign.push_back(p);
    return foreign;
}

// Passes when INTEL_MEDIA_RUNTIME is unset or empty and no runtime other
// than the stand-in is mapped.
inline ::testing::AssertionResult onlyStandInRuntime() {
    const char* chosen = std::getenv("INTEL_MEDIA_RUNTIME");
    if (chosen && *chosen)
        return ::testing::AssertionFailure() << "INTEL_MEDIA_RUNTIME is \"" << chosen
                                             << "\": the dispatcher may load Intel's runtime";
    const std::vector<std::string> foreign = foreignRuntimes();
    if (foreign.empty()) return ::testing::AssertionSuccess();
    std::ostringstream text;
    text << "a Media SDK runtime other than the stand-in is mapped:";
    for (const std::string& p : foreign) text << ' ' << p;
    return ::testing::AssertionFailure() << text.str();
}

}  // namespace mfxtest
