#include "nvdec/nvdec_api.h"

namespace nvdec {

namespace {

struct Binding {
    const char* name;
    void** slot;
};

template <typename T>
void** slot(T& entry) {
    return reinterpret_cast<void**>(&entry);
}

// Loads the library and looks the names up in order into their slots; the
// first missing name clears every slot and frees the library again.
template <size_t N>
bool bindAll(const char* library, platform::ModuleHandle* module, const Binding (&bindings)[N]) {
    *module = platform::loadLibrary(library);
    if (!*module) return false;
    for (const Binding& b : bindings) {
        *b.slot = platform::getProcAddress(*module, b.name);
        if (!*b.slot) {
            for (const Binding& c : bindings) *c.slot = nullptr;
            platform::freeLibrary(*module);
            *module = nullptr;
            return false;
        }
    }
    return true;
}

template <size_t N>
void unbindAll(platform::ModuleHandle* module, const Binding (&bindings)[N]) {
    if (!*module) return;
    for (const Binding& b : bindings) *b.slot = nullptr;
    platform::freeLibrary(*module);
    *module = nullptr;
}

}  // namespace

// Lookup order of the CUDA driver's names.
#define NVDEC_CUDA_BINDINGS                                                                                   \
    const Binding bindings[] = {                                                                              \
        {"cuCtxPopCurrent_v2", slot(cuCtxPopCurrent_v2)}, {"cuCtxPushCurrent_v2", slot(cuCtxPushCurrent_v2)}, \
        {"cuGetErrorName", slot(cuGetErrorName)},         {"cuMemAllocPitch_v2", slot(cuMemAllocPitch_v2)},   \
        {"cuMemAlloc_v2", slot(cuMemAlloc_v2)},           {"cuMemcpy2DAsync_v2", slot(cuMemcpy2DAsync_v2)},   \
        {"cuMemFree_v2", slot(cuMemFree_v2)},             {"cuStreamSynchronize", slot(cuStreamSynchronize)}, \
        {"cuInit", slot(cuInit)},                         {"cuDeviceGetCount", slot(cuDeviceGetCount)},       \
        {"cuDeviceGet", slot(cuDeviceGet)},               {"cuDeviceGetName", slot(cuDeviceGetName)},         \
        {"cuCtxCreate_v2", slot(cuCtxCreate_v2)},         {"cuCtxDestroy_v2", slot(cuCtxDestroy_v2)},         \
    }

// Lookup order of NVCUVID's seventeen names: the 64-bit map and unmap forms
// come last and overwrite the slots of the plain forms.
#define NVDEC_CUVID_BINDINGS                                                                 \
    const Binding bindings[] = {                                                             \
        {"cuvidCreateDecoder", slot(cuvidCreateDecoder)},                                    \
        {"cuvidCtxLock", slot(cuvidCtxLock)},                                                \
        {"cuvidCtxLockCreate", slot(cuvidCtxLockCreate)},                                    \
        {"cuvidCtxLockDestroy", slot(cuvidCtxLockDestroy)},                                  \
        {"cuvidCtxUnlock", slot(cuvidCtxUnlock)},                                            \
        {"cuvidDecodePicture", slot(cuvidDecodePicture)},                                    \
        {"cuvidDestroyDecoder", slot(cuvidDestroyDecoder)},                                  \
        {"cuvidGetDecoderCaps", slot(cuvidGetDecoderCaps)},                                  \
        {"cuvidGetDecodeStatus", slot(cuvidGetDecodeStatus)},                                \
        {"cuvidMapVideoFrame", slot(cuvidMapVideoFrame)},                                    \
        {"cuvidReconfigureDecoder", slot(cuvidReconfigureDecoder)},                          \
        {"cuvidUnmapVideoFrame", slot(cuvidUnmapVideoFrame)},                                \
        {"cuvidCreateVideoParser", slot(cuvidCreateVideoParser)},                            \
        {"cuvidParseVideoData", slot(cuvidParseVideoData)},                                  \
        {"cuvidDestroyVideoParser", slot(cuvidDestroyVideoParser)},                          \
        {"cuvidMapVideoFrame64", slot(cuvidMapVideoFrame)},                                  \
        {"cuvidUnmapVideoFrame64", slot(cuvidUnmapVideoFrame)},                              \
    }

bool CudaApi::load() {
    if (module) return true;
    NVDEC_CUDA_BINDINGS;
    return bindAll("nvcuda.dll", &module, bindings);
}

void CudaApi::unload() {
    NVDEC_CUDA_BINDINGS;
    unbindAll(&module, bindings);
}

bool CuvidApi::load() {
    if (module) return true;
    NVDEC_CUVID_BINDINGS;
    return bindAll("nvcuvid.dll", &module, bindings);
}

void CuvidApi::unload() {
    NVDEC_CUVID_BINDINGS;
    unbindAll(&module, bindings);
}

}  // namespace nvdec
