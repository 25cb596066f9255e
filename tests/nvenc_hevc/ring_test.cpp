// HEVC submission and output: the ring, records and their decoding times,
// reference invalidation, reconfiguration, and shutdown when the driver
// misbehaves (each shutdown runs under a timeout guard).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hevc_fixture.h"
#include "platform/platform_testing.h"

namespace hevctest {
namespace {

// Runs a shutdown step that must end; a hang fails the test run at once.
void withinTimeout(const std::function<void()>& step) {
    auto done = std::async(std::launch::async, step);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "shutdown did not end within 20 s\n");
        std::abort();
    }
    done.get();
}

// On both paths: the blocking lock (Linux) and the completion events.
TEST_F(HevcTest, TheRingHoldsSevenPictures) {
    for (int async : {0, 1}) {
        SCOPED_TRACE(async ? "completion events" : "blocking lock");
        sim().setAsyncSupport(async);
        ASSERT_TRUE(session->restartEncode(true));
        ASSERT_EQ(session->m_asyncMode, async == 1);
        const int first = sim().pictureCount();
        sim().holdCompletions(1);
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(submit(i, 1000u * (async + 1) + 100u * i)) << i;
        EXPECT_FALSE(submit(7, 1000u * (async + 1) + 700));
        EXPECT_STREQ(session->getLastError(), "encode failed!");
        EXPECT_EQ(sim().pictureCount(), first + 7);
        // Nothing is finished, so nothing is handed out.
        HwEncodedOutputFrame record;
        EXPECT_FALSE(session->getEncodedFrame(&record));
        // Completing one picture frees exactly one slot.
        ASSERT_EQ(sim().releasePicture(first), 0);
        ASSERT_TRUE(eventually([&] { return outstanding() == 6; }));
        EXPECT_TRUE(submit(7, 1000u * (async + 1) + 700));
        EXPECT_FALSE(submit(8, 1000u * (async + 1) + 800));
        sim().releaseAll();
        sim().holdCompletions(0);
        const std::vector<HwEncodedOutputFrame> out = finishAll();
        ASSERT_EQ(out.size(), 8u);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i].frameIndex, i);
    }
}

// On both paths: a frame is copied into the input buffer freed last, so
// pictures finished one at a time all reuse one buffer; pictures in flight
// each read their own, and once they are finished the one freed last (the
// newest picture's) goes first.
TEST_F(HevcTest, FramesGoIntoTheInputBufferFreedLast) {
    for (int async : {0, 1}) {
        SCOPED_TRACE(async ? "completion events" : "blocking lock");
        const int first = restartOn(async == 1);
        auto inputOf = [&](int n) { return picture(first + n).params.inputBuffer; };
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(submit(i, 100u * (i + 1)));
            ASSERT_TRUE(waitIdle());
        }
        EXPECT_EQ(inputOf(1), inputOf(0));
        EXPECT_EQ(inputOf(2), inputOf(0));
        sim().holdCompletions(1);
        std::set<NV_ENC_INPUT_PTR> inFlight;
        for (int i = 3; i < 10; ++i) {
            ASSERT_TRUE(submit(i, 100u * (i + 1))) << i;
            inFlight.insert(inputOf(i));
        }
        EXPECT_EQ(inFlight.size(), 7u);
        EXPECT_EQ(inputOf(3), inputOf(0));
        sim().holdCompletions(0);
        sim().releaseAll();
        EXPECT_EQ(finishAll().size(), 10u);
        ASSERT_TRUE(submit(10, 1100));
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(inputOf(10), inputOf(9));
        EXPECT_EQ(drain().size(), 1u);
    }
}

