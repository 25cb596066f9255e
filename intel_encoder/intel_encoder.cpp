// Intel encoder: creation, session, parameters, parameter sets, reconfigure,
// restart and teardown. Frame submission and output are in
// intel_encoder_frames.cpp.
#include "intel_encoder/intel_encoder.h"

#include <mfx/mfxplugin.h>

#include <algorithm>
#include <cstring>

#include "backend_factories.h"
#include "hw_log.h"
#include "hw_start_code.h"
#include "hw_owner.h"
#include "intel_encoder/intel_encoder_internal.h"
#include "platform/platform.h"

namespace hw_intel {

void errorLine(int status, const char* operation, int line) {
    platform::printStdout("\nReturn on error: error code %d,\t%s\t%d\n\n", status, operation, line);
}

}  // namespace hw_intel

using hw_intel::errorLine;

namespace {

const char kInit[] = "HwVideoEncoder_intel::init";
const char kBegin[] = "HwVideoEncoder_intel::beginEncode";

uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Largest value a 16-bit rate field times the 16-bit multiplier can carry.
constexpr uint64_t kMaxScaledRate = 0xFFFFull * 0xFFFFull;

// Writes the rate-control fields in kbps / KB. When one of them does not fit
// 16 bits, BRCParamMultiplier scales them all, as the SDK defines it; values
// beyond what field and multiplier can carry together are held at that
// largest value.
void setRateFields(mfxInfoMFX& mfx, uint64_t initialDelayKB, uint64_t targetKbps, uint64_t maxKbps,
                   uint64_t bufferKB) {
    initialDelayKB = std::min(initialDelayKB, kMaxScaledRate);
    targetKbps = std::min(targetKbps, kMaxScaledRate);
    maxKbps = std::min(maxKbps, kMaxScaledRate);
    bufferKB = std::min(bufferKB, kMaxScaledRate);
    const uint64_t largest = std::max(std::max(initialDelayKB, targetKbps), std::max(maxKbps, bufferKB));
    const uint64_t multiplier = largest > 0xFFFF ? (largest + 0xFFFE) / 0xFFFF : 1;
    mfx.BRCParamMultiplier = static_cast<mfxU16>(multiplier);
    mfx.InitialDelayInKB = static_cast<mfxU16>(initialDelayKB / multiplier);
    mfx.TargetKbps = static_cast<mfxU16>(targetKbps / multiplier);
    mfx.MaxKbps = static_cast<mfxU16>(maxKbps / multiplier);
    mfx.BufferSizeInKB = static_cast<mfxU16>((bufferKB + multiplier - 1) / multiplier);
}

// The largest access unit a picture of this frame size can make: every
// macroblock sent raw (384 bytes for 256 pixels of 4:2:0) with room for its
// headers, plus the parameter sets and slice headers.
uint64_t maxAccessUnitBytes(const mfxFrameInfo& info) {
    const uint64_t pixels = static_cast<uint64_t>(info.Width) * info.Height;
    return pixels * 2 + 64 * 1024;
}

// Largest picture dimension the 16-bit frame fields hold after rounding.
bool dimensionFits(int32_t v, uint32_t alignment) {
    return v > 0 && alignUp(static_cast<uint32_t>(v), alignment) <= 0xFFFF;
}

}  // namespace

// ---------------------------------------------------------------------------
// Factory
// ---------------------------------------------------------------------------

int HwCreateIntelVideoEncoder(int type, HwVideoEncoder** out) {
    HwLog(1, "VELTRAN_RETCODE HwCreateIntelVideoEncoder");
    if (!out) {
        // Nothing is created: there is nowhere to hand the object to.
        HwLog(4, "HwCreateIntelVideoEncoder: null output pointer\n");
        return HW_RET_UNSUPPORTED_TYPE;
    }
    mfxU32 codec = 0;
    if (type == HW_INTEL_H264) {
        codec = MFX_CODEC_AVC;
        HwLog(1, "intelEncoder H264");
    } else if (type == HW_INTEL_HEVC) {
        codec = MFX_CODEC_HEVC;
        HwLog(1, "intelEncoder HEVC");
    } else {
        return HW_RET_UNSUPPORTED_TYPE;
    }
    // The owner releases the object (its destructor closes the encode object,
    // the allocator and the session) if init fails or throws.
    HwOwner<HwVideoEncoder_intel> encoder(new HwVideoEncoder_intel(codec));
    if (!encoder->init()) return HW_RET_INIT_FAILED;
    *out = encoder.release();
    return HW_RET_OK;
}

