// Several NVIDIA encoders, H.264 and HEVC, each driven by a thread of its own
// at the same time through the exported interface and the stand-ins, as a
// server with one encoder per stream runs them: every session gets back its
// own pictures (its frame numbers, its host data, its picture content and
// size), the stand-in's records of each session hold only that session's
// pictures, made on that session's threads in the order it made them, and no
// violation is recorded. Run in the synthetic and the real-codec mode of the
// stand-in (the latter where it has libavcodec), and under ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cuda/cuda_sim_control.h"
#include "hwvideo/hwvideo.h"
#include "nvenc/nvenc_sim_control.h"
#include "nvenc_fixture.h"

#if !defined(_WIN32)
extern "C" {
#include <libavutil/log.h>
}
#include "../nvenc_h264/av_decode.h"
#endif

namespace nvenctest {
namespace {

NvencSimControl& nv() { return NvencSimControl::get(); }

constexpr int kSessions = 6;

// One session's part: what it encodes and what it got back.
struct Stream {
    int index = 0;
    int type = HW_NVIDIA_H264;
    int width = 0;
    int height = 0;
    int frames = 0;
    int firstFrame = 0;                 // frame numbers of this session: firstFrame + k
    std::vector<RawPicture> pictures;
    std::vector<uint32_t> checksums;    // of each picture as the driver's NV12
    uint64_t thread = 0;                // the host thread, as the stand-in records it
    std::vector<HwEncodedOutputFrame> records;
    std::vector<std::vector<uint8_t>> units;
    std::string failure;

    uint64_t userData(int k) const { return (static_cast<uint64_t>(index + 1) << 32) | static_cast<uint64_t>(k); }
    bool owns(uint32_t frameIdx) const {
        return frameIdx >= static_cast<uint32_t>(firstFrame) && frameIdx < static_cast<uint32_t>(firstFrame + frames);
    }
};

// The checksum the stand-in computes over an input buffer, for an I420
// picture converted as the encoder converts it.
uint32_t nv12Checksum(const RawPicture& p) {
    std::vector<uint8_t> luma(static_cast<size_t>(p.width) * p.height);
    std::vector<uint8_t> chroma(static_cast<size_t>(p.width) * (p.height / 2));
    for (int y = 0; y < p.height; ++y)
        std::memcpy(&luma[static_cast<size_t>(y) * p.width], &p.planes[0][static_cast<size_t>(y) * p.strides[0]],
                    static_cast<size_t>(p.width));
    for (int y = 0; y < p.height / 2; ++y)
        for (int x = 0; x < p.width / 2; ++x) {
            chroma[static_cast<size_t>(y) * p.width + 2 * x] = p.planes[1][static_cast<size_t>(y) * p.strides[1] + x];
            chroma[static_cast<size_t>(y) * p.width + 2 * x + 1] = p.planes[2][static_cast<size_t>(y) * p.strides[2] + x];
        }
    return nv().checksum(luma.data(), static_cast<uint32_t>(p.width), chroma.data(), static_cast<uint32_t>(p.width),
                         static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.height));
}

// One session on the calling thread: begin, every frame (the last one ends
// the stream, so the HEVC encoder hands on its last pictures), end.
void runStream(Stream* s) {
    s->thread = nv().threadId();
    HwVideoEncoder* encoder = nullptr;
    if (HwCreateVideoEncoder(s->type, &encoder) != HW_RET_OK) {
        s->failure = "HwCreateVideoEncoder failed";
        return;
    }
    HwVideoEncoderConfig config = makeConfig(s->width, s->height);
    config.maxRefFrames = 2;
    encoder->setConfig(&config);
    if (!encoder->beginEncode(true)) {
        s->failure = std::string("beginEncode failed: ") + encoder->getLastError();
        HwReleaseVideoEncoder(encoder);
        return;
    }
    auto take = [&] {
        HwEncodedOutputFrame out;
        while (encoder->getEncodedFrame(&out)) {
            s->records.push_back(out);
            s->units.emplace_back(out.data, out.data + out.size);
            encoder->releaseOutputBuffer(&out);
        }
    };
    for (int k = 0; k < s->frames && s->failure.empty(); ++k) {
        const uint32_t flags = k + 1 == s->frames ? HW_FRAME_FLAG_END_OF_STREAM : 0;
        HwRawFrame frame = s->pictures[static_cast<size_t>(k)].frame(s->firstFrame + k, static_cast<uint32_t>(k) * 33u,
                                                                     flags, s->userData(k));
        if (!offerUntilAdded([&] { return encoder->addRawFrame(&frame, 0, nullptr, 0, 0); }, take))
            s->failure = "frame " + std::to_string(k) + " refused";
    }
    take();
    encoder->endEncode();
    HwReleaseVideoEncoder(encoder);
}

// The text of the synthetic slice: "f=<frameIdx> t=<timestamp> c=<checksum>".
bool sliceFields(const std::vector<uint8_t>& unit, unsigned* frameIdx, unsigned* checksum) {
    const std::string text(unit.begin(), unit.end());
    const size_t f = text.find("f=");
    if (f == std::string::npos) return false;
    unsigned timestamp = 0;
    return std::sscanf(text.c_str() + f, "f=%u t=%u c=%8x", frameIdx, &timestamp, checksum) == 3;
}

class ConcurrentSessionsTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_TRUE(nv().ok());
        ASSERT_TRUE(CudaSimControl::get().ok());
        CudaSimControl::get().reset();
        nv().reset();
        nv().setMode(GetParam());
#if !defined(_WIN32)
        av_log_set_level(AV_LOG_ERROR);
#endif
    }
    void TearDown() override { nv().reset(); }

    bool real() const { return GetParam() == kHwSimNvencReal; }
};

