// Several Intel encoders and decoders at the same time, one pair per thread,
// through the stand-in runtime: each thread encodes frames of its own size
// and pattern and decodes the access units it got back. Every session's
// records, and every host's pictures, must be that thread's own, and the
// runtime must record no violation. In synthetic and in real-codec mode.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "intel_decoder_support.h"
#include "mfx/mfx_sim_control.h"

MFXSIM_DEFINE_LSAN_SUPPRESSIONS()

namespace inteldec {
namespace {

constexpr int kThreads = 4;

// What one thread encodes: its own size (a multiple of 32, so that encoder
// and decoder surfaces are the picture), codec, pattern and timestamps.
struct Stream {
    int index = 0;
    bool hevc = false;
    int width = 0, height = 0;
    int frames = 0;

    static Stream of(int k, int frames) {
        Stream s;
        s.index = k;
        s.hevc = (k % 2) == 1;
        s.width = 128 + 32 * k;
        s.height = 64 + 32 * k;
        s.frames = frames;
        return s;
    }
    int64_t timestamp(int i) const { return int64_t(index + 1) * 1000000 + 33 * i; }
    // Frame i as I420, a pattern that differs between threads.
    std::vector<uint8_t> frame(int i) const {
        const int w = width, h = height, cw = w / 2, ch = h / 2;
        std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) f[r * w + c] = uint8_t((c * 3 + r * (index + 1) + i * 5 + 40 * index) % 220 + 16);
        for (int r = 0; r < ch; ++r)
            for (int c = 0; c < cw; ++c) {
                f[w * h + r * cw + c] = uint8_t(128 + (c + r * index + i) % 40 - 20);
                f[w * h + cw * ch + r * cw + c] = uint8_t(128 - (c * (index + 1) + r + i) % 30 + 15);
            }
        return f;
    }
    // The checksum the runtime records of frame i in its NV12 surface.
    uint64_t checksum(int i) const {
        const std::vector<uint8_t> f = frame(i);
        const int w = width, h = height, cw = w / 2, ch = h / 2;
        std::vector<uint8_t> uv(size_t(w) * ch);
        for (int r = 0; r < ch; ++r)
            for (int c = 0; c < cw; ++c) {
                uv[r * w + 2 * c] = f[w * h + r * cw + c];
                uv[r * w + 2 * c + 1] = f[w * h + cw * ch + r * cw + c];
            }
        return mfxsim::checksumNV12(f.data(), w, uv.data(), w, w, h);
    }
    bool sameSize(const mfxFrameInfo& fi) const { return fi.CropW == width && fi.CropH == height; }
};

// Luma PSNR of a delivered picture against frame i.
double lumaPsnr(const Stream& s, int i, const std::vector<uint8_t>& picture) {
    const std::vector<uint8_t> want = s.frame(i);
    const size_t n = size_t(s.width) * s.height;
    if (picture.size() < n) return 0;
    double se = 0;
    for (size_t k = 0; k < n; ++k) se += (double(picture[k]) - want[k]) * (double(picture[k]) - want[k]);
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / se);
}

// What one thread saw.
struct ThreadRun {
    bool ok = true;
    std::string failure;
    std::thread::id thread;
    std::vector<Seen> pictures;
};

HwVideoEncoderConfig encoderConfig(const Stream& s) {
    HwVideoEncoderConfig c;
    std::memset(&c, 0, sizeof c);
    c.width = s.width;
    c.height = s.height;
    c.frameRate = 30;
    c.activeRefs = 1;
    c.gopLength = 60;
    c.rateControl = 1;
    c.targetBitrate = 2000000;
    c.maxBitrate = 4000000;
    c.maxRefFrames = 4;
    return c;
}

