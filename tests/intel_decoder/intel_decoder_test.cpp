// The Intel decoder object and its pipeline against the stand-in runtime:
// creation, init, setup from the stream header, the runtime's statuses and
// teardown.
#include "intel_decoder_support.h"

#include "backend_factories.h"

#include <atomic>
#include <limits>

namespace inteldec {
namespace {

using mfxsim::Call;

class IntelDecoder : public IntelDecoderTest {
protected:
    // n synthetic pictures of w x h through a decoder of `type`, as the host saw them.
    std::vector<Seen> pictures(int type, uint32_t w, uint32_t h, int n) {
        Collector col;
        Decoder d = start(&col, type);
        for (int i = 0; i < n; ++i) EXPECT_TRUE(decode(d.get(), unit(type == HW_INTEL_HEVC, w, h, i, i == 0), i));
        EXPECT_TRUE(col.waitFor(n));
        return col.all();
    }
    // A fresh runtime and log for the next case of a table.
    void freshCase() {
        sim().reset();
        dec().reset();
        m_log.clear();
    }
    static void expectLayout(const Seen& s, int width, int height, int stride, int size) {
        EXPECT_EQ(width, s.width);
        EXPECT_EQ(height, s.height);
        EXPECT_EQ(stride, s.stride);
        EXPECT_EQ(size, s.size);
    }
};

TEST_F(IntelDecoder, CreationRoutesOnlyIntelTypes) {
    struct Case {
        int type;
        int result;
    } cases[] = {{HW_INTEL_H264, HW_RET_OK}, {HW_INTEL_HEVC, HW_RET_OK}, {0, 1}, {5, 1}, {-1, 1}};
    for (const Case& c : cases) {
        HwVideoDecoder* sentinel = reinterpret_cast<HwVideoDecoder*>(0x1);
        HwVideoDecoder* out = sentinel;
        EXPECT_EQ(c.result, HwCreateVideoDecoder(c.type, &out)) << c.type;
        if (c.result == HW_RET_OK) {
            EXPECT_NE(sentinel, out);
            HwReleaseVideoDecoder(out);
        } else {
            EXPECT_EQ(sentinel, out);
        }
    }
    for (int type : {1, 3, 0, 5}) {
        HwVideoDecoder* out = nullptr;
        EXPECT_EQ(HW_RET_UNSUPPORTED_TYPE, HwCreateIntelVideoDecoder(type, &out)) << type;
        EXPECT_EQ(nullptr, out);
    }
    EXPECT_EQ(HW_RET_UNSUPPORTED_TYPE, HwCreateVideoDecoder(HW_INTEL_H264, nullptr));
    EXPECT_EQ(HW_RET_UNSUPPORTED_TYPE, HwCreateVideoDecoder(HW_INTEL_HEVC, nullptr));
    EXPECT_TRUE(sim().sessions().empty());  // creation touches no runtime
}

TEST_F(IntelDecoder, CodecTypeChoosesTheCodecOrRefuses) {
    struct Case {
        int codecType;
        bool ok;
        mfxU32 codec;
    } cases[] = {{0, false, 0}, {-1, false, 0}, {5, false, 0},
                 {1, true, MFX_CODEC_AVC}, {2, true, MFX_CODEC_AVC},
                 {3, true, MFX_CODEC_HEVC}, {4, true, MFX_CODEC_HEVC}};
    for (const Case& c : cases) {
        sim().reset();
        dec().reset();
        Collector col;
        Decoder d = create();
        HwVideoDecoderConfig cfg = config(c.codecType, &col);
        ASSERT_EQ(c.ok, d->init(&cfg)) << c.codecType;
        if (!c.ok) {
            EXPECT_TRUE(sim().sessions().empty()) << c.codecType;
            HwDecoderPacket p{};
            EXPECT_FALSE(d->decode(&p));  // no pipeline yet
            continue;
        }
        ASSERT_EQ(1u, sim().sessions().size());
        EXPECT_EQ(MFX_IMPL_HARDWARE_ANY, MFX_IMPL_BASETYPE(sim().sessions()[0].impl));
        const bool hevc = c.codec == MFX_CODEC_HEVC;
        ASSERT_TRUE(decode(d.get(), unit(hevc, 320, 240, 0, true), 7));
        std::vector<mfxsim::DecodeParamRecord> inits;
        for (const auto& p : dec().params())
            if (p.call == Call::DecodeInit) inits.push_back(p);
        ASSERT_EQ(1u, inits.size());
        EXPECT_EQ(c.codec, inits[0].param.mfx.CodecId);
        EXPECT_EQ(MFX_IOPATTERN_OUT_SYSTEM_MEMORY, inits[0].param.IOPattern);
        EXPECT_EQ(4, inits[0].param.AsyncDepth);
        ASSERT_TRUE(col.waitFor(1));
    }
}

TEST_F(IntelDecoder, BadPacketsAreRefused) {
    Collector col;
    Decoder d = start(&col);
    std::vector<uint8_t> bytes = unit(false, 64, 64, 0, true);
    HwDecoderPacket p{};
    EXPECT_FALSE(d->decode(nullptr));
    p.size = 5;
    EXPECT_FALSE(d->decode(&p));  // null data
    p.data = bytes.data();
    p.size = -1;
    EXPECT_FALSE(d->decode(&p));
    EXPECT_EQ(0, sim().count(Call::DecodeDecodeHeader));
    // Size 0 ends the stream, data or not: nothing was decoded, nothing to drain.
    for (const uint8_t* data : {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(bytes.data())}) {
        p.data = data;
        p.size = 0;
        EXPECT_TRUE(d->decode(&p));
    }
    EXPECT_EQ(0, sim().count(Call::DecodeFrameAsync));
}

TEST_F(IntelDecoder, PacketsBeforeTheHeaderSucceedAndDecodeNothing) {
    Collector col;
    Decoder d = start(&col);
    std::vector<uint8_t> slice = unit(false, 64, 64, 1, false);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(decode(d.get(), slice, i));
    const std::vector<uint8_t> tail(slice.end() - 2, slice.end());
    EXPECT_TRUE(decode(d.get(), tail, 3));
    EXPECT_EQ(0, sim().count(Call::SetFrameAllocator));
    EXPECT_EQ(0, sim().count(Call::DecodeInit));
    EXPECT_EQ(4, sim().count(Call::DecodeDecodeHeader));
    EXPECT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 4));
    ASSERT_TRUE(col.waitFor(1));
    EXPECT_EQ(1, sim().count(Call::SetFrameAllocator));
}

