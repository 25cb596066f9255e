/* A C host: the records, codes and functions are usable from C. */
#include <hwvideo/hwvideo.h>

#include <stdio.h>

int main(void) {
    HwVideoEncoder* enc = 0;
    HwEncodedOutputFrame frame = {0};
    if (HwCreateVideoEncoder(0, &enc) != HW_RET_UNSUPPORTED_TYPE || enc) return 1;
    frame.size = 5;
    HwReleaseEncodedOutputFrame(&frame);
    if (frame.size != 0) return 1;
    if (sizeof(struct HwVideoEncoderConfig) != 1068) return 1;
    puts("C host link check passed");
    return 0;
}
