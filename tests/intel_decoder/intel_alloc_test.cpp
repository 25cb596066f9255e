// Heap allocations per picture in steady state, in the Intel decoder's own
// code: the decode call (submission, synchronisation) and the delivery of
// the picture on the decoder's delivery thread (lock through the frame
// allocator, NV12 to I420, onFrame). This program replaces operator new.
#include "../nvdec/library_allocations.h"
#include "intel_decoder_support.h"

namespace {

using namespace inteldec;

// Counts the pictures without allocating; the test waits for each one.
struct Pictures {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;

    static int onFrame(const HwDecodedFrame* f) {
        auto* self = static_cast<Pictures*>(f->userContext);
        {
            std::lock_guard<std::mutex> g(self->mu);
            ++self->count;
        }
        self->cv.notify_all();
        return 0;
    }
    bool waitFor(int n) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return count >= n; });
    }
};

class IntelAllocationTest : public IntelDecoderTest, public ::testing::WithParamInterface<int> {};

TEST_P(IntelAllocationTest, SteadyStatePicturesAllocateNothing) {
    const bool hevc = GetParam() == HW_INTEL_HEVC;
    Pictures pictures;
    Decoder d = create(GetParam());
    HwVideoDecoderConfig cfg = config(GetParam(), nullptr);
    cfg.userContext = &pictures;
    cfg.onFrame = &Pictures::onFrame;
    ASSERT_TRUE(d && d->init(&cfg));
    constexpr int kWarmUp = 10, kMeasured = 60;
    long allocations = 0;
    for (int i = 0; i < kWarmUp + kMeasured; ++i) {
        const std::vector<uint8_t> au = unit(hevc, 176, 144, static_cast<uint32_t>(i), i == 0);
        bool decoded, delivered;
        {
            liballoc::Count count;
            decoded = decode(d.get(), au, 33 * i);
            delivered = pictures.waitFor(i + 1);
            if (i >= kWarmUp) allocations += count.value();
        }
        ASSERT_TRUE(decoded) << i;
        ASSERT_TRUE(delivered) << i;
    }
    EXPECT_EQ(allocations, 0) << "allocations in " << kMeasured << " pictures";
}

INSTANTIATE_TEST_SUITE_P(Codecs, IntelAllocationTest, ::testing::Values(HW_INTEL_H264, HW_INTEL_HEVC),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == HW_INTEL_HEVC ? "hevc" : "h264");
                         });

}  // namespace