// A failing setup step fails its packet; the next packet redoes only what is
// missing: the allocator and the frames are made once, whatever failed.
TEST_F(IntelDecoder, SetupFailuresRetryOnlyWhatIsMissing) {
    struct Case {
        Call call;
        mfxStatus status;
        int allocators, queries, inits, resets;
    } cases[] = {
        {Call::DecodeDecodeHeader, MFX_ERR_UNSUPPORTED, 1, 1, 1, 0},
        {Call::SetFrameAllocator, MFX_ERR_UNSUPPORTED, 2, 1, 1, 0},
        {Call::DecodeQuery, MFX_ERR_UNSUPPORTED, 1, 2, 1, 0},
        {Call::DecodeQueryIOSurf, MFX_ERR_INVALID_VIDEO_PARAM, 1, 2, 1, 0},
        {Call::DecodeInit, MFX_ERR_INVALID_VIDEO_PARAM, 1, 1, 2, 0},
        {Call::DecodeGetVideoParam, MFX_ERR_DEVICE_FAILED, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        sim().reset();
        dec().reset();
        Collector col;
        Decoder d = start(&col);
        sim().script(c.call, c.status);
        EXPECT_FALSE(decode(d.get(), unit(false, 128, 96, 0, true), 0)) << mfxsim::callName(c.call);
        EXPECT_TRUE(decode(d.get(), unit(false, 128, 96, 0, true), 1)) << mfxsim::callName(c.call);
        ASSERT_TRUE(col.waitFor(1)) << mfxsim::callName(c.call);
        EXPECT_EQ(c.allocators, sim().count(Call::SetFrameAllocator)) << mfxsim::callName(c.call);
        EXPECT_EQ(c.queries, sim().count(Call::DecodeQuery)) << mfxsim::callName(c.call);
        EXPECT_EQ(c.inits, sim().count(Call::DecodeInit)) << mfxsim::callName(c.call);
        EXPECT_EQ(c.resets, sim().count(Call::DecodeReset)) << mfxsim::callName(c.call);
        EXPECT_TRUE(m_log.contains("failed:") || m_log.contains("error status")) << mfxsim::callName(c.call);
    }
}

TEST_F(IntelDecoder, InitWarningsAreAcceptedAndTheFirstPictureDecodes) {
    for (mfxStatus w : {MFX_WRN_PARTIAL_ACCELERATION, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM}) {
        sim().reset();
        dec().reset();
        Collector col;
        Decoder d = start(&col);
        sim().script(Call::DecodeInit, w);
        EXPECT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0)) << w;
        ASSERT_TRUE(col.waitFor(1)) << w;
        EXPECT_TRUE(m_log.contains("WARNING")) << w;
    }
}

