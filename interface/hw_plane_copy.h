// The one plane-copy helper of the library: every back end that moves host
// picture planes into a device surface (or back) goes through these, so row
// and stride handling lives in one place. Callers validate sizes, strides and
// pointers before calling; these only copy.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies `rows` rows of `rowBytes` bytes from a plane with its own stride
// (which may be negative, for a bottom-up plane) into rows `dstPitch` apart.
void HwCopyPlane(uint8_t* dst, size_t dstPitch, const uint8_t* src, ptrdiff_t srcStride, size_t rowBytes,
                 size_t rows);

// Interleaves I420 chroma into NV12 rows: each output row takes `pairs`
// samples from U and V alternately (U first), writing at most `rowLimit`
// bytes of the row.
void HwInterleaveChroma(uint8_t* dstUV, size_t dstPitch, const uint8_t* u, ptrdiff_t uStride, const uint8_t* v,
                        ptrdiff_t vStride, size_t pairs, size_t rows, size_t rowLimit);

// Splits interleaved NV12 chroma rows into separate U and V rows: each source
// row holds `pairs` (U, V) samples, U first.
void HwSplitChroma(uint8_t* dstU, size_t uPitch, uint8_t* dstV, size_t vPitch, const uint8_t* srcUV,
                   ptrdiff_t srcStride, size_t pairs, size_t rows);
