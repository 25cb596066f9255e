// Control interface of the NVENC stand-in (libnvidia-encode.so.1, real file
// libnvidia-encode.so.550.54.14: driver 550.54, read by the platform layer as
// file version 6.14.15.5054).
//
// The stand-in exports NvEncodeAPICreateInstance and the extern "C" functions
// below. NvencSimControl::get() reaches them with dlopen("libnvidia-encode.so.1")
// + dlsym, which resolves to the copy the product loads (same loader path), and
// keeps that reference for the life of the process, so the state survives the
// product freeing the library. hwsim_nvenc_reset() puts everything back.
//
// Sessions and strictness:
//  - nvEncOpenEncodeSessionEx needs deviceType NV_ENC_DEVICE_TYPE_CUDA, a device
//    that is a live context of the CUDA stand-in, and apiVersion NVENCAPI_VERSION.
//  - Every record's version constant is checked (NV_ENC_ERR_INVALID_VERSION).
//    Null pointers answer NV_ENC_ERR_INVALID_PTR; null or stale encoder handles
//    NV_ENC_ERR_INVALID_ENCODERDEVICE; buffers that are unknown, stale or of
//    another session NV_ENC_ERR_INVALID_PARAM. Each of these, and each misuse
//    (unbalanced lock/unlock, encoding a locked buffer, damaged guard bytes,
//    destroying locked buffers, a second initialisation...), also counts as a
//    violation with a text (hwsim_nvenc_violation_count / _last_violation).
//  - Buffers need an initialised encoder (NV_ENC_ERR_ENCODER_NOT_INITIALIZED).
//  - Handles are opaque values that are never reused.
//
// Encoding:
//  - Caps: a table per codec (defaults in hwsim_nvenc_reset: WIDTH_MIN 33,
//    HEIGHT_MIN 17, WIDTH_MAX 4096, HEIGHT_MAX 4096, NUM_MAX_LTR_FRAMES 8,
//    NUM_MAX_BFRAMES 4 (H.264) / 0 (HEVC), SUPPORT_REF_PIC_INVALIDATION 1,
//    SUPPORT_WEIGHTED_PREDICTION 1, ASYNC_ENCODE_SUPPORT 0, every other value
//    100 + caps number so a dump shows which answer went where). A caps number
//    >= NV_ENC_CAPS_EXPOSED_COUNT answers NV_ENC_ERR_INVALID_PARAM.
//  - Presets: nvEncGetEncodePresetConfig fills presetCfg with
//    hwsim_nvenc_preset_config (plausible values, sentinels in the numeric
//    fields and reserved words); unknown preset or codec: NV_ENC_ERR_INVALID_PARAM.
//  - Input buffers: NV12, pitch = width rounded up to the pitch alignment (64)
//    or a fixed pitch (never below the width); luma rows, then chroma at
//    pitch * height; kGuardBytes of 0xA5 before and after, and 0xA5 in the
//    padding right of each row (luma rows are width bytes, chroma rows width
//    rounded up to even), checked at unlock, encode and destroy.
//  - Synchronous mode (enableEncodeAsync 0): with frameIntervalP = n + 1 > 1 the
//    n pictures after each anchor answer NV_ENC_ERR_NEED_MORE_INPUT; the next
//    one (or one carrying NV_ENC_PIC_FLAG_EOS, or an IDR) answers success and
//    the held bitstream buffers, taken in submission order, are filled in
//    coding order: anchor first, then the held pictures.
//  - An input buffer smaller than the encode size is refused in real mode
//    (NV_ENC_ERR_INVALID_PARAM: the real encoder reads a whole picture) and
//    counts as a violation in synthetic mode.
//  - Like NVIDIA's Linux driver, the Linux build of the stand-in has no
//    asynchronous mode by default: ASYNC_ENCODE_SUPPORT answers 0, and an
//    initialisation or reconfiguration with enableEncodeAsync 1 and
//    nvEncRegisterAsyncEvent are refused with NV_ENC_ERR_UNSUPPORTED_PARAM (a
//    violation). hwsim_nvenc_set_async_support(1) makes it a Windows driver:
//    the caps answers 1 and both are accepted (until reset). The Windows build
//    starts (and resets) as the Windows driver; (0) makes it a Linux one.
//  - Held completions also apply to synchronous pictures: with
//    hwsim_nvenc_hold_completions(1) their nvEncLockBitstream (doNotWait 0)
//    blocks until the test releases the picture.
//  - Asynchronous mode (enableEncodeAsync 1): every picture needs a registered
//    completionEvent (a platform::Handle: eventfd + 1). The stand-in signals it
//    (writes the 8-byte value 1) at once, or, with hwsim_nvenc_hold_completions(1),
//    when the test releases that picture (an event unregistered meanwhile is
//    not signalled).
//  - A picture not yet released (either mode): nvEncLockBitstream with
//    doNotWait 0 waits for the release (no timer); with doNotWait 1 it answers
//    NV_ENC_ERR_LOCK_BUSY, as the driver does while a picture is unfinished.
//  - A picture submitted with an input buffer or a bitstream buffer that a
//    picture still held or not yet released was submitted with is refused
//    (NV_ENC_ERR_INVALID_PARAM, a violation): the driver reads the input and
//    writes the bitstream until that picture is finished.
//  - Flush: nvEncEncodePicture without input (and without output) buffer and
//    with NV_ENC_PIC_FLAG_EOS is the published flush. Pictures held for
//    B-frames are coded at once (the last one as P, in coding order as on an
//    anchor). Asynchronous mode: it needs a registered completionEvent, which
//    is signalled once no picture submitted before it is pending (at once, or
//    on the release that finishes the last). Synchronous mode: it returns at
//    once; a held picture stays with its lock. It is kept among the flush
//    records, not the picture records (picture index = submission). Any other
//    picture without an input buffer is refused (a violation).
//  - Teardown: destroying an input or bitstream buffer, or the session, while
//    a picture of the session is in flight (held, pending, or finished and
//    never locked) and no flush was sent since the last picture is a
//    violation.
//  - Lock-bitstream answers: outputTimeStamp and frameIdx of the picture the
//    buffer holds, pictureType (IDR on the first picture, every idrPeriod
//    pictures and NV_ENC_PIC_FLAG_FORCEIDR; B for held pictures; P otherwise),
//    frameAvgQP (default 28), ltrFrameIdx (H.264: ltrMarkFrameIdx when
//    ltrMarkFrame is set, else 0). hwsim_nvenc_set_picture_answer overrides
//    them per submission.
//  - nvEncInvalidateRefFrames records the timestamp and refuses
//    (NV_ENC_ERR_INVALID_PARAM) one that no submitted picture carried.
//
// References (synthetic mode; nvenc_reference_model.h): each session has a
// decoded picture buffer of the configured size (H.264 maxNumRefFrames, HEVC
// maxNumRefFramesInDPB; 0 stands for 4, at most 16). An IDR empties it and is
// coded intra; every other picture is predicted from the most recent valid
// reference in it, intra when none is valid. References leave in coding
// order (sliding window), valid or not. H.264 with enableLTR: a picture with
// ltrMarkFrame takes long-term slot ltrMarkFrameIdx (below ltrNumFrames, else
// a violation), replacing the picture there, and leaves it only when the slot
// is marked again or at an IDR; a picture with ltrUseFrames is predicted from
// the newest valid long-term picture its ltrUseFrameBitmap names, and from
// the most recent valid reference when the bitmap names none (choices: not
// stated by the published interface). B pictures never enter the buffer.
// nvEncInvalidateRefFrames marks the picture of that timestamp and every
// picture reconstructed from an invalid one invalid (the model remembers the
// last 256 pictures and those still in the buffer). One reference record per
// coded picture, in coding order, tells what it was predicted from; its
// `invalid` field follows later invalidations. Real mode keeps no references.
//
// Bitstreams:
//  - Synthetic (default). H.264: on an IDR, SPS (0x67), PPS (0x68) and an IDR
//    slice (0x65); a P slice 0x41 (0x61 when marked long-term); a B slice 0x01.
//    HEVC: VPS (0x40 01), SPS (0x42 01), PPS (0x44 01) and IDR_W_RADL (0x26 01)
//    on an IDR, TRAIL_R (0x02 01) otherwise, TRAIL_N (0x00 01) for B. Each unit
//    behind a 4-byte start code, no SEI unless asked for.
//    Slice payload is ASCII "f=<frameIdx> t=<timestamp> c=<8 hex digits>" (the
//    checksum of the NV12 picture, hwsim_nvenc_checksum), padded with 'x' to
//    sliceBytes; parameter sets are ASCII too, padded to their sizes.
//  - Real: libx264 / libx265 encode the input buffer; units re-framed with
//    4-byte start codes, SEI dropped. B-frame holds keep the synchronous rules,
//    but the content stays in submission order (the real encoder makes no B).
//    A reconfiguration restarts the real encoder: the next picture is an IDR.
//
// Threading: every function may be called from any thread. Each encode
// session has its own lock, under which all of its per-frame work runs, so
// sessions on different threads proceed side by side; the process-wide
// tables, configuration, failure plans and records are behind one short lock
// held only for a lookup or an append. Records keep a global order: a call is
// appended to the call log (its index is its sequence number) when it
// returns, while its session's lock is still held, so the calls on one
// session are in the order of their effects and calls on different sessions
// in the order they returned; a typed record is appended in the same step,
// except a reference record, which takes its place when its picture is coded.
// Failure plans count calls as they begin. A blocking nvEncLockBitstream
// waits on its own session's condition, with the session's lock free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sim_control_loader.h"
#include "vendor/nvenc_api.h"