TEST_F(HevcTest, RefusedFramesTakeNoSlot) {
    EXPECT_FALSE(submit(0, 100));
    EXPECT_STREQ(session->getLastError(), "encode buffer pool empty!");
    begin();
    RawPicture p = RawPicture::make(HW_FOURCC_I420, config.width, config.height, 0);
    HwRawFrame yv12 = p.frame(0, 100);
    yv12.fourcc = 0x32315659u;  // "YV12"
    EXPECT_FALSE(session->addRawFrame(&yv12, 0, nullptr, 0, 0));
    EXPECT_EQ(session->m_lastError, HW_NVENC_ENCODE_FAILED);
    EXPECT_FALSE(session->addRawFrame(nullptr, 0, nullptr, 0, 0));
    // A frame larger than the sets' buffers is refused before any copy.
    EXPECT_FALSE(submit(0, 100, 0, 0, 0, 0, config.width + 16, config.height));
    EXPECT_EQ(session->m_lastError, HW_NVENC_ENCODE_FAILED);
    EXPECT_EQ(sim().pictureCount(), 0);
    // A negative acknowledgement count with no list is not read.
    HwRawFrame good = p.frame(0, 100);
    EXPECT_TRUE(session->addRawFrame(&good, -1, nullptr, 0, 0));
    EXPECT_EQ(sim().pictureCount(), 1);
    EXPECT_EQ(finishAll().size(), 1u);
}

TEST_F(HevcTest, RecordsCarryTheDriversAnswerAndTheHostsData) {
    begin();
    // Picture types the driver may answer, in submission order.
    const int32_t answers[] = {NV_ENC_PIC_TYPE_IDR, NV_ENC_PIC_TYPE_P, NV_ENC_PIC_TYPE_B,
                               NV_ENC_PIC_TYPE_NONREF_P, NV_ENC_PIC_TYPE_INTRA_REFRESH, NV_ENC_PIC_TYPE_I};
    const int32_t expected[] = {HW_FRAME_IDR, HW_FRAME_P, HW_FRAME_B, HW_FRAME_P, HW_FRAME_UNKNOWN, HW_FRAME_IDR};
    for (int i = 1; i < 6; ++i) sim().setPictureAnswer(i, answers[i], 20 + i, -1);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(submit(i, 1000 + 33u * i, 0, 0xABC0u + i));
    std::vector<std::vector<uint8_t>> units;
    const std::vector<HwEncodedOutputFrame> out = finishAll(&units);
    ASSERT_EQ(out.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i].frameType, expected[i]) << i;
        EXPECT_EQ(out[i].frameIndex, i);
        EXPECT_EQ(out[i].pts, 1000 + 33u * i);
        EXPECT_EQ(out[i].userData, 0xABC0u + i);
        EXPECT_EQ(out[i].nalRefIdc, 0);
        EXPECT_EQ(out[i].avgQp, i == 0 ? 28 : 20 + i);
        // Start codes as the driver wrote them.
        ASSERT_GE(units[i].size(), 5u);
        EXPECT_EQ(units[i][3], 1);
    }
    EXPECT_EQ(out[0].nalType, 0x40);  // an IDR access unit begins with its VPS
    EXPECT_EQ(out[1].nalType, 0x02);  // TRAIL_R
    unsigned char area[1024];
    EXPECT_EQ(session->getVps(area), 24u + 4u);
    EXPECT_EQ(area[4], 0x40);
    EXPECT_EQ(session->getSps(area), 24u + 4u);
    EXPECT_EQ(session->getPps(area), 12u + 4u);
    EXPECT_TRUE(session->m_timestamps.empty());
}

TEST_F(HevcTest, EndOfStreamHandsOnEveryPicture) {
    begin();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(submit(i, 100u * (i + 1)));
    // End of stream and forced IDR together: only the end-of-stream flag.
    ASSERT_TRUE(submit(5, 600, HW_FRAME_FLAG_END_OF_STREAM | HW_FRAME_FLAG_FORCE_IDR));
    EXPECT_EQ(picture(5).params.encodePicFlags, static_cast<uint32_t>(NV_ENC_PIC_FLAG_EOS));
    EXPECT_EQ(picture(4).params.encodePicFlags, 0u);
    EXPECT_EQ(picture(0).params.inputPitch, 320u);
    // Everything is out without waiting or another addRawFrame.
    EXPECT_EQ(drain().size(), 6u);
    ASSERT_TRUE(submit(6, 700, HW_FRAME_FLAG_FORCE_IDR));
    EXPECT_EQ(picture(6).params.encodePicFlags, static_cast<uint32_t>(NV_ENC_PIC_FLAG_FORCEIDR));
}

