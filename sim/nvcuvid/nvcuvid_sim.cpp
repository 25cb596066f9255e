// NVCUVID stand-in: handles, decoders, frame mapping, context locks, call
// record, failure injection and the control functions. The parsers live in
// nvcuvid_sim_parser.cpp (scripted) and nvcuvid_sim_real.cpp (libavcodec);
// the exported entry names are in nvcuvid_sim_exports.cpp.
//
// Locks, in the order they nest: Tables::mutex (the handle tables, shared
// for a lookup), a decoder's own mutex (its surfaces and mapped frames, held
// while a frame is rendered), Config::mutex (modes, scripts, capabilities,
// decode status overrides) or Pictures::mutex (the picture parameters
// handed out), Records::mutex (numbering of calls, failure plan,
// violations), a slot of the call record (one call's record). Counters are
// atomic. The process-wide ones are held only for a lookup, a table
// change or one record; a parser runs (libavcodec included) under none, and
// a decoder's work under its own mutex only, so that sessions on several
// threads run side by side as on a driver.
#include "nvcuvid/nvcuvid_sim.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <tuple>

#include "common/sim_call.h"
#include "common/sim_support.h"
#include "cuda/cuda_sim_control.h"
#include "nvcuvid/nvcuvid_sim_internal.h"

namespace nvsim {

namespace {

// Handles are opaque values that never point at memory: a fixed high prefix,
// an id that is never reused (so a stale handle is recognised) and a kind tag.
constexpr uint64_t kHandlePrefix = 0x00005C0000000000ull;
constexpr uint64_t kHandlePrefixMask = 0xFFFFFF0000000000ull;
enum Kind : uint64_t { kParser = 1, kDecoder = 2, kLock = 3 };
constexpr uint64_t kMaxId = (1ull << 36) - 1;

void* makeHandle(uint64_t id, Kind kind) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(kHandlePrefix | (id << 4) | kind));
}

// Addresses of frames mapped without the CUDA stand-in: opaque as well.
constexpr unsigned long long kOwnAddressBase = 0x00007D0000000000ull;

constexpr unsigned kMaxDecodeSurfaces = 32;
constexpr unsigned kMaxOutputSurfaces = 64;
// Largest output (target) size; larger ones are refused rather than rendered.
constexpr unsigned kMaxTargetSize = 16384;
// Largest packet payload taken; more is a size gone wrong (a negative size
// widened, for one).
constexpr unsigned long kMaxPayload = 1ul << 30;
// Calls kept in the record; long runs keep only the most recent ones.
constexpr size_t kCallLogCapacity = HWSIM_NVCUVID_CALL_LOG_CAPACITY;

// The CUDA stand-in's region registry and current-context query while the
// process has it loaded (null otherwise). It tells this library when it
// comes and goes (hwsim_nvcuvid_attach_cuda, hwsim_nvcuvid_detach_cuda), so
// the calls of every frame reach it without a lookup; this library takes no
// reference of its own on it, so the product's loading and freeing of the
// driver stays observable.
std::atomic<const HwSimCudaHooks*> g_cuda{nullptr};

const HwSimCudaHooks* cuda() { return g_cuda.load(std::memory_order_acquire); }

struct Parser {
    std::unique_ptr<SimParser> impl;
    std::atomic<bool> busy{false};   // a parse is running it
};

struct Lock {
    CUcontext context = nullptr;
    int held = 0;
};

struct Surface {
    ContentPtr content;
    int ordinal = 0;          // decode that filled it; 0: never decoded
    bool statusSet = false;   // status overridden for that decode
    int status = cuvidDecodeStatus_Invalid;
    int mapped = 0;
};

struct Mapping {
    std::vector<unsigned char> memory;
    bool registered = false;
    HwSimNvcuvidFrame frame{};
    ContentPtr content;   // fast path: what the memory was rendered from
};

// The mapped pitch's rule (hwsim_nvcuvid_set_pitch), as a map found it.
struct PitchRule {
    unsigned alignment = 256;
    unsigned padding = 64;
    bool operator==(const PitchRule& o) const { return alignment == o.alignment && padding == o.padding; }
    uint64_t packed() const { return static_cast<uint64_t>(alignment) << 32 | padding; }
    static PitchRule unpacked(uint64_t v) {
        return PitchRule{static_cast<unsigned>(v >> 32), static_cast<unsigned>(v & 0xFFFFFFFFu)};
    }
};

// A rendered frame kept after its unmap on the fast path, with what it was
// rendered from, for the next map of the same picture.
struct SpareFrame {
    std::vector<unsigned char> memory;
    HwSimNvcuvidFrame frame{};
    ContentPtr content;
    PitchRule pitch;
};
constexpr size_t kMaxSpareFrames = 4;

// One decoder; every member below `mutex` is under it.
struct Decoder {
    std::mutex mutex;
    bool destroyed = false;      // taken out of the table while a call still held it
    CUVIDDECODECREATEINFO info{};
    unsigned codedWidth = 0;
    unsigned codedHeight = 0;
    unsigned targetWidth = 0;
    unsigned targetHeight = 0;
    unsigned maxWidth = 0;
    unsigned maxHeight = 0;
    unsigned surfaceCount = 0;
    CUVIDRECT16 displayArea{};   // part of the coded picture shown; all zero: all of it
    CUVIDRECT16 targetRect{};    // where it lands in the target; all zero: all of the target
    uint64_t lockId = 0;         // set at creation, never changed
    std::vector<Surface> surfaces;
    std::map<unsigned long long, Mapping> mappings;
    std::vector<SpareFrame> spares;   // fast path only, the most recent last
};
using DecoderPtr = std::shared_ptr<Decoder>;

struct Issued {
    CUVIDPICPARAMS params;
    ContentPtr content;
};

struct Record {
    HwSimNvcuvidCall call;
    std::vector<unsigned char> data;
};

using CapsKey = std::tuple<int, int, int>;

// The handle tables: `mutex` is held shared for a lookup, exclusively to
// change a table (or a context lock's count).
struct Tables {
    std::shared_mutex mutex;
    uint64_t generation = 0;   // changes at every reset
    uint64_t nextId = 1;
    std::map<uint64_t, std::shared_ptr<Parser>> parsers;
    std::map<uint64_t, DecoderPtr> decoders;
    std::map<uint64_t, Lock> locks;
};

// What the tests configure (under `mutex`), and the counters decoders share
// (atomic).
struct Config {
    std::mutex mutex;
    int mode = HWSIM_NVCUVID_MODE_REAL;
    std::deque<std::vector<HwSimNvcuvidEvent>> scripts;
    std::map<CapsKey, HwSimNvcuvidCaps> caps;
    std::map<int, int> statusOverrides;
    std::atomic<bool> anyStatusOverride{false};
    std::atomic<uint64_t> pitch{PitchRule().packed()};
    std::atomic<int> decodeOrdinal{0};
    std::atomic<int> mostMapped{0};
    std::atomic<unsigned long long> nextOwnAddress{kOwnAddressBase};

    Config() { setDefaultCaps(); }

    void setDefaultCaps() {
        caps.clear();
        const HwSimNvcuvidCaps h264{1, 1u << cudaVideoSurfaceFormat_NV12, 4096, 4096, 65536, 16, 16};
        caps[CapsKey(cudaVideoCodec_H264, cudaVideoChromaFormat_420, 0)] = h264;
        for (int depth = 0; depth <= 4; depth += 2) {
            HwSimNvcuvidCaps hevc{1, 0, 8192, 8192, 262144, 16, 16};
            hevc.outputFormatMask = depth == 0 ? (1u << cudaVideoSurfaceFormat_NV12)
                                               : (1u << cudaVideoSurfaceFormat_NV12) | (1u << cudaVideoSurfaceFormat_P016);
            caps[CapsKey(cudaVideoCodec_HEVC, cudaVideoChromaFormat_420, depth)] = hevc;
            hevc.outputFormatMask = depth == 0 ? (1u << cudaVideoSurfaceFormat_YUV444)
                                               : (1u << cudaVideoSurfaceFormat_YUV444_16Bit);
            caps[CapsKey(cudaVideoCodec_HEVC, cudaVideoChromaFormat_444, depth)] = hevc;
        }
    }
};

