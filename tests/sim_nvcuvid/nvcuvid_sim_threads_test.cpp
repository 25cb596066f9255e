// Several NVIDIA decoders, each on a thread of its own, through the NVCUVID
// and CUDA stand-ins at the same time, in scripted and in real mode: each
// session gets its own pictures, the records of each session's calls are its
// own and in its order, and neither stand-in records a violation. Run under
// ThreadSanitizer too.
#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "av_test_stream.h"
#include "cuda/cuda_sim_control.h"
#include "hwvideo/hwvideo.h"
#include "nvcuvid/nvcuvid_sim_control.h"

namespace {

using Ctl = NvcuvidSimControl;

Ctl& cuvid() { return Ctl::get(); }
CudaSimControl& cuda() { return CudaSimControl::get(); }
uint64_t thisThread() { return static_cast<uint64_t>(pthread_self()); }

// A picture as the host received it.
struct Delivered {
    std::vector<uint8_t> bytes;
    int width = 0;
    int height = 0;
    int stride = 0;
    int64_t timestamp = 0;
};

// One session: its decoder's type and input, and what it saw. Only its own
// thread touches it until the threads are joined.
struct Session {
    int type = HW_NVIDIA_H264;
    std::vector<uint8_t> payload;                     // scripted: what every packet carries
    CUVIDEOFORMAT format{};                           // scripted: the sequence
    int firstPicture = 0;                             // scripted: picture numbers from here on
    std::vector<std::vector<unsigned char>> packets;  // real: the access units
    int pictures = 0;                                 // packets with one picture each

    uint64_t thread = 0;
    std::vector<Delivered> frames;
    std::string failure;   // first thing that went wrong on the thread