// One thread: encoder, decoder, every frame through both, end of stream.
void runStream(const Stream& s, ThreadRun* run) {
    run->thread = std::this_thread::get_id();
    auto fail = [run](const std::string& why) {
        run->ok = false;
        run->failure = why;
    };
    const int type = s.hevc ? HW_INTEL_HEVC : HW_INTEL_H264;
    HwVideoEncoder* rawEncoder = nullptr;
    if (HwCreateVideoEncoder(type, &rawEncoder) != HW_RET_OK || !rawEncoder) return fail("no encoder");
    struct EncoderRelease {
        void operator()(HwVideoEncoder* e) const { e->release(); }
    };
    std::unique_ptr<HwVideoEncoder, EncoderRelease> encoder(rawEncoder);
    const HwVideoEncoderConfig ec = encoderConfig(s);
    if (!encoder->setConfig(&ec) || !encoder->beginEncode(true)) return fail("beginEncode failed");
    Collector collector;
    Decoder decoder = create(type);
    const HwVideoDecoderConfig dc = config(type, &collector);
    if (!decoder || !decoder->init(&dc)) return fail("decoder init failed");

    int decoded = 0;
    for (int i = 0; i < s.frames; ++i) {
        std::vector<uint8_t> f = s.frame(i);
        HwRawFrame raw;
        std::memset(&raw, 0, sizeof raw);
        raw.fourcc = HW_FOURCC_I420;
        raw.width = s.width;
        raw.height = s.height;
        raw.planes[0] = f.data();
        raw.planes[1] = f.data() + s.width * s.height;
        raw.planes[2] = raw.planes[1] + (s.width / 2) * (s.height / 2);
        raw.strides[0] = s.width;
        raw.strides[1] = raw.strides[2] = s.width / 2;
        raw.frameNumber = i;
        raw.timestamp = static_cast<uint32_t>(33 * i);
        if (!encoder->addRawFrame(&raw, 0, nullptr, 0, 0)) return fail("frame " + std::to_string(i) + " refused");
        HwEncodedOutputFrame out;
        while (encoder->getEncodedFrame(&out)) {
            std::vector<uint8_t> unit(out.data, out.data + out.size);
            encoder->releaseOutputBuffer(&out);
            if (!decode(decoder.get(), unit, s.timestamp(decoded++))) return fail("packet refused");
        }
    }
    if (decoded != s.frames) return fail("access units missing: " + std::to_string(decoded));
    if (!decode(decoder.get(), std::vector<uint8_t>(), 0)) return fail("end of stream refused");
    if (!collector.waitFor(size_t(s.frames))) return fail("pictures missing");
    if (!encoder->endEncode()) return fail("endEncode failed");
    decoder.reset();
    encoder.reset();
    run->pictures = collector.all();
}

