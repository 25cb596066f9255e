// The one plane-copy helper of the library: every back end that moves host
// picture planes into a device surface (or back) goes through these, so row
// and stride handling lives in one place. Callers validate sizes, strides and
// pointers before calling; these only copy. Stateless; safe from any thread.
//
// The row loops are libyuv's (vectorised for the running CPU); the ragged
// edges these functions allow (a row cut short of its last pair) are handled
// here, outside the inner loops. Sizes or strides that do not fit an int fall
// back to plain loops with the same result.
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

// Splits NV12 chroma rows into I420 planes: `pairs` U/V pairs (U first) of
// each row go to one row of U and one row of V.
void HwSplitChroma(uint8_t* u, size_t uPitch, uint8_t* v, size_t vPitch, const uint8_t* srcUV, ptrdiff_t srcStride,
                   size_t pairs, size_t rows);

// The 16-bit forms (P010/P016 and their planar peers): the same rules with
// samples of 16 bits. Strides, pitches and counts are in samples, not bytes.
void HwCopyPlane16(uint16_t* dst, size_t dstPitch, const uint16_t* src, ptrdiff_t srcStride, size_t rowSamples,
                   size_t rows);
void HwInterleaveChroma16(uint16_t* dstUV, size_t dstPitch, const uint16_t* u, ptrdiff_t uStride, const uint16_t* v,
                          ptrdiff_t vStride, size_t pairs, size_t rows, size_t rowLimit);
void HwSplitChroma16(uint16_t* u, size_t uPitch, uint16_t* v, size_t vPitch, const uint16_t* srcUV,
                     ptrdiff_t srcStride, size_t pairs, size_t rows);
