// Control interface of the stand-in Media SDK runtime (sim/mfx).
//
// The stand-in is a shared library, libmfx-gen.so.1.2 (also reachable as
// libmfxhw64.so.1 in the simlib directory), that the real Media SDK dispatcher
// (libmfx) loads in place of Intel's runtime. Product code talks to it only
// through the dispatcher; tests configure it and read what happened through
// this header.
//
// How a test reaches it: mfxsim::control() dlopens "libmfx-gen.so.1.2" by the
// same bare name the dispatcher uses, so the loader's search path (the test's
// LD_LIBRARY_PATH, set by hwvideo_add_test to the simlib directory) finds the
// same file and glibc hands both the same loaded copy. The handle is kept for
// the life of the process, so the runtime's state (scripts, records) survives
// the dispatcher's dlclose at MFXClose. Nothing has to be linked: this header
// only needs -ldl. It never opens libmfxhw64.so.1 by name, so a test with a
// wrong search path fails with a clear message instead of reaching Intel's
// real runtime.
//
// Threading: each session has its own lock, held for the whole of each call
// on it, so calls on different sessions (each encoding or decoding, libavcodec
// included) run at the same time, as on a real runtime, and calls on one
// session one after the other. What the process shares (sessions, settings,
// scripts, failure plans, records, violations, counters) is under one short
// lock, held only for a lookup or an append, so a test may read records while
// other threads encode. Scripts and failure plans are consumed call by call
// in the order the calls take them. The records of one session are in the
// order of its calls; calls() holds every call in the order the calls ended
// (a call that ended before another began comes first). Hooks (query
// correction, reported parameters, finished bitstream) run on the calling
// thread under its session's lock and must not call back into the Control.
//
// Behaviour worth knowing (beyond the Media SDK's documented contract):
// - The dispatcher passes the application's implementation unchanged
//   (MFX_IMPL_HARDWARE_ANY arrives as 0x0200) and opens the runtime once per
//   application MFXInit; after a failed open it calls MFXClose with a null
//   session. While it opens a session it calls MFXQueryVersion and
//   MFXQueryIMPL once each itself: a script meant for the application's own
//   query needs a leading MFX_ERR_NONE entry for the dispatcher's.
// - The dispatcher answers MFXVideoUSER_Load / UnLoad itself (MFX_ERR_NONE);
//   they never reach the runtime.
// - EncodeFrameAsync writes *syncp only when it hands a sync point out; it
//   answers MFX_ERR_NOT_ENOUGH_BUFFER, taking nothing, when the bitstream's
//   free space (MaxLength - DataOffset - DataLength) is below
//   BufferSizeInKB * 1000 * BRCParamMultiplier.
// - Surfaces: Data.Locked is raised when a picture is taken and lowered when
//   SyncOperation finishes its access unit (or a scripted SyncOperation
//   error drops it, or Reset or ENCODE_Close discards it; MFXClose closes an
//   open encoder the same way). Closing writes Data.Locked of the held
//   surfaces but never reads their pixels, so the surface structures must
//   outlive the close, while their pixel memory need not.
// - Reordering (synthetic mode): with GopRefDist > 1 the pictures between
//   references are held (MFX_ERR_MORE_DATA) and come out after their forward
//   reference, one access unit per call; a null surface drains one per call
//   and then answers MFX_ERR_MORE_DATA. The picture after a completed drain
//   starts a new sequence (IDR).
// - Real mode: H.264 with GopRefDist > 1 uses libx264's B pictures (it
//   holds GopRefDist pictures before the first access unit comes out);
//   otherwise, and always for HEVC, every picture comes out at once as I or
//   P. The picture size must be even. Reset in real mode starts a new
//   sequence. Frame types and QP are the encoder's own.
// - Values: Query, QueryIOSurf, Init and Reset correct what a runtime
//   corrects (a QP above 51, NumRefFrame above 16, TargetUsage above 7,
//   GopRefDist above 16, a VBR MaxKbps below TargetKbps), answering
//   MFX_WRN_INCOMPATIBLE_VIDEO_PARAM; Query writes the corrected values into
//   its output, Init and Reset work with them (GetVideoParam shows them) and
//   leave the caller's structure alone. Values no runtime can use (unknown
//   profile or level codes, several input IOPattern kinds, a ChromaFormat
//   that does not match the FourCC, an unknown PicStruct, PicStruct 0 with
//   a height that is not a multiple of 32, and at Init TargetKbps 0 in a
//   bit-rate mode) are violations: Query zeroes the field and answers
//   MFX_ERR_UNSUPPORTED, the others MFX_ERR_INVALID_VIDEO_PARAM. A surface
//   whose ChromaFormat or PicStruct differs from Init is refused with
//   MFX_ERR_INCOMPATIBLE_VIDEO_PARAM.
// - DECODE: a decoder model with its own control, mfx_sim_decode_control.h;
//   scripts and the call log of this Control apply to its calls as well.
// - SyncOperation answers MFX_ERR_NULL_PTR for a null sync point and
//   MFX_ERR_NOT_FOUND for one that is unknown or already finished. The wait
//   argument is ignored: nothing ever waits.
//
// Lifetime of state: reset() forgets every script, setting and record and
// closes nothing; sessions still open keep working with default behaviour.
// Call reset() at the start of each test (the fixture helper mfxsim::Reset
// does it on construction).
#pragma once