class IntelSessionsTest : public IntelDecoderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IntelSessionsTest, EachSessionKeepsItsOwnRecordsAndPictures) {
    const bool real = GetParam();
    dec().setSyntheticStreams(!real);
    sim().setBitstreamMode(real ? mfxsim::BitstreamMode::Real : mfxsim::BitstreamMode::Synthetic);
    const int frames = real ? 12 : 24;
    std::vector<Stream> streams;
    for (int k = 0; k < kThreads; ++k) streams.push_back(Stream::of(k, frames));
    std::vector<ThreadRun> runs(kThreads);
    {
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k) threads.emplace_back(runStream, std::cref(streams[k]), &runs[k]);
        for (std::thread& t : threads) t.join();
    }
    mfxsim::decodeControl().setSyntheticStreams(true);

    // The hosts: every picture of their own stream, in order, at its size,
    // on the decoder's delivery thread.
    for (int k = 0; k < kThreads; ++k) {
        const Stream& s = streams[k];
        SCOPED_TRACE("thread " + std::to_string(k));
        ASSERT_TRUE(runs[k].ok) << runs[k].failure;
        const std::vector<Seen>& seen = runs[k].pictures;
        ASSERT_EQ(size_t(s.frames), seen.size());
        for (int i = 0; i < s.frames; ++i) {
            EXPECT_NE(runs[k].thread, seen[i].thread);
            EXPECT_EQ(s.width, seen[i].width);
            EXPECT_EQ(s.height, seen[i].height);
            EXPECT_EQ(s.timestamp(i), seen[i].timestamp);
            if (real) {
                EXPECT_GT(lumaPsnr(s, i, seen[i].bytes), 30.0) << "picture " << i;
            } else {
                std::vector<uint8_t> want;
                std::vector<bool> mask;
                expectedI420(uint32_t(i), s.width, s.height, s.width, s.height, &want, &mask);
                EXPECT_EQ(0, mismatches(seen[i].bytes, want, mask)) << "picture " << i;
            }
        }
    }

    // Each session belongs to one thread: its encoder or decoder was made at
    // that thread's size.
    std::map<uint32_t, int> encoderOf, decoderOf;
    for (const mfxsim::ParamRecord& p : sim().params(mfxsim::Call::EncodeInit))
        for (const Stream& s : streams)
            if (p.result == MFX_ERR_NONE && s.sameSize(p.param.mfx.FrameInfo)) encoderOf[p.session] = s.index;
    for (const mfxsim::DecodeParamRecord& p : dec().params())
        for (const Stream& s : streams)
            if (p.call == mfxsim::Call::DecodeInit && p.result == MFX_ERR_NONE && s.sameSize(p.param.mfx.FrameInfo))
                decoderOf[p.session] = s.index;
    ASSERT_EQ(size_t(kThreads), encoderOf.size());
    ASSERT_EQ(size_t(kThreads), decoderOf.size());

    // Encoder sessions: the access units of their own frames, in order.
    std::map<uint32_t, std::vector<mfxsim::OutputRecord>> outputs;
    for (const mfxsim::OutputRecord& o : sim().outputs()) outputs[o.session].push_back(o);
    for (const auto& e : encoderOf) {
        const Stream& s = streams[e.second];
        SCOPED_TRACE("encoder session " + std::to_string(e.first));
        const std::vector<mfxsim::OutputRecord>& list = outputs[e.first];
        ASSERT_EQ(size_t(s.frames), list.size());
        for (int i = 0; i < s.frames; ++i) {
            EXPECT_EQ(uint32_t(i), list[i].frameOrder);
            EXPECT_EQ(s.checksum(i), list[i].checksum) << "access unit " << i;
        }
    }
    // Decoder sessions: the pictures of their own packets, in order, and no
    // packet of another thread.
    std::map<uint32_t, std::vector<mfxsim::DecodedPictureRecord>> pictures;
    for (const mfxsim::DecodedPictureRecord& p : dec().pictures()) pictures[p.session].push_back(p);
    for (const auto& d : decoderOf) {
        const Stream& s = streams[d.second];
        SCOPED_TRACE("decoder session " + std::to_string(d.first));
        const std::vector<mfxsim::DecodedPictureRecord>& list = pictures[d.first];
        ASSERT_EQ(size_t(s.frames), list.size());
        for (int i = 0; i < s.frames; ++i) {
            EXPECT_EQ(mfxU64(s.timestamp(i)), list[i].timeStamp);
            EXPECT_EQ(s.width, list[i].width);
            EXPECT_EQ(s.height, list[i].height);
        }
        for (const mfxsim::DecodeSubmitRecord& r : dec().submits()) {
            if (r.session == d.first && r.hadBitstream && r.dataLength) {
                EXPECT_EQ(s.timestamp(0) / 1000000, int64_t(r.timeStamp) / 1000000);
            }
        }
    }

    // The call log is complete: every call counted is in it, each session's
    // calls from its open to its close.
    const std::vector<mfxsim::CallRecord> calls = sim().calls();
    std::map<int, uint64_t> logged;
    std::map<uint32_t, std::vector<mfxsim::Call>> bySession;
    for (const mfxsim::CallRecord& c : calls) {
        logged[int(c.call)] += c.repeats + 1;
        if (c.session) bySession[c.session].push_back(c.call);
    }
    for (int c = 0; c < int(mfxsim::Call::Count); ++c)
        EXPECT_EQ(sim().callCount(mfxsim::Call(c)), logged[c]) << mfxsim::callName(mfxsim::Call(c));
    for (const auto& sessions : {encoderOf, decoderOf})
        for (const auto& e : sessions) {
            const std::vector<mfxsim::Call>& list = bySession[e.first];
            ASSERT_FALSE(list.empty());
            EXPECT_EQ(mfxsim::Call::SessionInit, list.front()) << "session " << e.first;
            EXPECT_EQ(mfxsim::Call::SessionClose, list.back()) << "session " << e.first;
        }
}

INSTANTIATE_TEST_SUITE_P(Modes, IntelSessionsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "real" : "synthetic");
                         });

}  // namespace
}  // namespace inteldec
