#include "vendor/cuda_driver.h"
#include "vendor/nvenc_api.h"

#include <gtest/gtest.h>

#include <cstddef>

// Both headers together, with the places the back ends depend on.
TEST(VendorHeaders, FunctionListSlotsSitWhereTheDriverFillsThem) {
    EXPECT_EQ(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncOpenEncodeSession), 8u);
    EXPECT_EQ(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncOpenEncodeSessionEx), 8u + 29u * sizeof(void*));
    EXPECT_EQ(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncReconfigureEncoder), 8u + 32u * sizeof(void*));
}

TEST(VendorHeaders, GuidComparisonLooksAtEveryByte) {
    GUID g = NV_ENC_CODEC_H264_GUID;
    EXPECT_TRUE(g == NV_ENC_CODEC_H264_GUID);
    EXPECT_FALSE(g == NV_ENC_CODEC_HEVC_GUID);
    g.Data4[7] ^= 1;
    EXPECT_TRUE(g != NV_ENC_CODEC_H264_GUID);
}
