// Compiles the CUDA driver header on its own (nothing included before it).
#include "vendor/cuda_driver.h"

PFN_cuMemcpy2DAsync_v2 cudaHeaderCompilesAlone = nullptr;
