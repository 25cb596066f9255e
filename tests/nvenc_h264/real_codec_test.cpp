// End to end through the host interface, with the NVENC stand-in encoding
// real pictures (libx264): the stream must decode with libavcodec to the
// input, frame types must match the decoder's view, and reconfiguration and
// restart mid-stream must keep it decodable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "av_decode.h"
#include "../nvenc_base/nvenc_real_codec_fixture.h"
#include "session_fixture.h"

namespace h264test {
namespace {

// Quality every picture must reach against its input at the test's bit rate.
constexpr double kMinPsnr = 30.0;

class RealCodecTest : public nvenctest::RealCodecFixture {
protected:
    RealCodecTest() : RealCodecFixture(HW_NVIDIA_H264) {}

    // Encodes one frame and keeps its input and whatever output is ready.
    void encode(RawPicture picture, int frameNumber, uint32_t flags = 0) {
        HwRawFrame frame = picture.frame(frameNumber, static_cast<uint32_t>(frameNumber * 1000 / 30), flags,
                                         0x5000 + static_cast<uint64_t>(frameNumber));
        ASSERT_TRUE(encoder->addRawFrame(&frame, 0, nullptr, 0, 0)) << frameNumber << " " << encoder->getLastError();
        inputs.push_back(picture.i420());
        take();
    }

    // Decodes everything and checks count, quality and types.
    void checkStream() {
        ReferenceDecoder decoder;
        ASSERT_TRUE(decoder.ok());
        for (const std::vector<uint8_t>& unit : units) EXPECT_TRUE(decoder.send(unit));
        decoder.flush();
        EXPECT_EQ(decoder.errors(), 0);
        ASSERT_EQ(decoder.pictures().size(), inputs.size());
        ASSERT_EQ(records.size(), inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            const DecodedPicture& picture = decoder.pictures()[i];
            EXPECT_GT(psnr(picture.i420, inputs[i]), kMinPsnr) << "picture " << i;
            const HwEncodedOutputFrame& r = records[i];
            EXPECT_EQ(r.frameType == HW_FRAME_IDR, picture.keyFrame) << "picture " << i;
            if (r.frameType == HW_FRAME_P) {
                EXPECT_EQ(picture.pictType, 'P') << "picture " << i;
            }
            EXPECT_NE(r.frameType, HW_FRAME_UNKNOWN) << "picture " << i;
            EXPECT_EQ(r.userData, 0x5000 + static_cast<uint64_t>(r.frameIndex));
            EXPECT_LE(r.dts, r.pts);
        }
        sizes.clear();
        for (const DecodedPicture& p : decoder.pictures()) sizes.push_back(p.width * 10000 + p.height);
    }

    std::vector<int> sizes;  // width * 10000 + height of each decoded picture
};

struct FormatCase {
    const char* name;
    uint32_t fourcc;
    int padding;
};

class RealCodecFormatTest : public RealCodecTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(RealCodecFormatTest, SixtyFramesDecodeToTheInput) {
    HwVideoEncoderConfig c = makeConfig(320, 240);
    c.gopLength = 30;
    start(c);
    for (int i = 0; i < 60; ++i) {
        encode(RawPicture::make(GetParam().fourcc, 320, 240, i, GetParam().padding), i,
               i == 59 ? HW_FRAME_FLAG_END_OF_STREAM : 0);
    }
    checkStream();
    int idr = 0;
    for (const HwEncodedOutputFrame& r : records) idr += r.frameType == HW_FRAME_IDR;
    EXPECT_EQ(idr, 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, RealCodecFormatTest,
                         ::testing::Values(FormatCase{"i420_padded", HW_FOURCC_I420, 64},
                                           FormatCase{"nv12_padded", HW_FOURCC_NV12, 24},
                                           FormatCase{"i420_tight", HW_FOURCC_I420, 0}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// A new bit rate at frame 20 and a smaller size at frame 40 (the host sets
// the new size first, so the buffers follow): the stream stays decodable and
// getSps / getPps describe it after the change.
TEST_F(RealCodecTest, ReconfigureMidStream) {
    start(makeConfig(320, 240));
    for (int i = 0; i < 20; ++i) encode(RawPicture::make(HW_FOURCC_I420, 320, 240, i), i);
    ASSERT_TRUE(encoder->reconfigure(320, 240, 1500, 30, 0, 0));
    for (int i = 20; i < 40; ++i) encode(RawPicture::make(HW_FOURCC_I420, 320, 240, i), i);

    HwVideoEncoderConfig smaller = makeConfig(160, 120);
    encoder->setConfig(&smaller);
    ASSERT_TRUE(encoder->reconfigure(160, 120, 500, 30, 0, 0));
    for (int i = 40; i < 60; ++i) encode(RawPicture::make(HW_FOURCC_I420, 160, 120, i), i);
    checkStream();
    ASSERT_EQ(sizes.size(), 60u);
    EXPECT_EQ(sizes[39], 3200240);
    EXPECT_EQ(sizes[40], 1600120);
    EXPECT_EQ(records[40].frameType, HW_FRAME_IDR);

    // The parameter sets now are those of the first access unit after the change.
    unsigned char sps[1024];
    unsigned char pps[128];
    const uint32_t spsSize = encoder->getSps(sps);
    const uint32_t ppsSize = encoder->getPps(pps);
    ASSERT_GT(spsSize, 6u);
    ASSERT_GE(units[40].size(), spsSize + ppsSize);
    std::vector<uint8_t> expected(units[40].begin(), units[40].begin() + spsSize);
    expected[6] = 0;
    EXPECT_EQ(std::vector<uint8_t>(sps, sps + spsSize), expected);
    EXPECT_EQ(0, std::memcmp(pps, units[40].data() + spsSize, ppsSize));
}

TEST_F(RealCodecTest, RestartMidStream) {
    start(makeConfig(320, 240));
    for (int i = 0; i < 30; ++i) encode(RawPicture::make(HW_FOURCC_NV12, 320, 240, i, 8), i);
    ASSERT_TRUE(encoder->restartEncode(true)) << encoder->getLastError();
    for (int i = 30; i < 60; ++i) encode(RawPicture::make(HW_FOURCC_NV12, 320, 240, i, 8), i);
    checkStream();
    EXPECT_EQ(records[30].frameType, HW_FRAME_IDR);
    // Times keep increasing across the restart.
    for (size_t i = 1; i < records.size(); ++i) EXPECT_GT(records[i].dts, records[i - 1].dts) << i;
}

}  // namespace
}  // namespace h264test