    static int onFrame(const HwDecodedFrame* frame) {
        Session* s = static_cast<Session*>(frame->userContext);
        Delivered d;
        d.bytes.assign(frame->data, frame->data + frame->size);
        d.width = frame->width;
        d.height = frame->height;
        d.stride = frame->stride;
        d.timestamp = frame->timestamp;
        s->frames.push_back(std::move(d));
        return 0;
    }
    int64_t timestampOf(int packet) const { return (static_cast<int64_t>(firstPicture) + packet) * 1000 + 7; }
};

bool decode(HwVideoDecoder* d, const void* data, size_t size, int64_t timestamp) {
    HwDecoderPacket p;
    std::memset(&p, 0, sizeof p);
    p.data = static_cast<const uint8_t*>(data);
    p.size = static_cast<int32_t>(size);
    p.timestamp = timestamp;
    return d->decode(&p);
}

// The parser the decoder created on this thread, from the call record.
CUvideoparser parserOfThisThread() {
    CUvideoparser parser = nullptr;
    for (const HwSimNvcuvidCall& c : cuvid().calls("cuvidCreateVideoParser")) {
        if (c.thread == thisThread() && c.result == CUDA_SUCCESS) parser = static_cast<CUvideoparser>(c.handle);
    }
    return parser;
}

// Runs one session on the calling thread once `start` opens.
void run(Session& s, bool scripted, const std::function<void()>& waitForStart) {
    s.thread = thisThread();
    waitForStart();
    HwVideoDecoder* d = nullptr;
    if (HwCreateVideoDecoder(s.type, &d) != HW_RET_OK) {
        s.failure = "no decoder";
        return;
    }
    HwVideoDecoderConfig config;
    std::memset(&config, 0, sizeof config);
    config.codecType = s.type;
    config.userContext = &s;
    config.onFrame = &Session::onFrame;
    if (!d->init(&config)) {
        s.failure = "init failed";
    } else if (scripted) {
        const CUvideoparser parser = parserOfThisThread();
        const HwSimNvcuvidEvent sequence = Ctl::sequence(s.format);
        if (cuvid().scriptParserPacket(parser, &sequence, 1) != 0 ||
            !decode(d, s.payload.data(), s.payload.size(), 0)) {
            s.failure = "sequence refused";
        }
        for (int i = 0; i < s.pictures && s.failure.empty(); ++i) {
            const HwSimNvcuvidEvent picture[] = {Ctl::decode(s.firstPicture + i, i == 0), Ctl::display(s.firstPicture + i)};
            cuvid().scriptParserPacket(parser, picture, 2);
            if (!decode(d, s.payload.data(), s.payload.size(), s.timestampOf(i))) s.failure = "packet " + std::to_string(i);
        }
    } else {
        for (size_t i = 0; i < s.packets.size() && s.failure.empty(); ++i) {
            if (!decode(d, s.packets[i].data(), s.packets[i].size(), s.timestampOf(static_cast<int>(i)))) {
                s.failure = "packet " + std::to_string(i);
            }
        }
        if (s.failure.empty() && !decode(d, nullptr, 0, -1)) s.failure = "end of stream";
    }
    HwReleaseVideoDecoder(d);
}

// Runs every session on a thread of its own, all let go at once.
void runTogether(std::vector<Session>& sessions, bool scripted) {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    auto waitForStart = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return open; });
    };
    std::vector<std::thread> threads;
    for (Session& s : sessions) threads.emplace_back([&s, scripted, &waitForStart] { run(s, scripted, waitForStart); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    cv.notify_all();
    for (std::thread& t : threads) t.join();
}

// The handle a session's decoder got, and the CUDA context it made.
CUvideodecoder decoderOf(const Session& s) {
    for (const HwSimNvcuvidCall& c : cuvid().calls("cuvidCreateDecoder")) {
        if (c.thread == s.thread && c.result == CUDA_SUCCESS) return static_cast<CUvideodecoder>(c.handle);
    }
    return nullptr;
}

CUcontext contextOf(const Session& s) {
    for (int i = 0; i < cuda().callLogSize(); ++i) {
        HwSimCudaCall c{};
        if (cuda().callLogEntry(i, &c) == 0 && c.thread == s.thread && std::string(c.entry) == "cuCtxCreate_v2") {
            return c.context;
        }
    }
    return nullptr;
}

class NvcuvidThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cuda().ok()) << "the CUDA stand-in's control functions did not load";
        ASSERT_TRUE(cuvid().ok()) << "the NVCUVID stand-in's control functions did not load";
        resetStandIns();
    }
    void TearDown() override { resetStandIns(); }
    static void resetStandIns() {
        cuvid().reset();
        cuda().reset();
    }

    // Nothing left alive, no violation in either stand-in.
    static void expectClean() {
        const HwSimNvcuvidLive l = cuvid().liveCounts();
        EXPECT_EQ(l.parsers + l.decoders + l.mappings + l.ctxLocks + l.heldCtxLocks, 0);
        HwSimCudaLive c{};
        cuda().live(&c);
        EXPECT_EQ(c.contexts + c.regions + c.allocations + c.stackedContexts, 0);
        for (const std::string& v : cuvid().violations()) ADD_FAILURE() << "NVCUVID stand-in violation: " << v;
        char text[512] = {};
        if (cuda().violationCount() > 0) cuda().lastViolation(text, sizeof text);
        EXPECT_EQ(cuda().violationCount(), 0) << text;
    }

    // The records of a session's thread: every call on its own handles, one
    // parse per packet with a copy of that packet's bytes, and each
    // displayed picture mapped, queried, copied by CUDA from the mapped
    // address under the session's own context, and unmapped, in that order.
    static void expectOwnRecords(const Session& s, const std::vector<std::vector<unsigned char>>& packets) {
        SCOPED_TRACE("session on thread " + std::to_string(s.thread));
        ASSERT_EQ(cuvid().callLogDropped(), 0);
        const CUvideodecoder decoder = decoderOf(s);
        ASSERT_NE(decoder, nullptr);
        CUvideoparser parser = nullptr;
        size_t parses = 0;
        std::vector<unsigned long long> mapped;
        std::string open;   // entries since the last map: status, then unmap
        for (const HwSimNvcuvidCall& c : cuvid().calls()) {
            if (c.thread != s.thread) continue;
            const std::string entry = c.entry;
            EXPECT_EQ(c.result, CUDA_SUCCESS) << entry;
            if (entry == "cuvidCreateVideoParser") parser = static_cast<CUvideoparser>(c.handle);
            if (entry == "cuvidParseVideoData") {
                EXPECT_EQ(c.handle, parser);
                ASSERT_LT(parses, packets.size());
                const std::vector<unsigned char>& packet = packets[parses++];
                EXPECT_EQ(std::vector<unsigned char>(c.data, c.data + c.dataSize), packet) << "parse " << parses;
            }
            if (entry == "cuvidDecodePicture" || entry == "cuvidMapVideoFrame64" || entry == "cuvidGetDecodeStatus" ||
                entry == "cuvidUnmapVideoFrame64" || entry == "cuvidDestroyDecoder") {
                EXPECT_EQ(c.handle, decoder) << entry;
            }
            if (entry == "cuvidMapVideoFrame64") {
                EXPECT_TRUE(open.empty()) << open;
                mapped.push_back(c.address);
                open = "map";
            } else if (entry == "cuvidGetDecodeStatus") {
                EXPECT_EQ(open, "map");
                open = "status";
            } else if (entry == "cuvidUnmapVideoFrame64") {
                EXPECT_EQ(open, "status");
                EXPECT_EQ(c.address, mapped.empty() ? 0 : mapped.back());
                open.clear();
            }
        }
        EXPECT_EQ(parses, packets.size());
        EXPECT_EQ(mapped.size(), static_cast<size_t>(s.pictures));

        // Two copies per picture (luma from the mapped address, then chroma).
        const CUcontext context = contextOf(s);
        ASSERT_NE(context, nullptr);
        std::vector<unsigned long long> copied;
        for (int i = 0; i < cuda().callLogSize(); ++i) {
            HwSimCudaCall c{};
            ASSERT_EQ(cuda().callLogEntry(i, &c), 0);
            if (c.thread != s.thread || std::string(c.entry) != "cuMemcpy2DAsync_v2") continue;
            EXPECT_EQ(c.current, context);
            EXPECT_EQ(c.result, CUDA_SUCCESS);
            copied.push_back(c.copy.srcDevice);
        }
        ASSERT_EQ(copied.size(), 2 * mapped.size());
        for (size_t i = 0; i < mapped.size(); ++i) EXPECT_EQ(copied[2 * i], mapped[i]) << "picture " << i;
    }
};