TEST_F(IntelDecoder, BusyDeviceIsRetriedEvery50ms) {
    Collector col;
    Decoder d = start(&col);
    sim().script(Call::DecodeFrameAsync, MFX_WRN_DEVICE_BUSY, 3);
    const uint64_t calls = m_clock.sleepCalls(), slept = m_clock.sleptTotal();
    EXPECT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
    EXPECT_EQ(3u, m_clock.sleepCalls() - calls);
    EXPECT_EQ(150u, m_clock.sleptTotal() - slept);
    EXPECT_EQ(4, sim().count(Call::DecodeFrameAsync));
    ASSERT_TRUE(col.waitFor(1));
}

// A device that stays busy with nothing of this decoder in flight gets a few
// short retries, then the call answers the status instead of waiting its
// whole budget; with pictures in flight it finishes them first.
TEST_F(IntelDecoder, DeviceThatStaysBusyEndsTheCall) {
    Collector col;
    Decoder d = start(&col);
    sim().script(Call::DecodeFrameAsync, MFX_WRN_DEVICE_BUSY, 1000000);
    EXPECT_FALSE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
    EXPECT_EQ(uint64_t(CDecodingPipeline::kIdleBusyRetries) * CDecodingPipeline::kBusySleepMs, m_clock.sleptTotal());
    EXPECT_TRUE(m_log.contains("stayed busy with nothing of this decoder in flight"));
    EXPECT_FALSE(decode(d.get(), unit(false, 64, 64, 0, true), 0));   // every later call as short
    EXPECT_EQ(2u * CDecodingPipeline::kIdleBusyRetries * CDecodingPipeline::kBusySleepMs, m_clock.sleptTotal());
}

TEST_F(IntelDecoder, BusyDeviceFinishesThePicturesInFlightFirst) {
    Collector col;
    Decoder d = start(&col);
    sim().script(Call::SyncOperation, MFX_WRN_IN_EXECUTION, 2);   // two pictures stay in flight
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 1, false), 1));
    sim().script(Call::DecodeFrameAsync, MFX_WRN_DEVICE_BUSY, 2);
    const uint64_t slept = m_clock.sleptTotal();
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 2, false), 2));
    EXPECT_EQ(slept, m_clock.sleptTotal());   // synchronised instead of sleeping
    ASSERT_TRUE(col.waitFor(3));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i, col.all()[i].timestamp);
}

// No surface can come back (the runtime holds every one, nothing is queued
// for synchronisation or being delivered): the call answers at once, and so
// does every later one, instead of waiting 300 s each.
TEST_F(IntelDecoder, NoSurfaceThatCanComeBackAnswersAtOnce) {
    dec().setReferenceHold(100);
    dec().setIoSurf(5, 5, 0);
    Collector col;
    Decoder d = start(&col);
    int i = 0;
    for (; i < 5; ++i) {
        ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, i, i == 0), i));
        ASSERT_TRUE(col.waitFor(i + 1));
    }
    for (int k = 0; k < 2; ++k) EXPECT_FALSE(decode(d.get(), unit(false, 64, 64, i, false), i));
    EXPECT_EQ(0u, m_clock.sleptTotal());
    EXPECT_TRUE(m_log.contains("no decoding surface can become free"));
}

// A new sequence header: the decoder is reset and the packet goes in again
// byte for byte, whether or not the runtime consumed some of it.
TEST_F(IntelDecoder, StreamChangeResubmitsThePacketUnchanged) {
    for (mfxU32 consumed : {0u, 10u}) {
        sim().reset();
        dec().reset();
        dec().setParamChangeConsumes(consumed);
        Collector col;
        Decoder d = start(&col);
        ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
        sim().script(Call::DecodeFrameAsync, MFX_WRN_VIDEO_PARAM_CHANGED);
        const std::vector<uint8_t> second = unit(false, 64, 64, 1, true);
        EXPECT_TRUE(decode(d.get(), second, 1)) << consumed;
        // The pictures held for reordering are drained before the Reset.
        const auto subs = dec().submits();
        ASSERT_EQ(4u, subs.size());
        EXPECT_EQ(MFX_WRN_VIDEO_PARAM_CHANGED, subs[1].result);
        EXPECT_FALSE(subs[2].hadBitstream);
        EXPECT_EQ(MFX_ERR_MORE_DATA, subs[2].result);
        EXPECT_EQ(subs[1].bytes, subs[3].bytes) << consumed;
        EXPECT_EQ(second, subs[3].bytes);
        EXPECT_EQ(1, sim().count(Call::DecodeReset));
        EXPECT_EQ(1, sim().count(Call::DecodeInit));
        EXPECT_EQ(1, sim().count(Call::SetFrameAllocator));
        ASSERT_TRUE(col.waitFor(2));
    }
}

