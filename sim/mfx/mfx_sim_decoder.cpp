#include "mfx/mfx_sim_decoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "common/sim_sps.h"
#include "mfx/mfx_sim_decode_control.h"
#include "mfx/mfx_sim_records.h"

#define MFXSIM_DECODE_EXPORT extern "C" __attribute__((visibility("default")))

namespace mfxsim {

namespace {

// ---- Settings and records ---------------------------------------------------
// Settings and records under one lock, held only to read a setting or
// append a record; the counters are atomic.
class DecodeState final : public DecodeControl {
public:
    void reset() override {
        std::lock_guard<std::mutex> g(mu);
        ioMin = ioSuggested = ioType = 0;
        paramChangeConsumes = 0;
        reallocW = reallocH = 0;
        syntheticFourCC = MFX_FOURCC_NV12;
        gate = false;
        referenceHold = 0;
        async = false;
        submitList.clear();
        submitsFull.store(false);
        pictureList.clear();
        paramList.clear();
        waitList.clear();
    }
    void setIoSurf(mfxU16 mn, mfxU16 sg, mfxU16 type) override {
        underLock(mu, [&] {
            ioMin = mn;
            ioSuggested = sg;
            ioType = type;
        });
    }
    void setParamChangeConsumes(mfxU32 bytes) override { setUnderLock(mu, paramChangeConsumes, bytes); }
    void setReallocSize(mfxU16 w, mfxU16 h) override {
        underLock(mu, [&] {
            reallocW = w;
            reallocH = h;
        });
    }
    void setSyntheticFourCC(mfxU32 fourcc) override { setUnderLock(mu, syntheticFourCC, fourcc); }
    void holdSync(bool hold) override { setUnderLock(mu, gate, hold); }
    void setAsync(bool a) override { setUnderLock(mu, async, a); }
    void setReferenceHold(int n) override { setUnderLock(mu, referenceHold, std::max(0, n)); }
    void setSyntheticStreams(bool on) override { setUnderLock(mu, synthetic, on); }
    std::vector<DecodeSubmitRecord> submits() const override { return copyUnderLock(mu, submitList); }
    std::vector<DecodedPictureRecord> pictures() const override { return copyUnderLock(mu, pictureList); }
    std::vector<DecodeParamRecord> params() const override { return copyUnderLock(mu, paramList); }
    std::vector<mfxU32> syncWaits() const override { return copyUnderLock(mu, waitList); }
    int openDecoders() const override { return decoders.load(); }
    int heldSurfaces() const override { return held.load(); }

