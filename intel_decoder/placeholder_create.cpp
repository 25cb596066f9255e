// PLACEHOLDER: stands in for the Intel decoder's creation function until that back
// end is built; its issue replaces this file. It builds nothing and refuses.
#include "backend_factories.h"
#include "hw_log.h"

int HwCreateIntelVideoDecoder(int type, HwVideoDecoder** out) {
    (void)out;
    HwLog(4, "HwCreateIntelVideoDecoder: the Intel decoder is not built, type %d refused\n", type);
    return HW_RET_UNSUPPORTED_TYPE;
}