// ---------------------------------------------------------------------------
// Object and session
// ---------------------------------------------------------------------------

HwVideoEncoder_intel::HwVideoEncoder_intel(mfxU32 codecId) : m_codecId(codecId) {
    m_sps.reserve(kMaxSpsBytes);
    m_pps.reserve(kMaxSpsBytes);
    m_vps.reserve(kMaxSpsBytes);
    m_outputPool.init();
}

HwVideoEncoder_intel::~HwVideoEncoder_intel() {
    // The encode object goes first, while its surfaces and session exist; its
    // destructor closes it.
    m_pmfxENC.reset();
    freeSurfaceAllocator(m_allocator);
    m_allocator = nullptr;
    m_allocResponse = mfxFrameAllocResponse{};
    if (m_codecId == MFX_CODEC_HEVC && static_cast<mfxSession>(m_session))
        MFXVideoUSER_UnLoad(m_session, &MFX_PLUGINID_HEVCE_HW);
    m_pSurfaces.clear();
    releaseOutTasks();
    if (static_cast<mfxSession>(m_session)) m_session.Close();
    releaseExtBuffers();
    m_outputPool.destroy();
}

const char* HwVideoEncoder_intel::codecName() const {
    if (m_codecId == MFX_CODEC_AVC) return "h264";
    if (m_codecId == MFX_CODEC_HEVC) return "h265";
    return "unknown";
}

bool HwVideoEncoder_intel::init() {
    m_pmfxENC.reset();  // bound to the session about to close
    if (static_cast<mfxSession>(m_session)) m_session.Close();

    mfxVersion version{};
    version.Major = 1;
    version.Minor = 0;
    mfxStatus sts = m_session.Init(MFX_IMPL_HARDWARE_ANY, &version);
    if (sts != MFX_ERR_NONE) {
        version.Major = 1;
        version.Minor = 0;
        sts = m_session.Init(MFX_IMPL_HARDWARE, &version);
    }
    if (sts != MFX_ERR_NONE) {
        errorLine(sts, kInit, 218);
        return false;
    }

    mfxVersion actual{};
    sts = m_session.QueryVersion(&actual);
    if (sts != MFX_ERR_NONE) actual = mfxVersion{};
    HwLog(1, "MFXVersion: %d.%d", actual.Major, actual.Minor);
    if (sts != MFX_ERR_NONE) {
        errorLine(sts, kInit, 227);
        return false;
    }
    // HEVC encoding needs a 1.x runtime of at least 1.8; each number is
    // compared on its own, so a 2.x runtime is refused.
    if (m_codecId == MFX_CODEC_HEVC && !(actual.Major >= 1 && actual.Minor >= 8)) return false;

    if (!m_allocator) m_allocator = createSurfaceAllocator();
    if (!m_allocator) return false;
    m_pmfxENC.reset(new MFXVideoENCODE(m_session));
    m_firstPts = 0;
    m_firstPtsTime = 0;
    return true;
}

bool HwVideoEncoder_intel::setConfig(const HwVideoEncoderConfig* config) {
    if (!config) {
        HwLog(4, "setConfig: no configuration\n");
        return false;
    }
    std::memcpy(&m_config, config, sizeof(m_config));
    return true;
}

// ---------------------------------------------------------------------------
// Parameter sets
// ---------------------------------------------------------------------------

namespace {

unsigned int copyStore(const std::vector<uint8_t>& store, unsigned char* out, size_t capacity) {
    if (store.empty() || !out) return 0;
    const size_t n = std::min(store.size(), capacity);
    std::memcpy(out, store.data(), n);
    return static_cast<unsigned int>(n);
}

}  // namespace

unsigned int HwVideoEncoder_intel::getSps(unsigned char* out) { return copyStore(m_sps, out, kMaxSpsBytes); }
unsigned int HwVideoEncoder_intel::getPps(unsigned char* out) { return copyStore(m_pps, out, kMaxPpsBytes); }
unsigned int HwVideoEncoder_intel::getVps(unsigned char* out) const { return copyStore(m_vps, out, kMaxSpsBytes); }

