// The delivery thread: order, surface reuse, failed locks, a blocked host
// callback and a host that releases the decoder from inside its callback.
#include "intel_decoder_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace inteldec {
namespace {

using mfxsim::Call;

class IntelDelivery : public IntelDecoderTest {};

// Both codecs, with the runtime writing pictures on the caller's thread and
// on a worker of its own (asynchronous mode).
TEST_F(IntelDelivery, PicturesArriveInOrderOnTheDeliveryThread) {
    for (int run = 0; run < 4; ++run) {
        const int type = run % 2 ? HW_INTEL_HEVC : HW_INTEL_H264;
        sim().reset();
        dec().reset();
        dec().setAsync(run >= 2);
        const bool hevc = type == HW_INTEL_HEVC;
        Collector col;
        Decoder d = create(type);
        HwVideoDecoderConfig cfg = config(type, &col);
        ASSERT_TRUE(d->init(&cfg));
        const int n = 25;
        // Paced: with the fake clock a wait for a returned surface does not
        // block, so the test lets each picture arrive before the next.
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(decode(d.get(), unit(hevc, 100, 60, i, i % 10 == 0), 1000 + i));
            ASSERT_TRUE(col.waitFor(i + 1));
        }
        const auto seen = col.all();
        for (int i = 0; i < n; ++i) {
            EXPECT_NE(std::this_thread::get_id(), seen[i].thread);
            EXPECT_EQ(seen[0].thread, seen[i].thread);
            EXPECT_EQ(1000 + i, seen[i].timestamp);
            EXPECT_EQ(112, seen[i].width);
            EXPECT_EQ(64, seen[i].height);
            std::vector<uint8_t> want;
            std::vector<bool> mask;
            expectedI420(i, 112, 64, 100, 60, &want, &mask);
            EXPECT_EQ(0, mismatches(seen[i].bytes, want, mask)) << i;
        }
    }
}

// Surfaces the runtime keeps as references are never handed back to it
// (the stand-in records a violation for a locked work surface).
TEST_F(IntelDelivery, ReferenceSurfacesAreNeverRecycled) {
    dec().setReferenceHold(3);
    dec().setIoSurf(5, 6, 0);
    Collector col;
    Decoder d = start(&col);
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, i, i == 0), i));
        ASSERT_TRUE(col.waitFor(i + 1));
    }
    EXPECT_TRUE(sim().violations().empty());
}

// A decode that finds every surface in the delivery thread's hands waits
// for one to come back, and wakes when it does: when the host's callback
// returns only once the caller waits, and over many pictures flooding a
// pool of four surfaces (a lost wake-up would hang the test).
TEST_F(IntelDelivery, CallerOutOfSurfacesWakesWhenOneComesBack) {
    for (bool heldUntilWaiting : {true, false}) {
        SCOPED_TRACE(heldUntilWaiting ? "first picture held until the caller waits" : "flood");
        sim().reset();
        dec().reset();
        dec().setIoSurf(4, 4, 0);
        Collector col;
        Decoder d = start(&col);
        auto* intel = static_cast<VideoDecoderIntel*>(d.get());
        std::atomic<bool> first{true}, waited{false};
        if (heldUntilWaiting) {
            col.hook = [&] {
                if (!first.exchange(false)) return;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (intel->pipeline()->SurfaceWaiters() == 0 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                waited = intel->pipeline()->SurfaceWaiters() > 0;
            };
        }
        const int n = heldUntilWaiting ? 8 : 400;
        for (int i = 0; i < n; ++i) ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, i, i == 0), i)) << i;
        ASSERT_TRUE(col.waitFor(size_t(n)));
        if (heldUntilWaiting) {
            EXPECT_TRUE(waited) << "the caller never waited for a surface";
        }
        const auto seen = col.all();
        for (int i = 0; i < n; ++i) EXPECT_EQ(i, seen[i].timestamp);
        EXPECT_FALSE(m_log.contains("no decoding surface"));
    }
}

