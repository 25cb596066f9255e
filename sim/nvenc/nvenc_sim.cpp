// NVENC stand-in (libnvidia-encode.so): sessions on CUDA contexts, caps and
// presets, NV12 input buffers with guard bytes, bitstream buffers, the
// synchronous and asynchronous encode paths, with a call record, strict checks
// and failure injection for tests. The behaviour is described in
// nvenc_sim_control.h.
//
// Locks, as a driver has them:
//  - each session has its own mutex (Session::mutex) and condition variable
//    (Session::changed). It guards everything of that session: its buffers
//    (input memory, bitstream contents, lock flags), its pictures, its
//    reference model, its real encoder and its completion handling. Every
//    per-frame step (checks, checksum, the synthetic or real encode, copies,
//    the reference model) runs under it and under nothing else, so sessions
//    on different threads never wait for each other.
//  - the process-wide state (State::mutex) is a short leaf lock: the handle
//    tables, the configuration, the failure plans, the call log, the typed
//    records, the violation log and the table of held asynchronous pictures.
//    It is held only for one lookup or one record append, never while another
//    lock is taken; a session's mutex may be held while it is taken, never the
//    other way round.
//  - a session is reached through a shared reference taken under the short
//    lock and then locked; a session destroyed meanwhile is marked, so the
//    late caller answers as for a stale handle.
// Order of the records: a call is appended to the call log (its index there
// is its sequence number) and its typed record to its list when it returns,
// in one step under the short lock and while the session's mutex is still
// held, so the calls on one session appear in the order their effects took
// place; calls on different sessions appear in the order they returned.

#include "common/sim_call.h"
#include "common/sim_support.h"
#include "nvenc/nvenc_bitstream.h"
#include "nvenc/nvenc_reference_model.h"
#include "nvenc/nvenc_sim_control.h"
#include "vendor/cuda_driver.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using nvsim::Codec;
using nvsim::PictureInfo;

// Handles are numbers built from these bases and are looked up in tables, not dereferenced. A base
// per kind keeps encoder, input and bitstream handles apart, so one passed in place of another is
// not found.
constexpr uintptr_t kEncoderBase = 0xE00000000000ull;
constexpr uintptr_t kInputBase = 0xE10000000000ull;
constexpr uintptr_t kOutputBase = 0xE20000000000ull;
// Capacity of a bitstream buffer created with size 0: 2 MiB.
constexpr uint32_t kDefaultBitstreamSize = 0x200000;

// Benchmarks switch off the guard checks and the picture checksum
// (hwsim_nvenc_set_fast_checks).
std::atomic<bool> g_fastChecks{false};

// One client-visible input picture in a single allocation. A 100x50 buffer with a pitch of 128 has
// 6400 luma bytes followed by 25 chroma rows, 3200 bytes, so imageBytes() is 9600, with a guard
// block on either side.
struct Input {
    uint32_t width = 0, height = 0, pitch = 0;
    int format = NV_ENC_BUFFER_FORMAT_NV12;
    std::vector<uint8_t> memory;   // guard, luma, chroma, guard
    bool locked = false;

    uint8_t* luma() { return memory.data() + kHwSimNvencGuardBytes; }
    uint8_t* chroma() { return luma() + static_cast<size_t>(pitch) * height; }
    // The chroma rows are rounded up, so a height of 17 counts 17 + 9 = 26 rows. The allocation
    // and the position of the rear guard both depend on this value.
    size_t imageBytes() const { return static_cast<size_t>(pitch) * (height + (height + 1) / 2); }
    // Works because creation fills the whole allocation with the guard value: bytes outside the
    // picture must still hold it. The cost grows with the height and the padding, hence the switch
    // that skips it.
    bool guardsIntact() const {
        if (g_fastChecks.load(std::memory_order_relaxed)) return true;
        const uint8_t* m = memory.data();
        size_t after = kHwSimNvencGuardBytes + imageBytes();
        for (size_t i = 0; i < kHwSimNvencGuardBytes; ++i)
            if (m[i] != kHwSimNvencGuardValue || m[after + i] != kHwSimNvencGuardValue) return false;
        // The padding right of each row: luma rows are width bytes, chroma
        // rows width rounded up to whole U/V pairs.
        const size_t chromaRow = (static_cast<size_t>(width) + 1) & ~static_cast<size_t>(1);
        const size_t chromaRows = (height + 1) / 2;
        // The row index runs on from luma into chroma, which is possible since both planes adjoin
        // and share one pitch. At width 33 the check starts at column 33 in luma rows and at
        // column 34 in chroma rows.
        for (size_t y = 0; y < height + chromaRows; ++y) {
            const uint8_t* row = m + kHwSimNvencGuardBytes + y * pitch;
            for (size_t x = y < height ? width : chromaRow; x < pitch; ++x)
                if (row[x] != kHwSimNvencGuardValue) return false;
        }
        return true;
    }
};

// Life of a bitstream buffer: Held while its picture waits for an anchor, Pending while the test
// holds the completion, Ready once it can be locked. A new picture is accepted in Empty or Ready
// only.
enum class Stage { Empty, Held, Pending, Ready };

// A bitstream buffer and the picture it was last filled with. The size is the capacity given at
// creation, while data has the length of the coded content; content above the capacity is refused
// by fillOutput.
struct Output {
    uint32_t size = 0;
    std::vector<uint8_t> data;
    bool locked = false;
    Stage stage = Stage::Empty;
    bool readOut = false;   // locked since it was filled
    PictureInfo picture;
    int submission = -1;
    void* event = nullptr;
    void* input = nullptr;  // the input buffer its picture was submitted with
    int avgQp = 28;
    uint32_t ltrIdx = 0;
};

// A submitted picture on its way to codeBatch. It carries the checksum or the coded bytes taken at
// submission, so the input buffer's memory is not read again when the picture is coded later.
struct HeldPicture {
    // Kept as a handle and looked up again when coding, because the client may destroy the buffer
    // while the picture is held.
    void* output = nullptr;
    PictureInfo picture;
    int submission = -1;
    uint32_t ltrIdx = 0;
    // H.264 long-term fields of its picture parameters.
    bool ltrUse = false;
    uint32_t ltrUseBitmap = 0;
    std::vector<uint8_t> content;   // real mode: encoded at submission
};

// One encode session and everything it owns; guarded by its own mutex.
struct Session {
    std::mutex mutex;
    std::condition_variable changed;   // a picture was released, a buffer or the session went away
    bool destroyed = false;            // by nvEncDestroyEncoder or a reset: the handle is stale

    CUcontext context = nullptr;
    bool initialised = false;
    NV_ENC_INITIALIZE_PARAMS init{};
    NV_ENC_CONFIG config{};
    Codec codec = Codec::H264;
    bool async = false;
    int interval = 1;           // frameIntervalP
    uint32_t idrPeriod = 0;
    // Starts true, so a session's first picture is an IDR; reconfiguration can raise it again.
    bool idrNext = true;
    // Pictures since the last IDR, with the IDR itself counted as 1.
    uint32_t sinceIdr = 0;
    // Pictures held since the last anchor; at most interval - 1.
    int sinceAnchor = 0;
    std::map<void*, Input> inputs;
    std::map<void*, Output> outputs;
    // Pictures waiting for an anchor, in submission order. They are coded by the next anchor or by
    // a flush.
    std::vector<HeldPicture> held;
    // Events the client has registered. An asynchronous picture or flush must name one of them.
    std::set<void*> events;
    // Every timestamp submitted, kept for the life of the session: simInvalidateRefFrames refuses
    // one that is not here, whatever the reference model still remembers.
    std::set<uint64_t> timestamps;
    std::unique_ptr<nvsim::RealEncoder> real;
    nvsim::ReferenceModel references;   // synthetic mode
    // No picture submitted since the last flush (a NULL picture with EOS).
    bool flushed = true;
    // Completion events of asynchronous flushes not yet signalled.
    std::vector<void*> flushEvents;
};
using SessionRef = std::shared_ptr<Session>;

// Capability values of one codec, indexed by the NV_ENC_CAPS number.
struct Caps {
    int values[NV_ENC_CAPS_EXPOSED_COUNT];
};

// What a test wants reported for one submission in place of the real values. A negative field
// leaves the value as it is.
struct Answer {
    int pictureType = -1, avgQp = -1, ltr = -1;
};

// A picture whose completion the test holds: its session and bitstream buffer.
struct HeldCompletion {
    void* encoder = nullptr;
    void* output = nullptr;
};

// What a picture's encode reads of the configuration, taken under the short
// lock when the picture is numbered.
struct FrameSettings {
    int mode = kHwSimNvencSynthetic;
    HwSimNvencSyntheticOptions synthetic{};
    bool holdCompletions = false;
    int averageQp = 28;
    bool answers = false;   // some submission has an answer of its own
};

// Typed records kept per kind (the most recent ones); enough for any test's
// session, small enough that a long run stays flat.
constexpr size_t kRecordsKept = 1024;

// NVIDIA's Windows driver has the asynchronous mode (completion events), its
// Linux driver does not: the stand-in starts as the driver of the system it
// is built for.
#if defined(_WIN32)
constexpr bool kDriverHasAsyncMode = true;
#else
constexpr bool kDriverHasAsyncMode = false;
#endif

// The process-wide state; every member but the atomics is guarded by `mutex`
// (the short lock).
struct State {
    std::mutex mutex;
    std::atomic<uint64_t> epoch{0};   // resets so far: a call that spans one records nothing
    // Some failure or null-lock rule was added since the last clear: until
    // then calls are not counted, which changes no answer (a rule counts the
    // calls after it was added).
    std::atomic<bool> planned{false};
    // Shared by all kinds of handle and not restarted by a reset, so a handle from before the
    // reset cannot match a newer object.
    uint64_t nextHandle = 1;
    std::map<void*, SessionRef> sessions;
    std::map<void*, void*> bufferOwners;            // input / bitstream buffer -> its encoder
    std::map<int, HeldCompletion> heldCompletions;  // pictures waiting for the test's release, by submission
    int submissions = 0;
    // Events, input buffers and bitstream buffers that were still present when their encoder was
    // destroyed, summed over sessions since the last reset.
    int freedWithEncoder = 0;

    int mode = kHwSimNvencSynthetic;
    HwSimNvencSyntheticOptions synthetic{};
    // Indexed by codecIndex: 0 is H.264 and 1 is HEVC.
    Caps caps[2];
    // A fixed pitch of 0 means that the pitch is the width rounded up to the alignment.
    int fixedPitch = 0, pitchAlignment = 64;
    int averageQp = 28;
    // Keyed by submission number, so an answer can be set before its picture is submitted.
    std::map<int, Answer> answers;
    bool holdCompletions = false;
    bool asyncSupported = kDriverHasAsyncMode;

    sim::FailurePlan failures;
    sim::FailurePlan nullLocks;
    std::set<std::string> nullEntries;
    std::map<std::pair<int, int>, int> capsFailures;   // (codec index or -1, caps) -> status

    sim::BoundedLog<HwSimNvencCall, 4096> log;  // the most recent calls
    // Calls of each entry since reset, however many records the log dropped
    // (found by the record's name: no string is built per call).
    std::map<std::string, int, std::less<>> callCounts;
    // Bounded: the most recent records of each kind, indexed since reset.
    sim::BoundedLog<HwSimNvencOpenRecord, kRecordsKept> opens;
    sim::BoundedLog<HwSimNvencCapsRecord, kRecordsKept> capsQueries;
    sim::BoundedLog<HwSimNvencPresetRecord, kRecordsKept> presets;
    sim::BoundedLog<HwSimNvencInitRecord, kRecordsKept> inits, reconfigures;
    sim::BoundedLog<HwSimNvencBufferRecord, kRecordsKept> buffers;
    sim::BoundedLog<HwSimNvencPictureRecord, kRecordsKept> pictures;
    sim::BoundedLog<HwSimNvencLockRecord, kRecordsKept> locks;
    sim::BoundedLog<HwSimNvencInvalidateRecord, kRecordsKept> invalidations;
    sim::BoundedLog<HwSimNvencLockInputRecord, kRecordsKept> lockInputs;
    sim::BoundedLog<HwSimNvencEventRecord, kRecordsKept> eventCalls;
    sim::BoundedLog<HwSimNvencReferenceRecord, kRecordsKept> referenceRecords;
    sim::BoundedLog<HwSimNvencFlushRecord, kRecordsKept> flushes;
    sim::ViolationLog violations;

    State() { resetConfig(); }
    // Puts back the configuration a test can change. Sessions, logs and failure plans are not
    // touched here; hwsim_nvenc_reset deals with those. Except in the constructor, the caller
    // holds the short lock.
    void resetConfig() {
        mode = kHwSimNvencSynthetic;
        synthetic = HwSimNvencSyntheticOptions{};
        // Every cap starts with a value of its own, 100 plus its index, so a query for the wrong
        // cap gives a visibly different number. The ones that matter to the checks are set
        // afterwards.
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < NV_ENC_CAPS_EXPOSED_COUNT; ++i) caps[c].values[i] = 100 + i;
            int* v = caps[c].values;
            // These limits take effect in checkInitParams: with them a 32x17 picture is refused
            // and a 33x17 one is accepted.
            v[NV_ENC_CAPS_WIDTH_MIN] = 33;
            v[NV_ENC_CAPS_HEIGHT_MIN] = 17;
            v[NV_ENC_CAPS_WIDTH_MAX] = 4096;
            v[NV_ENC_CAPS_HEIGHT_MAX] = 4096;
            v[NV_ENC_CAPS_NUM_MAX_LTR_FRAMES] = 8;
            // B-frames are reported for H.264 only.
            v[NV_ENC_CAPS_NUM_MAX_BFRAMES] = c == 0 ? 4 : 0;
            v[NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION] = 1;
            v[NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION] = 1;
            v[NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT] = kDriverHasAsyncMode ? 1 : 0;
        }
        fixedPitch = 0;
        pitchAlignment = 64;
        averageQp = 28;
        answers.clear();
        holdCompletions = false;
        asyncSupported = kDriverHasAsyncMode;
    }
};

State& state() {
    // Destroyed when the library is unloaded, so nothing it holds outlives it.
    static State s;
    return s;
}