void HwVideoEncoder_intel::requestParameterSets(mfxVideoParam* query, mfxExtCodingOptionSPSPPS* spspps,
                                                mfxExtBuffer** extSlot) {
    if (m_codecId == MFX_CODEC_AVC) {
        m_sps.assign(kMaxSpsBytes, 0);
        m_pps.assign(kMaxSpsBytes, 0);
        std::memset(spspps, 0, sizeof(*spspps));
        spspps->Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
        spspps->Header.BufferSz = sizeof(*spspps);
        spspps->SPSBuffer = m_sps.data();
        spspps->SPSBufSize = static_cast<mfxU16>(m_sps.size());
        spspps->PPSBuffer = m_pps.data();
        spspps->PPSBufSize = static_cast<mfxU16>(m_pps.size());
        extSlot[0] = &spspps->Header;
        query->ExtParam = extSlot;
        query->NumExtParam = 1;
    } else {
        m_vps.clear();
        m_sps.clear();
        m_pps.clear();
    }
}

namespace {

// Position of the next three-byte start code 00 00 01 at or after `from`, or
// `size` when there is none.
size_t nextStartCode(const uint8_t* data, size_t size, size_t from) {
    const int64_t p = HwFindStartCode(data, size, from);
    return p < 0 ? size : static_cast<size_t>(p);
}

// Appends one NAL unit with a four-byte start code, unless the store would
// then hold more than `capacity` bytes.
void storeParameterSet(std::vector<uint8_t>& store, const uint8_t* nal, size_t length, size_t capacity,
                       const char* codec, const char* name) {
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    if (store.size() + sizeof(kStartCode) + length > capacity) {
        HwLog(4, "%s encoder: %s of %zu bytes does not fit the %zu-byte parameter-set buffer\n", codec, name,
              length + sizeof(kStartCode), capacity);
        return;
    }
    store.insert(store.end(), kStartCode, kStartCode + sizeof(kStartCode));
    store.insert(store.end(), nal, nal + length);
}

}  // namespace

void HwExtractParameterSets(const uint8_t* data, size_t size, bool hevc, HwParameterSets* out, const char* codec) {
    *out = HwParameterSets();
    if (!data) return;
    size_t q = nextStartCode(data, size, 0);
    while (q < size) {
        const size_t payload = q + 3;
        const size_t next = nextStartCode(data, size, payload);
        if (payload >= next) {
            q = next;
            continue;
        }
        const uint8_t header = data[payload];
        const int type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
        // The zero in front of a four-byte start code belongs to that start
        // code, not to this NAL unit; a PPS keeps the byte in front of the
        // next start code.
        size_t end = next;
        if (next < size && end > payload + 1 && data[end - 1] == 0) --end;
        const uint8_t* nal = data + payload;
        if (hevc && type == 32) {
            storeParameterSet(out->vps, nal, end - payload, HwVideoEncoder_intel::kMaxSpsBytes, codec, "VPS");
        } else if ((hevc && type == 33) || (!hevc && type == 7)) {
            storeParameterSet(out->sps, nal, end - payload, HwVideoEncoder_intel::kMaxSpsBytes, codec, "SPS");
        } else if ((hevc && type == 34) || (!hevc && type == 8)) {
            storeParameterSet(out->pps, nal, next - payload, HwVideoEncoder_intel::kMaxPpsBytes, codec, "PPS");
            break;
        }
        q = next;
    }
}

void HwVideoEncoder_intel::captureParameterSets(const mfxBitstream& output) {
    if (!m_sps.empty() || !(output.FrameType & MFX_FRAMETYPE_IDR)) return;
    if (!output.Data || static_cast<uint64_t>(output.DataOffset) + output.DataLength > output.MaxLength) {
        HwLog(4, "%s encoder: output of %u bytes at offset %u exceeds its %u-byte bitstream\n", codecName(),
              output.DataLength, output.DataOffset, output.MaxLength);
        return;
    }
    HwParameterSets sets;
    HwExtractParameterSets(output.Data + output.DataOffset, output.DataLength, m_codecId == MFX_CODEC_HEVC, &sets,
                           codecName());
    // Stored together, once an SPS was found, so a later IDR never adds a
    // second copy.
    if (sets.sps.empty()) return;
    if (m_codecId == MFX_CODEC_HEVC) m_vps.swap(sets.vps);
    m_sps.swap(sets.sps);
    m_pps.swap(sets.pps);
}

