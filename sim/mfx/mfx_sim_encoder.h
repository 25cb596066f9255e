// The stand-in runtime's encoder: one per session, created by
// MFXVideoENCODE_Init, with the reorder model, the output tasks and the two
// bitstream modes. Called with its session's lock held.
#pragma once

#include "mfx/mfx_sim_control.h"
#include "mfx/mfx_sim_libav.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mfxsim {

// Deep-copies an extended-buffer list. False (with `fault` set) when the list
// or an entry is null, a size is implausible, or a known buffer has the wrong
// size.
bool copyExtBuffers(mfxExtBuffer* const* list, mfxU16 count, std::vector<ExtBufferRecord>* out,
                    std::string* fault);

// The parameter checks of Query, QueryIOSurf, Init and Reset. MFX_ERR_NONE or
// the status the call answers, with `fault` describing it.
mfxStatus checkEncodeParams(const mfxVideoParam& par, std::string* fault);
// The checks of the attached buffers against the parameters.
mfxStatus checkEncodeBuffers(const mfxVideoParam& par, const std::vector<ExtBufferRecord>& ext, std::string* fault);

// Limits of this runtime, where the Media SDK leaves them to the platform.
constexpr mfxU16 kMaxGopRefDist = 16;   // larger values are corrected to this
constexpr mfxU16 kMaxNumRefFrame = 16;  // the H.264 / HEVC picture buffer
constexpr mfxU16 kMaxQp = 51;           // 8-bit NV12

// Which call judges the values: Query zeroes what it cannot use and accepts
// partial input; the others refuse it.
enum class RuleMode { Query, Init };
// The value rules, in place: corrected values are rewritten (text in
// `corrected`), unusable ones listed in `refused` (and zeroed by Query).
// Answers MFX_ERR_NONE, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, or the refusal
// (MFX_ERR_UNSUPPORTED for Query, MFX_ERR_INVALID_VIDEO_PARAM otherwise).
mfxStatus applyValueRules(mfxVideoParam& par, RuleMode mode, std::vector<std::string>* refused,
                          std::vector<std::string>* corrected);

// Size of the encoder's picture: the crop, or the frame when the crop is 0.
void pictureSize(const mfxFrameInfo& info, uint32_t* width, uint32_t* height);

// Encoder settings a session's encoder keeps from Init / Reset.
struct EncoderParams {
    mfxVideoParam par{};                  // ExtParam null
    std::vector<ExtBufferRecord> ext;     // as given to Init (updated by Reset)
};

class Encoder {
public:
    struct Env {
        BitstreamMode mode = BitstreamMode::Synthetic;
        mfxU16 syntheticQp = 26;
        uint32_t session = 0;
    };

    Encoder(const EncoderParams& params, const Env& env);
    ~Encoder();

    // Opens the real encoder when in real mode; false with `fault` set.
    bool start(std::string* fault);
    mfxStatus reset(const EncoderParams& params, std::string* fault);
    const EncoderParams& params() const { return m_params; }
    // Parameter sets the stream uses (with four-byte start codes).
    void parameterSets(std::vector<uint8_t>* vps, std::vector<uint8_t>* sps, std::vector<uint8_t>* pps) const;

    // EncodeFrameAsync: a sync point is written to *syncp when an access
    // unit is handed out; *checksum gets the picture's checksum when the
    // surface is taken. Faults of the caller are appended to `faults`.
    mfxStatus submit(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs, mfxSyncPoint* syncp,
                     uint64_t* checksum, std::vector<std::string>* faults);

    // SyncOperation outcomes of one task.
    bool hasTask(mfxSyncPoint syncp) const;
    // The caller's bitstream of a pending task; null for an unknown sync point.
    mfxBitstream* taskBitstream(mfxSyncPoint syncp) const;
    mfxStatus complete(mfxSyncPoint syncp, OutputRecord* out, std::vector<std::string>* faults);
    void drop(mfxSyncPoint syncp);

    // Lowers Data.Locked of every surface still held (Close does this, as
    // the Media SDK does); pixels are not read.
    void releaseAll();
    int heldSurfaces() const;
    mfxU32 framesEncoded() const { return m_framesEncoded; }

private:
    struct Frame {
        mfxFrameSurface1* surface = nullptr;
        mfxU32 frameOrder = 0;
        mfxU64 timeStamp = 0;
        uint64_t submitted = 0;           // pixel checksum when submitted
        uint64_t checksum = 0;            // pixel checksum when coded
        bool forceIdr = false;
        bool forceI = false;
    };
    struct Unit {
        Frame frame;
        mfxU16 frameType = 0;
        mfxU16 qp = 0;
        mfxI64 dts = 0;
        std::vector<uint8_t> bytes;
        mfxBitstream* bs = nullptr;       // the caller's bitstream, once handed out
    };

    bool holds(const mfxFrameSurface1* surface) const;
    void release(Frame& f);
    uint64_t checksumOf(const mfxFrameSurface1* s) const;
    mfxI64 nextDts();

    // Synthetic mode.
    void acceptSynthetic(Frame f);
    void flushReorder();
    void codeSynthetic(Frame f, mfxU16 frameType);
    // Real mode.
    bool acceptReal(Frame f, std::string* fault);
    bool drainReal(std::string* fault);
    void takePackets(std::vector<RealPacket>& packets);
    bool openReal(std::string* fault);

    EncoderParams m_params;
    Env m_env;
    bool m_hevc = false;
    uint32_t m_width = 0, m_height = 0;

    std::deque<Frame> m_reorder;          // B pictures waiting for their forward reference
    std::deque<Unit> m_coded;             // coded, not yet handed out
    std::map<uintptr_t, Unit> m_tasks;    // handed out under a sync point
    std::deque<mfxU64> m_dtsQueue;
    uintptr_t m_nextTask = 0;

    bool m_newSequence = true;
    bool m_drained = false;
    uint64_t m_displayIndex = 0;          // pictures since the last IDR
    uint32_t m_iSinceIdr = 0;
    mfxU32 m_framesEncoded = 0;

    std::unique_ptr<RealEncoder> m_real;
    std::map<int64_t, Frame> m_realPending;   // submitted to libavcodec, by sequence number
    int64_t m_realSeq = 0;
};

}  // namespace mfxsim