extern "C" {

enum { kHwSimNvencGuardBytes = 256, kHwSimNvencGuardValue = 0xA5 };

enum HwSimNvencMode { kHwSimNvencSynthetic = 0, kHwSimNvencReal = 1 };

struct HwSimNvencSyntheticOptions {
    int threeByteStartCodes;  // every unit behind 00 00 01 instead of 00 00 00 01
    int audPrefix;            // an access unit delimiter first
    int seiPrefix;            // an SEI unit first (after the AUD when both)
    int emptyUnit;            // a start code with no unit before the slice
    int sliceBytes;           // slice unit size incl. header; 0: header + payload text only
    int vpsBytes, spsBytes, ppsBytes;  // parameter-set unit sizes incl. header; 0: defaults (24, 24, 12)
};

// One recorded call of any entry.
struct HwSimNvencCall {
    char entry[40];       // "nvEncEncodePicture", ...
    uint64_t thread;      // (uint64_t)pthread_self() of the caller
    int status;           // NVENCSTATUS answered
    void* encoder;        // the encoder argument (or the session opened)
    void* handle;         // buffer / event argument or handle created
    uint64_t value;       // caps number, invalidated timestamp, ... (entry specific)
    int recordIndex;      // index into the entry's typed record list, -1 when none
};

// Typed, deep-copied records.
struct HwSimNvencOpenRecord {
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params;
    uint64_t thread;
    int status;
};
struct HwSimNvencCapsRecord {
    GUID codec;
    NV_ENC_CAPS_PARAM params;
    int value;          // the value answered (unchanged on failure)
    int status;
};
struct HwSimNvencPresetRecord {
    GUID codec;
    GUID preset;
    uint32_t presetVersion;
    uint32_t configVersion;
    int status;
};
struct HwSimNvencInitRecord {   // nvEncInitializeEncoder and nvEncReconfigureEncoder
    NV_ENC_INITIALIZE_PARAMS params;   // (reInitEncodeParams for a reconfiguration)
    NV_ENC_CONFIG config;              // *params.encodeConfig at the call
    int hasConfig;
    uint32_t reconfigureVersion;       // reconfiguration only
    int resetEncoder, forceIDR;        // reconfiguration only
    uint64_t thread;
    int status;
};
struct HwSimNvencBufferRecord { // nvEncCreateInputBuffer / nvEncCreateBitstreamBuffer
    uint32_t version;
    uint32_t width, height, size;
    int memoryHeap;
    int bufferFmt;
    void* handle;
    int status;
};
struct HwSimNvencPictureRecord {
    NV_ENC_PIC_PARAMS params;
    uint32_t checksum;          // of the input picture at submission
    int submission;             // 0-based since reset
    uint64_t thread;
    int status;
};
struct HwSimNvencLockRecord {   // nvEncLockBitstream, as answered
    NV_ENC_LOCK_BITSTREAM params;
    uint64_t thread;
    int status;
};
struct HwSimNvencLockInputRecord {   // nvEncLockInputBuffer
    NV_ENC_LOCK_INPUT_BUFFER params;   // as the call left it (bufferDataPtr, pitch answered)
    uint64_t thread;
    int status;
};
struct HwSimNvencEventRecord {       // nvEncRegisterAsyncEvent / nvEncUnregisterAsyncEvent
    NV_ENC_EVENT_PARAMS params;
    int unregister;                  // 1 for nvEncUnregisterAsyncEvent
    uint64_t thread;
    int status;
};
struct HwSimNvencInvalidateRecord {
    void* encoder;
    uint64_t timestamp;
    uint64_t thread;
    int status;
};
struct HwSimNvencReferenceRecord {   // one coded picture of the reference model, in coding order
    int submission;                  // the picture (0-based since reset)
    uint32_t frameIdx;
    uint64_t timestamp;
    int pictureType;                 // as coded (before any per-picture answer)
    int reference;                   // 1 when it entered the decoded picture buffer
    int longTermSlot;                // H.264: the long-term slot it took, -1 none
    int intra;                       // 1 when predicted from nothing (an IDR, or no valid reference)
    int refSubmission;               // the picture it was predicted from, -1 when intra
    uint32_t refFrameIdx;
    uint64_t refTimestamp;
    int refLongTermSlot;             // H.264: the long-term slot of that picture, -1 short-term
    uint32_t askedBitmap;            // H.264: ltrUseFrameBitmap when ltrUseFrames, else 0
    int askedUsed;                   // 1 when a picture the bitmap names was used
    int invalid;                     // 1 once it (or a picture it derives from) was invalidated
};
struct HwSimNvencFlushRecord {       // nvEncEncodePicture without input buffer, with EOS
    NV_ENC_PIC_PARAMS params;
    int heldCoded;                   // pictures held for B-frames it made the driver code
    int pendingAfter;                // 1 when pictures were still pending as it returned
    uint64_t thread;
    int status;
};

struct HwSimNvencInputView {   // what an input buffer holds now
    const uint8_t* luma;       // row 0 of luma
    const uint8_t* chroma;     // row 0 of interleaved UV (luma + pitch * height)
    uint32_t pitch, width, height;
    int guardsIntact;
    int locked;
};

struct HwSimNvencLive {
    int sessions;
    int initialisedSessions;
    int inputBuffers;
    int bitstreamBuffers;
    int lockedInputs;
    int lockedBitstreams;
    int registeredEvents;
    int heldPictures;           // asynchronous pictures not yet released
    int freedWithEncoder;       // buffers/events nvEncDestroyEncoder had to free (since reset)
};

// ---- lifecycle and configuration
void hwsim_nvenc_reset(void);
void hwsim_nvenc_set_mode(int mode);   // HwSimNvencMode
void hwsim_nvenc_set_synthetic_options(const HwSimNvencSyntheticOptions* options);  // null: defaults
void hwsim_nvenc_set_caps(const GUID* codec, int caps, int value);   // codec null: both codecs
void hwsim_nvenc_set_input_pitch(int fixedPitch, int alignment);     // fixedPitch 0: align width up to alignment
void hwsim_nvenc_set_average_qp(int qp);
// Overrides the lock answer of one submission (0-based); a field < 0 keeps the default.
void hwsim_nvenc_set_picture_answer(int submission, int pictureType, int avgQp, int ltrFrameIdx);
// The preset configuration the stand-in answers; 0 ok, -1 unknown codec or preset.
int hwsim_nvenc_preset_config(const GUID* codec, const GUID* preset, NV_ENC_CONFIG* out);
// The checksum synthetic slices carry: FNV-1a over the width x height luma rows
// and height / 2 chroma rows of width bytes.
uint32_t hwsim_nvenc_checksum(const uint8_t* luma, uint32_t lumaPitch, const uint8_t* chroma, uint32_t chromaPitch,
                              uint32_t width, uint32_t height);

// ---- failure injection
// The nth call (1 = the next) of the named entry ("NvEncodeAPICreateInstance",
// "nvEncLockBitstream", ...) answers status and does nothing; nth 0: every call.
void hwsim_nvenc_fail_call(const char* entry, int nth, int status);
// The nth call of nvEncLockInputBuffer / nvEncLockBitstream answers success
// with a null pointer (and locks nothing).
void hwsim_nvenc_lock_null(const char* entry, int nth);
// NvEncodeAPICreateInstance leaves this function-list entry null (until reset).
void hwsim_nvenc_null_entry(const char* entry);
// Every query of this caps value (codec null: either codec) answers status
// and leaves the value untouched, until cleared.
void hwsim_nvenc_fail_caps(const GUID* codec, int caps, int status);
void hwsim_nvenc_clear_failures(void);

// ---- asynchronous completion
void hwsim_nvenc_set_async_support(int supported);
void hwsim_nvenc_hold_completions(int hold);
// Releases submission n (0-based since reset): its event is signalled and a
// waiting lock returns. 0 ok, -1 unknown or already released.
int hwsim_nvenc_release_picture(int submission);
int hwsim_nvenc_release_all(void);   // number released

// ---- record and state
int hwsim_nvenc_call_count(const char* entry);   // null: every call
int hwsim_nvenc_call_log_size(void);
int hwsim_nvenc_call(int index, HwSimNvencCall* out);    // 0 ok, -1 out of range
int hwsim_nvenc_open_count(void);
int hwsim_nvenc_open_record(int index, HwSimNvencOpenRecord* out);
int hwsim_nvenc_caps_count(void);
int hwsim_nvenc_caps_record(int index, HwSimNvencCapsRecord* out);
int hwsim_nvenc_preset_count(void);
int hwsim_nvenc_preset_record(int index, HwSimNvencPresetRecord* out);
int hwsim_nvenc_init_count(void);              // initialisations
int hwsim_nvenc_init_record(int index, HwSimNvencInitRecord* out);
int hwsim_nvenc_reconfigure_count(void);
int hwsim_nvenc_reconfigure_record(int index, HwSimNvencInitRecord* out);
int hwsim_nvenc_buffer_count(void);            // input and bitstream creations
int hwsim_nvenc_buffer_record(int index, HwSimNvencBufferRecord* out);
int hwsim_nvenc_picture_count(void);
int hwsim_nvenc_picture_record(int index, HwSimNvencPictureRecord* out);
int hwsim_nvenc_lock_count(void);
int hwsim_nvenc_lock_record(int index, HwSimNvencLockRecord* out);
int hwsim_nvenc_invalidate_count(void);
int hwsim_nvenc_invalidate_record(int index, HwSimNvencInvalidateRecord* out);
int hwsim_nvenc_lock_input_count(void);
int hwsim_nvenc_lock_input_record(int index, HwSimNvencLockInputRecord* out);
int hwsim_nvenc_event_count(void);            // registrations and unregistrations
int hwsim_nvenc_event_record(int index, HwSimNvencEventRecord* out);
int hwsim_nvenc_reference_count(void);        // coded pictures of the reference model
int hwsim_nvenc_reference_record(int index, HwSimNvencReferenceRecord* out);
int hwsim_nvenc_flush_count(void);
int hwsim_nvenc_flush_record(int index, HwSimNvencFlushRecord* out);
int hwsim_nvenc_input_view(void* inputBuffer, HwSimNvencInputView* out);  // 0 ok, -1 unknown buffer
void hwsim_nvenc_live(HwSimNvencLive* out);
int hwsim_nvenc_violation_count(void);
int hwsim_nvenc_last_violation(char* text, int size);
uint64_t hwsim_nvenc_thread_id(void);

}  // extern "C"

