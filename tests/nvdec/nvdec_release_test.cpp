// The host releases the decoder from inside its own onFrame: during the
// delivery of an ordinary packet, during the end-of-stream flush, with a real
// stream it then stops feeding, and on a thread of its own. No further picture
// is delivered, the decode call in progress returns, and nothing of the
// decoder is left alive in the stand-ins. Run under AddressSanitizer and
// ThreadSanitizer as well.
#include <thread>

#include "../sim_nvcuvid/av_test_stream.h"
#include "nvdec_test_support.h"

namespace nvdec_test {
namespace {

struct ReleaseCase {
    const char* name;
    bool real;          // a real H.264 stream with B-frames, else a scripted one
    bool inFlush;       // release during the size-0 packet's delivery
    bool ownThread;     // decode (and so the release) on a thread of its own
    size_t releaseAt;   // 1-based picture whose onFrame releases
};

class ReleaseFromCallbackTest : public NvdecTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseFromCallbackTest, DeliversNothingMoreAndLeavesNothingAlive) {
    const ReleaseCase& c = GetParam();
    std::vector<std::vector<unsigned char>> packets;
    if (c.real) {
        cuvid().setMode(HWSIM_NVCUVID_MODE_REAL);
        Stream s;
        if (!encode(EncoderSetup{"libx264", 96, 64, 12, 6, 2, AV_PIX_FMT_YUV420P}, &s)) {
            GTEST_SKIP() << "libx264 cannot encode the stream here";
        }
        packets = s.packets;
    } else {
        // Pictures 0 to 3 decoded; the first packet shows 0 to 2, the flush 3.
        const CUVIDEOFORMAT f = h264(64, 64, 64, 64);
        cuvid().scriptPacket(std::vector<HwSimNvcuvidEvent>{Ctl::sequence(f), Ctl::decode(0, 1), Ctl::decode(1),
                                                            Ctl::decode(2), Ctl::decode(3), Ctl::display(0),
                                                            Ctl::display(1), Ctl::display(2)}
                                 .data(),
                             8);
        cuvid().scriptPacket(std::vector<HwSimNvcuvidEvent>{Ctl::display(3)}.data(), 1);
        packets.push_back({0, 0, 1, 9});
    }
    ASSERT_TRUE(open(HW_NVIDIA_H264));
    bool released = false;
    size_t deliveredBefore = 0;   // pictures delivered before the flush
    m_inFrame = [&](const HwDecodedFrame*) {
        ASSERT_FALSE(released) << "a picture was delivered after the release";
        const bool flushing = m_frames.size() > deliveredBefore;
        if ((c.inFlush ? flushing : m_frames.size() == c.releaseAt) && !released) {
            released = true;
            HwReleaseVideoDecoder(m_decoder);
            m_decoder = nullptr;
        }
    };
    auto host = [&] {
        // The host stops feeding once it has released the decoder.
        for (size_t i = 0; i < packets.size() && !released; ++i) {
            decode(packets[i].data(), static_cast<int>(packets[i].size()), static_cast<int64_t>(i));
            deliveredBefore = m_frames.size();
        }
        if (!released) decode(nullptr, 0, -1);
    };
    if (c.ownThread) {
        std::thread worker(host);
        worker.join();
    } else {
        host();
    }
    ASSERT_TRUE(released);
    EXPECT_EQ(m_decoder, nullptr);
    if (!c.inFlush) {
        EXPECT_EQ(m_frames.size(), c.releaseAt);
    }
    // The teardown ran before decode returned: nothing of the decoder is left.
    expectClean();
    EXPECT_EQ(cuvid().callCount("cuvidDestroyVideoParser"), 1);
    EXPECT_EQ(cuvid().callCount("cuvidDestroyDecoder"), 1);
    EXPECT_EQ(cuda().callCount("cuCtxDestroy_v2"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ReleaseFromCallbackTest,
    ::testing::Values(ReleaseCase{"ScriptedSecondOfThree", false, false, false, 2},
                      ReleaseCase{"ScriptedLastOfAPacket", false, false, false, 3},
                      ReleaseCase{"ScriptedInTheFlush", false, true, false, 0},
                      ReleaseCase{"RealThirdPicture", true, false, false, 3},
                      ReleaseCase{"RealInTheFlush", true, true, false, 0},
                      ReleaseCase{"RealOnAThreadOfItsOwn", true, false, true, 3}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvdec_test