    mutable std::mutex mu;
    mfxU16 ioMin = 0, ioSuggested = 0, ioType = 0;
    mfxU32 paramChangeConsumes = 0;
    mfxU16 reallocW = 0, reallocH = 0;
    mfxU32 syntheticFourCC = MFX_FOURCC_NV12;
    bool gate = false;
    int referenceHold = 0;
    bool async = false;
    bool synthetic = false;            // kept by reset()
    std::atomic<int> decoders{0};
    std::atomic<int> held{0};
    std::atomic<bool> submitsFull{false};     // submitList holds kCallLogCapacity records
    // Deques: an append never moves what is already kept.
    std::deque<DecodeSubmitRecord> submitList;
    std::deque<DecodedPictureRecord> pictureList;
    std::deque<DecodeParamRecord> paramList;
    std::deque<mfxU32> waitList;
};

// Pictures written and SyncOperation waits are kept up to this many.
constexpr size_t kPictureLogCapacity = 100000;

DecodeState& state() {
    static DecodeState* s = new DecodeState();
    return *s;
}

// Submissions keep the first kCallLogCapacity records: a busy decoder
// retried for minutes of fake time keeps only the first records of a run.
void addSubmit(DecodeSubmitRecord rec) {
    DecodeState& st = state();
    std::lock_guard<std::mutex> g(st.mu);
    keepFirst(st.submitList, std::move(rec), kCallLogCapacity);
    if (st.submitList.size() >= kCallLogCapacity) st.submitsFull.store(true);
}

// Whether a submission's bytes are still kept: once the list is full they
// are not copied at all.
bool submitBytesKept() { return !state().submitsFull.load(); }

mfxStatus addParams(Call call, DecodeEnv& env, const mfxVideoParam* par, mfxStatus result) {
    DecodeParamRecord rec;
    rec.call = call;
    rec.session = env.session;
    rec.result = result;
    if (par) {
        rec.param = *par;
        rec.param.ExtParam = nullptr;
    }
    DecodeState& st = state();
    std::lock_guard<std::mutex> g(st.mu);
    keepFirst(st.paramList, rec, kCallLogCapacity);
    return result;
}

void fault(const DecodeEnv& env, const std::string& text) {
    if (env.faults) env.faults->push_back(text);
}

mfxU16 align16(uint32_t v) { return static_cast<mfxU16>((v + 15) & ~15u); }

// ---- Stream parsing -----------------------------------------------------------
struct Nal {
    size_t start = 0;                  // offset of the start code
    const uint8_t* data = nullptr;     // header byte onwards
    size_t size = 0;
    int type = 0;
};

// The NAL units of the data, into `out` (cleared first).
void nals(const uint8_t* data, size_t size, bool hevc, std::vector<Nal>* out) {
    out->clear();
    size_t i = 0;
    while (i + 3 <= size) {
        if (!(data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)) {
            ++i;
            continue;
        }
        size_t sc = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
        size_t begin = i + 3, end = begin;
        while (end + 3 <= size && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1)) ++end;
        if (end + 3 > size) end = size;
        size_t stop = end;
        while (stop > begin && data[stop - 1] == 0) --stop;
        if (begin < stop) {
            Nal n;
            n.start = sc;
            n.data = data + begin;
            n.size = stop - begin;
            n.type = hevc ? ((n.data[0] >> 1) & 0x3F) : (n.data[0] & 0x1F);
            out->push_back(n);
        }
        i = end;
    }
}

bool isSps(const Nal& n, bool hevc) { return hevc ? n.type == 33 : n.type == 7; }
bool isSlice(const Nal& n, bool hevc) {
    return hevc ? (n.type <= 9 || (n.type >= 16 && n.type <= 21)) : (n.type >= 1 && n.type <= 5);
}

struct HeaderInfo {
    bool found = false;
    size_t offset = 0;                 // first parameter-set byte
    bool synthetic = false;
    RealDecoder::StreamFormat format;
    bool tenBit = false;               // decoded as P010
    bool decodable = false;            // a format this runtime's hardware decodes
    std::vector<uint8_t> sps;
};

// Fills the format fields of a header whose size and depth are known: the
// formats the modelled hardware decodes are 4:2:0 at 8 bits (NV12) and, for
// HEVC, at 10 bits (P010); H.264 above 8 bits is not decodable. Nor is a
// real stream whose sides do not fit the 16-bit frame fields once aligned
// (synthetic ones report such sizes, saturated, so that tests see the
// application's own checks).
constexpr uint32_t kLargestSide = 0xFFF0;
void settle(HeaderInfo* h, bool hevc) {
    const RealDecoder::StreamFormat& f = h->format;
    h->tenBit = f.bitDepth == 10;
    h->decodable = f.chromaFormat == 1 && (f.bitDepth == 8 || (hevc && f.bitDepth == 10));
    if (!h->synthetic &&
        (std::max(f.codedWidth, f.width) > kLargestSide || std::max(f.codedHeight, f.height) > kLargestSide))
        h->decodable = false;
    h->found = f.width && f.height;
}

// A sequence header read from its SPS alone, as a runtime reads one.
HeaderInfo spsHeader(const Nal& n, bool hevc) {
    HeaderInfo h;
    hwsim::SpsInfo read;
    if (!(hevc ? hwsim::readHevcSps(n.data, n.size, &read) : hwsim::readH264Sps(n.data, n.size, &read))) return h;
    h.sps.assign(n.data, n.data + n.size);
    RealDecoder::StreamFormat& f = h.format;
    f.width = read.width;
    f.height = read.height;
    f.codedWidth = read.codedWidth;
    f.codedHeight = read.codedHeight;
    // libavcodec decodes monochrome H.264 as 4:2:0 with grey chroma; luma
    // and chroma of other depths it does not decode at all.
    f.chromaFormat = (!hevc && read.chromaFormat == 0) ? 1 : read.chromaFormat;
    f.bitDepth = read.bitDepthLuma == read.bitDepthChroma || read.chromaFormat == 0 ? read.bitDepthLuma : 0;
    settle(&h, hevc);
    return h;
}

// Reads the sequence header of the data, when it holds a whole one: the
// first SPS at or after offset `spsAt`. A real stream is read as libavcodec
// reads it when the data holds a picture that makes it tell (its pictures
// are what the runtime hands out), else from the SPS alone.
HeaderInfo findHeader(const uint8_t* data, size_t size, bool hevc, bool allowSynthetic, mfxU32 syntheticFourCC,
                      size_t spsAt) {
    HeaderInfo h;
    bool vps = !hevc, sps = false, pps = false;
    size_t first = size;
    const Nal* spsNal = nullptr;
    std::vector<Nal> list;
    nals(data, size, hevc, &list);
    for (const Nal& n : list) {
        bool ps = false;
        if (hevc && n.type == 32) vps = ps = true;
        if (isSps(n, hevc)) {
            sps = ps = true;
            if (!spsNal && n.start >= spsAt) spsNal = &n;
        }
        if (hevc ? n.type == 34 : n.type == 8) pps = ps = true;
        if (ps) first = std::min(first, n.start);
    }
    if (!(vps && sps && pps) || !spsNal) return h;
    h.offset = first;
    h.sps.assign(spsNal->data, spsNal->data + spsNal->size);
    // Synthetic templates: the size follows the marker "SSPS".
    std::vector<uint8_t> rbsp;
    for (size_t k = 0; k < spsNal->size; ++k) {
        if (k >= 2 && spsNal->data[k] == 3 && spsNal->data[k - 1] == 0 && spsNal->data[k - 2] == 0) continue;
        rbsp.push_back(spsNal->data[k]);
    }
    for (size_t k = 0; allowSynthetic && k + 8 <= rbsp.size(); ++k) {
        if (std::memcmp(&rbsp[k], "SSPS", 4) != 0) continue;
        h.synthetic = true;
        h.format.width = h.format.codedWidth = (uint32_t(rbsp[k + 4]) << 8) | rbsp[k + 5];
        h.format.height = h.format.codedHeight = (uint32_t(rbsp[k + 6]) << 8) | rbsp[k + 7];
        h.format.bitDepth = syntheticFourCC == MFX_FOURCC_P010 ? 10 : 8;
        settle(&h, hevc);
        return h;
    }
    if (!RealDecoder::probe(hevc, data + first, size - first, &h.format)) {
        HeaderInfo read = spsHeader(*spsNal, hevc);
        read.offset = first;
        return read;
    }
    settle(&h, hevc);
    return h;
}

// findHeader with the settings of the decode control.
HeaderInfo headerOf(const uint8_t* data, size_t size, bool hevc, size_t spsAt = 0) {
    bool synthetic;
    mfxU32 fourcc;
    {
        std::lock_guard<std::mutex> g(state().mu);
        synthetic = state().synthetic;
        fourcc = state().syntheticFourCC;
    }
    return findHeader(data, size, hevc, synthetic, fourcc, spsAt);
}

bool syntheticStreams() {
    std::lock_guard<std::mutex> g(state().mu);
    return state().synthetic;
}

// Longest time, in access units, a picture may stay inside libavcodec
// (16 reordered pictures and the one being decoded).
constexpr int64_t kMaxReorderDelay = 17;

// The first slice of a picture: H.264 first_mb_in_slice 0 (its ue(v) code
// starts with a 1 bit), HEVC first_slice_segment_in_pic_flag.
bool firstSliceOfPicture(const Nal& n, bool hevc) {
    const size_t at = hevc ? 2 : 1;
    return n.size > at && (n.data[at] & 0x80) != 0;
}

// Where the access unit that starts at list[first] ends: the start of the
// next picture's first NAL unit (a parameter set, delimiter or SEI after a
// slice, or another picture's first slice), or `size`. In synthetic streams
// every slice is a picture of its own.
size_t accessUnitEnd(const std::vector<Nal>& list, size_t first, size_t size, bool hevc, bool synthetic) {
    bool slice = false;
    for (size_t k = first; k < list.size(); ++k) {
        const Nal& n = list[k];
        if (isSlice(n, hevc)) {
            if (slice && (synthetic || firstSliceOfPicture(n, hevc))) return n.start;
            slice = true;
            continue;
        }
        // AUD, VPS/SPS/PPS and prefix SEI open the next picture.
        const bool opens = hevc ? (n.type >= 32 && n.type <= 35) || n.type == 39 : (n.type >= 6 && n.type <= 9);
        if (slice && opens) return n.start;
    }
    return size;
}

void fillInfo(mfxFrameInfo& fi, const HeaderInfo& h) {
    std::memset(&fi, 0, sizeof fi);
    // A format the hardware does not decode has no FourCC.
    fi.FourCC = !h.decodable ? 0 : h.tenBit ? MFX_FOURCC_P010 : MFX_FOURCC_NV12;
    const RealDecoder::StreamFormat& f = h.format;
    fi.ChromaFormat = static_cast<mfxU16>(f.chromaFormat);
    fi.Width = align16(std::min(kLargestSide, std::max(f.codedWidth, f.width)));
    fi.Height = align16(std::min(kLargestSide, std::max(f.codedHeight, f.height)));
    fi.CropW = static_cast<mfxU16>(f.width);
    fi.CropH = static_cast<mfxU16>(f.height);
    fi.FrameRateExtN = 30;
    fi.FrameRateExtD = 1;
    fi.AspectRatioW = fi.AspectRatioH = 1;
    fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    if (f.bitDepth > 8) {
        fi.BitDepthLuma = fi.BitDepthChroma = static_cast<mfxU16>(f.bitDepth);
        fi.Shift = h.tenBit ? 1 : 0;
    }
}

bool codecKnown(mfxU32 id) { return id == MFX_CODEC_AVC || id == MFX_CODEC_HEVC; }

// Whether parameters name a format the hardware decodes (see classify): an
// unset FourCC passes; H.264 is 8-bit NV12 only.
bool hardwareDecodes(const mfxVideoParam& p) {
    const mfxFrameInfo& f = p.mfx.FrameInfo;
    if (f.FourCC && f.FourCC != MFX_FOURCC_NV12 && f.FourCC != MFX_FOURCC_P010) return false;
    if (p.mfx.CodecId == MFX_CODEC_AVC && (f.FourCC == MFX_FOURCC_P010 || f.BitDepthLuma > 8 || f.BitDepthChroma > 8))
        return false;
    return true;
}

// Benchmarks only (mfxsim_set_fast_decode): synthetic pictures are not
// written, as a device writes its surfaces without the CPU.
std::atomic<bool> g_fastDecode{false};

mfxU16 atomicAdd(mfxU16* v, int d) {
    return __atomic_add_fetch(v, static_cast<mfxU16>(d), __ATOMIC_ACQ_REL);
}

}  // namespace