TEST_F(IntelDecoder, RepeatedStreamChangeResetsOncePerPacket) {
    Collector col;
    Decoder d = start(&col);
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
    sim().script(Call::DecodeFrameAsync, MFX_WRN_VIDEO_PARAM_CHANGED);
    sim().script(Call::DecodeFrameAsync, MFX_ERR_NONE);   // the drain before the Reset
    sim().script(Call::DecodeFrameAsync, MFX_WRN_VIDEO_PARAM_CHANGED);
    EXPECT_FALSE(decode(d.get(), unit(false, 64, 64, 1, true), 1));
    EXPECT_EQ(1, sim().count(Call::DecodeReset));
    EXPECT_TRUE(decode(d.get(), unit(false, 64, 64, 2, true), 2));
}

// A new sequence the runtime calls compatible that the surfaces cannot hold,
// and one whose Reset the runtime refuses as incompatible: the decoder is set
// up anew from the header, never reset onto surfaces too small, and the
// packet's picture comes at its own size.
TEST_F(IntelDecoder, StreamChangeTheSurfacesCannotHoldSetsUpAgain) {
    struct Case {
        const char* name;
        uint32_t w, h;
        bool resetRefused;
    } cases[] = {
        {"larger sequence called compatible", 128, 96, false},
        {"taller sequence called compatible", 64, 80, false},
        {"Reset refused as incompatible", 48, 48, true},
    };
    for (const Case& c : cases) {
        freshCase();
        Collector col;
        Decoder d = start(&col);
        ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0)) << c.name;
        sim().script(Call::DecodeFrameAsync, MFX_WRN_VIDEO_PARAM_CHANGED);
        if (c.resetRefused) sim().script(Call::DecodeReset, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
        EXPECT_TRUE(decode(d.get(), unit(false, c.w, c.h, 0, true), 1)) << c.name;
        ASSERT_TRUE(col.waitFor(2)) << c.name;
        EXPECT_EQ(int((c.w + 15) & ~15u), col.all()[1].width) << c.name;
        EXPECT_EQ(int((c.h + 15) & ~15u), col.all()[1].height) << c.name;
        EXPECT_EQ(c.resetRefused ? 1 : 0, sim().count(Call::DecodeReset)) << c.name;
        EXPECT_EQ(2, sim().count(Call::DecodeInit)) << c.name;
        EXPECT_EQ(1, sim().count(Call::DecodeClose)) << c.name;
        EXPECT_TRUE(m_log.contains("does not fit the decoding surfaces")) << c.name;
    }
}

// A smaller sequence resets the decoder and keeps the surfaces; a larger one
// closes it and sets up new surfaces; a larger height alone as well. Every
// picture comes at its own sequence's aligned size with its own content.
TEST_F(IntelDecoder, SequencesOfOtherSizesAreDeliveredAtTheirOwnSize) {
    struct Seq {
        int w, h, pictures;
    } seqs[] = {{320, 240, 2}, {160, 120, 2}, {640, 480, 2}, {640, 720, 2}, {64, 64, 1}};
    Collector col;
    Decoder d = start(&col);
    int64_t ts = 0;
    for (const Seq& q : seqs)
        for (int i = 0; i < q.pictures; ++i) ASSERT_TRUE(decode(d.get(), unit(false, q.w, q.h, i, i == 0), ts++));
    ASSERT_TRUE(col.waitFor(ts));
    const std::vector<Seen> seen = col.all();
    ASSERT_EQ(size_t(ts), seen.size());
    const auto written = dec().pictures();   // in the order they were synchronised
    ASSERT_EQ(seen.size(), written.size());
    size_t k = 0;
    for (const Seq& q : seqs)
        for (int i = 0; i < q.pictures; ++i, ++k) {
            const uint32_t order = written[k].order;
            const int aw = (q.w + 15) & ~15, ah = (q.h + 15) & ~15;
            EXPECT_EQ(aw, seen[k].width) << k;
            EXPECT_EQ(ah, seen[k].height) << k;
            EXPECT_EQ(int64_t(k), seen[k].timestamp);
            std::vector<uint8_t> want;
            std::vector<bool> mask;
            expectedI420(order, aw, ah, q.w, q.h, &want, &mask);
            EXPECT_EQ(0, mismatches(seen[k].bytes, want, mask)) << k;
        }
    EXPECT_EQ(2, sim().count(Call::DecodeReset));       // 160x120 and 64x64 fit the surfaces
    EXPECT_EQ(3, sim().count(Call::DecodeInit));        // 320x240, 640x480, 640x720
    EXPECT_EQ(2, sim().count(Call::DecodeClose));
    EXPECT_EQ(1, sim().count(Call::SetFrameAllocator));
}

