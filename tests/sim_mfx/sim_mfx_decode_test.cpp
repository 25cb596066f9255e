// The stand-in runtime's decoder, driven through the real dispatcher with the
// application's own surfaces (planes set, no allocator).
#include "mfx/mfx_sim_bitstream.h"
#include "mfx/mfx_sim_decode_control.h"
#include "sim_mfx_util.h"

namespace {

using mfxsim::Call;

std::vector<uint8_t> unit(bool hevc, uint32_t w, uint32_t h, uint32_t order, bool idr) {
    mfxsim::SyntheticFrameFields f;
    f.frameOrder = order;
    f.frameType = static_cast<mfxU16>(idr ? MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_I : MFX_FRAMETYPE_P);
    return mfxsim::syntheticAccessUnit(hevc, w, h, f);
}

mfxBitstream bitstream(std::vector<uint8_t>& bytes, mfxU64 ts = 0) {
    mfxBitstream bs{};
    bs.Data = bytes.data();
    bs.DataLength = bs.MaxLength = static_cast<mfxU32>(bytes.size());
    bs.TimeStamp = ts;
    return bs;
}

// A surface with its own NV12 planes.
struct Surface {
    Surface(const mfxFrameInfo& info) : pixels(size_t(info.Width) * info.Height * 3 / 2, 0) {
        s.Info = info;
        s.Data.Y = pixels.data();
        s.Data.UV = pixels.data() + size_t(info.Width) * info.Height;
        s.Data.PitchLow = info.Width;
    }
    std::vector<uint8_t> pixels;
    mfxFrameSurface1 s{};
};

class SimMfxDecode : public ::testing::Test {
protected:
    SimMfxDecode() { m_sim->setSyntheticStreams(true); }
    void TearDown() override {
        if (expectClean)
            for (const auto& v : m_sim.general().violations()) ADD_FAILURE() << v;
    }
    // Header, then Init, on a 100x60 H.264 stream.
    mfxVideoParam start(simtest::Session& s, std::vector<uint8_t>& first) {
        mfxVideoParam par{};
        par.mfx.CodecId = MFX_CODEC_AVC;
        mfxBitstream bs = bitstream(first);
        EXPECT_EQ(MFX_ERR_NONE, MFXVideoDECODE_DecodeHeader(s.handle, &bs, &par));
        par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
        par.AsyncDepth = 4;
        EXPECT_EQ(MFX_ERR_NONE, MFXVideoDECODE_Init(s.handle, &par));
        return par;
    }
    mfxsim::DecodeReset m_sim;
    bool expectClean = true;
};

TEST_F(SimMfxDecode, HeaderNeedsAllParameterSetsAndReportsAlignedSize) {
    simtest::Session s;
    for (bool hevc : {false, true}) {
        std::vector<uint8_t> au = unit(hevc, 1920, 1080, 0, true);
        mfxVideoParam par{};
        par.mfx.CodecId = hevc ? MFX_CODEC_HEVC : MFX_CODEC_AVC;
        // A slice alone, or a header cut short: more data.
        std::vector<uint8_t> slice = unit(hevc, 1920, 1080, 1, false);
        mfxBitstream bs = bitstream(slice);
        EXPECT_EQ(MFX_ERR_MORE_DATA, MFXVideoDECODE_DecodeHeader(s.handle, &bs, &par));
        EXPECT_EQ(3u, bs.DataLength);
        std::vector<uint8_t> cut(au.begin(), au.begin() + 12);
        bs = bitstream(cut);
        EXPECT_EQ(MFX_ERR_MORE_DATA, MFXVideoDECODE_DecodeHeader(s.handle, &bs, &par));
        std::vector<uint8_t> padded(5 + au.size(), 0x55);
        std::copy(au.begin(), au.end(), padded.begin() + 5);
        bs = bitstream(padded);
        ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_DecodeHeader(s.handle, &bs, &par));
        EXPECT_EQ(5u, bs.DataOffset);  // on the header, not past it
        const mfxFrameInfo& f = par.mfx.FrameInfo;
        EXPECT_EQ(static_cast<mfxU32>(MFX_FOURCC_NV12), f.FourCC);
        EXPECT_EQ(1920, f.Width);
        EXPECT_EQ(1088, f.Height);
        EXPECT_EQ(1920, f.CropW);
        EXPECT_EQ(1080, f.CropH);
    }
    m_sim->setSyntheticFourCC(MFX_FOURCC_P010);
    std::vector<uint8_t> au = unit(true, 64, 64, 0, true);
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_HEVC;
    mfxBitstream bs = bitstream(au);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_DecodeHeader(s.handle, &bs, &par));
    EXPECT_EQ(static_cast<mfxU32>(MFX_FOURCC_P010), par.mfx.FrameInfo.FourCC);
    EXPECT_EQ(10, par.mfx.FrameInfo.BitDepthLuma);
}