TEST(IntelBuffering, LastRecycledSurfaceIsTakenFirstAndHeldOnesStay) {
    CBuffering b;
    PooledSurface nodes[3] = {};
    b.m_surfaceArray = nodes;
    b.m_surfaceCount = 3;
    for (auto& n : nodes) b.appendUsedSurface(&n);
    nodes[0].frame.Data.Locked = 1;   // a reference of the runtime
    nodes[1].deliveryLocks = 1;       // waiting for delivery
    EXPECT_TRUE(b.recycleUsedSurface());
    EXPECT_FALSE(b.recycleUsedSurface());
    EXPECT_EQ(&nodes[2], b.takeFreeSurface());
    nodes[0].frame.Data.Locked = 0;
    nodes[1].deliveryLocks = 0;
    EXPECT_TRUE(b.recycleUsedSurface());   // node 0, the oldest
    EXPECT_TRUE(b.recycleUsedSurface());   // node 1, pushed on top
    EXPECT_EQ(&nodes[1], b.takeFreeSurface());
    EXPECT_EQ(&nodes[0], b.takeFreeSurface());
    EXPECT_EQ(nullptr, b.takeFreeSurface());
    EXPECT_EQ(&nodes[1], b.poolNode(&nodes[1].frame));
    mfxFrameSurface1 stray{};
    EXPECT_EQ(nullptr, b.poolNode(&stray));
    EXPECT_EQ(nullptr, b.poolNode(reinterpret_cast<mfxFrameSurface1*>(reinterpret_cast<uint8_t*>(&nodes[1]) + 8)));
    // The first and last node are the pool's; one before or past it is not.
    EXPECT_EQ(&nodes[0], b.poolNode(&nodes[0].frame));
    EXPECT_EQ(&nodes[2], b.poolNode(&nodes[2].frame));
    auto at = [&](intptr_t bytes) {
        return reinterpret_cast<mfxFrameSurface1*>(reinterpret_cast<uintptr_t>(&nodes[0]) + bytes);
    };
    EXPECT_EQ(nullptr, b.poolNode(at(-intptr_t(sizeof(PooledSurface)))));
    EXPECT_EQ(nullptr, b.poolNode(at(3 * intptr_t(sizeof(PooledSurface)))));
    b.m_surfaceArray = nullptr;
}

TEST(IntelBuffering, RecordsComeBackFromAnyList) {
    CBuffering b;
    OutputRecord* r = b.takeFreeRecord();   // made on demand
    ASSERT_NE(nullptr, r);
    b.pushRecord(b.m_outputQueue, r);
    EXPECT_EQ(1u, b.queued(b.m_outputQueue));
    EXPECT_EQ(r, b.popRecord(b.m_outputQueue));
    EXPECT_EQ(nullptr, b.popRecord(b.m_outputQueue));
    b.giveBackRecord(r);
    EXPECT_EQ(r, b.takeFreeRecord());
    delete r;
}

// An allocator whose LockFrame fails a chosen number of times on the
// delivery thread (the stand-in writes pictures on the test's thread).
class FailingLockAllocator : public GeneralAllocator {
public:
    mfxStatus LockFrame(mfxMemId mid, mfxFrameData* ptr) noexcept override {
        if (std::this_thread::get_id() != caller) ++deliveries;
        if (std::this_thread::get_id() != caller && failures.load() > 0) {
            --failures;
            ++failed;
            return MFX_ERR_LOCK_MEMORY;
        }
        return GeneralAllocator::LockFrame(mid, ptr);
    }
    static std::atomic<int> failures, failed, deliveries;
    static std::thread::id caller;
};
std::atomic<int> FailingLockAllocator::deliveries{0};
std::thread::id FailingLockAllocator::caller;
std::atomic<int> FailingLockAllocator::failures{0};
std::atomic<int> FailingLockAllocator::failed{0};

