/*
 * Drives hardware encoder and decoder sessions one frame at a time against simulated runtimes.
 * beginSessions puts the simulators into the mode a group needs, openSession builds a session for
 * each kind, sessionsOpened queues the picture script the NVIDIA decoders repeat, and endSessions
 * undoes the decoder settings. An encoder session offers a host frame and drains finished output
 * on the calling thread. A decoder session submits a packet, and a callback counts the picture in
 * a mutex-guarded sink that check() compares with the number offered. Faults travel as a false
 * return plus the first error text.
 */
#include "sessions.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "hw_owner.h"
#include "hwvideo/hwvideo.h"
#include "mfx/mfx_sim_bitstream.h"
#include "mfx/mfx_sim_control.h"
#include "mfx/mfx_sim_decode_control.h"
#include "nvcuvid/nvcuvid_sim_control.h"
#include "nvenc/nvenc_sim_control.h"

namespace bench {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. A value outside the enumeration gives "?".
const char* sessionName(SessionKind kind) {
    switch (kind) {
    case SessionKind::NvidiaH264Encoder: return "nvidia_h264";
    case SessionKind::IntelH264Encoder: return "intel_h264";
    case SessionKind::NvidiaHevcEncoder: return "nvidia_hevc";
    case SessionKind::IntelHevcEncoder: return "intel_hevc";
    case SessionKind::NvidiaDecoder: return "nvidia_decoder";
    case SessionKind::IntelDecoder: return "intel_decoder";
    }
    return "?";
}

// Keeps the first text, since later faults tend to follow from it. Returns false so that callers
// can write "return fail(...)" or "... || fail(...)".
bool Session::fail(const char* text) {
    if (m_error.empty()) m_error = text;
    return false;
}

// Ends with check(), so pictures lost or of the wrong size during warm-up show before any timing
// starts.
bool Session::warmUp() {
    for (int i = 0; i < kWarmUpFrames; ++i)
        if (!one()) return false;
    return check();
}

namespace {

bool isEncoder(SessionKind kind) {
    return kind == SessionKind::NvidiaH264Encoder || kind == SessionKind::IntelH264Encoder ||
           kind == SessionKind::NvidiaHevcEncoder || kind == SessionKind::IntelHevcEncoder;
}

int countOf(const std::vector<SessionKind>& kinds, SessionKind kind) {
    int n = 0;
    for (SessionKind k : kinds) n += k == kind;
    return n;
}

// ---------------------------------------------------------------------------
// Encoders
// ---------------------------------------------------------------------------

HwRawFrame hostFrame(uint8_t* base, int w, int h, int number) {
    HwRawFrame f;
    std::memset(&f, 0, sizeof(f));
    f.fourcc = HW_FOURCC_I420;
    f.width = w;
    f.height = h;
    f.planes[0] = base;
    f.planes[1] = base + static_cast<size_t>(w) * h;
    f.planes[2] = f.planes[1] + static_cast<size_t>(w / 2) * (h / 2);
    f.strides[0] = w;
    f.strides[1] = f.strides[2] = w / 2;
    f.frameNumber = number;
    f.timestamp = static_cast<uint32_t>(number) * 33u;
    return f;
}

// The default covers NvidiaH264Encoder but would also take a decoder kind, so openSession tests
// isEncoder before it comes here.
int encoderType(SessionKind kind) {
    switch (kind) {
    case SessionKind::IntelH264Encoder: return HW_INTEL_H264;
    case SessionKind::NvidiaHevcEncoder: return HW_NVIDIA_HEVC;
    case SessionKind::IntelHevcEncoder: return HW_INTEL_HEVC;
    default: return HW_NVIDIA_H264;
    }
}

// Owns an encoder that has already begun encoding, and the host pictures it is fed. The member
// order matters: m_frames is computed from m_frameBytes, and m_pictures is sized from both.
class EncoderSession final : public Session {
public:
    EncoderSession(HwOwner<HwVideoEncoder> encoder, const Resolution& res, bool cold)
        : m_encoder(std::move(encoder)),
          m_res(res),
          m_frameBytes(i420Bytes(res)),
          m_frames(rotation(cold, m_frameBytes)),
          m_pictures(m_frameBytes * m_frames, 0x80) {}
    // Pairs with beginEncode in openEncoder, and runs before the owner member lets go of the
    // encoder.
    ~EncoderSession() override { m_encoder->endEncode(); }

