// NVCUVID stand-in: handles, decoders, frame mapping, context locks, call
// record, failure injection and the control functions. The parsers live in
// nvcuvid_sim_parser.cpp (scripted) and nvcuvid_sim_real.cpp (libavcodec);
// the exported entry names are in nvcuvid_sim_exports.cpp.
#include "nvcuvid/nvcuvid_sim.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "common/sim_call.h"
#include "common/sim_support.h"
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

// The CUDA stand-in's region registry and current-context query, reached only
// while the process has libcuda.so.1 loaded (and it is the stand-in): this
// library takes no lasting reference of its own, so the product's loading and
// freeing of the driver stays observable.
struct CudaHooks {
    void* lib = nullptr;
    CUdeviceptr (*registerRegion)(void*, size_t) = nullptr;
    int (*unregisterRegion)(CUdeviceptr) = nullptr;
    CUcontext (*currentContext)(void) = nullptr;

    CudaHooks() {
        lib = sim::referenceLoadedLibrary("libcuda.so.1");
        if (!lib) return;
        registerRegion =
            reinterpret_cast<CUdeviceptr (*)(void*, size_t)>(sim::librarySymbol(lib, "hwsim_cuda_register_region"));
        unregisterRegion =
            reinterpret_cast<int (*)(CUdeviceptr)>(sim::librarySymbol(lib, "hwsim_cuda_unregister_region"));
        currentContext =
            reinterpret_cast<CUcontext (*)(void)>(sim::librarySymbol(lib, "hwsim_cuda_current_context"));
        if (!registerRegion || !unregisterRegion) registerRegion = nullptr, unregisterRegion = nullptr;
    }
    ~CudaHooks() { sim::closeLibrary(lib); }
    CudaHooks(const CudaHooks&) = delete;
    CudaHooks& operator=(const CudaHooks&) = delete;
};

struct Parser {
    std::unique_ptr<SimParser> impl;
    bool busy = false;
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

// A rendered frame kept after its unmap on the fast path, with what it was
// rendered from, for the next map of the same picture.
struct SpareFrame {
    std::vector<unsigned char> memory;
    HwSimNvcuvidFrame frame{};
    ContentPtr content;
    unsigned pitchAlignment = 0;
    unsigned pitchPadding = 0;
};
constexpr size_t kMaxSpareFrames = 4;

struct Decoder {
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
    uint64_t lockId = 0;
    std::vector<Surface> surfaces;
    std::map<unsigned long long, Mapping> mappings;
    std::vector<SpareFrame> spares;   // fast path only, the most recent last
};

struct Issued {
    CUVIDPICPARAMS params;
    ContentPtr content;
};

struct Record {
    HwSimNvcuvidCall call;
    std::vector<unsigned char> data;
};

using CapsKey = std::tuple<int, int, int>;

struct State {
    std::mutex mutex;
    uint64_t generation = 0;   // changes at every reset
    uint64_t nextId = 1;
    std::map<uint64_t, Parser> parsers;
    std::map<uint64_t, Decoder> decoders;
    std::map<uint64_t, Lock> locks;
    std::deque<Record> calls;   // the most recent kCallLogCapacity calls
    uint64_t droppedCalls = 0;  // older calls no longer kept (their counts stay in `failures`)
    std::vector<std::string> violations;
    sim::FailurePlan failures;
    int mode = HWSIM_NVCUVID_MODE_REAL;
    std::deque<std::vector<HwSimNvcuvidEvent>> scripts;
    std::map<CapsKey, HwSimNvcuvidCaps> caps;
    unsigned pitchAlignment = 256;
    unsigned pitchPadding = 64;
    std::map<int, int> statusOverrides;
    int decodeOrdinal = 0;
    std::map<uint64_t, Issued> issued;
    uint64_t nextToken = 1;
    int mostMapped = 0;
    unsigned long long nextOwnAddress = kOwnAddressBase;

