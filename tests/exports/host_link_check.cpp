// Compiles against the public header only and calls through the shared
// library: routing refuses unknown types and leaves the output untouched.
#include <hwvideo/hwvideo.h>

#include <cstdio>

int main() {
    HwVideoEncoder* enc = nullptr;
    HwVideoDecoder* dec = nullptr;
    if (HwCreateVideoEncoder(0, &enc) != HW_RET_UNSUPPORTED_TYPE || enc) return 1;
    if (HwCreateVideoDecoder(9, &dec) != HW_RET_UNSUPPORTED_TYPE || dec) return 1;
    if (check_encoder(-1)) return 1;
    HwReleaseVideoEncoder(nullptr);
    HwReleaseVideoDecoder(nullptr);
    HwEncodedOutputFrame frame = {};
    frame.size = 5;
    HwReleaseEncodedOutputFrame(&frame);
    if (frame.size != 0) return 1;
    std::puts("host link check passed");
    return 0;
}