// The hardware decodes H.264 at 8 bits only: its 10-bit header is read but
// refused, and Query, Init and Reset refuse H.264 in P010, without a
// violation; HEVC in P010 is taken.
TEST_F(SimMfxDecode, TenBitH264IsNotDecodable) {
    simtest::Session s;
    m_sim->setSyntheticFourCC(MFX_FOURCC_P010);
    for (bool hevc : {false, true}) {
        const mfxStatus want = hevc ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
        std::vector<uint8_t> au = unit(hevc, 64, 64, 0, true);
        mfxVideoParam par{};
        par.mfx.CodecId = hevc ? MFX_CODEC_HEVC : MFX_CODEC_AVC;
        mfxBitstream bs = bitstream(au);
        EXPECT_EQ(want, MFXVideoDECODE_DecodeHeader(s.handle, &bs, &par)) << hevc;
        EXPECT_EQ(0u, bs.DataOffset) << hevc;     // on the header either way
        EXPECT_EQ(10, par.mfx.FrameInfo.BitDepthLuma) << hevc;
        par.mfx.FrameInfo.FourCC = MFX_FOURCC_P010;
        par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
        mfxVideoParam out = par;
        EXPECT_EQ(want, MFXVideoDECODE_Query(s.handle, &par, &out)) << hevc;
        EXPECT_EQ(hevc ? static_cast<mfxU32>(MFX_FOURCC_P010) : 0u, out.mfx.FrameInfo.FourCC) << hevc;
        EXPECT_EQ(want, MFXVideoDECODE_Init(s.handle, &par)) << hevc;
        if (hevc) {
            EXPECT_EQ(MFX_ERR_NONE, MFXVideoDECODE_Close(s.handle));
        }
    }
    // Reset onto 10-bit H.264 from an 8-bit decoder.
    m_sim->setSyntheticFourCC(MFX_FOURCC_NV12);
    std::vector<uint8_t> first = unit(false, 64, 64, 0, true);
    mfxVideoParam par = start(s, first);
    par.mfx.FrameInfo.FourCC = MFX_FOURCC_P010;
    par.mfx.FrameInfo.BitDepthLuma = par.mfx.FrameInfo.BitDepthChroma = 10;
    EXPECT_EQ(MFX_ERR_UNSUPPORTED, MFXVideoDECODE_Reset(s.handle, &par));
    EXPECT_EQ(MFX_ERR_NONE, MFXVideoDECODE_Close(s.handle));
}

TEST_F(SimMfxDecode, QueryIOSurfAnswersTheScriptedCountsAndType) {
    simtest::Session s;
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    par.AsyncDepth = 4;
    mfxFrameAllocRequest req{};
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_QueryIOSurf(s.handle, &par, &req));
    EXPECT_EQ(5, req.NumFrameMin);
    EXPECT_EQ(7, req.NumFrameSuggested);
    EXPECT_EQ(MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_SYSTEM_MEMORY, req.Type);
    m_sim->setIoSurf(2, 3, MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_INTERNAL_FRAME);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_QueryIOSurf(s.handle, &par, &req));
    EXPECT_EQ(3, req.NumFrameSuggested);
    EXPECT_EQ(MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_INTERNAL_FRAME, req.Type);
}

