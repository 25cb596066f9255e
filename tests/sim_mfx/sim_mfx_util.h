// Helpers for the tests that drive the stand-in Media SDK runtime through the
// real dispatcher.
#pragma once

#include "mfx/mfx_sim_control.h"
#include "tests/common/mfx_runtime_check.h"

#include <mfx/mfxvideo.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace simtest {

// A GetVideoParam request for the parameter sets: one SPS/PPS buffer with
// 1024-byte areas for each set.
struct ParameterSetQuery {
    std::vector<uint8_t> sps, pps;
    mfxExtCodingOptionSPSPPS sp{};
    mfxExtBuffer* ext[1] = {};
    mfxVideoParam q{};

    // Builds a chain of pointers within the object: q points to ext, ext to sp, and sp to the two
    // vectors. The size fields hold the capacity on the way in.
    ParameterSetQuery() : sps(1024), pps(1024) {
        sp.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
        sp.Header.BufferSz = sizeof sp;
        sp.SPSBuffer = sps.data();
        sp.SPSBufSize = 1024;
        sp.PPSBuffer = pps.data();
        sp.PPSBufSize = 1024;
        ext[0] = &sp.Header;
        q.ExtParam = ext;
        q.NumExtParam = 1;
    }
    // A copy would still point into the original's buffers, so copying is ruled out.
    ParameterSetQuery(const ParameterSetQuery&) = delete;
    ParameterSetQuery& operator=(const ParameterSetQuery&) = delete;
};

// A session opened through the dispatcher, closed on destruction.
class Session {
public:
    // major and minor are the version requested from the dispatcher. A failed open does not throw;
    // the caller checks status.
    explicit Session(mfxIMPL impl = MFX_IMPL_HARDWARE_ANY, mfxU16 major = 1, mfxU16 minor = 0) {
        mfxVersion v{};
        v.Major = major;
        v.Minor = minor;
        status = MFXInit(impl, &v, &handle);
        // A null handle is what close() and the destructor take as nothing to close.
        if (status != MFX_ERR_NONE) handle = nullptr;
    }
    ~Session() {
        if (handle) MFXClose(handle);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // May be called more than once, because the handle is cleared after the first time. status
    // keeps the result of the open.
    void close() {
        if (handle) MFXClose(handle);
        handle = nullptr;
    }
    mfxSession handle = nullptr;
    mfxStatus status = MFX_ERR_NONE;
};

// Encoder parameters with their extended buffers, owned together.
struct Params {
    mfxVideoParam par{};
    mfxExtCodingOption co{};
    mfxExtCodingOption2 co2{};
    mfxExtHEVCParam hevc{};
    std::vector<mfxExtBuffer*> ext;

    Params(mfxU32 codec, mfxU16 width, mfxU16 height, mfxU16 refDist = 1, mfxU16 gop = 30) {
        mfxInfoMFX& m = par.mfx;
        m.CodecId = codec;
        m.TargetUsage = MFX_TARGETUSAGE_BALANCED;
        m.GopPicSize = gop;
        m.GopRefDist = refDist;
        m.GopOptFlag = MFX_GOP_CLOSED;
        m.IdrInterval = codec == MFX_CODEC_HEVC ? 1 : 0;
        m.RateControlMethod = MFX_RATECONTROL_VBR;
        m.TargetKbps = 2000;
        m.MaxKbps = 4000;
        m.BufferSizeInKB = 501;
        m.BRCParamMultiplier = 1;
        m.NumSlice = 1;
        m.NumRefFrame = 1;
        mfxU16 align = codec == MFX_CODEC_HEVC ? 32 : 16;
        m.FrameInfo.FourCC = MFX_FOURCC_NV12;
        m.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        m.FrameInfo.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
        // Rounds up to the coding block alignment. A height of 240 stays 240 for H.264, while for
        // HEVC (240 + 31) / 32 * 32 gives 256. The crop fields keep the real size.
        m.FrameInfo.Width = static_cast<mfxU16>((width + align - 1) / align * align);
        m.FrameInfo.Height = static_cast<mfxU16>((height + align - 1) / align * align);
        m.FrameInfo.CropW = width;
        m.FrameInfo.CropH = height;
        m.FrameInfo.FrameRateExtN = 30;
        m.FrameInfo.FrameRateExtD = 1;
        par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
        par.AsyncDepth = 1;
        co.Header.BufferId = MFX_EXTBUFF_CODING_OPTION;
        co.Header.BufferSz = sizeof co;
        co.AUDelimiter = MFX_CODINGOPTION_OFF;
        co2.Header.BufferId = MFX_EXTBUFF_CODING_OPTION2;
        co2.Header.BufferSz = sizeof co2;
        co2.MBBRC = MFX_CODINGOPTION_ON;
        hevc.Header.BufferId = MFX_EXTBUFF_HEVC_PARAM;
        hevc.Header.BufferSz = sizeof hevc;
        hevc.PicWidthInLumaSamples = width;
        hevc.PicHeightInLumaSamples = height;
        // The HEVC buffer is filled in above but not attached here. A test that wants it calls
        // attach() with the full list.
        attach({&co.Header, &co2.Header});
    }
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;