// The parts of a call record an entry fills: the common head, the record of
// its own argument (each entry has at most one) and the common tail. The
// others stay zero, so the ring keeps only these parts.
struct RecordPart {
    size_t offset = 0;
    size_t size = 0;
};
constexpr RecordPart kHead{0, offsetof(HwSimNvcuvidCall, parserParams)};
constexpr RecordPart kTail{offsetof(HwSimNvcuvidCall, data), sizeof(HwSimNvcuvidCall) - offsetof(HwSimNvcuvidCall, data)};
#define HWSIM_NVCUVID_PART(member) \
    RecordPart { offsetof(HwSimNvcuvidCall, member), sizeof(HwSimNvcuvidCall::member) }

// The entry points (for the call counts), with the record of their argument.
struct EntryInfo {
    const char* name;
    RecordPart argument;
};
constexpr EntryInfo kEntries[] = {
    {"cuvidCreateVideoParser", HWSIM_NVCUVID_PART(parserParams)},
    {"cuvidParseVideoData", HWSIM_NVCUVID_PART(packet)},
    {"cuvidDestroyVideoParser", {}},
    {"cuvidGetDecoderCaps", HWSIM_NVCUVID_PART(caps)},
    {"cuvidCreateDecoder", HWSIM_NVCUVID_PART(createInfo)},
    {"cuvidReconfigureDecoder", HWSIM_NVCUVID_PART(reconfigure)},
    {"cuvidDecodePicture", HWSIM_NVCUVID_PART(picParams)},
    {"cuvidGetDecodeStatus", HWSIM_NVCUVID_PART(status)},
    {"cuvidMapVideoFrame64", HWSIM_NVCUVID_PART(procParams)},
    {"cuvidUnmapVideoFrame64", {}},
    {"cuvidMapVideoFrame", HWSIM_NVCUVID_PART(procParams)},
    {"cuvidUnmapVideoFrame", {}},
    {"cuvidDestroyDecoder", {}},
    {"cuvidCtxLockCreate", {}},
    {"cuvidCtxLockDestroy", {}},
    {"cuvidCtxLock", {}},
    {"cuvidCtxUnlock", {}},
};
#undef HWSIM_NVCUVID_PART
constexpr size_t kEntryCount = sizeof kEntries / sizeof kEntries[0];

// An entry's place in kEntries; kEntryCount for a name not there.
size_t entryIndex(const char* entry) {
    for (size_t i = 0; i < kEntryCount; ++i)
        if (std::string_view(kEntries[i].name) == entry) return i;
    return kEntryCount;
}

void copyPart(const HwSimNvcuvidCall& from, HwSimNvcuvidCall& to, const RecordPart& part) {
    std::memcpy(reinterpret_cast<unsigned char*>(&to) + part.offset,
                reinterpret_cast<const unsigned char*>(&from) + part.offset, part.size);
}

// Copies what an entry fills of a call record into `to`.
void copyFilled(const HwSimNvcuvidCall& from, HwSimNvcuvidCall& to, size_t entry) {
    copyPart(from, to, kHead);
    if (entry < kEntryCount) copyPart(from, to, kEntries[entry].argument);
    copyPart(from, to, kTail);
}

// One place of the call record's ring, under its own mutex: a call copies
// its record in and its results later without the ring's lock.
struct Slot {
    std::mutex mutex;
    uint64_t generation = 0;
    uint64_t sequence = 0;
    bool used = false;
    size_t entry = 0;   // which parts of `record.call` hold the call (copyFilled)
    Record record;
};

// The call record (a ring of the most recent calls, in the order they
// began), the call counts, the failure plan and the violations. `mutex` is
// held to number a call and take its slot's lock, to read the record, for
// the failure plan while it has rules, and for the violations; a call's
// record is written under its slot's lock only.
struct Records {
    std::mutex mutex;
    uint64_t generation = 0;             // changes at every reset
    uint64_t begun = 0;                  // calls since reset, those no longer kept included
    std::unique_ptr<Slot[]> ring{new Slot[kCallLogCapacity]};   // call n in slot n % kCallLogCapacity
    std::atomic<uint64_t> counts[kEntryCount + 1] = {};          // calls of each entry since reset
    std::atomic<bool> anyRules{false};   // a failure rule was added since the plan was cleared
    std::vector<std::string> violations;
    sim::FailurePlan failures;

    uint64_t kept() const { return std::min<uint64_t>(begun, kCallLogCapacity); }
    uint64_t dropped() const { return begun - kept(); }
    Slot& slot(uint64_t n) { return ring[static_cast<size_t>(n % kCallLogCapacity)]; }
    // Under `mutex`: kept call `index` (0 the oldest), with the bytes it was
    // given (valid until the slot is used again).
    void read(uint64_t index, HwSimNvcuvidCall* out) {
        Slot& sl = slot(dropped() + index);
        std::lock_guard<std::mutex> lock(sl.mutex);
        std::memset(out, 0, sizeof *out);
        copyFilled(sl.record.call, *out, sl.entry);
        out->data = sl.record.data.empty() ? nullptr : sl.record.data.data();
    }
    void clear() {
        ++generation;
        begun = 0;
        for (size_t i = 0; i < kCallLogCapacity; ++i) {
            std::lock_guard<std::mutex> lock(ring[i].mutex);
            ring[i].used = false;
            ring[i].record.data.clear();
            ring[i].record.data.shrink_to_fit();
        }
        for (auto& c : counts) c = 0;
        violations.clear();
        failures.resetCounts();
        anyRules = false;
    }
};

// The picture parameters decode callbacks in progress handed out, by token.
struct Pictures {
    std::mutex mutex;
    std::map<uint64_t, Issued> issued;
    uint64_t nextToken = 1;
};

struct State {
    Tables tables;
    Config config;
    Pictures pictures;
    Records records;
};

State& state() {
    static State* s = new State();   // never destroyed: parsers may outlive static destruction order
    return *s;
}

void addViolationText(State& s, const std::string& text) {
    std::lock_guard<std::mutex> lock(s.records.mutex);
    s.records.violations.push_back(text);
}

// ---- call record

// The fields a call fills after it began: copied into its record when it ends.
void copyOutputs(const HwSimNvcuvidCall& from, HwSimNvcuvidCall& to) {
    to.result = from.result;
    to.injected = from.injected;
    to.handle = from.handle;
    to.address = from.address;
    to.pitch = from.pitch;
    to.caps = from.caps;
    to.status = from.status;
}

// One entry call. The arguments go into a record of its own; injected(),
// which every entry calls first, counts the call, checks the failure plan
// and enters the record in the ring (so the ring keeps calls in the order
// they began, a parse before the calls of its callbacks); finish() and
// misuse() add the result and what the call handed out.
class Call {
public:
    Call(State& s, const char* entry) : m_records(s.records), m_entry(entry), m_entryIndex(entryIndex(entry)) {
        sim::beginRecord(m_rec.call, entry);
        if (const HwSimCudaHooks* hooks = cuda()) m_rec.call.current = hooks->currentContext();
    }
    HwSimNvcuvidCall& rec() { return m_rec.call; }
    // Keeps a copy of the bytes the call was given (nothing when null or empty).
    void keepData(const unsigned char* bytes, size_t size) {
        if (!bytes || !size) return;
        m_rec.data.assign(bytes, bytes + size);
        m_rec.call.dataSize = static_cast<unsigned int>(size);
    }
    // True (with the result recorded) when an injected failure fires.
    bool injected(CUresult* result) {
        int r = 0;
        bool fired = false;
        Records& records = m_records;
        std::unique_lock<std::mutex> lock(records.mutex);
        records.counts[m_entryIndex].fetch_add(1, std::memory_order_relaxed);
        if (records.anyRules.load(std::memory_order_relaxed)) fired = records.failures.check(m_entry, &r);
        if (fired) {
            m_rec.call.injected = 1;
            m_rec.call.result = r;
            *result = static_cast<CUresult>(r);
        }
        m_generation = records.generation;
        m_sequence = records.begun++;
        Slot& slot = records.slot(m_sequence);
        std::lock_guard<std::mutex> slotLock(slot.mutex);
        lock.unlock();   // readers wait on the slot until the record is in
        slot.generation = m_generation;
        slot.sequence = m_sequence;
        slot.used = true;
        slot.entry = m_entryIndex;
        copyFilled(m_rec.call, slot.record.call, m_entryIndex);
        slot.record.data.swap(m_rec.data);   // the slot's old bytes are freed with this call
        m_entered = true;
        return fired;
    }
    CUresult finish(CUresult result) {
        m_rec.call.result = result;
        update();
        return result;
    }
    // Misuse: keeps the violation text and answers the result.
    CUresult misuse(CUresult result, const std::string& text) {
        std::string violation = entry() + ": " + text;
        {
            std::lock_guard<std::mutex> lock(m_records.mutex);
            m_records.violations.push_back(std::move(violation));
        }
        m_rec.call.result = result;
        update();
        return result;
    }
    std::string entry() const { return m_entry; }

private:
    // The call's record, while still kept, gets the outputs.
    void update() {
        if (!m_entered) return;
        Slot& slot = m_records.slot(m_sequence);
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.used && slot.generation == m_generation && slot.sequence == m_sequence) {
            copyOutputs(m_rec.call, slot.record.call);
        }
    }

    Records& m_records;
    Record m_rec;
    uint64_t m_sequence = 0;   // the call's number since reset, dropped calls included
    uint64_t m_generation = 0;
    bool m_entered = false;
    const char* m_entry;
    size_t m_entryIndex;
};