    State() { setDefaultCaps(); }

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

State& state() {
    static State* s = new State();   // never destroyed: parsers may outlive static destruction order
    return *s;
}

void violationLocked(State& s, const std::string& text) { s.violations.push_back(text); }

// ---- call record

class Call {
public:
    Call(State& s, const char* entry)
        : m_state(s), m_sequence(s.droppedCalls + s.calls.size()), m_generation(s.generation) {
        Record r;
        sim::beginRecord(r.call, entry);
        const CudaHooks cuda;
        if (cuda.currentContext) r.call.current = cuda.currentContext();
        s.calls.push_back(std::move(r));
        if (s.calls.size() > kCallLogCapacity) {
            s.calls.pop_front();
            ++s.droppedCalls;
        }
        m_entry = entry;
    }
    // The call's record; only while the state mutex has been held since the
    // call began (so the record cannot have been dropped).
    HwSimNvcuvidCall& rec() { return record().call; }
    std::vector<unsigned char>& data() { return record().data; }
    // Keeps a copy of the bytes the call was given (nothing when null or empty).
    void keepData(const unsigned char* bytes, size_t size) {
        if (!bytes || !size) return;
        data().assign(bytes, bytes + size);
        rec().dataSize = static_cast<unsigned int>(size);
    }
    // True (with the result recorded) when an injected failure fires.
    bool injected(CUresult* result) {
        int r = 0;
        if (!m_state.failures.check(m_entry, &r)) return false;
        rec().injected = 1;
        *result = finish(static_cast<CUresult>(r));
        return true;
    }
    CUresult finish(CUresult result) {
        if (m_state.generation == m_generation && m_sequence >= m_state.droppedCalls &&
            m_sequence - m_state.droppedCalls < m_state.calls.size()) {
            record().call.result = result;
        }
        return result;
    }
    // Misuse: keeps the violation text and answers the result.
    CUresult misuse(CUresult result, const std::string& text) {
        violationLocked(m_state, m_entry + ": " + text);
        return finish(result);
    }
    const std::string& entry() const { return m_entry; }

private:
    Record& record() { return m_state.calls[static_cast<size_t>(m_sequence - m_state.droppedCalls)]; }

    State& m_state;
    uint64_t m_sequence;   // position of the call since reset, dropped calls included
    uint64_t m_generation;
    std::string m_entry;
};

// Resolves a handle of one kind; on failure records the misuse and answers
// the result to return.
template <class T>
CUresult lookup(Call& call, std::map<uint64_t, T>& objects, void* handle, Kind kind, const char* what,
                uint64_t* id, T** object) {
    const uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    if (!handle) return call.misuse(CUDA_ERROR_INVALID_HANDLE, std::string("null ") + what + " handle");
    if ((value & kHandlePrefixMask) != kHandlePrefix || (value & 0xF) != kind) {
        return call.misuse(CUDA_ERROR_INVALID_HANDLE, std::string("not a ") + what + " handle");
    }
    const uint64_t n = (value & ~kHandlePrefixMask) >> 4;
    auto it = objects.find(n);
    if (it == objects.end()) {
        return call.misuse(CUDA_ERROR_INVALID_HANDLE,
                           std::string(n < state().nextId ? "stale " : "unknown ") + what + " handle");
    }
    *id = n;
    *object = &it->second;
    return CUDA_SUCCESS;
}

uint64_t newId(State& s) { return s.nextId++ & kMaxId; }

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
void render(const State& s, const Decoder& d, const Surface& surface, Mapping& m) {
    const int format = d.info.OutputFormat;
    const bool wide = sixteenBit(format);
    const unsigned bps = wide ? 2 : 1;
    const unsigned tw = d.targetWidth;
    const unsigned th = d.targetHeight;
    const bool planar = planar444(format);
    const unsigned chromaCols = planar ? tw : (tw + 1) / 2;
    const unsigned chromaRows = planar ? th : (th + 1) / 2;
    const unsigned rowBytes = std::max(tw * bps, planar ? tw * bps : chromaCols * 2 * bps);
    const unsigned pitch = roundUp(rowBytes + s.pitchPadding, s.pitchAlignment);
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
        const CudaHooks cuda;
        if (cuda.unregisterRegion) cuda.unregisterRegion(address);
        m.registered = false;
    }
    m.memory.clear();
    m.memory.shrink_to_fit();
}

// Fast path: an unmapped frame keeps its rendered memory for a later map of
// the same picture (contents never change once filled).
void keepSpare(const State& s, Decoder& d, Mapping& m, unsigned long long address) {
    if (!fastPath() || !m.content) return;
    if (m.registered) {
        const CudaHooks cuda;
        if (cuda.unregisterRegion) cuda.unregisterRegion(address);
        m.registered = false;
    }
    if (d.spares.size() >= kMaxSpareFrames) d.spares.erase(d.spares.begin());
    SpareFrame spare;
    spare.memory = std::move(m.memory);
    spare.frame = m.frame;
    spare.content = std::move(m.content);
    spare.pitchAlignment = s.pitchAlignment;
    spare.pitchPadding = s.pitchPadding;
    d.spares.push_back(std::move(spare));
}

// Fast path: takes the spare rendered from the surface's picture at the
// decoder's target size and format, when there is one.
bool reuseSpare(const State& s, Decoder& d, const Surface& surface, Mapping& m) {
    if (!fastPath()) return false;
    m.content = surface.content;
    for (size_t i = d.spares.size(); i-- > 0;) {
        SpareFrame& spare = d.spares[i];
        if (spare.content != surface.content || !surface.content || spare.frame.width != d.targetWidth ||
            spare.frame.height != d.targetHeight || spare.frame.format != static_cast<int>(d.info.OutputFormat) ||
            spare.pitchAlignment != s.pitchAlignment || spare.pitchPadding != s.pitchPadding)
            continue;
        m.memory = std::move(spare.memory);
        m.frame = spare.frame;
        m.frame.decodeOrdinal = surface.ordinal;
        d.spares.erase(d.spares.begin() + static_cast<ptrdiff_t>(i));
        return true;
    }
    return false;
}

void releaseDecoderMappings(Decoder& d) {
    for (auto& entry : d.mappings) releaseMapping(entry.second, entry.first);
    d.mappings.clear();
    for (Surface& surface : d.surfaces) surface.mapped = 0;
}

HwSimNvcuvidCaps capsFor(const State& s, int codec, int chroma, int depth) {
    auto it = s.caps.find(CapsKey(codec, chroma, depth));
    if (it == s.caps.end()) return HwSimNvcuvidCaps{};
    return it->second;
}

}  // namespace