#include <mfx/mfxstructures.h>
#include <mfx/mfxvideo.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace mfxsim {

// The runtime entry points that scripts, hooks and the call log name.
enum class Call : int {
    SessionInit = 0,        // MFXInit / MFXInitEx as the dispatcher forwards them
    QueryIMPL,
    QueryVersion,
    SessionClose,           // MFXClose
    SetFrameAllocator,
    SetHandle,
    GetHandle,
    EncodeQuery,
    EncodeQueryIOSurf,
    EncodeInit,
    EncodeReset,
    EncodeGetVideoParam,
    EncodeGetEncodeStat,
    EncodeFrameAsync,
    EncodeClose,
    SyncOperation,
    UserRegister,           // plug-in calls that reach the runtime
    UserUnregister,
    UserGetPlugin,
    DecodeQuery,
    DecodeDecodeHeader,
    DecodeQueryIOSurf,
    DecodeInit,
    DecodeReset,
    DecodeGetVideoParam,
    DecodeFrameAsync,
    DecodeClose,
    Other,                  // every remaining export (VPP, ENC, PAK, ...)
    Count
};

// Text name of a Call, for test messages.
inline const char* callName(Call c) {
    static const char* const names[] = {
        "SessionInit", "QueryIMPL", "QueryVersion", "SessionClose", "SetFrameAllocator",
        "SetHandle", "GetHandle", "EncodeQuery", "EncodeQueryIOSurf", "EncodeInit",
        "EncodeReset", "EncodeGetVideoParam", "EncodeGetEncodeStat", "EncodeFrameAsync",
        "EncodeClose", "SyncOperation", "UserRegister", "UserUnregister", "UserGetPlugin",
        "DecodeQuery", "DecodeDecodeHeader", "DecodeQueryIOSurf", "DecodeInit", "DecodeReset",
        "DecodeGetVideoParam", "DecodeFrameAsync", "DecodeClose", "Other"};
    int i = static_cast<int>(c);
    return (i >= 0 && i < static_cast<int>(Call::Count)) ? names[i] : "?";
}

// How a scripted answer of EncodeFrameAsync treats the call.
enum class SyncPointMode : int {
    // The call has no effect (frame not taken, nothing produced, no sync
    // point) and answers the status. Used for busy, warnings without a sync
    // point, MORE_DATA, device loss, -5 and every other error.
    None = 0,
    // The call does its normal work; the entry waits for the next call that
    // hands out a sync point and replaces that call's MFX_ERR_NONE by the
    // scripted warning (a warning with a sync point).
    WithSyncPoint = 1,
};