// Resolves a handle of one kind, under Tables::mutex; on failure records the
// misuse and answers the result to return.
template <class T>
CUresult lookup(Call& call, const Tables& t, std::map<uint64_t, T>& objects, void* handle, Kind kind,
                const char* what, uint64_t* id, T** object) {
    const uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    if (!handle) return call.misuse(CUDA_ERROR_INVALID_HANDLE, std::string("null ") + what + " handle");
    if ((value & kHandlePrefixMask) != kHandlePrefix || (value & 0xF) != kind) {
        return call.misuse(CUDA_ERROR_INVALID_HANDLE, std::string("not a ") + what + " handle");
    }
    const uint64_t n = (value & ~kHandlePrefixMask) >> 4;
    auto it = objects.find(n);
    if (it == objects.end()) {
        return call.misuse(CUDA_ERROR_INVALID_HANDLE,
                           std::string(n < t.nextId ? "stale " : "unknown ") + what + " handle");
    }
    *id = n;
    *object = &it->second;
    return CUDA_SUCCESS;
}

uint64_t newId(Tables& t) { return t.nextId++ & kMaxId; }

// A decoder of a call, held and locked for the call's work.
struct HeldDecoder {
    DecoderPtr decoder;
    std::unique_lock<std::mutex> lock;
    Decoder* operator->() const { return decoder.get(); }
};

// Resolves a decoder handle and locks the decoder (Tables::mutex only for the
// lookup); on failure records the misuse and answers the result to return.
CUresult holdDecoder(Call& call, State& s, void* handle, HeldDecoder* out, uint64_t* id = nullptr) {
    DecoderPtr d;
    uint64_t n = 0;
    {
        std::shared_lock<std::shared_mutex> lock(s.tables.mutex);
        DecoderPtr* found = nullptr;
        const CUresult r = lookup(call, s.tables, s.tables.decoders, handle, kDecoder, "decoder", &n, &found);
        if (r != CUDA_SUCCESS) return r;
        d = *found;
    }
    std::unique_lock<std::mutex> lock(d->mutex);
    // Destroyed by another thread between the lookup and here: stale now.
    if (d->destroyed) return call.misuse(CUDA_ERROR_INVALID_HANDLE, "stale decoder handle");
    if (id) *id = n;
    out->decoder = std::move(d);
    out->lock = std::move(lock);
    return CUDA_SUCCESS;
}

// ---- frames

unsigned roundUp(unsigned value, unsigned alignment) {
    return alignment ? (value + alignment - 1) / alignment * alignment : value;
}

bool sixteenBit(int format) {
    return format == cudaVideoSurfaceFormat_P016 || format == cudaVideoSurfaceFormat_YUV444_16Bit;
}
bool planar444(int format) {
    return format == cudaVideoSurfaceFormat_YUV444 || format == cudaVideoSurfaceFormat_YUV444_16Bit;
}

// Writes one sample of the content's depth in the output's sample size.
inline void putSample(unsigned char* p, unsigned value, int depth, bool wide) {
    if (wide) {
        const unsigned v = depth >= 16 ? value : value << (16 - depth);
        p[0] = static_cast<unsigned char>(v & 0xFF);
        p[1] = static_cast<unsigned char>(v >> 8);
    } else {
        p[0] = static_cast<unsigned char>(depth > 8 ? value >> (depth - 8) : value << (8 - depth));
    }
}

bool isNullRect(const CUVIDRECT16& r) { return !r.left && !r.top && !r.right && !r.bottom; }

// A rectangle with unsigned edges; right and bottom exclusive.
struct Area {
    unsigned left = 0, top = 0, right = 0, bottom = 0;
    unsigned width() const { return right - left; }
    unsigned height() const { return bottom - top; }
};

// The rectangle r (all of width x height when null), clipped to width x height.
Area areaOf(const CUVIDRECT16& r, unsigned width, unsigned height) {
    Area a{0, 0, width, height};
    if (isNullRect(r)) return a;
    a.left = std::min(static_cast<unsigned>(std::max<int>(r.left, 0)), width);
    a.top = std::min(static_cast<unsigned>(std::max<int>(r.top, 0)), height);
    a.right = std::max(a.left, std::min(static_cast<unsigned>(std::max<int>(r.right, 0)), width));
    a.bottom = std::max(a.top, std::min(static_cast<unsigned>(std::max<int>(r.bottom, 0)), height));
    return a;
}

// The same rectangle on a chroma plane subsampled by 2 in x and/or y.
Area chromaArea(const Area& a, bool halfX, bool halfY) {
    Area c = a;
    if (halfX) c.left = a.left / 2, c.right = (a.right + 1) / 2;
    if (halfY) c.top = a.top / 2, c.bottom = (a.bottom + 1) / 2;
    return c;
}

// A valid non-null rectangle lies inside width x height and is not empty.
bool rectFits(const CUVIDRECT16& r, unsigned width, unsigned height) {
    if (isNullRect(r)) return true;
    return r.left >= 0 && r.top >= 0 && r.right > r.left && r.bottom > r.top &&
           static_cast<unsigned>(r.right) <= width && static_cast<unsigned>(r.bottom) <= height;
}