// Header-only loader of the control functions.
class NvencSimControl : public sim::ControlLoader<NvencSimControl> {
public:
#define HWSIM_NVENC_CONTROL(X)                                                                            \
    X(reset, hwsim_nvenc_reset) X(setMode, hwsim_nvenc_set_mode)                                          \
    X(setSyntheticOptions, hwsim_nvenc_set_synthetic_options) X(setCaps, hwsim_nvenc_set_caps)            \
    X(setInputPitch, hwsim_nvenc_set_input_pitch) X(setAverageQp, hwsim_nvenc_set_average_qp)             \
    X(setPictureAnswer, hwsim_nvenc_set_picture_answer) X(presetConfig, hwsim_nvenc_preset_config)        \
    X(checksum, hwsim_nvenc_checksum) X(failCall, hwsim_nvenc_fail_call) X(lockNull, hwsim_nvenc_lock_null) \
    X(nullEntry, hwsim_nvenc_null_entry) X(clearFailures, hwsim_nvenc_clear_failures)                     \
    X(failCaps, hwsim_nvenc_fail_caps)                                                                    \
    X(setAsyncSupport, hwsim_nvenc_set_async_support) X(holdCompletions, hwsim_nvenc_hold_completions) X(releasePicture, hwsim_nvenc_release_picture)       \
    X(releaseAll, hwsim_nvenc_release_all) X(callCount, hwsim_nvenc_call_count)                           \
    X(callLogSize, hwsim_nvenc_call_log_size) X(call, hwsim_nvenc_call) X(openCount, hwsim_nvenc_open_count) \
    X(openRecord, hwsim_nvenc_open_record) X(capsCount, hwsim_nvenc_caps_count)                           \
    X(capsRecord, hwsim_nvenc_caps_record) X(presetCount, hwsim_nvenc_preset_count)                       \
    X(presetRecord, hwsim_nvenc_preset_record) X(initCount, hwsim_nvenc_init_count)                       \
    X(initRecord, hwsim_nvenc_init_record) X(reconfigureCount, hwsim_nvenc_reconfigure_count)             \
    X(reconfigureRecord, hwsim_nvenc_reconfigure_record) X(bufferCount, hwsim_nvenc_buffer_count)         \
    X(bufferRecord, hwsim_nvenc_buffer_record) X(pictureCount, hwsim_nvenc_picture_count)                 \
    X(pictureRecord, hwsim_nvenc_picture_record) X(lockCount, hwsim_nvenc_lock_count)                     \
    X(lockRecord, hwsim_nvenc_lock_record) X(invalidateCount, hwsim_nvenc_invalidate_count)               \
    X(invalidateRecord, hwsim_nvenc_invalidate_record) X(inputView, hwsim_nvenc_input_view)               \
    X(lockInputCount, hwsim_nvenc_lock_input_count) X(lockInputRecord, hwsim_nvenc_lock_input_record)     \
    X(eventCount, hwsim_nvenc_event_count) X(eventRecord, hwsim_nvenc_event_record)                       \
    X(referenceCount, hwsim_nvenc_reference_count) X(referenceRecord, hwsim_nvenc_reference_record)       \
    X(flushCount, hwsim_nvenc_flush_count) X(flushRecord, hwsim_nvenc_flush_record)                       \
    X(live, hwsim_nvenc_live) X(violationCount, hwsim_nvenc_violation_count)                              \
    X(lastViolation, hwsim_nvenc_last_violation) X(threadId, hwsim_nvenc_thread_id)

    HWSIM_NVENC_CONTROL(HWSIM_CONTROL_MEMBER)

    // Convenience readers.
    HwSimNvencLive liveCounts() const {
        HwSimNvencLive l{};
        if (live) live(&l);
        return l;
    }

private:
    HWSIM_CONTROL_CONSTRUCTOR(NvencSimControl, "libnvidia-encode.so.1", HWSIM_NVENC_CONTROL)
};

// Benchmarks only: with fast checks on (until switched off; reset keeps them)
// the stand-in skips the guard-byte checks of input buffers and the picture
// checksum (synthetic slices carry 0), so that its own per-frame work does not
// hide the library's. False when the stand-in cannot be reached.
inline bool hwsimNvencSetFastChecks(bool on) {
    void* lib = sim::openLibrary("libnvidia-encode.so.1");  // kept loaded
    auto fn = reinterpret_cast<void (*)(int)>(sim::librarySymbol(lib, "hwsim_nvenc_set_fast_checks"));
    if (fn) fn(on ? 1 : 0);
    return fn != nullptr;
}