TEST_F(IntelDecoder, FifthOutputSyncsTheOldestFor300Seconds) {
    Collector col;
    Decoder d = start(&col);
    // Each packet's own one-second sync does not finish: the oldest output
    // stays in hand, four more wait in the queue.
    sim().script(Call::SyncOperation, MFX_WRN_IN_EXECUTION, 5);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, i, i == 0), i));
    EXPECT_EQ(std::vector<mfxU32>(5, 1000u), dec().syncWaits());
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 5, false), 5));
    const auto waits = dec().syncWaits();
    ASSERT_GE(waits.size(), 6u);
    EXPECT_EQ(300000u, waits[5]);
    // Every finished output moves on, so all six arrive.
    ASSERT_TRUE(col.waitFor(6));
    const auto seen = col.all();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(i, seen[i].timestamp);
}

TEST_F(IntelDecoder, SyncThatNeverFinishesEndsTheCall) {
    Collector col;
    Decoder d = start(&col);
    dec().holdSync(true);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, i, i == 0), i));
    EXPECT_FALSE(decode(d.get(), unit(false, 64, 64, 5, false), 5));
    EXPECT_TRUE(m_log.contains("no decoding surface became free"));
    sim().script(Call::SyncOperation, MFX_ERR_GPU_HANG);
    dec().holdSync(false);
    EXPECT_FALSE(decode(d.get(), unit(false, 64, 64, 5, false), 5));
    EXPECT_TRUE(m_log.contains("error status:-21"));
}

TEST_F(IntelDecoder, DecodeErrorsKeepTheWorkSurfaceAndNoReset) {
    Collector col;
    Decoder d = start(&col);
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
    for (mfxStatus e : {MFX_ERR_UNKNOWN, MFX_ERR_NOT_ENOUGH_BUFFER, MFX_ERR_UNDEFINED_BEHAVIOR}) {
        sim().script(Call::DecodeFrameAsync, e);
        EXPECT_FALSE(decode(d.get(), unit(false, 64, 64, 1, false), 1)) << e;
    }
    EXPECT_TRUE(decode(d.get(), unit(false, 64, 64, 1, false), 1));
    EXPECT_EQ(0, sim().count(Call::DecodeReset));
    const auto subs = dec().submits();
    ASSERT_EQ(5u, subs.size());
    EXPECT_EQ(subs[1].work, subs[2].work);   // the work surface stayed in hand
    EXPECT_EQ(subs[1].work, subs[4].work);
    ASSERT_TRUE(col.waitFor(2));
}

TEST_F(IntelDecoder, MoreSurfaceAndReallocation) {
    Collector col;
    Decoder d = start(&col);
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
    sim().script(Call::DecodeFrameAsync, MFX_ERR_MORE_SURFACE);
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 1, false), 1));
    auto subs = dec().submits();
    ASSERT_EQ(3u, subs.size());
    EXPECT_NE(subs[1].work, subs[2].work);
    // The runtime asks for a larger surface: the work surface grows to it.
    dec().setReallocSize(96, 80);
    sim().script(Call::DecodeFrameAsync, MFX_ERR_REALLOC_SURFACE);
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 2, false), 2));
    ASSERT_TRUE(col.waitFor(3));
    EXPECT_EQ(96, col.all()[2].width);
    EXPECT_EQ(80, col.all()[2].height);
}

TEST_F(IntelDecoder, ReallocationThatKeepsBeingAskedForEnds) {
    Collector col;
    Decoder d = start(&col);
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
    sim().script(Call::DecodeFrameAsync, MFX_ERR_REALLOC_SURFACE, 100000);
    EXPECT_FALSE(decode(d.get(), unit(false, 64, 64, 1, false), 1));
    EXPECT_LT(sim().count(Call::DecodeFrameAsync), 20);
}