// Scripted answers. Each call consumes the front entry of its own queue; an
// entry answers `times` calls in a row, then the next entry applies; with the
// queue empty the call behaves normally.
//
// Meaning per call:
// - EncodeFrameAsync: see SyncPointMode.
// - SyncOperation: MFX_WRN_IN_EXECUTION (or any positive status) leaves the
//   task unfinished: the bitstream is not written and the same sync point can
//   be synchronised again later. A negative status drops the task (its
//   surface is released, no output). MFX_ERR_NONE completes normally.
// - SessionInit, QueryVersion, QueryIMPL and every ENCODE/DECODE call: a
//   negative status makes the call fail without effect; a positive status
//   (a warning) lets the call do its work and answer the warning.
struct ScriptEntry {
    Call call = Call::EncodeFrameAsync;
    mfxStatus status = MFX_ERR_NONE;
    int times = 1;
    SyncPointMode mode = SyncPointMode::None;
};

enum class BitstreamMode : int {
    // NAL templates carrying the frame's order, type and a pixel checksum
    // (layout below); parameter sets are fixed templates.
    Synthetic = 0,
    // libavcodec (libx264 / libx265) encodes the surfaces: output decodes and
    // compares with the input.
    Real = 1,
};

// A deep copy of one extended buffer: the whole structure as BufferSz bytes
// (pointers inside, such as SPSBuffer, are copied as values).
struct ExtBufferRecord {
    mfxU32 id = 0;
    mfxU32 size = 0;
    std::vector<uint8_t> bytes;

    template <class T>
    const T* as() const {
        return bytes.size() >= sizeof(T) ? reinterpret_cast<const T*>(bytes.data()) : nullptr;
    }
};

inline const ExtBufferRecord* findExt(const std::vector<ExtBufferRecord>& list, mfxU32 id) {
    for (const auto& e : list)
        if (e.id == id) return &e;
    return nullptr;
}

// One mfxVideoParam as it crossed the runtime boundary. `param` is a copy
// whose ExtParam is null (NumExtParam kept); `ext` holds the buffers in the
// order the caller attached them.
struct ParamRecord {
    Call call = Call::EncodeQuery;     // EncodeQuery, EncodeQueryIOSurf, EncodeInit,
                                       // EncodeReset, EncodeGetVideoParam (or Decode*)
    uint32_t session = 0;              // 1-based number of the session
    mfxStatus result = MFX_ERR_NONE;
    bool hadParam = false;             // false when the caller passed null
    mfxVideoParam param{};             // as passed in (before the runtime wrote anything)
    std::vector<ExtBufferRecord> ext;
    bool hasOut = false;               // Query and GetVideoParam: what the runtime wrote
    mfxVideoParam out{};
    std::vector<ExtBufferRecord> outExt;
    std::vector<uint8_t> sps, pps;     // GetVideoParam: bytes written into mfxExtCodingOptionSPSPPS
    mfxFrameAllocRequest ioSurf{};     // QueryIOSurf: the request returned

    const ExtBufferRecord* find(mfxU32 id) const { return findExt(ext, id); }
    template <class T>
    const T* extAs(mfxU32 id) const {
        const ExtBufferRecord* e = find(id);
        return e ? e->as<T>() : nullptr;
    }
};

// One surface as submitted to EncodeFrameAsync.
struct SurfaceRecord {
    uintptr_t identity = 0;            // the mfxFrameSurface1 address
    mfxU32 frameOrder = 0;             // Data.FrameOrder
    mfxU64 timeStamp = 0;              // Data.TimeStamp
    mfxU16 locked = 0;                 // Data.Locked as the caller handed it over
    mfxFrameInfo info{};
    mfxU16 pitch = 0;
    uint64_t checksum = 0;             // checksumNV12 of the visible picture when the
                                       // encoder took it; 0 when the call took nothing
                                       // (scripted or refused answers)
};

