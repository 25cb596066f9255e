#include "vendor/cuda_driver.h"
#include "vendor/nvenc_api.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The flags words of the real records, as a driver reads them.
TEST(VendorHeaders, CodecFlagBitsSitWhereTheDriverReadsThem) {
    auto word = [](const void* record, size_t offset) {
        uint32_t w = 0;
        std::memcpy(&w, static_cast<const uint8_t*>(record) + offset, sizeof w);
        return w;
    };
    NV_ENC_CONFIG_H264 h264{};
    h264.enableFillerDataInsertion = 1;
    EXPECT_EQ(word(&h264, 0), 1u << 17);
    h264 = NV_ENC_CONFIG_H264{};
    h264.enableLTR = 1;
    h264.repeatSPSPPS = 1;
    EXPECT_EQ(word(&h264, 0), (1u << 14) | (1u << 12));
    NV_ENC_CONFIG_HEVC hevc{};
    hevc.enableFillerDataInsertion = 1;
    EXPECT_EQ(word(&hevc, 16), 1u << 14);
    hevc = NV_ENC_CONFIG_HEVC{};
    hevc.pixelBitDepthMinus8 = 2;
    hevc.enableLTR = 1;
    EXPECT_EQ(word(&hevc, 16), (2u << 11) | (1u << 5));
}