TEST_F(HevcTest, DecodingTimes) {
    HwVideoEncoderConfig c = makeConfig();
    c.frameRate = 25;
    configure(c);
    begin();
    session->m_lastDts = 900;
    // Each picture is finished before the next is submitted, so the front
    // entry is the picture's own.
    ASSERT_TRUE(submit(0, 1000));
    std::vector<HwEncodedOutputFrame> out = finishAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dts, 960u);
    ASSERT_TRUE(submit(1, 1040));
    out = finishAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dts, 1000u);

    // Repeated and decreasing host timestamps go to the driver rising.
    struct Row {
        uint32_t lastPts, host, submitted;
    };
    const Row rows[] = {{1040, 1040, 1041}, {1041, 500, 1042}, {0xFFFFFFFFu, 5, 0}, {0, 10, 10}};
    int n = 2;
    for (const Row& row : rows) {
        session->m_lastPts = row.lastPts;
        ASSERT_TRUE(submit(n, row.host));
        EXPECT_EQ(picture(n).params.inputTimeStamp, row.submitted) << row.host;
        EXPECT_EQ(session->m_lastPts, row.submitted);
        ++n;
    }
    for (const HwEncodedOutputFrame& r : finishAll()) EXPECT_LE(r.dts, r.pts);
    EXPECT_TRUE(session->m_timestamps.empty());

    // After a new frame rate the step is the new one (10 fps: 100 ms).
    ASSERT_TRUE(session->reconfigure(320, 240, 1000, 10));
    session->m_lastDts = 0;
    ASSERT_TRUE(submit(n, 5000));
    const std::vector<HwEncodedOutputFrame> after = finishAll();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].dts, 4900u);
}

TEST_F(HevcTest, ZeroFrameRateGivesStepZero) {
    begin();
    session->m_initParams.frameRateNum = 0;  // set after initialisation: the driver refuses 0
    ASSERT_TRUE(submit(0, 1000));
    const std::vector<HwEncodedOutputFrame> out = finishAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dts, 1000u);
}

// Frames of the reference-invalidation rule with a constant base: anchors
// every d + 1 frames, the others invalidated as soon as they are finished.
std::vector<uint64_t> invalidated() {
    std::vector<uint64_t> out;
    for (int i = 0; i < NvencSimControl::get().invalidateCount(); ++i) {
        HwSimNvencInvalidateRecord r{};
        NvencSimControl::get().invalidateRecord(i, &r);
        out.push_back(r.timestamp);
    }
    return out;
}

TEST_F(HevcTest, InvalidationFollowsTheLossClass) {
    begin();  // maxRefFrames 4
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(submit(i, 100u * (i + 1), 0, 0, 3, 0));
        ASSERT_TRUE(waitIdle());
    }
    EXPECT_EQ(invalidated(), (std::vector<uint64_t>{200, 300, 500, 600, 800, 900}));

    struct Row {
        int lossClass, maxRefFrames, distance;
    };
    const Row rows[] = {{3, 4, 2}, {1, 16, 8}, {0, 16, 8}, {2, 16, 4}, {-1, 8, 1}, {4, 8, 1}, {0, 0, 1}, {3, 1, 1}};
    for (const Row& row : rows) {
        HwVideoEncoderConfig c = makeConfig();
        c.maxRefFrames = row.maxRefFrames;
        configure(c);
        ASSERT_TRUE(session->restartEncode(true));
        ASSERT_TRUE(submit(0, 10000, 0, 0, row.lossClass, 0));
        EXPECT_EQ(session->m_refDistance, row.distance) << row.lossClass << "/" << row.maxRefFrames;
        EXPECT_EQ(session->m_sharedRefDistance.load(), row.distance);
    }
}