// Takes a mutex that is held only for short steps: a few tries first, since
// sleeping on it and being woken cost more than the wait.
std::unique_lock<std::mutex> lockBriefly(std::mutex& mutex) {
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    // The tries are bounded, so a thread facing a long wait ends up sleeping in lock() below and
    // does not keep a core busy.
    for (int i = 0; i < 64; ++i) {
        if (lock.try_lock()) return lock;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    lock.lock();
    return lock;
}

// Runs f under the short lock and answers its result.
template <class F>
auto underState(State& s, F f) -> decltype(f()) {
    // The mutex is not recursive: f must not call underState, violation or anything else that
    // takes the short lock, or the thread waits for itself. The result is built before the lock is
    // released.
    std::unique_lock<std::mutex> lock = lockBriefly(s.mutex);
    return f();
}

// A misuse noticed outside an entry's own answer (the caller holds no more
// than a session's mutex).
void violation(State& s, const std::string& text) {
    // Takes the short lock itself, so it cannot be used inside an underState body; code there adds
    // to s.violations directly.
    underState(s, [&] { s.violations.add(text); });
}

// Under the short lock.
void* newHandle(State& s, uintptr_t base) { return reinterpret_cast<void*>(base + 0x40 * s.nextHandle++); }

// Answers a shared reference, not a plain pointer: the session may be erased from the table as
// soon as the short lock is released, and the reference keeps the object and its mutex alive.
SessionRef findSession(State& s, void* encoder) {
    return underState(s, [&]() -> SessionRef {
        auto it = s.sessions.find(encoder);
        return it == s.sessions.end() ? nullptr : it->second;
    });
}

// The session of an encoder handle, locked for the rest of the entry; empty
// for a null or stale handle (also one destroyed while this call waited for
// the session's mutex).
class LockedSession {
public:
    // The lookup and the session lock are two separate steps, because the session's mutex must not
    // be taken under the short lock. The session can be destroyed in between, so the flag is
    // tested again once the mutex is held.
    LockedSession(State& s, void* encoder) : m_ref(findSession(s, encoder)) {
        if (!m_ref) return;
        m_lock = lockBriefly(m_ref->mutex);
        if (m_ref->destroyed) {
            // Unlocked first, since dropping the reference may free the session together with this
            // mutex.
            m_lock.unlock();
            m_ref.reset();
        }
    }
    explicit operator bool() const { return m_ref != nullptr; }
    Session& operator*() const { return *m_ref; }
    Session* operator->() const { return m_ref.get(); }
    // For waiting on Session::changed, which has to release and retake exactly this lock.
    std::unique_lock<std::mutex>& lock() { return m_lock; }

private:
    SessionRef m_ref;
    std::unique_lock<std::mutex> m_lock;   // released before the reference goes
};

// The index used for State::caps, caps failures and preset tags; -1 for an unknown codec.
int codecIndex(const GUID& g) {
    if (g == NV_ENC_CODEC_H264_GUID) return 0;
    if (g == NV_ENC_CODEC_HEVC_GUID) return 1;
    return -1;
}

// The order is part of the behaviour: the position determines the preset number that fillPreset
// writes into its tagged values, and also the order in which simGetEncodePresetGUIDs lists them.
const GUID* const kPresets[] = {
    &NV_ENC_PRESET_DEFAULT_GUID,           &NV_ENC_PRESET_HP_GUID,
    &NV_ENC_PRESET_HQ_GUID,                &NV_ENC_PRESET_BD_GUID,
    &NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID, &NV_ENC_PRESET_LOW_LATENCY_HQ_GUID,
    &NV_ENC_PRESET_LOW_LATENCY_HP_GUID,    &NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID,
    &NV_ENC_PRESET_LOSSLESS_HP_GUID,
};

// Counts from 1, so no known preset has the number 0 in its tag; -1 means unknown.
int presetIndex(const GUID& g) {
    for (size_t i = 0; i < sizeof(kPresets) / sizeof(kPresets[0]); ++i)
        if (*kPresets[i] == g) return static_cast<int>(i) + 1;
    return -1;
}

// Fills a configuration whose main numbers name their codec, preset and field, so a test can see
// where a value came from. Returns false, with out untouched, when either GUID is unknown.
bool fillPreset(const GUID& codec, const GUID& preset, NV_ENC_CONFIG* out) {
    int c = codecIndex(codec), p = presetIndex(preset);
    if (c < 0 || p < 0) return false;
    // Codec in bits 16 and up, preset in bits 8 to 15, field number in the low byte. HEVC with the
    // second preset gives 0x5E010200, so its gopLength is 0x5E010201 and its averageBitRate
    // 0x5E010202.
    const uint32_t tag = 0x5E000000u | (static_cast<uint32_t>(c) << 16) | (static_cast<uint32_t>(p) << 8);
    std::memset(out, 0, sizeof(*out));
    out->version = NV_ENC_CONFIG_VER;
    out->profileGUID = NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
    out->gopLength = tag | 0x01;
    out->frameIntervalP = 1;
    out->frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
    out->mvPrecision = NV_ENC_MV_PRECISION_DEFAULT;
    NV_ENC_RC_PARAMS& rc = out->rcParams;
    rc.version = NV_ENC_RC_PARAMS_VER;
    rc.rateControlMode = NV_ENC_PARAMS_RC_VBR;
    rc.constQP = {31, 33, 29};
    rc.averageBitRate = tag | 0x02;
    rc.maxBitRate = tag | 0x03;
    rc.vbvBufferSize = tag | 0x04;
    rc.vbvInitialDelay = tag | 0x05;
    // Reserved fields are tagged too, so a configuration copied field by field without them
    // differs from the preset.
    for (uint32_t i = 0; i < sizeof(out->reserved) / sizeof(out->reserved[0]); ++i) out->reserved[i] = tag | 0xF0;
    // The codec configurations share a union, so only the branch of the asked codec may be
    // written.
    if (c == 0) {
        NV_ENC_CONFIG_H264& h = out->encodeCodecConfig.h264Config;
        h.level = NV_ENC_LEVEL_AUTOSELECT;
        // Equal to the GOP length, as in the HEVC branch; applyInitialisation would also fall back
        // to the GOP length if this were 0.
        h.idrPeriod = out->gopLength;
        h.intraRefreshPeriod = tag | 0x06;
        h.intraRefreshCnt = tag | 0x07;
        h.chromaFormatIDC = 1;
        h.maxNumRefFrames = 0;
        h.h264VUIParameters.videoFormat = 5;
        h.h264VUIParameters.colourPrimaries = 2;
        h.h264VUIParameters.transferCharacteristics = 2;
        h.h264VUIParameters.colourMatrix = 2;
        h.h264VUIParameters.chromaSampleLocationTop = tag | 0x08;
        for (uint32_t i = 0; i < sizeof(h.reserved1) / sizeof(h.reserved1[0]); ++i) h.reserved1[i] = tag | 0xF1;
    } else {
        NV_ENC_CONFIG_HEVC& h = out->encodeCodecConfig.hevcConfig;
        h.level = NV_ENC_LEVEL_AUTOSELECT;
        h.tier = NV_ENC_TIER_HEVC_MAIN;
        h.chromaFormatIDC = 1;
        h.idrPeriod = out->gopLength;
        h.intraRefreshPeriod = tag | 0x06;
        h.intraRefreshCnt = tag | 0x07;
        h.hevcVUIParameters.videoSignalTypePresentFlag = 1;
        h.hevcVUIParameters.colourDescriptionPresentFlag = 1;
        h.hevcVUIParameters.videoFormat = 5;
        h.hevcVUIParameters.chromaSampleLocationTop = tag | 0x08;
        for (uint32_t i = 0; i < sizeof(h.reserved1) / sizeof(h.reserved1[0]); ++i) h.reserved1[i] = tag | 0xF1;
    }
    return true;
}

// Whether ctx is a live context of the CUDA stand-in loaded in this process.
bool cudaContextValid(void* ctx) {
    auto valid = reinterpret_cast<int (*)(CUcontext)>(
        sim::loadedLibrarySymbol("libcuda.so.1", "hwsim_cuda_context_valid"));
    return valid && valid(static_cast<CUcontext>(ctx)) != 0;
}

void signalEvent(void* event) { sim::signalWaitable(event); }

// A typed record kept with a call: appended to its list when the call
// returns, in the same step as the call record, which gets its index.
class TypedRecord {
public:
    // Under the short lock; answers the record's index in its list.
    virtual size_t append(int status) = 0;

protected:
    // Protected and not virtual: records live on the stack of their entry and are not deleted
    // through this base.
    ~TypedRecord() = default;
};

// One recorded call: the failure plan is asked when the entry begins, the
// record (with its typed record and any violation) appended when it returns.
// recordIndex stays -1 unless a typed record is kept.
class Call {
public:
    // Notes the epoch before anything else, so that finish can tell whether a reset happened
    // during the call. The failure plan is then asked once, and the entry reads the result through
    // injected().
    Call(State& s, const char* entry) : m_s(s) {
        sim::beginRecord(m_rec, entry);
        m_rec.recordIndex = -1;
        m_epoch = s.epoch.load(std::memory_order_acquire);
        // Without a plan the short lock is not taken at the start of a call, which leaves one
        // acquisition for the record at its end.
        if (!s.planned.load(std::memory_order_acquire)) return;
        std::unique_lock<std::mutex> lock = lockBriefly(s.mutex);
        int result = 0;
        m_injected = s.failures.check(m_rec.entry, &result);
        m_injectedStatus = static_cast<NVENCSTATUS>(result);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    HwSimNvencCall& rec() { return m_rec; }
    // Injected failure for this call, if any.
    bool injected(NVENCSTATUS* out) const {
        if (m_injected) *out = m_injectedStatus;
        return m_injected;
    }
    // Keeps only the pointer. The record has to be alive when done() or misuse() runs, which holds
    // for a local of the entry, since the return expression is evaluated before locals are
    // destroyed.
    void attach(TypedRecord* record) { m_typed = record; }
    NVENCSTATUS done(NVENCSTATUS status) { return finish(status, nullptr); }
    // Misuse: keeps the violation text and answers the status.
    NVENCSTATUS misuse(NVENCSTATUS status, const std::string& text) { return finish(status, &text); }

private:
    NVENCSTATUS finish(NVENCSTATUS status, const std::string* text) {
        m_rec.status = status;
        std::unique_lock<std::mutex> lock = lockBriefly(m_s.mutex);
        // The epoch is raised under this same lock, so the comparison cannot miss a reset and a
        // relaxed read is enough.
        if (m_s.epoch.load(std::memory_order_relaxed) != m_epoch) return status;   // a reset came in between: this call is in no log
        if (text) m_s.violations.add(std::string(m_rec.entry) + ": " + *text);
        // The typed record goes first because its index must be in the call record before that is
        // copied into the log below.
        if (m_typed) m_rec.recordIndex = static_cast<int>(m_typed->append(status));
        auto count = m_s.callCounts.find(m_rec.entry);
        if (count == m_s.callCounts.end())
            m_s.callCounts.emplace(m_rec.entry, 1);
        else
            ++count->second;
        m_s.log.push_back(m_rec);
        return status;
    }

    State& m_s;
    HwSimNvencCall m_rec;
    uint64_t m_epoch = 0;
    bool m_injected = false;
    NVENCSTATUS m_injectedStatus = NV_ENC_SUCCESS;
    TypedRecord* m_typed = nullptr;
};

// Keeps a typed copy of the record an entry was given, as the entry leaves it
// (outputs filled), with the status it answered.
template <class R, class P>
class RecordOnReturn final : public TypedRecord {
public:
    using List = sim::BoundedLog<R, kRecordsKept>;
    // Copies the parameters on entry and attaches itself to the call. When params is null the copy
    // stays zeroed, and the call is recorded all the same.
    RecordOnReturn(List& list, Call& call, const P* params) : m_list(list), m_params(params) {
        if (params) m_rec.params = *params;
        m_rec.thread = call.rec().thread;
        call.attach(this);
    }
    R& record() { return m_rec; }
    size_t append(int status) override {
        // Copied a second time, so that the record shows the output fields as the client gets
        // them. The parameter structure must therefore stay valid until the call is recorded.
        if (m_params) m_rec.params = *m_params;
        m_rec.status = status;
        return m_list.push_back(m_rec);
    }
    RecordOnReturn(const RecordOnReturn&) = delete;
    RecordOnReturn& operator=(const RecordOnReturn&) = delete;

private:
    List& m_list;
    const P* m_params;
    R m_rec{};
};

// Keeps a typed record of the call in list, filled as the entry proceeds;
// answer() records the call with its status (as misuse when there is a text).
template <class R>
class KeptRecord final : public TypedRecord {
public:
    using List = sim::BoundedLog<R, kRecordsKept>;
    // Attached at once, so every later exit of the entry through answer() is recorded, including
    // the early refusals.
    KeptRecord(List& list, Call& call, const R& rec) : m_list(list), m_call(call), m_rec(rec) { call.attach(this); }
    R& record() { return m_rec; }
    // A null text means an ordinary answer, even when the status is an error; a text adds a
    // violation as well.
    NVENCSTATUS answer(NVENCSTATUS st, const char* text) { return text ? m_call.misuse(st, text) : m_call.done(st); }
    size_t append(int status) override {
        m_rec.status = status;
        return m_list.push_back(m_rec);
    }
    KeptRecord(const KeptRecord&) = delete;
    KeptRecord& operator=(const KeptRecord&) = delete;

private:
    List& m_list;
    Call& m_call;
    R m_rec;
};

// Opens an entry: needs a variable named encoder in scope, which is why entries without such a
// parameter declare a null one. An injected failure returns before a typed record is attached or a
// session looked up, so it has no effect on the session.
#define NV_BEGIN(name)                                                     \
    State& s = state();                                                    \
    Call call(s, name);                                                    \
    call.rec().encoder = encoder;                                          \
    {                                                                      \
        NVENCSTATUS injectedStatus;                                        \
        if (call.injected(&injectedStatus)) return call.done(injectedStatus); \
    }

// The session, locked until the entry returns (its record is appended first).
#define NV_SESSION(needInit)                                                               \
    LockedSession lockedSession(s, encoder);                                               \
    if (!lockedSession)                                                                    \
        return call.misuse(NV_ENC_ERR_INVALID_ENCODERDEVICE, "null or stale encoder handle"); \
    Session& session = *lockedSession;                                                     \
    if ((needInit) && !session.initialised)                                                \
        return call.misuse(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialised"); \
    (void)session

// Dereferences rec, so the null check has to come before it.
#define NV_VERSION(rec, expected)                                                          \
    if ((rec)->version != (expected))                                                      \
        return call.misuse(NV_ENC_ERR_INVALID_VERSION, "wrong structure version")

// A buffer of the session; null when the handle is unknown, stale or another
// session's. Under the session's mutex.
Input* findInput(Session& session, void* handle) {
    // The address of a map element stays valid while other buffers are added or removed, but not
    // after its own erase.
    auto it = session.inputs.find(handle);
    return it == session.inputs.end() ? nullptr : &it->second;
}

// As with inputs, the pointer ends with the buffer. After a wait that released the session's mutex
// it has to be looked up again.
Output* findOutput(Session& session, void* handle) {
    auto it = session.outputs.find(handle);
    return it == session.outputs.end() ? nullptr : &it->second;
}

// The configuration a session is initialised or reconfigured in, read under
// the short lock.
struct InitSettings {
    // The mode decides whether a real encoder is opened, the caps bound the picture size, and
    // asyncSupported decides whether asynchronous mode is accepted.
    int mode = kHwSimNvencSynthetic;
    Caps caps[2];
    bool asyncSupported = false;
};

InitSettings initSettings(State& s) {
    // Copied in one step, so checks and setup see one consistent configuration and the slow part,
    // opening a real encoder, runs without the short lock.
    return underState(s, [&] {
        InitSettings settings;
        settings.mode = s.mode;
        std::memcpy(settings.caps, s.caps, sizeof settings.caps);
        settings.asyncSupported = s.asyncSupported;
        return settings;
    });
}

// Takes over parameters that checkInitParams has accepted, for initialisation as well as
// reconfiguration. The caller holds the session's mutex, sets the initialised flag itself, and
// checks whether session.real was opened when the mode is real.
void applyInitialisation(const InitSettings& settings, Session& session, const NV_ENC_INITIALIZE_PARAMS& params) {
    session.init = params;
    if (params.encodeConfig)
        session.config = *params.encodeConfig;
    else
        fillPreset(params.encodeGUID, params.presetGUID, &session.config);
    session.init.encodeConfig = nullptr;   // the caller's pointer is not kept
    session.codec = codecIndex(params.encodeGUID) == 1 ? Codec::HEVC : Codec::H264;
    session.async = params.enableEncodeAsync != 0;
    // A zero or negative frameIntervalP becomes 1, meaning no B-frames. A value of 3 holds two
    // pictures per anchor.
    session.interval = std::max(1, session.config.frameIntervalP);
    uint32_t idr = session.codec == Codec::H264 ? session.config.encodeCodecConfig.h264Config.idrPeriod
                                                : session.config.encodeCodecConfig.hevcConfig.idrPeriod;
    // An IDR period of 0 falls back to the GOP length; if that is 0 too, there are no periodic
    // IDRs.
    session.idrPeriod = idr ? idr : session.config.gopLength;
    nvsim::ReferenceModel::Config model;
    if (session.codec == Codec::H264) {
        const NV_ENC_CONFIG_H264& h = session.config.encodeCodecConfig.h264Config;
        // Bounded while still unsigned: a huge value cast straight to int could turn negative. 0
        // passes through and the model replaces it with its default size.
        model.size = static_cast<int>(std::min<uint32_t>(h.maxNumRefFrames, nvsim::ReferenceModel::kMaxSize));
        model.longTerm = h.enableLTR != 0;
        model.longTermFrames = static_cast<int>(std::min<uint32_t>(h.ltrNumFrames, 32));
    } else {
        // Long-term slots stay off for HEVC, as the model's defaults leave them.
        const NV_ENC_CONFIG_HEVC& h = session.config.encodeCodecConfig.hevcConfig;
        model.size = static_cast<int>(std::min<uint32_t>(h.maxNumRefFramesInDPB, nvsim::ReferenceModel::kMaxSize));
    }
    // Changes the limits but keeps the pictures already modelled, apart from short-term ones that
    // exceed a smaller size. They stay usable as references until an IDR empties the buffer.
    session.references.configure(model);
    // The old encoder is closed before a new one is opened, and it stays closed when the mode is
    // no longer real.
    session.real.reset();
    if (settings.mode == kHwSimNvencReal) {
        const NV_ENC_RC_PARAMS& rc = session.config.rcParams;
        // -1 tells RealEncoder::open to work by bitrate.
        int qp = rc.rateControlMode == NV_ENC_PARAMS_RC_CONSTQP ? static_cast<int>(rc.constQP.qpInterP) : -1;
        // Whole pictures per second, rounded down: 30000/1001 becomes 29.
        uint32_t fps = params.frameRateDen ? params.frameRateNum / params.frameRateDen : 30;
        session.real = nvsim::RealEncoder::open(session.codec, params.encodeWidth, params.encodeHeight, fps,
                                                session.idrPeriod, rc.averageBitRate, qp);
    }
}

// Under the short lock.
FrameSettings frameSettings(const State& s) {
    FrameSettings settings;
    settings.mode = s.mode;
    settings.synthetic = s.synthetic;
    settings.holdCompletions = s.holdCompletions;
    settings.averageQp = s.averageQp;
    // Only says whether an answer exists for some submission, so that fillOutput can skip the
    // short lock in the usual case.
    settings.answers = !s.answers.empty();
    return settings;
}

// Fills the output buffer of one coded picture. False when it does not fit.
bool fillOutput(State& s, const FrameSettings& settings, Output& out, const PictureInfo& picture, int submission,
                uint32_t ltrIdx, std::vector<uint8_t> content) {
    // Tested before anything is changed, so a refused picture leaves the buffer's old content and
    // fields in place; the caller decides on the stage.
    if (content.size() > out.size) return false;
    out.data = std::move(content);
    out.readOut = false;
    out.picture = picture;
    out.submission = submission;
    out.ltrIdx = ltrIdx;
    out.avgQp = settings.averageQp;
    Answer answer;
    if (settings.answers)
        underState(s, [&] {
            auto a = s.answers.find(submission);
            if (a != s.answers.end()) answer = a->second;
        });
    // Overrides change what a bitstream lock reports. The coded bytes were made before this point
    // and still describe the picture as it was submitted.
    if (answer.pictureType >= 0) out.picture.pictureType = answer.pictureType;
    if (answer.avgQp >= 0) out.avgQp = answer.avgQp;
    if (answer.ltr >= 0) out.ltrIdx = static_cast<uint32_t>(answer.ltr);
    return true;
}

// Whether a picture still held or pending was submitted with this input
// buffer: the driver reads it until the picture is finished.
bool inputInFlight(const Session& session, const void* input) {
    // A finished buffer still names the input it was submitted with, so a matching handle alone
    // proves nothing; the stage decides.
    for (const auto& o : session.outputs) {
        const Output& out = o.second;
        if (out.input == input && (out.stage == Stage::Held || out.stage == Stage::Pending)) return true;
    }
    return false;
}

// Pictures of the session still unfinished (pending) or never read out.
bool picturesInFlight(const Session& session, bool unreadToo) {
    // With unreadToo, a Ready picture that was not locked since it was filled counts as well.
    // Teardown checks want that; flush completion looks at unfinished pictures only.
    for (const auto& o : session.outputs) {
        const Output& out = o.second;
        if (out.stage == Stage::Held || out.stage == Stage::Pending) return true;
        if (unreadToo && out.stage == Stage::Ready && !out.readOut) return true;
    }
    return false;
}

// The client must flush the encoder before it frees a resource: a buffer or
// the session destroyed while pictures are in flight and no flush has been
// sent since the last picture is a violation.
void checkFlushedBeforeTeardown(State& s, const Session& session, const char* entry) {
    // A session that never got a picture starts out flushed and passes. A flush also covers
    // pictures that are finished but not read, so reading everything out is not required after it.
    if (!session.flushed && picturesInFlight(session, true))
        violation(s, std::string(entry) + ": resources freed with pictures in flight and no flush "
                                          "(a NULL picture with NV_ENC_PIC_FLAG_EOS) before");
}

// Signals the completion events of the session's asynchronous flushes once
// no picture of it is pending.
void settleFlushes(Session& session) {
    // Called wherever a picture may stop pending: after a flush, on a release and when a bitstream
    // buffer is destroyed. It does nothing while one picture is still held or pending.
    if (session.flushEvents.empty() || picturesInFlight(session, false)) return;
    // An event may have been unregistered since the flush was sent; such an event is passed over.
    for (void* event : session.flushEvents)
        if (session.events.count(event)) signalEvent(event);
    session.flushEvents.clear();
}

// Enters a new buffer of the session in the owner table; its handle.
void* newBuffer(State& s, void* encoder, uintptr_t base) {
    // The handle is made and its owner entered in one step, so hwsim_nvenc_input_view can find the
    // session from the buffer handle alone.
    return underState(s, [&] {
        void* handle = newHandle(s, base);
        s.bufferOwners[handle] = encoder;
        return handle;
    });
}

void forgetBuffer(State& s, void* handle) {
    // Has to go along with erasing the buffer from the session, or the owner table keeps an entry
    // for a handle that no longer exists.
    underState(s, [&] { s.bufferOwners.erase(handle); });
}


// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

NVENCSTATUS NVENCAPI simOpenEncodeSessionEx(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** out) {
    // No encoder exists yet; NV_BEGIN needs the name. The call record gets the new handle once the
    // session has been created.
    void* encoder = nullptr;
    NV_BEGIN("nvEncOpenEncodeSessionEx");
    HwSimNvencOpenRecord rec{};
    // Copied before the checks, so refused calls are recorded with what the client passed.
    if (params) rec.params = *params;
    rec.thread = call.rec().thread;
    KeptRecord<HwSimNvencOpenRecord> kept(s.opens, call, rec);
    if (!params || !out) return kept.answer(NV_ENC_ERR_INVALID_PTR, "null pointer");
    // The version is checked before other fields are relied on, because it says which layout the
    // client was built with.
    if (params->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER)
        return kept.answer(NV_ENC_ERR_INVALID_VERSION, "wrong structure version");
    if (params->apiVersion != NVENCAPI_VERSION) return kept.answer(NV_ENC_ERR_INVALID_VERSION, "wrong apiVersion");
    if (params->deviceType != NV_ENC_DEVICE_TYPE_CUDA)
        return kept.answer(NV_ENC_ERR_UNSUPPORTED_DEVICE, "not a CUDA device");
    if (!cudaContextValid(params->device)) return kept.answer(NV_ENC_ERR_INVALID_DEVICE, "device is not a live CUDA context");
    SessionRef session = std::make_shared<Session>();
    session->context = static_cast<CUcontext>(params->device);
    // Created and published in one step. From here other threads can find the session, although
    // the client learns the handle only on return.
    void* handle = underState(s, [&] {
        void* h = newHandle(s, kEncoderBase);
        s.sessions[h] = session;
        return h;
    });
    *out = handle;
    // Lets a successful open be found in the call log under its encoder handle, like the later
    // calls on that session.
    call.rec().encoder = handle;
    return kept.answer(NV_ENC_SUCCESS, nullptr);
}

NVENCSTATUS NVENCAPI simGetEncodeCaps(void* encoder, GUID codec, NV_ENC_CAPS_PARAM* params, int* value) {
    NV_BEGIN("nvEncGetEncodeCaps");
    HwSimNvencCapsRecord rec{};
    rec.codec = codec;
    if (params) rec.params = *params;
    rec.status = -1;
    KeptRecord<HwSimNvencCapsRecord> kept(s.capsQueries, call, rec);
    // Every exit passes here, so the record shows the client's value as it is on return, whether
    // or not this call wrote it.
    auto finish = [&](NVENCSTATUS st, const char* text) {
        if (value) kept.record().value = *value;
        return kept.answer(st, text);
    };
    // Holds the session for the query but does not ask for initialisation: caps can be read on a
    // freshly opened session.
    LockedSession session(s, encoder);
    if (!session) return finish(NV_ENC_ERR_INVALID_ENCODERDEVICE, "null or stale encoder handle");
    if (!params || !value) return finish(NV_ENC_ERR_INVALID_PTR, "null pointer");
    call.rec().value = static_cast<uint64_t>(params->capsToQuery);
    if (params->version != NV_ENC_CAPS_PARAM_VER) return finish(NV_ENC_ERR_INVALID_VERSION, "wrong structure version");
    int c = codecIndex(codec);
    if (c < 0) return finish(NV_ENC_ERR_INVALID_PARAM, "unknown codec GUID");
    int q = static_cast<int>(params->capsToQuery);
    // An unknown cap number is answered with an error but is no violation, as the missing text
    // shows.
    if (q < 0 || q >= NV_ENC_CAPS_EXPOSED_COUNT) return finish(NV_ENC_ERR_INVALID_PARAM, nullptr);
    int failure = NV_ENC_SUCCESS;
    underState(s, [&] {
        // A failure set for this codec wins over one set for all codecs (key -1). When either
        // applies, the lambda returns early and the client's value stays unwritten.
        for (int key : {c, -1}) {
            auto f = s.capsFailures.find(std::make_pair(key, q));
            if (f != s.capsFailures.end()) {
                failure = f->second;
                return;
            }
        }
        *value = s.caps[c].values[q];
    });
    return finish(static_cast<NVENCSTATUS>(failure), nullptr);
}

NVENCSTATUS NVENCAPI simGetEncodePresetConfig(void* encoder, GUID codec, GUID preset, NV_ENC_PRESET_CONFIG* cfg) {
    NV_BEGIN("nvEncGetEncodePresetConfig");
    HwSimNvencPresetRecord rec{};
    rec.codec = codec;
    rec.preset = preset;
    // Both version fields are noted now, since a successful call overwrites the inner structure.
    if (cfg) {
        rec.presetVersion = cfg->version;
        rec.configVersion = cfg->presetCfg.version;
    }
    KeptRecord<HwSimNvencPresetRecord> kept(s.presets, call, rec);
    LockedSession session(s, encoder);
    if (!session) return kept.answer(NV_ENC_ERR_INVALID_ENCODERDEVICE, "null or stale encoder handle");
    if (!cfg) return kept.answer(NV_ENC_ERR_INVALID_PTR, "null pointer");
    // The outer structure and the configuration inside it are versioned separately, and the client
    // must set both.
    if (cfg->version != NV_ENC_PRESET_CONFIG_VER || cfg->presetCfg.version != NV_ENC_CONFIG_VER)
        return kept.answer(NV_ENC_ERR_INVALID_VERSION, "wrong structure version");
    // Filled aside first, so the client's structure is unchanged when a GUID is unknown.
    NV_ENC_CONFIG filled;
    if (!fillPreset(codec, preset, &filled)) return kept.answer(NV_ENC_ERR_INVALID_PARAM, nullptr);
    cfg->presetCfg = filled;
    return kept.answer(NV_ENC_SUCCESS, nullptr);
}

// Checks shared by initialisation and reconfiguration; null when acceptable.
const char* checkInitParams(const InitSettings& settings, const NV_ENC_INITIALIZE_PARAMS& p, NVENCSTATUS* status) {
    *status = NV_ENC_ERR_INVALID_PARAM;
    // Most refusals below use the invalid-parameter status set above; the version and asynchronous
    // checks replace it. The versions come first because the later checks read fields of those
    // structures.
    if (p.version != NV_ENC_INITIALIZE_PARAMS_VER) {
        *status = NV_ENC_ERR_INVALID_VERSION;
        return "wrong initialisation parameters version";
    }
    if (p.encodeConfig && p.encodeConfig->version != NV_ENC_CONFIG_VER) {
        *status = NV_ENC_ERR_INVALID_VERSION;
        return "wrong encoder configuration version";
    }
    int c = codecIndex(p.encodeGUID);
    if (c < 0) return "unknown encode GUID";
    // The field belongs to the H.264 branch of a union, so it is looked at for that codec only.
    if (c == 0 && p.encodeConfig && p.encodeConfig->encodeCodecConfig.h264Config.reserved)
        return "reserved bit 0 of the H.264 flags set";
    if (presetIndex(p.presetGUID) < 0) return "unknown preset GUID";
    // The limits are those of the codec being asked for, not one set for both.
    const int* caps = settings.caps[c].values;
    if (p.encodeWidth == 0 || p.encodeHeight == 0 || p.encodeWidth < static_cast<uint32_t>(caps[NV_ENC_CAPS_WIDTH_MIN]) ||
        p.encodeHeight < static_cast<uint32_t>(caps[NV_ENC_CAPS_HEIGHT_MIN]) ||
        p.encodeWidth > static_cast<uint32_t>(caps[NV_ENC_CAPS_WIDTH_MAX]) ||
        p.encodeHeight > static_cast<uint32_t>(caps[NV_ENC_CAPS_HEIGHT_MAX]))
        return "picture size outside the caps";
    // A maximum of 0 means that none was given. Otherwise the picture must fit into it from the
    // start.
    if ((p.maxEncodeWidth && p.maxEncodeWidth < p.encodeWidth) ||
        (p.maxEncodeHeight && p.maxEncodeHeight < p.encodeHeight))
        return "picture size above maxEncodeWidth/Height";
    // A zero denominator would also leave no frame rate to divide out when a real encoder is
    // opened.
    if (p.frameRateNum == 0 || p.frameRateDen == 0) return "zero frame rate";
    if (p.enableEncodeAsync && !settings.asyncSupported) {
        *status = NV_ENC_ERR_UNSUPPORTED_PARAM;
        return "asynchronous mode is not supported by this driver";
    }
    return nullptr;
}

// Copies the configuration behind the pointer as well, because the client may free or change it
// after the call. hasConfig tells a missing configuration from a zeroed one.
HwSimNvencInitRecord initRecord(const NV_ENC_INITIALIZE_PARAMS* p) {
    HwSimNvencInitRecord rec{};
    if (p) {
        rec.params = *p;
        if (p->encodeConfig) {
            rec.config = *p->encodeConfig;
            rec.hasConfig = 1;
        }
    }
    rec.thread = sim::threadId();
    return rec;
}

NVENCSTATUS NVENCAPI simInitializeEncoder(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) {
    NV_BEGIN("nvEncInitializeEncoder");
    // The record is taken from the parameters before any check, and params may be null here.
    KeptRecord<HwSimNvencInitRecord> kept(s.inits, call, initRecord(params));
    LockedSession locked(s, encoder);
    if (!locked) return kept.answer(NV_ENC_ERR_INVALID_ENCODERDEVICE, "null or stale encoder handle");
    Session& session = *locked;
    if (!params) return kept.answer(NV_ENC_ERR_INVALID_PTR, "null pointer");
    if (session.initialised) return kept.answer(NV_ENC_ERR_INVALID_CALL, "encoder initialised twice");
    const InitSettings settings = initSettings(s);
    NVENCSTATUS st;
    // A null text means accepted; otherwise st holds the status that belongs to the text.
    if (const char* text = checkInitParams(settings, *params, &st)) return kept.answer(st, text);
    applyInitialisation(settings, session, *params);
    // The session stays uninitialised here, so the client may call initialisation again.
    if (settings.mode == kHwSimNvencReal && !session.real)
        return kept.answer(NV_ENC_ERR_GENERIC, "real encoder unavailable");
    session.initialised = true;
    // Starts the picture sequence afresh: IDR first and nothing held for B-frames.
    session.idrNext = true;
    session.sinceAnchor = 0;
    session.held.clear();
    return kept.answer(NV_ENC_SUCCESS, nullptr);
}

NVENCSTATUS NVENCAPI simReconfigureEncoder(void* encoder, NV_ENC_RECONFIGURE_PARAMS* params) {
    NV_BEGIN("nvEncReconfigureEncoder");
    // Shares the record type with initialisation; the fields that only a reconfiguration has are
    // added below.
    KeptRecord<HwSimNvencInitRecord> kept(s.reconfigures, call,
                                          initRecord(params ? &params->reInitEncodeParams : nullptr));
    if (params) {
        kept.record().reconfigureVersion = params->version;
        kept.record().resetEncoder = params->resetEncoder;
        kept.record().forceIDR = params->forceIDR;
    }
    LockedSession locked(s, encoder);
    if (!locked) return kept.answer(NV_ENC_ERR_INVALID_ENCODERDEVICE, "null or stale encoder handle");
    Session& session = *locked;
    if (!session.initialised) return kept.answer(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialised");
    if (!params) return kept.answer(NV_ENC_ERR_INVALID_PTR, "null pointer");
    if (params->version != NV_ENC_RECONFIGURE_PARAMS_VER)
        return kept.answer(NV_ENC_ERR_INVALID_VERSION, "wrong structure version");
    const NV_ENC_INITIALIZE_PARAMS& p = params->reInitEncodeParams;
    const InitSettings settings = initSettings(s);
    NVENCSTATUS st;
    if (const char* text = checkInitParams(settings, p, &st)) return kept.answer(st, text);
    // The codec is fixed for the life of the session; everything else goes through the same checks
    // as at initialisation.
    if (!(p.encodeGUID == session.init.encodeGUID)) return kept.answer(NV_ENC_ERR_INVALID_PARAM, "encode GUID changed");
    // Compared with the maximum given at initialisation, not with the one in this call. A session
    // initialised without a maximum has no limit here beyond the caps.
    if ((session.init.maxEncodeWidth && p.encodeWidth > session.init.maxEncodeWidth) ||
        (session.init.maxEncodeHeight && p.encodeHeight > session.init.maxEncodeHeight))
        return kept.answer(NV_ENC_ERR_INVALID_PARAM, "picture size above the maximum encode size of the initialisation");
    // Has to be worked out before applyInitialisation replaces session.init; the same goes for the
    // three values saved below.
    bool sizeChanged = p.encodeWidth != session.init.encodeWidth || p.encodeHeight != session.init.encodeHeight;
    uint32_t maxW = session.init.maxEncodeWidth, maxH = session.init.maxEncodeHeight;
    bool wasAsync = session.async;
    applyInitialisation(settings, session, p);
    session.init.maxEncodeWidth = maxW;   // the limits of the initialisation stay
    session.init.maxEncodeHeight = maxH;
    // Whether the session is asynchronous was settled at initialisation, and a different flag in
    // this call is ignored.
    session.async = wasAsync;
    if (settings.mode == kHwSimNvencReal && !session.real)
        return kept.answer(NV_ENC_ERR_GENERIC, "real encoder unavailable");
    // In real mode a new encoder has just been opened, and its stream begins with an IDR whatever
    // the client asked. In synthetic mode a change of, say, bitrate alone leaves the IDR sequence
    // running.
    if (sizeChanged || params->resetEncoder || params->forceIDR || settings.mode == kHwSimNvencReal)
        session.idrNext = true;
    return kept.answer(NV_ENC_SUCCESS, nullptr);
}

NVENCSTATUS NVENCAPI simCreateInputBuffer(void* encoder, NV_ENC_CREATE_INPUT_BUFFER* p) {
    NV_BEGIN("nvEncCreateInputBuffer");
    HwSimNvencBufferRecord rec{};
    if (p) {
        rec.version = p->version;
        rec.width = p->width;
        rec.height = p->height;
        rec.memoryHeap = p->memoryHeap;
        rec.bufferFmt = p->bufferFmt;
    }
    KeptRecord<HwSimNvencBufferRecord> kept(s.buffers, call, rec);
    LockedSession locked(s, encoder);
    if (!locked) return kept.answer(NV_ENC_ERR_INVALID_ENCODERDEVICE, "null or stale encoder handle");
    Session& session = *locked;
    if (!session.initialised) return kept.answer(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialised");
    if (!p) return kept.answer(NV_ENC_ERR_INVALID_PTR, "null pointer");
    if (p->version != NV_ENC_CREATE_INPUT_BUFFER_VER)
        return kept.answer(NV_ENC_ERR_INVALID_VERSION, "wrong structure version");
    int widthMax = 0, heightMax = 0, fixedPitch = 0, pitchAlignment = 64;
    // Caps and pitch settings are read together in one step, and the large allocation below is
    // made without the short lock.
    underState(s, [&] {
        const int* caps = s.caps[session.codec == Codec::H264 ? 0 : 1].values;
        widthMax = caps[NV_ENC_CAPS_WIDTH_MAX];
        heightMax = caps[NV_ENC_CAPS_HEIGHT_MAX];
        fixedPitch = s.fixedPitch;
        pitchAlignment = s.pitchAlignment;
    });
    // Only the upper limits apply to a buffer. It may be larger than the encode size, and each
    // picture is checked against both later.
    if (p->width == 0 || p->height == 0 || p->width > static_cast<uint32_t>(widthMax) ||
        p->height > static_cast<uint32_t>(heightMax))
        return kept.answer(NV_ENC_ERR_INVALID_PARAM, "buffer size outside the caps");
    if (p->bufferFmt != NV_ENC_BUFFER_FORMAT_NV12)
        return kept.answer(NV_ENC_ERR_UNSUPPORTED_PARAM, "only NV12 buffers");
    Input in;
    in.width = p->width;
    in.height = p->height;
    // The alignment is at least 1, which keeps the division valid. With 64 a width of 100 gives
    // (100 + 63) / 64 * 64 = 128, and a width of 128 stays 128.
    uint32_t align = static_cast<uint32_t>(std::max(1, pitchAlignment));
    // A fixed pitch below the width is raised to it: rows never overlap.
    in.pitch = fixedPitch > 0 ? std::max(static_cast<uint32_t>(fixedPitch), p->width)
                              : (p->width + align - 1) / align * align;
    in.format = p->bufferFmt;
    // The entire allocation gets the guard value, not just the two outer blocks, because
    // guardsIntact also checks the padding right of each row.
    in.memory.assign(2 * kHwSimNvencGuardBytes + in.imageBytes(), kHwSimNvencGuardValue);
    // Takes the short lock while the session's mutex is held, which is the allowed order.
    void* handle = newBuffer(s, encoder, kInputBase);
    session.inputs[handle] = std::move(in);
    p->inputBuffer = handle;
    kept.record().handle = handle;
    call.rec().handle = handle;
    return kept.answer(NV_ENC_SUCCESS, nullptr);
}

NVENCSTATUS NVENCAPI simDestroyInputBuffer(void* encoder, NV_ENC_INPUT_PTR buffer) {
    NV_BEGIN("nvEncDestroyInputBuffer");
    call.rec().handle = buffer;
    NV_SESSION(false);
    Input* in = findInput(session, buffer);
    if (!in) return call.misuse(NV_ENC_ERR_INVALID_PARAM, "unknown, stale or foreign input buffer");
    checkFlushedBeforeTeardown(s, session, "nvEncDestroyInputBuffer");
    // Both are read before the erase, after which the pointer is no longer valid.
    bool locked = in->locked, intact = in->guardsIntact();
    session.inputs.erase(buffer);
    forgetBuffer(s, buffer);
    // The buffer is gone and the client is told success; the violation log keeps the misuse. A
    // buffer destroyed while locked reports that alone, even if its guards were damaged too.
    if (locked) return call.misuse(NV_ENC_SUCCESS, "input buffer destroyed while locked");
    if (!intact) return call.misuse(NV_ENC_SUCCESS, "guard bytes of the input buffer overwritten");
    return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI simCreateBitstreamBuffer(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
    NV_BEGIN("nvEncCreateBitstreamBuffer");
    HwSimNvencBufferRecord rec{};
    if (p) {
        rec.version = p->version;
        rec.size = p->size;
        rec.memoryHeap = p->memoryHeap;
    }
    KeptRecord<HwSimNvencBufferRecord> kept(s.buffers, call, rec);
    LockedSession locked(s, encoder);
    if (!locked) return kept.answer(NV_ENC_ERR_INVALID_ENCODERDEVICE, "null or stale encoder handle");
    Session& session = *locked;
    if (!session.initialised) return kept.answer(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialised");
    if (!p) return kept.answer(NV_ENC_ERR_INVALID_PTR, "null pointer");
    if (p->version != NV_ENC_CREATE_BITSTREAM_BUFFER_VER)
        return kept.answer(NV_ENC_ERR_INVALID_VERSION, "wrong structure version");
    Output out;
    // The size is only a limit here; memory for the content is taken when a picture is coded.
    out.size = p->size ? p->size : kDefaultBitstreamSize;
    void* handle = newBuffer(s, encoder, kOutputBase);
    session.outputs[handle] = std::move(out);
    p->bitstreamBuffer = handle;
    kept.record().handle = handle;
    call.rec().handle = handle;
    return kept.answer(NV_ENC_SUCCESS, nullptr);
}

NVENCSTATUS NVENCAPI simDestroyBitstreamBuffer(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
    NV_BEGIN("nvEncDestroyBitstreamBuffer");
    call.rec().handle = buffer;
    NV_SESSION(false);
    Output* out = findOutput(session, buffer);
    if (!out) return call.misuse(NV_ENC_ERR_INVALID_PARAM, "unknown, stale or foreign bitstream buffer");
    checkFlushedBeforeTeardown(s, session, "nvEncDestroyBitstreamBuffer");
    // Read before the erase invalidates the pointer.
    bool locked = out->locked;
    session.outputs.erase(buffer);
    forgetBuffer(s, buffer);
    // This buffer may have held the last pending picture, in which case a waiting asynchronous
    // flush is complete now.
    settleFlushes(session);
    // Another thread may be waiting in simLockBitstream for this very buffer; it wakes, finds the
    // buffer gone and returns an error.
    session.changed.notify_all();
    if (locked) return call.misuse(NV_ENC_SUCCESS, "bitstream buffer destroyed while locked");
    return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI simLockInputBuffer(void* encoder, NV_ENC_LOCK_INPUT_BUFFER* p) {
    NV_BEGIN("nvEncLockInputBuffer");
    // Attached before the session is looked up, so a lock with a stale handle leaves a typed
    // record too.
    RecordOnReturn<HwSimNvencLockInputRecord, NV_ENC_LOCK_INPUT_BUFFER> record(s.lockInputs, call, p);
    NV_SESSION(false);
    if (!p) return call.misuse(NV_ENC_ERR_INVALID_PTR, "null pointer");
    call.rec().handle = p->inputBuffer;
    NV_VERSION(p, NV_ENC_LOCK_INPUT_BUFFER_VER);
    Input* in = findInput(session, p->inputBuffer);
    if (!in) return call.misuse(NV_ENC_ERR_INVALID_PARAM, "unknown, stale or foreign input buffer");
    int unused = 0;
    // The atomic flag is tested first, so the short lock is taken only when a rule may exist. A
    // hit answers success with a null pointer and does not mark the buffer locked.
    if (s.planned && underState(s, [&] { return s.nullLocks.check("nvEncLockInputBuffer", &unused); })) {
        p->bufferDataPtr = nullptr;
        p->pitch = 0;
        return call.done(NV_ENC_SUCCESS);
    }
    // Comes after the null-lock rule, so a planned null answer is given even for a buffer that is
    // already locked.
    if (in->locked) return call.misuse(NV_ENC_ERR_LOCK_BUSY, "input buffer locked twice");
    in->locked = true;
    p->bufferDataPtr = in->luma();
    p->pitch = in->pitch;
    return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI simUnlockInputBuffer(void* encoder, NV_ENC_INPUT_PTR buffer) {
    NV_BEGIN("nvEncUnlockInputBuffer");
    call.rec().handle = buffer;
    NV_SESSION(false);
    Input* in = findInput(session, buffer);
    if (!in) return call.misuse(NV_ENC_ERR_INVALID_PARAM, "unknown, stale or foreign input buffer");
    if (!in->locked) return call.misuse(NV_ENC_ERR_INVALID_CALL, "unlock of an input buffer that is not locked");
    // The unlock takes effect before the guards are checked: overwritten guards are logged as a
    // violation, but the buffer is usable again.
    in->locked = false;
    if (!in->guardsIntact()) return call.misuse(NV_ENC_SUCCESS, "guard bytes of the input buffer overwritten");
    return call.done(NV_ENC_SUCCESS);
}

// The reference model's view of one coded picture (synthetic mode), kept as
// a record. Under the session's mutex.
void modelPicture(State& s, const FrameSettings& settings, Session& session, const HeldPicture& c) {
    // In real mode the references are chosen inside the real encoder, so there is nothing to model
    // or record.
    if (settings.mode != kHwSimNvencSynthetic) return;
    nvsim::ReferenceModel::Picture picture;
    picture.submission = c.submission;
    picture.frameIdx = c.picture.frameIdx;
    picture.timestamp = c.picture.timestamp;
    picture.idr = c.picture.pictureType == NV_ENC_PIC_TYPE_IDR;
    // B pictures are predicted by the model but do not become references.
    picture.reference = c.picture.pictureType != NV_ENC_PIC_TYPE_B;
    picture.markLongTerm = c.picture.longTermMark;
    picture.markSlot = c.ltrIdx;
    picture.useLongTerm = c.ltrUse;
    picture.useBitmap = c.ltrUseBitmap;
    // The record's place is taken first: the model keeps it as the picture's
    // tag, which later invalidations mark.
    picture.tag = underState(s, [&] { return s.referenceRecords.push_back(HwSimNvencReferenceRecord{}); });
    // Runs under the session's mutex alone. The result is copied into the reserved record in a
    // second short step.
    const nvsim::ReferenceModel::Prediction p = session.references.code(picture);
    HwSimNvencReferenceRecord rec{};
    rec.submission = c.submission;
    rec.frameIdx = c.picture.frameIdx;
    rec.timestamp = c.picture.timestamp;
    rec.pictureType = c.picture.pictureType;
    rec.reference = p.enteredBuffer ? 1 : 0;
    rec.longTermSlot = p.markedSlot;
    rec.intra = p.intra ? 1 : 0;
    rec.refSubmission = p.refSubmission;
    rec.refFrameIdx = p.refFrameIdx;
    rec.refTimestamp = p.refTimestamp;
    rec.refLongTermSlot = p.refSlot;
    // The bitmap is recorded only when the picture asked for long-term references; otherwise the
    // field in the client's structure has no meaning.
    rec.askedBitmap = c.ltrUse ? c.ltrUseBitmap : 0;
    rec.askedUsed = p.usedAsked ? 1 : 0;
    underState(s, [&] {
        // The log is bounded and shared by all sessions, so the reserved record may have been
        // pushed out in the meantime.
        if (s.referenceRecords.holds(picture.tag)) s.referenceRecords[picture.tag] = rec;
        if (p.misuse) s.violations.add(std::string("nvEncEncodePicture: ") + p.misuse);
    });
}

// A picture whose completion the test releases: entered in the table the
// release functions read.
void holdCompletion(State& s, void* encoder, void* output, int submission) {
    // Keyed by submission number, which is unique between resets. Handles are stored, not
    // pointers, so a release finds out by itself whether the buffer still exists.
    underState(s, [&] { s.heldCompletions[submission] = HeldCompletion{encoder, output}; });
}

// Codes the pictures held for B-frames and the anchor that releases them:
// the buffers, in submission order, are filled in coding order (anchor
// first), except in real mode where the content was coded in submission
// order. False when a picture does not fit its buffer. Under the session's
// mutex.
bool codeBatch(State& s, const FrameSettings& settings, Session& session, void* encoder,
               std::vector<HeldPicture> held, HeldPicture anchor, void* completionEvent) {
    // Buffers stay in submission order while the pictures are reordered. With B pictures 1 and 2
    // in buffers a and b and anchor 3 in c, synthetic mode puts 3 into a, 1 into b and 2 into c.
    std::vector<void*> buffers;
    for (const HeldPicture& h : held) buffers.push_back(h.output);
    buffers.push_back(anchor.output);
    std::vector<HeldPicture> coded;
    // The real encoder makes no B-frames and has already coded in submission order, so each
    // picture goes into its own buffer.
    if (settings.mode == kHwSimNvencReal) {
        coded = std::move(held);
        coded.push_back(std::move(anchor));
    } else {
        coded.push_back(std::move(anchor));
        for (HeldPicture& h : held) coded.push_back(std::move(h));
    }
    // The model sees the pictures in coding order, anchor first, so the B pictures can be
    // predicted from it. This is done even for a picture whose buffer has been destroyed.
    for (const HeldPicture& c : coded) modelPicture(s, settings, session, c);

    const Codec codec = session.codec;
    bool fits = true;
    // buffers and coded have the same length, and index k pairs a buffer with the picture that
    // goes into it, which need not be the one submitted with it.
    for (size_t k = 0; k < buffers.size(); ++k) {
        Output* target = findOutput(session, buffers[k]);
        if (!target) continue;   // destroyed while held
        HeldPicture& c = coded[k];
        std::vector<uint8_t> content = settings.mode == kHwSimNvencReal
                                           ? std::move(c.content)
                                           : nvsim::syntheticAccessUnit(codec, c.picture, settings.synthetic);
        // One picture that does not fit empties its own buffer only; the rest of the batch is
        // still delivered and the caller reports the error.
        if (!fillOutput(s, settings, *target, c.picture, c.submission, c.ltrIdx, std::move(content))) {
            fits = false;
            target->stage = Stage::Empty;
            continue;
        }
        if (session.async) {
            target->event = completionEvent;
            // The picture becomes visible to the release functions here, but releaseHeld needs the
            // session's mutex, which is held until the entry returns. The order of these two steps
            // therefore cannot be observed.
            if (settings.holdCompletions) {
                target->stage = Stage::Pending;
                holdCompletion(s, encoder, buffers[k], c.submission);
            } else {
                // Ready is set before the event is signalled. A client woken by it and calling
                // simLockBitstream waits for the session's mutex and then finds the picture
                // finished.
                target->stage = Stage::Ready;
                signalEvent(target->event);
            }
        } else if (settings.holdCompletions) {
            // A synchronous picture held: its blocking lock waits for the release.
            target->stage = Stage::Pending;
            holdCompletion(s, encoder, buffers[k], c.submission);
        } else {
            target->stage = Stage::Ready;
        }
    }
    return fits;
}

// The published flush: a picture without input buffer carrying
// NV_ENC_PIC_FLAG_EOS. Pictures held for B-frames are coded now (the last one
// as the anchor). In asynchronous mode its completion event is signalled once
// every picture submitted before it is finished; in synchronous mode it
// returns at once (a held completion stays with its lock).
NVENCSTATUS flushEncoder(State& s, Session& session, void* encoder, Call& call, const NV_ENC_PIC_PARAMS& p) {
    HwSimNvencFlushRecord rec{};
    rec.params = p;
    rec.thread = call.rec().thread;
    // Counted before the pictures are coded, since the list is emptied below.
    rec.heldCoded = static_cast<int>(session.held.size());
    KeptRecord<HwSimNvencFlushRecord> kept(s.flushes, call, rec);
    if (p.version != NV_ENC_PIC_PARAMS_VER) return kept.answer(NV_ENC_ERR_INVALID_VERSION, "wrong structure version");
    // A flush produces no picture, so a bitstream buffer with it is a client error.
    if (p.outputBitstream) return kept.answer(NV_ENC_ERR_INVALID_PARAM, "flush (no input buffer) with an output buffer");
    // The event is checked before held pictures are coded, so a refused flush changes nothing in
    // the session.
    if (session.async) {
        if (!p.completionEvent) return kept.answer(NV_ENC_ERR_INVALID_EVENT, "asynchronous flush without an event");
        if (!session.events.count(p.completionEvent))
            return kept.answer(NV_ENC_ERR_EVENT_NOT_REGISTERD, "completion event of the flush not registered");
    }
    bool fits = true;
    if (!session.held.empty()) {
        const FrameSettings settings = underState(s, [&] {
            return frameSettings(s);
        });
        // Moved out and cleared explicitly, because a moved-from vector has no guaranteed content.
        std::vector<HeldPicture> held = std::move(session.held);
        session.held.clear();
        // The last held picture has no later anchor to wait for and becomes one itself. With 4 and
        // 5 held, 5 is coded as P and 4 as B after it.
        HeldPicture anchor = std::move(held.back());
        held.pop_back();
        anchor.picture.pictureType = NV_ENC_PIC_TYPE_P;
        fits = codeBatch(s, settings, session, encoder, std::move(held), std::move(anchor), p.completionEvent);
    }
    // The next picture starts a new group, and teardown without a further flush is allowed until
    // then.
    session.sinceAnchor = 0;
    session.flushed = true;
    if (session.async) {
        // Queued first and then settled: with nothing pending the event is signalled right here,
        // otherwise by the release or buffer destruction that ends the last pending picture.
        session.flushEvents.push_back(p.completionEvent);
        settleFlushes(session);
    }
    // Tells a test whether the flush returned with pictures still waiting for their release.
    kept.record().pendingAfter = picturesInFlight(session, false) ? 1 : 0;
    return kept.answer(fits ? NV_ENC_SUCCESS : NV_ENC_ERR_NOT_ENOUGH_BUFFER, nullptr);
}

NVENCSTATUS NVENCAPI simEncodePicture(void* encoder, NV_ENC_PIC_PARAMS* p) {
    NV_BEGIN("nvEncEncodePicture");
    NV_SESSION(true);
    if (!p) return call.misuse(NV_ENC_ERR_INVALID_PTR, "null pointer");
    // Handled before a picture record is made, so a flush appears among the flush records only.
    // EOS together with an input buffer is an ordinary last picture and goes on below.
    if (!p->inputBuffer && (p->encodePicFlags & NV_ENC_PIC_FLAG_EOS)) return flushEncoder(s, session, encoder, call, *p);
    HwSimNvencPictureRecord rec{};
    rec.params = *p;
    rec.thread = call.rec().thread;
    rec.submission = -1;
    KeptRecord<HwSimNvencPictureRecord> kept(s.pictures, call, rec);
    call.rec().handle = p->inputBuffer;
    if (p->version != NV_ENC_PIC_PARAMS_VER) return kept.answer(NV_ENC_ERR_INVALID_VERSION, "wrong structure version");
    Input* in = findInput(session, p->inputBuffer);
    if (!in) return kept.answer(NV_ENC_ERR_INVALID_PARAM, "unknown, stale or foreign input buffer");
    Output* out = findOutput(session, p->outputBitstream);
    if (!out) return kept.answer(NV_ENC_ERR_INVALID_PARAM, "unknown, stale or foreign bitstream buffer");
    // A locked input may still be written by the client and a locked bitstream still read, so
    // neither can be used for a new picture.
    if (in->locked) return kept.answer(NV_ENC_ERR_LOCK_BUSY, "input buffer still locked");
    if (out->locked) return kept.answer(NV_ENC_ERR_LOCK_BUSY, "bitstream buffer still locked");
    // A Ready buffer that was not read yet is accepted, and its content is replaced.
    if (out->stage == Stage::Held || out->stage == Stage::Pending)
        return kept.answer(NV_ENC_ERR_INVALID_PARAM, "bitstream buffer still holds a picture in flight");
    if (inputInFlight(session, p->inputBuffer))
        return kept.answer(NV_ENC_ERR_INVALID_PARAM, "input buffer still read for a picture in flight");
    if (p->inputWidth == 0 || p->inputHeight == 0 || p->inputWidth > in->width || p->inputHeight > in->height)
        return kept.answer(NV_ENC_ERR_INVALID_PARAM, "picture larger than its input buffer");
    if (p->bufferFmt != in->format) return kept.answer(NV_ENC_ERR_INVALID_PARAM, "bufferFmt differs from the buffer's");
    if (p->pictureStruct != NV_ENC_PIC_STRUCT_FRAME) return kept.answer(NV_ENC_ERR_UNSUPPORTED_PARAM, "only frames");
    // Only logged: the picture is still encoded, since a driver would not notice the damage.
    if (!in->guardsIntact()) violation(s, "nvEncEncodePicture: guard bytes of the input buffer overwritten");
    // The driver encodes pictures of the session's current encode size only
    // (the size of the initialisation or of the last reconfiguration).
    if (p->inputWidth != session.init.encodeWidth || p->inputHeight != session.init.encodeHeight)
        return kept.answer(NV_ENC_ERR_INVALID_PARAM, "picture size differs from the encode size");
    if (session.async) {
        if (!p->completionEvent) return kept.answer(NV_ENC_ERR_INVALID_EVENT, "asynchronous picture without an event");
        if (!session.events.count(p->completionEvent))
            return kept.answer(NV_ENC_ERR_EVENT_NOT_REGISTERD, "completion event not registered");
    }

    // Numbered under the short lock, with the configuration it is coded in.
    int submission = 0;
    // The number and the settings are taken in one step, so a configuration change falls clearly
    // before or after this picture. Calls refused above use up no number.
    const FrameSettings settings = underState(s, [&] {
        submission = s.submissions++;
        return frameSettings(s);
    });
    session.flushed = false;
    // Recorded so that inputInFlight can refuse this input buffer while the picture is held or
    // pending.
    out->input = p->inputBuffer;
    PictureInfo picture;
    picture.frameIdx = p->frameIdx;
    picture.timestamp = p->inputTimeStamp;
    picture.width = p->inputWidth;
    picture.height = p->inputHeight;
    // Taken over the picture's size, not the buffer's, so it can be compared with
    // hwsim_nvenc_checksum over the client's source. With fast checks on it is 0.
    picture.checksum = g_fastChecks.load(std::memory_order_relaxed)
                           ? 0
                           : nvsim::pictureChecksum(in->luma(), in->pitch, in->chroma(), in->pitch, p->inputWidth,
                                                    p->inputHeight);
    kept.record().checksum = picture.checksum;
    kept.record().submission = submission;
    uint32_t ltrIdx = 0;
    // One branch of a union, so its fields mean something for an H.264 session only; the codec is
    // tested before they are acted on.
    const NV_ENC_PIC_PARAMS_H264& h264 = p->codecPicParams.h264PicParams;
    if (session.codec == Codec::H264 && h264.ltrMarkFrame) {
        picture.longTermMark = true;
        ltrIdx = h264.ltrMarkFrameIdx;
    }
    session.timestamps.insert(p->inputTimeStamp);

    const bool eos = (p->encodePicFlags & NV_ENC_PIC_FLAG_EOS) != 0;
    // A pending request, the client's flag or the period makes an IDR. With a period of 30 the IDR
    // sets sinceIdr to 1 and 29 more pictures bring it to 30, so pictures 0, 30 and 60 are IDRs.
    bool idr = session.idrNext || (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) ||
               (session.idrPeriod && session.sinceIdr >= session.idrPeriod);

    std::vector<uint8_t> realContent;
    if (settings.mode == kHwSimNvencReal && session.real) {
        bool realIdr = false;
        // Encoded now, even if the picture is held afterwards, because the client may reuse the
        // input buffer later. The submission number serves as the timestamp, since it rises from
        // picture to picture within a session.
        if (!session.real->encode(in->luma(), in->pitch, in->chroma(), in->pitch, idr,
                                  static_cast<int64_t>(submission), &realContent, &realIdr))
            return kept.answer(NV_ENC_ERR_GENERIC, "real encoder failed");
        // The stream decides: the real encoder may place an IDR by its own GOP setting, and the
        // reported type has to match it.
        idr = realIdr;
    }
    session.idrNext = false;
    session.sinceIdr = idr ? 1 : session.sinceIdr + 1;

    HeldPicture coded;
    coded.output = p->outputBitstream;
    coded.submission = submission;
    coded.ltrIdx = ltrIdx;
    coded.ltrUse = session.codec == Codec::H264 && h264.ltrUseFrames;
    coded.ltrUseBitmap = h264.ltrUseFrameBitmap;
    coded.content = std::move(realContent);

    // Held only if more pictures may follow before an anchor. With an interval of 3, picture 0 is
    // the IDR, 1 and 2 are held and 3 is the P that releases them. An IDR or EOS picture acts as
    // the anchor at once, and asynchronous sessions hold nothing.
    if (!session.async && session.interval > 1 && !idr && !eos && session.sinceAnchor < session.interval - 1) {
        picture.pictureType = NV_ENC_PIC_TYPE_B;
        // The real stream has no B pictures, so the type is reported as P; only the delayed
        // delivery is imitated.
        if (settings.mode == kHwSimNvencReal) picture.pictureType = NV_ENC_PIC_TYPE_P;
        ++session.sinceAnchor;
        out->stage = Stage::Held;
        out->data.clear();
        coded.picture = picture;
        session.held.push_back(std::move(coded));
        // Not a failure: the picture was accepted, and its buffer can be locked once a later
        // picture or a flush has coded it.
        return kept.answer(NV_ENC_ERR_NEED_MORE_INPUT, nullptr);
    }

    picture.pictureType = idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
    session.sinceAnchor = 0;
    coded.picture = picture;
    // Everything held so far is coded together with this anchor, which leaves the list empty for
    // the next group.
    std::vector<HeldPicture> held = std::move(session.held);
    session.held.clear();
    if (!codeBatch(s, settings, session, encoder, std::move(held), std::move(coded), p->completionEvent))
        return kept.answer(NV_ENC_ERR_NOT_ENOUGH_BUFFER, nullptr);
    return kept.answer(NV_ENC_SUCCESS, nullptr);
}

NVENCSTATUS NVENCAPI simLockBitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* p) {
    NV_BEGIN("nvEncLockBitstream");
    NV_SESSION(false);
    if (!p) return call.misuse(NV_ENC_ERR_INVALID_PTR, "null pointer");
    // Kept in a local, so the search after a wait uses the same handle even if the client's
    // structure has changed.
    void* handle = p->outputBitstream;
    call.rec().handle = handle;
    NV_VERSION(p, NV_ENC_LOCK_BITSTREAM_VER);
    Output* out = findOutput(session, handle);
    if (!out) return call.misuse(NV_ENC_ERR_INVALID_PARAM, "unknown, stale or foreign bitstream buffer");
    int unused = 0;
    // A planned null lock answers success with no data and does not lock the buffer or look at its
    // stage.
    if (s.planned && underState(s, [&] { return s.nullLocks.check("nvEncLockBitstream", &unused); })) {
        p->bitstreamBufferPtr = nullptr;
        p->bitstreamSizeInBytes = 0;
        return call.done(NV_ENC_SUCCESS);
    }
    if (out->locked) return call.misuse(NV_ENC_ERR_LOCK_BUSY, "bitstream buffer locked twice");
    // Locking without a coded picture is a client error, and waiting would not help: a held
    // picture needs another submission or a flush, not time.
    if (out->stage == Stage::Empty) return call.misuse(NV_ENC_ERR_INVALID_CALL, "bitstream buffer holds no picture");
    if (out->stage == Stage::Held)
        return call.misuse(NV_ENC_ERR_INVALID_CALL, "bitstream buffer of a picture held for B-frames");
    if (out->stage == Stage::Pending) {
        // A refusal the client asked for, so it is not a violation.
        if (p->doNotWait) return call.done(NV_ENC_ERR_LOCK_BUSY);
        // Wait until the test releases the picture, or the buffer or the
        // session goes away (the session's mutex is free meanwhile).
        for (;;) {
            // Other entries can use the session during the wait; without that the buffer could not
            // be released or destroyed.
            session.changed.wait(lockedSession.lock());
            // The old pointer may be dead by now. The session object itself is kept alive by
            // lockedSession, so its flag can be read even after it was destroyed.
            out = session.destroyed ? nullptr : findOutput(session, handle);
            if (!out) return call.done(NV_ENC_ERR_INVALID_PARAM);
            // A wake-up may concern another buffer or nothing at all, so the stage is tested again
            // each time.
            if (out->stage != Stage::Pending) break;
        }
        // Another thread may have woken first and locked the buffer, or the buffer may have
        // changed its use. These are races of the wait and are not counted as violations.
        if (out->stage != Stage::Ready || out->locked) return call.done(NV_ENC_ERR_INVALID_PARAM);
    }
    out->locked = true;
    // From now on teardown does not count this picture as unread.
    out->readOut = true;
    p->frameIdx = out->picture.frameIdx;
    p->hwEncodeStatus = 0;
    p->numSlices = 1;
    p->bitstreamSizeInBytes = static_cast<uint32_t>(out->data.size());
    p->outputTimeStamp = out->picture.timestamp;
    p->outputDuration = 0;
    // Points into the buffer's own storage. It stays valid while the lock is held, because
    // simEncodePicture refuses a locked bitstream buffer; destroying the buffer ends it.
    p->bitstreamBufferPtr = out->data.data();
    p->pictureType = static_cast<NV_ENC_PIC_TYPE>(out->picture.pictureType);
    p->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    p->frameAvgQP = static_cast<uint32_t>(out->avgQp);
    p->ltrFrameIdx = out->ltrIdx;
    p->ltrFrame = out->picture.longTermMark ? 1 : 0;
    // A granted lock keeps its record, as answered.
    RecordOnReturn<HwSimNvencLockRecord, NV_ENC_LOCK_BITSTREAM> record(s.locks, call, p);
    return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI simUnlockBitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
    NV_BEGIN("nvEncUnlockBitstream");
    call.rec().handle = buffer;
    NV_SESSION(false);
    Output* out = findOutput(session, buffer);
    if (!out) return call.misuse(NV_ENC_ERR_INVALID_PARAM, "unknown, stale or foreign bitstream buffer");
    if (!out->locked) return call.misuse(NV_ENC_ERR_INVALID_CALL, "unlock of a bitstream buffer that is not locked");
    // The content and the Ready stage remain, so the same picture can be locked and read again
    // until the buffer is reused.
    out->locked = false;
    return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI simRegisterAsyncEvent(void* encoder, NV_ENC_EVENT_PARAMS* p) {
    NV_BEGIN("nvEncRegisterAsyncEvent");
    RecordOnReturn<HwSimNvencEventRecord, NV_ENC_EVENT_PARAMS> record(s.eventCalls, call, p);
    NV_SESSION(false);
    if (!p) return call.misuse(NV_ENC_ERR_INVALID_PTR, "null pointer");
    call.rec().handle = p->completionEvent;
    NV_VERSION(p, NV_ENC_EVENT_PARAMS_VER);
    // Read as it is now, not as it was at initialisation, so a test can change the driver's
    // support between the two.
    if (!underState(s, [&] { return s.asyncSupported; }))
        return call.misuse(NV_ENC_ERR_UNSUPPORTED_PARAM, "event registration is not supported by this driver");
    if (!p->completionEvent) return call.misuse(NV_ENC_ERR_INVALID_EVENT, "null event");
    // insert also reports whether the event was new, so the test and the registration are one
    // step.
    if (!session.events.insert(p->completionEvent).second)
        return call.misuse(NV_ENC_ERR_INVALID_PARAM, "event registered twice");
    return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI simUnregisterAsyncEvent(void* encoder, NV_ENC_EVENT_PARAMS* p) {
    NV_BEGIN("nvEncUnregisterAsyncEvent");
    RecordOnReturn<HwSimNvencEventRecord, NV_ENC_EVENT_PARAMS> record(s.eventCalls, call, p);
    // Set before the first possible refusal after it, so failed unregistrations are recorded as
    // such too.
    record.record().unregister = 1;
    NV_SESSION(false);
    if (!p) return call.misuse(NV_ENC_ERR_INVALID_PTR, "null pointer");
    call.rec().handle = p->completionEvent;
    NV_VERSION(p, NV_ENC_EVENT_PARAMS_VER);
    if (!session.events.erase(p->completionEvent))
        return call.misuse(NV_ENC_ERR_EVENT_NOT_REGISTERD, "event not registered");
    // A flush still waiting to signal this event forgets it, because the client may close the
    // event after this call.
    session.flushEvents.erase(std::remove(session.flushEvents.begin(), session.flushEvents.end(), p->completionEvent),
                              session.flushEvents.end());
    return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI simInvalidateRefFrames(void* encoder, uint64_t timestamp) {
    NV_BEGIN("nvEncInvalidateRefFrames");
    call.rec().value = timestamp;
    HwSimNvencInvalidateRecord rec{};
    rec.encoder = encoder;
    rec.timestamp = timestamp;
    rec.thread = call.rec().thread;
    // Stale handles and unknown timestamps are recorded as well.
    KeptRecord<HwSimNvencInvalidateRecord> kept(s.invalidations, call, rec);
    LockedSession locked(s, encoder);
    if (!locked) return kept.answer(NV_ENC_ERR_INVALID_ENCODERDEVICE, "null or stale encoder handle");
    Session& session = *locked;
    if (!session.initialised) return kept.answer(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialised");
    // A timestamp the session was never given is refused with an error but without a violation.
    if (!session.timestamps.count(timestamp)) return kept.answer(NV_ENC_ERR_INVALID_PARAM, nullptr);
    std::vector<size_t> changed;
    // The model answers with the tags of the pictures it has newly marked, including those derived
    // from the named one. A timestamp it no longer remembers changes nothing and still succeeds.
    session.references.invalidate(timestamp, &changed);
    if (!changed.empty())
        underState(s, [&] {
            // The tags are indices into the shared reference log, whose older records may be gone.
            for (size_t index : changed)
                if (s.referenceRecords.holds(index)) s.referenceRecords[index].invalid = 1;
        });
    return kept.answer(NV_ENC_SUCCESS, nullptr);
}

NVENCSTATUS NVENCAPI simDestroyEncoder(void* encoder) {
    NV_BEGIN("nvEncDestroyEncoder");
    NV_SESSION(false);
    checkFlushedBeforeTeardown(s, session, "nvEncDestroyEncoder");
    int freed = static_cast<int>(session.events.size() + session.inputs.size() + session.outputs.size());
    bool lockedLeft = false;
    for (const auto& in : session.inputs) lockedLeft = lockedLeft || in.second.locked;
    for (const auto& out : session.outputs) lockedLeft = lockedLeft || out.second.locked;
    // The session and its buffers leave the tables in one step, so a lookup finds either all of
    // them or none.
    underState(s, [&] {
        for (const auto& in : session.inputs) s.bufferOwners.erase(in.first);
        for (const auto& out : session.outputs) s.bufferOwners.erase(out.first);
        s.freedWithEncoder += freed;
        s.sessions.erase(encoder);
    });
    session.inputs.clear();
    session.outputs.clear();
    // Threads that found the session earlier test this flag once they get its mutex. It is set
    // before the notification, so a waiting bitstream lock sees it on waking.
    session.destroyed = true;
    session.changed.notify_all();
    if (lockedLeft) return call.misuse(NV_ENC_SUCCESS, "encoder destroyed with buffers still locked");
    return call.done(NV_ENC_SUCCESS);
}

// Entries of the list this library has no use for.
NVENCSTATUS NVENCAPI simGetEncodeGUIDCount(void* encoder, uint32_t* count) {
    NV_BEGIN("nvEncGetEncodeGUIDCount");
    NV_SESSION(false);
    if (!count) return call.misuse(NV_ENC_ERR_INVALID_PTR, "null pointer");
    *count = 2;
    return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI simGetEncodeGUIDs(void* encoder, GUID* guids, uint32_t size, uint32_t* count) {
    NV_BEGIN("nvEncGetEncodeGUIDs");
    NV_SESSION(false);
    if (!guids || !count) return call.misuse(NV_ENC_ERR_INVALID_PTR, "null pointer");
    // The same order as codecIndex.
    const GUID all[] = {NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID};
    // A short array gets as many GUIDs as it has room for, and count tells how many were written,
    // not how many exist.
    uint32_t n = std::min<uint32_t>(size, 2);
    for (uint32_t i = 0; i < n; ++i) guids[i] = all[i];
    *count = n;
    return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI simGetEncodePresetCount(void* encoder, GUID codec, uint32_t* count) {
    NV_BEGIN("nvEncGetEncodePresetCount");
    NV_SESSION(false);
    if (!count) return call.misuse(NV_ENC_ERR_INVALID_PTR, "null pointer");
    // An unknown codec is a plain error answer here, not a violation.
    if (codecIndex(codec) < 0) return call.done(NV_ENC_ERR_INVALID_PARAM);
    *count = sizeof(kPresets) / sizeof(kPresets[0]);
    return call.done(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI simGetEncodePresetGUIDs(void* encoder, GUID codec, GUID* guids, uint32_t size, uint32_t* count) {
    NV_BEGIN("nvEncGetEncodePresetGUIDs");
    NV_SESSION(false);
    if (!guids || !count) return call.misuse(NV_ENC_ERR_INVALID_PTR, "null pointer");
    if (codecIndex(codec) < 0) return call.done(NV_ENC_ERR_INVALID_PARAM);
    // Cut to the client's array, in table order, with the written number in count.
    uint32_t n = std::min<uint32_t>(size, sizeof(kPresets) / sizeof(kPresets[0]));
    for (uint32_t i = 0; i < n; ++i) guids[i] = *kPresets[i];
    *count = n;
    return call.done(NV_ENC_SUCCESS);
}

const char* NVENCAPI simGetLastErrorString(void*) {
    // Each thread has its own copy, so the returned text stays valid until the same thread asks
    // again. It is the latest violation of the whole process; the encoder argument is not used.
    static thread_local char text[256];
    State& s = state();
    underState(s, [&] { std::snprintf(text, sizeof(text), "%s", s.violations.last.c_str()); });
    return text;
}

// The entry name is a template argument, so one body serves every entry that is not simulated.
// Such calls are still logged and counted, and a planned failure replaces the usual status.
template <const char* Name>
NVENCSTATUS unimplemented(State& s) {
    Call call(s, Name);
    NVENCSTATUS injectedStatus;
    if (call.injected(&injectedStatus)) return call.done(injectedStatus);
    return call.done(NV_ENC_ERR_UNIMPLEMENTED);
}

// The name is a namespace-level constexpr array because a string literal cannot be a template
// argument.
#define UNIMPLEMENTED(fn, entry, ...)                  \
    constexpr char kName_##fn[] = entry;               \
    NVENCSTATUS NVENCAPI fn(__VA_ARGS__) { return unimplemented<kName_##fn>(state()); }

UNIMPLEMENTED(simOpenEncodeSession, "nvEncOpenEncodeSession", void*, uint32_t, void**)
UNIMPLEMENTED(simGetEncodeProfileGUIDCount, "nvEncGetEncodeProfileGUIDCount", void*, GUID, uint32_t*)
UNIMPLEMENTED(simGetEncodeProfileGUIDs, "nvEncGetEncodeProfileGUIDs", void*, GUID, GUID*, uint32_t, uint32_t*)
UNIMPLEMENTED(simGetInputFormatCount, "nvEncGetInputFormatCount", void*, GUID, uint32_t*)
UNIMPLEMENTED(simGetInputFormats, "nvEncGetInputFormats", void*, GUID, NV_ENC_BUFFER_FORMAT*, uint32_t, uint32_t*)
UNIMPLEMENTED(simGetEncodeStats, "nvEncGetEncodeStats", void*, NV_ENC_STAT*)
UNIMPLEMENTED(simGetSequenceParams, "nvEncGetSequenceParams", void*, NV_ENC_SEQUENCE_PARAM_PAYLOAD*)
UNIMPLEMENTED(simMapInputResource, "nvEncMapInputResource", void*, NV_ENC_MAP_INPUT_RESOURCE*)
UNIMPLEMENTED(simUnmapInputResource, "nvEncUnmapInputResource", void*, NV_ENC_INPUT_PTR)
UNIMPLEMENTED(simRegisterResource, "nvEncRegisterResource", void*, NV_ENC_REGISTER_RESOURCE*)
UNIMPLEMENTED(simUnregisterResource, "nvEncUnregisterResource", void*, NV_ENC_REGISTERED_PTR)
UNIMPLEMENTED(simCreateMVBuffer, "nvEncCreateMVBuffer", void*, NV_ENC_CREATE_MV_BUFFER*)
UNIMPLEMENTED(simDestroyMVBuffer, "nvEncDestroyMVBuffer", void*, NV_ENC_OUTPUT_PTR)
UNIMPLEMENTED(simRunMotionEstimationOnly, "nvEncRunMotionEstimationOnly", void*, NV_ENC_MEONLY_PARAMS*)
UNIMPLEMENTED(simSetIOCudaStreams, "nvEncSetIOCudaStreams", void*, NV_ENC_CUSTREAM_PTR, NV_ENC_CUSTREAM_PTR)

struct ListEntry {
    // Pairs an entry's published name with a small function that sets or clears its field, so the
    // list can be filled in a loop although its members have different types.
    const char* name;
    void (*set)(NV_ENCODE_API_FUNCTION_LIST* list, bool on);
};

// The name is the field's own spelling, turned into a string; hwsim_nvenc_null_entry has to be
// given exactly this.
#define LIST_ENTRY(field, fn) \
    {#field, [](NV_ENCODE_API_FUNCTION_LIST* l, bool on) { l->field = on ? fn : nullptr; }}

const ListEntry kListEntries[] = {
    LIST_ENTRY(nvEncOpenEncodeSession, simOpenEncodeSession),
    LIST_ENTRY(nvEncGetEncodeGUIDCount, simGetEncodeGUIDCount),
    LIST_ENTRY(nvEncGetEncodeProfileGUIDCount, simGetEncodeProfileGUIDCount),
    LIST_ENTRY(nvEncGetEncodeProfileGUIDs, simGetEncodeProfileGUIDs),
    LIST_ENTRY(nvEncGetEncodeGUIDs, simGetEncodeGUIDs),
    LIST_ENTRY(nvEncGetInputFormatCount, simGetInputFormatCount),
    LIST_ENTRY(nvEncGetInputFormats, simGetInputFormats),
    LIST_ENTRY(nvEncGetEncodeCaps, simGetEncodeCaps),
    LIST_ENTRY(nvEncGetEncodePresetCount, simGetEncodePresetCount),
    LIST_ENTRY(nvEncGetEncodePresetGUIDs, simGetEncodePresetGUIDs),
    LIST_ENTRY(nvEncGetEncodePresetConfig, simGetEncodePresetConfig),
    LIST_ENTRY(nvEncInitializeEncoder, simInitializeEncoder),
    LIST_ENTRY(nvEncCreateInputBuffer, simCreateInputBuffer),
    LIST_ENTRY(nvEncDestroyInputBuffer, simDestroyInputBuffer),
    LIST_ENTRY(nvEncCreateBitstreamBuffer, simCreateBitstreamBuffer),
    LIST_ENTRY(nvEncDestroyBitstreamBuffer, simDestroyBitstreamBuffer),
    LIST_ENTRY(nvEncEncodePicture, simEncodePicture),
    LIST_ENTRY(nvEncLockBitstream, simLockBitstream),
    LIST_ENTRY(nvEncUnlockBitstream, simUnlockBitstream),
    LIST_ENTRY(nvEncLockInputBuffer, simLockInputBuffer),
    LIST_ENTRY(nvEncUnlockInputBuffer, simUnlockInputBuffer),
    LIST_ENTRY(nvEncGetEncodeStats, simGetEncodeStats),
    LIST_ENTRY(nvEncGetSequenceParams, simGetSequenceParams),
    LIST_ENTRY(nvEncRegisterAsyncEvent, simRegisterAsyncEvent),
    LIST_ENTRY(nvEncUnregisterAsyncEvent, simUnregisterAsyncEvent),
    LIST_ENTRY(nvEncMapInputResource, simMapInputResource),
    LIST_ENTRY(nvEncUnmapInputResource, simUnmapInputResource),
    LIST_ENTRY(nvEncDestroyEncoder, simDestroyEncoder),
    LIST_ENTRY(nvEncInvalidateRefFrames, simInvalidateRefFrames),
    LIST_ENTRY(nvEncOpenEncodeSessionEx, simOpenEncodeSessionEx),
    LIST_ENTRY(nvEncRegisterResource, simRegisterResource),
    LIST_ENTRY(nvEncUnregisterResource, simUnregisterResource),
    LIST_ENTRY(nvEncReconfigureEncoder, simReconfigureEncoder),
    LIST_ENTRY(nvEncCreateMVBuffer, simCreateMVBuffer),
    LIST_ENTRY(nvEncDestroyMVBuffer, simDestroyMVBuffer),
    LIST_ENTRY(nvEncRunMotionEstimationOnly, simRunMotionEstimationOnly),
    LIST_ENTRY(nvEncGetLastErrorString, simGetLastErrorString),
    LIST_ENTRY(nvEncSetIOCudaStreams, simSetIOCudaStreams),
};

}  // namespace

// ---------------------------------------------------------------------------
// The library's export
// ---------------------------------------------------------------------------

HWSIM_EXPORT NVENCSTATUS NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    void* encoder = nullptr;
    NV_BEGIN("NvEncodeAPICreateInstance");
    call.rec().handle = list;
    if (!list) return call.misuse(NV_ENC_ERR_INVALID_PTR, "null function list");
    call.rec().value = list->version;
    if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER)
        return call.misuse(NV_ENC_ERR_INVALID_VERSION, "wrong function list version");
    // Copied, so the client's list is written without the short lock.
    const std::set<std::string> nullEntries = underState(s, [&] { return s.nullEntries; });
    // An entry a test has switched off is written as null, not left as it was. Fields without a
    // row in the table are not touched.
    for (const ListEntry& e : kListEntries) e.set(list, nullEntries.count(e.name) == 0);
    return call.done(NV_ENC_SUCCESS);
}

// ---------------------------------------------------------------------------
// Control
// ---------------------------------------------------------------------------

HWSIM_EXPORT void hwsim_nvenc_reset(void) {
    State& s = state();
    std::map<void*, SessionRef> sessions;
    // Tables, configuration and logs change together in one step, so another thread sees the state
    // either before or after the reset.
    underState(s, [&] {
        // The sessions are taken out rather than cleared here: marking them needs their mutexes,
        // which must not be taken under the short lock, and freeing them may close a real encoder.
        sessions.swap(s.sessions);
        s.bufferOwners.clear();
        s.heldCompletions.clear();
        s.submissions = 0;
        s.freedWithEncoder = 0;
        s.resetConfig();
        s.failures.resetCounts();
        s.nullLocks.resetCounts();
        s.nullEntries.clear();
        s.capsFailures.clear();
        s.log.clear();
        s.callCounts.clear();
        s.opens.clear();
        s.capsQueries.clear();
        s.presets.clear();
        s.inits.clear();
        s.reconfigures.clear();
        s.buffers.clear();
        s.pictures.clear();
        s.locks.clear();
        s.invalidations.clear();
        s.lockInputs.clear();
        s.eventCalls.clear();
        s.referenceRecords.clear();
        s.flushes.clear();
        s.violations.clear();
        s.planned = false;
        // Calls still running noted the old epoch and drop their record when they finish, so the
        // fresh logs hold nothing from before.
        ++s.epoch;
    });
    // Every handle is stale now; a lock still waiting on one of these
    // sessions wakes and answers so. Each goes with its last reference.
    for (auto& entry : sessions) {
        Session& session = *entry.second;
        std::lock_guard<std::mutex> lock(session.mutex);
        session.destroyed = true;
        session.changed.notify_all();
    }
}

HWSIM_EXPORT void hwsim_nvenc_set_mode(int mode) {
    State& s = state();
    // Anything but the real mode counts as synthetic. A real encoder is opened at initialisation
    // or reconfiguration, so the mode has to be chosen before those calls.
    underState(s, [&] { s.mode = mode == kHwSimNvencReal ? kHwSimNvencReal : kHwSimNvencSynthetic; });
}

HWSIM_EXPORT void hwsim_nvenc_set_synthetic_options(const HwSimNvencSyntheticOptions* options) {
    State& s = state();
    // A null pointer brings back the defaults. The options are read as each picture is submitted,
    // so later pictures use the new ones.
    underState(s, [&] { s.synthetic = options ? *options : HwSimNvencSyntheticOptions{}; });
}

HWSIM_EXPORT void hwsim_nvenc_set_caps(const GUID* codec, int caps, int value) {
    if (caps < 0 || caps >= NV_ENC_CAPS_EXPOSED_COUNT) return;
    State& s = state();
    underState(s, [&] {
        // A null codec sets the value for both codecs; an unknown GUID matches neither and changes
        // nothing.
        for (int c = 0; c < 2; ++c)
            if (!codec || codecIndex(*codec) == c) s.caps[c].values[caps] = value;
    });
}

HWSIM_EXPORT void hwsim_nvenc_set_input_pitch(int fixedPitch, int alignment) {
    State& s = state();
    underState(s, [&] {
        // Zero or less turns the fixed pitch off, and a bad alignment becomes 64. Buffers that
        // already exist keep their pitch.
        s.fixedPitch = std::max(0, fixedPitch);
        s.pitchAlignment = alignment > 0 ? alignment : 64;
    });
}

HWSIM_EXPORT void hwsim_nvenc_set_average_qp(int qp) {
    State& s = state();
    underState(s, [&] { s.averageQp = qp; });
}

HWSIM_EXPORT void hwsim_nvenc_set_picture_answer(int submission, int pictureType, int avgQp, int ltrFrameIdx) {
    State& s = state();
    underState(s, [&] {
        Answer& a = s.answers[submission];
        a.pictureType = pictureType;
        a.avgQp = avgQp;
        a.ltr = ltrFrameIdx;
    });
}

HWSIM_EXPORT int hwsim_nvenc_preset_config(const GUID* codec, const GUID* preset, NV_ENC_CONFIG* out) {
    if (!codec || !preset || !out) return -1;
    // The same function answers the client's preset query, so a test can compare the two field by
    // field.
    return fillPreset(*codec, *preset, out) ? 0 : -1;
}

HWSIM_EXPORT uint32_t hwsim_nvenc_checksum(const uint8_t* luma, uint32_t lumaPitch, const uint8_t* chroma,
                                           uint32_t chromaPitch, uint32_t width, uint32_t height) {
    // The very checksum that picture records and synthetic slices carry, so a test can compute the
    // expected value from its own picture.
    return nvsim::pictureChecksum(luma, lumaPitch, chroma, chromaPitch, width, height);
}

HWSIM_EXPORT void hwsim_nvenc_fail_call(const char* entry, int nth, int status) {
    if (!entry || nth < 0) return;
    State& s = state();
    underState(s, [&] {
        s.failures.add(entry, nth, status);
        // Set after the rule is in place: calls look at this flag without the lock and go to the
        // plan only when it is set.
        s.planned = true;
    });
}

HWSIM_EXPORT void hwsim_nvenc_lock_null(const char* entry, int nth) {
    if (!entry || nth < 0) return;
    State& s = state();
    underState(s, [&] {
        s.nullLocks.add(entry, nth, 0);
        // Shares the flag with the failure plan; without it the two lock entries would not ask for
        // a null-lock rule.
        s.planned = true;
    });
}

HWSIM_EXPORT void hwsim_nvenc_null_entry(const char* entry) {
    if (!entry) return;
    State& s = state();
    // Takes effect the next time a client has its function list filled; lists already handed out
    // do not change.
    underState(s, [&] { s.nullEntries.insert(entry); });
}

HWSIM_EXPORT void hwsim_nvenc_fail_caps(const GUID* codec, int caps, int status) {
    // A null codec becomes key -1, which simGetEncodeCaps tries after the codec's own key. An
    // unknown GUID is refused, or it would end up under that same key and hit both codecs.
    int c = codec ? codecIndex(*codec) : -1;
    if (codec && c < 0) return;
    State& s = state();
    underState(s, [&] { s.capsFailures[std::make_pair(c, caps)] = status; });
}

HWSIM_EXPORT void hwsim_nvenc_clear_failures(void) {
    State& s = state();
    underState(s, [&] {
        s.capsFailures.clear();
        s.failures.clear();
        s.nullLocks.clear();
        // Cleared together with both plans, so later calls go back to skipping the check.
        s.planned = false;
        s.nullEntries.clear();
    });
}

HWSIM_EXPORT void hwsim_nvenc_set_async_support(int supported) {
    State& s = state();
    underState(s, [&] {
        // The flag and the cap of both codecs move together, so what a client reads agrees with
        // what initialisation accepts.
        s.asyncSupported = supported != 0;
        for (Caps& c : s.caps) c.values[NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT] = supported != 0 ? 1 : 0;
    });
}

HWSIM_EXPORT void hwsim_nvenc_hold_completions(int hold) {
    State& s = state();
    // Read when a picture is submitted. Turning it off does not release pictures that are already
    // pending; the release functions do that.
    underState(s, [&] { s.holdCompletions = hold != 0; });
}

namespace {

// Releases one held picture: its event is signalled (only an event its
// session still has registered: once unregistered, the descriptor may already
// be closed or reused) and a lock waiting for it returns. A submission is
// released once: its entry leaves the table whatever the outcome, since a
// picture that is no longer pending never becomes so again.
bool releaseHeld(State& s, int submission) {
    HeldCompletion held;
    SessionRef ref;
    // First step, under the short lock: take the entry out and get a reference to its session. The
    // picture itself is touched in a second step under the session's mutex, as the lock order
    // demands.
    underState(s, [&] {
        auto it = s.heldCompletions.find(submission);
        if (it == s.heldCompletions.end()) return;
        held = it->second;
        s.heldCompletions.erase(it);
        auto session = s.sessions.find(held.encoder);
        if (session != s.sessions.end()) ref = session->second;
    });
    if (!ref) return false;
    std::unique_lock<std::mutex> lock = lockBriefly(ref->mutex);
    Session& session = *ref;
    Output* out = session.destroyed ? nullptr : findOutput(session, held.output);
    // The buffer may be gone, or in use for another picture, so the stage and the submission
    // number must both still match.
    if (!out || out->stage != Stage::Pending || out->submission != submission) return false;
    out->stage = Stage::Ready;
    if (session.events.count(out->event)) signalEvent(out->event);
    // Runs after the picture's own event, so a flush event follows the last picture it was waiting
    // for.
    settleFlushes(session);
    session.changed.notify_all();
    return true;
}

}  // namespace

HWSIM_EXPORT int hwsim_nvenc_release_picture(int submission) {
    return releaseHeld(state(), submission) ? 0 : -1;
}

HWSIM_EXPORT int hwsim_nvenc_release_all(void) {
    State& s = state();
    // In submission order (the table's order).
    std::vector<int> held;
    // Only the numbers are copied, because releaseHeld takes the short lock itself and changes the
    // table.
    underState(s, [&] {
        for (const auto& entry : s.heldCompletions) held.push_back(entry.first);
    });
    int n = 0;
    // Counts pictures actually released; entries whose buffer or session is gone are dropped
    // without being counted.
    for (int submission : held) n += releaseHeld(s, submission) ? 1 : 0;
    return n;
}

HWSIM_EXPORT int hwsim_nvenc_call_count(const char* entry) {
    State& s = state();
    return underState(s, [&] {
        // Without a name the size of the call log is answered; an entry that was not called since
        // the reset answers 0.
        if (!entry) return static_cast<int>(s.log.size());
        auto count = s.callCounts.find(entry);
        return count == s.callCounts.end() ? 0 : count->second;
    });
}

// Defines a pair of exports for one list: its size, and a copy of one record. The copy is made
// under the short lock, so a record is not read while a call is changing it.
#define RECORD_ACCESS(countFn, recordFn, Type, member)                                      \
    HWSIM_EXPORT int countFn(void) {                                                        \
        State& s = state();                                                                 \
        return underState(s, [&] { return static_cast<int>(s.member.size()); });            \
    }                                                                                       \
    HWSIM_EXPORT int recordFn(int index, Type* out) {                                       \
        State& s = state();                                                                 \
        return underState(s, [&] { return sim::copyRecord(s.member, index, out); });        \
    }

RECORD_ACCESS(hwsim_nvenc_call_log_size, hwsim_nvenc_call, HwSimNvencCall, log)
RECORD_ACCESS(hwsim_nvenc_open_count, hwsim_nvenc_open_record, HwSimNvencOpenRecord, opens)
RECORD_ACCESS(hwsim_nvenc_caps_count, hwsim_nvenc_caps_record, HwSimNvencCapsRecord, capsQueries)
RECORD_ACCESS(hwsim_nvenc_preset_count, hwsim_nvenc_preset_record, HwSimNvencPresetRecord, presets)
RECORD_ACCESS(hwsim_nvenc_init_count, hwsim_nvenc_init_record, HwSimNvencInitRecord, inits)
RECORD_ACCESS(hwsim_nvenc_reconfigure_count, hwsim_nvenc_reconfigure_record, HwSimNvencInitRecord, reconfigures)
RECORD_ACCESS(hwsim_nvenc_buffer_count, hwsim_nvenc_buffer_record, HwSimNvencBufferRecord, buffers)
RECORD_ACCESS(hwsim_nvenc_picture_count, hwsim_nvenc_picture_record, HwSimNvencPictureRecord, pictures)
RECORD_ACCESS(hwsim_nvenc_lock_count, hwsim_nvenc_lock_record, HwSimNvencLockRecord, locks)
RECORD_ACCESS(hwsim_nvenc_invalidate_count, hwsim_nvenc_invalidate_record, HwSimNvencInvalidateRecord, invalidations)
RECORD_ACCESS(hwsim_nvenc_lock_input_count, hwsim_nvenc_lock_input_record, HwSimNvencLockInputRecord, lockInputs)
RECORD_ACCESS(hwsim_nvenc_event_count, hwsim_nvenc_event_record, HwSimNvencEventRecord, eventCalls)
RECORD_ACCESS(hwsim_nvenc_reference_count, hwsim_nvenc_reference_record, HwSimNvencReferenceRecord, referenceRecords)
RECORD_ACCESS(hwsim_nvenc_flush_count, hwsim_nvenc_flush_record, HwSimNvencFlushRecord, flushes)

HWSIM_EXPORT int hwsim_nvenc_input_view(void* inputBuffer, HwSimNvencInputView* out) {
    if (!out) return -1;
    State& s = state();
    // From buffer to encoder to session, in one step under the short lock. An unknown or destroyed
    // buffer ends here with no session.
    SessionRef ref = underState(s, [&]() -> SessionRef {
        auto owner = s.bufferOwners.find(inputBuffer);
        if (owner == s.bufferOwners.end()) return nullptr;
        auto session = s.sessions.find(owner->second);
        return session == s.sessions.end() ? nullptr : session->second;
    });
    if (!ref) return -1;
    std::lock_guard<std::mutex> lock(ref->mutex);
    // Looked up again under the session's mutex, since the buffer or the session may have gone
    // between the two locks.
    Input* in = ref->destroyed ? nullptr : findInput(*ref, inputBuffer);
    if (!in) return -1;
    // The pointers lead straight into the buffer's memory and remain usable only until the buffer
    // or its encoder is destroyed; no lock protects them after the return.
    out->luma = in->luma();
    out->chroma = in->chroma();
    out->pitch = in->pitch;
    out->width = in->width;
    out->height = in->height;
    out->guardsIntact = in->guardsIntact() ? 1 : 0;
    out->locked = in->locked ? 1 : 0;
    return 0;
}

HWSIM_EXPORT void hwsim_nvenc_live(HwSimNvencLive* out) {
    if (!out) return;
    State& s = state();
    std::memset(out, 0, sizeof(*out));
    std::vector<SessionRef> sessions;
    // References are collected first and the sessions locked one at a time afterwards, so the
    // totals are not one snapshot while other threads are at work.
    underState(s, [&] {
        for (const auto& e : s.sessions) sessions.push_back(e.second);
        out->freedWithEncoder = s.freedWithEncoder;
    });
    for (const SessionRef& ref : sessions) {
        std::lock_guard<std::mutex> lock(ref->mutex);
        const Session& session = *ref;
        // Destroyed after the references were collected; its buffers no longer count.
        if (session.destroyed) continue;
        ++out->sessions;
        if (session.initialised) ++out->initialisedSessions;
        out->registeredEvents += static_cast<int>(session.events.size());
        out->inputBuffers += static_cast<int>(session.inputs.size());
        for (const auto& e : session.inputs)
            if (e.second.locked) ++out->lockedInputs;
        out->bitstreamBuffers += static_cast<int>(session.outputs.size());
        for (const auto& e : session.outputs) {
            if (e.second.locked) ++out->lockedBitstreams;
            // Counts pictures waiting for the test's release, not those held for B-frames.
            if (e.second.stage == Stage::Pending) ++out->heldPictures;
        }
    }
}

HWSIM_EXPORT int hwsim_nvenc_violation_count(void) {
    State& s = state();
    return underState(s, [&] { return s.violations.count; });
}

HWSIM_EXPORT int hwsim_nvenc_last_violation(char* text, int size) {
    State& s = state();
    return underState(s, [&] { return sim::copyText(s.violations.last, text, size); });
}

HWSIM_EXPORT uint64_t hwsim_nvenc_thread_id(void) { return sim::threadId(); }

// Applies to all sessions at once, from the next check or picture on. While it is on, guard damage
// is not detected and picture checksums are 0.
HWSIM_EXPORT void hwsim_nvenc_set_fast_checks(int on) { g_fastChecks.store(on != 0); }