    bool one() override {
        // Picks the next picture of the rotation: with m_frames = 4, frame 6 uses the picture at 2
        // * m_frameBytes. The frame number itself keeps rising.
        const HwRawFrame f = hostFrame(m_pictures.data() + static_cast<size_t>(m_number) % m_frames * m_frameBytes,
                                       m_res.width, m_res.height, m_number);
        ++m_number;
        // A full ring refuses the frame until the encoder has handed pictures
        // on (the NVIDIA HEVC encoder does so on its own output thread, which
        // may not have freed a slot yet): take what is ready and offer the
        // frame again, yielding at first, then in short sleeps, for a bounded
        // time.
        std::chrono::steady_clock::time_point deadline{};
        for (int attempt = 0;; ++attempt) {
            // Output is drained after each attempt, accepted or not, because giving buffers back
            // is what lets a full ring take the frame later.
            const bool added = m_encoder->addRawFrame(&f, 0, nullptr, 0, 0);
            HwEncodedOutputFrame out;
            while (m_encoder->getEncodedFrame(&out)) m_encoder->releaseOutputBuffer(&out);
            if (added) return true;
            // Counts refused attempts, not frames, so one frame that is refused three times adds
            // three.
            ++m_refusals;
            if (attempt < kYields) {
                std::this_thread::yield();
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            // Attempts 0 to 7 yield without reading the clock. Attempt 8 sets the deadline five
            // seconds ahead, and attempts from 9 on are held against it, so the empty initial
            // value is not compared.
            if (attempt == kYields) deadline = now + kRefusedBound;
            else if (now > deadline) return fail("a frame was refused");
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    size_t frameBytes() const override { return m_frameBytes; }

private:
    static constexpr int kYields = 8;
    static constexpr std::chrono::seconds kRefusedBound{5};

    HwOwner<HwVideoEncoder> m_encoder;
    Resolution m_res;
    size_t m_frameBytes;
    size_t m_frames;
    Memory m_pictures;
    int m_number = 0;
};

std::unique_ptr<Session> openEncoder(SessionKind kind, const Resolution& res, bool cold, std::string* error) {
    HwVideoEncoder* raw = nullptr;
    if (HwCreateVideoEncoder(encoderType(kind), &raw) != HW_RET_OK) {
        *error = "HwCreateVideoEncoder failed";
        return nullptr;
    }
    // Owned from here on, so the early return below releases the encoder too.
    HwOwner<HwVideoEncoder> e(raw);
    HwVideoEncoderConfig c;
    // Fields not set below are passed as zero.
    std::memset(&c, 0, sizeof(c));
    c.width = res.width;
    c.height = res.height;
    c.frameRate = 30;
    c.activeRefs = 1;
    c.gopLength = 120;
    c.rateControl = 1;
    c.targetBitrate = 6000000;
    c.maxBitrate = 8000000;
    c.maxRefFrames = 1;
    if (!e->setConfig(&c) || !e->beginEncode(true)) {
        *error = "beginEncode failed";
        return nullptr;
    }
    return std::unique_ptr<Session>(new EncoderSession(std::move(e), res, cold));
}

// ---------------------------------------------------------------------------
// Decoders
// ---------------------------------------------------------------------------

// Counts the pictures the host receives; waiters block on the condition
// variable. Nothing here allocates.
struct Sink {
    std::mutex mutex;
    std::condition_variable delivered;
    uint64_t pictures = 0;
    int64_t lastSize = 0;

    // Static so that it can serve as a plain function pointer; userContext leads back to the sink.
    // It may run on another thread than the session's, hence the lock. The notify comes after the
    // unlock, so the woken waiter does not run straight into a held mutex.
    static int onFrame(const HwDecodedFrame* frame) {
        Sink* self = static_cast<Sink*>(frame->userContext);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->pictures;
            // Overwritten by each picture, so check() judges the size of the latest one.
            self->lastSize = frame->size;
        }
        self->delivered.notify_one();
        return 0;
    }
    uint64_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures;
    }
    int64_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return lastSize;
    }
    // False when the picture has not come within ten seconds (a fault).
    bool waitFor(uint64_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before blocking, so a picture delivered before the wait began is
        // not missed. Using >= keeps that true if the count is already past n.
        return delivered.wait_for(lock, std::chrono::seconds(10), [&] { return pictures >= n; });
    }
};

bool decodePacket(HwVideoDecoder* d, const uint8_t* data, size_t size, int64_t timestamp) {
    HwDecoderPacket p;
    std::memset(&p, 0, sizeof p);
    p.data = data;
    p.size = static_cast<int32_t>(size);
    p.timestamp = timestamp;
    return d->decode(&p);
}

// The decoder and the sink its onFrame reaches; the sink outlives the
// decoder (members are destroyed in reverse order).
class DecoderSession : public Session {
public:
    explicit DecoderSession(size_t delivered) : m_delivered(delivered) {}

