// PLACEHOLDER: stands in for the NVIDIA encoder's creation function until that back
// end is built; its issue replaces this file. It builds nothing and refuses.
#include "backend_factories.h"
#include "hw_log.h"

int HwCreateNvVideoEncoder(int type, HwVideoEncoder** out) {
    (void)out;
    HwLog(4, "HwCreateNvVideoEncoder: the NVIDIA encoder is not built, type %d refused\n", type);
    return HW_RET_INIT_FAILED;
}