// Long runs of identical answers (a busy encoder retried for minutes of fake
// time) are folded: after kFoldAfter identical consecutive records, further
// ones only raise the last record's `repeats`. Identical: same call, session
// and status, and for submissions no sync point and the same surface and
// frame type asked.
constexpr uint32_t kFoldAfter = 1000;

// The records kept: the most recent calls, parameter records, submissions,
// sessions and corrections (kCallLogCapacity each) and access units
// (kOutputLogCapacity); older ones are dropped, so a long run stays flat.
// callCount() counts every call since the last reset. At most
// kViolationCapacity violation lines are kept; violations() then ends with a
// line giving how many more there were.
constexpr size_t kCallLogCapacity = 4096;
constexpr size_t kOutputLogCapacity = 2048;
constexpr size_t kViolationCapacity = 256;

// One EncodeFrameAsync call.
struct SubmitRecord {
    uint32_t repeats = 0;              // identical calls folded into this one
    uint32_t session = 0;
    mfxStatus result = MFX_ERR_NONE;
    bool syncPoint = false;            // a sync point was handed out
    bool hasCtrl = false;
    mfxEncodeCtrl ctrl{};              // ExtParam null, NumExtParam kept
    std::vector<ExtBufferRecord> ctrlExt;  // e.g. mfxExtAVCRefLists, in order
    bool hasSurface = false;           // false: a drain call
    SurfaceRecord surface;
    mfxU32 bsMaxLength = 0, bsDataOffset = 0, bsDataLength = 0;

    const mfxExtAVCRefLists* refLists() const {
        const ExtBufferRecord* e = findExt(ctrlExt, MFX_EXTBUFF_AVC_REFLISTS);
        return e ? e->as<mfxExtAVCRefLists>() : nullptr;
    }
};

// One access unit finished by SyncOperation (written into the caller's bitstream).
struct OutputRecord {
    uint32_t session = 0;
    mfxU32 frameOrder = 0;             // also written to mfxExtAVCEncodedFrameInfo
    mfxU16 frameType = 0;              // mfxBitstream.FrameType
    mfxU64 timeStamp = 0;
    mfxU16 qp = 0;                     // also written to mfxExtAVCEncodedFrameInfo
    uint64_t checksum = 0;             // surface checksum when it was encoded
    std::vector<uint8_t> bytes;        // the access unit
};

// Every call that reached the runtime, in order.
struct CallRecord {
    uint32_t repeats = 0;              // identical calls folded into this one
    Call call = Call::Other;
    uint32_t session = 0;              // 0 when no valid session was given
    mfxStatus result = MFX_ERR_NONE;
    std::string name;                  // exported function name
};

// One session opened (MFXInit / MFXInitEx as forwarded by the dispatcher).
struct SessionRecord {
    uint32_t session = 0;              // 0 when the open failed
    mfxIMPL impl = 0;                  // implementation asked of the runtime
    mfxVersion requested{};            // version asked of the runtime
    mfxStatus result = MFX_ERR_NONE;
};

// Hooks. The query correction runs on the output of ENCODE_Query after the
// runtime has filled it (copy of the input); its result is the status the
// call answers (for example MFX_WRN_INCOMPATIBLE_VIDEO_PARAM after changing
// a field). The reported-parameter hook runs on what ENCODE_GetVideoParam
// reports, before the parameter sets are written.
using ParamHook = std::function<mfxStatus(mfxVideoParam& out)>;
// The finished-bitstream hook runs on the caller's bitstream after
// SyncOperation has written an access unit into it (to corrupt what a caller
// must check, such as DataOffset and DataLength).
using BitstreamHook = std::function<void(mfxBitstream& bs)>;

class Control {
public:
    // Forget every script, setting, hook and record.
    virtual void reset() = 0;

