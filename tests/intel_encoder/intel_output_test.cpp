// getEncodedFrame (order, frame types, decode times), releaseOutputBuffer,
// endEncode and its drain.
#include "intel_test_support.h"

using namespace inteltest;
using mfxsim::Call;

namespace {

// It adds nothing to the base fixture but gives these tests a suite name of their own; sim(),
// m_log, start() and create() come from the base.
class IntelOutputTest : public IntelEncoderTest {};

// A plain TEST is enough here, because the mapping is a free function that needs neither an
// encoder nor the simulator.
TEST(IntelFrameType, Table) {
    struct Row {
        uint32_t mfx;
        int expected;
    };
    for (const Row& r : {Row{0xC1, HW_FRAME_IDR}, Row{0x81, HW_FRAME_IDR}, Row{0x41, HW_FRAME_I},
                         Row{0x01, HW_FRAME_I}, Row{0x42, HW_FRAME_P}, Row{0x02, HW_FRAME_P},
                         Row{0x44, HW_FRAME_P}, Row{0x04, HW_FRAME_B}, Row{0x08, HW_FRAME_B},
                         Row{0x102, HW_FRAME_UNKNOWN}, Row{0x4C1, HW_FRAME_UNKNOWN}, Row{0x00, HW_FRAME_UNKNOWN},
                         Row{0x03, HW_FRAME_UNKNOWN}, Row{0x10, HW_FRAME_UNKNOWN}}) {
        EXPECT_EQ(HwFrameTypeFromMfx(r.mfx), r.expected) << std::hex << r.mfx;
    }
}

TEST_F(IntelOutputTest, NothingWaitingLeavesTheRecordAlone) {
    Encoder e = start(HW_INTEL_H264, config(320, 240));
    ASSERT_TRUE(e);
    HwEncodedOutputFrame out;
    // A non-zero pattern in every byte, padding included, reveals any write, even one that only
    // clears a field. The second record gets the same pattern, so memcmp over the full size is a
    // fair comparison.
    std::memset(&out, 0x5A, sizeof(out));
    EXPECT_FALSE(e->getEncodedFrame(&out));
    HwEncodedOutputFrame same;
    std::memset(&same, 0x5A, sizeof(same));
    EXPECT_EQ(std::memcmp(&out, &same, sizeof(out)), 0);
}

TEST_F(IntelOutputTest, RecordsCarryTypeOrderQpAndTheAccessUnit) {
    sim().setReportedQp(31);
    Encoder e = start(HW_INTEL_HEVC, config(320, 240));
    ASSERT_TRUE(e);
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    for (int i = 0; i < 3; ++i) {
        pic.fill(i);
        // The timestamps are 1000, 1033 and 1066, distinct from the indices, so a record that
        // mixes up the two fields is noticed.
        HwRawFrame f = pic.frame(i, 0, 1000 + 33 * i);
        ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    }
    // This is the simulator's own list of what it encoded, in finishing order; what the host takes
    // is compared with it byte for byte.
    const auto outputs = sim().outputs();
    const auto taken = takeAll(e.get());
    ASSERT_EQ(taken.size(), 3u);
    ASSERT_EQ(outputs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(taken[i].bytes, outputs[i].bytes);
        EXPECT_EQ(taken[i].record.frameType, HwFrameTypeFromMfx(outputs[i].frameType));
        EXPECT_EQ(taken[i].record.frameIndex, static_cast<int>(i));
        EXPECT_EQ(taken[i].record.avgQp, 31);
        EXPECT_EQ(taken[i].record.pts, 1000u + 33 * i);
    }
    EXPECT_EQ(taken[0].record.frameType, HW_FRAME_IDR);
    EXPECT_EQ(taken[1].record.frameType, HW_FRAME_P);
}

TEST_F(IntelOutputTest, OutputsLeaveInTheOrderTheyFinished) {
    Encoder e = start(HW_INTEL_H264, config(320, 240));
    ASSERT_TRUE(e);
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    auto add = [&](int n) {
        HwRawFrame f = pic.frame(n, 0, 100 * n);
        ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    };
    add(0);  // A
    add(1);  // B
    add(2);  // C
    HwEncodedOutputFrame out;
    ASSERT_TRUE(e->getEncodedFrame(&out));
    EXPECT_EQ(out.frameIndex, 0);
    e->releaseOutputBuffer(&out);
    // Giving A back makes its task free, so D lands in a slot that comes before those of B and C.
    // An encoder that looked for outputs by slot position would return D first; the expected order
    // 1, 2, 3 requires the order of finishing.
    add(3);  // D, in the task that held A
    std::vector<int> order;
    for (const auto& t : takeAll(e.get())) order.push_back(t.record.frameIndex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The rows follow first pts + time elapsed since the first output - 200, held at zero. For 190 the
// first output gives -10, so 0, and 33 ms later 190 + 33 - 200 = 23. For 150 the later value is
// still -17 and stays 0. As the fields are unsigned, a subtraction without that limit would wrap
// to a huge decode time.
TEST_F(IntelOutputTest, DecodeTimesFollowTheClockAndNeverWrapBelowZero) {
    struct DtsCase {
        uint32_t firstPts;
        uint32_t firstDts, laterDts;  // the later output is taken 33 ms after the first
    };
    for (const DtsCase& c : {DtsCase{5000, 4800, 4833}, DtsCase{100, 0, 0}, DtsCase{150, 0, 0},
                             DtsCase{190, 0, 23}, DtsCase{200, 0, 33}}) {
        SCOPED_TRACE(c.firstPts);
        sim().reset();
        platform::testing::FakeClock clock(1000000);
        Encoder e = start(HW_INTEL_H264, config(320, 240));
        ASSERT_TRUE(e);
        HostPicture pic(HW_FOURCC_I420, 320, 240);
        for (int i = 0; i < 2; ++i) {
            // The second picture's pts lies 500 after the first, yet the expected decode time
            // moves by only 33: it follows the clock, not the timestamps.
            HwRawFrame f = pic.frame(i, 0, c.firstPts + 500 * i);
            ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
        }
        const uint32_t t0 = clock.now();
        HwEncodedOutputFrame out;
        ASSERT_TRUE(e->getEncodedFrame(&out));
        EXPECT_EQ(out.dts, c.firstDts);
        EXPECT_EQ(out.pts, c.firstPts);
        e->releaseOutputBuffer(&out);
        // Taking the first output may already have moved the clock, so only the rest of the 33 ms
        // is added. The first take must therefore use no more than 33 ms.
        clock.advance(33 - (clock.now() - t0));
        ASSERT_TRUE(e->getEncodedFrame(&out));
        EXPECT_EQ(out.dts, c.laterDts);
        EXPECT_EQ(out.pts, c.firstPts + 500);
        e->releaseOutputBuffer(&out);
    }
}

TEST_F(IntelOutputTest, AnAccessUnitBeyondItsBitstreamIsNeitherCopiedNorParsed) {
    struct Corruption {
        const char* name;
        bool pastEnd;  // offset at the end of the buffer, else a length beyond it
    };
    for (const Corruption& c : {Corruption{"offset", true}, Corruption{"length", false}}) {
        SCOPED_TRACE(c.name);
        sim().reset();
        m_log.clear();
        int finished = 0;
        // Only the first finished bitstream, the IDR, is damaged. With the offset at MaxLength any
        // non-empty access unit runs past the end; with a length of MaxLength + 1 it does so from
        // every offset.
        sim().setFinishedBitstreamHook([&](mfxBitstream& bs) {
            if (finished++ != 0) return;
            if (c.pastEnd) bs.DataOffset = bs.MaxLength;
            else bs.DataLength = bs.MaxLength + 1;
        });
        Encoder e = start(HW_INTEL_HEVC, config(320, 240));
        ASSERT_TRUE(e);
        HostPicture pic(HW_FOURCC_I420, 320, 240);
        for (int i = 0; i < 3; ++i) {
            HwRawFrame f = pic.frame(i, 0, 100 + i);
            ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
        }
        // The damaged IDR yields no parameter sets and is dropped; the
        // following outputs still come out, in order.
        std::vector<unsigned char> sps(1024);
        EXPECT_EQ(e->getSps(sps.data()), 0u);
        const auto taken = takeAll(e.get());
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].record.frameIndex, 1);
        EXPECT_EQ(taken[1].record.frameIndex, 2);
        // The simulator's list still includes the damaged picture, so index 2 there is frame 2,
        // although it is the second output taken.
        EXPECT_EQ(taken[1].bytes, sim().outputs().at(2).bytes);
        EXPECT_TRUE(m_log.contains("exceeds its")) << m_log.text();
        // The hook refers to locals of this loop round and must be gone before they are.
        sim().setFinishedBitstreamHook({});
    }
}

TEST_F(IntelOutputTest, NoBufferForTheOutputKeepsItForALaterCall) {
    Encoder e = start(HW_INTEL_H264, config(320, 240));
    ASSERT_TRUE(e);
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    ASSERT_TRUE(addFrames(e.get(), pic, 6));
    // The pool's five buffers go to the host and stay there.
    std::vector<HwEncodedOutputFrame> held(5);
    // Six frames were added, so one output, frame 5, is left without a pooled buffer and needs a
    // fresh allocation.
    for (auto& h : held) ASSERT_TRUE(e->getEncodedFrame(&h));
    platform::testing::setAllocationHook([](size_t, uint64_t) { return false; });
    HwEncodedOutputFrame out;
    std::memset(&out, 0, sizeof(out));
    ::testing::internal::CaptureStdout();
    // The result is kept in a variable so that the capture and the allocation hook are both undone
    // before anything is checked.
    const bool got = e->getEncodedFrame(&out);
    const std::string text = ::testing::internal::GetCapturedStdout();
    platform::testing::setAllocationHook({});
    EXPECT_FALSE(got);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_NE(text.find("error code -4,\tHwVideoEncoder_intel::getEncodedFrame\t1198"), std::string::npos) << text;
    // The refused call must not have consumed the output: with allocation working again, the same
    // frame 5 comes out.
    ASSERT_TRUE(e->getEncodedFrame(&out));
    EXPECT_EQ(out.frameIndex, 5);
    e->releaseOutputBuffer(&out);
    for (auto& h : held) e->releaseOutputBuffer(&h);
    // Buffers given back with the exported function are freed, not pooled.
    HwRawFrame f = pic.frame(6);
    ASSERT_TRUE(e->addRawFrame(&f, 0, nullptr, 0, 0));
    ASSERT_TRUE(e->getEncodedFrame(&out));
    HwReleaseEncodedOutputFrame(&out);
    EXPECT_EQ(out.data, nullptr);
}

TEST_F(IntelOutputTest, EndEncodeNeverStartedClosesEverything) {
    for (int type : {HW_INTEL_H264, HW_INTEL_HEVC}) {
        sim().reset();
        m_log.clear();
        Encoder e = create(type);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->endEncode());
        const std::string log = m_log.text();
        const size_t a = log.find("HwVideoEncoder_intel::endEncode,line:1209, before close.");
        const size_t b = log.find("HwVideoEncoder_intel::endEncode,line:1272, after close.");
        const size_t c = log.find("HwVideoEncoder_intel::endEncode,line:1306, release mfxFrameSurface1.");
        const size_t d = log.find("HwVideoEncoder_intel::endEncode,line:1308, close end.");
        ASSERT_NE(a, std::string::npos) << log;
        EXPECT_LT(a, b);
        EXPECT_LT(b, c);
        EXPECT_LT(c, d);
        // A missing text gives npos, the largest size_t. For the first three texts that already
        // breaks a "less than" check, but a missing last one would satisfy c < d, so it needs this
        // check.
        EXPECT_NE(d, std::string::npos);
        EXPECT_EQ(sim().openSessions(), 0);
        EXPECT_EQ(sim().openEncoders(), 0);
        // A second call on a closed encoder also succeeds and must cause no violation in the
        // simulator.
        EXPECT_TRUE(e->endEncode());
        EXPECT_TRUE(sim().violations().empty()) << sim().violations().front();
    }
}

