// The stand-in runtime in real mode: libx264 / libx265 encode the surfaces,
// and libavcodec decodes the stream back to the pictures that went in.
#include "sim_mfx_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <string>

MFXSIM_DEFINE_LSAN_SUPPRESSIONS()

namespace {

// Holds the visible samples with no gap between rows, so two pictures of equal size compare byte
// by byte whatever stride they came from. At 320x240, y has 76800 bytes and uv has 38400.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> y, uv;   // NV12, tightly packed
};

// Copies row by row to drop the pitch padding. The tests refill their surfaces, so the copy has to
// be taken after fill() and before the surface is used again.
Picture capture(const simtest::Surface& s) {
    Picture p;
    p.width = s.width;
    p.height = s.height;
    for (uint32_t r = 0; r < s.height; ++r)
        p.y.insert(p.y.end(), s.s.Data.Y + r * s.s.Data.Pitch, s.s.Data.Y + r * s.s.Data.Pitch + s.width);
    // A chroma row also has width bytes, since U and V are interleaved, but there are half as many
    // rows.
    for (uint32_t r = 0; r < s.height / 2; ++r)
        p.uv.insert(p.uv.end(), s.s.Data.UV + r * s.s.Data.Pitch, s.s.Data.UV + r * s.s.Data.Pitch + s.width);
    return p;
}

// Decodes a stream of access units; each decoded picture as NV12.
class Decoder {
public:
    // On failure m_ctx stays null, and ok() reports it. Check ok() before the first decode().
    explicit Decoder(bool hevc) {
        const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        if (!codec) return;
        m_ctx = avcodec_alloc_context3(codec);
        // A single thread avoids frame threading and the output delay that comes with it.
        // Reordering can still hold pictures back until flush().
        m_ctx->thread_count = 1;
        // avcodec_free_context also sets the pointer to null, which is the state ok() tests.
        if (avcodec_open2(m_ctx, codec, nullptr) < 0) avcodec_free_context(&m_ctx);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
    }
    ~Decoder() {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_ctx);
    }
    bool ok() const { return m_ctx != nullptr; }
    // Sends one access unit and then collects whatever pictures are ready, possibly none. Emptying
    // the decoder after each unit keeps the next send from being refused because output is still
    // waiting.
    bool decode(const std::vector<uint8_t>& au) {
        // The copy goes into a packet from av_new_packet because libavcodec needs padding bytes
        // behind the data, which the vector does not have.
        if (av_new_packet(m_packet, static_cast<int>(au.size())) < 0) return false;
        std::memcpy(m_packet->data, au.data(), au.size());
        int rc = avcodec_send_packet(m_ctx, m_packet);
        av_packet_unref(m_packet);
        return rc >= 0 && receive();
    }
    // A null packet starts draining, so receive() runs on to end of stream and delivers the
    // delayed pictures. No further units can be decoded after this.
    bool flush() { return avcodec_send_packet(m_ctx, nullptr) >= 0 && receive(); }
    std::vector<Picture> pictures;
    std::vector<bool> keys;

private:
    // Appends decoded pictures in output order, which is display order. Needing more input and
    // reaching the end of the stream both count as success; other errors return false.
    bool receive() {
        for (;;) {
            int rc = avcodec_receive_frame(m_ctx, m_frame);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return false;
            // The copy below reads three 8-bit 4:2:0 planes, so another pixel format is reported
            // as a failure instead of being misread.
            if (m_frame->format != AV_PIX_FMT_YUV420P) return false;
            Picture p;
            p.width = static_cast<uint32_t>(m_frame->width);
            p.height = static_cast<uint32_t>(m_frame->height);
            for (uint32_t r = 0; r < p.height; ++r)
                p.y.insert(p.y.end(), m_frame->data[0] + r * m_frame->linesize[0],
                           m_frame->data[0] + r * m_frame->linesize[0] + p.width);
            // Interleaves the separate U and V planes into the NV12 order that capture() produces,
            // so psnr() can compare index by index. A 320-wide picture gives 160 pairs, or 320
            // bytes, per row.
            for (uint32_t r = 0; r < p.height / 2; ++r)
                for (uint32_t k = 0; k < p.width / 2; ++k) {
                    p.uv.push_back(m_frame->data[1][r * m_frame->linesize[1] + k]);
                    p.uv.push_back(m_frame->data[2][r * m_frame->linesize[2] + k]);
                }
            pictures.push_back(std::move(p));
            // Pushed together with the picture, so keys[i] describes pictures[i].
            keys.push_back(m_frame->key_frame != 0);
            av_frame_unref(m_frame);
        }
    }
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

