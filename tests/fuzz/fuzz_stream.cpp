/*
 * Converts between a fuzz input's bytes and its header and units. ParseInput gives back what
 * SerializeInput wrote, except that units over kMaxUnit come back cut.
 */
#include "fuzz_stream.h"

#include <algorithm>

namespace hwfuzz {

FuzzInput ParseInput(const uint8_t* data, size_t size) {
    FuzzInput in;
    if (!data || size == 0) return in;
    in.header = data[0];
    size_t at = 1;
    while (at < size) {
        size_t length = data[at];
        if (at + 1 < size) length = (length << 8) | data[at + 1];
        // A lone last byte counts as the whole length. Clamping to size keeps size - at from
        // wrapping, so that byte yields an empty unit.
        at = std::min(size, at + 2);
        const size_t take = std::min(length, size - at);
        in.units.emplace_back(data + at, data + at + take);
        at += take;
    }
    return in;
}

size_t SerializedSize(const FuzzInput& input) {
    size_t n = 1;
    // Same cut as in SerializeInput, so its reserve is exact.
    for (const auto& u : input.units) n += 2 + std::min(u.size(), kMaxUnit);
    return n;
}

std::vector<uint8_t> SerializeInput(const FuzzInput& input) {
    std::vector<uint8_t> out;
    out.reserve(SerializedSize(input));
    out.push_back(input.header);
    for (const auto& u : input.units) {
        const size_t n = std::min(u.size(), kMaxUnit);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n & 0xFF));
        out.insert(out.end(), u.begin(), u.begin() + static_cast<ptrdiff_t>(n));
    }
    return out;
}

}  // namespace hwfuzz