    // API version reported by MFXQueryVersion. Unset (the default, and after
    // reset): the requested version, but at least 1.35.
    virtual void setApiVersion(mfxU16 major, mfxU16 minor) = 0;
    virtual void clearApiVersion() = 0;
    // Implementation reported by MFXQueryIMPL; default: the one asked at open
    // (MFX_IMPL_HARDWARE when ANY was asked).
    virtual void setReportedImpl(mfxIMPL impl) = 0;

    // Append a scripted answer to the queue of entry.call.
    virtual void script(const ScriptEntry& entry) = 0;
    void script(Call call, mfxStatus status, int times = 1, SyncPointMode mode = SyncPointMode::None) {
        ScriptEntry e;
        e.call = call;
        e.status = status;
        e.times = times;
        e.mode = mode;
        script(e);
    }
    // Makes the nth call of `call` from now (1 = the next one) fail with
    // `status` and no effect, wherever scripts apply to that call; the
    // answers before and after it are unchanged. One per call kind; a new
    // one replaces it.
    virtual void failCall(Call call, int nth, mfxStatus status) = 0;
    // Entries (counting each remaining repetition) not yet consumed.
    virtual int pendingScripts(Call call) const = 0;

    virtual void setQueryCorrection(ParamHook hook) = 0;       // empty: none
    virtual void setReportedParamsHook(ParamHook hook) = 0;    // empty: none
    virtual void setFinishedBitstreamHook(BitstreamHook hook) = 0;  // empty: none
    // QueryIOSurf answer; 0, 0 (the default) computes NumFrameMin =
    // GopRefDist + AsyncDepth - 1 (at least 1 each) and Suggested = Min + 1,
    // each one more for real-mode H.264 with B pictures.
    virtual void setIoSurfCounts(mfxU16 numFrameMin, mfxU16 numFrameSuggested) = 0;
    // QP reported in mfxExtAVCEncodedFrameInfo in synthetic mode (default 26).
    // In real mode the encoder's own QP is reported.
    virtual void setReportedQp(mfxU16 qp) = 0;

    virtual void setBitstreamMode(BitstreamMode mode) = 0;     // default Synthetic
    virtual BitstreamMode bitstreamMode() const = 0;

    // Records since the last reset (the most recent ones, see
    // kCallLogCapacity).
    virtual std::vector<CallRecord> calls() const = 0;
    // Calls of one entry point since the last reset, folded repeats and
    // calls no longer in the ring included.
    virtual uint64_t callCount(Call call) const = 0;
    virtual std::vector<SessionRecord> sessions() const = 0;
    virtual std::vector<ParamRecord> params() const = 0;       // every Query/QueryIOSurf/Init/Reset/GetVideoParam
    virtual std::vector<SubmitRecord> submits() const = 0;
    virtual std::vector<OutputRecord> outputs() const = 0;
    // Faults of the caller the runtime noticed (a surface changed while the
    // encoder held it, a bitstream too small at sync, a call on a closed
    // encoder, ...), as readable lines. Empty when the caller behaved.
    virtual std::vector<std::string> violations() const = 0;
    // Values Query, QueryIOSurf, Init or Reset corrected (answering
    // MFX_WRN_INCOMPATIBLE_VIDEO_PARAM), as readable lines. Refused values
    // are violations.
    virtual std::vector<std::string> corrections() const = 0;
    // Sessions and encoders open right now, and surfaces the encoder holds.
    virtual int openSessions() const = 0;
    virtual int openEncoders() const = 0;
    virtual int heldSurfaces() const = 0;