// ---------------------------------------------------------------------------
// Parameters and start
// ---------------------------------------------------------------------------

void HwVideoEncoder_intel::buildParameters() {
    const HwVideoEncoderConfig& c = m_config;
    const bool avc = m_codecId == MFX_CODEC_AVC;
    std::memset(&m_mfxParams, 0, sizeof(m_mfxParams));
    mfxInfoMFX& mfx = m_mfxParams.mfx;

    m_mfxParams.AsyncDepth = 1;
    mfx.LowPower = MFX_CODINGOPTION_OFF;
    mfx.BRCParamMultiplier = 1;
    mfx.TargetUsage = MFX_TARGETUSAGE_BALANCED;
    mfx.CodecId = m_codecId;
    mfx.CodecProfile = avc ? MFX_PROFILE_AVC_HIGH : MFX_PROFILE_HEVC_MAIN;
    mfx.CodecLevel = avc ? MFX_LEVEL_AVC_52 : 51;
    mfx.GopPicSize = static_cast<mfxU16>(c.gopLength);
    mfx.GopRefDist = static_cast<mfxU16>(std::min(std::max(c.bFrames, 0), kMaxBFrames) + 1);
    mfx.GopOptFlag = MFX_GOP_CLOSED;
    mfx.IdrInterval = avc ? 0 : 1;

    uint16_t method;
    if (c.rateControl == 0) method = MFX_RATECONTROL_CQP;
    else if (c.rateControl == 1) method = MFX_RATECONTROL_VBR;
    else method = avc ? MFX_RATECONTROL_CBR : MFX_RATECONTROL_VBR;
    mfx.RateControlMethod = method;

    const uint32_t target = static_cast<uint32_t>(c.targetBitrate);
    const uint32_t maxRate = static_cast<uint32_t>(c.maxBitrate);
    const uint64_t targetKbps = target / 1000;
    const uint64_t bufferRate = method == MFX_RATECONTROL_VBR ? maxRate : target;
    const uint64_t bufferKB = bufferRate / 8000 + 1;
    if (method == MFX_RATECONTROL_CQP) {
        // Constant QP: QPI 0, QPP and QPB taken from the rate fields.
        mfx.QPI = 0;
        mfx.QPP = static_cast<mfxU16>(targetKbps);
        mfx.QPB = 0;
        mfx.BufferSizeInKB = static_cast<mfxU16>(std::min<uint64_t>(bufferKB, 0xFFFF));
    } else {
        const uint64_t maxKbps = method == MFX_RATECONTROL_VBR ? maxRate / 1000 : targetKbps;
        setRateFields(mfx, 0, targetKbps, maxKbps, bufferKB);
    }
    mfx.NumSlice = 1;
    // A negative count means the runtime's default, as 0 does.
    mfx.NumRefFrame = static_cast<mfxU16>(c.maxRefFrames > 15 ? 15 : c.maxRefFrames < 0 ? 0 : c.maxRefFrames);
    mfx.EncodedOrder = 0;

    mfxFrameInfo& fi = mfx.FrameInfo;
    const uint32_t alignment = avc ? 16 : 32;
    fi.FourCC = MFX_FOURCC_NV12;
    fi.Width = static_cast<mfxU16>(alignUp(static_cast<uint32_t>(c.width), alignment));
    fi.Height = static_cast<mfxU16>(alignUp(static_cast<uint32_t>(c.height), alignment));
    fi.CropX = 0;
    fi.CropY = 0;
    fi.CropW = static_cast<mfxU16>(c.width);
    fi.CropH = static_cast<mfxU16>(c.height);
    fi.FrameRateExtN = static_cast<mfxU32>(c.frameRate);
    fi.FrameRateExtD = 1;
    fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    m_mfxParams.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;

    m_refCap = mfx.NumRefFrame ? mfx.NumRefFrame : 1;   // replaced by what the runtime accepts

    // Extended buffers, in this order.
    if (avc && method == MFX_RATECONTROL_VBR) {
        auto* co3 = m_paramExtBuffers.add<mfxExtCodingOption3>(MFX_EXTBUFF_CODING_OPTION3);
        const uint32_t rate = static_cast<uint32_t>(c.frameRate);
        const uint64_t k = (rate >= 1 && rate <= 5) ? rate - 1 : 4;
        co3->MaxFrameSizeI = static_cast<mfxU32>(std::min<uint64_t>((k * target / rate) / 8, 0xFFFFFFFFu));
        co3->MaxFrameSizeP = 0;
        co3->LowDelayBRC = MFX_CODINGOPTION_OFF;
    }
    if (!avc && (c.width % 16 == 8 || c.height % 16 == 8)) {
        auto* hevc = m_paramExtBuffers.add<mfxExtHEVCParam>(MFX_EXTBUFF_HEVC_PARAM);
        hevc->PicWidthInLumaSamples = static_cast<mfxU16>(c.width);
        hevc->PicHeightInLumaSamples = static_cast<mfxU16>(c.height);
    }
    auto* co = m_paramExtBuffers.add<mfxExtCodingOption>(MFX_EXTBUFF_CODING_OPTION);
    co->NalHrdConformance = MFX_CODINGOPTION_OFF;
    co->AUDelimiter = MFX_CODINGOPTION_OFF;
    co->PicTimingSEI = MFX_CODINGOPTION_OFF;
    co->VuiNalHrdParameters = MFX_CODINGOPTION_OFF;
    auto* co2 = m_paramExtBuffers.add<mfxExtCodingOption2>(MFX_EXTBUFF_CODING_OPTION2);
    if (avc) {
        co2->BitrateLimit = MFX_CODINGOPTION_ON;
        co2->MBBRC = MFX_CODINGOPTION_ON;
        co2->ExtBRC = MFX_CODINGOPTION_OFF;
        co2->Trellis = MFX_TRELLIS_I | MFX_TRELLIS_P | MFX_TRELLIS_B;
        co2->RepeatPPS = MFX_CODINGOPTION_OFF;
        co2->DisableVUI = MFX_CODINGOPTION_ON;
    } else {
        co2->MBBRC = MFX_CODINGOPTION_ON;
        co2->DisableVUI = MFX_CODINGOPTION_ON;
        auto* co3 = m_paramExtBuffers.add<mfxExtCodingOption3>(MFX_EXTBUFF_CODING_OPTION3);
        co3->GPB = MFX_CODINGOPTION_OFF;
        for (mfxU16& refs : co3->NumRefActiveP) refs = static_cast<mfxU16>(c.activeRefs);
    }
    m_mfxParams.ExtParam = m_paramExtBuffers.data();
    m_mfxParams.NumExtParam = m_paramExtBuffers.count();
    m_mfxParams.AsyncDepth = 1;
}