// Renders a surface's picture into a new mapping of the decoder's target
// size: the display area of the picture, scaled by nearest neighbour to the
// target rectangle; samples outside that rectangle keep the sentinel.
void render(const PitchRule& rule, const Decoder& d, const Surface& surface, Mapping& m) {
    const int format = d.info.OutputFormat;
    const bool wide = sixteenBit(format);
    const unsigned bps = wide ? 2 : 1;
    const unsigned tw = d.targetWidth;
    const unsigned th = d.targetHeight;
    const bool planar = planar444(format);
    const unsigned chromaCols = planar ? tw : (tw + 1) / 2;
    const unsigned chromaRows = planar ? th : (th + 1) / 2;
    const unsigned rowBytes = std::max(tw * bps, planar ? tw * bps : chromaCols * 2 * bps);
    const unsigned pitch = roundUp(rowBytes + rule.padding, rule.alignment);
    const size_t lumaBytes = static_cast<size_t>(pitch) * th;
    const size_t size = lumaBytes + static_cast<size_t>(pitch) * chromaRows * (planar ? 2 : 1);
    m.memory.assign(size, static_cast<unsigned char>(HWSIM_NVCUVID_SENTINEL));

    const Content* c = surface.content.get();
    const bool have = c && c->ready && c->width && c->height;
    const int depth = have ? c->bitDepth : 8;
    const unsigned neutral = 1u << (depth - 1);
    const bool haveChroma = have && c->chromaWidth && c->chromaHeight;

    // Source and destination rectangles, luma and chroma. Without samples the
    // whole target shows the neutral value.
    const Area lumaDst = have ? areaOf(d.targetRect, tw, th) : Area{0, 0, tw, th};
    const Area lumaSrc = have ? areaOf(d.displayArea, c->width, c->height) : Area{0, 0, 1, 1};
    const Area chromaDst = have ? chromaArea(lumaDst, !planar, !planar) : Area{0, 0, chromaCols, chromaRows};
    const Area chromaSrc = haveChroma ? chromaArea(lumaSrc, c->chromaWidth < c->width, c->chromaHeight < c->height)
                                      : Area{0, 0, 1, 1};
    // Nearest-neighbour source positions of each destination column or row.
    auto positions = [](const Area& dst, const Area& src, bool columns) {
        const unsigned n = columns ? dst.width() : dst.height();
        const unsigned from = columns ? src.left : src.top;
        const unsigned span = columns ? src.width() : src.height();
        std::vector<unsigned> map(n);
        for (unsigned i = 0; i < n; ++i) map[i] = from + static_cast<unsigned>(static_cast<uint64_t>(i) * span / n);
        return map;
    };
    unsigned char* base = m.memory.data();
    if (lumaSrc.width() && lumaSrc.height()) {
        const std::vector<unsigned> cols = positions(lumaDst, lumaSrc, true);
        const std::vector<unsigned> rows = positions(lumaDst, lumaSrc, false);
        for (unsigned y = lumaDst.top; y < lumaDst.bottom; ++y) {
            unsigned char* row = base + static_cast<size_t>(y) * pitch;
            const uint16_t* src = have ? c->planes[0].data() + static_cast<size_t>(rows[y - lumaDst.top]) * c->width : nullptr;
            for (unsigned x = lumaDst.left; x < lumaDst.right; ++x) {
                putSample(row + x * bps, src ? src[cols[x - lumaDst.left]] : neutral, depth, wide);
            }
        }
    }
    if (chromaSrc.width() && chromaSrc.height()) {
        const std::vector<unsigned> cols = positions(chromaDst, chromaSrc, true);
        const std::vector<unsigned> rows = positions(chromaDst, chromaSrc, false);
        for (unsigned y = chromaDst.top; y < chromaDst.bottom; ++y) {
            const size_t srcRow = static_cast<size_t>(rows[y - chromaDst.top]) * (haveChroma ? c->chromaWidth : 0);
            for (unsigned x = chromaDst.left; x < chromaDst.right; ++x) {
                unsigned u = neutral;
                unsigned v = neutral;
                if (haveChroma) {
                    const size_t at = srcRow + cols[x - chromaDst.left];
                    u = c->planes[1][at];
                    v = c->planes[2][at];
                }
                if (planar) {
                    putSample(base + lumaBytes + static_cast<size_t>(y) * pitch + x * bps, u, depth, wide);
                    putSample(base + lumaBytes * 2 + static_cast<size_t>(y) * pitch + x * bps, v, depth, wide);
                } else {
                    unsigned char* row = base + lumaBytes + static_cast<size_t>(y) * pitch;
                    putSample(row + x * 2 * bps, u, depth, wide);
                    putSample(row + x * 2 * bps + bps, v, depth, wide);
                }
            }
        }
    }
    m.frame.size = size;
    m.frame.pitch = pitch;
    m.frame.width = tw;
    m.frame.height = th;
    m.frame.bytesPerSample = bps;
    m.frame.format = format;
    m.frame.picture = c ? c->picture : -1;
    m.frame.decodeOrdinal = surface.ordinal;
}

void releaseMapping(Mapping& m, unsigned long long address) {
    if (m.registered) {
        if (const HwSimCudaHooks* hooks = cuda()) hooks->unregisterRegion(address);
        m.registered = false;
    }
    m.memory.clear();
    m.memory.shrink_to_fit();
}

// Fast path: an unmapped frame keeps its rendered memory for a later map of
// the same picture (contents never change once filled).
void keepSpare(const PitchRule& rule, Decoder& d, Mapping& m, unsigned long long address) {
    if (!fastPath() || !m.content) return;
    if (m.registered) {
        if (const HwSimCudaHooks* hooks = cuda()) hooks->unregisterRegion(address);
        m.registered = false;
    }
    if (d.spares.size() >= kMaxSpareFrames) d.spares.erase(d.spares.begin());
    SpareFrame spare;
    spare.memory = std::move(m.memory);
    spare.frame = m.frame;
    spare.content = std::move(m.content);
    spare.pitch = rule;
    d.spares.push_back(std::move(spare));
}

// Fast path: takes the spare rendered from the surface's picture at the
// decoder's target size and format, when there is one.
bool reuseSpare(const PitchRule& rule, Decoder& d, const Surface& surface, Mapping& m) {
    if (!fastPath()) return false;
    m.content = surface.content;
    for (size_t i = d.spares.size(); i-- > 0;) {
        SpareFrame& spare = d.spares[i];
        if (spare.content != surface.content || !surface.content || spare.frame.width != d.targetWidth ||
            spare.frame.height != d.targetHeight || spare.frame.format != static_cast<int>(d.info.OutputFormat) ||
            !(spare.pitch == rule))
            continue;
        m.memory = std::move(spare.memory);
        m.frame = spare.frame;
        m.frame.decodeOrdinal = surface.ordinal;
        d.spares.erase(d.spares.begin() + static_cast<ptrdiff_t>(i));
        return true;
    }
    return false;
}

// Under the decoder's mutex.
void releaseDecoderMappings(Decoder& d) {
    for (auto& entry : d.mappings) releaseMapping(entry.second, entry.first);
    d.mappings.clear();
    for (Surface& surface : d.surfaces) surface.mapped = 0;
}

HwSimNvcuvidCaps capsFor(State& s, int codec, int chroma, int depth) {
    std::lock_guard<std::mutex> lock(s.config.mutex);
    auto it = s.config.caps.find(CapsKey(codec, chroma, depth));
    if (it == s.config.caps.end()) return HwSimNvcuvidCaps{};
    return it->second;
}

PitchRule pitchRule(State& s) { return PitchRule::unpacked(s.config.pitch.load()); }

}  // namespace

// ---- hooks for the parsers

void addViolation(const std::string& text) { addViolationText(state(), text); }

uint64_t issuePicture(CUVIDPICPARAMS& params, const ContentPtr& content) {
    Pictures& c = state().pictures;
    std::lock_guard<std::mutex> lock(c.mutex);
    const uint64_t token = c.nextToken++;
    params.Reserved[0] = static_cast<unsigned int>(token & 0xFFFFFFFFu);
    params.Reserved[1] = static_cast<unsigned int>(token >> 32);
    Issued& issued = c.issued[token];
    issued.params = params;
    issued.content = content;
    return token;
}

void retirePicture(uint64_t token) {
    Pictures& c = state().pictures;
    ContentPtr content;   // freed outside the lock
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.issued.find(token);
    if (it == c.issued.end()) return;
    content = std::move(it->second.content);
    c.issued.erase(it);
}

bool takeScriptPacket(std::deque<std::vector<HwSimNvcuvidEvent>>& scripts, std::vector<HwSimNvcuvidEvent>* out) {
    if (scripts.empty()) return false;
    if (fastPath()) {
        out->assign(scripts.front().begin(), scripts.front().end());
        scripts.push_back(std::move(scripts.front()));
    } else {
        *out = std::move(scripts.front());
    }
    scripts.pop_front();
    return true;
}

bool takeScriptPacket(std::vector<HwSimNvcuvidEvent>* out) {
    Config& c = state().config;
    std::lock_guard<std::mutex> lock(c.mutex);
    return takeScriptPacket(c.scripts, out);
}

namespace {
// Benchmarks only (hwsim_nvcuvid_set_fast_path); kept through resets.
std::atomic<bool> g_fastPath{false};
}  // namespace

bool fastPath() { return g_fastPath.load(std::memory_order_relaxed); }

// ---- entry points

CUresult createVideoParser(CUvideoparser* pObj, CUVIDPARSERPARAMS* pParams) {
    State& s = state();
    Call call(s, "cuvidCreateVideoParser");
    if (pParams) {
        call.rec().parserParams = *pParams;
        call.rec().recordGiven = 1;
    }
    CUresult injected;
    if (call.injected(&injected)) return injected;
    if (!pObj || !pParams) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null argument");
    int mode;
    {
        std::lock_guard<std::mutex> lock(s.config.mutex);
        mode = s.config.mode;
    }
    auto parser = std::make_shared<Parser>();
    parser->impl = mode == HWSIM_NVCUVID_MODE_SCRIPTED ? createScriptedParser(*pParams) : createRealParser(*pParams);
    if (!parser->impl) return call.finish(CUDA_ERROR_NOT_SUPPORTED);
    {
        std::lock_guard<std::shared_mutex> lock(s.tables.mutex);
        const uint64_t id = newId(s.tables);
        s.tables.parsers[id] = std::move(parser);
        *pObj = makeHandle(id, kParser);
    }
    call.rec().handle = *pObj;
    return call.finish(CUDA_SUCCESS);
}