    // Convenience filters.
    std::vector<ParamRecord> params(Call call) const {
        std::vector<ParamRecord> all = params(), out;
        for (auto& p : all)
            if (p.call == call) out.push_back(p);
        return out;
    }
    // The teardown calls on real sessions, in order: EncodeClose,
    // DecodeClose, UserUnregister and SessionClose. (The dispatcher answers
    // MFXVideoUSER_Load / MFXVideoUSER_UnLoad of the HEVC plug-in itself:
    // they never reach the runtime, so they appear in no record. It also
    // calls MFXClose with a null session after a failed open; that call is
    // in calls() with session 0 and left out here.)
    std::vector<Call> teardownOrder() const {
        std::vector<Call> out;
        for (const auto& c : calls())
            if (c.session != 0 && (c.call == Call::EncodeClose || c.call == Call::DecodeClose ||
                                   c.call == Call::UserUnregister || c.call == Call::SessionClose))
                out.push_back(c.call);
        return out;
    }
    // Calls of one entry point, folded repeats included.
    int count(Call call) const { return static_cast<int>(callCount(call)); }

protected:
    ~Control() = default;
};

// ---- Pixel checksum -------------------------------------------------------
// A 64-bit hash of the visible picture of an NV12 frame: `height` rows of
// `width` luma bytes, then height / 2 rows of (width & ~1) interleaved chroma
// bytes (halves round down, as an odd size leaves the last chroma row or
// column unwritten). The runtime uses the encoder's current picture size
// (CropW x CropH of the parameters given to Init or Reset, or Width x Height
// when the crop is 0) and the surface's pitch and planes.
inline uint64_t checksumNV12(const uint8_t* y, size_t yPitch, const uint8_t* uv, size_t uvPitch,
                             uint32_t width, uint32_t height) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* p, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            h = (h ^ w) * 1099511628211ull;
            h ^= h >> 29;
        }
        for (; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
        h ^= h >> 31;  // row boundary
    };
    for (uint32_t r = 0; r < height; ++r) mix(y + r * yPitch, width);
    for (uint32_t r = 0; r < height / 2; ++r) mix(uv + r * uvPitch, width & ~1u);
    return h;
}

// ---- Synthetic access units ----------------------------------------------
// Each access unit is Annex B with four-byte start codes. H.264: an IDR
// access unit is SPS (type 7), PPS (type 8), then an IDR slice (type 5);
// others one slice (type 1, nal_ref_idc 0 for a B picture). HEVC: an IDR
// access unit is VPS (32), SPS (33), PPS (34), then an IDR_W_RADL slice
// (19); others TRAIL_R (1), or TRAIL_N (0) for a B picture. Parameter sets
// are fixed templates carrying the picture size; the slice payload carries,
// after emulation prevention, the 4-byte marker "MFXS" followed by the
// big-endian fields FrameOrder (4 bytes), FrameType (2), checksum (8) and
// TimeStamp (8). parseSyntheticSlice finds and reads them.
struct SyntheticSlice {
    bool idr = false;
    mfxU32 frameOrder = 0;
    mfxU16 frameType = 0;
    uint64_t checksum = 0;
    mfxU64 timeStamp = 0;
    int parameterSets = 0;             // VPS/SPS/PPS NAL units in the access unit
};

// Calls fn(begin, size) for each NAL unit of Annex B data (the bytes after
// its start code, trailing zero bytes of a following four-byte start code
// left out).
template <class Fn>
void forEachNal(const uint8_t* data, size_t size, Fn fn) {
    size_t i = 0;
    while (i + 3 <= size) {
        if (!(data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)) {
            ++i;
            continue;
        }
        size_t start = i + 3, end = start;
        while (end + 3 <= size && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1)) ++end;
        if (end + 3 > size) end = size;
        size_t stop = end;
        while (stop > start && data[stop - 1] == 0) --stop;
        if (start < stop) fn(data + start, stop - start);
        i = end;
    }
}

