// The decoder fuzz target's input: which decoder, how the host drives it, and
// the access units it is given, one decode call each.
//
//   byte 0        bits 0-1: decoder type - 1 (1 NVIDIA H.264, 2 Intel H.264,
//                 3 NVIDIA HEVC, 4 Intel HEVC); bits 2-4: surfaceHint, an
//                 index into kSurfaceHints; bits 5-7: n, the host releases
//                 the decoder from inside the callback of its n-th picture
//                 (0: never; NVIDIA only, where delivery is on the caller's
//                 thread inside decode).
//   then units    a 2-byte big-endian length and that many bytes each; a
//                 last unit shorter than its length takes what is left.
//
// Shared by the target, its mutator, the seed writer and the tests. No
// dependency beyond the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hwfuzz {

constexpr size_t kMaxUnit = 0xFFFF;
constexpr int kSurfaceHints[8] = {0, 1, 2, 3, 4, 6, 8, 16};

struct FuzzInput {
    uint8_t header = 0;
    std::vector<std::vector<uint8_t>> units;

    int type() const { return (header & 3) + 1; }
    void setType(int type) { header = static_cast<uint8_t>((header & ~3u) | ((type - 1) & 3)); }
    int surfaceHint() const { return kSurfaceHints[(header >> 2) & 7]; }
    int releaseAtPicture() const { return header >> 5; }
    bool hevc() const { return type() == 3 || type() == 4; }
    bool nvidia() const { return type() == 1 || type() == 3; }
};

// Any byte string parses: an empty one as type 1 without units.
FuzzInput ParseInput(const uint8_t* data, size_t size);
// Units above kMaxUnit bytes are cut to it.
std::vector<uint8_t> SerializeInput(const FuzzInput& input);
size_t SerializedSize(const FuzzInput& input);

}  // namespace hwfuzz