TEST_F(HevcTest, ForcedIdrAndALoweredBaseResetTheAnchor) {
    begin();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(submit(i, 100u * (i + 1), 0, 0, 0, 0));
        ASSERT_TRUE(waitIdle());
    }
    EXPECT_EQ(session->m_sharedRefAnchor.load(), 0);
    ASSERT_TRUE(submit(4, 500, HW_FRAME_FLAG_FORCE_IDR, 0, 0, 0));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(session->m_sharedRefAnchor.load(), 4);
    const size_t before = invalidated().size();
    // A base raised above the anchor moves it at submission; five frames
    // past it the picture becomes the next anchor (frame 5 + base 10).
    ASSERT_TRUE(submit(5, 600, 0, 0, 0, 10));
    EXPECT_EQ(session->m_refAnchor, 10);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(session->m_sharedRefAnchor.load(), 15);
    // Lowered far below the anchor, the distance wraps: a new anchor, no
    // invalidation.
    ASSERT_TRUE(submit(6, 700, 0, 0, 0, -1000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(session->m_sharedRefAnchor.load(), 6 - 1000);
    EXPECT_EQ(invalidated().size(), before);
    EXPECT_EQ(before, 3u);  // frames 1 to 3
    EXPECT_EQ(drain().size(), 7u);
}

TEST_F(HevcTest, AFailedInvalidationIsPrintedAndTheRecordKept) {
    begin();
    sim().failCall("nvEncInvalidateRefFrames", 0, NV_ENC_ERR_GENERIC);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(submit(i, 100u * (i + 1), 0, 0, 0, 0));
    ASSERT_TRUE(waitIdle());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "nvEncInvalidateRefFrames failed!\nnvEncInvalidateRefFrames failed!\n");
    EXPECT_EQ(drain().size(), 3u);
}

TEST_F(HevcTest, ARefusedSubmissionGivesItsSlotBack) {
    begin();
    sim().holdCompletions(1);
    sim().failCall("nvEncEncodePicture", 2, NV_ENC_ERR_GENERIC);
    ASSERT_TRUE(submit(0, 100, 0, 10));
    EXPECT_FALSE(submit(1, 200, 0, 11));
    EXPECT_EQ(session->m_lastError, HW_NVENC_ENCODE_FAILED);
    EXPECT_EQ(session->m_lastPts, 100u);
    // All seven slots but the one in use are still free.
    for (int i = 2; i < 8; ++i) ASSERT_TRUE(submit(i, 100u * (i + 1), 0, 10u + i)) << i;
    // The refused frame's input buffer (the ring's second; frame 0 has the
    // first) went back on top: the next frame took it.
    ASSERT_EQ(sim().pictureCount(), 7);
    EXPECT_EQ(picture(0).params.inputBuffer, session->m_inputBuffers[0]);
    EXPECT_EQ(picture(1).params.inputBuffer, session->m_inputBuffers[1]);
    EXPECT_FALSE(submit(8, 900));
    sim().releaseAll();
    sim().holdCompletions(0);
    const std::vector<HwEncodedOutputFrame> out = finishAll();
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[1].userData, 12u);
    EXPECT_TRUE(session->m_timestamps.empty());
    withinTimeout([&] { session->releaseResources(); });
}

TEST_F(HevcTest, ALostPictureTakesItsTimestampEntry) {
    begin();
    sim().failCall("nvEncLockBitstream", 2, NV_ENC_ERR_GENERIC);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(submit(i, 1000u + 33u * i, 0, 50u + i));
    const std::vector<HwEncodedOutputFrame> out = finishAll();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].userData, 52u);
    EXPECT_EQ(out[2].userData, 53u);
    // The dts of the pictures after the loss come from their own entries.
    EXPECT_EQ(out[1].dts, 1066u - 33u);
    EXPECT_TRUE(session->m_timestamps.empty());
    withinTimeout([&] { session->releaseResources(); });
}