    // Makes and initialises the decoder; false on failure.
    bool open(int type) {
        HwVideoDecoder* raw = nullptr;
        if (HwCreateVideoDecoder(type, &raw) != HW_RET_OK) return false;
        // Handed to the owner before init, so a decoder that fails to initialise is released with
        // the session.
        m_decoder.reset(raw);
        HwVideoDecoderConfig c;
        std::memset(&c, 0, sizeof c);
        c.codecType = type;
        // The decoder keeps reaching the sink through this address, so the session must not move
        // in memory; openSession creates it on the heap and passes on the pointer.
        c.userContext = &m_sink;
        c.onFrame = &Sink::onFrame;
        return m_decoder->init(&c);
    }
    size_t frameBytes() const override { return m_delivered; }
    bool check() override {
        if (!m_error.empty()) return false;
        // Exact equality: surplus pictures fail as well as missing ones, though the text is the
        // same. Both session types have their picture in the sink before one() returns, so no wait
        // is needed here.
        if (m_sink.count() != m_offered) return fail("pictures missing");
        if (m_sink.size() != static_cast<int64_t>(m_delivered)) return fail("picture of another size");
        return true;
    }

protected:
    bool decode(const uint8_t* data, size_t size) {
        // Timestamps run 1, 2, 3 and so on, counting the packet sent at open. A refusal leaves its
        // text in m_error, while a failed open() leaves it empty; openSession tells the two apart
        // by that.
        return decodePacket(m_decoder.get(), data, size, ++m_timestamp) || fail("a packet was refused");
    }