// ---- hooks for the parsers

void addViolation(const std::string& text) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    violationLocked(s, text);
}

uint64_t issuePicture(CUVIDPICPARAMS& params, const ContentPtr& content) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const uint64_t token = s.nextToken++;
    params.Reserved[0] = static_cast<unsigned int>(token & 0xFFFFFFFFu);
    params.Reserved[1] = static_cast<unsigned int>(token >> 32);
    Issued issued;
    issued.params = params;
    issued.content = content;
    s.issued[token] = std::move(issued);
    return token;
}

void retirePicture(uint64_t token) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.issued.erase(token);
}

bool takeScriptPacket(std::vector<HwSimNvcuvidEvent>* out) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.scripts.empty()) return false;
    if (fastPath()) {
        out->assign(s.scripts.front().begin(), s.scripts.front().end());
        s.scripts.push_back(std::move(s.scripts.front()));
    } else {
        *out = std::move(s.scripts.front());
    }
    s.scripts.pop_front();
    return true;
}

namespace {
// Benchmarks only (hwsim_nvcuvid_set_fast_path); kept through resets.
std::atomic<bool> g_fastPath{false};
}  // namespace

bool fastPath() { return g_fastPath.load(std::memory_order_relaxed); }

// ---- entry points

CUresult createVideoParser(CUvideoparser* pObj, CUVIDPARSERPARAMS* pParams) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call(s, "cuvidCreateVideoParser");
    if (pParams) {
        call.rec().parserParams = *pParams;
        call.rec().recordGiven = 1;
    }
    CUresult injected;
    if (call.injected(&injected)) return injected;
    if (!pObj || !pParams) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null argument");
    std::unique_ptr<SimParser> impl =
        s.mode == HWSIM_NVCUVID_MODE_SCRIPTED ? createScriptedParser(*pParams) : createRealParser(*pParams);
    if (!impl) return call.finish(CUDA_ERROR_NOT_SUPPORTED);
    const uint64_t id = newId(s);
    s.parsers[id].impl = std::move(impl);
    *pObj = makeHandle(id, kParser);
    call.rec().handle = *pObj;
    return call.finish(CUDA_SUCCESS);
}

