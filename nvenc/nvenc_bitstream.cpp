#include "nvenc/nvenc_bitstream.h"

#include <cstring>

#include "hw_start_code.h"

namespace nvenc {

int32_t findStartCode(const uint8_t* data, int32_t end, int32_t start) {
    if (!data || end < 2) return -1;
    if (start < 0) start = 0;
    // A start code must be followed by at least one byte inside the data:
    // scan data[0, end - 1) for one that lies wholly inside it.
    const int64_t p = HwFindStartCode(data, static_cast<size_t>(end) - 1, static_cast<size_t>(start));
    return p < 0 ? -1 : static_cast<int32_t>(p + 3);
}

int32_t startCodeBegin(const uint8_t* data, int32_t afterStartCode) {
    int32_t p = afterStartCode - 3;
    return (p > 0 && data[p - 1] == 0) ? p - 1 : p;
}

namespace {

// Appends one NAL unit with its 4-byte big-endian length; false when it does
// not fit.
bool appendUnit(uint8_t* out, size_t capacity, size_t& written, const uint8_t* unit, size_t length) {
    if (capacity - written < 4 || capacity - written - 4 < length) return false;
    uint8_t* dst = out + written;
    dst[0] = static_cast<uint8_t>(length >> 24);
    dst[1] = static_cast<uint8_t>(length >> 16);
    dst[2] = static_cast<uint8_t>(length >> 8);
    dst[3] = static_cast<uint8_t>(length);
    if (length) std::memcpy(dst + 4, unit, length);
    written += 4 + length;
    return true;
}

}  // namespace

int32_t toLengthPrefixed(uint8_t* out, size_t capacity, const uint8_t* in, int32_t size) {
    if (!in || size <= 0) return 0;
    if (!out) capacity = 0;
    size_t written = 0;
    int32_t unitStart = -1;  // first byte after the previous start code
    int32_t next = findStartCode(in, size, 0);
    while (next >= 0) {
        int32_t begin = startCodeBegin(in, next);
        if (unitStart >= 0 &&
            !appendUnit(out, capacity, written, in + unitStart, static_cast<size_t>(begin - unitStart)))
            return kLengthPrefixedOverflow;
        unitStart = next;
        // Scanning goes on at the start code's beginning plus 3.
        next = findStartCode(in, size, begin + 3);
    }
    if (unitStart < 0) return 0;
    if (!appendUnit(out, capacity, written, in + unitStart, static_cast<size_t>(size - unitStart)))
        return kLengthPrefixedOverflow;
    return static_cast<int32_t>(written);
}

}  // namespace nvenc