TEST_F(HevcTest, ParameterSetsComeFromTheFirstAccessUnitThatCarriesThem) {
    begin();
    sim().failCall("nvEncLockBitstream", 1, NV_ENC_ERR_GENERIC);  // the first IDR is lost
    ASSERT_TRUE(submit(0, 100));
    ASSERT_TRUE(submit(1, 200));
    ASSERT_TRUE(waitIdle());
    unsigned char area[1024];
    EXPECT_EQ(session->getVps(area), 0u);
    ASSERT_TRUE(submit(2, 300, HW_FRAME_FLAG_FORCE_IDR));
    EXPECT_EQ(finishAll().size(), 2u);
    EXPECT_EQ(session->getVps(area), 28u);
    EXPECT_EQ(session->getPps(area), 16u);
}

TEST_F(HevcTest, AnEmptyPoolDropsPicturesCleanly) {
    begin();
    std::vector<HwEncodedOutputFrame> kept;
    platform::testing::setAllocationHook([](size_t, uint64_t) { return false; });
    // The pool's own buffers go first; after them no buffer can be had.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(submit(i, 100u * (i + 1)));
        ASSERT_TRUE(waitIdle());
        HwEncodedOutputFrame record;
        while (session->getEncodedFrame(&record)) kept.push_back(record);
    }
    platform::testing::setAllocationHook(nullptr);
    EXPECT_EQ(kept.size(), static_cast<size_t>(HwOutputBufferPool::kInitialCount));
    EXPECT_TRUE(session->m_timestamps.empty());
    for (const HwEncodedOutputFrame& r : kept) session->releaseOutputBuffer(&r);
    withinTimeout([&] { session->releaseResources(); });
}

TEST_F(HevcTest, AnEventThatNeverFiresDoesNotHangShutdown) {
    sim().setAsyncSupport(1);
    begin();
    platform::testing::CapturedLog log;
    platform::testing::FakeClock clock;
    sim().holdCompletions(1);
    ASSERT_TRUE(submit(0, 100));
    ASSERT_TRUE(submit(1, 200));
    withinTimeout([&] { session->releaseResources(); });
    EXPECT_FALSE(session->m_outputThread.joinable());
    // The host's bound or the thread's ran out first; either way it is said.
    EXPECT_TRUE(log.contains("still unfinished") || log.contains("no completion")) << log.text();
}

