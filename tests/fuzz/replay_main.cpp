// Runs the fuzz target once over each input given: files, or every file of
// the directories given (in name order; README files and dot files are not
// inputs). The ordinary test run uses it with every build, so the seed
// corpus and the saved findings are replayed with GCC too. An input that
// runs longer than HWVIDEO_REPLAY_SECONDS (default 60) is a finding.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const char* s_current = "";

void onAlarm(int) {
    const char prefix[] = "decoder fuzz finding: input takes too long: ";
    (void)!write(2, prefix, sizeof prefix - 1);
    (void)!write(2, s_current, std::strlen(s_current));
    (void)!write(2, "\n", 1);
    _exit(3);
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void collect(const std::string& path, std::vector<std::string>& out) {
    if (!isDirectory(path)) {
        out.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.rfind("README", 0) == 0) continue;
        if (!isDirectory(path + "/" + name)) names.push_back(path + "/" + name);
        else collect(path + "/" + name, names);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    out.insert(out.end(), names.begin(), names.end());
}

}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) collect(argv[i], inputs);
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs given\n");
        return 1;
    }
    const char* limit = std::getenv("HWVIDEO_REPLAY_SECONDS");
    const unsigned seconds = limit && std::atoi(limit) > 0 ? static_cast<unsigned>(std::atoi(limit)) : 60;
    std::signal(SIGALRM, onAlarm);
    for (const std::string& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), bytes.size());
        s_current = path.c_str();
        alarm(seconds);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        alarm(0);
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
