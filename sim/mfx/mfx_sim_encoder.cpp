/*
 * Judges encode parameters and attached buffers, then turns submitted surfaces into access units
 * handed out under sync points. The free functions check or correct an mfxVideoParam; Encoder
 * keeps the accepted copy and runs the pictures. In submit a surface is locked and wrapped in a
 * Frame, which waits in m_reorder (synthetic mode) or m_realPending (real mode), becomes a Unit in
 * m_coded, and moves to m_tasks when its sync point is given out. complete copies the bytes into
 * the caller's bitstream and unlocks the surface; drop, reset and releaseAll unlock without
 * output. A held Frame sits in one of these containers at a time, and holds and heldSurfaces rely
 * on that.
 */
#include "mfx/mfx_sim_encoder.h"

#include "mfx/mfx_sim_bitstream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace mfxsim {

namespace {

struct KnownBuffer {
    mfxU32 id;
    mfxU32 size;
};

// Buffers whose exact size is enforced by copyExtBuffers. An id that is missing here is still
// accepted and copied by its own BufferSz, so a buffer read through findBuffer belongs in this
// table.
const KnownBuffer kKnownBuffers[] = {
    {MFX_EXTBUFF_CODING_OPTION, sizeof(mfxExtCodingOption)},
    {MFX_EXTBUFF_CODING_OPTION2, sizeof(mfxExtCodingOption2)},
    {MFX_EXTBUFF_CODING_OPTION3, sizeof(mfxExtCodingOption3)},
    {MFX_EXTBUFF_CODING_OPTION_SPSPPS, sizeof(mfxExtCodingOptionSPSPPS)},
    {MFX_EXTBUFF_CODING_OPTION_VPS, sizeof(mfxExtCodingOptionVPS)},
    {MFX_EXTBUFF_HEVC_PARAM, sizeof(mfxExtHEVCParam)},
    {MFX_EXTBUFF_ENCODER_RESET_OPTION, sizeof(mfxExtEncoderResetOption)},
    {MFX_EXTBUFF_AVC_REFLISTS, sizeof(mfxExtAVCRefLists)},
    {MFX_EXTBUFF_ENCODED_FRAME_INFO, sizeof(mfxExtAVCEncodedFrameInfo)},
};

// Upper bound on a caller-supplied BufferSz (1048576 bytes), so that a garbage size is refused
// before that many bytes are read from the caller's memory.
constexpr mfxU32 kMaxExtBufferSize = 1u << 20;

// Sync points are numbers, unique in the process (sessions encode at the
// same time).
std::atomic<uintptr_t> g_nextSyncPoint{0x1000};

std::string fourcc(mfxU32 id) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((id >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// T must be the struct that belongs to `id`, since nothing here compares them. Null means the
// buffer was not attached.
template <class T>
const T* findBuffer(const std::vector<ExtBufferRecord>& ext, mfxU32 id) {
    const ExtBufferRecord* e = findExt(ext, id);
    return e ? e->as<T>() : nullptr;
}

}  // namespace

// Stops at the first bad entry. `out` then still holds the records copied before it, so a caller
// should use the list only after a true result.
bool copyExtBuffers(mfxExtBuffer* const* list, mfxU16 count, std::vector<ExtBufferRecord>* out,
                    std::string* fault) {
    out->clear();
    // With a count of 0 the list pointer is not looked at, so a null ExtParam is fine here.
    if (count == 0) return true;
    if (!list) {
        *fault = "NumExtParam " + std::to_string(count) + " with a null ExtParam";
        return false;
    }
    for (mfxU16 i = 0; i < count; ++i) {
        const mfxExtBuffer* b = list[i];
        if (!b) {
            *fault = "extended buffer " + std::to_string(i) + " is null";
            return false;
        }
        // The lower bound guarantees that at least the header lies inside the copied bytes.
        if (b->BufferSz < sizeof(mfxExtBuffer) || b->BufferSz > kMaxExtBufferSize) {
            *fault = "extended buffer " + fourcc(b->BufferId) + " has BufferSz " + std::to_string(b->BufferSz);
            return false;
        }
        for (const KnownBuffer& k : kKnownBuffers) {
            if (k.id == b->BufferId && k.size != b->BufferSz) {
                *fault = "extended buffer " + fourcc(b->BufferId) + " has BufferSz " + std::to_string(b->BufferSz) +
                         ", expected " + std::to_string(k.size);
                return false;
            }
        }
        ExtBufferRecord r;
        r.id = b->BufferId;
        r.size = b->BufferSz;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(b);
        // Copies the whole struct, header included. Pointers inside it, such as SPSBuffer in
        // mfxExtCodingOptionSPSPPS, are copied as addresses and still refer to the caller's
        // memory.
        r.bytes.assign(p, p + b->BufferSz);
        out->push_back(std::move(r));
    }
    return true;
}

// Width and height fall back separately: a 1920x1088 frame with CropW 0 and CropH 1080 gives
// 1920x1080.
void pictureSize(const mfxFrameInfo& info, uint32_t* width, uint32_t* height) {
    *width = info.CropW ? info.CropW : info.Width;
    *height = info.CropH ? info.CropH : info.Height;
}

mfxStatus checkEncodeBuffers(const mfxVideoParam& par, const std::vector<ExtBufferRecord>& ext, std::string* fault) {
    if (const auto* h = findBuffer<mfxExtHEVCParam>(ext, MFX_EXTBUFF_HEVC_PARAM)) {
        if (par.mfx.CodecId != MFX_CODEC_HEVC) {
            *fault = "mfxExtHEVCParam attached to a codec that is not HEVC";
            return MFX_ERR_INVALID_VIDEO_PARAM;
        }
        // Only an excess over the frame is refused, so a picture size left at 0 passes.
        if (h->PicWidthInLumaSamples > par.mfx.FrameInfo.Width || h->PicHeightInLumaSamples > par.mfx.FrameInfo.Height) {
            *fault = "mfxExtHEVCParam picture " + std::to_string(h->PicWidthInLumaSamples) + "x" +
                     std::to_string(h->PicHeightInLumaSamples) + " exceeds the frame";
            return MFX_ERR_INVALID_VIDEO_PARAM;
        }
    }
    return MFX_ERR_NONE;
}

// Reads without changing anything and stops at the first fault, unlike applyValueRules, which
// rewrites fields and collects every finding.
mfxStatus checkEncodeParams(const mfxVideoParam& par, std::string* fault) {
    const mfxInfoMFX& m = par.mfx;
    const mfxFrameInfo& f = m.FrameInfo;
    if (m.CodecId != MFX_CODEC_AVC && m.CodecId != MFX_CODEC_HEVC) {
        *fault = "unsupported CodecId " + fourcc(m.CodecId);
        return MFX_ERR_UNSUPPORTED;
    }
    if (f.FourCC != MFX_FOURCC_NV12) {
        *fault = "unsupported FourCC " + fourcc(f.FourCC);
        return MFX_ERR_UNSUPPORTED;
    }
    // The frame is the aligned surface size, not the visible picture. A 1080-line picture has to
    // come as Height 1088 with CropH 1080, because 1080 % 16 is 8.
    if (f.Width == 0 || f.Height == 0 || (f.Width % 16) || (f.Height % 16) || f.Width > 8192 || f.Height > 8192) {
        *fault = "frame size " + std::to_string(f.Width) + "x" + std::to_string(f.Height) +
                 " is not a multiple of 16 up to 8192";
        return MFX_ERR_INVALID_VIDEO_PARAM;
    }
    // Offset and size are judged together: CropX 16 with CropW 1920 ends at 1936 and is refused in
    // a frame 1920 wide. A crop of all zeros passes and stands for the whole frame.
    if (static_cast<uint32_t>(f.CropX) + f.CropW > f.Width || static_cast<uint32_t>(f.CropY) + f.CropH > f.Height) {
        *fault = "crop lies outside the frame";
        return MFX_ERR_INVALID_VIDEO_PARAM;
    }
    // Both halves of the rate must be non-zero; openReal passes them on as the encoder's frame
    // rate.
    if (f.FrameRateExtN == 0 || f.FrameRateExtD == 0) {
        *fault = "frame rate " + std::to_string(f.FrameRateExtN) + "/" + std::to_string(f.FrameRateExtD);
        return MFX_ERR_INVALID_VIDEO_PARAM;
    }
    // At least one of the two bits is enough here. That several input kinds are not combined is
    // the business of the IOPattern value rule.
    if (!(par.IOPattern & (MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_IN_VIDEO_MEMORY))) {
        *fault = "IOPattern has no input memory type";
        return MFX_ERR_INVALID_VIDEO_PARAM;
    }
    switch (m.RateControlMethod) {
    case MFX_RATECONTROL_CBR:
    case MFX_RATECONTROL_VBR:
    case MFX_RATECONTROL_CQP:
    case MFX_RATECONTROL_AVBR:
        break;
    default:
        *fault = "unsupported RateControlMethod " + std::to_string(m.RateControlMethod);
        return MFX_ERR_UNSUPPORTED;
    }
    return MFX_ERR_NONE;
}

// ---------------------------------------------------------------------------
// Value rules of Query, QueryIOSurf, Init and Reset: what a runtime corrects
// (the call answers MFX_WRN_INCOMPATIBLE_VIDEO_PARAM with the corrected
// value in place) and what it cannot use (Query zeroes the field and answers
// MFX_ERR_UNSUPPORTED; the other calls answer MFX_ERR_INVALID_VIDEO_PARAM).

namespace {

// Ok leaves the parameters alone, Corrected means a usable value was written in place, and Refused
// makes the whole call fail.
enum class Verdict { Ok, Corrected, Refused };

// The lambdas in kValueRules capture nothing, which is what lets them convert to this plain
// function pointer. A rule that needs more context has to get it through the arguments.
struct ValueRule {
    const char* field;
    // Judges `p` in place: corrects the field, or (when `zero` is set) zeroes
    // a field it cannot use. `text` says what was wrong.
    Verdict (*judge)(mfxVideoParam& p, RuleMode mode, bool zero, std::string* text);
};

bool isCqp(const mfxVideoParam& p) { return p.mfx.RateControlMethod == MFX_RATECONTROL_CQP; }
bool isBitrateMode(const mfxVideoParam& p) {
    const mfxU16 m = p.mfx.RateControlMethod;
    return m == MFX_RATECONTROL_CBR || m == MFX_RATECONTROL_VBR || m == MFX_RATECONTROL_AVBR;
}

// `what` is built by the caller before the field is zeroed, so the message still shows the refused
// value.
template <class T>
Verdict refuse(T& field, bool zero, std::string* text, const std::string& what) {
    *text = what;
    if (zero) field = 0;
    return Verdict::Refused;
}
// As in refuse, `what` already holds the old value: TargetUsage 9 reads "TargetUsage 9, corrected
// to 7" although the field is 7 afterwards.
template <class T, class V>
Verdict correct(T& field, V to, std::string* text, const std::string& what) {
    *text = what + ", corrected to " + std::to_string(to);
    field = static_cast<T>(to);
    return Verdict::Corrected;
}

// Profile 0 means unspecified and passes for either codec.
bool knownProfile(mfxU32 codec, mfxU16 profile) {
    if (profile == 0) return true;
    if (codec == MFX_CODEC_AVC) {
        // One base profile with any of the six constraint flags.
        const mfxU16 base = profile & 0xFF;
        // Bits 8 to 13 carry the constraint flags, so anything above 0x3FFF is refused. 0x242
        // passes: its low byte 0x42 is 66, Baseline, and 0x200 is one flag.
        if (profile & ~0x3FFF) return false;
        return base == MFX_PROFILE_AVC_BASELINE || base == MFX_PROFILE_AVC_MAIN || base == MFX_PROFILE_AVC_EXTENDED ||
               base == MFX_PROFILE_AVC_HIGH || base == MFX_PROFILE_AVC_HIGH10 || base == MFX_PROFILE_AVC_HIGH_422;
    }
    return profile == MFX_PROFILE_HEVC_MAIN || profile == MFX_PROFILE_HEVC_MAIN10 ||
           profile == MFX_PROFILE_HEVC_MAINSP || profile == MFX_PROFILE_HEVC_REXT || profile == MFX_PROFILE_HEVC_SCC;
}

// Level 0 means unspecified and passes. The codecs have separate lists because some numbers exist
// in H.264 only, such as 11 or 42.
bool knownLevel(mfxU32 codec, mfxU16 level) {
    if (level == 0) return true;
    static const mfxU16 avc[] = {9, 10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62};
    static const mfxU16 hevc[] = {10, 20, 21, 30, 31, 40, 41, 50, 51, 52, 60, 61, 62};
    if (codec == MFX_CODEC_AVC) return std::find(std::begin(avc), std::end(avc), level) != std::end(avc);
    // HEVC: a level number with the tier flag.
    if (level & ~(0xFF | MFX_TIER_HEVC_HIGH)) return false;
    // The tier flag is masked off before the lookup: level 5.1 in the high tier is 0x133, and its
    // low byte 0x33 is 51.
    return std::find(std::begin(hevc), std::end(hevc), level & 0xFF) != std::end(hevc);
}

// Any FourCC not listed, the RGB ones included, counts as 4:4:4, so a new subsampled format has to
// be added here before the ChromaFormat rule can accept it.
mfxU16 chromaOf(mfxU32 fourcc) {
    switch (fourcc) {
    case MFX_FOURCC_NV12:
    case MFX_FOURCC_YV12:
    case MFX_FOURCC_P010: return MFX_CHROMAFORMAT_YUV420;
    case MFX_FOURCC_YUY2:
    case MFX_FOURCC_NV16:
    case MFX_FOURCC_P210: return MFX_CHROMAFORMAT_YUV422;
    default: return MFX_CHROMAFORMAT_YUV444;
    }
}

// Rules run in table order on the same mfxVideoParam, so a later rule sees what an earlier one has
// corrected or zeroed.
const ValueRule kValueRules[] = {
    {"IOPattern",
     [](mfxVideoParam& p, RuleMode, bool zero, std::string* t) {
         const mfxU16 in = p.IOPattern & (MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_IN_SYSTEM_MEMORY |
                                           0x04 /* opaque memory, deprecated */);
         // `in & (in - 1)` clears the lowest set bit, so the result is 0 when at most one input
         // kind is named. Video plus system memory is 3, and 3 & 2 leaves 2, which is refused.
         if (in == 0 || (in & (in - 1)) == 0) return Verdict::Ok;
         return refuse(p.IOPattern, zero, t, "IOPattern " + std::to_string(p.IOPattern) + " names several input kinds");
     }},
    {"TargetUsage",
     [](mfxVideoParam& p, RuleMode, bool, std::string* t) {
         if (p.mfx.TargetUsage <= MFX_TARGETUSAGE_BEST_SPEED) return Verdict::Ok;
         return correct(p.mfx.TargetUsage, MFX_TARGETUSAGE_BEST_SPEED,
                        t, "TargetUsage " + std::to_string(p.mfx.TargetUsage));
     }},
    {"CodecProfile",
     [](mfxVideoParam& p, RuleMode, bool zero, std::string* t) {
         if (knownProfile(p.mfx.CodecId, p.mfx.CodecProfile)) return Verdict::Ok;
         return refuse(p.mfx.CodecProfile, zero, t, "unknown CodecProfile " + std::to_string(p.mfx.CodecProfile));
     }},
    {"CodecLevel",
     [](mfxVideoParam& p, RuleMode, bool zero, std::string* t) {
         if (knownLevel(p.mfx.CodecId, p.mfx.CodecLevel)) return Verdict::Ok;
         return refuse(p.mfx.CodecLevel, zero, t, "unknown CodecLevel " + std::to_string(p.mfx.CodecLevel));
     }},
    {"GopRefDist",
     [](mfxVideoParam& p, RuleMode, bool, std::string* t) {
         // Only the upper end is limited. A 0 stays in place and is read as 1 where the pictures
         // are ordered.
         if (p.mfx.GopRefDist <= kMaxGopRefDist) return Verdict::Ok;
         return correct(p.mfx.GopRefDist, kMaxGopRefDist, t, "GopRefDist " + std::to_string(p.mfx.GopRefDist));
     }},
    {"NumRefFrame",
     [](mfxVideoParam& p, RuleMode, bool, std::string* t) {
         if (p.mfx.NumRefFrame <= kMaxNumRefFrame) return Verdict::Ok;
         return correct(p.mfx.NumRefFrame, kMaxNumRefFrame, t, "NumRefFrame " + std::to_string(p.mfx.NumRefFrame));
     }},
    {"QPI/QPP/QPB",
     [](mfxVideoParam& p, RuleMode, bool, std::string* t) {
         // The QP fields matter in constant QP only; in other modes they are left as they came,
         // whatever they hold.
         if (!isCqp(p)) return Verdict::Ok;
         Verdict v = Verdict::Ok;
         for (mfxU16* qp : {&p.mfx.QPI, &p.mfx.QPP, &p.mfx.QPB})
             if (*qp > kMaxQp) v = correct(*qp, kMaxQp, t, "QP " + std::to_string(*qp));
         return v;
     }},
    {"TargetKbps",
     [](mfxVideoParam& p, RuleMode mode, bool, std::string* t) {
         // Mandated in the bit-rate modes; Query accepts partial input.
         if (!isBitrateMode(p) || mode == RuleMode::Query || p.mfx.TargetKbps != 0) return Verdict::Ok;
         *t = "TargetKbps 0 in a bit-rate mode";
         // There is nothing to zero, since the field is already 0, so the rule returns the verdict
         // directly instead of going through refuse.
         return Verdict::Refused;
     }},
    {"MaxKbps",
     [](mfxVideoParam& p, RuleMode, bool, std::string* t) {
         // MaxKbps 0 means unspecified and stays 0. In VBR a TargetKbps of 5000 with a MaxKbps of
         // 3000 raises MaxKbps to 5000.
         if (p.mfx.RateControlMethod != MFX_RATECONTROL_VBR || p.mfx.MaxKbps == 0 ||
             p.mfx.MaxKbps >= p.mfx.TargetKbps)
             return Verdict::Ok;
         return correct(p.mfx.MaxKbps, p.mfx.TargetKbps, t,
                        "MaxKbps " + std::to_string(p.mfx.MaxKbps) + " below TargetKbps " +
                            std::to_string(p.mfx.TargetKbps));
     }},
    {"ChromaFormat",
     [](mfxVideoParam& p, RuleMode, bool zero, std::string* t) {
         const mfxFrameInfo& f = p.mfx.FrameInfo;
         // With no FourCC there is nothing to compare against, so partial input passes. For NV12
         // the format must be YUV420.
         if (f.FourCC == 0 || f.ChromaFormat == chromaOf(f.FourCC)) return Verdict::Ok;
         return refuse(p.mfx.FrameInfo.ChromaFormat, zero, t,
                       "ChromaFormat " + std::to_string(f.ChromaFormat) + " does not match the FourCC");
     }},
    {"PicStruct",
     [](mfxVideoParam& p, RuleMode, bool zero, std::string* t) {
         const mfxFrameInfo& f = p.mfx.FrameInfo;
         if (f.PicStruct == MFX_PICSTRUCT_PROGRESSIVE) return Verdict::Ok;
         if (f.PicStruct == MFX_PICSTRUCT_UNKNOWN || f.PicStruct == MFX_PICSTRUCT_FIELD_TFF ||
             f.PicStruct == MFX_PICSTRUCT_FIELD_BFF) {
             // Not progressive: the frame height must hold whole field pairs
             // of macroblocks.
             if (f.Height % 32 == 0) return Verdict::Ok;
             return refuse(p.mfx.FrameInfo.PicStruct, zero, t,
                           "PicStruct " + std::to_string(f.PicStruct) + " needs a height that is a multiple of 32, not " +
                               std::to_string(f.Height));
         }
         return refuse(p.mfx.FrameInfo.PicStruct, zero, t, "unknown PicStruct " + std::to_string(f.PicStruct));
     }},
};

}  // namespace

// Runs all the rules even after a refusal, so the caller gets the full list in one call. `refused`
// and `corrected` are appended to, not cleared.
mfxStatus applyValueRules(mfxVideoParam& par, RuleMode mode, std::vector<std::string>* refused,
                          std::vector<std::string>* corrected) {
    bool anyRefused = false, anyCorrected = false;
    for (const ValueRule& rule : kValueRules) {
        std::string text;
        switch (rule.judge(par, mode, mode == RuleMode::Query, &text)) {
        case Verdict::Ok: break;
        case Verdict::Corrected:
            anyCorrected = true;
            corrected->push_back(text);
            break;
        case Verdict::Refused:
            anyRefused = true;
            refused->push_back(text);
            break;
        }
    }
    // A refusal outranks any correction. Corrected values remain written in `par` even when the
    // call as a whole is refused.
    if (anyRefused) return mode == RuleMode::Query ? MFX_ERR_UNSUPPORTED : MFX_ERR_INVALID_VIDEO_PARAM;
    return anyCorrected ? MFX_WRN_INCOMPATIBLE_VIDEO_PARAM : MFX_ERR_NONE;
}

// ---------------------------------------------------------------------------

Encoder::Encoder(const EncoderParams& params, const Env& env) : m_params(params), m_env(env) {
    m_hevc = m_params.par.mfx.CodecId == MFX_CODEC_HEVC;
    pictureSize(m_params.par.mfx.FrameInfo, &m_width, &m_height);
    mfxInfoMFX& m = m_params.par.mfx;
    // The default is the size of one raw NV12 frame in units of 1000 bytes, rounded up: 1920 *
    // 1088 * 3 / 2 is 3133440, which gives 3134. It is capped at 65535 because the field has 16
    // bits; 8192x8192 would need 100664.
    if (m.RateControlMethod != MFX_RATECONTROL_CQP && m.BufferSizeInKB == 0) {
        uint64_t kb = static_cast<uint64_t>(m.FrameInfo.Width) * m.FrameInfo.Height * 3 / 2 / 1000 + 1;
        m.BufferSizeInKB = static_cast<mfxU16>(std::min<uint64_t>(kb, 0xFFFF));
    }
    // Code that scales by the multiplier reads 0 as 1; storing 1 makes params() report the value
    // in effect.
    if (m.BRCParamMultiplier == 0) m.BRCParamMultiplier = 1;
}

Encoder::~Encoder() = default;

// Synthetic mode has nothing to open, so only real mode can fail here.
bool Encoder::start(std::string* fault) {
    if (m_env.mode != BitstreamMode::Real) return true;
    return openReal(fault);
}

// Replaces m_real, so it serves for the first start, for Reset and for going on after a drain. On
// failure m_real is null, and acceptReal tries again with the next picture.
bool Encoder::openReal(std::string* fault) {
    const mfxInfoMFX& m = m_params.par.mfx;
    RealEncoderConfig c;
    c.hevc = m_hevc;
    c.width = m_width;
    c.height = m_height;
    c.fpsNum = m.FrameInfo.FrameRateExtN;
    c.fpsDen = m.FrameInfo.FrameRateExtD;
    c.gopSize = m.GopPicSize;
    // H.264 uses libx264's B pictures; libx265 would hold many more pictures
    // than an encoder's surface request allows, so HEVC has none.
    c.bFrames = m_hevc ? 0 : static_cast<uint32_t>(std::max<mfxU16>(1, m.GopRefDist) - 1);
    // Constant QP takes QPP when it is a QP at all; a rate of 0 falls back to
    // constant QP 26.
    if (m.RateControlMethod == MFX_RATECONTROL_CQP) {
        c.bitRate = 0;
        c.qp = (m.QPP >= 1 && m.QPP <= 51) ? m.QPP : 26;
    } else {
        // Widened to 64 bits before multiplying, since 65535 * 1000 * 65535 does not fit in 32.
        // TargetKbps 6000 with a multiplier of 2 gives 12000000 bits per second.
        c.bitRate = static_cast<uint64_t>(m.TargetKbps) * 1000u * std::max<mfxU16>(1, m.BRCParamMultiplier);
    }
    m_real = RealEncoder::open(c, fault);
    // Sequence numbers restart with the new encoder, so old entries would collide with new ones.
    // Clearing the map does not touch Data.Locked, which is why reset releases the entries before
    // it calls this.
    m_realPending.clear();
    m_realSeq = 0;
    return m_real != nullptr;
}

void Encoder::parameterSets(std::vector<uint8_t>* vps, std::vector<uint8_t>* sps, std::vector<uint8_t>* pps) const {
    // m_real is set only after a successful openReal. Without it the synthetic sets are built from
    // the picture size, and the VPS is empty for H.264.
    if (m_real) {
        *vps = m_real->vps();
        *sps = m_real->sps();
        *pps = m_real->pps();
        return;
    }
    *vps = m_hevc ? syntheticVps(m_width, m_height) : std::vector<uint8_t>();
    *sps = syntheticSps(m_hevc, m_width, m_height);
    *pps = syntheticPps(m_hevc);
}

// Size and codec are checked before anything is changed, so MFX_ERR_INCOMPATIBLE_VIDEO_PARAM
// leaves the encoder and its pictures as they were. A failure of openReal comes later, when the
// held pictures are gone and the new parameters are in place.
mfxStatus Encoder::reset(const EncoderParams& params, std::string* fault) {
    const mfxFrameInfo& now = params.par.mfx.FrameInfo;
    const mfxFrameInfo& old = m_params.par.mfx.FrameInfo;
    if (now.Width > old.Width || now.Height > old.Height) {
        *fault = "Reset to " + std::to_string(now.Width) + "x" + std::to_string(now.Height) +
                 " is larger than the initialised " + std::to_string(old.Width) + "x" + std::to_string(old.Height);
        return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    }
    if (params.par.mfx.CodecId != m_params.par.mfx.CodecId) {
        *fault = "Reset changes the codec";
        return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    }
    uint32_t w = 0, h = 0;
    pictureSize(now, &w, &h);
    // Compares picture sizes, so a changed crop inside the same frame also starts a new sequence.
    bool newSequence = (w != m_width || h != m_height);
    if (const auto* r = findBuffer<mfxExtEncoderResetOption>(params.ext, MFX_EXTBUFF_ENCODER_RESET_OPTION))
        if (r->StartNewSequence == MFX_CODINGOPTION_ON) newSequence = true;

    // Pictures the encoder has not handed out are discarded (and released);
    // access units already handed out under a sync point stay valid.
    for (Frame& f : m_reorder) release(f);
    m_reorder.clear();
    for (Unit& u : m_coded) release(u.frame);
    m_coded.clear();
    for (auto& p : m_realPending) release(p.second);
    m_realPending.clear();
    m_dtsQueue.clear();

    // Must be read before m_params is overwritten, as must everything that goes through `old`,
    // which refers into m_params. A Reset that leaves BufferSizeInKB at 0 keeps the size in force
    // instead of working out a new default.
    mfxU16 keepBuffer = m_params.par.mfx.BufferSizeInKB;
    m_params = params;
    // The pointer belongs to the caller's struct and may not outlive the call; the buffers live on
    // as copies in `ext`.
    m_params.par.ExtParam = nullptr;
    if (m_params.par.mfx.RateControlMethod != MFX_RATECONTROL_CQP && m_params.par.mfx.BufferSizeInKB == 0)
        m_params.par.mfx.BufferSizeInKB = keepBuffer;
    if (m_params.par.mfx.BRCParamMultiplier == 0) m_params.par.mfx.BRCParamMultiplier = 1;
    m_width = w;
    m_height = h;
    // Only raised here, so a request that is still waiting for its first picture is not lost.
    if (newSequence) m_newSequence = true;
    if (m_env.mode == BitstreamMode::Real) {
        // The encoder is opened anew below, so its first picture has to be a key picture whatever
        // the caller asked for.
        m_newSequence = true;
        if (!openReal(fault)) return MFX_ERR_UNSUPPORTED;
    }
    return MFX_ERR_NONE;
}

// Searches all four places a Frame can wait in. A new container for frames has to be added here,
// in releaseAll and in heldSurfaces, and in reset if its pictures have not been handed out.
bool Encoder::holds(const mfxFrameSurface1* s) const {
    for (const Frame& f : m_reorder)
        if (f.surface == s) return true;
    for (const Unit& u : m_coded)
        if (u.frame.surface == s) return true;
    for (const auto& t : m_tasks)
        if (t.second.frame.surface == s) return true;
    for (const auto& p : m_realPending)
        if (p.second.surface == s) return true;
    return false;
}

// Unlike reset, this also gives up the tasks, so sync points handed out earlier are unknown
// afterwards.
void Encoder::releaseAll() {
    for (Frame& f : m_reorder) release(f);
    m_reorder.clear();
    for (Unit& u : m_coded) release(u.frame);
    m_coded.clear();
    for (auto& t : m_tasks) release(t.second.frame);
    m_tasks.clear();
    for (auto& p : m_realPending) release(p.second);
    m_realPending.clear();
    m_dtsQueue.clear();
}

int Encoder::heldSurfaces() const {
    return static_cast<int>(m_reorder.size() + m_coded.size() + m_tasks.size() + m_realPending.size());
}

// Data.Locked is raised once in submit and lowered once here, while copies of a Frame made in
// between leave it alone. The test for 0 keeps the unsigned counter from wrapping, and the null
// surface makes a second release of the same Frame harmless. Other copies keep their pointer, so
// release just the one that stays in a container.
void Encoder::release(Frame& f) {
    if (f.surface && f.surface->Data.Locked > 0) --f.surface->Data.Locked;
    f.surface = nullptr;
}

// Benchmarks switch the picture checksums off (mfxsim_set_fast_checks): every
// surface then reads as checksum 0.
static std::atomic<bool> g_fastChecks{false};

// Exported with C linkage so that it can be looked up by its plain name. The switch acts on every
// encoder in the process, hence the atomic.
extern "C" __attribute__((visibility("default"))) void mfxsim_set_fast_checks(int on) {
    g_fastChecks.store(on != 0);
}

// Covers the picture area only, so changes in the padding beyond m_width and m_height go
// unnoticed. Both NV12 planes share one pitch.
uint64_t Encoder::checksumOf(const mfxFrameSurface1* s) const {
    if (g_fastChecks.load(std::memory_order_relaxed)) return 0;
    const mfxFrameData& d = s->Data;
    return checksumNV12(d.Y, d.Pitch, d.UV, d.Pitch, m_width, m_height);
}

// Takes the oldest timestamp not yet used. Pictures leave in coding order but timestamps in
// submission order, so each coded picture must take exactly one entry; 0 is the answer when none
// is left.
mfxI64 Encoder::nextDts() {
    if (m_dtsQueue.empty()) return 0;
    mfxU64 v = m_dtsQueue.front();
    m_dtsQueue.pop_front();
    return static_cast<mfxI64>(v);
}

// The order of calls is the coding order, since each call takes the next DTS and appends to
// m_coded. The checksum is taken again here, so it describes the pixels at coding time, while
// `submitted` keeps those from submit.
void Encoder::codeSynthetic(Frame f, mfxU16 frameType) {
    Unit u;
    f.checksum = checksumOf(f.surface);
    u.frame = f;
    u.frameType = frameType;
    u.qp = m_env.syntheticQp;
    u.dts = nextDts();
    SyntheticFrameFields fields;
    fields.frameOrder = f.frameOrder;
    fields.frameType = frameType;
    fields.checksum = f.checksum;
    fields.timeStamp = f.timeStamp;
    u.bytes = syntheticAccessUnit(m_hevc, m_width, m_height, fields);
    m_coded.push_back(std::move(u));
}

// Codes the waiting B pictures: the last becomes the P picture they refer
// to (a closed GOP lets no B picture refer past it), the others follow as B.
void Encoder::flushReorder() {
    if (m_reorder.empty()) return;
    // With pictures 5, 6 and 7 waiting, 7 is coded as P and then 5 and 6 as B. A single waiting
    // picture becomes a P with no B after it.
    Frame last = m_reorder.back();
    m_reorder.pop_back();
    codeSynthetic(last, MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF);
    for (Frame& f : m_reorder) codeSynthetic(f, MFX_FRAMETYPE_B);
    m_reorder.clear();
}

// Picks the picture type from the position in the GOP. With GopPicSize 6 and GopRefDist 3,
// pictures 1 and 2 wait, 3 is coded as P followed by 1 and 2, and 6 finds 4 and 5 waiting and
// flushes them as P 5 and B 4 before its own I. The coding order is 0, 3, 1, 2, 5, 4, 6.
void Encoder::acceptSynthetic(Frame f) {
    const mfxInfoMFX& m = m_params.par.mfx;
    const uint32_t gop = m.GopPicSize;
    const uint32_t refDist = std::max<mfxU16>(1, m.GopRefDist);
    const mfxU16 kIdr = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
    const mfxU16 kI = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF;

    if (m_newSequence || f.forceIdr) {
        // The waiting pictures come earlier in display order and belong to the old sequence, so
        // they must be coded before the IDR.
        flushReorder();
        m_newSequence = false;
        // This picture is number 0 of the new sequence, so the next one has index 1.
        m_displayIndex = 1;
        m_iSinceIdr = 0;
        codeSynthetic(f, kIdr);
        return;
    }
    const uint64_t pos = gop ? m_displayIndex % gop : m_displayIndex;
    if (f.forceI || (gop && pos == 0)) {
        flushReorder();
        ++m_iSinceIdr;
        const mfxU16 interval = m.IdrInterval;
        bool idr = m_hevc ? (interval > 0 && m_iSinceIdr >= interval) : (m_iSinceIdr > interval);
        if (idr) {
            m_iSinceIdr = 0;
            m_displayIndex = 1;
            codeSynthetic(f, kIdr);
        } else {
            ++m_displayIndex;
            codeSynthetic(f, kI);
        }
        return;
    }
    ++m_displayIndex;
    // A GopRefDist of 1 codes every picture here as P at once. Otherwise only multiples of the
    // distance are P, and the rest wait for the next one.
    if (refDist > 1 && (pos % refDist) != 0) {
        m_reorder.push_back(f);
        return;
    }
    codeSynthetic(f, MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF);
    // The B pictures go after the P because they refer to it, and among themselves they keep
    // display order.
    for (Frame& b : m_reorder) codeSynthetic(b, MFX_FRAMETYPE_B);
    m_reorder.clear();
}

// Matches packets to frames by pts, which holds the sequence number given in acceptReal and not
// the caller's timestamp. Packets are taken in the order given, and that becomes the order of
// m_coded.
void Encoder::takePackets(std::vector<RealPacket>& packets) {
    for (RealPacket& p : packets) {
        auto it = m_realPending.find(p.pts);
        // A packet without a waiting frame has no surface or timestamp to report, so it is skipped
        // and uses up no DTS.
        if (it == m_realPending.end()) continue;
        Unit u;
        u.frame = it->second;
        m_realPending.erase(it);
        if (p.type == 'I')
            u.frameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | (p.key ? MFX_FRAMETYPE_IDR : 0);
        else if (p.type == 'B')
            u.frameType = MFX_FRAMETYPE_B | (p.reference ? MFX_FRAMETYPE_REF : 0);
        else
            u.frameType = MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
        // A negative QP is clamped to 0 first; cast directly to 16 bits, -1 would become 65535.
        u.qp = static_cast<mfxU16>(std::max(0, p.qp));
        u.dts = nextDts();
        u.bytes = std::move(p.data);
        m_coded.push_back(std::move(u));
    }
}

bool Encoder::acceptReal(Frame f, std::string* fault) {
    // After a drain the encoder takes no more pictures, so the next one opens a fresh encoder.
    if (!m_real || m_real->finished()) {
        if (!openReal(fault)) return false;
    }
    // The pixels are passed to the encoder in this same call, so the checksum from submit serves
    // for coding too and a second pass over the picture is saved.
    f.checksum = f.submitted;
    bool key = f.forceIdr || f.forceI || m_newSequence;
    m_newSequence = false;
    int64_t seq = m_realSeq++;
    // Entered before encode, because the call may already return the packet for this picture and
    // takePackets finds its frame only through this map.
    m_realPending[seq] = f;
    std::vector<RealPacket> packets;
    const mfxFrameData& d = f.surface->Data;
    if (!m_real->encode(d.Y, d.Pitch, d.UV, d.Pitch, seq, key, &packets)) {
        *fault = "libavcodec refused a picture";
        // The picture will not be coded, so its surface is unlocked before the entry goes; erasing
        // alone would leave Data.Locked raised.
        release(m_realPending[seq]);
        m_realPending.erase(seq);
        return false;
    }
    takePackets(packets);
    return true;
}

bool Encoder::drainReal(std::string* fault) {
    // Callers drain by repeated calls without a surface. Once the encoder reports finished, later
    // calls skip the flush and submit just hands out what is left in m_coded.
    if (!m_real || m_real->finished()) return true;
    std::vector<RealPacket> packets;
    if (!m_real->flush(&packets)) {
        *fault = "libavcodec failed to drain";
        return false;
    }
    takePackets(packets);
    return true;
}

// Takes at most one surface and hands out at most one access unit per call. With GopRefDist 3 in
// synthetic mode, the first call returns picture 0, the next two answer MFX_ERR_MORE_DATA, the
// fourth returns 3, and the following ones return 1 and 2 while new pictures come in.
// MFX_ERR_MORE_DATA with a surface means that the surface was taken.
mfxStatus Encoder::submit(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs, mfxSyncPoint* syncp,
                          uint64_t* checksum, std::vector<std::string>* faults) {
    if (!bs || !syncp) {
        faults->push_back("EncodeFrameAsync without a bitstream or sync point");
        return MFX_ERR_NULL_PTR;
    }
    if (!bs->Data || bs->MaxLength == 0) {
        faults->push_back("EncodeFrameAsync with a bitstream that has no buffer");
        return MFX_ERR_NULL_PTR;
    }
    // Added in 64 bits, as two large 32-bit values could wrap and slip under MaxLength. The
    // subtraction for `room` below relies on this check.
    if (static_cast<uint64_t>(bs->DataOffset) + bs->DataLength > bs->MaxLength) {
        faults->push_back("EncodeFrameAsync with DataOffset + DataLength beyond MaxLength");
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    if (surface) {
        const mfxFrameData& d = surface->Data;
        if (!d.Y || !d.UV || d.Pitch < m_width) {
            faults->push_back("EncodeFrameAsync with a surface that has no planes or a short pitch");
            return MFX_ERR_UNDEFINED_BEHAVIOR;
        }
        if (surface->Info.FourCC != MFX_FOURCC_NV12) {
            faults->push_back("EncodeFrameAsync with a surface that is not NV12");
            return MFX_ERR_INVALID_VIDEO_PARAM;
        }
        const mfxFrameInfo& init = m_params.par.mfx.FrameInfo;
        // Keeps only the basic structure bits, so extra flags such as field repeat do not count as
        // a difference from Init. An Init value of UNKNOWN lets each picture choose its own.
        const mfxU16 basePic = surface->Info.PicStruct & (MFX_PICSTRUCT_PROGRESSIVE | MFX_PICSTRUCT_FIELD_TFF |
                                                          MFX_PICSTRUCT_FIELD_BFF);
        if (surface->Info.ChromaFormat != init.ChromaFormat || basePic == 0 ||
            (init.PicStruct != MFX_PICSTRUCT_UNKNOWN && basePic != init.PicStruct)) {
            faults->push_back("EncodeFrameAsync with a surface whose ChromaFormat or PicStruct differs from Init");
            return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
        }
        if (surface->Info.Width < m_width || surface->Info.Height < m_height) {
            faults->push_back("EncodeFrameAsync with a surface smaller than the picture");
            return MFX_ERR_INVALID_VIDEO_PARAM;
        }
        // A surface still held would be locked twice and its pixels might already be changing, so
        // it has to be finished or dropped before it comes back.
        if (holds(surface)) {
            faults->push_back("EncodeFrameAsync with a surface the encoder still holds (FrameOrder " +
                              std::to_string(d.FrameOrder) + ")");
            return MFX_ERR_UNDEFINED_BEHAVIOR;
        }
    }
    const mfxInfoMFX& m = m_params.par.mfx;
    const uint64_t required = static_cast<uint64_t>(m.BufferSizeInKB) * 1000u * std::max<mfxU16>(1, m.BRCParamMultiplier);
    const uint64_t room = bs->MaxLength - bs->DataOffset - bs->DataLength;
    // Checked before the surface is locked or queued, so the caller can repeat the call with the
    // same surface and a larger buffer. It also applies when draining. A BufferSizeInKB of 3134
    // asks for 3134000 free bytes.
    if (room < required) return MFX_ERR_NOT_ENOUGH_BUFFER;

    std::string fault;
    if (surface) {
        if (m_drained) {
            // A drained encoder starts a new coded sequence with its next picture.
            m_drained = false;
            m_newSequence = true;
        }
        Frame f;
        f.surface = surface;
        f.frameOrder = surface->Data.FrameOrder;
        f.timeStamp = surface->Data.TimeStamp;
        f.submitted = checksumOf(surface);
        *checksum = f.submitted;
        if (ctrl) {
            f.forceIdr = (ctrl->FrameType & MFX_FRAMETYPE_IDR) != 0;
            f.forceI = (ctrl->FrameType & MFX_FRAMETYPE_I) != 0;
        }
        // Lock and timestamp come before the picture is accepted, because coding may happen inside
        // that call and takes its DTS from the queue.
        ++surface->Data.Locked;
        m_dtsQueue.push_back(f.timeStamp);
        if (m_env.mode == BitstreamMode::Real) {
            if (!acceptReal(f, &fault)) {
                faults->push_back(fault);
                return MFX_ERR_DEVICE_FAILED;
            }
        } else {
            acceptSynthetic(f);
        }
    } else {
        if (m_env.mode == BitstreamMode::Real) {
            if (!drainReal(&fault)) {
                faults->push_back(fault);
                return MFX_ERR_DEVICE_FAILED;
            }
        } else {
            flushReorder();
        }
        // The drain is over only when m_coded is empty too. Until then each call without a surface
        // falls through and hands out one more unit.
        if (m_coded.empty()) {
            m_drained = true;
            return MFX_ERR_MORE_DATA;
        }
    }
    if (m_coded.empty()) return MFX_ERR_MORE_DATA;

    const uintptr_t id = g_nextSyncPoint.fetch_add(1);
    // The Unit is moved into the map before the front is popped. The bitstream is only remembered
    // here; its contents are written in complete.
    Unit& task = m_tasks[id];
    task = std::move(m_coded.front());
    task.bs = bs;
    m_coded.pop_front();
    *syncp = reinterpret_cast<mfxSyncPoint>(id);
    return MFX_ERR_NONE;
}

bool Encoder::hasTask(mfxSyncPoint syncp) const {
    return m_tasks.count(reinterpret_cast<uintptr_t>(syncp)) != 0;
}

mfxBitstream* Encoder::taskBitstream(mfxSyncPoint syncp) const {
    auto it = m_tasks.find(reinterpret_cast<uintptr_t>(syncp));
    return it == m_tasks.end() ? nullptr : it->second.bs;
}

// Fails without touching the task, so after an error the sync point stays valid and the caller can
// make room and try again.
mfxStatus Encoder::complete(mfxSyncPoint syncp, OutputRecord* out, std::vector<std::string>* faults) {
    auto it = m_tasks.find(reinterpret_cast<uintptr_t>(syncp));
    if (it == m_tasks.end()) return MFX_ERR_NULL_PTR;
    Unit& u = it->second;
    mfxBitstream* bs = u.bs;
    // submit made the same check, but the caller may have changed the bitstream since, or another
    // task may have appended to it.
    if (static_cast<uint64_t>(bs->DataOffset) + bs->DataLength > bs->MaxLength) {
        faults->push_back("SyncOperation: the bitstream's DataOffset + DataLength lies beyond MaxLength");
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    const uint64_t room = bs->MaxLength - bs->DataOffset - bs->DataLength;
    if (room < u.bytes.size()) {
        faults->push_back("SyncOperation: access unit of " + std::to_string(u.bytes.size()) +
                          " bytes does not fit the bitstream (" + std::to_string(room) + " bytes free)");
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    }
    // Appends behind the data already there: with DataOffset 100 and DataLength 50 the unit starts
    // at byte 150.
    std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, u.bytes.data(), u.bytes.size());
    bs->DataLength += static_cast<mfxU32>(u.bytes.size());
    bs->FrameType = u.frameType;
    bs->TimeStamp = u.frame.timeStamp;
    bs->DecodeTimeStamp = u.dts;
    bs->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    if (bs->NumExtParam && bs->ExtParam) {
        for (mfxU16 i = 0; i < bs->NumExtParam; ++i) {
            mfxExtBuffer* b = bs->ExtParam[i];
            // Other buffer types and null entries are passed over, as only the frame info is
            // filled in.
            if (!b || b->BufferId != MFX_EXTBUFF_ENCODED_FRAME_INFO) continue;
            if (b->BufferSz != sizeof(mfxExtAVCEncodedFrameInfo)) {
                faults->push_back("mfxExtAVCEncodedFrameInfo with BufferSz " + std::to_string(b->BufferSz));
                continue;
            }
            auto* info = reinterpret_cast<mfxExtAVCEncodedFrameInfo*>(b);
            info->FrameOrder = u.frame.frameOrder;
            info->QP = u.qp;
            info->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
        }
    }
    // Compares against the checksum from submit, not the one taken at coding, so a change at any
    // point since submission shows up. It is reported as a fault but the output is still
    // delivered.
    if (u.frame.surface && checksumOf(u.frame.surface) != u.frame.submitted)
        faults->push_back("surface of FrameOrder " + std::to_string(u.frame.frameOrder) +
                          " changed while the encoder held it");

    out->session = m_env.session;
    out->frameOrder = u.frame.frameOrder;
    out->frameType = u.frameType;
    out->timeStamp = u.frame.timeStamp;
    out->qp = u.qp;
    out->checksum = u.frame.checksum;
    // Moved only after the copy into the bitstream, since `u.bytes` is empty from here on.
    out->bytes = std::move(u.bytes);
    release(u.frame);
    ++m_framesEncoded;
    // Must come last: `u` refers into this map entry and dangles once it is erased.
    m_tasks.erase(it);
    return MFX_ERR_NONE;
}

// Gives up a task without output: the bitstream is not written and the frame is not counted as
// encoded, but the surface is unlocked. An unknown sync point is ignored.
void Encoder::drop(mfxSyncPoint syncp) {
    auto it = m_tasks.find(reinterpret_cast<uintptr_t>(syncp));
    if (it == m_tasks.end()) return;
    release(it->second.frame);
    m_tasks.erase(it);
}

}  // namespace mfxsim