// One figure over luma and chroma together, in dB. Pictures of different size score 0 and so fail
// a threshold; identical ones score 99, which avoids dividing by zero. The limit of 30 dB used
// below means a mean squared error of about 65: 65025 / 65.025 is 1000, and 10 * log10(1000) is
// 30.
double psnr(const Picture& a, const Picture& b) {
    if (a.y.size() != b.y.size() || a.uv.size() != b.uv.size()) return 0;
    double se = 0;
    // The bytes are promoted to int before the subtraction, so a negative difference does not
    // wrap.
    for (size_t i = 0; i < a.y.size(); ++i) se += (a.y[i] - b.y[i]) * double(a.y[i] - b.y[i]);
    for (size_t i = 0; i < a.uv.size(); ++i) se += (a.uv[i] - b.uv[i]) * double(a.uv[i] - b.uv[i]);
    double mse = se / double(a.y.size() + a.uv.size());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// An empty needle counts as missing. std::search would find it at the start, and a parameter set
// of zero length would then pass the check.
bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
    return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The parameter is the codec id. sim is declared before session, so it is constructed first and
// still exists when the session's destructor closes the handle.
class SimMfxReal : public ::testing::TestWithParam<mfxU32> {
protected:
    void SetUp() override {
        ASSERT_EQ(MFX_ERR_NONE, session.status);
        sim->setBitstreamMode(mfxsim::BitstreamMode::Real);
    }
    void TearDown() override { EXPECT_TRUE(mfxtest::onlyStandInRuntime()); }
    mfxsim::Reset sim;
    simtest::Session session;
};

TEST_P(SimMfxReal, StreamDecodesToTheSubmittedPictures) {
    const bool hevc = GetParam() == MFX_CODEC_HEVC;
    // A reference distance of 1 means no B pictures, so each submission can return its own
    // bitstream at once and the loop below needs no reordering.
    simtest::Params p(GetParam(), 320, 240, 1, 30);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par)) << ::testing::PrintToString(sim->violations());

    simtest::ParameterSetQuery query;
    // These are references to the vectors the query buffer points into, so the resize after
    // GetVideoParam trims the very bytes that were filled in.
    std::vector<uint8_t>& sps = query.sps;
    std::vector<uint8_t>& pps = query.pps;
    mfxExtCodingOptionSPSPPS& sp = query.sp;
    mfxVideoParam& q = query.q;
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_GetVideoParam(session.handle, &q));
    // The size fields go in as the 1024-byte capacity and are read back as the length of each set.
    // Without the trim, the search in the first unit would include the unused tail of the buffer.
    sps.resize(sp.SPSBufSize);
    pps.resize(sp.PPSBufSize);

    simtest::Surface surf(p.par.mfx.FrameInfo);
    simtest::Bitstream bs;
    // Only the header is filled in and the lists stay zeroed. The buffer goes along with each
    // submitted picture, for HEVC as well as H.264.
    mfxExtAVCRefLists lists{};
    lists.Header.BufferId = MFX_EXTBUFF_AVC_REFLISTS;
    lists.Header.BufferSz = sizeof lists;
    mfxExtBuffer* ctrlExt[] = {&lists.Header};
    mfxEncodeCtrl ctrl{};
    ctrl.ExtParam = ctrlExt;
    ctrl.NumExtParam = 1;

    // Picture 40 lies inside the second GOP, which covers 30 to 59, so an IDR there comes from the
    // request and not from the GOP length.
    const int kFrames = 60, kForced = 40;
    std::vector<Picture> inputs;
    std::vector<std::vector<uint8_t>> units;
    std::vector<mfxU16> types;
    for (int n = 0; n < kFrames; ++n) {
        surf.fill(static_cast<uint32_t>(n));
        surf.s.Data.FrameOrder = static_cast<mfxU32>(n);
        // Media SDK time stamps count at 90 kHz, so 3000 is one picture at 30 per second; picture
        // 40 carries 120000.
        surf.s.Data.TimeStamp = static_cast<mfxU64>(n) * 3000;
        inputs.push_back(capture(surf));
        // A type of 0 leaves the choice to the encoder.
        ctrl.FrameType = n == kForced ? (MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR) : 0;
        // Resets the data length, so that bytes() below returns this picture's unit alone.
        bs.clear();
        mfxSyncPoint syncp = nullptr;
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_EncodeFrameAsync(session.handle, &ctrl, &surf.s, &bs.bs, &syncp))
            << n << " " << ::testing::PrintToString(sim->violations());
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(session.handle, syncp, 300000));
        EXPECT_EQ(static_cast<mfxU32>(n), bs.info.FrameOrder);
        EXPECT_EQ(static_cast<mfxU64>(n) * 3000, bs.bs.TimeStamp);
        units.push_back(bs.bytes());
        types.push_back(bs.bs.FrameType);
    }
    mfxSyncPoint syncp = nullptr;
    // A null surface asks for held pictures. With no B pictures nothing is held, so the first
    // drain call already reports that there is no more output.
    EXPECT_EQ(MFX_ERR_MORE_DATA, MFXVideoENCODE_EncodeFrameAsync(session.handle, nullptr, nullptr, &bs.bs, &syncp));

    const mfxU16 kIdr = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
    EXPECT_EQ(kIdr, types[0]);
    EXPECT_EQ(kIdr, types[30]);       // GOP of 30
    EXPECT_EQ(kIdr, types[kForced]);  // forced
    EXPECT_EQ(MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF, types[1]);
    // The parameter sets reported before the first picture are the ones in the stream.
    EXPECT_TRUE(contains(units[0], sps));
    EXPECT_TRUE(contains(units[0], pps));
    if (hevc) {
        int vps = 0;
        // Looks for the start code 00 00 01 and takes the six type bits of the NAL header behind
        // it. A header byte of 0x40 gives 32, the VPS. A four-byte start code matches once, at its
        // second zero.
        for (size_t i = 0; i + 4 < units[0].size(); ++i)
            if (units[0][i] == 0 && units[0][i + 1] == 0 && units[0][i + 2] == 1 && ((units[0][i + 3] >> 1) & 0x3F) == 32)
                ++vps;
        EXPECT_EQ(1, vps);
    }

    Decoder dec(hevc);
    ASSERT_TRUE(dec.ok());
    for (const auto& u : units) ASSERT_TRUE(dec.decode(u));
    ASSERT_TRUE(dec.flush());
    // Checked with ASSERT because the loop below indexes both vectors with the same i.
    ASSERT_EQ(inputs.size(), dec.pictures.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(320u, dec.pictures[i].width);
        EXPECT_EQ(240u, dec.pictures[i].height);
        EXPECT_GT(psnr(inputs[i], dec.pictures[i]), 30.0) << "picture " << i;
    }
    // Without reordering, the output position equals the submission number, so index 40 is the
    // forced picture.
    EXPECT_TRUE(dec.keys[kForced]);
    auto outs = sim->outputs();
    ASSERT_EQ(static_cast<size_t>(kFrames), outs.size());
    EXPECT_GT(outs[0].qp, 0);
    EXPECT_TRUE(sim->violations().empty()) << ::testing::PrintToString(sim->violations());
}