inline bool parseSyntheticSlice(const uint8_t* data, size_t size, bool hevc, SyntheticSlice* out) {
    if (!data || !out) return false;
    *out = SyntheticSlice();
    bool found = false;
    forEachNal(data, size, [&](const uint8_t* nal, size_t n) {
        int type = hevc ? ((nal[0] >> 1) & 0x3F) : (nal[0] & 0x1F);
        bool ps = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
        bool slice = hevc ? (type == 19 || type == 1 || type == 0) : (type == 5 || type == 1);
        if (ps) ++out->parameterSets;
        if (!slice || found) return;
        // Remove emulation prevention bytes, then find the marker.
        std::vector<uint8_t> rbsp;
        for (size_t k = 0; k < n; ++k) {
            if (k >= 2 && nal[k] == 3 && nal[k - 1] == 0 && nal[k - 2] == 0) continue;
            rbsp.push_back(nal[k]);
        }
        for (size_t k = 0; k + 4 + 22 <= rbsp.size(); ++k) {
            if (std::memcmp(&rbsp[k], "MFXS", 4) != 0) continue;
            const uint8_t* f = &rbsp[k + 4];
            auto be = [f](int off, int len) {
                uint64_t v = 0;
                for (int b = 0; b < len; ++b) v = (v << 8) | f[off + b];
                return v;
            };
            out->idr = hevc ? type == 19 : type == 5;
            out->frameOrder = static_cast<mfxU32>(be(0, 4));
            out->frameType = static_cast<mfxU16>(be(4, 2));
            out->checksum = be(6, 8);
            out->timeStamp = be(14, 8);
            found = true;
            break;
        }
    });
    return found;
}

// ---- Reaching the runtime -------------------------------------------------
// The file name the dispatcher loads on a machine without an Intel GPU.
constexpr const char* kRuntimeName = "libmfx-gen.so.1.2";

// The runtime's Control, or null (with `error` set) when the stand-in cannot
// be loaded from the search path.
inline Control* tryControl(std::string* error = nullptr) {
    static void* handle = nullptr;
    static Control* ctl = nullptr;
    if (ctl) return ctl;
    if (!handle) handle = dlopen(kRuntimeName, RTLD_NOW);
    if (!handle) {
        if (error) *error = std::string("cannot load the stand-in Media SDK runtime: ") + dlerror();
        return nullptr;
    }
    using Fn = Control* (*)();
    Fn fn = reinterpret_cast<Fn>(dlsym(handle, "mfxsim_control"));
    if (!fn) {
        if (error) *error = std::string(kRuntimeName) + " is not the stand-in runtime (no mfxsim_control)";
        return nullptr;
    }
    ctl = fn();
    return ctl;
}

// The runtime's Control; aborts with a message when it cannot be reached.
inline Control& control() {
    std::string error;
    Control* c = tryControl(&error);
    if (!c) {
        std::fprintf(stderr, "mfxsim: %s\n", error.c_str());
        std::abort();
    }
    return *c;
}

// Benchmarks only: with fast checks on (until switched off; reset keeps them)
// the runtime skips its picture checksums, so that its own per-frame work does
// not hide the library's. False when the runtime cannot be reached.
inline bool setFastChecks(bool on) {
    if (!tryControl(nullptr)) return false;
    void* lib = dlopen(kRuntimeName, RTLD_NOW);  // kept loaded
    auto fn = reinterpret_cast<void (*)(int)>(lib ? dlsym(lib, "mfxsim_set_fast_checks") : nullptr);
    if (fn) fn(on ? 1 : 0);
    return fn != nullptr;
}

// libx265 leaks a few allocations for every encoder it opens. A test program
// that runs real-mode HEVC under LeakSanitizer places this once, at file
// scope in one of its sources, to keep those out of the leak report.
#define MFXSIM_DEFINE_LSAN_SUPPRESSIONS()                                                \
    extern "C" __attribute__((visibility("default"), used)) const char*                  \
    __lsan_default_suppressions() {                                                      \
        return "leak:libx265.so\n";                                                      \
    }

// Scope guard for tests: resets the runtime on construction and destruction.
class Reset {
public:
    Reset() { control().reset(); }
    ~Reset() { control().reset(); }
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;
    Control& operator*() const { return control(); }
    Control* operator->() const { return &control(); }
};

}  // namespace mfxsim
