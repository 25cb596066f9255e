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

#include "../nvenc_h264/session_fixture.h"
#include "nvenc/nvenc_hevc_session.h"

namespace hevctest {

using h264test::makeConfig;
using h264test::RawPicture;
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

class HevcTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim().ok()) << "the NVENC stand-in is not on the loader path";
        ASSERT_TRUE(CudaSimControl::get().ok());
        CudaSimControl::get().reset();
        sim().reset();
        session.reset(new Session());
        session->m_encodeGuid = NV_ENC_CODEC_HEVC_GUID;
        ASSERT_TRUE(session->init());
        config = makeConfig();
        config.maxRefFrames = 4;
        session->setConfig(&config);
    }
    void TearDown() override {
        // Pictures a test held back are let go, so shutdown never waits on them.
        sim().holdCompletions(0);
        sim().releaseAll();
        if (session) {
            session->releaseResources();
            EXPECT_FALSE(session->m_outputThread.joinable());
            session.reset();
        }
        HwSimCudaLive cudaLive{};
        CudaSimControl::get().live(&cudaLive);
        EXPECT_EQ(cudaLive.contexts, 0);
        const HwSimNvencLive live = sim().liveCounts();
        EXPECT_EQ(live.sessions, 0);
        EXPECT_EQ(live.inputBuffers, 0);
        EXPECT_EQ(live.bitstreamBuffers, 0);
        EXPECT_EQ(live.registeredEvents, 0);
        EXPECT_EQ(live.lockedInputs + live.lockedBitstreams, 0);
        char text[256] = "";
        sim().lastViolation(text, sizeof text);
        EXPECT_EQ(sim().violationCount(), 0) << text;
    }

    static NvencSimControl& sim() { return NvencSimControl::get(); }

    void configure(const HwVideoEncoderConfig& c) {
        config = c;
        session->setConfig(&config);
    }
    void begin() { ASSERT_TRUE(session->beginEncode(true)) << session->getLastError(); }

    HwSimNvencInitRecord lastInit() {
        HwSimNvencInitRecord record;
        std::memset(&record, 0, sizeof record);
        const int n = sim().initCount();
        EXPECT_GT(n, 0);
        if (n > 0) sim().initRecord(n - 1, &record);
        return record;
    }
    HwSimNvencPictureRecord picture(int index) {
        HwSimNvencPictureRecord record;
        std::memset(&record, 0, sizeof record);
        EXPECT_EQ(sim().pictureRecord(index, &record), 0) << "no picture " << index;
        return record;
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

    // Takes every finished record, giving the buffers back.
    std::vector<HwEncodedOutputFrame> drain(std::vector<std::vector<uint8_t>>* units = nullptr) {
        std::vector<HwEncodedOutputFrame> out;
        HwEncodedOutputFrame record;
        while (session->getEncodedFrame(&record)) {
            if (units) units->emplace_back(record.data, record.data + record.size);
            session->releaseOutputBuffer(&record);
            out.push_back(record);
        }
        return out;
    }
    // Waits for every submitted picture and takes the records.
    std::vector<HwEncodedOutputFrame> finishAll(std::vector<std::vector<uint8_t>>* units = nullptr) {
        EXPECT_TRUE(waitIdle());
        return drain(units);
    }

    std::unique_ptr<Session> session;
    HwVideoEncoderConfig config;
};

}  // namespace hevctest
