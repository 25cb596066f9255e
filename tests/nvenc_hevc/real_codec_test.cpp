// End to end through the host interface (HwCreateVideoEncoder(3)), with the
// NVENC stand-in encoding real pictures (libx265): the stream decodes with
// libavcodec to the input, the stream rebuilt from getVps / getSps / getPps
// and the slices alone decodes the same, and a size change mid-stream gives
// new parameter sets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../nvenc_h264/av_decode.h"
#include "../nvenc_base/nvenc_real_codec_fixture.h"
#include "hevc_fixture.h"
#include "hw_start_code.h"

namespace hevctest {
namespace {

constexpr double kMinPsnr = 30.0;

class HevcRealCodecTest : public nvenctest::RealCodecFixture {
protected:
    HevcRealCodecTest() : RealCodecFixture(HW_NVIDIA_HEVC) {}

    void encode(RawPicture picture, int frameNumber, uint32_t flags = 0) {
        HwRawFrame frame = picture.frame(frameNumber, static_cast<uint32_t>(frameNumber * 1000 / 30), flags,
                                         0x7000 + static_cast<uint64_t>(frameNumber));
        const bool added = nvenctest::offerUntilAdded([&] { return encoder->addRawFrame(&frame, 0, nullptr, 0, 0); },
                                                      [&] { take(); });
        ASSERT_TRUE(added) << frameNumber;
        inputs.push_back(picture.i420());
    }
    void parameterSets(std::vector<uint8_t>* out) {
        unsigned char area[1024];
        uint32_t n = encoder->getVps(area);
        out->insert(out->end(), area, area + n);
        n = encoder->getSps(area);
        out->insert(out->end(), area, area + n);
        n = encoder->getPps(area);
        out->insert(out->end(), area, area + n);
    }
};

// The units of an access unit from the first slice on (its parameter sets
// dropped), with 4-byte start codes.
std::vector<uint8_t> slicesOnly(const std::vector<uint8_t>& unit) {
    int64_t p = HwFindStartCode(unit.data(), unit.size(), 0);
    while (p >= 0 && p + 3 < static_cast<int64_t>(unit.size()) && (unit[p + 3] & 0x7E) >= 0x40 &&
           (unit[p + 3] & 0x7E) <= 0x44)
        p = HwFindStartCode(unit.data(), unit.size(), static_cast<size_t>(p) + 3);
    if (p < 0) return {};
    if (p > 0 && unit[p - 1] == 0) --p;
    return std::vector<uint8_t>(unit.begin() + p, unit.end());
}

TEST_F(HevcRealCodecTest, SixtyFramesDecodeToTheInput) {
    HwVideoEncoderConfig c = makeConfig(320, 240);
    c.gopLength = 30;
    c.maxRefFrames = 4;
    start(c);
    for (int i = 0; i < 60; ++i)
        encode(RawPicture::make(i % 2 ? HW_FOURCC_NV12 : HW_FOURCC_I420, 320, 240, i), i,
               i == 59 ? HW_FRAME_FLAG_END_OF_STREAM : 0);
    take();
    ASSERT_EQ(records.size(), 60u);

    h264test::ReferenceDecoder decoder(AV_CODEC_ID_HEVC);
    ASSERT_TRUE(decoder.ok());
    for (const std::vector<uint8_t>& unit : units) decoder.send(unit);
    decoder.flush();
    EXPECT_EQ(decoder.errors(), 0);
    ASSERT_EQ(decoder.pictures().size(), 60u);
    int idr = 0;
    for (size_t i = 0; i < 60; ++i) {
        EXPECT_GE(h264test::psnr(decoder.pictures()[i].i420, inputs[i]), kMinPsnr) << i;
        EXPECT_EQ(records[i].frameType == HW_FRAME_IDR, decoder.pictures()[i].keyFrame) << i;
        EXPECT_EQ(records[i].userData, 0x7000u + i);
        idr += records[i].frameType == HW_FRAME_IDR;
    }
    EXPECT_EQ(idr, 2);

    // The slices with the parameter sets the encoder hands out.
    std::vector<uint8_t> sets;
    parameterSets(&sets);
    ASSERT_FALSE(sets.empty());
    h264test::ReferenceDecoder rebuilt(AV_CODEC_ID_HEVC);
    for (size_t i = 0; i < units.size(); ++i) {
        std::vector<uint8_t> unit = records[i].frameType == HW_FRAME_IDR ? sets : std::vector<uint8_t>();
        const std::vector<uint8_t> slices = slicesOnly(units[i]);
        unit.insert(unit.end(), slices.begin(), slices.end());
        rebuilt.send(unit);
    }
    rebuilt.flush();
    EXPECT_EQ(rebuilt.errors(), 0);
    ASSERT_EQ(rebuilt.pictures().size(), 60u);
    for (size_t i = 0; i < 60; ++i) EXPECT_EQ(rebuilt.pictures()[i].i420, decoder.pictures()[i].i420) << i;
}

TEST_F(HevcRealCodecTest, ASizeChangeMidStreamGivesNewParameterSets) {
    start(makeConfig(320, 240));
    for (int i = 0; i < 20; ++i) encode(RawPicture::make(HW_FOURCC_I420, 320, 240, i), i);
    std::vector<uint8_t> before;
    parameterSets(&before);
    ASSERT_TRUE(encoder->reconfigure(160, 120, 400, 30, 0, 0));
    for (int i = 20; i < 40; ++i)
        encode(RawPicture::make(HW_FOURCC_I420, 160, 120, i), i, i == 39 ? HW_FRAME_FLAG_END_OF_STREAM : 0);
    take();
    ASSERT_EQ(records.size(), 40u);
    EXPECT_EQ(records[20].frameType, HW_FRAME_IDR);
    std::vector<uint8_t> after;
    parameterSets(&after);
    EXPECT_NE(after, before);
    // The sets handed out now are the ones at the head of the first access
    // unit after the change.
    ASSERT_GE(units[20].size(), after.size());
    EXPECT_EQ(std::vector<uint8_t>(units[20].begin(), units[20].begin() + after.size()), after);

    h264test::ReferenceDecoder decoder(AV_CODEC_ID_HEVC);
    for (const std::vector<uint8_t>& unit : units) decoder.send(unit);
    decoder.flush();
    EXPECT_EQ(decoder.errors(), 0);
    ASSERT_EQ(decoder.pictures().size(), 40u);
    EXPECT_EQ(decoder.pictures()[19].width, 320);
    EXPECT_EQ(decoder.pictures()[20].width, 160);
    for (size_t i = 0; i < 40; ++i) EXPECT_GE(h264test::psnr(decoder.pictures()[i].i420, inputs[i]), kMinPsnr) << i;
}

}  // namespace
}  // namespace hevctest