// Mismatching samples of a delivered I420 picture against a scripted
// picture's pattern (16-bit samples hold it MSB-aligned).
int patternMismatches(const Delivered& d, int picture, int depth) {
    const size_t bps = static_cast<size_t>(d.stride / d.width);
    const unsigned w = static_cast<unsigned>(d.width), h = static_cast<unsigned>(d.height);
    const unsigned cw = (w + 1) / 2, ch = (h + 1) / 2;
    int bad = 0;
    size_t at = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const unsigned pw = plane ? cw : w, ph = plane ? ch : h;
        for (unsigned y = 0; y < ph; ++y) {
            for (unsigned x = 0; x < pw; ++x, ++at) {
                unsigned want = hwsim_nvcuvid_pattern(picture, plane, x, y, depth);
                unsigned got = d.bytes[at * bps];
                if (bps == 2) {
                    got |= static_cast<unsigned>(d.bytes[at * bps + 1]) << 8;
                    want <<= 16 - depth;
                }
                if (got != want) ++bad;
            }
        }
    }
    return bad;
}

TEST_F(NvcuvidThreadsTest, ScriptedSessionsOnTheirOwnThreadsGetTheirOwnPicturesAndRecords) {
    cuvid().setMode(HWSIM_NVCUVID_MODE_SCRIPTED);
    constexpr int kSessions = 4, kPictures = 30;
    std::vector<Session> sessions(kSessions);
    for (int k = 0; k < kSessions; ++k) {
        Session& s = sessions[k];
        const bool tenBit = k == 3;
        s.type = k % 2 ? HW_NVIDIA_HEVC : HW_NVIDIA_H264;
        const unsigned w = 64 + 16 * k, h = 48 + 16 * k;
        s.format = Ctl::format(k % 2 ? cudaVideoCodec_HEVC : cudaVideoCodec_H264, w, h, 0, 0, static_cast<int>(w),
                               static_cast<int>(h), cudaVideoChromaFormat_420, tenBit ? 2 : 0);
        s.payload = {0, 0, 1, 9, static_cast<uint8_t>(0xA0 + k)};
        s.firstPicture = 100 * (k + 1);
        s.pictures = kPictures;
    }
    runTogether(sessions, true);

    for (int k = 0; k < kSessions; ++k) {
        const Session& s = sessions[k];
        SCOPED_TRACE("session " + std::to_string(k));
        ASSERT_EQ(s.failure, "");
        ASSERT_EQ(s.frames.size(), static_cast<size_t>(kPictures));
        for (int i = 0; i < kPictures; ++i) {
            const Delivered& d = s.frames[i];
            ASSERT_EQ(d.width, static_cast<int>(s.format.coded_width));
            ASSERT_EQ(d.height, static_cast<int>(s.format.coded_height));
            EXPECT_EQ(d.timestamp, s.timestampOf(i));
            EXPECT_EQ(patternMismatches(d, s.firstPicture + i, 8 + s.format.bit_depth_luma_minus8), 0) << i;
        }
        expectOwnRecords(s, std::vector<std::vector<unsigned char>>(kPictures + 1, s.payload));
    }
    EXPECT_EQ(cuvid().callCount("cuvidMapVideoFrame64"), kSessions * kPictures);
    expectClean();
}

