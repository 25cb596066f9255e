// Fault sweep: one standard decoder session (create, init, a short real
// H.264 stream with B-frames and a sequence change, the end of the stream,
// release) runs once; every
// vendor call it made is then made to fail, one per rerun. Each rerun must
// end cleanly: false results where the failure reaches the host, no crash,
// nothing alive in the stand-ins (but the object whose own destroy call was
// failed) and no violation. A table of call sites and outcomes is printed.
#include <cstdio>
#include <map>
#include <set>

#include "../sim_nvcuvid/av_test_stream.h"
#include "nvdec_test_support.h"

namespace nvdec_test {
namespace {

struct Site {
    bool cuda;           // CUDA stand-in, else NVCUVID
    std::string entry;
    int nth;             // occurrence in the clean session, 1 = first
};

struct Outcome {
    bool created = false;
    bool initialised = false;
    std::string decodes;   // one letter per packet: T true, F false
    size_t pictures = 0;
};

class FaultSweepTest : public NvdecTest {
protected:
    // A short H.264 stream with B-frames and a sequence change to a smaller
    // size, made once.
    static const std::vector<std::vector<unsigned char>>& stream() {
        static const std::vector<std::vector<unsigned char>> packets = [] {
            std::vector<std::vector<unsigned char>> all;
            for (const EncoderSetup& part : {EncoderSetup{"libx264", 96, 64, 5, 5, 1, AV_PIX_FMT_YUV420P},
                                             EncoderSetup{"libx264", 64, 48, 3, 3, 0, AV_PIX_FMT_YUV420P}}) {
                Stream s;
                if (encode(part, &s)) all.insert(all.end(), s.packets.begin(), s.packets.end());
            }
            return all;
        }();
        return packets;
    }

    // The standard session (real mode), with m_decoder released at the end.
    Outcome runSession() {
        Outcome o;
        cuvid().setMode(HWSIM_NVCUVID_MODE_REAL);
        o.created = HwCreateVideoDecoder(HW_NVIDIA_H264, &m_decoder) == HW_RET_OK;
        if (o.created) o.initialised = init(HW_NVIDIA_H264);
        if (o.created) {
            int64_t timestamp = 0;
            for (const auto& p : stream()) o.decodes += decode(p.data(), static_cast<int>(p.size()), ++timestamp) ? 'T' : 'F';
            o.decodes += decode(nullptr, 0, 0) ? 'T' : 'F';
        }
        o.pictures = m_frames.size();
        release();
        return o;
    }

    static std::vector<Site> sitesOfTheLastRun() {
        std::vector<Site> sites;
        std::map<std::string, int> seen;
        for (int i = 0; i < cuda().callLogSize(); ++i) {
            HwSimCudaCall c;
            if (cuda().callLogEntry(i, &c) == 0) sites.push_back({true, c.entry, ++seen["cuda:" + std::string(c.entry)]});
        }
        EXPECT_EQ(cuvid().callLogDropped(), 0);
        for (const HwSimNvcuvidCall& c : cuvid().calls()) {
            sites.push_back({false, c.entry, ++seen["cuvid:" + std::string(c.entry)]});
        }
        return sites;
    }

    // What the stand-ins still hold; empty when nothing.
    static std::string leftovers() {
        std::string out;
        const HwSimNvcuvidLive l = cuvid().liveCounts();
        HwSimCudaLive c{};
        cuda().live(&c);
        auto add = [&](int n, const char* what) {
            if (n) out += std::to_string(n) + " " + what + " ";
        };
        add(l.parsers, "parser");
        add(l.decoders, "decoder");
        add(l.mappings, "mapping");
        add(l.ctxLocks, "lock");
        add(l.heldCtxLocks, "held-lock");
        add(c.contexts, "context");
        add(c.regions, "region");
        add(c.allocations, "allocation");
        return out;
    }
};

// The objects a failed destroy call leaves behind (the failure is injected
// before the stand-in does anything, and the library has no second way).
const std::map<std::string, std::string> kLeftByFailedDestroy = {
    {"cuvidDestroyVideoParser", "1 parser "},
    {"cuvidDestroyDecoder", "1 decoder 1 lock "},   // the lock stays with the decoder
    {"cuvidCtxLockDestroy", "1 lock "},
    {"cuCtxDestroy_v2", "1 context "},
};

TEST_F(FaultSweepTest, EveryVendorCallFailingOnceEndsCleanly) {
    if (stream().size() != 8) GTEST_SKIP() << "libx264 cannot encode the stream here";
    const Outcome clean = runSession();
    ASSERT_TRUE(clean.initialised);
    ASSERT_EQ(clean.decodes, "TTTTTTTTT");
    ASSERT_EQ(clean.pictures, 8u);
    const std::vector<Site> sites = sitesOfTheLastRun();
    ASSERT_GT(sites.size(), 20u);
    expectClean();

    std::printf("%-28s %3s  %-5s %-6s %-7s %-8s %s\n", "call", "nth", "init", "decode", "frames", "result",
                "left alive");
    for (const Site& site : sites) {
        cuvid().reset();
        cuda().reset();
        m_frames.clear();
        if (site.cuda) {
            cuda().failCall(site.entry.c_str(), site.nth, CUDA_ERROR_UNKNOWN);
        } else {
            cuvid().failCall(site.entry.c_str(), site.nth, CUDA_ERROR_UNKNOWN);
        }
        const Outcome o = runSession();
        const std::string left = leftovers();
        auto allowed = kLeftByFailedDestroy.find(site.entry);
        const bool leftOk = left.empty() || (allowed != kLeftByFailedDestroy.end() && left == allowed->second);
        const std::vector<std::string> violations = cuvid().violations();
        const bool clean = leftOk && violations.empty() && cuda().violationCount() == 0;
        std::printf("%-28s %3d  %-5s %-6s %-7zu %-8s %s\n", site.entry.c_str(), site.nth,
                    o.initialised ? "true" : "false", o.decodes.c_str(), o.pictures, clean ? "clean" : "FAULT",
                    left.c_str());
        EXPECT_TRUE(o.created) << site.entry;
        EXPECT_TRUE(leftOk) << site.entry << " #" << site.nth << " left " << left;
        for (const std::string& v : violations) ADD_FAILURE() << site.entry << " #" << site.nth << ": " << v;
        EXPECT_EQ(cuda().violationCount(), 0) << site.entry << " #" << site.nth;
        // A failure that stops init leaves every decode false with nothing delivered.
        if (!o.initialised) {
            EXPECT_EQ(o.decodes, "FFFFFFFFF") << site.entry;
            EXPECT_EQ(o.pictures, 0u) << site.entry;
        }
        EXPECT_LE(o.pictures, 8u);
    }
    cuvid().reset();
    cuda().reset();
}

}  // namespace
}  // namespace nvdec_test