// Drains after three pictures and carries on with the same encoder, with no Reset or Init in
// between. One decoder takes both halves without a flush, so the second half has to be decodable
// where it joins the first.
TEST_P(SimMfxReal, DrainedEncoderStartsANewDecodableSequence) {
    const bool hevc = GetParam() == MFX_CODEC_HEVC;
    // A GOP size of 0 sets no period, which leaves the drain as the reason for an IDR at picture
    // 3.
    simtest::Params p(GetParam(), 320, 240, 1, 0);
    p.par.mfx.RateControlMethod = MFX_RATECONTROL_CQP;
    p.par.mfx.QPI = p.par.mfx.QPP = p.par.mfx.QPB = 22;
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    simtest::Surface surf(p.par.mfx.FrameInfo);
    simtest::Bitstream bs;
    std::vector<Picture> inputs;
    Decoder dec(hevc);
    ASSERT_TRUE(dec.ok());
    for (int n = 0; n < 6; ++n) {
        if (n == 3) {
            mfxSyncPoint sp = nullptr;
            EXPECT_EQ(MFX_ERR_MORE_DATA, MFXVideoENCODE_EncodeFrameAsync(session.handle, nullptr, nullptr, &bs.bs, &sp));
        }
        // A step of 7 moves the luma gradient by 28 levels between neighbours, so a picture
        // returned in the wrong place falls well below 30 dB.
        surf.fill(static_cast<uint32_t>(n * 7));
        inputs.push_back(capture(surf));
        bs.clear();
        mfxSyncPoint sp = nullptr;
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_EncodeFrameAsync(session.handle, nullptr, &surf.s, &bs.bs, &sp));
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(session.handle, sp, 300000));
        // True for n of 0 and 3: the first picture, and the first one after the drain.
        EXPECT_EQ(n % 3 == 0, (bs.bs.FrameType & MFX_FRAMETYPE_IDR) != 0) << n;
        ASSERT_TRUE(dec.decode(bs.bytes()));
    }
    ASSERT_TRUE(dec.flush());
    ASSERT_EQ(inputs.size(), dec.pictures.size());
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_GT(psnr(inputs[i], dec.pictures[i]), 30.0) << i;
}