void decodeSessionOpened() { ++state().decoders; }
void decodeSessionClosed() { --state().decoders; }

Decoder::~Decoder() { stopWorker(); }

void Decoder::stopWorker() {
    {
        std::lock_guard<std::mutex> g(m_workerLock);
        m_workerStop = true;
        m_jobs.clear();
    }
    m_workerWake.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

void Decoder::runWorker() {
    std::unique_lock<std::mutex> g(m_workerLock);
    for (;;) {
        m_workerWake.wait(g, [this] { return m_workerStop || !m_jobs.empty(); });
        if (m_workerStop) return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        g.unlock();
        std::vector<std::string> faults;
        const mfxStatus st = write(job.task, job.hasAllocator ? &job.allocator : nullptr, job.session, &faults);
        g.lock();
        for (auto& f : faults) m_workerFaults.push_back(std::move(f));
        m_results[job.id] = st;
        m_workerWake.notify_all();
    }
}

// ---- Calls without a decoder --------------------------------------------------
mfxStatus Decoder::decodeHeader(mfxBitstream* bs, mfxVideoParam* par, DecodeEnv& env) {
    if (!bs || !par) return MFX_ERR_NULL_PTR;
    if (!codecKnown(par->mfx.CodecId)) {
        fault(env, "DecodeHeader: CodecId is not set to AVC or HEVC");
        return MFX_ERR_UNSUPPORTED;
    }
    if (!bs->Data && bs->DataLength) return MFX_ERR_NULL_PTR;
    if (bs->DataOffset > bs->MaxLength || bs->DataLength > bs->MaxLength - bs->DataOffset) {
        fault(env, "DecodeHeader: DataOffset + DataLength exceed MaxLength");
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    const bool hevc = par->mfx.CodecId == MFX_CODEC_HEVC;
    HeaderInfo h = bs->DataLength ? headerOf(bs->Data + bs->DataOffset, bs->DataLength, hevc) : HeaderInfo();
    if (!h.found) {
        const mfxU32 keep = std::min<mfxU32>(3, bs->DataLength);
        bs->DataOffset += bs->DataLength - keep;
        bs->DataLength = keep;
        return MFX_ERR_MORE_DATA;
    }
    bs->DataOffset += static_cast<mfxU32>(h.offset);
    bs->DataLength -= static_cast<mfxU32>(h.offset);
    fillInfo(par->mfx.FrameInfo, h);
    // A header of a format the hardware does not decode (H.264 above 8 bits,
    // anything but 4:2:0 at 8 or 10 bits) is read but refused.
    return addParams(Call::DecodeDecodeHeader, env, par, h.decodable ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED);
}

mfxStatus Decoder::query(mfxVideoParam* in, mfxVideoParam* out, DecodeEnv& env) {
    if (!out) return MFX_ERR_NULL_PTR;
    if (!in) {
        mfxU32 codec = out->mfx.CodecId;
        std::memset(&out->mfx, 0, sizeof out->mfx);
        out->mfx.CodecId = codec;
        out->IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
        out->AsyncDepth = 1;
        return codecKnown(codec) ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
    }
    if (!codecKnown(in->mfx.CodecId)) {
        fault(env, "DecodeQuery: CodecId is not set to AVC or HEVC");
        return MFX_ERR_UNSUPPORTED;
    }
    if (in != out) {
        mfxExtBuffer** ext = out->ExtParam;
        mfxU16 n = out->NumExtParam;
        *out = *in;
        out->ExtParam = ext;
        out->NumExtParam = n;
    }
    if (!hardwareDecodes(*out)) {
        out->mfx.FrameInfo.FourCC = 0;       // the field it cannot take, zeroed
        return MFX_ERR_UNSUPPORTED;
    }
    return MFX_ERR_NONE;
}

mfxStatus Decoder::queryIOSurf(mfxVideoParam* par, mfxFrameAllocRequest* request, DecodeEnv& env) {
    if (!par || !request) return MFX_ERR_NULL_PTR;
    if (!codecKnown(par->mfx.CodecId) || !(par->IOPattern & (MFX_IOPATTERN_OUT_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY))) {
        fault(env, "DecodeQueryIOSurf: CodecId or output IOPattern missing");
        return MFX_ERR_INVALID_VIDEO_PARAM;
    }
    std::memset(request, 0, sizeof *request);
    request->Info = par->mfx.FrameInfo;
    DecodeState& st = state();
    std::lock_guard<std::mutex> g(st.mu);
    if (st.ioMin || st.ioSuggested) {
        request->NumFrameMin = st.ioMin;
        request->NumFrameSuggested = st.ioSuggested;
    } else {
        request->NumFrameMin = static_cast<mfxU16>(std::max<mfxU16>(1, par->AsyncDepth) + 1);
        request->NumFrameSuggested = static_cast<mfxU16>(request->NumFrameMin + 2);
    }
    request->Type = st.ioType ? st.ioType
                              : static_cast<mfxU16>(MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE |
                                                    ((par->IOPattern & MFX_IOPATTERN_OUT_SYSTEM_MEMORY)
                                                         ? MFX_MEMTYPE_SYSTEM_MEMORY
                                                         : MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET));
    return MFX_ERR_NONE;
}

namespace {
// The mandated fields of DECODE_Init and Reset.
bool checkParams(const mfxVideoParam& p, DecodeEnv& env, const char* what) {
    const mfxFrameInfo& f = p.mfx.FrameInfo;
    std::string why;
    if (!codecKnown(p.mfx.CodecId)) why = "CodecId is not AVC or HEVC";
    else if (!(p.IOPattern & (MFX_IOPATTERN_OUT_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY))) why = "no output IOPattern";
    else if (f.FourCC != MFX_FOURCC_NV12 && f.FourCC != MFX_FOURCC_P010) why = "FourCC is neither NV12 nor P010";
    else if (!f.Width || !f.Height || (f.Width & 15) || (f.Height & 15)) why = "Width/Height zero or not aligned to 16";
    else if (f.ChromaFormat != MFX_CHROMAFORMAT_YUV420) why = "ChromaFormat is not 4:2:0";
    else if (p.NumExtParam && !p.ExtParam) why = "NumExtParam without ExtParam";
    if (why.empty()) return true;
    fault(env, std::string(what) + ": " + why);
    return false;
}
}  // namespace

mfxStatus Decoder::init(std::unique_ptr<Decoder>& slot, mfxVideoParam* par, DecodeEnv& env) {
    if (!par) return MFX_ERR_NULL_PTR;
    return addParams(Call::DecodeInit, env, par, initBody(slot, par, env));
}

mfxStatus Decoder::initBody(std::unique_ptr<Decoder>& slot, mfxVideoParam* par, DecodeEnv& env) {
    if (slot) {
        fault(env, "DecodeInit on a decoder that is already initialised");
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    if (!checkParams(*par, env, "DecodeInit")) return MFX_ERR_INVALID_VIDEO_PARAM;
    if (!hardwareDecodes(*par)) return MFX_ERR_UNSUPPORTED;
    std::unique_ptr<Decoder> d(new Decoder());
    d->m_par = *par;
    d->m_par.ExtParam = nullptr;
    d->m_par.NumExtParam = 0;
    d->m_reported = par->mfx.FrameInfo;
    d->m_limit = par->mfx.FrameInfo;
    if (env.allocator) {
        mfxFrameAllocRequest req{};
        mfxStatus st = queryIOSurf(par, &req, env);
        if (st != MFX_ERR_NONE) return st;
        st = env.allocator->Alloc(env.allocator->pthis, &req, &d->m_response);
        if (st != MFX_ERR_NONE) return MFX_ERR_MEMORY_ALLOC;
        d->m_hasResponse = true;
    }
    {
        std::lock_guard<std::mutex> g(state().mu);
        d->m_async = state().async;
    }
    if (d->m_async) {
        Decoder* raw = d.get();
        d->m_worker = std::thread([raw] { raw->runWorker(); });
    }
    slot = std::move(d);
    decodeSessionOpened();
    return MFX_ERR_NONE;
}

// ---- Decoder ------------------------------------------------------------------
void Decoder::hold(mfxFrameSurface1* s) {
    atomicAdd(&s->Data.Locked, 1);
    if (m_held[s]++ == 0) ++state().held;
}

void Decoder::release(mfxFrameSurface1* s) {
    auto it = m_held.find(s);
    if (it == m_held.end()) return;
    atomicAdd(&s->Data.Locked, -1);
    if (--it->second == 0) {
        m_held.erase(it);
        --state().held;
    }
}

mfxStatus Decoder::reset(mfxVideoParam* par, DecodeEnv& env) {
    if (!par) return MFX_ERR_NULL_PTR;
    return addParams(Call::DecodeReset, env, par, resetBody(par, env));
}

mfxStatus Decoder::resetBody(mfxVideoParam* par, DecodeEnv& env) {
    if (!checkParams(*par, env, "DecodeReset")) return MFX_ERR_INVALID_VIDEO_PARAM;
    if (!hardwareDecodes(*par)) return MFX_ERR_UNSUPPORTED;
    const mfxFrameInfo& f = par->mfx.FrameInfo;
    if (f.Width > m_limit.Width || f.Height > m_limit.Height || f.FourCC != m_limit.FourCC ||
        par->mfx.CodecId != m_par.mfx.CodecId)
        return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    // Pictures decoded but not handed out are dropped; tasks already handed
    // out stay to be synchronised.
    for (auto& c : m_cached) release(c.second.surface);
    m_cached.clear();
    m_ready.clear();
    if (m_real) m_real->flush();
    if (!m_pendingSps.empty()) m_sps = m_pendingSps;
    m_pendingSps.clear();
    // The new sequence's own size is what GetVideoParam and the output
    // surfaces report; the initialised size stays the limit (m_limit).
    m_par = *par;
    m_par.ExtParam = nullptr;
    m_par.NumExtParam = 0;
    m_draining = false;
    m_reported = m_par.mfx.FrameInfo;
    m_reported.CropW = f.CropW;
    m_reported.CropH = f.CropH;
    return MFX_ERR_NONE;
}

mfxStatus Decoder::getVideoParam(mfxVideoParam* par) {
    if (!par) return MFX_ERR_NULL_PTR;
    mfxExtBuffer** ext = par->ExtParam;
    mfxU16 n = par->NumExtParam;
    *par = m_par;
    par->mfx.FrameInfo = m_reported;
    par->ExtParam = ext;
    par->NumExtParam = n;
    return MFX_ERR_NONE;
}

void Decoder::scriptedFrameAsync(mfxStatus status, mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out,
                                 uint32_t session) {
    if (out) *out = nullptr;
    DecodeSubmitRecord rec;
    rec.session = session;
    rec.result = status;
    rec.work = reinterpret_cast<uintptr_t>(work);
    if (bs && bs->Data && bs->DataOffset <= bs->MaxLength && bs->DataLength <= bs->MaxLength - bs->DataOffset) {
        rec.hadBitstream = true;
        rec.dataOffset = bs->DataOffset;
        rec.dataLength = bs->DataLength;
        rec.timeStamp = bs->TimeStamp;
        if (submitBytesKept()) rec.bytes.assign(bs->Data + bs->DataOffset, bs->Data + bs->DataOffset + bs->DataLength);
    }
    addSubmit(std::move(rec));
    DecodeState& st = state();
    std::lock_guard<std::mutex> g(st.mu);
    if (status == MFX_WRN_VIDEO_PARAM_CHANGED && bs) {
        const mfxU32 n = std::min(st.paramChangeConsumes, bs->DataLength);
        bs->DataOffset += n;
        bs->DataLength -= n;
    }
    if (status == MFX_ERR_REALLOC_SURFACE && st.reallocW && st.reallocH) {
        m_reported.Width = std::max(m_reported.Width, st.reallocW);
        m_reported.Height = std::max(m_reported.Height, st.reallocH);
    }
}

mfxSyncPoint Decoder::output(Task task, mfxFrameSurface1** out, const DecodeEnv& env) {
    mfxFrameSurface1* s = task.surface;
    s->Data.TimeStamp = task.timeStamp;
    s->Data.FrameOrder = task.order;
    s->Info.CropX = s->Info.CropY = 0;
    // The surface reports its picture's sequence: the aligned size and the
    // visible size (never more than the surface holds).
    s->Info.CropW = m_reported.CropW;
    s->Info.CropH = m_reported.CropH;
    mfxU16 w = m_reported.Width, h = m_reported.Height;
    if (task.real) {
        s->Info.CropW = static_cast<mfxU16>(task.picture.width);
        s->Info.CropH = static_cast<mfxU16>(task.picture.height);
        w = align16(task.picture.width);
        h = align16(task.picture.height);
    }
    if (w && w <= s->Info.Width) s->Info.Width = w;
    if (h && h <= s->Info.Height) s->Info.Height = h;
    *out = s;
    const uint64_t id = m_nextSync++;
    if (m_async) {
        Job job;
        job.id = id;
        // The worker gets the picture (moved, not copied); the task kept
        // here only needs the rest.
        Task kept;
        kept.surface = task.surface;
        kept.order = task.order;
        kept.timeStamp = task.timeStamp;
        kept.real = task.real;
        job.task = std::move(task);
        task = std::move(kept);
        job.hasAllocator = env.allocator != nullptr;
        if (env.allocator) job.allocator = *env.allocator;
        job.session = env.session;
        {
            std::lock_guard<std::mutex> g(m_workerLock);
            m_jobs.push_back(std::move(job));
        }
        m_workerWake.notify_all();
    }
    m_tasks[id] = std::move(task);
    return reinterpret_cast<mfxSyncPoint>(static_cast<uintptr_t>(0x5D000000u + id));
}

mfxStatus Decoder::decodeFrameAsync(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out,
                                    mfxSyncPoint* syncp, DecodeEnv& env) {
    DecodeSubmitRecord rec;
    rec.session = env.session;
    rec.work = reinterpret_cast<uintptr_t>(work);
    auto finish = [&](mfxStatus s) {
        rec.result = s;
        rec.output = (out && *out) ? reinterpret_cast<uintptr_t>(*out) : 0;
        addSubmit(std::move(rec));
        return s;
    };
    if (!out || !syncp) return finish(MFX_ERR_NULL_PTR);
    *out = nullptr;
    if (bs) {
        rec.hadBitstream = true;
        rec.dataOffset = bs->DataOffset;
        rec.dataLength = bs->DataLength;
        rec.timeStamp = bs->TimeStamp;
        if (bs->DataOffset > bs->MaxLength || bs->DataLength > bs->MaxLength - bs->DataOffset) {
            fault(env, "DecodeFrameAsync: DataOffset + DataLength exceed MaxLength");
            return finish(MFX_ERR_UNDEFINED_BEHAVIOR);
        }
        if (bs->DataLength && !bs->Data) return finish(MFX_ERR_NULL_PTR);
        if (bs->DataLength && submitBytesKept())
            rec.bytes.assign(bs->Data + bs->DataOffset, bs->Data + bs->DataOffset + bs->DataLength);
    }
    if (!work) return finish(MFX_ERR_NULL_PTR);
    const mfxU16 locked = __atomic_load_n(&work->Data.Locked, __ATOMIC_ACQUIRE);
    if (locked != 0) {
        fault(env, "DecodeFrameAsync: surface_work is locked");
        return finish(MFX_ERR_UNDEFINED_BEHAVIOR);
    }
    if (work->Info.FourCC != m_limit.FourCC || work->Info.Width < m_limit.Width || work->Info.Height < m_limit.Height) {
        fault(env, "DecodeFrameAsync: surface_work smaller than the initialised size or of another FourCC");
        return finish(MFX_ERR_INVALID_VIDEO_PARAM);
    }
    if (work->Info.Width < m_reported.Width || work->Info.Height < m_reported.Height)
        return finish(MFX_ERR_REALLOC_SURFACE);
    if (!work->Data.MemId && !work->Data.Y) {
        fault(env, "DecodeFrameAsync: surface_work has neither a MemId nor planes");
        return finish(MFX_ERR_NULL_PTR);
    }
    if (!bs) {
        // Drain: libavcodec gives up every picture it still holds, which go
        // out one per call; then the surfaces of packets that never produced
        // a picture are given back.
        if (!m_draining && m_real) {
            std::vector<RealPicture> pics;
            m_real->drain(&pics);
            for (auto& p : pics) m_ready.push_back(std::move(p));
        }
        m_draining = true;
        if (handOut(out, syncp, env)) return finish(MFX_ERR_NONE);
        m_draining = false;
        for (auto& c : m_cached) release(c.second.surface);
        m_cached.clear();
        return finish(MFX_ERR_MORE_DATA);
    }
    m_draining = false;
    // One access unit at a time. The call stops at an event: a picture to
    // hand out, a new sequence header, or a second picture that needs
    // another work surface; DataOffset then points at the rest.
    const bool hevc = m_par.mfx.CodecId == MFX_CODEC_HEVC;
    bool workUsed = false;
    while (bs->DataLength > 0) {
        const uint8_t* data = bs->Data + bs->DataOffset;
        const size_t size = bs->DataLength;
        // Scratch lists kept by the thread, so that a call allocates nothing
        // for them once they have grown.
        thread_local std::vector<Nal> list, au;
        nals(data, size, hevc, &list);
        const size_t auSize = accessUnitEnd(list, 0, size, hevc, m_modeKnown ? m_synthetic : syntheticStreams());
        au.clear();
        for (const Nal& n : list)
            if (n.start < auSize) au.push_back(n);
        // Every sequence header of the unit is checked, not only the first,
        // and with or without a picture of its own in the unit.
        for (size_t k = 0; k < au.size(); ++k) {
            const Nal& n = au[k];
            if (!isSps(n, hevc)) continue;
            std::vector<uint8_t> sps(n.data, n.data + n.size);
            if (sps == m_sps) continue;
            HeaderInfo h = headerOf(data, auSize, hevc, n.start);
            if (m_sps.empty()) {
                m_synthetic = h.synthetic;
                m_modeKnown = true;
                m_sps = sps;
                continue;
            }
            if (!h.found && !m_synthetic) h = spsHeader(n, hevc);
            if (!h.found) continue;
            // A picture of this call went into the work surface: another one
            // first, so that the header's answer leaves no surface in doubt.
            if (workUsed) return finish(MFX_ERR_MORE_SURFACE);
            // A new sequence header. One that the surfaces cannot hold (larger,
            // another FourCC, or a format the hardware does not decode) leaves
            // the data at the header: at its SPS, or at the VPS just before it.
            const mfxU32 fourcc = !h.decodable ? 0 : h.tenBit ? MFX_FOURCC_P010 : MFX_FOURCC_NV12;
            const RealDecoder::StreamFormat& f = h.format;
            if (align16(std::max(f.codedWidth, f.width)) > m_limit.Width ||
                align16(std::max(f.codedHeight, f.height)) > m_limit.Height || fourcc != m_limit.FourCC) {
                size_t at = k;
                while (hevc && at > 0 && au[at - 1].type == 32) --at;
                consume(bs, au[at].start);
                return finish(MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
            }
            // One that fits: nothing of this unit is consumed.
            m_pendingSps = sps;
            return finish(MFX_WRN_VIDEO_PARAM_CHANGED);
        }
        bool picture = false;
        for (const Nal& n : au) picture = picture || isSlice(n, hevc);
        if (!m_modeKnown) {
            // Data before the first header is skipped.
            consume(bs, auSize);
            continue;
        }
        if (picture && workUsed) return finish(MFX_ERR_MORE_SURFACE);
        if (m_synthetic) {
            consume(bs, auSize);
            if (!picture) continue;
            hold(work);
            Task t;
            t.surface = work;
            t.order = m_nextOrder++;
            t.timeStamp = bs->TimeStamp;
            *syncp = output(std::move(t), out, env);
            return finish(MFX_ERR_NONE);
        }
        if (!m_real) m_real = RealDecoder::open(hevc);
        if (!m_real) return finish(MFX_ERR_DEVICE_FAILED);
        const int64_t seq = m_nextSequence++;
        std::vector<RealPicture> pics;
        const bool decoded = m_real->decode(data, auSize, seq, &pics);
        consume(bs, auSize);
        if (decoded && picture) {
            hold(work);
            workUsed = true;
            m_cached[seq] = Cached{work, bs->TimeStamp};
        }
        for (auto& p : pics) m_ready.push_back(std::move(p));
        // A picture libavcodec has not given up within the longest reorder
        // delay never comes: its surface goes back, as a runtime's would.
        while (!m_cached.empty() && m_cached.begin()->first + kMaxReorderDelay < seq) {
            release(m_cached.begin()->second.surface);
            m_cached.erase(m_cached.begin());
        }
        if (handOut(out, syncp, env)) return finish(MFX_ERR_NONE);
    }
    if (handOut(out, syncp, env)) return finish(MFX_ERR_NONE);
    return finish(MFX_ERR_MORE_DATA);
}

void Decoder::consume(mfxBitstream* bs, size_t bytes) {
    const mfxU32 n = static_cast<mfxU32>(std::min<size_t>(bytes, bs->DataLength));
    bs->DataOffset += n;
    bs->DataLength -= n;
}

bool Decoder::handOut(mfxFrameSurface1** out, mfxSyncPoint* syncp, const DecodeEnv& env) {
    while (!m_ready.empty()) {
        RealPicture p = std::move(m_ready.front());
        m_ready.pop_front();
        auto it = m_cached.find(p.sequence);
        if (it == m_cached.end()) continue;
        if (align16(p.width) > m_limit.Width || align16(p.height) > m_limit.Height ||
            (p.tenBit ? MFX_FOURCC_P010 : MFX_FOURCC_NV12) != m_limit.FourCC) {
            // libavcodec decoded a sequence whose header this runtime did not
            // see as one: the stand-in's own fault, not the application's.
            // The picture is not written; its surface goes back.
            fault(env, "DecodeFrameAsync: the stand-in decoded a " + std::to_string(p.width) + "x" +
                           std::to_string(p.height) + (p.tenBit ? " 10-bit" : " 8-bit") +
                           " picture of a sequence it did not report");
            release(it->second.surface);
            m_cached.erase(it);
            continue;
        }
        Task t;
        t.surface = it->second.surface;
        t.timeStamp = it->second.timeStamp;
        t.order = m_nextOrder++;
        t.real = true;
        t.picture = std::move(p);
        m_cached.erase(it);
        *syncp = output(std::move(t), out, env);
        return true;
    }
    return false;
}

bool Decoder::hasTask(mfxSyncPoint syncp) const {
    const uintptr_t v = reinterpret_cast<uintptr_t>(syncp);
    return v > 0x5D000000u && m_tasks.count(v - 0x5D000000u) != 0;
}

mfxStatus Decoder::write(Task& task, const mfxFrameAllocator* allocator, uint32_t session,
                         std::vector<std::string>* faults) {
    DecodeEnv env;
    env.session = session;
    env.allocator = allocator;
    env.faults = faults;
    mfxFrameSurface1* s = task.surface;
    mfxFrameData d = s->Data;          // the runtime's own view of the frame
    const bool viaAllocator = !s->Data.Y;
    if (viaAllocator) {
        if (!env.allocator) {
            fault(env, "SyncOperation: a surface without planes and no allocator registered");
            return MFX_ERR_NULL_PTR;
        }
        d.Y = d.UV = nullptr;
        mfxStatus st = env.allocator->Lock(env.allocator->pthis, s->Data.MemId, &d);
        if (st != MFX_ERR_NONE) return st;
    }
    const bool ten = s->Info.FourCC == MFX_FOURCC_P010;
    const size_t bps = ten ? 2 : 1;
    const size_t pitch = (size_t(d.PitchHigh) << 16) | d.PitchLow;
    const uint32_t w = task.real ? task.picture.width : s->Info.CropW;
    const uint32_t h = task.real ? task.picture.height : s->Info.CropH;
    mfxStatus result = MFX_ERR_NONE;
    if (!d.Y || !d.UV || w > s->Info.Width || h > s->Info.Height || pitch < w * bps) {
        fault(env, "SyncOperation: the surface's planes cannot hold the picture");
        result = MFX_ERR_UNDEFINED_BEHAVIOR;
    } else if (task.real) {
        const RealPicture& p = task.picture;
        if (p.tenBit != ten) {
            fault(env, "SyncOperation: surface FourCC does not match the stream's bit depth");
            result = MFX_ERR_UNDEFINED_BEHAVIOR;
        } else {
            const size_t cw = (w + 1) / 2;
            for (uint32_t r = 0; r < h; ++r) std::memcpy(d.Y + r * pitch, &p.y[r * w * bps], w * bps);
            for (uint32_t r = 0; r < (h + 1) / 2; ++r) std::memcpy(d.UV + r * pitch, &p.uv[r * cw * 2 * bps], cw * 2 * bps);
        }
    } else if (!g_fastDecode.load(std::memory_order_relaxed)) {
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) {
                const uint8_t v = syntheticY(task.order, c, r);
                if (ten) {
                    const uint16_t x = static_cast<uint16_t>(v << 8);
                    std::memcpy(d.Y + r * pitch + 2 * c, &x, 2);
                } else {
                    d.Y[r * pitch + c] = v;
                }
            }
        for (uint32_t r = 0; r < h / 2; ++r)
            for (uint32_t c = 0; c < w / 2; ++c) {
                const uint8_t u = syntheticU(task.order, c, r), v = syntheticV(task.order, c, r);
                if (ten) {
                    const uint16_t a = static_cast<uint16_t>(u << 8), b = static_cast<uint16_t>(v << 8);
                    std::memcpy(d.UV + r * pitch + 4 * c, &a, 2);
                    std::memcpy(d.UV + r * pitch + 4 * c + 2, &b, 2);
                } else {
                    d.UV[r * pitch + 2 * c] = u;
                    d.UV[r * pitch + 2 * c + 1] = v;
                }
            }
    }
    if (viaAllocator) env.allocator->Unlock(env.allocator->pthis, s->Data.MemId, &d);
    if (result == MFX_ERR_NONE) {
        DecodedPictureRecord rec;
        rec.session = env.session;
        rec.surface = reinterpret_cast<uintptr_t>(s);
        rec.order = task.order;
        rec.timeStamp = task.timeStamp;
        rec.width = static_cast<uint16_t>(w);
        rec.height = static_cast<uint16_t>(h);
        rec.fourcc = s->Info.FourCC;
        std::lock_guard<std::mutex> g(state().mu);
        keepFirst(state().pictureList, rec, kPictureLogCapacity);
    }
    return result;
}

mfxStatus Decoder::sync(mfxSyncPoint syncp, mfxU32 wait, bool scripted, mfxStatus status, DecodeEnv& env) {
    bool gate;
    int referenceHold;
    {
        std::lock_guard<std::mutex> g(state().mu);
        keepFirst(state().waitList, wait, kPictureLogCapacity);
        gate = state().gate;
        referenceHold = state().referenceHold;
    }
    const uint64_t id = reinterpret_cast<uintptr_t>(syncp) - 0x5D000000u;
    auto it = m_tasks.find(id);
    if (it == m_tasks.end()) return MFX_ERR_NOT_FOUND;
    if (gate) return MFX_WRN_IN_EXECUTION;
    if (scripted && status > 0) return status;
    Task task = std::move(it->second);
    m_tasks.erase(it);
    if (scripted && status < 0) {
        if (m_async) {
            // The worker may be writing it: wait, then forget the result.
            std::unique_lock<std::mutex> g(m_workerLock);
            m_workerWake.wait(g, [&] { return m_results.count(id) != 0 || m_workerStop; });
            m_results.erase(id);
        }
        release(task.surface);
        return status;
    }
    mfxStatus st;
    if (m_async) {
        std::unique_lock<std::mutex> g(m_workerLock);
        m_workerWake.wait(g, [&] { return m_results.count(id) != 0 || m_workerStop; });
        st = m_results.count(id) ? m_results[id] : MFX_ERR_ABORTED;
        m_results.erase(id);
        for (auto& f : m_workerFaults)
            if (env.faults) env.faults->push_back(std::move(f));
        m_workerFaults.clear();
    } else {
        st = write(task, env.allocator, env.session, env.faults);
    }
    if (st == MFX_ERR_NONE && referenceHold > 0) {
        m_references.push_back(task.surface);
        while (static_cast<int>(m_references.size()) > referenceHold) {
            release(m_references.front());
            m_references.pop_front();
        }
    } else {
        release(task.surface);
    }
    return st;
}

void Decoder::close(DecodeEnv& env) {
    stopWorker();   // nothing touches a surface or the allocator after this
    while (!m_held.empty()) release(m_held.begin()->first);
    m_tasks.clear();
    m_cached.clear();
    m_ready.clear();
    m_references.clear();
    if (m_hasResponse && env.allocator) env.allocator->Free(env.allocator->pthis, &m_response);
    m_hasResponse = false;
    decodeSessionClosed();
}

}  // namespace mfxsim

MFXSIM_DECODE_EXPORT mfxsim::DecodeControl* mfxsim_decode_control() { return &mfxsim::state(); }

MFXSIM_DECODE_EXPORT void mfxsim_set_fast_decode(int on) { mfxsim::g_fastDecode.store(on != 0); }