CUresult parseVideoData(CUvideoparser obj, CUVIDSOURCEDATAPACKET* pPacket) {
    State& s = state();
    Call call(s, "cuvidParseVideoData");
    call.rec().handle = obj;
    if (pPacket) {
        call.rec().packet = *pPacket;
        call.rec().recordGiven = 1;
        if (pPacket->payload_size <= kMaxPayload) call.keepData(pPacket->payload, pPacket->payload_size);
    }
    CUresult injected;
    if (call.injected(&injected)) return injected;
    std::shared_ptr<Parser> parser;
    uint64_t generation = 0;
    {
        std::shared_lock<std::shared_mutex> lock(s.tables.mutex);
        uint64_t id = 0;
        std::shared_ptr<Parser>* found = nullptr;
        const CUresult r = lookup(call, s.tables, s.tables.parsers, obj, kParser, "parser", &id, &found);
        if (r != CUDA_SUCCESS) return r;
        if (!pPacket) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null packet");
        if (pPacket->payload_size > kMaxPayload) {
            return call.misuse(CUDA_ERROR_INVALID_VALUE, "payload_size " + std::to_string(pPacket->payload_size) +
                                                             " beyond any packet");
        }
        if (pPacket->payload_size && !pPacket->payload) {
            return call.misuse(CUDA_ERROR_INVALID_VALUE, "payload_size without payload");
        }
        parser = *found;
        if (parser->busy.exchange(true)) {
            return call.misuse(CUDA_ERROR_NOT_PERMITTED, "parse from inside the parser's own callback");
        }
        generation = s.tables.generation;
    }
    // The callbacks run under no lock of this library.
    const CUVIDSOURCEDATAPACKET packet = *pPacket;
    const CUresult r = parser->impl->parse(packet);
    {
        std::shared_lock<std::shared_mutex> lock(s.tables.mutex);
        if (s.tables.generation != generation) return r;
        parser->busy = false;
    }
    return call.finish(r);
}

CUresult destroyVideoParser(CUvideoparser obj) {
    State& s = state();
    std::unique_ptr<SimParser> doomed;   // torn down outside the lock
    Call call(s, "cuvidDestroyVideoParser");
    call.rec().handle = obj;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    {
        std::lock_guard<std::shared_mutex> lock(s.tables.mutex);
        uint64_t id = 0;
        std::shared_ptr<Parser>* parser = nullptr;
        const CUresult r = lookup(call, s.tables, s.tables.parsers, obj, kParser, "parser", &id, &parser);
        if (r != CUDA_SUCCESS) return r;
        if ((*parser)->busy) {
            return call.misuse(CUDA_ERROR_NOT_PERMITTED, "parser destroyed from inside its own callback");
        }
        doomed = std::move((*parser)->impl);
        s.tables.parsers.erase(id);
    }
    return call.finish(CUDA_SUCCESS);
}

CUresult getDecoderCaps(CUVIDDECODECAPS* pdc) {
    State& s = state();
    Call call(s, "cuvidGetDecoderCaps");
    if (pdc) call.rec().recordGiven = 1;
    if (pdc) call.rec().caps = *pdc;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    if (!pdc) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null caps record");
    const HwSimNvcuvidCaps c = capsFor(s, pdc->eCodecType, pdc->eChromaFormat, static_cast<int>(pdc->nBitDepthMinus8));
    pdc->bIsSupported = c.supported ? 1 : 0;
    pdc->nOutputFormatMask = static_cast<unsigned short>(c.outputFormatMask);
    pdc->nMaxWidth = c.maxWidth;
    pdc->nMaxHeight = c.maxHeight;
    pdc->nMaxMBCount = c.maxMBCount;
    pdc->nMinWidth = static_cast<unsigned short>(c.minWidth);
    pdc->nMinHeight = static_cast<unsigned short>(c.minHeight);
    call.rec().caps = *pdc;
    return call.finish(CUDA_SUCCESS);
}

CUresult createDecoder(CUvideodecoder* phDecoder, CUVIDDECODECREATEINFO* pdci) {
    State& s = state();
    Call call(s, "cuvidCreateDecoder");
    if (pdci) {
        call.rec().createInfo = *pdci;
        call.rec().recordGiven = 1;
    }
    CUresult injected;
    if (call.injected(&injected)) return injected;
    if (!phDecoder || !pdci) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null argument");
    const CUVIDDECODECREATEINFO& ci = *pdci;
    uint64_t lockId = 0;
    if (ci.vidLock) {
        std::shared_lock<std::shared_mutex> lock(s.tables.mutex);
        Lock* l = nullptr;
        CUresult r = lookup(call, s.tables, s.tables.locks, ci.vidLock, kLock, "context lock", &lockId, &l);
        if (r != CUDA_SUCCESS) return r;
    }
    // The record's unsigned long fields are 64-bit here; values the driver's
    // 32-bit fields on Windows could not hold are refused.
    const unsigned long wide[] = {ci.ulWidth, ci.ulHeight, ci.ulMaxWidth, ci.ulMaxHeight, ci.ulTargetWidth,
                                  ci.ulTargetHeight, ci.ulCreationFlags, ci.bitDepthMinus8};
    for (unsigned long v : wide) {
        if (v > 0xFFFFFFFFul) return call.finish(CUDA_ERROR_INVALID_VALUE);
    }
    if (!ci.ulWidth || !ci.ulHeight || !ci.ulNumDecodeSurfaces || ci.ulNumDecodeSurfaces > kMaxDecodeSurfaces ||
        !ci.ulNumOutputSurfaces || ci.ulNumOutputSurfaces > kMaxOutputSurfaces ||
        ci.DeinterlaceMode > cudaVideoDeinterlaceMode_Adaptive || static_cast<unsigned>(ci.OutputFormat) > 3u) {
        return call.finish(CUDA_ERROR_INVALID_VALUE);
    }
    const unsigned maxWidth = ci.ulMaxWidth ? ci.ulMaxWidth : ci.ulWidth;
    const unsigned maxHeight = ci.ulMaxHeight ? ci.ulMaxHeight : ci.ulHeight;
    if (maxWidth < ci.ulWidth || maxHeight < ci.ulHeight) return call.finish(CUDA_ERROR_INVALID_VALUE);
    const HwSimNvcuvidCaps c = capsFor(s, ci.CodecType, ci.ChromaFormat, static_cast<int>(ci.bitDepthMinus8));
    const uint64_t mbs = static_cast<uint64_t>(maxWidth / 16) * (maxHeight / 16);
    if (!c.supported || maxWidth > c.maxWidth || maxHeight > c.maxHeight || ci.ulWidth < c.minWidth ||
        ci.ulHeight < c.minHeight || mbs > c.maxMBCount || !(c.outputFormatMask & (1u << ci.OutputFormat))) {
        return call.finish(CUDA_ERROR_NOT_SUPPORTED);
    }
    const unsigned targetWidth = ci.ulTargetWidth ? ci.ulTargetWidth : ci.ulWidth;
    const unsigned targetHeight = ci.ulTargetHeight ? ci.ulTargetHeight : ci.ulHeight;
    if (targetWidth > kMaxTargetSize || targetHeight > kMaxTargetSize) return call.finish(CUDA_ERROR_INVALID_VALUE);
    if (!rectFits(ci.display_area, ci.ulWidth, ci.ulHeight) || !rectFits(ci.target_rect, targetWidth, targetHeight)) {
        return call.finish(CUDA_ERROR_INVALID_VALUE);
    }
    auto d = std::make_shared<Decoder>();
    d->info = ci;
    d->codedWidth = ci.ulWidth;
    d->codedHeight = ci.ulHeight;
    d->targetWidth = targetWidth;
    d->targetHeight = targetHeight;
    d->maxWidth = maxWidth;
    d->maxHeight = maxHeight;
    d->surfaceCount = ci.ulNumDecodeSurfaces;
    d->displayArea = ci.display_area;
    d->targetRect = ci.target_rect;
    d->lockId = lockId;
    d->surfaces.resize(ci.ulNumDecodeSurfaces);
    {
        std::lock_guard<std::shared_mutex> lock(s.tables.mutex);
        const uint64_t id = newId(s.tables);
        s.tables.decoders[id] = std::move(d);
        *phDecoder = makeHandle(id, kDecoder);
    }
    call.rec().handle = *phDecoder;
    return call.finish(CUDA_SUCCESS);
}

