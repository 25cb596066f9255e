#include "nvenc/cuda_loader.h"

#include <cstring>

namespace nvenc {

void printCallFailure(const char* callText, int result) {
    platform::printStdout(">> %s - failed with error code 0x%x\n", callText, static_cast<unsigned>(result));
}

void CudaLoader::clearBindings() {
    cudaInit = nullptr;
    cudaDeviceGetCount = nullptr;
    cudaDeviceGet = nullptr;
    cudaDeviceGetName = nullptr;
    cudaDeviceComputeCapability = nullptr;
    cudaContextCreate = nullptr;
    cudaContextPopCurrent = nullptr;
    cudaContextDestroy = nullptr;
    std::memset(m_devices, 0, sizeof(m_devices));
    nvEncDeviceCount = 0;
}

void CudaLoader::unload() {
    if (m_hCudaLib) {
        m_hCudaLib.reset();
        clearBindings();
    }
    m_ready = false;
}

template <class Fn>
bool CudaLoader::bindEntry(HwVendorEntry<Fn>& entry) {
    entry = reinterpret_cast<Fn>(m_hCudaLib.symbol(entry.name()));
    return static_cast<Fn>(entry) != nullptr;
}

bool CudaLoader::loadCudaLibrary() {
    if (!m_hCudaLib.loadSystem("nvcuda.dll")) {
        platform::printStdout("loadCudaLibrary failed!\n");
        return false;
    }
    const bool bound = bindEntry(cudaInit) && bindEntry(cudaDeviceGetCount) && bindEntry(cudaDeviceGet) &&
                       bindEntry(cudaDeviceGetName) && bindEntry(cudaDeviceComputeCapability) &&
                       bindEntry(cudaContextCreate) && bindEntry(cudaContextPopCurrent) &&
                       bindEntry(cudaContextDestroy);
    if (!bound) {
        unload();
        platform::printStdout("loadCudaLibrary failed!\n");
        return false;
    }
    return true;
}

bool CudaLoader::init() {
    if (m_ready) return true;
    unload();
    if (!loadCudaLibrary()) return false;

    CUresult result = cudaInit(0);
    if (result != CUDA_SUCCESS) {
        printCallFailure("cudaInit(0)", result);
        return false;
    }
    int deviceCount = 0;
    result = cudaDeviceGetCount(&deviceCount);
    if (result != CUDA_SUCCESS) {
        printCallFailure("cudaDeviceGetCount(&deviceCount)", result);
        return false;
    }
    if (deviceCount == 0) {
        platform::printStdout("deviceCount is zero!\n");
        return false;
    }
    for (int i = 0; i < deviceCount && i < kMaxDevices; ++i) {
        CUdevice cuDevice = 0;
        result = cudaDeviceGet(&cuDevice, i);
        if (result != CUDA_SUCCESS) {
            printCallFailure("cudaDeviceGet(&cuDevice, i)", result);
            return false;
        }
        char gpuName[128] = {};
        result = cudaDeviceGetName(gpuName, sizeof(gpuName), cuDevice);
        if (result != CUDA_SUCCESS) {
            printCallFailure("cudaDeviceGetName(gpuName, 128, cuDevice)", result);
            return false;
        }
        gpuName[sizeof(gpuName) - 1] = '\0';  // a driver that fills the whole buffer
        int SMmajor = 0;
        int SMminor = 0;
        result = cudaDeviceComputeCapability(&SMmajor, &SMminor, cuDevice);
        if (result != CUDA_SUCCESS) {
            printCallFailure("cudaDeviceComputeCapability(&SMmajor, &SMminor, cuDevice)", result);
            return false;
        }
        if (SMmajor * 16 + SMminor < kMinComputeCapability) {
            platform::printStdout("init failed. name=%s, cuda capability ver=%d.%d\n", gpuName, SMmajor, SMminor);
            continue;
        }
        m_devices[nvEncDeviceCount++] = cuDevice;
    }
    m_ready = nvEncDeviceCount > 0;
    if (!m_ready) {
        platform::printStdout("no nvEncDeviceCount! devCount=%d\n", deviceCount);
        unload();
        return false;
    }
    return true;
}

CUdevice CudaLoader::getDevice(int index) const {
    if (nvEncDeviceCount == 0 || index < 0 || index >= nvEncDeviceCount) return 0;
    return m_devices[index];
}

}  // namespace nvenc