CUresult parseVideoData(CUvideoparser obj, CUVIDSOURCEDATAPACKET* pPacket) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    Call call(s, "cuvidParseVideoData");
    call.rec().handle = obj;
    if (pPacket) {
        call.rec().packet = *pPacket;
        call.rec().recordGiven = 1;
        if (pPacket->payload_size <= kMaxPayload) call.keepData(pPacket->payload, pPacket->payload_size);
    }
    CUresult injected;
    if (call.injected(&injected)) return injected;
    uint64_t id = 0;
    Parser* parser = nullptr;
    CUresult r = lookup(call, s.parsers, obj, kParser, "parser", &id, &parser);
    if (r != CUDA_SUCCESS) return r;
    if (!pPacket) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null packet");
    if (pPacket->payload_size > kMaxPayload) {
        return call.misuse(CUDA_ERROR_INVALID_VALUE, "payload_size " + std::to_string(pPacket->payload_size) +
                                                         " beyond any packet");
    }
    if (pPacket->payload_size && !pPacket->payload) {
        return call.misuse(CUDA_ERROR_INVALID_VALUE, "payload_size without payload");
    }
    if (parser->busy) return call.misuse(CUDA_ERROR_NOT_PERMITTED, "parse from inside the parser's own callback");
    parser->busy = true;
    const uint64_t generation = s.generation;
    const CUVIDSOURCEDATAPACKET packet = *pPacket;
    lock.unlock();
    r = parser->impl->parse(packet);
    lock.lock();
    if (s.generation != generation) return r;
    parser->busy = false;
    return call.finish(r);
}

CUresult destroyVideoParser(CUvideoparser obj) {
    State& s = state();
    std::unique_ptr<SimParser> doomed;
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call(s, "cuvidDestroyVideoParser");
    call.rec().handle = obj;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    uint64_t id = 0;
    Parser* parser = nullptr;
    CUresult r = lookup(call, s.parsers, obj, kParser, "parser", &id, &parser);
    if (r != CUDA_SUCCESS) return r;
    if (parser->busy) return call.misuse(CUDA_ERROR_NOT_PERMITTED, "parser destroyed from inside its own callback");
    doomed = std::move(parser->impl);
    s.parsers.erase(id);
    return call.finish(CUDA_SUCCESS);
}

CUresult getDecoderCaps(CUVIDDECODECAPS* pdc) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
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
    std::lock_guard<std::mutex> lock(s.mutex);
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
        Lock* l = nullptr;
        CUresult r = lookup(call, s.locks, ci.vidLock, kLock, "context lock", &lockId, &l);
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
    const uint64_t id = newId(s);
    Decoder& d = s.decoders[id];
    d.info = ci;
    d.codedWidth = ci.ulWidth;
    d.codedHeight = ci.ulHeight;
    d.targetWidth = targetWidth;
    d.targetHeight = targetHeight;
    d.maxWidth = maxWidth;
    d.maxHeight = maxHeight;
    d.surfaceCount = ci.ulNumDecodeSurfaces;
    d.displayArea = ci.display_area;
    d.targetRect = ci.target_rect;
    d.lockId = lockId;
    d.surfaces.resize(ci.ulNumDecodeSurfaces);
    *phDecoder = makeHandle(id, kDecoder);
    call.rec().handle = *phDecoder;
    return call.finish(CUDA_SUCCESS);
}

