// What the NVENC session tests share: the configuration record they start
// from, raw pictures to feed a session, and the fixture of a session bound on
// the NVENC and CUDA stand-ins. The stand-ins are reset before each test;
// after each test the session is released and nothing of the stand-ins may
// be left alive and no violation may have been recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cuda/cuda_sim_control.h"
#include "hwvideo/hwvideo.h"
#include "nvenc/nvenc_sim_control.h"
#include "vendor/nvenc_api.h"

namespace nvenctest {

inline HwVideoEncoderConfig makeConfig(int width = 320, int height = 240) {
    HwVideoEncoderConfig config;
    std::memset(&config, 0, sizeof config);
    config.width = width;
    config.height = height;
    config.frameRate = 30;
    config.activeRefs = 1;
    config.gopLength = 60;
    config.bFrames = 0;
    config.rateControl = 2;
    config.targetBitrate = 1000000;
    config.maxBitrate = 1200000;
    config.maxRefFrames = 8;
    return config;
}

// Offers a frame until the encoder takes it: a full HEVC ring refuses frames
// until its output thread has made room, which takes as long as the
// stand-in's encoder needs on a loaded machine. `add` offers the frame once
// (true when taken); `take` collects what is ready after each offer. The
// bound (real time) only keeps a broken encoder from hanging the test: false
// once it has passed.
template <class Add, class Take>
bool offerUntilAdded(Add add, Take take, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const bool added = add();
        take();
        if (added) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
}

// A picture in system memory with its own strides (padding filled with a
// value the encoder must never copy).
struct RawPicture {
    uint32_t fourcc = HW_FOURCC_I420;
    int width = 0;
    int height = 0;
    int strides[3] = {0, 0, 0};
    std::vector<uint8_t> planes[3];

    // A moving pattern; `index` shifts it.
    static RawPicture make(uint32_t fourcc, int width, int height, int index, int padding = 0) {
        RawPicture p;
        p.fourcc = fourcc;
        p.width = width;
        p.height = height;
        const int chromaHeight = height / 2;
        p.strides[0] = width + padding;
        p.planes[0].assign(static_cast<size_t>(p.strides[0]) * height, 0xEE);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const bool box = ((x + index * 3) / 16 + (y + index) / 16) % 2 == 0;
                p.planes[0][static_cast<size_t>(y) * p.strides[0] + x] =
                    static_cast<uint8_t>(box ? 200 - (y % 32) : 40 + ((x + y + index * 2) % 64));
            }
        }
        if (fourcc == HW_FOURCC_NV12) {
            p.strides[1] = width + padding;
            p.planes[1].assign(static_cast<size_t>(p.strides[1]) * chromaHeight, 0xEE);
            for (int y = 0; y < chromaHeight; ++y) {
                for (int x = 0; x < width / 2; ++x) {
                    p.planes[1][static_cast<size_t>(y) * p.strides[1] + 2 * x] = static_cast<uint8_t>(100 + (x + index) % 50);
                    p.planes[1][static_cast<size_t>(y) * p.strides[1] + 2 * x + 1] = static_cast<uint8_t>(150 - (y % 40));
                }
            }
        } else {
            // The encoder takes I420 chroma rows at half the luma stride.
            p.strides[1] = p.strides[2] = p.strides[0] / 2;
            for (int plane = 1; plane < 3; ++plane) {
                p.planes[plane].assign(static_cast<size_t>(p.strides[plane]) * chromaHeight, 0xEE);
                for (int y = 0; y < chromaHeight; ++y) {
                    for (int x = 0; x < width / 2; ++x) {
                        p.planes[plane][static_cast<size_t>(y) * p.strides[plane] + x] =
                            static_cast<uint8_t>(plane == 1 ? 100 + (x + index) % 50 : 150 - (y % 40));
                    }
                }
            }
        }
        return p;
    }

    HwRawFrame frame(int frameNumber, uint32_t timestamp, uint32_t flags = 0, uint64_t userData = 0) {
        HwRawFrame f;
        std::memset(&f, 0, sizeof f);
        f.fourcc = fourcc;
        f.width = width;
        f.height = height;
        for (int i = 0; i < 3; ++i) {
            f.planes[i] = planes[i].empty() ? nullptr : planes[i].data();
            f.strides[i] = strides[i];
        }
        f.flags = flags;
        f.timestamp = timestamp;
        f.frameNumber = frameNumber;
        f.userData = userData;
        return f;
    }

    // The picture as packed I420 (what a decoder gives back).
    std::vector<uint8_t> i420() const {
        std::vector<uint8_t> out;
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = &planes[0][static_cast<size_t>(y) * strides[0]];
            out.insert(out.end(), row, row + width);
        }
        for (int plane = 1; plane < 3; ++plane) {
            for (int y = 0; y < height / 2; ++y) {
                for (int x = 0; x < width / 2; ++x) {
                    if (fourcc == HW_FOURCC_NV12) {
                        out.push_back(planes[1][static_cast<size_t>(y) * strides[1] + 2 * x + (plane - 1)]);
                    } else {
                        out.push_back(planes[plane][static_cast<size_t>(y) * strides[plane] + x]);
                    }
                }
            }
        }
        return out;
    }
};

// A session of type S (a codec session class), bound by init on the stand-ins.
template <class S>
class SessionFixture : public ::testing::Test {
protected:
    using Session = S;

    // Resets the stand-ins and binds a new session of the codec with c.
    void startSession(const GUID& codec, const HwVideoEncoderConfig& c) {
        ASSERT_TRUE(sim().ok()) << "the NVENC stand-in is not on the loader path";
        // Holding the CUDA stand-in loaded keeps its state reachable while the
        // session loads and frees it.
        ASSERT_TRUE(CudaSimControl::get().ok());
        CudaSimControl::get().reset();
        sim().reset();
        session.reset(new Session());
        session->m_encodeGuid = codec;
        ASSERT_TRUE(session->init());
        configure(c);
    }
    // Releases the session; then nothing of the stand-ins may be alive
    // (registered completion events included when `events`) and no violation
    // may have been recorded.
    void releaseAndCheck(bool events) {
        if (session) {
            session->releaseResources();
            checkReleased();
            session.reset();
        }
        HwSimCudaLive cudaLive{};
        CudaSimControl::get().live(&cudaLive);
        EXPECT_EQ(cudaLive.contexts, 0);
        const HwSimNvencLive live = sim().liveCounts();
        EXPECT_EQ(live.sessions, 0);
        EXPECT_EQ(live.inputBuffers, 0);
        EXPECT_EQ(live.bitstreamBuffers, 0);
        if (events) {
            EXPECT_EQ(live.registeredEvents, 0);
        }
        EXPECT_EQ(live.lockedInputs + live.lockedBitstreams, 0);
        char text[256] = "";
        sim().lastViolation(text, sizeof text);
        EXPECT_EQ(sim().violationCount(), 0) << text;
    }
    // What a codec's fixture checks of a released session before it goes.
    virtual void checkReleased() {}

    static NvencSimControl& sim() { return NvencSimControl::get(); }

    void configure(const HwVideoEncoderConfig& c) {
        config = c;
        session->setConfig(&config);
    }

    // The last initialisation the stand-in saw.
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

    std::unique_ptr<Session> session;
    HwVideoEncoderConfig config;
};

}  // namespace nvenctest
