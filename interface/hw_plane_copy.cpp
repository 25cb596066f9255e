#include "hw_plane_copy.h"

#include <climits>
#include <cstring>

#include <libyuv/planar_functions.h>

namespace {

bool fitsInt(size_t value) { return value <= static_cast<size_t>(INT_MAX); }
bool fitsInt(ptrdiff_t value) { return value >= -static_cast<ptrdiff_t>(INT_MAX) && value <= INT_MAX; }

// Whether every size and stride of a call fits libyuv's int arguments.
template <class... Values>
bool allFitInt(Values... values) {
    return (fitsInt(values) && ...);
}

// The plain loops, for sizes beyond libyuv's int arguments.
template <class T>
void copyRows(T* dst, size_t dstPitch, const T* src, ptrdiff_t srcStride, size_t count, size_t rows) {
    for (size_t r = 0; r < rows; ++r)
        std::memcpy(dst + r * dstPitch, src + static_cast<ptrdiff_t>(r) * srcStride, count * sizeof(T));
}

template <class T>
void interleaveRows(T* dst, size_t dstPitch, const T* u, ptrdiff_t uStride, const T* v, ptrdiff_t vStride,
                    size_t pairs, size_t rows) {
    for (size_t r = 0; r < rows; ++r) {
        T* out = dst + r * dstPitch;
        const T* uRow = u + static_cast<ptrdiff_t>(r) * uStride;
        const T* vRow = v + static_cast<ptrdiff_t>(r) * vStride;
        for (size_t k = 0; k < pairs; ++k) {
            out[2 * k] = uRow[k];
            out[2 * k + 1] = vRow[k];
        }
    }
}

template <class T>
void splitRows(T* u, size_t uPitch, T* v, size_t vPitch, const T* src, ptrdiff_t srcStride, size_t pairs,
               size_t rows) {
    for (size_t r = 0; r < rows; ++r) {
        const T* in = src + static_cast<ptrdiff_t>(r) * srcStride;
        T* uRow = u + r * uPitch;
        T* vRow = v + r * vPitch;
        for (size_t k = 0; k < pairs; ++k) {
            uRow[k] = in[2 * k];
            vRow[k] = in[2 * k + 1];
        }
    }
}

// A row limit below 2 * pairs cuts each row after `rowLimit` samples: the
// whole pairs go through the vectorised merge, and an odd limit adds the U
// sample of the cut pair, one per row, afterwards.
template <class T, class Merge>
void interleaveCut(T* dst, size_t dstPitch, const T* u, ptrdiff_t uStride, const T* v, ptrdiff_t vStride,
                   size_t pairs, size_t rows, size_t rowLimit, Merge merge) {
    if (rows == 0 || pairs == 0 || rowLimit == 0) return;
    size_t whole = pairs;
    bool halfPair = false;
    if (rowLimit / 2 < pairs) {
        whole = rowLimit / 2;
        halfPair = (rowLimit & 1) != 0;
    }
    if (whole) {
        if (allFitInt(dstPitch, uStride, vStride, whole, rows))
            merge(u, static_cast<int>(uStride), v, static_cast<int>(vStride), dst, static_cast<int>(dstPitch),
                  static_cast<int>(whole), static_cast<int>(rows));
        else
            interleaveRows(dst, dstPitch, u, uStride, v, vStride, whole, rows);
    }
    if (halfPair) {
        for (size_t r = 0; r < rows; ++r) dst[r * dstPitch + 2 * whole] = u[static_cast<ptrdiff_t>(r) * uStride + whole];
    }
}

// Copy and split through libyuv's call when every argument fits an int.
template <class T, class Copy>
void copyVia(Copy copy, T* dst, size_t dstPitch, const T* src, ptrdiff_t srcStride, size_t count, size_t rows) {
    if (rows == 0 || count == 0) return;
    if (allFitInt(dstPitch, srcStride, count, rows))
        copy(src, static_cast<int>(srcStride), dst, static_cast<int>(dstPitch), static_cast<int>(count),
             static_cast<int>(rows));
    else
        copyRows(dst, dstPitch, src, srcStride, count, rows);
}

template <class T, class Split>
void splitVia(Split split, T* u, size_t uPitch, T* v, size_t vPitch, const T* srcUV, ptrdiff_t srcStride,
              size_t pairs, size_t rows) {
    if (rows == 0 || pairs == 0) return;
    if (allFitInt(uPitch, vPitch, srcStride, pairs, rows))
        split(srcUV, static_cast<int>(srcStride), u, static_cast<int>(uPitch), v, static_cast<int>(vPitch),
              static_cast<int>(pairs), static_cast<int>(rows));
    else
        splitRows(u, uPitch, v, vPitch, srcUV, srcStride, pairs, rows);
}

}  // namespace

void HwCopyPlane(uint8_t* dst, size_t dstPitch, const uint8_t* src, ptrdiff_t srcStride, size_t rowBytes,
                 size_t rows) {
    copyVia(libyuv::CopyPlane, dst, dstPitch, src, srcStride, rowBytes, rows);
}

void HwInterleaveChroma(uint8_t* dstUV, size_t dstPitch, const uint8_t* u, ptrdiff_t uStride, const uint8_t* v,
                        ptrdiff_t vStride, size_t pairs, size_t rows, size_t rowLimit) {
    interleaveCut(dstUV, dstPitch, u, uStride, v, vStride, pairs, rows, rowLimit, libyuv::MergeUVPlane);
}

void HwSplitChroma(uint8_t* u, size_t uPitch, uint8_t* v, size_t vPitch, const uint8_t* srcUV, ptrdiff_t srcStride,
                   size_t pairs, size_t rows) {
    splitVia(libyuv::SplitUVPlane, u, uPitch, v, vPitch, srcUV, srcStride, pairs, rows);
}

void HwCopyPlane16(uint16_t* dst, size_t dstPitch, const uint16_t* src, ptrdiff_t srcStride, size_t rowSamples,
                   size_t rows) {
    copyVia(libyuv::CopyPlane_16, dst, dstPitch, src, srcStride, rowSamples, rows);
}

// libyuv's 16-bit merge and split shift samples by 16 - depth; depth 16
// moves them unchanged.
void HwInterleaveChroma16(uint16_t* dstUV, size_t dstPitch, const uint16_t* u, ptrdiff_t uStride, const uint16_t* v,
                          ptrdiff_t vStride, size_t pairs, size_t rows, size_t rowLimit) {
    interleaveCut(dstUV, dstPitch, u, uStride, v, vStride, pairs, rows, rowLimit,
                  [](const uint16_t* su, int us, const uint16_t* sv, int vs, uint16_t* d, int ds, int w, int h) {
                      libyuv::MergeUVPlane_16(su, us, sv, vs, d, ds, w, h, 16);
                  });
}

void HwSplitChroma16(uint16_t* u, size_t uPitch, uint16_t* v, size_t vPitch, const uint16_t* srcUV,
                     ptrdiff_t srcStride, size_t pairs, size_t rows) {
    splitVia(
        [](const uint16_t* s, int ss, uint16_t* du, int us, uint16_t* dv, int vs, int w, int h) {
            libyuv::SplitUVPlane_16(s, ss, du, us, dv, vs, w, h, 16);
        },
        u, uPitch, v, vPitch, srcUV, srcStride, pairs, rows);
}