TEST_F(HevcTest, ReconfigureKeepsTheRingOrReplacesItWhole) {
    begin();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(submit(i, 100u * (i + 1), 0, 70u + i));
    // Same size: the ring and the thread stay; the bit rate is computed in
    // 64 bits and capped at the field's maximum.
    const NV_ENC_INPUT_PTR firstInput = session->m_inputBuffers[0];
    ASSERT_TRUE(session->reconfigure(320, 240, 5000000, 25));
    EXPECT_EQ(session->m_inputBuffers[0], firstInput);
    HwSimNvencInitRecord r{};
    ASSERT_EQ(sim().reconfigureRecord(0, &r), 0);
    EXPECT_EQ(r.config.rcParams.averageBitRate, 0xFFFFFFFFu);
    EXPECT_EQ(r.params.frameRateNum, 25u);
    EXPECT_EQ(r.resetEncoder + r.forceIDR, 0);

    // A size the driver refuses leaves everything running, pictures included.
    sim().failCall("nvEncReconfigureEncoder", 1, NV_ENC_ERR_INVALID_PARAM);
    EXPECT_FALSE(session->reconfigure(160, 120, 500, 30));
    EXPECT_EQ(session->m_inputBuffers[0], firstInput);
    EXPECT_EQ(sim().liveCounts().inputBuffers, 8);
    EXPECT_TRUE(session->m_outputThread.joinable());
    ASSERT_TRUE(submit(3, 400, 0, 73));
    // Larger than the maximum encode size, or outside the caps: refused
    // before the driver is asked.
    const int asked = sim().reconfigureCount();
    EXPECT_FALSE(session->reconfigure(640, 480, 500, 30));
    EXPECT_FALSE(session->reconfigure(16, 16, 500, 30));
    EXPECT_FALSE(session->reconfigure(-320, 240, 500, 30));
    for (const int rate : {0, -1}) {  // bit rates and frame rates must be positive
        EXPECT_FALSE(session->reconfigure(320, 240, rate, 30));
        EXPECT_FALSE(session->reconfigure(320, 240, 500, rate));
    }
    EXPECT_EQ(sim().reconfigureCount(), asked);

    // An accepted size change: pictures in flight are handed on, new sets at
    // the new size, parameter sets captured again.
    ASSERT_TRUE(session->reconfigure(160, 120, 500, 30));
    std::vector<HwEncodedOutputFrame> out = drain();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3].userData, 73u);
    EXPECT_NE(session->m_inputBuffers[0], firstInput);
    EXPECT_EQ(sim().liveCounts().inputBuffers, 8);
    EXPECT_FALSE(submit(4, 500));  // a 320x240 frame does not fit the new sets
    EXPECT_EQ(session->m_lastError, HW_NVENC_ENCODE_FAILED);
    ASSERT_TRUE(submit(4, 500, 0, 74, 0, 0, 160, 120));
    ASSERT_TRUE(submit(5, 600, HW_FRAME_FLAG_FORCE_IDR, 75, 0, 0, 160, 120));
    out = finishAll();
    ASSERT_EQ(out.size(), 2u);
    char sps[1024] = {0};
    const uint32_t size = session->getSps(reinterpret_cast<unsigned char*>(sps));
    ASSERT_GT(size, 0u);
    EXPECT_NE(std::string(sps + 6, size - 6).find("w=160 h=120"), std::string::npos);
}

// A test clock that catches the host's waits inside addRawFrame: the first
// time a thread other than the session's output thread waits, `onHostWait`
// runs (it lets the driver finish). The clock stands still where it was
// (waits begun before it keep their start), so no bound runs out: the caller
// guards against a hang.
class HostWaitClock {
public:
    HostWaitClock(std::thread::id outputThread, std::function<void()> onHostWait)
        : m_output(outputThread), m_onHostWait(std::move(onHostWait)) {
        platform::testing::ClockHooks hooks;
        const uint32_t now = platform::timeGetTime();
        hooks.now = [now] { return now; };
        hooks.sleep = [this](uint32_t) {
            if (std::this_thread::get_id() != m_output && !m_waited.exchange(true)) m_onHostWait();
            std::this_thread::yield();
        };
        platform::testing::setClock(std::move(hooks));
    }
    ~HostWaitClock() { platform::testing::clearClock(); }
    bool hostWaited() const { return m_waited; }

private:
    const std::thread::id m_output;
    std::function<void()> m_onHostWait;
    std::atomic<bool> m_waited{false};
};

// On both paths: an end-of-stream frame refused because the ring is full
// still hands on the seven pictures already accepted, with the error code
// of the refusal.
TEST_F(HevcTest, ARefusedEndOfStreamFrameStillHandsOnTheAcceptedPictures) {
    for (int async : {0, 1}) {
        SCOPED_TRACE(async ? "completion events" : "blocking lock");
        const int first = restartOn(async == 1);
        sim().holdCompletions(1);
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(submit(i, 1000u + 100u * i, 0, 40u + i)) << i;
        {
            HostWaitClock clock(session->m_outputThread.get_id(), [] {
                NvencSimControl::get().holdCompletions(0);
                NvencSimControl::get().releaseAll();
            });
            bool added = true;
            withinTimeout([&] { added = submit(7, 1700, HW_FRAME_FLAG_END_OF_STREAM); });
            EXPECT_FALSE(added);
            EXPECT_TRUE(clock.hostWaited());
        }
        EXPECT_STREQ(session->getLastError(), "encode failed!");
        EXPECT_EQ(sim().pictureCount(), first + 7);
        const std::vector<HwEncodedOutputFrame> out = drain();
        ASSERT_EQ(out.size(), 7u);
        for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i].userData, 40u + i);
    }
}