    Sink m_sink;
    HwOwner<HwVideoDecoder> m_decoder{nullptr};
    size_t m_delivered;
    int64_t m_timestamp = 0;
    uint64_t m_offered = 0;  // packets whose picture onFrame must have seen
};

// The scripted NVCUVID parser: beginSessions queues one sequence of the
// picture's size per decoder of the group, each decoder takes one at open,
// then sessionsOpened queues one packet that decodes and displays picture 0;
// on the fast path that script repeats and its rendered frame is reused.
const uint8_t kNvidiaPayload[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};

class NvidiaDecoderSession final : public DecoderSession {
public:
    explicit NvidiaDecoderSession(const Resolution& res) : DecoderSession(i420Bytes(res)) {}
    // The packet sent here takes the queued sequence and brings no picture, so m_offered stays at
    // 0.
    bool openStream() { return open(HW_NVIDIA_H264) && decode(kNvidiaPayload, sizeof kNvidiaPayload); }
    bool one() override {
        if (!decode(kNvidiaPayload, sizeof kNvidiaPayload)) return false;
        // Raised after decode has accepted the packet, so a refused one is not expected in the
        // sink.
        ++m_offered;
        return true;
    }
};

// The stand-in runtime's synthetic stream: an IDR with the parameter sets at
// open, then P pictures; each packet's picture is waited for.
class IntelDecoderSession final : public DecoderSession {
public:
    // The decoder delivers the whole surface, its height aligned to 16.
    explicit IntelDecoderSession(const Resolution& res)
        : DecoderSession(i420Bytes(Resolution{res.name, res.width, (res.height + 15) & ~15})) {
        const uint32_t w = static_cast<uint32_t>(res.width), h = static_cast<uint32_t>(res.height);
        mfxsim::SyntheticFrameFields f;
        f.frameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_REF;
        m_idr = mfxsim::syntheticAccessUnit(false, w, h, f);
        // The same fields are reused, so the P unit differs from the IDR in frame order and type.
        // one() offers this single unit again for every frame.
        f.frameOrder = 1;
        f.frameType = MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
        m_p = mfxsim::syntheticAccessUnit(false, w, h, f);
    }
    bool openStream() { return open(HW_INTEL_H264) && offer(m_idr); }
    bool one() override { return offer(m_p); }

private:
    bool offer(const std::vector<uint8_t>& unit) {
        if (!decode(unit.data(), unit.size())) return false;
        // The IDR at open goes through here too, so m_offered is 1 before the first one(). Waiting
        // for exactly this count keeps one picture outstanding at a time.
        return m_sink.waitFor(++m_offered) || fail("a picture did not come");
    }
    std::vector<uint8_t> m_idr, m_p;
};

}  // namespace

// Must run before the first open of a group, because opening an NVIDIA decoder consumes a sequence
// queued here. On failure the error is set and the settings made so far stay in place.
bool beginSessions(const std::vector<SessionKind>& kinds, const Resolution& res, std::string* error) {
    setenv("INTEL_MEDIA_RUNTIME", "", 1);  // the stand-in runtime only
    bool encoders = false;
    for (SessionKind k : kinds) encoders = encoders || isEncoder(k);
    if (encoders) {
        // Being static, this runs once per process and its result sticks: after a failure, later
        // groups with encoders fail as well. endSessions does not switch it back.
        static const bool fast = hwsimNvencSetFastChecks(true) && mfxsim::setFastChecks(true);
        if (!fast) {
            *error = "stand-ins not found: run with LD_LIBRARY_PATH=<build>/simlib";
            return false;
        }
    }
    if (countOf(kinds, SessionKind::IntelDecoder)) {
        // Set for every group, unlike the encoder checks above, because endSessions turns it off.
        if (!mfxsim::setFastDecode(true)) {
            *error = "stand-in runtime not found: run with LD_LIBRARY_PATH=<build>/simlib";
            return false;
        }
        mfxsim::decodeControl().setSyntheticStreams(true);   // the access units are synthetic
    }
    if (const int n = countOf(kinds, SessionKind::NvidiaDecoder)) {
        NvcuvidSimControl& cuvid = NvcuvidSimControl::get();
        if (!cuvid.ok()) {
            *error = "stand-ins not found: run with LD_LIBRARY_PATH=<build>/simlib";
            return false;
        }
        // The fast path goes off and the queue is emptied first, so that nothing left from an
        // earlier group is taken by this group's decoders.
        hwsimNvcuvidSetFastPath(false);
        cuvid.reset();
        cuvid.setMode(HWSIM_NVCUVID_MODE_SCRIPTED);
        // The coded height is a multiple of 16 (1080 becomes 1088), while the true height is
        // passed beside it. NvidiaDecoderSession expects pictures of the true height, unlike the
        // Intel session.
        const unsigned coded = (static_cast<unsigned>(res.height) + 15) & ~15u;
        const HwSimNvcuvidEvent sequence[] = {NvcuvidSimControl::sequence(NvcuvidSimControl::format(
            cudaVideoCodec_H264, static_cast<unsigned>(res.width), coded, 0, 0, res.width, res.height))};
        // One packet per decoder: with three NVIDIA decoders three sequences are queued, and each
        // openStream takes one.
        for (int i = 0; i < n; ++i) cuvid.scriptPacket(sequence, 1);
    }
    return true;
}

// By now the opens have used up the sequence packets, so the picture script is the one the
// sessions go on to repeat. Called earlier, it would share the queue with sequences still to be
// taken.
void sessionsOpened(const std::vector<SessionKind>& kinds) {
    if (!countOf(kinds, SessionKind::NvidiaDecoder)) return;
    const HwSimNvcuvidEvent picture[] = {NvcuvidSimControl::decode(0, 1), NvcuvidSimControl::display(0)};
    // Both events belong to one packet, decode before display, so each decode call yields one
    // picture.
    NvcuvidSimControl::get().scriptPacket(picture, 2);
    hwsimNvcuvidSetFastPath(true);
}

// To be called after the group's sessions are closed, since it removes the script and fast paths
// they run on.
void endSessions(const std::vector<SessionKind>& kinds) {
    if (countOf(kinds, SessionKind::IntelDecoder)) mfxsim::setFastDecode(false);
    if (countOf(kinds, SessionKind::NvidiaDecoder)) {
        hwsimNvcuvidSetFastPath(false);
        NvcuvidSimControl::get().reset();
    }
}

std::unique_ptr<Session> openSession(SessionKind kind, const Resolution& res, bool cold, std::string* error) {
    if (isEncoder(kind)) return openEncoder(kind, res, cold, error);
    if (kind == SessionKind::NvidiaDecoder) {
        std::unique_ptr<NvidiaDecoderSession> d(new NvidiaDecoderSession(res));
        if (d->openStream()) return d;
        *error = d->error().empty() ? "decoder init failed" : "sequence refused";
        return nullptr;
    }
    // The Intel stream's open also waits for the IDR's picture, so its own error text is passed
    // on: the packet was refused or the picture did not come.
    std::unique_ptr<IntelDecoderSession> d(new IntelDecoderSession(res));
    if (d->openStream()) return d;
    *error = d->error().empty() ? "decoder init failed" : d->error();
    return nullptr;
}

}  // namespace bench
