// Heap allocations per picture in steady state, in the NVIDIA decoder's own
// code: the decode call with its parser callbacks, the host copy, the I420
// conversion and the delivery. This program replaces operator new. Also the
// stand-in's benchmark fast path, which the benchmark's decoder rows run on.
#include "library_allocations.h"
#include "nvdec_test_support.h"

namespace {

using namespace nvdec_test;

int g_pictures = 0;
int countPicture(const HwDecodedFrame*) {
    ++g_pictures;
    return 0;
}

struct Stream {
    const char* name;
    int codecType;
    CUVIDEOFORMAT format;
};
void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }

class NvdecAllocationTest : public NvdecTest, public ::testing::WithParamInterface<Stream> {};

// Packet i decodes picture i and displays picture i - 1, as a stream with
// one picture of delay does.
TEST_P(NvdecAllocationTest, SteadyStatePicturesAllocateNothing) {
    const Stream& s = GetParam();
    ASSERT_EQ(HwCreateVideoDecoder(HW_NVIDIA_H264, &m_decoder), HW_RET_OK);
    ASSERT_TRUE(init(s.codecType, &countPicture));
    ASSERT_TRUE(decodeScript({Ctl::sequence(s.format), Ctl::decode(0, 1)}));
    g_pictures = 0;
    constexpr int kWarmUp = 10, kMeasured = 50;
    long allocations = 0;
    for (int i = 1; i <= kWarmUp + kMeasured; ++i) {
        const std::vector<HwSimNvcuvidEvent> events = {Ctl::decode(i), Ctl::display(i - 1)};
        cuvid().scriptPacket(events.data(), static_cast<int>(events.size()));
        static const uint8_t payload[4] = {0, 0, 1, 9};
        bool ok;
        {
            liballoc::Count count;
            ok = decode(payload, sizeof payload, i);
            if (i > kWarmUp) allocations += count.value();
        }
        ASSERT_TRUE(ok) << i;
    }
    EXPECT_EQ(g_pictures, kWarmUp + kMeasured);
    EXPECT_EQ(allocations, 0) << "allocations in " << kMeasured << " pictures";
}

// The fast path repeats the last script and reuses its rendered frame: the
// pictures are those a fresh script and rendering give.
TEST_F(NvdecTest, FastPathRepeatsTheScriptWithTheSamePictures) {
    struct FastPath {
        FastPath() { EXPECT_TRUE(hwsimNvcuvidSetFastPath(true)); }
        ~FastPath() { hwsimNvcuvidSetFastPath(false); }
    };
    ASSERT_TRUE(open(HW_NVIDIA_HEVC));
    const std::vector<HwSimNvcuvidEvent> picture = {Ctl::decode(7, 1), Ctl::display(7)};
    ASSERT_TRUE(decodeScript({Ctl::sequence(hevc(64, 64, 63, 33, 2))}));
    ASSERT_TRUE(decodeScript(picture, 1));
    ASSERT_EQ(m_frames.size(), 1u);
    {
        FastPath fast;
        cuvid().scriptPacket(picture.data(), static_cast<int>(picture.size()));
        static const uint8_t payload[4] = {0, 0, 1, 9};
        for (int i = 2; i <= 4; ++i) ASSERT_TRUE(decode(payload, sizeof payload, i)) << i;
        EXPECT_EQ(cuvid().scriptLeft(), 1);
    }
    ASSERT_EQ(m_frames.size(), 4u);
    for (size_t i = 1; i < m_frames.size(); ++i) {
        EXPECT_EQ(m_frames[i].bytes, m_frames[0].bytes) << i;
        EXPECT_EQ(m_frames[i].timestamp, static_cast<int64_t>(i + 1));
    }
    EXPECT_EQ(cuvid().callCount("cuvidUnmapVideoFrame64"), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, NvdecAllocationTest,
    ::testing::Values(Stream{"h264_8bit", HW_NVIDIA_H264, NvdecTest::h264(320, 240, 318, 238)},
                      Stream{"hevc_10bit", HW_NVIDIA_HEVC, NvdecTest::hevc(320, 240, 320, 240, 2)}),
    [](const ::testing::TestParamInfo<Stream>& i) { return std::string(i.param.name); });

}  // namespace