TEST_F(IntelDecoder, TimestampsPassThroughUnchanged) {
    Collector col;
    Decoder d = start(&col);
    const int64_t stamps[] = {0, std::numeric_limits<int64_t>::max(), -1, std::numeric_limits<int64_t>::min(), 40};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, i, i == 0), stamps[i]));
    ASSERT_TRUE(col.waitFor(5));
    const auto seen = col.all();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(stamps[i], seen[i].timestamp);
        EXPECT_EQ(&col, seen[i].context);
    }
}

TEST_F(IntelDecoder, FullHdIsDeliveredAtTheAlignedSurfaceSize) {
    const std::vector<Seen> seen = pictures(HW_INTEL_H264, 1920, 1080, 2);
    ASSERT_EQ(2u, seen.size());
    for (int i = 0; i < 2; ++i) {
        const Seen& s = seen[i];
        expectLayout(s, 1920, 1088, 1920, 3133440);
        std::vector<uint8_t> want;
        std::vector<bool> mask;
        expectedI420(i, 1920, 1088, 1920, 1080, &want, &mask);
        EXPECT_EQ(0, mismatches(s.bytes, want, mask)) << i;
        // U at 2,088,960 and V at 2,611,200.
        EXPECT_EQ(mfxsim::syntheticU(i, 5, 7), s.bytes[2088960 + 7 * 960 + 5]);
        EXPECT_EQ(mfxsim::syntheticV(i, 5, 7), s.bytes[2611200 + 7 * 960 + 5]);
    }
}

TEST_F(IntelDecoder, SurfaceHintAddsAThirdCapped) {
    struct Case {
        int hint;
        int surfaces;   // beyond the runtime's suggestion of 7
    } cases[] = {{0, 0}, {3, 1}, {5, 1}, {6, 2}, {-1, 64}, {0x7fffffff, 64}};
    for (const Case& c : cases) {
        sim().reset();
        dec().reset();
        Collector col;
        Decoder d = create();
        HwVideoDecoderConfig cfg = config(2, &col, c.hint);
        ASSERT_TRUE(d->init(&cfg));
        ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
        auto* intel = static_cast<VideoDecoderIntel*>(d.get());
        EXPECT_EQ(7u + c.surfaces, intel->pipeline()->m_surfaceCount) << c.hint;
        EXPECT_EQ(intel->pipeline()->m_surfaceCount, intel->pipeline()->m_recordCount);
    }
}

TEST_F(IntelDecoder, TooFewSurfacesFailOnlyWhenImplementationAsksForHardwareAny) {
    struct Case {
        mfxIMPL impl;
        bool ok;
    } cases[] = {{MFX_IMPL_HARDWARE, true}, {MFX_IMPL_HARDWARE_ANY, false}};
    for (const Case& c : cases) {
        sim().reset();
        dec().reset();
        sim().setReportedImpl(c.impl);
        dec().setIoSurf(2, 3, 0);
        Collector col;
        Decoder d = start(&col);
        EXPECT_EQ(c.ok, decode(d.get(), unit(false, 64, 64, 0, true), 0)) << c.impl;
    }
}

TEST_F(IntelDecoder, CloseTwiceReleasesEverythingOnce) {
    Collector col;
    Decoder d = create();
    HwVideoDecoderConfig cfg = config(4, &col);
    ASSERT_TRUE(d->init(&cfg));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(decode(d.get(), unit(true, 64, 64, i, i == 0), i));
    auto* intel = static_cast<VideoDecoderIntel*>(d.get());
    intel->pipeline()->Close();
    EXPECT_EQ(0, sim().openSessions());
    EXPECT_EQ(0, dec().openDecoders());
    EXPECT_EQ(0, dec().heldSurfaces());
    d.reset();
    EXPECT_EQ((std::vector<Call>{Call::DecodeClose, Call::SessionClose}), sim().teardownOrder());
}

TEST_F(IntelDecoder, ReinitReplacesThePipeline) {
    Collector col;
    Decoder d = start(&col);
    const HwVideoDecoderConfig cfg = config(2, &col);
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
    ASSERT_TRUE(d->init(&cfg));
    EXPECT_EQ(1, sim().openSessions());
    EXPECT_EQ(2u, sim().sessions().size());
    sim().script(Call::SessionInit, MFX_ERR_UNSUPPORTED);
    EXPECT_FALSE(d->init(&cfg));
    EXPECT_EQ(0, sim().openSessions());
    EXPECT_FALSE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
    EXPECT_TRUE(m_log.contains("m_mfxSession.InitEx failed"));
}