CUresult reconfigureDecoder(CUvideodecoder hDecoder, CUVIDRECONFIGUREDECODERINFO* info) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call(s, "cuvidReconfigureDecoder");
    call.rec().handle = hDecoder;
    if (info) {
        call.rec().reconfigure = *info;
        call.rec().recordGiven = 1;
    }
    CUresult injected;
    if (call.injected(&injected)) return injected;
    uint64_t id = 0;
    Decoder* d = nullptr;
    CUresult r = lookup(call, s.decoders, hDecoder, kDecoder, "decoder", &id, &d);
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
    std::lock_guard<std::mutex> lock(s.mutex);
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
    uint64_t id = 0;
    Decoder* d = nullptr;
    CUresult r = lookup(call, s.decoders, hDecoder, kDecoder, "decoder", &id, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!pPicParams) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null picture parameters");
    const uint64_t token = pPicParams->Reserved[0] | (static_cast<uint64_t>(pPicParams->Reserved[1]) << 32);
    auto issued = s.issued.find(token);
    if (issued == s.issued.end()) {
        return call.misuse(CUDA_ERROR_INVALID_VALUE, "picture parameters not handed out by a decode callback in progress");
    }
    if (std::memcmp(&issued->second.params, pPicParams, sizeof(CUVIDPICPARAMS)) != 0) {
        return call.misuse(CUDA_ERROR_INVALID_VALUE, "picture parameters changed after the parser filled them");
    }
    const int index = pPicParams->CurrPicIdx;
    if (index < 0 || static_cast<unsigned>(index) >= d->surfaceCount) {
        return call.misuse(CUDA_ERROR_INVALID_VALUE, "CurrPicIdx " + std::to_string(index) + " outside the " +
                                                         std::to_string(d->surfaceCount) + " decode surfaces");
    }
    const ContentPtr& content = issued->second.content;
    if (content && (content->width > d->codedWidth || content->height > d->codedHeight)) {
        return call.misuse(CUDA_ERROR_INVALID_VALUE,
                           "picture of " + std::to_string(content->width) + "x" + std::to_string(content->height) +
                               " for a decoder of coded size " + std::to_string(d->codedWidth) + "x" +
                               std::to_string(d->codedHeight));
    }
    Surface& surface = d->surfaces[index];
    if (surface.mapped) violationLocked(s, call.entry() + ": decoding into surface " + std::to_string(index) +
                                               " while it is mapped");
    surface.content = issued->second.content;
    surface.ordinal = ++s.decodeOrdinal;
    auto status = s.statusOverrides.find(surface.ordinal);
    surface.statusSet = status != s.statusOverrides.end();
    surface.status = surface.statusSet ? status->second : cuvidDecodeStatus_Success;
    return call.finish(CUDA_SUCCESS);
}

CUresult getDecodeStatus(CUvideodecoder hDecoder, int nPicIdx, CUVIDGETDECODESTATUS* pStatus) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call(s, "cuvidGetDecodeStatus");
    call.rec().handle = hDecoder;
    call.rec().intArg = nPicIdx;
    call.rec().recordGiven = pStatus ? 1 : 0;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    uint64_t id = 0;
    Decoder* d = nullptr;
    CUresult r = lookup(call, s.decoders, hDecoder, kDecoder, "decoder", &id, &d);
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
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call(s, "cuvidMapVideoFrame64");
    recordMapArguments(call, hDecoder, nPicIdx, pVPP);
    CUresult injected;
    if (call.injected(&injected)) return injected;
    uint64_t id = 0;
    Decoder* d = nullptr;
    CUresult r = lookup(call, s.decoders, hDecoder, kDecoder, "decoder", &id, &d);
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
    Mapping m;
    if (!reuseSpare(s, *d, surface, m)) render(s, *d, surface, m);
    m.frame.pictureIndex = nPicIdx;
    unsigned long long address = 0;
    const CudaHooks cuda;
    if (cuda.registerRegion) {
        address = cuda.registerRegion(m.memory.data(), m.memory.size());
        m.registered = address != 0;
    }
    if (!address) {
        address = s.nextOwnAddress;
        s.nextOwnAddress += 1ull << 32;
    }
    m.frame.host = m.memory.data();
    Mapping& stored = d->mappings[address];
    stored = std::move(m);
    stored.frame.host = stored.memory.data();
    ++surface.mapped;
    s.mostMapped = std::max(s.mostMapped, static_cast<int>(d->mappings.size()));
    *pDevPtr = address;
    *pPitch = stored.frame.pitch;
    call.rec().address = address;
    call.rec().pitch = stored.frame.pitch;
    return call.finish(CUDA_SUCCESS);
}

CUresult unmapVideoFrame64(CUvideodecoder hDecoder, unsigned long long devPtr) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call(s, "cuvidUnmapVideoFrame64");
    call.rec().handle = hDecoder;
    call.rec().address = devPtr;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    uint64_t id = 0;
    Decoder* d = nullptr;
    CUresult r = lookup(call, s.decoders, hDecoder, kDecoder, "decoder", &id, &d);
    if (r != CUDA_SUCCESS) return r;
    auto it = d->mappings.find(devPtr);
    if (it == d->mappings.end()) {
        return call.misuse(CUDA_ERROR_INVALID_VALUE, "address not mapped by this decoder");
    }
    const int index = it->second.frame.pictureIndex;
    if (index >= 0 && static_cast<size_t>(index) < d->surfaces.size() && d->surfaces[index].mapped > 0) {
        --d->surfaces[index].mapped;
    }
    keepSpare(s, *d, it->second, it->first);
    releaseMapping(it->second, it->first);
    d->mappings.erase(it);
    return call.finish(CUDA_SUCCESS);
}