class FailingLockPipeline : public CDecodingPipeline {
protected:
    mfxheap::Ptr<GeneralAllocator> NewAllocator() override {
        return mfxheap::Ptr<GeneralAllocator>(mfxheap::create<FailingLockAllocator>());
    }
};

struct PipelineCounter {
    static int onFrame(const PipelineFrame* f) {
        auto* self = static_cast<PipelineCounter*>(f->context);
        EXPECT_NE(nullptr, f->surface->Data.Y);
        ++self->frames;
        return 0;
    }
    std::atomic<int> frames{0};
};

mfxBitstream bitstream(std::vector<uint8_t>& bytes, mfxU64 ts) {
    mfxBitstream bs{};
    bs.Data = bytes.data();
    bs.DataLength = bs.MaxLength = static_cast<mfxU32>(bytes.size());
    bs.TimeStamp = ts;
    bs.DataFlag = MFX_BITSTREAM_EOS;
    return bs;
}

TEST_F(IntelDelivery, FailedLockIsReportedAndDeliveryGoesOn) {
    FailingLockAllocator::failures = 1;
    FailingLockAllocator::failed = 0;
    FailingLockAllocator::deliveries = 0;
    FailingLockAllocator::caller = std::this_thread::get_id();
    PipelineCounter counter;
    FailingLockPipeline p;
    DecodePipelineParams params;
    params.codecId = MFX_CODEC_AVC;
    params.callbackContext = &counter;
    params.frameCallback = &PipelineCounter::onFrame;
    ASSERT_EQ(MFX_ERR_NONE, p.Init(&params));
    // Paced by the deliveries (a fake-clock wait for a surface does not
    // block). The failure shows on the packet during or after which the
    // delivery thread met it, and later pictures still arrive.
    auto delivered = [](int n) {
        for (int k = 0; k < 1000000 && FailingLockAllocator::deliveries.load() < n; ++k) std::this_thread::yield();
    };
    int errors = 0;
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> next = unit(false, 64, 64, i, i == 0);
        mfxBitstream b = bitstream(next, i);
        const mfxStatus sts = p.DecodePacket(&b);
        if (sts == MFX_ERR_LOCK_MEMORY) ++errors;
        else EXPECT_EQ(MFX_ERR_NONE, sts);
        delivered(i + 1);
    }
    EXPECT_EQ(1, errors);
    EXPECT_EQ(1, FailingLockAllocator::failed.load());
    for (int i = 0; i < 1000000 && counter.frames.load() < 19; ++i) std::this_thread::yield();
    p.Close();
    EXPECT_EQ(19, counter.frames.load());
    EXPECT_TRUE(m_log.contains("Lock failed")) << m_log.text();
}

TEST_F(IntelDelivery, ReleaseWhileTheHostCallbackBlocks) {
    std::promise<void> entered, open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<bool> first{true};
    Collector col;
    col.hook = [&] {
        if (first.exchange(false)) {
            entered.set_value();
            gate.wait();
        }
    };
    Decoder d = start(&col, HW_INTEL_H264, 30);
    for (int i = 0; i < 8; ++i) decode(d.get(), unit(false, 64, 64, i, i == 0), i);
    entered.get_future().wait();
    HwVideoDecoder* raw = d.release();
    std::thread destroyer([raw] { HwReleaseVideoDecoder(raw); });
    open.set_value();
    destroyer.join();
    EXPECT_EQ(0, sim().openSessions());
    EXPECT_EQ(0, dec().heldSurfaces());
    EXPECT_GE(col.all().size(), 1u);
    EXPECT_LE(col.all().size(), 8u);
}