TEST_F(SimMfxDecode, PicturesComeOutLockedUntilSynchronised) {
    simtest::Session s;
    std::vector<uint8_t> first = unit(false, 100, 60, 0, true);
    mfxVideoParam par = start(s, first);
    Surface a(par.mfx.FrameInfo);
    mfxBitstream bs = bitstream(first, 1234);
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sp = nullptr;
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &a.s, &out, &sp));
    EXPECT_EQ(&a.s, out);
    EXPECT_EQ(0u, bs.DataLength);
    EXPECT_EQ(1, a.s.Data.Locked);
    EXPECT_EQ(1234u, a.s.Data.TimeStamp);
    m_sim->holdSync(true);
    EXPECT_EQ(MFX_WRN_IN_EXECUTION, MFXVideoCORE_SyncOperation(s.handle, sp, 1000));
    m_sim->holdSync(false);
    EXPECT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(s.handle, sp, 1000));
    EXPECT_EQ(0, a.s.Data.Locked);
    EXPECT_EQ(mfxsim::syntheticY(0, 3, 2), a.pixels[2 * 112 + 3]);
    EXPECT_EQ(MFX_ERR_NOT_FOUND, MFXVideoCORE_SyncOperation(s.handle, sp, 1000));
    ASSERT_EQ(1u, m_sim->pictures().size());
    EXPECT_EQ(100, m_sim->pictures()[0].width);
}

TEST_F(SimMfxDecode, StreamChangeIsReportedWithoutConsumingTheHeader) {
    simtest::Session s;
    std::vector<uint8_t> first = unit(false, 320, 240, 0, true);
    mfxVideoParam par = start(s, first);
    Surface a(par.mfx.FrameInfo);
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sp = nullptr;
    mfxBitstream bs = bitstream(first);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &a.s, &out, &sp));
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(s.handle, sp, 0));
    std::vector<uint8_t> smaller = unit(false, 160, 120, 0, true);
    bs = bitstream(smaller);
    EXPECT_EQ(MFX_WRN_VIDEO_PARAM_CHANGED, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &a.s, &out, &sp));
    EXPECT_EQ(0u, bs.DataOffset);
    mfxVideoParam np{};
    np.mfx.CodecId = MFX_CODEC_AVC;
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_DecodeHeader(s.handle, &bs, &np));
    np.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_Reset(s.handle, &np));
    EXPECT_EQ(MFX_ERR_NONE, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &a.s, &out, &sp));
    std::vector<uint8_t> larger = unit(false, 640, 480, 0, true);
    bs = bitstream(larger);
    Surface b(par.mfx.FrameInfo);
    EXPECT_EQ(MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &b.s, &out, &sp));
    s.close();   // while the surfaces it still holds exist: closing writes their Data.Locked
}

// The encoder's synthetic streams are recognised only while a test asks
// for them; otherwise their headers are no stream libavcodec knows.
TEST_F(SimMfxDecode, SyntheticStreamsOnlyWhenAskedFor) {
    simtest::Session s;
    std::vector<uint8_t> au = unit(false, 64, 64, 0, true);
    for (bool on : {false, true}) {
        m_sim->setSyntheticStreams(on);
        mfxVideoParam par{};
        par.mfx.CodecId = MFX_CODEC_AVC;
        mfxBitstream bs = bitstream(au);
        EXPECT_EQ(on ? MFX_ERR_NONE : MFX_ERR_MORE_DATA, MFXVideoDECODE_DecodeHeader(s.handle, &bs, &par)) << on;
    }
}

