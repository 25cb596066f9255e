// A bound HEVC session on the NVENC and CUDA stand-ins (Linux driver model by
// default: no asynchronous mode), with helpers to feed it frames and to wait,
// with a bound, for its output thread. After each test the session is
// released and nothing of the stand-ins may be left alive, no output thread
// may run and no violation may have been recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../nvenc_base/nvenc_fixture.h"
#include "nvenc/nvenc_hevc_session.h"

namespace hevctest {

using nvenctest::makeConfig;
using nvenctest::RawPicture;
using Session = NvEncodeAPI_Ver50::HwVideoEncoder_nvidia_hevc_private;

// Polls a condition that the output thread makes true; false after 10 s of
// real time (a failing test, never a normal wait).
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class HevcTest : public nvenctest::SessionFixture<Session> {
protected:
    void SetUp() override {
        HwVideoEncoderConfig c = makeConfig();
        c.maxRefFrames = 4;
        startSession(NV_ENC_CODEC_HEVC_GUID, c);
    }
    void TearDown() override {
        // Pictures a test held back are let go, so shutdown never waits on them.
        sim().holdCompletions(0);
        sim().releaseAll();
        releaseAndCheck(true);
    }
    void checkReleased() override { EXPECT_FALSE(session->m_outputThread.joinable()); }

    void begin() { ASSERT_TRUE(session->beginEncode(true)) << session->getLastError(); }

    // Restarts the session on one driver path (completion events, or the
    // blocking driver); answers the index its next picture record will have.
    int restartOn(bool async) {
        sim().setAsyncSupport(async ? 1 : 0);
        EXPECT_TRUE(session->restartEncode(true));
        EXPECT_EQ(session->m_asyncMode, async);
        return sim().pictureCount();
    }

    bool submit(int frameNumber, uint32_t timestamp, uint32_t flags = 0, uint64_t userData = 0, int lossClass = 0,
                int base = 0, int width = 0, int height = 0) {
        RawPicture p = RawPicture::make(HW_FOURCC_I420, width ? width : config.width,
                                        height ? height : config.height, frameNumber & 0xFF);
        HwRawFrame f = p.frame(frameNumber, timestamp, flags, userData);
        return session->addRawFrame(&f, 0, nullptr, lossClass, base);
    }

    // Pictures submitted but not yet finished by the output thread.
    uint32_t outstanding() {
        std::lock_guard<std::mutex> lock(session->m_ringMutex);
        return session->m_readyCount + session->m_inFlightCount;
    }
    bool waitIdle() {
        return eventually([this] { return outstanding() == 0; });
    }

    // Waits for every submitted picture and takes the records.
    std::vector<HwEncodedOutputFrame> finishAll(std::vector<std::vector<uint8_t>>* units = nullptr) {
        EXPECT_TRUE(waitIdle());
        return drain(units);
    }

};

}  // namespace hevctest