CUresult reconfigureDecoder(CUvideodecoder hDecoder, CUVIDRECONFIGUREDECODERINFO* info) {
    State& s = state();
    Call call(s, "cuvidReconfigureDecoder");
    call.rec().handle = hDecoder;
    if (info) {
        call.rec().reconfigure = *info;
        call.rec().recordGiven = 1;
    }
    CUresult injected;
    if (call.injected(&injected)) return injected;
    HeldDecoder d;
    CUresult r = holdDecoder(call, s, hDecoder, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!info) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null reconfigure record");
    if (!d->mappings.empty()) return call.misuse(CUDA_ERROR_NOT_PERMITTED, "reconfigured with frames mapped");
    if (info->ulWidth > d->maxWidth || info->ulHeight > d->maxHeight) {
        // The creation maxima bound every later coded size: a larger sequence
        // needs a decoder of its own.
        return call.misuse(CUDA_ERROR_INVALID_VALUE,
                           "coded size " + std::to_string(info->ulWidth) + "x" + std::to_string(info->ulHeight) +
                               " beyond the creation maxima " + std::to_string(d->maxWidth) + "x" +
                               std::to_string(d->maxHeight));
    }
    if (!info->ulWidth || !info->ulHeight || !info->ulNumDecodeSurfaces ||
        info->ulNumDecodeSurfaces > kMaxDecodeSurfaces || info->ulTargetWidth > kMaxTargetSize ||
        info->ulTargetHeight > kMaxTargetSize) {
        return call.finish(CUDA_ERROR_INVALID_VALUE);
    }
    const bool newTarget = info->ulTargetWidth && info->ulTargetHeight;
    const unsigned targetWidth = newTarget ? info->ulTargetWidth : d->targetWidth;
    const unsigned targetHeight = newTarget ? info->ulTargetHeight : d->targetHeight;
    if (!rectFits(info->display_area, info->ulWidth, info->ulHeight) ||
        !rectFits(info->target_rect, targetWidth, targetHeight)) {
        return call.finish(CUDA_ERROR_INVALID_VALUE);
    }
    d->codedWidth = info->ulWidth;
    d->codedHeight = info->ulHeight;
    d->targetWidth = targetWidth;
    d->targetHeight = targetHeight;
    d->displayArea = info->display_area;
    d->targetRect = info->target_rect;
    d->surfaceCount = info->ulNumDecodeSurfaces;
    if (d->surfaces.size() < d->surfaceCount) d->surfaces.resize(d->surfaceCount);
    return call.finish(CUDA_SUCCESS);
}

CUresult decodePicture(CUvideodecoder hDecoder, CUVIDPICPARAMS* pPicParams) {
    State& s = state();
    Call call(s, "cuvidDecodePicture");
    call.rec().handle = hDecoder;
    if (pPicParams) {
        call.rec().picParams = *pPicParams;
        call.rec().picParams.pSliceDataOffsets = nullptr;
        call.rec().recordGiven = 1;
        call.keepData(pPicParams->pBitstreamData, pPicParams->nBitstreamDataLen);
    }
    CUresult injected;
    if (call.injected(&injected)) return injected;
    HeldDecoder d;
    CUresult r = holdDecoder(call, s, hDecoder, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!pPicParams) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null picture parameters");
    const int index = pPicParams->CurrPicIdx;
    ContentPtr content;
    int ordinal = 0;
    bool statusSet = false;
    int status = cuvidDecodeStatus_Success;
    {
        Pictures& c = s.pictures;
        std::lock_guard<std::mutex> lock(c.mutex);
        const uint64_t token = pPicParams->Reserved[0] | (static_cast<uint64_t>(pPicParams->Reserved[1]) << 32);
        auto issued = c.issued.find(token);
        if (issued == c.issued.end()) {
            return call.misuse(CUDA_ERROR_INVALID_VALUE,
                               "picture parameters not handed out by a decode callback in progress");
        }
        if (std::memcmp(&issued->second.params, pPicParams, sizeof(CUVIDPICPARAMS)) != 0) {
            return call.misuse(CUDA_ERROR_INVALID_VALUE, "picture parameters changed after the parser filled them");
        }
        if (index < 0 || static_cast<unsigned>(index) >= d->surfaceCount) {
            return call.misuse(CUDA_ERROR_INVALID_VALUE, "CurrPicIdx " + std::to_string(index) + " outside the " +
                                                             std::to_string(d->surfaceCount) + " decode surfaces");
        }
        content = issued->second.content;
        if (content && (content->width > d->codedWidth || content->height > d->codedHeight)) {
            return call.misuse(CUDA_ERROR_INVALID_VALUE,
                               "picture of " + std::to_string(content->width) + "x" +
                                   std::to_string(content->height) + " for a decoder of coded size " +
                                   std::to_string(d->codedWidth) + "x" + std::to_string(d->codedHeight));
        }
    }
    ordinal = ++s.config.decodeOrdinal;
    if (s.config.anyStatusOverride.load()) {
        std::lock_guard<std::mutex> lock(s.config.mutex);
        auto found = s.config.statusOverrides.find(ordinal);
        statusSet = found != s.config.statusOverrides.end();
        if (statusSet) status = found->second;
    }
    Surface& surface = d->surfaces[index];
    if (surface.mapped) addViolationText(s, call.entry() + ": decoding into surface " + std::to_string(index) +
                                                " while it is mapped");
    surface.content = std::move(content);
    surface.ordinal = ordinal;
    surface.statusSet = statusSet;
    surface.status = status;
    return call.finish(CUDA_SUCCESS);
}

CUresult getDecodeStatus(CUvideodecoder hDecoder, int nPicIdx, CUVIDGETDECODESTATUS* pStatus) {
    State& s = state();
    Call call(s, "cuvidGetDecodeStatus");
    call.rec().handle = hDecoder;
    call.rec().intArg = nPicIdx;
    call.rec().recordGiven = pStatus ? 1 : 0;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    HeldDecoder d;
    CUresult r = holdDecoder(call, s, hDecoder, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!pStatus) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null status record");
    if (nPicIdx < 0 || static_cast<unsigned>(nPicIdx) >= d->surfaces.size()) {
        return call.misuse(CUDA_ERROR_INVALID_VALUE, "picture index " + std::to_string(nPicIdx) + " out of range");
    }
    const Surface& surface = d->surfaces[nPicIdx];
    std::memset(pStatus, 0, sizeof *pStatus);
    if (!surface.ordinal) {
        pStatus->decodeStatus = cuvidDecodeStatus_Invalid;
    } else if (surface.statusSet) {
        pStatus->decodeStatus = static_cast<cuvidDecodeStatus>(surface.status);
    } else {
        pStatus->decodeStatus = static_cast<cuvidDecodeStatus>(surface.content ? surface.content->status : surface.status);
    }
    call.rec().status = *pStatus;
    return call.finish(CUDA_SUCCESS);
}

namespace {

// Records the arguments the 64- and 32-bit map entries share.
void recordMapArguments(Call& call, CUvideodecoder hDecoder, int nPicIdx, const CUVIDPROCPARAMS* pVPP) {
    call.rec().handle = hDecoder;
    call.rec().intArg = nPicIdx;
    if (pVPP) {
        call.rec().procParams = *pVPP;
        call.rec().recordGiven = 1;
    }
}

}  // namespace

