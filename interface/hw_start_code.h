// The one start-code scanner of the library. Every parser of Annex B byte
// streams (frame-type and parameter-set parsers, the length-prefixed rewrite)
// finds its NAL units through it. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Position of the first three-byte start code 00 00 01 that begins at or after
// `from` and lies wholly inside data[0, size); -1 when there is none or data
// is null. A four-byte start code 00 00 00 01 is found at its last three bytes.
int64_t HwFindStartCode(const uint8_t* data, size_t size, size_t from);