TEST_F(IntelOutputTest, EndEncodeDrainsThenSynchronisesEveryRecordBeforeItCloses) {
    HwVideoEncoderConfig cfg = config(320, 240);
    // B-frames make the encoder hold pictures until a later reference arrives, which gives the
    // drain something to push out. The check on heldSurfaces() below confirms this, so the test
    // cannot pass on an empty drain.
    cfg.bFrames = 2;
    Encoder e = start(HW_INTEL_H264, cfg);
    ASSERT_TRUE(e);
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    ASSERT_TRUE(addFrames(e.get(), pic, 5));
    ASSERT_GT(sim().heldSurfaces(), 0);
    // These counts are taken just before endEncode, so that everything past them belongs to it
    // alone.
    const size_t outputsBefore = sim().outputs().size();
    const size_t submitsBefore = sim().submits().size();
    const size_t mark = sim().calls().size();
    EXPECT_TRUE(e->endEncode());

    // Drain calls without a surface until the encoder is empty, then one
    // synchronisation per handed-out sync point, then the closes.
    const auto submits = sim().submits();
    int syncPoints = 0;
    for (size_t i = submitsBefore; i < submits.size(); ++i) {
        EXPECT_FALSE(submits[i].hasSurface);
        if (submits[i].syncPoint) ++syncPoints;
    }
    ASSERT_GT(submits.size(), submitsBefore);
    // MFX_ERR_MORE_DATA on a call without a surface means that the encoder holds nothing more; the
    // drain stops there and not earlier.
    EXPECT_EQ(submits.back().result, MFX_ERR_MORE_DATA);
    EXPECT_GT(syncPoints, 0);

    std::vector<Call> sequence;
    const auto calls = sim().calls();
    // Other runtime calls are left out, so only the relative order of these four kinds matters.
    for (size_t i = mark; i < calls.size(); ++i)
        if (calls[i].call == Call::EncodeFrameAsync || calls[i].call == Call::SyncOperation ||
            calls[i].call == Call::EncodeClose || calls[i].call == Call::SessionClose)
            sequence.push_back(calls[i].call);
    // The submit count includes the last, empty answer, which has no sync point. Because the
    // comparison is exact, frames added before endEncode may not cause further synchronisations
    // here.
    std::vector<Call> expected(submits.size() - submitsBefore, Call::EncodeFrameAsync);
    expected.insert(expected.end(), static_cast<size_t>(syncPoints), Call::SyncOperation);
    expected.push_back(Call::EncodeClose);
    expected.push_back(Call::SessionClose);
    EXPECT_EQ(sequence, expected);
    // Every held picture was encoded; none of it reaches the host.
    EXPECT_EQ(sim().outputs().size() - outputsBefore, static_cast<size_t>(syncPoints));
    EXPECT_EQ(sim().heldSurfaces(), 0);
    HwEncodedOutputFrame out;
    EXPECT_FALSE(e->getEncodedFrame(&out));
    EXPECT_TRUE(sim().violations().empty()) << sim().violations().front();
}

