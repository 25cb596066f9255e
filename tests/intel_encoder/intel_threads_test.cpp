// Output buffers given back from another host thread while the encoder's
// thread keeps encoding and taking outputs from the same pool.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "intel_test_support.h"

using namespace inteltest;

namespace {

TEST(IntelThreads, BuffersComeBackFromAnotherThreadWhileEncoding) {
    mfxsim::Reset sim;
    constexpr int kFrames = 120;
    Encoder e = create(HW_INTEL_H264);
    ASSERT_TRUE(e);
    const HwVideoEncoderConfig c = config(320, 240);
    ASSERT_TRUE(e->setConfig(&c));
    ASSERT_TRUE(e->beginEncode(true));

    std::mutex mu;
    std::condition_variable cv;
    std::deque<HwEncodedOutputFrame> handed;
    bool done = false;
    int released = 0, intact = 0;

    // The releasing thread checks each access unit before it gives the
    // buffer back: a buffer handed out twice, or reused while the host still
    // holds it, shows as a wrong frame number.
    std::thread host([&] {
        for (;;) {
            HwEncodedOutputFrame f;
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return done || !handed.empty(); });
                if (handed.empty()) return;
                f = handed.front();
                handed.pop_front();
            }
            mfxsim::SyntheticSlice slice;
            if (mfxsim::parseSyntheticSlice(f.data, f.size, false, &slice) &&
                static_cast<int>(slice.frameOrder) == f.frameIndex)
                ++intact;
            e->releaseOutputBuffer(&f);
            ++released;
        }
    });

    HostPicture pic(HW_FOURCC_I420, 320, 240);
    int taken = 0;
    for (int i = 0; i < kFrames; ++i) {
        HwRawFrame f = pic.frame(i);
        ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
        HwEncodedOutputFrame out;
        while (e->getEncodedFrame(&out)) {
            ++taken;
            std::lock_guard<std::mutex> lock(mu);
            handed.push_back(out);
            cv.notify_one();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_one();
    }
    host.join();
    EXPECT_EQ(taken, kFrames);
    EXPECT_EQ(released, kFrames);
    EXPECT_EQ(intact, kFrames);
    EXPECT_TRUE(e->endEncode());
    e.reset();
    EXPECT_TRUE(sim->violations().empty()) << sim->violations().front();
    EXPECT_TRUE(mfxtest::onlyStandInRuntime());
}

}  // namespace
