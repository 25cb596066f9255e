#include "hw_plane_copy.h"

#include <cstring>

void HwCopyPlane(uint8_t* dst, size_t dstPitch, const uint8_t* src, ptrdiff_t srcStride, size_t rowBytes,
                 size_t rows) {
    for (size_t r = 0; r < rows; ++r) {
        std::memcpy(dst + r * dstPitch, src + static_cast<ptrdiff_t>(r) * srcStride, rowBytes);
    }
}

void HwInterleaveChroma(uint8_t* dstUV, size_t dstPitch, const uint8_t* u, ptrdiff_t uStride, const uint8_t* v,
                        ptrdiff_t vStride, size_t pairs, size_t rows, size_t rowLimit) {
    for (size_t r = 0; r < rows; ++r) {
        uint8_t* out = dstUV + r * dstPitch;
        const uint8_t* uRow = u + static_cast<ptrdiff_t>(r) * uStride;
        const uint8_t* vRow = v + static_cast<ptrdiff_t>(r) * vStride;
        for (size_t k = 0; k < pairs; ++k) {
            const size_t x = 2 * k;
            if (x < rowLimit) out[x] = uRow[k];
            if (x + 1 < rowLimit) out[x + 1] = vRow[k];
        }
    }
}

void HwSplitChroma(uint8_t* dstU, size_t uPitch, uint8_t* dstV, size_t vPitch, const uint8_t* srcUV,
                   ptrdiff_t srcStride, size_t pairs, size_t rows) {
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* in = srcUV + static_cast<ptrdiff_t>(r) * srcStride;
        uint8_t* u = dstU + r * uPitch;
        uint8_t* v = dstV + r * vPitch;
        for (size_t k = 0; k < pairs; ++k) {
            u[k] = in[2 * k];
            v[k] = in[2 * k + 1];
        }
    }
}