// With a reference distance of 3 the encoder holds pictures back and returns them in coding order.
// The test follows the surface locks, the order of the units and the order after decoding.
TEST(SimMfxRealB, H264BPicturesHoldSurfacesAndDecodeInOrder) {
    mfxsim::Reset sim;
    sim->setBitstreamMode(mfxsim::BitstreamMode::Real);
    simtest::Session session;
    ASSERT_EQ(MFX_ERR_NONE, session.status);
    simtest::Params p(MFX_CODEC_AVC, 320, 240, 3, 30);
    mfxFrameAllocRequest req{};
    // Asked before Init, to size the pool. It has to cover the surfaces the encoder keeps locked
    // as well as the one being filled.
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_QueryIOSurf(session.handle, &p.par, &req));
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(session.handle, &p.par));
    std::vector<std::unique_ptr<simtest::Surface>> pool;
    for (int i = 0; i < req.NumFrameSuggested; ++i) pool.push_back(std::make_unique<simtest::Surface>(p.par.mfx.FrameInfo));

    const int kFrames = 30;
    std::vector<Picture> inputs;
    std::vector<std::vector<uint8_t>> units;
    std::vector<mfxU32> orders;
    int bPictures = 0, moreData = 0;
    simtest::Bitstream bs;
    // Runs one pass more than there are pictures. In the last pass surf stays null, which drains
    // the encoder.
    for (int n = 0; n <= kFrames; ++n) {
        simtest::Surface* surf = nullptr;
        if (n < kFrames) {
            // A locked surface is still in use by the encoder; refilling it would change a picture
            // that has not been encoded yet.
            for (auto& s : pool)
                if (!surf && s->s.Data.Locked == 0) surf = s.get();
            ASSERT_NE(nullptr, surf) << "no free surface for picture " << n;
            surf->fill(static_cast<uint32_t>(n * 3));
            surf->s.Data.FrameOrder = static_cast<mfxU32>(n);
            inputs.push_back(capture(*surf));
        }
        // With a surface this makes one call, which either returns a unit or reports that the
        // picture is held. Without one it repeats until the encoder has nothing left.
        for (;;) {
            bs.clear();
            mfxSyncPoint sp = nullptr;
            mfxStatus st =
                MFXVideoENCODE_EncodeFrameAsync(session.handle, nullptr, surf ? &surf->s : nullptr, &bs.bs, &sp);
            if (st == MFX_ERR_MORE_DATA) {
                ++moreData;
                break;
            }
            ASSERT_EQ(MFX_ERR_NONE, st);
            ASSERT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(session.handle, sp, 300000));
            units.push_back(bs.bytes());
            orders.push_back(bs.info.FrameOrder);
            // The low four bits hold the picture type, so the mask drops flags such as REF and IDR
            // before the comparison.
            if ((bs.bs.FrameType & 0xF) == MFX_FRAMETYPE_B) ++bPictures;
            if (surf) break;
        }
    }
    ASSERT_EQ(static_cast<size_t>(kFrames), units.size());
    EXPECT_GT(bPictures, 10);
    // The final drain adds exactly one, so a count above 1 shows that at least one submitted
    // picture was held back.
    EXPECT_GT(moreData, 1);
    // The orders must differ from their sorted copy, which shows that units came out in coding
    // order and not in display order.
    EXPECT_NE(orders, [&] {
        std::vector<mfxU32> sorted = orders;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }());
    for (auto& s : pool) EXPECT_EQ(0, s->s.Data.Locked);

    Decoder dec(false);
    ASSERT_TRUE(dec.ok());
    // Units go in as the encoder returned them. The decoder puts the pictures back into display
    // order, which is why inputs[i] can be compared with pictures[i] below.
    for (const auto& u : units) ASSERT_TRUE(dec.decode(u));
    ASSERT_TRUE(dec.flush());
    ASSERT_EQ(inputs.size(), dec.pictures.size());
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_GT(psnr(inputs[i], dec.pictures[i]), 30.0) << i;
}

INSTANTIATE_TEST_SUITE_P(Codecs, SimMfxReal, ::testing::Values(MFX_CODEC_AVC, MFX_CODEC_HEVC),
                         [](const ::testing::TestParamInfo<mfxU32>& i) {
                             return std::string(i.param == MFX_CODEC_AVC ? "H264" : "HEVC");
                         });

}  // namespace