bool HwVideoEncoder_intel::beginEncode(bool) {
    m_running = false;
    if (!m_pmfxENC || !m_allocator) {
        HwLog(4, "%s encoder: beginEncode after endEncode, the encoder is closed\n", codecName());
        return false;
    }
    if (m_config.bFrames < 0) {
        HwLog(4, "%s encoder: %d B-frames refused\n", codecName(), m_config.bFrames);
        return false;
    }
    if (m_config.bFrames > kMaxBFrames)
        HwLog(4, "%s encoder: %d B-frames held at %d\n", codecName(), m_config.bFrames, kMaxBFrames);
    const uint32_t alignment = m_codecId == MFX_CODEC_AVC ? 16 : 32;
    if (m_config.frameRate <= 0) {
        HwLog(4, "%s encoder: frame rate %d refused\n", codecName(), m_config.frameRate);
        return false;
    }
    if (!dimensionFits(m_config.width, alignment) || !dimensionFits(m_config.height, alignment)) {
        HwLog(4, "%s encoder: picture size %dx%d refused\n", codecName(), m_config.width, m_config.height);
        return false;
    }

    releaseExtBuffers();
    buildParameters();

    m_pmfxENC->Close();
    m_encoderStarted = false;
    m_drainPending = false;

    mfxStatus sts = m_pmfxENC->Query(&m_mfxParams, &m_mfxParams);
    if (sts < MFX_ERR_NONE) {
        errorLine(sts, kBegin, 558);
        return false;
    }

    mfxFrameAllocRequest request{};
    sts = m_pmfxENC->QueryIOSurf(&m_mfxParams, &request);
    if (sts != MFX_ERR_NONE) {
        errorLine(sts, kBegin, 564);
        return false;
    }
    if (request.NumFrameSuggested < m_mfxParams.AsyncDepth) {
        HwLog(0, "memory alloc error. NumFrameSuggested = %d, AsyncDepth = %d", request.NumFrameSuggested,
              m_mfxParams.AsyncDepth);
        return false;
    }

    // The previous start's surfaces are no longer in use by the closed encoder.
    releaseSurfaces();
    request.NumFrameMin = request.NumFrameSuggested;
    request.Info = m_mfxParams.mfx.FrameInfo;
    sts = SurfaceAlloc(m_allocator, &request, &m_allocResponse);
    if (sts != MFX_ERR_NONE) {
        errorLine(sts, kBegin, 579);
        return false;
    }

    m_pSurfaces.assign(m_allocResponse.NumFrameActual, mfxFrameSurface1{});
    for (size_t i = 0; i < m_pSurfaces.size(); ++i) {
        mfxFrameSurface1& surface = m_pSurfaces[i];
        surface.Info = m_mfxParams.mfx.FrameInfo;
        sts = SurfaceLock(m_allocator, m_allocResponse.mids[i], &surface.Data);
        if (sts != MFX_ERR_NONE) {
            errorLine(sts, kBegin, 598);
            return false;
        }
    }

    sts = m_pmfxENC->Init(&m_mfxParams);
    if (sts < MFX_ERR_NONE) {
        errorLine(sts, kBegin, 611);
        return false;
    }
    m_encoderStarted = true;

    mfxVideoParam query{};
    mfxExtCodingOptionSPSPPS spspps{};
    mfxExtBuffer* queryExt[1] = {nullptr};
    requestParameterSets(&query, &spspps, queryExt);
    sts = m_pmfxENC->GetVideoParam(&query);
    if (sts != MFX_ERR_NONE) {
        m_sps.clear();
        m_pps.clear();
        errorLine(sts, kBegin, 621);
        return false;
    }
    if (m_codecId == MFX_CODEC_AVC) {
        m_sps.resize(std::min<size_t>(spspps.SPSBufSize, kMaxSpsBytes));
        m_pps.resize(std::min<size_t>(spspps.PPSBufSize, kMaxSpsBytes));
        if (m_pps.size() > kMaxPpsBytes) {
            HwLog(4, "%s encoder: PPS of %zu bytes does not fit the %zu-byte parameter-set buffer\n", codecName(),
                  m_pps.size(), kMaxPpsBytes);
            m_pps.clear();
        }
    }

    // Reference distances stay inside the picture buffer the runtime
    // accepted, which may be smaller than the one asked for.
    m_refCap = query.mfx.NumRefFrame ? query.mfx.NumRefFrame : 1;

    // Ten times the encoder's buffer, but never less than the largest access
    // unit a picture of this size can make (a low or zero bit rate gives a
    // buffer too small for the first IDR picture).
    const uint64_t multiplier = query.mfx.BRCParamMultiplier ? query.mfx.BRCParamMultiplier : 1;
    const uint64_t fromRate = 10240ull * query.mfx.BufferSizeInKB * multiplier;
    m_bitstreamSize = static_cast<uint32_t>(std::min<uint64_t>(
        std::max(fromRate, maxAccessUnitBytes(m_mfxParams.mfx.FrameInfo)), 0xFFFFFFFFu));

    releaseOutTasks();
    m_lastStatus = 0;
    m_restartPending = false;
    m_running = true;
    return true;
}