// One row of the table below: a label for the trace and the answers the simulator gives to the
// drain calls.
struct DrainCase {
    const char* name;
    std::vector<mfxsim::ScriptEntry> script;
};

TEST_F(IntelOutputTest, EndEncodeDrainStatusTable) {
    auto e1 = [](mfxStatus s, int times) {
        mfxsim::ScriptEntry e;
        e.call = Call::EncodeFrameAsync;
        e.status = s;
        e.times = times;
        return e;
    };
    // The finite scripts run out and the drain then ends normally. With 1 << 30 repetitions the
    // encoder practically never reports that it is empty, so the drain has to give up by itself. A
    // lost device ends it with an error.
    const DrainCase cases[] = {
        {"plain", {}},
        {"busy then empty", {e1(MFX_WRN_DEVICE_BUSY, 3)}},
        {"warning then empty", {e1(MFX_WRN_VIDEO_PARAM_CHANGED, 2)}},
        {"short bitstream then empty", {e1(MFX_ERR_NOT_ENOUGH_BUFFER, 2)}},
        {"busy without end", {e1(MFX_WRN_DEVICE_BUSY, 1 << 30)}},
        {"short bitstream without end", {e1(MFX_ERR_NOT_ENOUGH_BUFFER, 1 << 30)}},
        {"device lost", {e1(MFX_ERR_DEVICE_LOST, 1)}},
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim().reset();
        FastClock clock;
        HwVideoEncoderConfig cfg = config(320, 240);
        cfg.bFrames = 2;
        Encoder e = start(HW_INTEL_H264, cfg);
        ASSERT_TRUE(e);
        HostPicture pic(HW_FOURCC_I420, 320, 240);
        ASSERT_TRUE(addFrames(e.get(), pic, 5));
        // The answers are scripted only after the frames are in; earlier, they would be used up by
        // addRawFrame instead of by the drain.
        for (const auto& s : c.script) sim().script(s);
        EXPECT_TRUE(e->endEncode());
        // The bound on the summed waits matters for the two endless rows, where waiting for the
        // encoder to empty would not finish.
        EXPECT_LT(clock.slept(), 700000u);
        EXPECT_EQ(sim().openEncoders(), 0);
        EXPECT_EQ(sim().openSessions(), 0);
        EXPECT_EQ(sim().heldSurfaces(), 0);
        HwEncodedOutputFrame out;
        EXPECT_FALSE(e->getEncodedFrame(&out));
        // Whatever ended the drain, the encoder is closed first and its session last, since the
        // encoder lives inside the session.
        const auto order = sim().teardownOrder();
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.front(), Call::EncodeClose);
        EXPECT_EQ(order.back(), Call::SessionClose);
        EXPECT_TRUE(sim().violations().empty()) << sim().violations().front();
    }
}

}  // namespace