// On both paths: the driver finishes a picture only after the output thread
// gave it up. Its set, and the input buffer the picture was read from, are
// not used again until the driver is done with it (the stand-in refuses a
// buffer of a picture in flight); the spare set takes its place, so later
// frames are all taken. With the spare itself still held, the slot's frame
// is refused until the driver frees one of them.
TEST_F(HevcTest, APictureGivenUpCostsOnlyItself) {
    for (int async : {0, 1}) {
        SCOPED_TRACE(async ? "completion events" : "blocking lock");
        const int first = restartOn(async == 1);
        // Pictures 0 and 1 are given up (on the test clock) and stay with
        // the driver.
        sim().holdCompletions(1);
        {
            platform::testing::FakeClock clock;
            ASSERT_TRUE(submit(0, 1000, 0, 500));
            ASSERT_TRUE(waitIdle());
            ASSERT_TRUE(submit(1, 1100, 0, 501));
            ASSERT_TRUE(waitIdle());
        }
        sim().holdCompletions(0);
        int taken = 0;
        int frame = 2;
        // Slots 2 to 6 and slot 0 (with the spare set) take frames; slot 1
        // still has its set with the driver.
        for (; frame < 8; ++frame) {
            ASSERT_TRUE(submit(frame, 1000u + 100u * frame, 0, 500u + frame)) << frame;
            ASSERT_TRUE(waitIdle());
            taken += static_cast<int>(drain().size());
        }
        EXPECT_FALSE(submit(frame, 1000u + 100u * frame));
        EXPECT_STREQ(session->getLastError(), "encode failed!");
        // The late completions free both sets.
        EXPECT_EQ(sim().releasePicture(first), 0);
        EXPECT_EQ(sim().releasePicture(first + 1), 0);
        for (; frame < 30; ++frame) {
            ASSERT_TRUE(submit(frame, 1000u + 100u * frame, 0, 500u + frame)) << frame;
            ASSERT_TRUE(waitIdle());
            taken += static_cast<int>(drain().size());
        }
        EXPECT_EQ(taken, 28);
        // The input buffers of both given-up pictures came back with their
        // sets: seven pictures fit in flight again.
        sim().holdCompletions(1);
        for (int i = 0; i < 7; ++i, ++frame) ASSERT_TRUE(submit(frame, 1000u + 100u * frame)) << frame;
        EXPECT_FALSE(submit(frame, 1000u + 100u * frame));
        sim().holdCompletions(0);
        sim().releaseAll();
        EXPECT_EQ(finishAll().size(), 7u);
        EXPECT_EQ(sim().violationCount(), 0);
    }
}

// The blocking driver: a picture that never finishes no longer blocks the
// output thread, so shutdown ends within its bounds as with completion
// events (AnEventThatNeverFiresDoesNotHangShutdown).
TEST_F(HevcTest, ALockThatNeverReturnsDoesNotHangShutdown) {
    sim().setAsyncSupport(0);  // the Windows build's stand-in starts as the Windows driver
    begin();
    ASSERT_FALSE(session->m_asyncMode);
    platform::testing::CapturedLog log;
    platform::testing::FakeClock clock;
    sim().holdCompletions(1);
    ASSERT_TRUE(submit(0, 100));
    ASSERT_TRUE(submit(1, 200));
    const uint32_t start = clock.now();
    withinTimeout([&] { session->releaseResources(); });
    EXPECT_FALSE(session->m_outputThread.joinable());
    // Within the host's drain bound and the thread's bound per picture.
    EXPECT_LE(clock.now() - start, Session::kDrainBoundMs + 2 * Session::kCompletionBoundMs + 1000);
    // The host's bound or the thread's ran out first; either way it is said.
    EXPECT_TRUE(log.contains("still unfinished") || log.contains("no completion")) << log.text();
}