CUresult mapVideoFrame32(CUvideodecoder hDecoder, int nPicIdx, unsigned int* pDevPtr, unsigned int* pPitch,
                         CUVIDPROCPARAMS* pVPP) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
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
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call(s, "cuvidUnmapVideoFrame");
    call.rec().handle = hDecoder;
    call.rec().address = devPtr;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    return call.finish(CUDA_ERROR_NOT_SUPPORTED);
}

CUresult destroyDecoder(CUvideodecoder hDecoder) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call(s, "cuvidDestroyDecoder");
    call.rec().handle = hDecoder;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    uint64_t id = 0;
    Decoder* d = nullptr;
    CUresult r = lookup(call, s.decoders, hDecoder, kDecoder, "decoder", &id, &d);
    if (r != CUDA_SUCCESS) return r;
    if (!d->mappings.empty()) {
        return call.misuse(CUDA_ERROR_NOT_PERMITTED,
                           "decoder destroyed with " + std::to_string(d->mappings.size()) + " frames still mapped");
    }
    s.decoders.erase(id);
    return call.finish(CUDA_SUCCESS);
}

CUresult ctxLockCreate(CUvideoctxlock* pLock, CUcontext ctx) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call(s, "cuvidCtxLockCreate");
    call.rec().context = ctx;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    if (!pLock) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null lock pointer");
    if (!ctx) return call.misuse(CUDA_ERROR_INVALID_VALUE, "null context");
    const uint64_t id = newId(s);
    s.locks[id].context = ctx;
    *pLock = static_cast<CUvideoctxlock>(makeHandle(id, kLock));
    call.rec().handle = *pLock;
    return call.finish(CUDA_SUCCESS);
}

CUresult ctxLockDestroy(CUvideoctxlock lck) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call(s, "cuvidCtxLockDestroy");
    call.rec().handle = lck;
    CUresult injected;
    if (call.injected(&injected)) return injected;
    uint64_t id = 0;
    Lock* l = nullptr;
    CUresult r = lookup(call, s.locks, lck, kLock, "context lock", &id, &l);
    if (r != CUDA_SUCCESS) return r;
    if (l->held) violationLocked(s, call.entry() + ": context lock destroyed while held");
    for (const auto& d : s.decoders) {
        if (d.second.lockId == id) {
            violationLocked(s, call.entry() + ": context lock destroyed while a decoder uses it");
            break;
        }
    }
    s.locks.erase(id);
    return call.finish(CUDA_SUCCESS);
}

CUresult ctxLock(CUvideoctxlock lck, unsigned int flags, bool take) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call(s, take ? "cuvidCtxLock" : "cuvidCtxUnlock");
    call.rec().handle = lck;
    call.rec().intArg = static_cast<int>(flags);
    CUresult injected;
    if (call.injected(&injected)) return injected;
    uint64_t id = 0;
    Lock* l = nullptr;
    CUresult r = lookup(call, s.locks, lck, kLock, "context lock", &id, &l);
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

HWSIM_EXPORT void hwsim_nvcuvid_reset(void) {
    nvsim::State& s = state();
    std::map<uint64_t, nvsim::Parser> parsers;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.generation;
        parsers.swap(s.parsers);
        for (auto& d : s.decoders) nvsim::releaseDecoderMappings(d.second);
        s.decoders.clear();
        s.locks.clear();
        s.calls.clear();
        s.droppedCalls = 0;
        s.violations.clear();
        s.failures.resetCounts();
        s.mode = HWSIM_NVCUVID_MODE_REAL;
        s.scripts.clear();
        s.setDefaultCaps();
        s.pitchAlignment = 256;
        s.pitchPadding = 64;
        s.statusOverrides.clear();
        s.decodeOrdinal = 0;
        s.issued.clear();
        s.mostMapped = 0;
    }
    parsers.clear();   // libavcodec teardown outside the lock
}