TEST_F(IntelDecoder, PictureBufferThatCannotBeHadSkipsOnePicture) {
    Collector col;
    Decoder d = start(&col);
    std::atomic<int> refused{0};
    platform::testing::setAllocationHook([&](size_t size, uint64_t) {
        // The I420 buffer of a 64x64 picture; frames have headers of their own.
        return !(size == 64 * 64 * 3 / 2 && refused++ == 0);
    });
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
    for (int k = 0; k < 1000000 && !m_log.contains("no memory for a 64x64 picture"); ++k) std::this_thread::yield();
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 1, false), 1));
    ASSERT_TRUE(col.waitFor(1));
    platform::testing::setAllocationHook(nullptr);
    EXPECT_EQ(1, col.all()[0].timestamp);
    EXPECT_EQ(1, refused.load() >= 1 ? 1 : 0);
}

TEST_F(IntelDecoder, NoCallbackStillReturnsSurfaces) {
    Decoder d = create();
    HwVideoDecoderConfig cfg = config(2, nullptr, 90);  // enough surfaces that none is waited for
    ASSERT_TRUE(d->init(&cfg));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, i, i == 0), i));
    EXPECT_EQ(30u, dec().pictures().size());
}

// The runtime may hand out a picture before it has read the whole packet:
// the rest goes in again until the packet is used up.
TEST_F(IntelDecoder, PacketOfSeveralPicturesDecodesThemAll) {
    Collector col;
    Decoder d = start(&col);
    std::vector<uint8_t> packet;
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> u = unit(false, 96, 64, i, i == 0);
        packet.insert(packet.end(), u.begin(), u.end());
    }
    ASSERT_TRUE(decode(d.get(), packet, 5));
    ASSERT_TRUE(col.waitFor(3));
    const auto seen = col.all();
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> want;
        std::vector<bool> mask;
        expectedI420(i, 96, 64, 96, 64, &want, &mask);
        EXPECT_EQ(0, mismatches(seen[i].bytes, want, mask)) << i;
        EXPECT_EQ(5, seen[i].timestamp);
    }
    const auto subs = dec().submits();
    ASSERT_EQ(3u, subs.size());
    EXPECT_NE(subs[0].work, subs[1].work);   // each picture into a surface of its own
    EXPECT_LT(subs[1].dataOffset, packet.size());
}

// A size change inside one packet is seen at its own sequence header.
TEST_F(IntelDecoder, SizeChangeInsideAPacket) {
    Collector col;
    Decoder d = start(&col);
    std::vector<uint8_t> packet = unit(false, 64, 64, 0, true);
    const std::vector<uint8_t> larger = unit(false, 128, 96, 0, true);
    packet.insert(packet.end(), larger.begin(), larger.end());
    ASSERT_TRUE(decode(d.get(), packet, 0));
    ASSERT_TRUE(col.waitFor(2));
    EXPECT_EQ(64, col.all()[0].width);
    EXPECT_EQ(128, col.all()[1].width);
    EXPECT_EQ(96, col.all()[1].height);
    EXPECT_EQ(2, sim().count(Call::DecodeInit));
}

// A picture whose synchronisation fails is reported by the decode that saw
// it, with its status; its surface goes back. A lost device is final.
TEST_F(IntelDecoder, FailedSynchronisation) {
    struct Case {
        mfxStatus status;
        bool final;
    } cases[] = {{MFX_ERR_GPU_HANG, true}, {MFX_ERR_DEVICE_LOST, true}, {MFX_ERR_DEVICE_FAILED, true},
                 {MFX_ERR_ABORTED, false}, {MFX_ERR_UNKNOWN, false}};
    for (const Case& c : cases) {
        freshCase();
        Collector col;
        Decoder d = start(&col);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, i, i == 0), i));
        ASSERT_TRUE(col.waitFor(2));
        sim().script(Call::SyncOperation, c.status);
        EXPECT_FALSE(decode(d.get(), unit(false, 64, 64, 2, false), 2)) << c.status;
        const std::string code = std::to_string(static_cast<int>(c.status));
        EXPECT_TRUE(m_log.contains("SyncOperation failed:" + code)) << m_log.text();
        for (int i = 3; i < 7; ++i) EXPECT_EQ(!c.final, decode(d.get(), unit(false, 64, 64, i, false), i)) << c.status;
        if (c.final) {
            EXPECT_TRUE(m_log.contains("the device was lost:" + code));
            EXPECT_EQ(2u, col.all().size());
            // A new decoder works again.
            const HwVideoDecoderConfig again = config(HW_INTEL_H264, &col);
            ASSERT_TRUE(d->init(&again));
            EXPECT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 7));
            ASSERT_TRUE(col.waitFor(3));
        } else {
            ASSERT_TRUE(col.waitFor(6));
            EXPECT_EQ(3, col.all()[2].timestamp);
        }
    }
}

