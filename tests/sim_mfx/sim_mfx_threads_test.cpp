// The stand-in runtime on several threads: records read from one thread
// while another encodes, and sessions that do not wait for each other.
#include "mfx/mfx_sim_bitstream.h"
#include "mfx/mfx_sim_decode_control.h"
#include "sim_mfx_util.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using mfxsim::Call;

// Opened once by one thread, waited for by another. The wait gives up after
// a few seconds: that only happens when the test fails.
class Gate {
public:
    // The flag is set under the mutex, so a waiter that has just found it false cannot miss the
    // notification. It is not reset, so a later wait() returns at once.
    void open() {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_open = true;
        }
        m_cv.notify_all();
    }
    // Returns true once the gate is open and false if ten seconds pass first. The predicate also
    // covers spurious wakeups and a gate opened before the wait began.
    bool wait() {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::seconds(10), [&] { return m_open; });
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_open = false;
};

// One frame through an encoder session: submit and synchronise.
mfxStatus encodeOne(mfxSession session, simtest::Surface& surface, simtest::Bitstream& bs, uint32_t order) {
    // The order number also selects the picture content, so different small numbers give different
    // pictures.
    surface.fill(order);
    surface.s.Data.FrameOrder = order;
    bs.clear();
    mfxSyncPoint sp = nullptr;
    mfxStatus st = MFXVideoENCODE_EncodeFrameAsync(session, nullptr, &surface.s, &bs.bs, &sp);
    // There is a sync point to wait for only when the submission succeeded. Any other status,
    // MORE_DATA included, goes back to the caller as it is.
    if (st == MFX_ERR_NONE) st = MFXVideoCORE_SyncOperation(session, sp, 300000);
    return st;
}

// One synthetic picture through a decoder session of its own: header, Init,
// submission and synchronisation, then DECODE_Close.
mfxStatus decodeOne(mfxSession session) {
    mfxsim::SyntheticFrameFields f;
    f.frameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_REF;
    // au owns the bytes bs points to and has to outlive the DecodeFrameAsync call below.
    std::vector<uint8_t> au = mfxsim::syntheticAccessUnit(false, 96, 64, f);
    mfxBitstream bs{};
    bs.Data = au.data();
    bs.DataLength = bs.MaxLength = static_cast<mfxU32>(au.size());
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    // Fills in the frame information from the stream. The I/O pattern and depth are the caller's
    // to choose and are set afterwards, before Init.
    mfxStatus st = MFXVideoDECODE_DecodeHeader(session, &bs, &par);
    if (st != MFX_ERR_NONE) return st;
    par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    par.AsyncDepth = 1;
    if ((st = MFXVideoDECODE_Init(session, &par)) != MFX_ERR_NONE) return st;
    // NV12 takes one and a half bytes per pixel. For a 96x64 allocation that is 9216 bytes: 6144
    // of luma, then 3072 of chroma.
    std::vector<uint8_t> pixels(size_t(par.mfx.FrameInfo.Width) * par.mfx.FrameInfo.Height * 3 / 2);
    mfxFrameSurface1 work{};
    work.Info = par.mfx.FrameInfo;
    work.Data.Y = pixels.data();
    work.Data.UV = pixels.data() + size_t(par.mfx.FrameInfo.Width) * par.mfx.FrameInfo.Height;
    // The pitch equals the width, with no padding, which is what lets the chroma plane start at
    // exactly Width * Height.
    work.Data.PitchLow = par.mfx.FrameInfo.Width;
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sp = nullptr;
    st = MFXVideoDECODE_DecodeFrameAsync(session, &bs, &work, &out, &sp);
    if (st == MFX_ERR_NONE) st = MFXVideoCORE_SyncOperation(session, sp, 300000);
    // Runs even if decoding failed, so that the session can be used again. The decoding error
    // takes precedence over the result of the close.
    const mfxStatus closed = MFXVideoDECODE_Close(session);
    return st != MFX_ERR_NONE ? st : closed;
}