    // Replaces the list instead of adding to it. ExtParam points into the storage of ext, so
    // change the list through this method to keep pointer and count in step. The buffers
    // themselves are not owned by the list.
    void attach(std::vector<mfxExtBuffer*> list) {
        ext = std::move(list);
        par.ExtParam = ext.empty() ? nullptr : ext.data();
        par.NumExtParam = static_cast<mfxU16>(ext.size());
    }
};

// An NV12 picture in a surface with a padded pitch.
struct Surface {
    mfxFrameSurface1 s{};
    std::vector<uint8_t> bytes;
    uint32_t width, height;

    // The visible size comes from the crop fields, the allocation from the aligned ones. A 320x240
    // H.264 surface gets a pitch of 384 and 138240 bytes, with chroma starting at 92160.
    Surface(const mfxFrameInfo& info, uint32_t padding = 64) : width(info.CropW), height(info.CropH) {
        s.Info = info;
        s.Data.Pitch = static_cast<mfxU16>(info.Width + padding);
        bytes.assign(static_cast<size_t>(s.Data.Pitch) * info.Height * 3 / 2, 0);
        s.Data.Y = bytes.data();
        s.Data.UV = bytes.data() + static_cast<size_t>(s.Data.Pitch) * info.Height;
        s.Data.U = s.Data.UV;
        s.Data.V = s.Data.UV + 1;
    }
    // A moving gradient that differs per frame number.
    void fill(uint32_t n) {
        // Writes the visible area and leaves the padding at zero. Luma wraps at 256: x of 10, y of
        // 5 and n of 1 give 29. The pattern repeats after 64 frame numbers.
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                s.Data.Y[y * s.Data.Pitch + x] = static_cast<uint8_t>((x * 2 + y + n * 4) & 0xFF);
        for (uint32_t y = 0; y < height / 2; ++y)
            for (uint32_t x = 0; x + 1 < width; x += 2) {
                // U stays within 128 to 159 and changes along the row; V stays within 96 to 127
                // and changes from row to row. Swapped chroma planes therefore give different
                // values.
                s.Data.UV[y * s.Data.Pitch + x] = static_cast<uint8_t>(128 + ((x + n) & 31));
                s.Data.UV[y * s.Data.Pitch + x + 1] = static_cast<uint8_t>(96 + ((y + n) & 31));
            }
    }
    uint64_t checksum() const {
        return mfxsim::checksumNV12(s.Data.Y, s.Data.Pitch, s.Data.UV, s.Data.Pitch, width, height);
    }
};

// A bitstream with an owned buffer and one mfxExtAVCEncodedFrameInfo.
struct Bitstream {
    mfxBitstream bs{};
    std::vector<uint8_t> data;
    mfxExtAVCEncodedFrameInfo info{};
    mfxExtBuffer* ext[1];

    // bs points at members of this object, which is why copies are deleted below.
    explicit Bitstream(uint32_t size = 10240 * 501) : data(size) {
        bs.Data = data.data();
        bs.MaxLength = size;
        info.Header.BufferId = MFX_EXTBUFF_ENCODED_FRAME_INFO;
        info.Header.BufferSz = sizeof info;
        ext[0] = &info.Header;
        bs.ExtParam = ext;
        bs.NumExtParam = 1;
    }
    Bitstream(const Bitstream&) = delete;
    Bitstream& operator=(const Bitstream&) = delete;
    // Makes the buffer empty again for the next picture. The encoder adds its output behind the
    // data already there, so without this the units would pile up. The buffer, its size and the
    // attached info stay in place.
    void clear() {
        bs.DataOffset = bs.DataLength = 0;
        bs.FrameType = 0;
        info.FrameOrder = 0;
        info.QP = 0;
    }
    // Returns a copy of the valid range only, so the result survives the next clear().
    std::vector<uint8_t> bytes() const {
        return std::vector<uint8_t>(bs.Data + bs.DataOffset, bs.Data + bs.DataOffset + bs.DataLength);
    }
};

}  // namespace simtest