TEST_F(NvcuvidThreadsTest, RealStreamsDecodedTogetherGiveWhatEachGivesAlone) {
    const EncoderSetup setups[] = {
        {"libx264", 160, 96, 10, 10, 2, AV_PIX_FMT_YUV420P},
        {"libx264", 128, 64, 10, 5, 0, AV_PIX_FMT_YUV420P},
        {"libx265", 128, 96, 10, 10, 2, AV_PIX_FMT_YUV420P},
        {"libx264", 96, 80, 10, 10, 1, AV_PIX_FMT_YUV420P, "slices=2"},
    };
    std::vector<Session> sessions;
    for (const EncoderSetup& setup : setups) {
        Stream stream;
        if (!encode(setup, &stream)) continue;   // an encoder missing here
        Session s;
        s.type = std::string(setup.encoder) == "libx265" ? HW_NVIDIA_HEVC : HW_NVIDIA_H264;
        s.packets = stream.packets;
        s.pictures = setup.frames;
        s.firstPicture = 100 * static_cast<int>(sessions.size() + 1);
        sessions.push_back(std::move(s));
    }
    if (sessions.size() < 2) GTEST_SKIP() << "fewer than two encoders here";

    // Each stream alone first, one after another.
    std::vector<std::vector<Delivered>> alone;
    for (const Session& s : sessions) {
        std::vector<Session> one(1, s);
        resetStandIns();
        runTogether(one, false);
        ASSERT_EQ(one[0].failure, "");
        ASSERT_EQ(one[0].frames.size(), static_cast<size_t>(s.pictures));
        alone.push_back(one[0].frames);
    }

    resetStandIns();
    runTogether(sessions, false);
    for (size_t k = 0; k < sessions.size(); ++k) {
        const Session& s = sessions[k];
        SCOPED_TRACE("session " + std::to_string(k));
        ASSERT_EQ(s.failure, "");
        ASSERT_EQ(s.frames.size(), alone[k].size());
        for (size_t i = 0; i < s.frames.size(); ++i) {
            EXPECT_EQ(s.frames[i].timestamp, alone[k][i].timestamp) << i;
            EXPECT_EQ(s.frames[i].width, alone[k][i].width) << i;
            EXPECT_TRUE(s.frames[i].bytes == alone[k][i].bytes) << "picture " << i << " differs";
        }
        std::vector<std::vector<unsigned char>> packets = s.packets;
        packets.emplace_back();   // the end of the stream
        expectOwnRecords(s, packets);
    }
    expectClean();
}

}  // namespace