// A call that takes its time in one session (here: blocked in the finished-
// bitstream hook of its SyncOperation) holds up no call of another session.
TEST(SimMfxThreads, ACallInOneSessionDoesNotHoldUpAnother) {
    mfxsim::DecodeReset sim;
    // decodeOne() feeds synthetic access units, so this is switched on before any case runs.
    sim->setSyntheticStreams(true);
    struct Case {
        const char* what;
        std::function<mfxStatus()> other;   // the other session's work, on the test's thread
    };
    // Session b is opened once and shared by the cases, so each of them must leave it usable for
    // the next. Session a is opened anew for each case.
    simtest::Session b;
    ASSERT_EQ(MFX_ERR_NONE, b.status);
    simtest::Params pb(MFX_CODEC_AVC, 160, 96);
    simtest::Surface surfaceB(pb.par.mfx.FrameInfo);
    simtest::Bitstream bsB;
    const Case cases[] = {
        {"encode a frame",
         [&] {
             // The result is ignored on purpose: when no encoder is open yet, the close just
             // reports that. It makes sure that the Init which follows starts from a closed
             // encoder.
             MFXVideoENCODE_Close(b.handle);
             const mfxStatus st = MFXVideoENCODE_Init(b.handle, &pb.par);
             return st != MFX_ERR_NONE ? st : encodeOne(b.handle, surfaceB, bsB, 0);
         }},
        {"decode a picture", [&] { return decodeOne(b.handle); }},
        {"open and close a session",
         [&] {
             // Session c is closed by its destructor when the lambda returns, so the case covers
             // the close as well as the open.
             simtest::Session c;
             mfxIMPL impl = 0;
             return c.status != MFX_ERR_NONE ? c.status : MFXQueryIMPL(c.handle, &impl);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        simtest::Session a;
        ASSERT_EQ(MFX_ERR_NONE, a.status);
        simtest::Params pa(MFX_CODEC_AVC, 320, 240);
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(a.handle, &pa.par));
        simtest::Surface surfaceA(pa.par.mfx.FrameInfo);
        simtest::Bitstream bsA;
        // The two gates fix the order: inHook says that session a is blocked, and otherDone lets
        // it go on once the other session has finished its work.
        Gate inHook, otherDone;
        // Takes the result of the wait inside the hook. If the other session had to wait for the
        // blocked call, the wait would time out after ten seconds and store false, so the test
        // fails instead of hanging.
        std::atomic<bool> otherCameFirst{false};
        std::thread::id threadA;
        std::mutex idLock;
        sim.general().setFinishedBitstreamHook([&](mfxBitstream&) {
            {
                std::lock_guard<std::mutex> g(idLock);
                // The hook is shared by the sessions, and the encode case finishes a bitstream on
                // the test's own thread. Without this return that thread would wait for a gate it
                // has yet to open itself.
                if (std::this_thread::get_id() != threadA) return;
            }
            inHook.open();
            otherCameFirst = otherDone.wait();
        });
        mfxStatus stA = MFX_ERR_UNKNOWN;
        std::thread first([&] {
            {
                std::lock_guard<std::mutex> g(idLock);
                // Stored before encoding starts, so the hook finds the id in place. The mutex
                // covers the access from both threads.
                threadA = std::this_thread::get_id();
            }
            stA = encodeOne(a.handle, surfaceA, bsA, 7);
        });
        // The other work starts only when session a is known to be inside the hook. Otherwise the
        // two could simply run one after the other and prove nothing.
        ASSERT_TRUE(inHook.wait());
        const mfxStatus stOther = c.other();
        otherDone.open();
        // The join comes before stA is read, as stA is a plain variable written by that thread. It
        // also comes before the hook is removed.
        first.join();
        // The hook refers to locals of this loop pass, so it has to be gone before they are
        // destroyed.
        sim.general().setFinishedBitstreamHook(nullptr);
        EXPECT_EQ(MFX_ERR_NONE, stOther);
        EXPECT_EQ(MFX_ERR_NONE, stA);
        EXPECT_TRUE(otherCameFirst) << "the other session waited for the blocked call";
    }
    EXPECT_TRUE(sim.general().violations().empty());
}

// One thread encodes 200 pictures while this one keeps reading the records. The checks during the
// run are loose, since the moment of each read is arbitrary; exact counts are compared after the
// join.
TEST(SimMfxThreads, RecordsCanBeReadWhileAnotherThreadEncodes) {
    mfxsim::Reset sim;
    simtest::Session session;
    ASSERT_EQ(MFX_ERR_NONE, session.status);
    simtest::Params p(MFX_CODEC_AVC, 160, 128, 2);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));

    constexpr int kFrames = 200;
    std::atomic<bool> done{false};
    std::atomic<int> encoded{0};
    std::thread encoder([&] {
        std::vector<std::unique_ptr<simtest::Surface>> surfaces;
        for (int i = 0; i < 4; ++i) surfaces.push_back(std::make_unique<simtest::Surface>(p.par.mfx.FrameInfo));
        simtest::Bitstream bs;
        // The pass with n equal to kFrames submits no surface and drains what the encoder still
        // holds.
        for (int n = 0; n <= kFrames; ++n) {
            simtest::Surface* surf = nullptr;
            if (n < kFrames) {
                for (auto& s : surfaces)
                    if (s->s.Data.Locked == 0) surf = s.get();
                // Ends the encoding early if no surface is free. The shortfall then shows in the
                // count of encoded pictures after the join.
                if (!surf) break;
                surf->fill(static_cast<uint32_t>(n));
                surf->s.Data.FrameOrder = static_cast<mfxU32>(n);
            }
            for (;;) {
                bs.clear();
                mfxSyncPoint sp = nullptr;
                mfxStatus st = MFXVideoENCODE_EncodeFrameAsync(session.handle, nullptr, surf ? &surf->s : nullptr,
                                                               &bs.bs, &sp);
                if (st == MFX_ERR_NONE && MFXVideoCORE_SyncOperation(session.handle, sp, 300000) == MFX_ERR_NONE)
                    ++encoded;
                // A submission makes one call whatever the result, and a picture that is held back
                // comes out in a later call.
                if (surf || st != MFX_ERR_NONE) break;   // a drain repeats until the encoder is empty
            }
        }
        // Set after the drain, as the last act of the thread. It ends the polling loop below.
        done = true;
    });
    size_t seen = 0;
    while (!done) {
        auto outs = sim->outputs();
        // Outputs may be added between two reads but must not disappear, so the size never goes
        // down.
        EXPECT_GE(outs.size(), seen);
        seen = outs.size();
        (void)sim->submits();
        (void)sim->heldSurfaces();
    }
    encoder.join();
    // The thread has been joined, so both counts are final: each picture was returned once and
    // recorded once.
    EXPECT_EQ(kFrames, encoded.load());
    EXPECT_EQ(static_cast<size_t>(kFrames), sim->outputs().size());
    EXPECT_TRUE(sim->violations().empty());
}

}  // namespace