// ---------------------------------------------------------------------------
// Reconfigure and restart
// ---------------------------------------------------------------------------

bool HwVideoEncoder_intel::reconfigure(int width, int height, int bitrateKbps, int frameRate, int, int flags) {
    if (!m_pmfxENC) {
        HwLog(4, "%s encoder: reconfigure after endEncode, the encoder is closed\n", codecName());
        return false;
    }
    if (!m_running) {
        // No initialised encoder to reset: the last start or restart failed.
        HwLog(4, "%s encoder: reconfigure while the encoder is not running\n", codecName());
        return false;
    }
    if ((flags & 2) && (frameRate <= 0 || bitrateKbps <= 0)) {
        HwLog(4, "%s encoder: reconfigure to %d kbps at %d frames/s refused\n", codecName(), bitrateKbps, frameRate);
        return false;
    }
    if ((flags & 1) && (!dimensionFits(width, 16) || !dimensionFits(height, 16))) {
        HwLog(4, "%s encoder: reconfigure to %dx%d refused\n", codecName(), width, height);
        return false;
    }
    m_mfxParams.ExtParam = m_paramExtBuffers.data();
    m_mfxParams.NumExtParam = m_paramExtBuffers.count();
    m_pmfxENC->GetVideoParam(&m_mfxParams);

    auto resetOption = [this]() {
        auto* option = m_paramExtBuffers.find<mfxExtEncoderResetOption>(MFX_EXTBUFF_ENCODER_RESET_OPTION);
        if (!option) {
            option = m_paramExtBuffers.add<mfxExtEncoderResetOption>(MFX_EXTBUFF_ENCODER_RESET_OPTION);
            m_mfxParams.ExtParam = m_paramExtBuffers.data();
            m_mfxParams.NumExtParam = m_paramExtBuffers.count();
        }
        return option;
    };

    mfxInfoMFX& mfx = m_mfxParams.mfx;
    if (flags & 2) {
        const uint64_t kbps = static_cast<uint32_t>(bitrateKbps);
        if (mfx.RateControlMethod == MFX_RATECONTROL_CQP) {
            mfx.TargetKbps = static_cast<mfxU16>(std::min<uint64_t>(kbps, 0xFFFF));
        } else {
            const uint64_t multiplier = mfx.BRCParamMultiplier ? mfx.BRCParamMultiplier : 1;
            const uint64_t maxKbps =
                mfx.RateControlMethod == MFX_RATECONTROL_VBR ? 2 * kbps : mfx.MaxKbps * multiplier;
            setRateFields(mfx, mfx.InitialDelayInKB * multiplier, kbps, maxKbps, mfx.BufferSizeInKB * multiplier);
        }
        mfx.FrameInfo.FrameRateExtN = static_cast<mfxU32>(frameRate);
        mfx.FrameInfo.FrameRateExtD = 1;
        resetOption()->StartNewSequence = MFX_CODINGOPTION_OFF;
    }
    if (flags & 1) {
        mfx.FrameInfo.Width = static_cast<mfxU16>(alignUp(static_cast<uint32_t>(width), 16));
        mfx.FrameInfo.Height = static_cast<mfxU16>(alignUp(static_cast<uint32_t>(height), 16));
        mfx.FrameInfo.CropX = 0;
        mfx.FrameInfo.CropY = 0;
        mfx.FrameInfo.CropW = static_cast<mfxU16>(width);
        mfx.FrameInfo.CropH = static_cast<mfxU16>(height);
        // The coded picture size the HEVC encoder was started with must
        // follow, or the runtime refuses the new size.
        if (auto* hevc = m_paramExtBuffers.find<mfxExtHEVCParam>(MFX_EXTBUFF_HEVC_PARAM)) {
            hevc->PicWidthInLumaSamples = static_cast<mfxU16>(width);
            hevc->PicHeightInLumaSamples = static_cast<mfxU16>(height);
        }
        resetOption()->StartNewSequence = MFX_CODINGOPTION_ON;
    }
    return m_pmfxENC->Reset(&m_mfxParams) >= MFX_ERR_NONE;
}