CUresult mapVideoFrame64(CUvideodecoder hDecoder, int nPicIdx, unsigned long long* pDevPtr, unsigned int* pPitch,
                         CUVIDPROCPARAMS* pVPP) {
    State& s = state();
    Call call(s, "cuvidMapVideoFrame64");
    recordMapArguments(call, hDecoder, nPicIdx, pVPP);
    CUresult injected;
    if (call.injected(&injected)) return injected;
    HeldDecoder d;
    CUresult r = holdDecoder(call, s, hDecoder, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!pDevPtr || !pPitch || !pVPP) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null argument");
    if (nPicIdx < 0 || static_cast<unsigned>(nPicIdx) >= d->surfaces.size()) {
        return call.misuse(CUDA_ERROR_INVALID_VALUE, "picture index " + std::to_string(nPicIdx) + " out of range");
    }
    Surface& surface = d->surfaces[nPicIdx];
    if (!surface.ordinal) {
        return call.misuse(CUDA_ERROR_INVALID_VALUE, "surface " + std::to_string(nPicIdx) + " never decoded");
    }
    if (d->mappings.size() >= d->info.ulNumOutputSurfaces) {
        return call.misuse(CUDA_ERROR_MAP_FAILED, "more than " + std::to_string(d->info.ulNumOutputSurfaces) +
                                                      " frames mapped at once");
    }
    const PitchRule rule = pitchRule(s);
    const int mapped = static_cast<int>(d->mappings.size()) + 1;
    for (int most = s.config.mostMapped.load(); most < mapped && !s.config.mostMapped.compare_exchange_weak(most, mapped);) {
    }
    Mapping m;
    if (!reuseSpare(rule, *d.decoder, surface, m)) render(rule, *d.decoder, surface, m);
    m.frame.pictureIndex = nPicIdx;
    unsigned long long address = 0;
    if (const HwSimCudaHooks* hooks = cuda()) {
        address = hooks->registerRegion(m.memory.data(), m.memory.size());
        m.registered = address != 0;
    }
    if (!address) address = s.config.nextOwnAddress.fetch_add(1ull << 32);
    Mapping& stored = d->mappings[address];
    stored = std::move(m);
    stored.frame.host = stored.memory.data();
    ++surface.mapped;
    *pDevPtr = address;
    *pPitch = stored.frame.pitch;
    call.rec().address = address;
    call.rec().pitch = stored.frame.pitch;
    return call.finish(CUDA_SUCCESS);
}

CUresult unmapVideoFrame64(CUvideodecoder hDecoder, unsigned long long devPtr) {
    State& s = state();
    Call call(s, "cuvidUnmapVideoFrame64");
    call.rec().handle = hDecoder;
    call.rec().address = devPtr;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    HeldDecoder d;
    CUresult r = holdDecoder(call, s, hDecoder, &d);
    if (r != CUDA_SUCCESS) return r;
    auto it = d->mappings.find(devPtr);
    if (it == d->mappings.end()) {
        return call.misuse(CUDA_ERROR_INVALID_VALUE, "address not mapped by this decoder");
    }
    const int index = it->second.frame.pictureIndex;
    if (index >= 0 && static_cast<size_t>(index) < d->surfaces.size() && d->surfaces[index].mapped > 0) {
        --d->surfaces[index].mapped;
    }
    if (fastPath()) keepSpare(pitchRule(s), *d.decoder, it->second, it->first);
    releaseMapping(it->second, it->first);
    d->mappings.erase(it);
    return call.finish(CUDA_SUCCESS);
}

CUresult mapVideoFrame32(CUvideodecoder hDecoder, int nPicIdx, unsigned int* pDevPtr, unsigned int* pPitch,
                         CUVIDPROCPARAMS* pVPP) {
    State& s = state();
    Call call(s, "cuvidMapVideoFrame");
    recordMapArguments(call, hDecoder, nPicIdx, pVPP);
    (void)pDevPtr;
    (void)pPitch;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    // Frame addresses here need 64 bits; only the 64-bit form maps.
    return call.finish(CUDA_ERROR_NOT_SUPPORTED);
}

CUresult unmapVideoFrame32(CUvideodecoder hDecoder, unsigned int devPtr) {
    State& s = state();
    Call call(s, "cuvidUnmapVideoFrame");
    call.rec().handle = hDecoder;
    call.rec().address = devPtr;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    return call.finish(CUDA_ERROR_NOT_SUPPORTED);
}

CUresult destroyDecoder(CUvideodecoder hDecoder) {
    State& s = state();
    Call call(s, "cuvidDestroyDecoder");
    call.rec().handle = hDecoder;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    DecoderPtr doomed;   // freed outside the locks
    std::lock_guard<std::shared_mutex> lock(s.tables.mutex);
    uint64_t id = 0;
    DecoderPtr* d = nullptr;
    CUresult r = lookup(call, s.tables, s.tables.decoders, hDecoder, kDecoder, "decoder", &id, &d);
    if (r != CUDA_SUCCESS) return r;
    {
        std::lock_guard<std::mutex> decoderLock((*d)->mutex);
        if (!(*d)->mappings.empty()) {
            return call.misuse(CUDA_ERROR_NOT_PERMITTED, "decoder destroyed with " +
                                                             std::to_string((*d)->mappings.size()) +
                                                             " frames still mapped");
        }
        (*d)->destroyed = true;
    }
    doomed = std::move(*d);
    s.tables.decoders.erase(id);
    return call.finish(CUDA_SUCCESS);
}

CUresult ctxLockCreate(CUvideoctxlock* pLock, CUcontext ctx) {
    State& s = state();
    Call call(s, "cuvidCtxLockCreate");
    call.rec().context = ctx;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    if (!pLock) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null lock pointer");
    if (!ctx) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null context");
    {
        std::lock_guard<std::shared_mutex> lock(s.tables.mutex);
        const uint64_t id = newId(s.tables);
        s.tables.locks[id].context = ctx;
        *pLock = static_cast<CUvideoctxlock>(makeHandle(id, kLock));
    }
    call.rec().handle = *pLock;
    return call.finish(CUDA_SUCCESS);
}

CUresult ctxLockDestroy(CUvideoctxlock lck) {
    State& s = state();
    Call call(s, "cuvidCtxLockDestroy");
    call.rec().handle = lck;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    std::lock_guard<std::shared_mutex> lock(s.tables.mutex);
    uint64_t id = 0;
    Lock* l = nullptr;
    CUresult r = lookup(call, s.tables, s.tables.locks, lck, kLock, "context lock", &id, &l);
    if (r != CUDA_SUCCESS) return r;
    if (l->held) addViolationText(s, call.entry() + ": context lock destroyed while held");
    for (const auto& d : s.tables.decoders) {
        if (d.second->lockId == id) {
            addViolationText(s, call.entry() + ": context lock destroyed while a decoder uses it");
            break;
        }
    }
    s.tables.locks.erase(id);
    return call.finish(CUDA_SUCCESS);
}

CUresult ctxLock(CUvideoctxlock lck, unsigned int flags, bool take) {
    State& s = state();
    Call call(s, take ? "cuvidCtxLock" : "cuvidCtxUnlock");
    call.rec().handle = lck;
    call.rec().intArg = static_cast<int>(flags);
    CUresult injected;
    if (call.injected(&injected)) return injected;
    std::lock_guard<std::shared_mutex> lock(s.tables.mutex);
    uint64_t id = 0;
    Lock* l = nullptr;
    CUresult r = lookup(call, s.tables, s.tables.locks, lck, kLock, "context lock", &id, &l);
    if (r != CUDA_SUCCESS) return r;
    if (take) {
        ++l->held;
    } else {
        if (!l->held) return call.misuse(CUDA_ERROR_NOT_PERMITTED, "unlock of a context lock not held");
        --l->held;
    }
    return call.finish(CUDA_SUCCESS);
}

}  // namespace nvsim

// ---------------------------------------------------------------------------
// Control functions
// ---------------------------------------------------------------------------

using nvsim::state;

HWSIM_EXPORT void hwsim_nvcuvid_attach_cuda(const HwSimCudaHooks* hooks) {
    const HwSimCudaHooks* none = nullptr;
    nvsim::g_cuda.compare_exchange_strong(none, hooks);
}

HWSIM_EXPORT void hwsim_nvcuvid_detach_cuda(const HwSimCudaHooks* hooks) {
    const HwSimCudaHooks* mine = hooks;
    nvsim::g_cuda.compare_exchange_strong(mine, nullptr);
}