// A packet of two pictures: the first call hands out the first and leaves
// the second unread; the call after it, with another surface, the second.
// A sequence header of another size in the second picture stops the call
// on it, and after the Reset GetVideoParam and the output surface report the
// new sequence's size.
TEST_F(SimMfxDecode, PacketsAreTakenOnePictureAtATime) {
    simtest::Session s;
    std::vector<uint8_t> packet = unit(false, 320, 240, 0, true);
    const size_t firstSize = packet.size();
    mfxVideoParam par = start(s, packet);
    const std::vector<uint8_t> p1 = unit(false, 320, 240, 1, false);
    packet.insert(packet.end(), p1.begin(), p1.end());
    const size_t twoSize = packet.size();
    const std::vector<uint8_t> smaller = unit(false, 160, 120, 0, true);
    packet.insert(packet.end(), smaller.begin(), smaller.end());
    Surface a(par.mfx.FrameInfo), b(par.mfx.FrameInfo), c(par.mfx.FrameInfo);
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sp = nullptr;
    mfxBitstream bs = bitstream(packet);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &a.s, &out, &sp));
    EXPECT_EQ(firstSize, bs.DataOffset);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(s.handle, sp, 0));
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &b.s, &out, &sp));
    EXPECT_EQ(&b.s, out);
    EXPECT_EQ(twoSize, bs.DataOffset);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(s.handle, sp, 0));
    EXPECT_EQ(MFX_WRN_VIDEO_PARAM_CHANGED, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &c.s, &out, &sp));
    EXPECT_EQ(twoSize, bs.DataOffset);   // the header's picture is left unread
    mfxVideoParam np{};
    np.mfx.CodecId = MFX_CODEC_AVC;
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_DecodeHeader(s.handle, &bs, &np));
    np.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_Reset(s.handle, &np));
    mfxVideoParam now{};
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_GetVideoParam(s.handle, &now));
    EXPECT_EQ(160, now.mfx.FrameInfo.Width);
    EXPECT_EQ(128, now.mfx.FrameInfo.Height);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &c.s, &out, &sp));
    EXPECT_EQ(0u, bs.DataLength);
    EXPECT_EQ(160, out->Info.Width);
    EXPECT_EQ(128, out->Info.Height);
    EXPECT_EQ(160, out->Info.CropW);
    EXPECT_EQ(120, out->Info.CropH);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoCORE_SyncOperation(s.handle, sp, 0));
}

TEST_F(SimMfxDecode, CallerFaultsAreViolations) {
    expectClean = false;
    simtest::Session s;
    std::vector<uint8_t> first = unit(false, 64, 64, 0, true);
    mfxVideoParam par = start(s, first);
    EXPECT_EQ(MFX_ERR_UNDEFINED_BEHAVIOR, MFXVideoDECODE_Init(s.handle, &par));
    Surface a(par.mfx.FrameInfo);
    a.s.Data.Locked = 1;
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sp = nullptr;
    mfxBitstream bs = bitstream(first);
    EXPECT_EQ(MFX_ERR_UNDEFINED_BEHAVIOR, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &a.s, &out, &sp));
    a.s.Data.Locked = 0;
    mfxFrameInfo small = par.mfx.FrameInfo;
    small.Width = 32;
    Surface b(small);
    EXPECT_EQ(MFX_ERR_INVALID_VIDEO_PARAM, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &b.s, &out, &sp));
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &a.s, &out, &sp));
    EXPECT_EQ(1, m_sim->heldSurfaces());
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoDECODE_Close(s.handle));
    EXPECT_EQ(0, a.s.Data.Locked);   // released at close, never touched after
    EXPECT_EQ(0, m_sim->heldSurfaces());
    EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, MFXVideoDECODE_DecodeFrameAsync(s.handle, &bs, &a.s, &out, &sp));
    EXPECT_EQ(4u, m_sim.general().violations().size());
}

// The decoder's faults are violations like the encoder's: counted, capped,
// and the last line tells how many more there were.
TEST_F(SimMfxDecode, DecoderFaultsAreCountedAndCappedWithTheOthers) {
    expectClean = false;
    simtest::Session s;
    mfxVideoParam par{};
    const size_t extra = 5;
    for (size_t i = 0; i < mfxsim::kViolationCapacity + extra; ++i)
        EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, MFXVideoDECODE_Reset(s.handle, &par));
    const std::vector<std::string> v = m_sim.general().violations();
    ASSERT_EQ(mfxsim::kViolationCapacity + 1, v.size());
    EXPECT_EQ("DecodeReset on a decoder that is not initialised", v.front());
    EXPECT_EQ("... " + std::to_string(extra) + " more violations", v.back());
}

}  // namespace