// After a size change the parameter sets of the old size are no longer
// handed out; the new ones come together from the first access unit of the
// new size.
TEST_F(HevcTest, ParameterSetsFollowASizeChange) {
    begin();
    ASSERT_TRUE(submit(0, 100));
    ASSERT_EQ(finishAll().size(), 1u);
    unsigned char vps[1024], sps[1024], pps[128];
    ASSERT_GT(session->getVps(vps), 0u);
    ASSERT_GT(session->getSps(sps), 0u);
    ASSERT_GT(session->getPps(pps), 0u);
    ASSERT_TRUE(session->reconfigure(160, 120, 500, 30));
    EXPECT_EQ(session->getVps(vps), 0u);
    EXPECT_EQ(session->getSps(sps), 0u);
    EXPECT_EQ(session->getPps(pps), 0u);
    ASSERT_TRUE(submit(1, 200, 0, 0, 0, 0, 160, 120));
    ASSERT_EQ(finishAll().size(), 1u);
    const uint32_t vpsSize = session->getVps(vps);
    const uint32_t spsSize = session->getSps(sps);
    ASSERT_GT(vpsSize, 6u);
    ASSERT_GT(spsSize, 6u);
    EXPECT_GT(session->getPps(pps), 0u);
    EXPECT_NE(std::string(reinterpret_cast<char*>(vps) + 6, vpsSize - 6).find("w=160 h=120"), std::string::npos);
    EXPECT_NE(std::string(reinterpret_cast<char*>(sps) + 6, spsSize - 6).find("w=160 h=120"), std::string::npos);
}

// Every teardown of buffers after pictures flushes the encoder first (with
// the ring's flush event on the asynchronous path); a size change hands on
// the pictures it finished; a change of rate alone rebuilds nothing and
// sends no flush.
TEST_F(HevcTest, TheEncoderIsFlushedBeforeItsBuffersGo) {
    struct Row {
        const char* name;
        std::function<bool(Session&)> teardown;
        int flushes;
    };
    const Row rows[] = {
        {"restart", [](Session& s) { return s.restartEncode(true); }, 1},
        {"size change", [](Session& s) { return s.reconfigure(160, 120, 500, 30); }, 1},
        {"rate change", [](Session& s) { return s.reconfigure(320, 240, 500, 25); }, 0},
        {"end", [](Session& s) { return s.releaseResources(); }, 1},
    };
    for (int async : {0, 1}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (async ? ", completion events" : ", blocking lock"));
            sim().setAsyncSupport(async);
            if (!session->m_nvencApi) {
                ASSERT_TRUE(session->init());
            }
            ASSERT_TRUE(session->restartEncode(true));
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(submit(i, 100u * (i + 1), 0, 60u + i));
            const int before = sim().flushCount();
            ASSERT_TRUE(row.teardown(*session));
            EXPECT_EQ(sim().flushCount() - before, row.flushes);
            if (row.flushes) {
                HwSimNvencFlushRecord flush{};
                ASSERT_EQ(sim().flushRecord(before, &flush), 0);
                EXPECT_EQ(flush.status, NV_ENC_SUCCESS);
                EXPECT_EQ(flush.params.inputBuffer, nullptr);
                EXPECT_EQ(flush.params.encodePicFlags, static_cast<uint32_t>(NV_ENC_PIC_FLAG_EOS));
                EXPECT_EQ(flush.params.completionEvent != nullptr, async == 1);
            }
            if (std::string(row.name) == "size change") {
                EXPECT_EQ(drain().size(), 3u);
            }
            drain();
            char text[256] = "";
            sim().lastViolation(text, sizeof text);
            EXPECT_EQ(sim().violationCount(), 0) << text;
        }
    }
}

}  // namespace
}  // namespace hevctest