TEST_P(ConcurrentSessionsTest, EachSessionGetsItsOwnPicturesAndRecords) {
#if defined(_WIN32)
    if (real()) GTEST_SKIP() << "the Windows stand-in has no libavcodec";
#endif
    std::vector<Stream> streams(kSessions);
    for (int i = 0; i < kSessions; ++i) {
        Stream& s = streams[static_cast<size_t>(i)];
        s.index = i;
        s.type = i % 2 ? HW_NVIDIA_HEVC : HW_NVIDIA_H264;
        // Sizes of their own (whole 16-pixel blocks for the real encoders).
        s.width = 160 + 16 * i;
        s.height = 96 + 16 * i;
        s.frames = real() ? 6 : 20;
        s.firstFrame = 1000 * (i + 1);
        for (int k = 0; k < s.frames; ++k) {
            s.pictures.push_back(RawPicture::make(HW_FOURCC_I420, s.width, s.height, 7 * i + k));
            s.checksums.push_back(nv12Checksum(s.pictures.back()));
        }
    }
    {
        std::vector<std::thread> threads;
        for (Stream& s : streams) threads.emplace_back(runStream, &s);
        for (std::thread& t : threads) t.join();
    }

    char text[256] = "";
    nv().lastViolation(text, sizeof text);
    EXPECT_EQ(nv().violationCount(), 0) << text;
    const HwSimNvencLive live = nv().liveCounts();
    EXPECT_EQ(live.sessions + live.inputBuffers + live.bitstreamBuffers, 0);

    // What each session got back.
    for (const Stream& s : streams) {
        SCOPED_TRACE("session " + std::to_string(s.index));
        ASSERT_EQ(s.failure, "");
        ASSERT_EQ(static_cast<int>(s.records.size()), s.frames);
        for (int k = 0; k < s.frames; ++k) {
            const HwEncodedOutputFrame& r = s.records[static_cast<size_t>(k)];
            EXPECT_EQ(r.frameIndex, s.firstFrame + k) << k;
            EXPECT_EQ(r.userData, s.userData(k)) << k;
            if (!real()) {
                unsigned frameIdx = 0, checksum = 0;
                ASSERT_TRUE(sliceFields(s.units[static_cast<size_t>(k)], &frameIdx, &checksum)) << k;
                EXPECT_EQ(frameIdx, static_cast<unsigned>(s.firstFrame + k)) << k;
                EXPECT_EQ(checksum, s.checksums[static_cast<size_t>(k)]) << k;
            }
        }
#if !defined(_WIN32)
        if (real()) {
            // The stream decodes to this session's pictures, at its size.
            h264test::ReferenceDecoder decoder(s.type == HW_NVIDIA_HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
            ASSERT_TRUE(decoder.ok());
            for (const std::vector<uint8_t>& unit : s.units) decoder.send(unit);
            decoder.flush();
            ASSERT_EQ(static_cast<int>(decoder.pictures().size()), s.frames);
            for (int k = 0; k < s.frames; ++k) {
                const h264test::DecodedPicture& picture = decoder.pictures()[static_cast<size_t>(k)];
                EXPECT_EQ(picture.width, s.width);
                EXPECT_EQ(picture.height, s.height);
                EXPECT_GT(h264test::psnr(picture.i420, s.pictures[static_cast<size_t>(k)].i420()), 25.0) << k;
            }
        }
#endif
    }

    // The stand-in's records: every call on an encoder handle belongs to one
    // session; its pictures are that session's, submitted on its host thread
    // in its order, with its content; its locks read that session's pictures.
    ASSERT_LE(nv().callLogSize(), 4096) << "the call log kept every call";
    std::map<void*, int> sessionOf;          // encoder handle -> stream index
    std::map<void*, uint32_t> lastPicture;   // encoder handle -> last frame index submitted
    std::map<int, std::set<uint64_t>> lockThreads;
    int pictures = 0, locks = 0;
    for (int i = 0; i < nv().callLogSize(); ++i) {
        HwSimNvencCall call{};
        ASSERT_EQ(nv().call(i, &call), 0);
        // A flush (no input buffer) keeps a flush record instead.
        if (std::strcmp(call.entry, "nvEncEncodePicture") == 0 && call.handle && call.recordIndex >= 0) {
            HwSimNvencPictureRecord rec{};
            ASSERT_EQ(nv().pictureRecord(call.recordIndex, &rec), 0);
            const uint32_t frameIdx = rec.params.frameIdx;
            const int owner = static_cast<int>(frameIdx / 1000) - 1;
            ASSERT_TRUE(owner >= 0 && owner < kSessions && streams[static_cast<size_t>(owner)].owns(frameIdx)) << frameIdx;
            const Stream& s = streams[static_cast<size_t>(owner)];
            auto known = sessionOf.emplace(call.encoder, owner);
            EXPECT_EQ(known.first->second, owner) << "a session's handle carried another session's picture";
            EXPECT_EQ(rec.thread, s.thread) << frameIdx;
            EXPECT_EQ(rec.checksum, s.checksums[frameIdx - static_cast<uint32_t>(s.firstFrame)]) << frameIdx;
            auto last = lastPicture.find(call.encoder);
            if (last != lastPicture.end()) {
                EXPECT_GT(frameIdx, last->second) << "pictures of a session out of order";
            }
            lastPicture[call.encoder] = frameIdx;
            ++pictures;
        }
    }
    for (int i = 0; i < nv().callLogSize(); ++i) {
        HwSimNvencCall call{};
        ASSERT_EQ(nv().call(i, &call), 0);
        if (std::strcmp(call.entry, "nvEncLockBitstream") != 0 || call.recordIndex < 0) continue;
        HwSimNvencLockRecord rec{};
        ASSERT_EQ(nv().lockRecord(call.recordIndex, &rec), 0);
        auto owner = sessionOf.find(call.encoder);
        ASSERT_NE(owner, sessionOf.end());
        const Stream& s = streams[static_cast<size_t>(owner->second)];
        EXPECT_TRUE(s.owns(rec.params.frameIdx)) << rec.params.frameIdx;
        lockThreads[owner->second].insert(rec.thread);
        ++locks;
    }
    int expected = 0;
    for (const Stream& s : streams) expected += s.frames;
    EXPECT_EQ(pictures, expected);
    EXPECT_EQ(locks, expected);
    // H.264 reads its pictures on the host thread, HEVC on its output thread:
    // one thread per session either way (the ids of threads that have ended
    // may come back for later ones, so they are not compared across
    // sessions).
    for (const Stream& s : streams) {
        const std::set<uint64_t>& threads = lockThreads[s.index];
        ASSERT_EQ(threads.size(), 1u) << s.index;
        if (s.type == HW_NVIDIA_H264) {
            EXPECT_EQ(*threads.begin(), s.thread) << s.index;
        } else {
            EXPECT_NE(*threads.begin(), s.thread) << s.index;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrentSessionsTest, ::testing::Values(kHwSimNvencSynthetic, kHwSimNvencReal),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == kHwSimNvencReal ? "Real" : "Synthetic");
                         });

}  // namespace
}  // namespace nvenctest