HWSIM_EXPORT void hwsim_nvcuvid_set_fast_path(int on) { nvsim::g_fastPath.store(on != 0); }

HWSIM_EXPORT void hwsim_nvcuvid_set_mode(int mode) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mode = mode == HWSIM_NVCUVID_MODE_SCRIPTED ? HWSIM_NVCUVID_MODE_SCRIPTED : HWSIM_NVCUVID_MODE_REAL;
}

HWSIM_EXPORT void hwsim_nvcuvid_script_packet(const HwSimNvcuvidEvent* events, int count) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<HwSimNvcuvidEvent> packet;
    if (events && count > 0) packet.assign(events, events + count);
    s.scripts.push_back(std::move(packet));
}

HWSIM_EXPORT int hwsim_nvcuvid_script_left(void) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.scripts.size());
}

HWSIM_EXPORT void hwsim_nvcuvid_set_caps(int codec, int chromaFormat, int bitDepthMinus8, const HwSimNvcuvidCaps* caps) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const nvsim::CapsKey key(codec, chromaFormat, bitDepthMinus8);
    if (caps) {
        s.caps[key] = *caps;
    } else {
        s.caps.erase(key);
    }
}

HWSIM_EXPORT void hwsim_nvcuvid_set_pitch(unsigned int alignment, unsigned int minPadding) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pitchAlignment = alignment ? alignment : 1;
    s.pitchPadding = minPadding;
}

HWSIM_EXPORT void hwsim_nvcuvid_set_decode_status(int decodeOrdinal, int status) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.statusOverrides[decodeOrdinal] = status;
}

HWSIM_EXPORT void hwsim_nvcuvid_fail_call(const char* entry, int nth, int result) {
    if (!entry) return;
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.add(entry, nth, result);
}

HWSIM_EXPORT void hwsim_nvcuvid_clear_failures(void) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.clear();
}

HWSIM_EXPORT int hwsim_nvcuvid_call_count(const char* entry) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return entry ? s.failures.calls(entry) : s.failures.totalCalls();
}

HWSIM_EXPORT int hwsim_nvcuvid_call_log_size(void) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.calls.size());
}

HWSIM_EXPORT int hwsim_nvcuvid_call_log_dropped(void) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.droppedCalls);
}

HWSIM_EXPORT int hwsim_nvcuvid_call_log_entry(int index, HwSimNvcuvidCall* out) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!out || index < 0 || static_cast<size_t>(index) >= s.calls.size()) return -1;
    const nvsim::Record& r = s.calls[index];
    *out = r.call;
    out->data = r.data.empty() ? nullptr : r.data.data();
    if (std::strcmp(out->entry, "cuvidParseVideoData") == 0) out->packet.payload = out->data;
    if (std::strcmp(out->entry, "cuvidDecodePicture") == 0) out->picParams.pBitstreamData = out->data;
    return 0;
}

HWSIM_EXPORT void hwsim_nvcuvid_live(HwSimNvcuvidLive* out) {
    if (!out) return;
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::memset(out, 0, sizeof *out);
    out->parsers = static_cast<int>(s.parsers.size());
    out->decoders = static_cast<int>(s.decoders.size());
    for (const auto& d : s.decoders) out->mappings += static_cast<int>(d.second.mappings.size());
    out->ctxLocks = static_cast<int>(s.locks.size());
    for (const auto& l : s.locks) out->heldCtxLocks += l.second.held;
    out->mostMapped = s.mostMapped;
}

HWSIM_EXPORT int hwsim_nvcuvid_violation_count(void) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.violations.size());
}

HWSIM_EXPORT int hwsim_nvcuvid_violation(int index, char* text, int size) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (index < 0 || static_cast<size_t>(index) >= s.violations.size()) return -1;
    return sim::copyText(s.violations[index], text, size);
}

HWSIM_EXPORT int hwsim_nvcuvid_mapped_frame(unsigned long long address, HwSimNvcuvidFrame* out) {
    nvsim::State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& d : s.decoders) {
        auto it = d.second.mappings.find(address);
        if (it != d.second.mappings.end()) {
            if (out) *out = it->second.frame;
            return 0;
        }
    }
    return -1;
}
