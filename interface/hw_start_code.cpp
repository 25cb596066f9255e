#include "hw_start_code.h"

#include <cstring>

int64_t HwFindStartCode(const uint8_t* data, size_t size, size_t from) {
    if (!data || size < 3 || from > size - 3) return -1;
    // Candidates are the 01 bytes, found by memchr (word at a time); the start
    // code is the first whose two preceding bytes are zero. Positions are
    // visited in order from from + 2, so the first match is the first start
    // code at or after `from`.
    const uint8_t* const end = data + size;
    const uint8_t* p = data + from + 2;
    while (p < end) {
        p = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<size_t>(end - p)));
        if (!p) return -1;
        if (p[-1] == 0 && p[-2] == 0) return static_cast<int64_t>(p - 2 - data);
        ++p;
    }
    return -1;
}
