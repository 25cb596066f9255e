#include "hw_start_code.h"

int64_t HwFindStartCode(const uint8_t* data, size_t size, size_t from) {
    if (!data) return -1;
    for (size_t p = from; p + 2 < size;) {
        if (data[p + 2] > 1) {
            p += 3;  // no start code can end at or cover this byte
        } else if (data[p + 2] == 1 && data[p] == 0 && data[p + 1] == 0) {
            return static_cast<int64_t>(p);
        } else {
            ++p;
        }
    }
    return -1;
}
