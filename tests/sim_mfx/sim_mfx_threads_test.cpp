// The stand-in runtime's records may be read from one thread while another
// encodes.
#include "sim_mfx_util.h"

#include <atomic>
#include <thread>

namespace {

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
        for (int n = 0; n <= kFrames; ++n) {
            simtest::Surface* surf = nullptr;
            if (n < kFrames) {
                for (auto& s : surfaces)
                    if (s->s.Data.Locked == 0) surf = s.get();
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
                if (surf || st != MFX_ERR_NONE) break;   // a drain repeats until the encoder is empty
            }
        }
        done = true;
    });
    size_t seen = 0;
    while (!done) {
        auto outs = sim->outputs();
        EXPECT_GE(outs.size(), seen);
        seen = outs.size();
        (void)sim->submits();
        (void)sim->heldSurfaces();
    }
    encoder.join();
    EXPECT_EQ(kFrames, encoded.load());
    EXPECT_EQ(static_cast<size_t>(kFrames), sim->outputs().size());
    EXPECT_TRUE(sim->violations().empty());
}

}  // namespace