// Above 8 bits the picture comes as I420 with 16-bit little-endian samples,
// stride in bytes, as from the NVIDIA decoder.
TEST_F(IntelDecoder, TenBitSurfacesComeAsSixteenBitI420) {
    dec().setSyntheticFourCC(MFX_FOURCC_P010);
    const std::vector<Seen> seen = pictures(HW_INTEL_HEVC, 100, 60, 2);
    ASSERT_EQ(2u, seen.size());
    for (int i = 0; i < 2; ++i) {
        const Seen& s = seen[i];
        expectLayout(s, 112, 64, 224, 2 * (112 * 64 + 2 * 56 * 32));
        ASSERT_EQ(size_t(s.size), s.bytes.size());
        auto sample = [&](size_t offset, int x, int y, int pitch) {
            uint16_t v;
            std::memcpy(&v, &s.bytes[offset + 2 * (size_t(y) * pitch + x)], 2);
            return v;
        };
        const size_t u = 2 * 112 * 64, v = u + 2 * 56 * 32;
        for (int y : {0, 7, 59})
            for (int x : {0, 5, 99}) EXPECT_EQ(mfxsim::syntheticY(i, x, y) << 8, sample(0, x, y, 112));
        for (int y : {0, 29})
            for (int x : {0, 49}) {
                EXPECT_EQ(mfxsim::syntheticU(i, x, y) << 8, sample(u, x, y, 56));
                EXPECT_EQ(mfxsim::syntheticV(i, x, y) << 8, sample(v, x, y, 56));
            }
    }
}

// Sizes the runtime reports beyond the codec's limits (or beyond a 16-bit
// field once aligned) refuse the sequence with a line; nothing is allocated.
TEST_F(IntelDecoder, OversizedSequencesAreRefused) {
    struct Case {
        uint32_t w, h;
    } cases[] = {{61472, 32896}, {65530, 64}, {64, 65530}, {16912, 64}, {8192, 8192}};
    for (const Case& c : cases) {
        freshCase();
        Collector col;
        Decoder d = start(&col);
        EXPECT_FALSE(decode(d.get(), unit(false, c.w, c.h, 0, true), 0)) << c.w << "x" << c.h;
        EXPECT_TRUE(m_log.contains("beyond what the codec allows")) << c.w << "x" << c.h;
        EXPECT_EQ(0, sim().count(Call::SetFrameAllocator));
        EXPECT_EQ(0, sim().count(Call::DecodeInit));
        EXPECT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 1));   // a sound sequence after it decodes
        ASSERT_TRUE(col.waitFor(1));
    }
    // A reallocation to a width that wraps a 16-bit field once aligned.
    sim().reset();
    dec().reset();
    Collector col;
    Decoder d = start(&col);
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
    dec().setReallocSize(65530, 64);
    sim().script(Call::DecodeFrameAsync, MFX_ERR_REALLOC_SURFACE);
    EXPECT_FALSE(decode(d.get(), unit(false, 64, 64, 1, false), 1));
    EXPECT_TRUE(m_log.contains("the reallocation request reports a 65530x64"));
}

// decode and init called from inside onFrame are refused; the decoder goes on.
TEST_F(IntelDecoder, DecodeAndInitInsideTheCallbackAreRefused) {
    Collector col;
    Decoder d = start(&col);
    HwVideoDecoder* raw = d.get();
    const HwVideoDecoderConfig cfg = config(HW_INTEL_H264, &col);
    const std::vector<uint8_t> next = unit(false, 64, 64, 1, false);
    std::atomic<int> refused{0};
    std::atomic<bool> once{true};
    col.hook = [&] {
        if (!once.exchange(false)) return;
        refused += decode(raw, next, 99) ? 0 : 1;
        refused += raw->init(&cfg) ? 0 : 1;
    };
    ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, 0, true), 0));
    ASSERT_TRUE(col.waitFor(1));
    for (int k = 0; k < 1000000 && refused.load() < 2; ++k) std::this_thread::yield();
    EXPECT_EQ(2, refused.load());
    EXPECT_TRUE(m_log.contains("decode: refused inside the frame callback"));
    ASSERT_TRUE(decode(d.get(), next, 1));
    ASSERT_TRUE(col.waitFor(2));
    EXPECT_EQ(1, col.all()[1].timestamp);
    EXPECT_EQ(1, sim().count(Call::DecodeInit));
}

}  // namespace
}  // namespace inteldec