bool HwVideoEncoder_intel::restartEncode(bool start) {
    if (!m_pmfxENC) return false;
    m_pmfxENC->Close();
    m_encoderStarted = false;
    m_running = false;
    releaseOutTasks();
    releaseSurfaces();
    releaseExtBuffers();
    // Until a restart succeeds, every frame tries it again first.
    m_restartPending = !beginEncode(start);
    return !m_restartPending;
}

// ---------------------------------------------------------------------------
// Releases
// ---------------------------------------------------------------------------

void HwVideoEncoder_intel::releaseSurfaces() {
    if (m_allocator && m_allocResponse.mids) SurfaceFree(m_allocator, &m_allocResponse);
    m_allocResponse.mids = nullptr;
    m_allocResponse.NumFrameActual = 0;
    m_pSurfaces.clear();
}

void HwVideoEncoder_intel::releaseExtBuffers() {
    m_paramExtBuffers.clear();
    m_ctrlExtBuffers.clear();
    m_mfxParams.ExtParam = nullptr;
    m_mfxParams.NumExtParam = 0;
    m_encodeCtrl.ExtParam = nullptr;
    m_encodeCtrl.NumExtParam = 0;
}

// A drain waiting for a task ends with the tasks: whoever releases them
// closes or restarts the encoder, or drains it itself (endEncode).
void HwVideoEncoder_intel::releaseOutTasks() {
    m_outTasks.clear();
    m_drainPending = false;
}
