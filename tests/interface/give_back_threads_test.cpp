// Output buffers given back from another thread while endEncode and release
// tear the encoder down (run under ThreadSanitizer and LeakSanitizer).
#include <atomic>
#include <thread>

#include "give_back_support.h"
#include "hw_output_buffer_pool.h"

using namespace givebacktest;

namespace {

TEST(GiveBackThreads, GiveBacksRaceEndEncodeAndRelease) {
    for (int type : {HW_NVIDIA_H264, HW_INTEL_H264})
        for (int round = 0; round < 5; ++round) {
            const uint32_t before = HwOutputBufferPool::registeredCount();
            StandIns standIns;
            Encoder e = begin(type);
            ASSERT_TRUE(e) << type;
            Source source;
            constexpr int kHeld = 8;
            HwEncodedOutputFrame held[kHeld];
            for (HwEncodedOutputFrame& r : held) ASSERT_TRUE(source.next(e.get(), &r)) << type;

            std::atomic<bool> go{false};
            HwVideoEncoder* encoder = e.get();
            std::thread host([&] {
                while (!go.load()) {
                }
                for (int i = 0; i < kHeld / 2; ++i) encoder->releaseOutputBuffer(&held[i]);
            });
            go = true;
            EXPECT_TRUE(e->endEncode());
            host.join();

            go = false;
            std::thread freer([&] {
                while (!go.load()) {
                }
                for (int i = kHeld / 2; i < kHeld; ++i) HwReleaseEncodedOutputFrame(&held[i]);
            });
            go = true;
            e.reset();
            freer.join();
            EXPECT_EQ(before, HwOutputBufferPool::registeredCount()) << type << " round " << round;
        }
}

}  // namespace
