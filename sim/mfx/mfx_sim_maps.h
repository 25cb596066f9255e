// For Intel back-end tests: which Media SDK runtimes the process has mapped.
// A test fixture checks that the only one is the stand-in (simlib), never a
// vendor runtime that the dispatcher might have found instead.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace mfxsim {

// Paths of mapped Media SDK runtimes (libmfxhw64*, libmfx-gen*) that are not
// the stand-in in the simlib directory; empty when none is mapped.
inline std::vector<std::string> foreignRuntimesMapped() {
    std::vector<std::string> found;
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) {
        found.push_back("/proc/self/maps cannot be read");
        return found;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        const std::string l(line);
        const bool runtime = l.find("libmfxhw64") != std::string::npos || l.find("libmfx-gen") != std::string::npos;
        if (runtime && l.find("/simlib/") == std::string::npos) found.push_back(l);
    }
    std::fclose(maps);
    return found;
}

}  // namespace mfxsim
