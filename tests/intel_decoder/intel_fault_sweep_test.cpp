// Fault sweep: a standard decoder session runs once; then once more for
// every runtime call it made, with that one call failing. Every run must end
// cleanly: no crash, no session, decoder, held surface or thread left, and
// no violation of the runtime's rules.
#include "intel_decoder_support.h"

#include <dirent.h>

#include <cstdio>
#include <map>
#include <string>

namespace inteldec {
namespace {

using mfxsim::Call;

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

struct Outcome {
    bool init = false;
    int decoded = 0, refused = 0;
    size_t pictures = 0;
};

// Create, init, eight packets (with a stream change), release.
Outcome standardSession() {
    Outcome o;
    Collector col;
    {
        Decoder d = create(HW_INTEL_H264);
        // Enough surfaces that no packet waits for the delivery thread (the
        // fake clock makes such a wait run out at once).
        HwVideoDecoderConfig cfg = config(HW_INTEL_H264, &col, 30);
        o.init = d->init(&cfg);
        if (o.init) {
            for (int i = 0; i < 8; ++i) {
                const bool ok = i < 5 ? decode(d.get(), unit(false, 128, 96, i, i == 0), i)
                                      : decode(d.get(), unit(false, 96, 64, i - 5, i == 5), i);
                (ok ? o.decoded : o.refused) += 1;
            }
            // Let the pictures the runtime finished reach the host.
            col.waitFor(mfxsim::decodeControl().pictures().size(), 2);
        }
    }
    o.pictures = col.all().size();
    return o;
}

class IntelFaultSweep : public IntelDecoderTest {};

TEST_F(IntelFaultSweep, EveryRuntimeCallMayFail) {
    const int threadsBefore = threadCount();
    const Outcome normal = standardSession();
    ASSERT_TRUE(normal.init);
    ASSERT_EQ(8, normal.decoded) << m_log.text();
    std::vector<mfxsim::CallRecord> log = sim().calls();
    ASSERT_FALSE(log.empty());

    std::printf("\n%-36s %5s  %-6s %-9s %-8s %s\n", "call site", "n-th", "init", "decode", "pictures", "end");
    std::map<int, int> seen;  // occurrences per call kind so far
    for (const mfxsim::CallRecord& rec : log) {
        const int kind = static_cast<int>(rec.call);
        const int nth = ++seen[kind];
        // Calls that take no script: close is never refused, Other is not
        // part of a decoder session.
        if (rec.call == Call::SessionClose || rec.call == Call::Other) continue;
        sim().reset();
        dec().reset();
        if (nth > 1) sim().script(rec.call, MFX_ERR_NONE, nth - 1);
        sim().script(rec.call, MFX_ERR_UNKNOWN);
        const Outcome o = standardSession();
        // A joined thread may linger in /proc for a moment.
        for (int k = 0; k < 100000 && threadCount() != threadsBefore; ++k) std::this_thread::yield();
        bool clean = sim().openSessions() == 0 && dec().openDecoders() == 0 && dec().heldSurfaces() == 0 &&
                     threadCount() == threadsBefore && sim().violations().empty();
        std::printf("%-36s %5d  %-6s %2d ok %2d x %8zu %s\n", rec.name.c_str(), nth, o.init ? "true" : "false",
                    o.decoded, o.refused, o.pictures, clean ? "clean" : "NOT CLEAN");
        EXPECT_TRUE(clean) << rec.name << " #" << nth << ": sessions " << sim().openSessions() << ", decoders "
                           << dec().openDecoders() << ", held " << dec().heldSurfaces() << ", threads "
                           << threadCount() << " of " << threadsBefore;
        for (const auto& v : sim().violations()) ADD_FAILURE() << rec.name << " #" << nth << ": " << v;
        EXPECT_TRUE(o.init || o.decoded == 0) << rec.name;
    }
    sim().reset();
}

}  // namespace
}  // namespace inteldec
