// Start-code scanning and the length-prefixed rewrite of Annex B byte streams.
//
// findStartCode is the NVIDIA encoder's form of the library's start-code
// scanner (hw_start_code.h): the session's read-out, the length-prefixed
// rewrite and the codec classes' frame-type and parameter-set parsers call
// it. Everything here is stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvenc {

// Scans data[start .. end) for the three bytes 00 00 01 at positions p with
// p < end - 3 (a start code must be followed by at least one byte inside the
// data) and returns p + 3, the index of the first byte after the first start
// code found, whether a zero byte precedes it (4-byte form) or not. Returns -1
// when there is none, or when data is null. A negative start scans from 0.
int32_t findStartCode(const uint8_t* data, int32_t end, int32_t start);

// Where the start code that ends just before `afterStartCode` (a result of
// findStartCode) begins: at its 00 00 01, or one byte earlier when a zero byte
// precedes it (the 4-byte form 00 00 00 01).
int32_t startCodeBegin(const uint8_t* data, int32_t afterStartCode);

// Result of toLengthPrefixed when the rewrite does not fit its output.
constexpr int32_t kLengthPrefixedOverflow = -1;

// Rewrites an Annex B byte stream as NAL units each preceded by its length as
// a 4-byte big-endian number. Bytes before the first start code are dropped;
// a run of zero bytes before 00 00 01 gives one zero to a 4-byte start code
// and leaves the others at the end of the previous NAL unit; a start code
// whose 00 00 01 lies in the last three bytes is not recognised. Returns the
// number of bytes written (0 when the input holds no start code), or
// kLengthPrefixedOverflow when the result would not fit in `capacity` bytes;
// nothing is ever written at or past out + capacity.
int32_t toLengthPrefixed(uint8_t* out, size_t capacity, const uint8_t* in, int32_t size);

}  // namespace nvenc
