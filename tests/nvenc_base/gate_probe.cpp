// Child process of the version-gate and binding tests: runs in a loader path
// that the parent chose (glibc reads LD_LIBRARY_PATH once per process) and
// reports on standard output.
//
//   gate_probe create <type>   HwCreateNvVideoEncoder; result, class family,
//                              the captured log, live counts after release
//   gate_probe init            a session's init alone; its last-error code
//
// Live counts are read through the stand-ins' control exports (their
// declarations, so that each is called with its own type).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "backend_factories.h"
#include "cuda/cuda_sim_control.h"
#include "gate_family.h"
#include "nvenc/nvenc_sim_control.h"
#include "platform/platform_testing.h"

namespace {

// Live counts of the stand-ins, read through their control exports when the
// stand-ins are on this process's path (-1 when not).
int liveCudaContexts() {
    void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return 0;  // not on the path: nothing can be alive
    HwSimCudaLive live{};
    auto fn = reinterpret_cast<decltype(&hwsim_cuda_live)>(dlsym(lib, "hwsim_cuda_live"));
    int result = -1;
    if (fn) {
        fn(&live);
        result = live.contexts;
    }
    dlclose(lib);
    return result;
}

int liveNvencObjects() {
    void* lib = dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return 0;
    HwSimNvencLive live{};
    auto fn = reinterpret_cast<decltype(&hwsim_nvenc_live)>(dlsym(lib, "hwsim_nvenc_live"));
    int total = -1;
    if (fn) {
        fn(&live);
        // every count but freedWithEncoder
        total = live.sessions + live.initialisedSessions + live.inputBuffers + live.bitstreamBuffers +
                live.lockedInputs + live.lockedBitstreams + live.registeredEvents + live.heldPictures;
    }
    dlclose(lib);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    // The probe holds its own reference to each stand-in found on the path, as
    // the in-process tests' control classes do: the stand-ins keep their state
    // on the heap for the life of the process, which an unload would orphan.
    // The product's own loads and frees are unchanged by this.
    void* cudaHold = dlopen("libcuda.so.1", RTLD_NOW);
    void* nvencHold = dlopen("libnvidia-encode.so.1", RTLD_NOW);
    (void)cudaHold;
    (void)nvencHold;
    if (mode == "create" && argc >= 3) {
        const int type = std::atoi(argv[2]);
        std::string log;
        int result = 0;
        std::string family;
        {
            platform::testing::CapturedLog captured;
            HwVideoEncoder* encoder = nullptr;
            result = HwCreateNvVideoEncoder(type, &encoder);
            family = familyOf(encoder);
            if (encoder) encoder->release();
            log = captured.text();
        }
        std::printf("result=%d\nfamily=%s\ncuda-contexts=%d\nnvenc-objects=%d\nlog<<<%s>>>\n", result,
                    family.c_str(), liveCudaContexts(), liveNvencObjects(), log.c_str());
        return 0;
    }
    if (mode == "init") {
        int code = -1;
        {
            NvEncodeAPI_Ver50::HwVideoEncoder_nvidia_h264_private session;
            const bool ok = session.init();
            code = session.m_lastError;
            std::printf("init=%d\n", ok ? 1 : 0);
            session.releaseResources();
        }
        std::printf("code=%d\ncuda-contexts=%d\n", code, liveCudaContexts());
        return 0;
    }
    return 2;
}
