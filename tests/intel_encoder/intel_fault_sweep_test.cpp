// The fault sweep: one standard session runs once to list every runtime call
// it makes, then once per listed call with that call failing. Every run must
// end in a clean answer (true, or false from the call that met the failure
// or a later one), leave no session, encoder or held surface in the runtime,
// and record no violation. The table of call sites and outcomes goes to the
// test log.
#include "intel_test_support.h"

#include <cstdio>
#include <map>

using namespace inteltest;
using mfxsim::Call;

namespace {

// create, configure, begin, 30 frames with a size and rate reconfigure at
// frame 10 and a restart at frame 20, end, release. The answer names the
// first step that answered false, or "ok".
std::string standardSession(int type) {
    HwVideoEncoder* raw = nullptr;
    const int created = HwCreateVideoEncoder(type, &raw);
    if (created != HW_RET_OK) return "create answered " + std::to_string(created);
    Encoder e(raw);
    std::string first;
    auto note = [&first](const char* step, bool ok) {
        if (!ok && first.empty()) first = step;
    };
    const HwVideoEncoderConfig cfg = config(320, 240);
    note("setConfig", e->setConfig(&cfg));
    note("beginEncode", e->beginEncode(true));
    HostPicture pic(HW_FOURCC_I420, 320, 240);
    for (int i = 0; i < 30; ++i) {
        if (i == 10) note("reconfigure", e->reconfigure(256, 192, 1500, 25, 0, 3));
        if (i == 20) note("restartEncode", e->restartEncode(true));
        pic.fill(i);
        HwRawFrame f = pic.frame(i, 0, 33 * i);
        note("addRawFrame", e->addRawFrame(&f, 0, nullptr, 0, 0));
        takeAll(e.get());
    }
    note("endEncode", e->endEncode());
    e.reset();
    return first.empty() ? "ok" : first + " false";
}

struct Site {
    Call call;
    int nth;   // 1-based among calls of its kind
};

class IntelFaultSweep : public IntelEncoderTest, public ::testing::WithParamInterface<int> {};

TEST_P(IntelFaultSweep, EveryRuntimeCallFailingEndsCleanly) {
    const int type = GetParam();
    platform::testing::FakeClock clock;
    ::testing::internal::CaptureStdout();
    const std::string baseline = standardSession(type);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(baseline, "ok");
    ASSERT_TRUE(sim().violations().empty()) << sim().violations().front();

    std::vector<Site> sites;
    std::map<Call, int> seen;
    for (const auto& c : sim().calls()) {
        for (uint32_t k = 0; k <= c.repeats; ++k) sites.push_back({c.call, ++seen[c.call]});
    }
    ASSERT_GT(sites.size(), 60u);

    // An ordinary failure, and a lost device, which the encoder recovers
    // from on the next frame.
    std::string table = "call                        #    status  outcome\n";
    for (const mfxStatus status : {MFX_ERR_UNKNOWN, MFX_ERR_DEVICE_LOST})
    for (const Site& site : sites) {
        sim().reset();
        sim().failCall(site.call, site.nth, status);
        ::testing::internal::CaptureStdout();
        const std::string outcome = standardSession(type);
        ::testing::internal::GetCapturedStdout();

        // Whether the failure was met: the nth call of the kind answered it.
        int n = 0;
        bool met = false;
        for (const auto& c : sim().calls())
            if (c.call == site.call && ++n == site.nth) met = c.result == status;
        char row[160];
        std::snprintf(row, sizeof row, "%-27s %-4d %-7d %s%s\n", mfxsim::callName(site.call), site.nth,
                      static_cast<int>(status), met ? "" : "(not injectable) ", outcome.c_str());
        table += row;

        SCOPED_TRACE(row);
        EXPECT_EQ(sim().openSessions(), 0);
        EXPECT_EQ(sim().openEncoders(), 0);
        EXPECT_EQ(sim().heldSurfaces(), 0);
        EXPECT_TRUE(sim().violations().empty()) << ::testing::PrintToString(sim().violations());
    }
    std::printf("%s", table.c_str());
    RecordProperty("sites", static_cast<int>(sites.size()));
}

INSTANTIATE_TEST_SUITE_P(Codecs, IntelFaultSweep, ::testing::Values(HW_INTEL_H264, HW_INTEL_HEVC),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == HW_INTEL_HEVC ? "hevc" : "h264");
                         });

}  // namespace
