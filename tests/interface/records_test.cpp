// Binary layouts of the boundary records: sizes and every offset.
#include <cstddef>

#include <gtest/gtest.h>

#include "hwvideo/hwvideo.h"

// Fixes the binary layout of the interface records at compile time: a field that moves stops the
// build, and the message names its type and field. The size checks add what the offsets can't
// show, such as a record that grows at its end. One run-time test then fixes the numeric values of
// the codec, status, frame-type and pixel-format codes. The offsets leave eight bytes for a
// pointer, as in a 64-bit build.
#define CHECK_OFFSET(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

// The options start at byte 60, so a size of 1068 leaves 1008 bytes from there to the end of the
// record.
static_assert(sizeof(HwVideoEncoderConfig) == 1068, "HwVideoEncoderConfig");
CHECK_OFFSET(HwVideoEncoderConfig, width, 0);
CHECK_OFFSET(HwVideoEncoderConfig, height, 4);
CHECK_OFFSET(HwVideoEncoderConfig, frameRate, 8);
CHECK_OFFSET(HwVideoEncoderConfig, activeRefs, 12);
CHECK_OFFSET(HwVideoEncoderConfig, gopLength, 16);
CHECK_OFFSET(HwVideoEncoderConfig, bFrames, 20);
CHECK_OFFSET(HwVideoEncoderConfig, rateControl, 24);
CHECK_OFFSET(HwVideoEncoderConfig, targetBitrate, 28);
CHECK_OFFSET(HwVideoEncoderConfig, maxBitrate, 32);
CHECK_OFFSET(HwVideoEncoderConfig, reservedRate, 36);
CHECK_OFFSET(HwVideoEncoderConfig, lengthPrefixed, 40);
CHECK_OFFSET(HwVideoEncoderConfig, reserved0, 44);
CHECK_OFFSET(HwVideoEncoderConfig, maxRefFrames, 56);
CHECK_OFFSET(HwVideoEncoderConfig, options, 60);

static_assert(sizeof(HwRawFrame) == 88, "HwRawFrame");
CHECK_OFFSET(HwRawFrame, fourcc, 0);
CHECK_OFFSET(HwRawFrame, width, 4);
CHECK_OFFSET(HwRawFrame, height, 8);
// Starts at 16, not 12, which is a multiple of eight; the 24 bytes up to reserved1 are the length
// of three 64-bit pointers.
CHECK_OFFSET(HwRawFrame, planes, 16);
CHECK_OFFSET(HwRawFrame, reserved1, 40);
CHECK_OFFSET(HwRawFrame, strides, 48);
CHECK_OFFSET(HwRawFrame, flags, 64);
CHECK_OFFSET(HwRawFrame, timestamp, 68);
CHECK_OFFSET(HwRawFrame, frameNumber, 72);
CHECK_OFFSET(HwRawFrame, userData, 80);

static_assert(sizeof(HwEncodedOutputFrame) == 48, "HwEncodedOutputFrame");
CHECK_OFFSET(HwEncodedOutputFrame, data, 0);
CHECK_OFFSET(HwEncodedOutputFrame, size, 8);
CHECK_OFFSET(HwEncodedOutputFrame, frameType, 12);
CHECK_OFFSET(HwEncodedOutputFrame, dts, 16);
CHECK_OFFSET(HwEncodedOutputFrame, pts, 20);
CHECK_OFFSET(HwEncodedOutputFrame, nalRefIdc, 24);
CHECK_OFFSET(HwEncodedOutputFrame, nalType, 28);
CHECK_OFFSET(HwEncodedOutputFrame, avgQp, 32);
CHECK_OFFSET(HwEncodedOutputFrame, frameIndex, 36);
// Eight bytes follow offset 40, which makes up the record's 48.
CHECK_OFFSET(HwEncodedOutputFrame, userData, 40);

static_assert(sizeof(HwVideoDecoderConfig) == 48, "HwVideoDecoderConfig");
CHECK_OFFSET(HwVideoDecoderConfig, codecType, 0);
CHECK_OFFSET(HwVideoDecoderConfig, surfaceHint, 8);
CHECK_OFFSET(HwVideoDecoderConfig, outputWidth, 12);
CHECK_OFFSET(HwVideoDecoderConfig, outputHeight, 16);
CHECK_OFFSET(HwVideoDecoderConfig, reserved1, 20);
CHECK_OFFSET(HwVideoDecoderConfig, userContext, 32);
CHECK_OFFSET(HwVideoDecoderConfig, onFrame, 40);

static_assert(sizeof(HwDecoderPacket) == 32, "HwDecoderPacket");
CHECK_OFFSET(HwDecoderPacket, data, 0);
CHECK_OFFSET(HwDecoderPacket, size, 8);
CHECK_OFFSET(HwDecoderPacket, timestamp, 24);

static_assert(sizeof(HwDecodedFrame) == 40, "HwDecodedFrame");
CHECK_OFFSET(HwDecodedFrame, userContext, 0);
CHECK_OFFSET(HwDecodedFrame, data, 8);
CHECK_OFFSET(HwDecodedFrame, size, 16);
CHECK_OFFSET(HwDecodedFrame, width, 20);
CHECK_OFFSET(HwDecodedFrame, height, 24);
CHECK_OFFSET(HwDecodedFrame, stride, 28);
CHECK_OFFSET(HwDecodedFrame, timestamp, 32);

TEST(Records, CodesHaveTheirBinaryValues) {
    EXPECT_EQ(1, HW_NVIDIA_H264);
    EXPECT_EQ(2, HW_INTEL_H264);
    EXPECT_EQ(3, HW_NVIDIA_HEVC);
    EXPECT_EQ(4, HW_INTEL_HEVC);
    EXPECT_EQ(110, HW_RET_DRIVER_OUT_OF_DATE);
    // The sets of codes are numbered separately: 4 is also HW_INTEL_HEVC and HW_FRAME_B, so a bare
    // number says nothing without its field.
    EXPECT_EQ(4, HW_RET_CREATE_SESSION_FAILED);
    EXPECT_EQ(4, HW_FRAME_B);
    // Character codes in little-endian order: the bytes 49 34 32 30 in memory spell I420, and 4E
    // 56 31 32 spell NV12.
    EXPECT_EQ(0x30323449u, HW_FOURCC_I420);
    EXPECT_EQ(0x3231564Eu, HW_FOURCC_NV12);
}