TEST_F(IntelDelivery, HostMayReleaseTheDecoderInsideItsCallback) {
    Collector col;
    Decoder d = create();
    HwVideoDecoder* raw = d.get();
    std::atomic<int> calls{0};
    std::promise<void> released, decoded;
    std::shared_future<void> hostDone = decoded.get_future().share();
    col.hook = [&] {
        if (++calls == 2) {
            hostDone.wait();  // the host is no longer inside decode
            HwReleaseVideoDecoder(raw);
            released.set_value();
        }
    };
    HwVideoDecoderConfig cfg = config(2, &col, 30);
    ASSERT_TRUE(d->init(&cfg));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, i, i == 0), i));
    d.release();
    decoded.set_value();
    released.get_future().wait();
    // The delivery thread finishes the teardown on its own.
    for (int i = 0; i < 200000 && (sim().openSessions() != 0 || dec().openDecoders() != 0); ++i) std::this_thread::yield();
    CDecodingPipeline::JoinReleasedThreads();
    EXPECT_EQ(0, sim().openSessions());
    EXPECT_EQ(0, dec().openDecoders());
    EXPECT_EQ(2, calls.load());
    EXPECT_TRUE(m_log.contains("released from its own frame callback"));
}

// The host releases the decoder from inside its callback while its own
// thread is inside decode: during the end-of-stream drain, and while a data
// packet waits for a busy device. The release is made to fall inside the
// call through the clock (the drain reads it as it starts, the busy retry
// sleeps): the delivery thread is held at the first picture until then and
// releases at the second. No picture comes after the release, and the decode
// in progress finishes the teardown before it returns.
TEST_F(IntelDelivery, ReleaseInsideTheCallbackWhileDecodeRuns) {
    for (bool drain : {true, false}) {
        sim().reset();
        dec().reset();
        Collector col;
        Decoder d = create();
        HwVideoDecoder* raw = d.get();
        std::mutex mu;
        std::condition_variable cv;
        bool gateOpen = false, released = false, armed = false;
        std::atomic<int> calls{0};
        col.hook = [&] {
            const int n = ++calls;
            std::unique_lock<std::mutex> g(mu);
            if (n == 1) cv.wait(g, [&] { return gateOpen; });
            if (n == 2) {
                HwReleaseVideoDecoder(raw);
                released = true;
                cv.notify_all();
            }
        };
        const std::thread::id host = std::this_thread::get_id();
        uint32_t now = 1000;
        auto openGateAndWait = [&](bool waitForRelease) {
            std::unique_lock<std::mutex> g(mu);
            if (!armed || std::this_thread::get_id() != host || gateOpen) return;
            gateOpen = true;
            cv.notify_all();
            if (waitForRelease) cv.wait(g, [&] { return released; });
        };
        platform::testing::ClockHooks hooks;
        hooks.now = [&] {
            if (drain) openGateAndWait(false);
            return now;
        };
        hooks.sleep = [&](uint32_t ms) {
            now += ms;
            if (!drain) openGateAndWait(true);
        };
        platform::testing::setClock(hooks);
        HwVideoDecoderConfig cfg = config(HW_INTEL_H264, &col, 30);
        ASSERT_TRUE(d->init(&cfg));
        const int packets = drain ? 6 : 3;
        for (int i = 0; i < packets; ++i) ASSERT_TRUE(decode(d.get(), unit(false, 64, 64, i, i == 0), i));
        d.release();
        {
            std::lock_guard<std::mutex> g(mu);
            armed = true;
        }
        if (drain) {
            HwDecoderPacket end{};
            raw->decode(&end);
        } else {
            sim().script(Call::DecodeFrameAsync, MFX_WRN_DEVICE_BUSY, 100);
            decode(raw, unit(false, 64, 64, packets, false), packets);
        }
        // Torn down by the decode that just returned.
        EXPECT_EQ(0, sim().openSessions()) << drain;
        EXPECT_EQ(0, dec().openDecoders()) << drain;
        EXPECT_EQ(2u, col.all().size()) << drain;
        EXPECT_TRUE(released);
        platform::testing::clearClock();
        CDecodingPipeline::JoinReleasedThreads();
    }
}

}  // namespace
}  // namespace inteldec