namespace {

// At load: a CUDA stand-in loaded before this library.
struct CudaLookup {
    CudaLookup() {
        auto hooks = reinterpret_cast<const HwSimCudaHooks* (*)(void)>(
            sim::loadedLibrarySymbol("libcuda.so.1", "hwsim_cuda_hooks"));
        if (hooks) hwsim_nvcuvid_attach_cuda(hooks());
    }
};
const CudaLookup g_cudaLookup;

}  // namespace

HWSIM_EXPORT void hwsim_nvcuvid_reset(void) {
    nvsim::State& s = state();
    std::map<uint64_t, std::shared_ptr<nvsim::Parser>> parsers;
    std::map<uint64_t, nvsim::DecoderPtr> decoders;
    {
        std::lock_guard<std::shared_mutex> lock(s.tables.mutex);
        ++s.tables.generation;
        parsers.swap(s.tables.parsers);
        decoders.swap(s.tables.decoders);
        s.tables.locks.clear();
        for (auto& d : decoders) {
            std::lock_guard<std::mutex> decoderLock(d.second->mutex);
            d.second->destroyed = true;
            nvsim::releaseDecoderMappings(*d.second);
        }
        std::lock_guard<std::mutex> config(s.config.mutex);
        nvsim::Config& c = s.config;
        c.mode = HWSIM_NVCUVID_MODE_REAL;
        c.scripts.clear();
        c.setDefaultCaps();
        c.pitch = nvsim::PitchRule().packed();
        c.statusOverrides.clear();
        c.anyStatusOverride = false;
        c.decodeOrdinal = 0;
        c.mostMapped = 0;
        {
            std::lock_guard<std::mutex> pictures(s.pictures.mutex);
            s.pictures.issued.clear();
        }
        std::lock_guard<std::mutex> records(s.records.mutex);
        s.records.clear();
    }
    parsers.clear();   // libavcodec teardown outside the locks
    decoders.clear();
}

HWSIM_EXPORT void hwsim_nvcuvid_set_fast_path(int on) { nvsim::g_fastPath.store(on != 0); }

HWSIM_EXPORT void hwsim_nvcuvid_set_mode(int mode) {
    nvsim::Config& c = state().config;
    std::lock_guard<std::mutex> lock(c.mutex);
    c.mode = mode == HWSIM_NVCUVID_MODE_SCRIPTED ? HWSIM_NVCUVID_MODE_SCRIPTED : HWSIM_NVCUVID_MODE_REAL;
}

namespace {
std::vector<HwSimNvcuvidEvent> scriptOf(const HwSimNvcuvidEvent* events, int count) {
    std::vector<HwSimNvcuvidEvent> packet;
    if (events && count > 0) packet.assign(events, events + count);
    return packet;
}
}  // namespace

HWSIM_EXPORT void hwsim_nvcuvid_script_packet(const HwSimNvcuvidEvent* events, int count) {
    std::vector<HwSimNvcuvidEvent> packet = scriptOf(events, count);
    nvsim::Config& c = state().config;
    std::lock_guard<std::mutex> lock(c.mutex);
    c.scripts.push_back(std::move(packet));
}

HWSIM_EXPORT int hwsim_nvcuvid_script_parser_packet(CUvideoparser parser, const HwSimNvcuvidEvent* events, int count) {
    std::vector<HwSimNvcuvidEvent> packet = scriptOf(events, count);
    nvsim::Tables& t = state().tables;
    const uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(parser));
    if (!parser || (value & nvsim::kHandlePrefixMask) != nvsim::kHandlePrefix || (value & 0xF) != nvsim::kParser) {
        return -1;
    }
    std::shared_lock<std::shared_mutex> lock(t.mutex);
    auto it = t.parsers.find((value & ~nvsim::kHandlePrefixMask) >> 4);
    if (it == t.parsers.end() || !it->second->impl) return -1;
    return it->second->impl->addScript(std::move(packet)) ? 0 : -1;
}

HWSIM_EXPORT int hwsim_nvcuvid_script_left(void) {
    nvsim::Config& c = state().config;
    std::lock_guard<std::mutex> lock(c.mutex);
    return static_cast<int>(c.scripts.size());
}

HWSIM_EXPORT void hwsim_nvcuvid_set_caps(int codec, int chromaFormat, int bitDepthMinus8, const HwSimNvcuvidCaps* caps) {
    nvsim::Config& c = state().config;
    std::lock_guard<std::mutex> lock(c.mutex);
    const nvsim::CapsKey key(codec, chromaFormat, bitDepthMinus8);
    if (caps) {
        c.caps[key] = *caps;
    } else {
        c.caps.erase(key);
    }
}

HWSIM_EXPORT void hwsim_nvcuvid_set_pitch(unsigned int alignment, unsigned int minPadding) {
    state().config.pitch = nvsim::PitchRule{alignment ? alignment : 1, minPadding}.packed();
}

HWSIM_EXPORT void hwsim_nvcuvid_set_decode_status(int decodeOrdinal, int status) {
    nvsim::Config& c = state().config;
    std::lock_guard<std::mutex> lock(c.mutex);
    c.statusOverrides[decodeOrdinal] = status;
    c.anyStatusOverride = true;
}

HWSIM_EXPORT void hwsim_nvcuvid_fail_call(const char* entry, int nth, int result) {
    if (!entry) return;
    nvsim::Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.failures.add(entry, nth, result);
    r.anyRules = true;
}

HWSIM_EXPORT void hwsim_nvcuvid_clear_failures(void) {
    nvsim::Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.failures.clear();
    r.anyRules = false;
}

HWSIM_EXPORT int hwsim_nvcuvid_call_count(const char* entry) {
    nvsim::Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (entry) return static_cast<int>(r.counts[nvsim::entryIndex(entry)].load());
    uint64_t total = 0;
    for (const auto& c : r.counts) total += c.load();
    return static_cast<int>(total);
}

HWSIM_EXPORT int hwsim_nvcuvid_call_log_size(void) {
    nvsim::Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.kept());
}

HWSIM_EXPORT int hwsim_nvcuvid_call_log_dropped(void) {
    nvsim::Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.dropped());
}

HWSIM_EXPORT int hwsim_nvcuvid_call_log_entry(int index, HwSimNvcuvidCall* out) {
    nvsim::Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!out || index < 0 || static_cast<uint64_t>(index) >= r.kept()) return -1;
    r.read(static_cast<uint64_t>(index), out);
    if (std::strcmp(out->entry, "cuvidParseVideoData") == 0) out->packet.payload = out->data;
    if (std::strcmp(out->entry, "cuvidDecodePicture") == 0) out->picParams.pBitstreamData = out->data;
    return 0;
}

HWSIM_EXPORT void hwsim_nvcuvid_live(HwSimNvcuvidLive* out) {
    if (!out) return;
    nvsim::State& s = state();
    std::memset(out, 0, sizeof *out);
    {
        std::shared_lock<std::shared_mutex> lock(s.tables.mutex);
        out->parsers = static_cast<int>(s.tables.parsers.size());
        out->decoders = static_cast<int>(s.tables.decoders.size());
        for (const auto& d : s.tables.decoders) {
            std::lock_guard<std::mutex> decoderLock(d.second->mutex);
            out->mappings += static_cast<int>(d.second->mappings.size());
        }
        out->ctxLocks = static_cast<int>(s.tables.locks.size());
        for (const auto& l : s.tables.locks) out->heldCtxLocks += l.second.held;
    }
    out->mostMapped = s.config.mostMapped.load();
}

HWSIM_EXPORT int hwsim_nvcuvid_violation_count(void) {
    nvsim::Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.violations.size());
}

HWSIM_EXPORT int hwsim_nvcuvid_violation(int index, char* text, int size) {
    nvsim::Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (index < 0 || static_cast<size_t>(index) >= r.violations.size()) return -1;
    return sim::copyText(r.violations[index], text, size);
}

HWSIM_EXPORT int hwsim_nvcuvid_mapped_frame(unsigned long long address, HwSimNvcuvidFrame* out) {
    nvsim::Tables& t = state().tables;
    std::shared_lock<std::shared_mutex> lock(t.mutex);
    for (const auto& d : t.decoders) {
        std::lock_guard<std::mutex> decoderLock(d.second->mutex);
        auto it = d.second->mappings.find(address);
        if (it != d.second->mappings.end()) {
            if (out) *out = it->second.frame;
            return 0;
        }
    }
    return -1;
}
