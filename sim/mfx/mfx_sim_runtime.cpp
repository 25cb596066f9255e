// The stand-in Media SDK runtime: every entry point the dispatcher resolves,
// the sessions, the scripted answers, the records, and the Control that tests
// reach through mfx_sim_control.h.
//
// Locks: each session has its own lock, held for the whole of every call on
// it (the encoder's and decoder's work, libavcodec included). The state the
// whole process shares (session table, settings, scripts, failure plans,
// records, violations, counters) is under m_mu, held only for a lookup or
// an append and never while a session's work runs. A session's lock may be
// held when m_mu is taken, never the other way round.
#include "mfx/mfx_sim_control.h"
#include "mfx/mfx_sim_encoder.h"
#include "mfx/mfx_sim_decoder.h"
#include "mfx/mfx_sim_records.h"

#include <mfx/mfxenc.h>
#include <mfx/mfxpak.h>
#include <mfx/mfxplugin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

// C linkage keeps the names unmangled and default visibility exports them even in a build that
// hides symbols, so that a dispatcher can look the entry points up by name.
#define MFXSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace mfxsim {

namespace {

// The API version that queryVersion() answers when the test has set none and the application asked
// for nothing higher.
constexpr mfxU16 kDefaultMajor = 1;
constexpr mfxU16 kDefaultMinor = 35;

// One open session. Its address serves as the mfxSession handle. The first three members are
// written in Runtime::open() before the session enters the table and not changed afterwards, so
// they can be read without `mu`.
struct Session {
    // Fixed when the session is opened.
    uint32_t id = 0;
    mfxIMPL impl = 0;
    mfxVersion requested{};
    // Held by every call on this session; guards everything below.
    std::mutex mu;
    // Needed besides the table entry: a call may have found the session in the table and then
    // waited for `mu` while MFXClose ran. It sees false here and answers as for an unknown handle.
    bool open = true;                      // cleared by MFXClose
    // Null until EncodeInit has started an encoder, and null again after EncodeClose; the ENCODE
    // calls use this to tell whether they are allowed.
    std::unique_ptr<Encoder> encoder;
    std::unique_ptr<Decoder> decoder;      // between DECODE_Init and DECODE_Close
    bool hasAllocator = false;
    // A copy of the caller's structure, meaningful while hasAllocator is true. Setting a null
    // allocator clears the flag and leaves the old copy in place.
    mfxFrameAllocator allocator{};
    std::map<int, mfxHDL> handles;
};

// A session held by one call: its lock taken, false when the handle is
// unknown or the session was closed meanwhile.
class HeldSession {
public:
    // Holds nothing and tests false; the answer for a handle that is not in the table.
    HeldSession() = default;
    // `s` must not be null. The lock is taken through m_session, so m_session has to be declared
    // before m_lock: members are initialised in that order and destroyed in reverse, which unlocks
    // the mutex before the session that contains it can go away.
    explicit HeldSession(std::shared_ptr<Session> s) : m_session(std::move(s)), m_lock(m_session->mu) {}
    // To be tested before the session is used. It reads `open` under the session's lock, so the
    // answer stays true for as long as this object lives, unless the holder itself closes the
    // session.
    explicit operator bool() const { return m_session && m_session->open; }
    Session* operator->() const { return m_session.get(); }
    Session& operator*() const { return *m_session; }

private:
    std::shared_ptr<Session> m_session;    // outlives the lock
    std::unique_lock<std::mutex> m_lock;
};

// The settings of the Control that calls read.
struct Settings {
    // A flag of its own, as a version or implementation of zero is a value a test may want
    // reported.
    bool versionSet = false;
    mfxVersion version{};
    bool implSet = false;
    mfxIMPL impl = 0;
    // Both zero means that encodeQueryIOSurf() works the counts out itself; if either is set, both
    // are reported as they stand.
    mfxU16 ioMin = 0, ioSuggested = 0;
    mfxU16 qp = 26;
    BitstreamMode mode = BitstreamMode::Synthetic;
};

// Behind the entry points and the test's Control alike. A typical entry point holds its session,
// takes a failure or script planned for the call, does its work without m_mu, and logs the status
// it answers. Negative statuses are errors and stop the call; positive ones are warnings and
// mostly go along with work that was done. Methods whose names end in Locked expect m_mu to be
// held already; calling one of the others with it held would deadlock.
class Runtime final : public Control {
public:
    // ---- Control ------------------------------------------------------
    void reset() override {
        // These take over the old hooks and are declared before the guard, so they are destroyed
        // after m_mu is released. A hook's captured objects can then run destructors that call
        // back into the Control without blocking on the mutex.
        std::shared_ptr<const ParamHook> query, reported;
        std::shared_ptr<const BitstreamHook> finished;
        std::lock_guard<std::mutex> g(m_mu);
        m_settings = Settings();
        for (auto& q : m_scripts) q.clear();
        query.swap(m_queryHook);
        reported.swap(m_reportedHook);
        finished.swap(m_bitstreamHook);
        // Emptying the lists also restarts the folding of repeated records: foldIntoLast() sets
        // its run length back to 1 when it finds the list empty.
        m_calls.clear();
        for (auto& n : m_callCounts) n = 0;
        for (auto& f : m_failAt) f = FailAt();
        // Clears the records of sessions, not the sessions. Those in m_live stay open with their
        // encoders and decoders, and the numbering of new sessions goes on where it was.
        m_sessions.clear();
        m_params.clear();
        m_submits.clear();
        m_outputs.clear();
        m_violations.clear();
        m_violationCount = 0;
        m_corrections.clear();
    }
    void setApiVersion(mfxU16 major, mfxU16 minor) override {
        // The flag and both numbers change under one lock, so queryVersion() cannot see a half-set
        // version.
        underLock(m_mu, [&] {
            m_settings.versionSet = true;
            m_settings.version.Major = major;
            m_settings.version.Minor = minor;
        });
    }
    // Clearing the flag is enough; the numbers left behind are not read while it is false.
    void clearApiVersion() override { setUnderLock(m_mu, m_settings.versionSet, false); }
    void setReportedImpl(mfxIMPL impl) override {
        underLock(m_mu, [&] {
            m_settings.implSet = true;
            m_settings.impl = impl;
        });
    }
    void script(const ScriptEntry& entry) override {
        std::lock_guard<std::mutex> g(m_mu);
        int c = static_cast<int>(entry.call);
        // Entries for an unknown call or without repetitions are ignored. An entry with zero
        // repetitions must not get into the queue, because takeScriptLocked() uses the front entry
        // before it counts it down and would answer it once.
        if (c < 0 || c >= static_cast<int>(Call::Count) || entry.times <= 0) return;
        m_scripts[c].push_back(entry);
    }
    void failCall(Call call, int nth, mfxStatus status) override {
        std::lock_guard<std::mutex> g(m_mu);
        int c = static_cast<int>(call);
        if (c < 0 || c >= static_cast<int>(Call::Count) || nth <= 0) return;
        // Counts down once per matching call: with nth = 3 two calls pass and the third answers
        // `status`. There is one plan for each kind of call, so a new one replaces a plan that has
        // not fired yet.
        m_failAt[c].remaining = nth;
        m_failAt[c].status = status;
    }
    int pendingScripts(Call call) const override {
        std::lock_guard<std::mutex> g(m_mu);
        int n = 0;
        // Adds up the repetitions left, not the entries: one entry with 2 and one with 3 left give
        // 5. A plan made by failCall() is not included.
        for (const auto& e : m_scripts[static_cast<int>(call)]) n += e.times;
        return n;
    }
    // An empty hook removes the current one. A call that has already fetched the old hook finishes
    // with it.
    void setQueryCorrection(ParamHook hook) override { setHook(m_queryHook, std::move(hook)); }
    void setReportedParamsHook(ParamHook hook) override { setHook(m_reportedHook, std::move(hook)); }
    void setFinishedBitstreamHook(BitstreamHook hook) override { setHook(m_bitstreamHook, std::move(hook)); }
    void setIoSurfCounts(mfxU16 numFrameMin, mfxU16 numFrameSuggested) override {
        underLock(m_mu, [&] {
            m_settings.ioMin = numFrameMin;
            m_settings.ioSuggested = numFrameSuggested;
        });
    }
    void setReportedQp(mfxU16 qp) override { setUnderLock(m_mu, m_settings.qp, qp); }
    void setBitstreamMode(BitstreamMode mode) override { setUnderLock(m_mu, m_settings.mode, mode); }
    BitstreamMode bitstreamMode() const override { return settings().mode; }
    // The record getters hand out copies, so a test can walk through one while other threads go on
    // adding records.
    std::vector<CallRecord> calls() const override { return copyUnderLock(m_mu, m_calls); }
    uint64_t callCount(Call call) const override {
        std::lock_guard<std::mutex> g(m_mu);
        int c = static_cast<int>(call);
        // Includes calls that were folded into an earlier record or have since dropped out of the
        // call log, so this can be larger than the number of records kept.
        return (c >= 0 && c < static_cast<int>(Call::Count)) ? m_callCounts[c] : 0;
    }
    std::vector<SessionRecord> sessions() const override { return copyUnderLock(m_mu, m_sessions); }
    std::vector<ParamRecord> params() const override { return copyUnderLock(m_mu, m_params); }
    std::vector<SubmitRecord> submits() const override { return copyUnderLock(m_mu, m_submits); }
    std::vector<OutputRecord> outputs() const override { return copyUnderLock(m_mu, m_outputs); }
    std::vector<std::string> violations() const override {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<std::string> out = m_violations;
        // The list is capped but the counter is not. If 3 more were counted than kept, the copy
        // ends with "... 3 more violations"; the stored list itself does not get this line.
        if (m_violationCount > out.size())
            out.push_back("... " + std::to_string(m_violationCount - out.size()) + " more violations");
        return out;
    }
    std::vector<std::string> corrections() const override { return copyUnderLock(m_mu, m_corrections); }
    int openSessions() const override { return underLock(m_mu, [&] { return static_cast<int>(m_live.size()); }); }
    int openEncoders() const override {
        int n = 0;
        // Works on a copy of the session table, because a session's lock must not be taken while
        // m_mu is held. A session that is busy makes this wait until its call ends, and one closed
        // in the meantime tests false and counts as zero.
        for (const auto& s : liveSessions()) {
            HeldSession h(s);
            n += (h && h->encoder) ? 1 : 0;
        }
        return n;
    }
    int heldSurfaces() const override {
        int n = 0;
        // Same order of locks as in openEncoders(). The sum is not a snapshot of one moment, since
        // the sessions are visited one after the other.
        for (const auto& s : liveSessions()) {
            HeldSession h(s);
            if (h && h->encoder) n += h->encoder->heldSurfaces();
        }
        return n;
    }

    // ---- Sessions -----------------------------------------------------
    mfxStatus open(mfxIMPL impl, mfxVersion requested, mfxSession* session, const char* name) {
        // Filled before anything can fail, so that refused attempts leave a record with the
        // requested values too.
        SessionRecord rec;
        rec.impl = impl;
        rec.requested = requested;
        mfxStatus st = MFX_ERR_NONE;
        // Held for the whole call, which is allowed here because no session lock is taken: nobody
        // else can know the new session yet.
        std::lock_guard<std::mutex> g(m_mu);
        if (!session) {
            st = MFX_ERR_NULL_PTR;
        } else {
            mfxStatus scripted = MFX_ERR_NONE;
            // A negative script opens nothing and leaves *session untouched. A warning lets the
            // session be opened and is then answered in place of success.
            if (takeLocked(Call::SessionInit, &scripted) && scripted < 0) {
                st = scripted;
            } else {
                auto s = std::make_shared<Session>();
                // The id is what records and logs show; unlike the address used as the handle, it
                // is not taken again by a later session.
                s->id = m_nextSession++;
                s->impl = impl;
                s->requested = requested;
                *session = reinterpret_cast<mfxSession>(s.get());
                rec.session = s->id;
                // The table owns the session. The handle is used as a key for the lookup and is
                // not dereferenced, so an unknown or stale value leads to MFX_ERR_INVALID_HANDLE
                // and not to a bad access.
                m_live[*session] = std::move(s);
                st = scripted;
            }
        }
        rec.result = st;
        keepRecent(m_sessions, rec);
        return logLocked(Call::SessionInit, name, rec.session, st);
    }

    mfxStatus close(mfxSession session) {
        HeldSession s = holdSession(session);
        if (!s) return log(Call::SessionClose, "MFXClose", 0, MFX_ERR_INVALID_HANDLE);
        const uint32_t id = s->id;
        // Encoder and decoder are shut down before the session is marked closed. This has to come
        // before m_mu is taken below, because closeDecoder() takes that mutex itself to keep the
        // faults it gathers. MFXClose consults no scripts.
        if (s->encoder) s->encoder->releaseAll();
        closeDecoder(*s);
        // Turns away calls that found the session earlier and are now waiting for its lock.
        s->open = false;
        std::lock_guard<std::mutex> g(m_mu);
        // Drops the table's share. `s` still owns the session, and as the guard is the later local
        // it is released first, so the Session is destroyed without m_mu held.
        m_live.erase(session);
        return logLocked(Call::SessionClose, "MFXClose", id, MFX_ERR_NONE);
    }

    mfxStatus queryImpl(mfxSession session, mfxIMPL* impl) {
        HeldSession s = holdSession(session);
        if (!s) return log(Call::QueryIMPL, "MFXQueryIMPL", 0, MFX_ERR_INVALID_HANDLE);
        const uint32_t id = s->id;
        if (!impl) return log(Call::QueryIMPL, "MFXQueryIMPL", id, MFX_ERR_NULL_PTR);
        mfxStatus scripted = MFX_ERR_NONE;
        // The usual handling of scripts: an error is answered at once with the output untouched,
        // while a warning is kept in `scripted` and answered at the end with the output filled in.
        if (take(Call::QueryIMPL, &scripted) && scripted < 0) return log(Call::QueryIMPL, "MFXQueryIMPL", id, scripted);
        const Settings set = settings();
        if (set.implSet) {
            *impl = set.impl;
        } else {
            // The base type leaves out the interface bits of the requested value. The automatic
            // choices become MFX_IMPL_HARDWARE, so MFX_IMPL_AUTO_ANY is reported as
            // MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI; a particular adapter such as
            // MFX_IMPL_HARDWARE2 stays as asked, and software gets no interface bit.
            mfxIMPL base = MFX_IMPL_BASETYPE(s->impl);
            if (base == MFX_IMPL_HARDWARE_ANY || base == MFX_IMPL_AUTO || base == MFX_IMPL_AUTO_ANY) base = MFX_IMPL_HARDWARE;
            *impl = base | (base == MFX_IMPL_SOFTWARE ? 0 : MFX_IMPL_VIA_VAAPI);
        }
        return log(Call::QueryIMPL, "MFXQueryIMPL", id, scripted);
    }

    mfxStatus queryVersion(mfxSession session, mfxVersion* version) {
        HeldSession s = holdSession(session);
        if (!s) return log(Call::QueryVersion, "MFXQueryVersion", 0, MFX_ERR_INVALID_HANDLE);
        const uint32_t id = s->id;
        if (!version) return log(Call::QueryVersion, "MFXQueryVersion", id, MFX_ERR_NULL_PTR);
        mfxStatus scripted = MFX_ERR_NONE;
        if (take(Call::QueryVersion, &scripted) && scripted < 0)
            return log(Call::QueryVersion, "MFXQueryVersion", id, scripted);
        const Settings set = settings();
        if (set.versionSet) {
            *version = set.version;
        } else {
            mfxVersion v{};
            v.Major = kDefaultMajor;
            v.Minor = kDefaultMinor;
            // The union's 32-bit Version has Major in its upper half on a little-endian machine,
            // so one comparison orders versions. A request for 1.19 (65555) is below 1.35 (65571)
            // and gets 1.35; a request for 2.0 (131072) is answered with 2.0.
            if (s->requested.Version > v.Version) v = s->requested;
            *version = v;
        }
        return log(Call::QueryVersion, "MFXQueryVersion", id, scripted);
    }

    mfxStatus setFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
        HeldSession s = holdSession(session);
        if (!s) return log(Call::SetFrameAllocator, "MFXVideoCORE_SetFrameAllocator", 0, MFX_ERR_INVALID_HANDLE);
        mfxStatus scripted = MFX_ERR_NONE;
        if (take(Call::SetFrameAllocator, &scripted) && scripted < 0)
            return log(Call::SetFrameAllocator, "MFXVideoCORE_SetFrameAllocator", s->id, scripted);
        // A null allocator is accepted and takes the current one away: decodeEnv() then passes
        // null to the decoder.
        s->hasAllocator = allocator != nullptr;
        if (allocator) s->allocator = *allocator;
        return log(Call::SetFrameAllocator, "MFXVideoCORE_SetFrameAllocator", s->id, scripted);
    }

    mfxStatus setHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
        HeldSession s = holdSession(session);
        if (!s) return log(Call::SetHandle, "MFXVideoCORE_SetHandle", 0, MFX_ERR_INVALID_HANDLE);
        mfxStatus scripted = MFX_ERR_NONE;
        if (take(Call::SetHandle, &scripted) && scripted < 0)
            return log(Call::SetHandle, "MFXVideoCORE_SetHandle", s->id, scripted);
        // Checked after the script was taken, so a call with a null handle still uses up one
        // repetition.
        if (!hdl) return log(Call::SetHandle, "MFXVideoCORE_SetHandle", s->id, MFX_ERR_NULL_PTR);
        // Setting the same type again replaces the earlier handle. The value is stored and given
        // back, not used otherwise in this class.
        s->handles[static_cast<int>(type)] = hdl;
        return log(Call::SetHandle, "MFXVideoCORE_SetHandle", s->id, scripted);
    }

    mfxStatus getHandle(mfxSession session, mfxHandleType type, mfxHDL* hdl) {
        HeldSession s = holdSession(session);
        if (!s) return log(Call::GetHandle, "MFXVideoCORE_GetHandle", 0, MFX_ERR_INVALID_HANDLE);
        if (!hdl) return log(Call::GetHandle, "MFXVideoCORE_GetHandle", s->id, MFX_ERR_NULL_PTR);
        // This call takes no scripts: the answer depends on what setHandle() stored in this
        // session.
        auto it = s->handles.find(static_cast<int>(type));
        if (it == s->handles.end()) return log(Call::GetHandle, "MFXVideoCORE_GetHandle", s->id, MFX_ERR_NOT_FOUND);
        *hdl = it->second;
        return log(Call::GetHandle, "MFXVideoCORE_GetHandle", s->id, MFX_ERR_NONE);
    }

    // ---- ENCODE -------------------------------------------------------
    mfxStatus encodeQuery(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
        const char* name = "MFXVideoENCODE_Query";
        HeldSession s = holdSession(session);
        if (!s) return log(Call::EncodeQuery, name, 0, MFX_ERR_INVALID_HANDLE);
        bool extOk = true;
        // Must come before queryBody(): the application may pass one structure as both input and
        // output, and the query overwrites the output.
        ParamRecord rec = beginRecord(Call::EncodeQuery, s->id, in, &extOk);
        mfxStatus st = queryBody(in, out, rec, extOk);
        // Done for failed queries as well, so the record shows what the caller's structure looked
        // like after the refusal.
        if (out) recordOutput(rec, *out);
        return keepRecord(rec, name, st);
    }

    mfxStatus encodeQueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest* request) {
        const char* name = "MFXVideoENCODE_QueryIOSurf";
        HeldSession s = holdSession(session);
        if (!s) return log(Call::EncodeQueryIOSurf, name, 0, MFX_ERR_INVALID_HANDLE);
        bool extOk = true;
        ParamRecord rec = beginRecord(Call::EncodeQueryIOSurf, s->id, par, &extOk);
        // A copy for the value rules to correct. The caller's `par` stays as it was, as this call
        // only reports surface needs.
        mfxVideoParam surfaceParams{};
        mfxStatus st = MFX_ERR_NONE;
        mfxStatus scripted = MFX_ERR_NONE;
        std::string fault;
        // The order of this chain decides which answer wins and whether a script is used up: null
        // pointers are refused before take() and leave the script for the next call, while a
        // planned error comes before any judgement of the parameters.
        if (!par || !request) {
            st = MFX_ERR_NULL_PTR;
        } else if (take(Call::EncodeQueryIOSurf, &scripted) && scripted < 0) {
            st = scripted;
        } else if (!extOk) {
            st = MFX_ERR_INVALID_VIDEO_PARAM;
        } else if ((st = checkEncodeParams(*par, &fault)) != MFX_ERR_NONE ||
                   (st = checkEncodeBuffers(*par, rec.ext, &fault)) != MFX_ERR_NONE) {
            violation("EncodeQueryIOSurf: " + fault);
        } else if ((st = judgeValues(surfaceParams = *par, RuleMode::Init, "EncodeQueryIOSurf")) < MFX_ERR_NONE) {
            // refused values, recorded
        } else {
            const mfxStatus judged = st;
            const Settings set = settings();
            // The request is written from here on, so a refused call leaves it untouched.
            std::memset(request, 0, sizeof *request);
            request->Info = par->mfx.FrameInfo;
            request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE |
                            ((par->IOPattern & MFX_IOPATTERN_IN_VIDEO_MEMORY) ? MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET
                                                                              : MFX_MEMTYPE_SYSTEM_MEMORY);
            // Counts set by the test are taken literally, even when one of them is zero; the extra
            // surface for libx264 below is not added to them.
            if (set.ioMin || set.ioSuggested) {
                request->NumFrameMin = set.ioMin;
                request->NumFrameSuggested = set.ioSuggested;
            } else {
                mfxU16 refDist = std::max<mfxU16>(1, par->mfx.GopRefDist);
                mfxU16 depth = std::max<mfxU16>(1, par->AsyncDepth);
                // The pictures of one reference distance plus those in flight: GopRefDist 3 and
                // AsyncDepth 4 give 3 + 4 - 1 = 6, and 7 suggested. Zero in either field counts as
                // 1, so the smallest answer is 1 and 2.
                request->NumFrameMin = static_cast<mfxU16>(refDist + depth - 1);
                request->NumFrameSuggested = static_cast<mfxU16>(request->NumFrameMin + 1);
                // libx264 holds one picture more than its B pictures need.
                if (set.mode == BitstreamMode::Real && refDist > 1 && par->mfx.CodecId == MFX_CODEC_AVC) {
                    // In the example above this makes 7 and 8.
                    ++request->NumFrameMin;
                    ++request->NumFrameSuggested;
                }
            }
            rec.ioSurf = *request;
            // One status can be answered, and a scripted warning takes precedence over a warning
            // of the value rules.
            st = scripted != MFX_ERR_NONE ? scripted : judged;
        }
        return keepRecord(rec, name, st);
    }

    mfxStatus encodeInit(mfxSession session, mfxVideoParam* par) {
        const char* name = "MFXVideoENCODE_Init";
        HeldSession s = holdSession(session);
        if (!s) return log(Call::EncodeInit, name, 0, MFX_ERR_INVALID_HANDLE);
        bool extOk = true;
        ParamRecord rec = beginRecord(Call::EncodeInit, s->id, par, &extOk);
        mfxVideoParam working{};
        mfxStatus st = MFX_ERR_NONE;
        mfxStatus scripted = MFX_ERR_NONE;
        std::string fault;
        if (!par) {
            st = MFX_ERR_NULL_PTR;
        } else if (take(Call::EncodeInit, &scripted) && scripted < 0) {
            // Answered before the check for an existing encoder. No encoder is made, so the
            // application can call Init again.
            st = scripted;
        } else if (s->encoder) {
            violation("EncodeInit on an encoder that is already initialised");
            // The running encoder is left alone; it has to be closed first, or changed with
            // EncodeReset.
            st = MFX_ERR_UNDEFINED_BEHAVIOR;
        } else if ((st = checkNewParams(*par, rec, extOk, "EncodeInit", &working)) >= MFX_ERR_NONE) {
            const mfxStatus checked = st;
            const EncoderParams p = encoderParams(working, rec);
            const Settings set = settings();
            Encoder::Env env;
            // Mode and QP are read from the settings at this moment. EncodeReset passes no new
            // Env, so a test has to choose them before Init.
            env.mode = set.mode;
            env.syntheticQp = set.qp;
            env.session = s->id;
            auto enc = std::make_unique<Encoder>(p, env);
            // The encoder is handed to the session after a successful start. If the start fails,
            // `enc` destroys it and the session stays uninitialised, which allows another Init.
            if (!enc->start(&fault)) {
                violation("EncodeInit: " + fault);
                st = MFX_ERR_UNSUPPORTED;
            } else {
                s->encoder = std::move(enc);
                st = scripted != MFX_ERR_NONE ? scripted : checked;
            }
        }
        return keepRecord(rec, name, st);
    }

    mfxStatus encodeReset(mfxSession session, mfxVideoParam* par) {
        const char* name = "MFXVideoENCODE_Reset";
        HeldSession s = holdSession(session);
        if (!s) return log(Call::EncodeReset, name, 0, MFX_ERR_INVALID_HANDLE);
        bool extOk = true;
        ParamRecord rec = beginRecord(Call::EncodeReset, s->id, par, &extOk);
        mfxVideoParam working{};
        mfxStatus st = MFX_ERR_NONE;
        mfxStatus scripted = MFX_ERR_NONE;
        std::string fault;
        if (!par) {
            st = MFX_ERR_NULL_PTR;
        } else if (take(Call::EncodeReset, &scripted) && scripted < 0) {
            st = scripted;
        } else if (!s->encoder) {
            violation("EncodeReset on an encoder that is not initialised");
            st = MFX_ERR_NOT_INITIALIZED;
        } else if ((st = checkNewParams(*par, rec, extOk, "EncodeReset", &working)) >= MFX_ERR_NONE) {
            const mfxStatus checked = st;
            // The encoder decides whether the new parameters can be taken over while it exists.
            // Any answer other than MFX_ERR_NONE is passed on unchanged and its reason kept as a
            // violation; neither the script nor the value rules' warning replaces it.
            st = s->encoder->reset(encoderParams(working, rec), &fault);
            if (st != MFX_ERR_NONE)
                violation("EncodeReset: " + fault);
            else
                st = scripted != MFX_ERR_NONE ? scripted : checked;
        }
        return keepRecord(rec, name, st);
    }

    mfxStatus encodeGetVideoParam(mfxSession session, mfxVideoParam* par) {
        const char* name = "MFXVideoENCODE_GetVideoParam";
        HeldSession s = holdSession(session);
        if (!s) return log(Call::EncodeGetVideoParam, name, 0, MFX_ERR_INVALID_HANDLE);
        bool extOk = true;
        ParamRecord rec = beginRecord(Call::EncodeGetVideoParam, s->id, par, &extOk);
        mfxStatus st = MFX_ERR_NONE;
        mfxStatus scripted = MFX_ERR_NONE;
        if (!par) {
            st = MFX_ERR_NULL_PTR;
        } else if (take(Call::EncodeGetVideoParam, &scripted) && scripted < 0) {
            st = scripted;
        } else if (!s->encoder) {
            st = MFX_ERR_NOT_INITIALIZED;
        } else if (!extOk) {
            st = MFX_ERR_INVALID_VIDEO_PARAM;
        } else {
            // Fills the caller's structure and its attached buffers and adds the SPS and PPS
            // handed out to the record. A scripted warning replaces success, not a failure found
            // on the way.
            st = reportParams(*s->encoder, par, rec);
            if (st == MFX_ERR_NONE) st = scripted;
        }
        // After the work, so that the record holds the values reported; for refused calls it holds
        // the structure as the caller passed it.
        if (par) recordOutput(rec, *par);
        return keepRecord(rec, name, st);
    }

    mfxStatus encodeGetEncodeStat(mfxSession session, mfxEncodeStat* stat) {
        const char* name = "MFXVideoENCODE_GetEncodeStat";
        HeldSession s = holdSession(session);
        if (!s) return log(Call::EncodeGetEncodeStat, name, 0, MFX_ERR_INVALID_HANDLE);
        if (!stat) return log(Call::EncodeGetEncodeStat, name, s->id, MFX_ERR_NULL_PTR);
        if (!s->encoder) return log(Call::EncodeGetEncodeStat, name, s->id, MFX_ERR_NOT_INITIALIZED);
        // Fields without a counterpart here read as zero. This call takes no scripts.
        std::memset(stat, 0, sizeof *stat);
        stat->NumFrame = s->encoder->framesEncoded();
        stat->NumCachedFrame = static_cast<mfxU32>(s->encoder->heldSurfaces());
        return log(Call::EncodeGetEncodeStat, name, s->id, MFX_ERR_NONE);
    }

    mfxStatus encodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                               mfxSyncPoint* syncp) {
        const char* name = "MFXVideoENCODE_EncodeFrameAsync";
        HeldSession s = holdSession(session);
        if (!s) return log(Call::EncodeFrameAsync, name, 0, MFX_ERR_INVALID_HANDLE);
        SubmitRecord rec;
        rec.session = s->id;
        bool ctrlOk = true;
        if (ctrl) {
            rec.hasCtrl = true;
            rec.ctrl = *ctrl;
            // The pointer belongs to the caller and may be gone when a test reads the record; the
            // buffers themselves are copied into ctrlExt.
            rec.ctrl.ExtParam = nullptr;
            std::string fault;
            if (!copyExtBuffers(ctrl->ExtParam, ctrl->NumExtParam, &rec.ctrlExt, &fault)) {
                violation("EncodeFrameAsync control: " + fault);
                // Remembered, not answered here: a script or a missing encoder takes precedence,
                // and the submission is recorded in any case.
                ctrlOk = false;
            }
        }
        if (surface) {
            rec.hasSurface = true;
            SurfaceRecord& r = rec.surface;
            // The address as a plain number, for telling surfaces apart in the records; it is not
            // meant to be turned back into a pointer.
            r.identity = reinterpret_cast<uintptr_t>(surface);
            r.frameOrder = surface->Data.FrameOrder;
            r.timeStamp = surface->Data.TimeStamp;
            // Read before submit(), so the record shows the lock count the application passed in.
            r.locked = surface->Data.Locked;
            r.info = surface->Info;
            r.pitch = surface->Data.Pitch;
        }
        if (bs) {
            // The state of the bitstream at the time of the call, also taken before the encoder
            // gets to see it.
            rec.bsMaxLength = bs->MaxLength;
            rec.bsDataOffset = bs->DataOffset;
            rec.bsDataLength = bs->DataLength;
        }

        // The injected failure, or a script that answers without effect; a
        // warning that waits for a sync point lets the call do its work.
        mfxStatus st = MFX_ERR_NONE;
        mfxStatus scripted = MFX_ERR_NONE;
        bool answered = false, laterWarning = false;
        {
            // One lock covers both the look at the front script and its removal. Otherwise a call
            // on another session could take the entry in between and this one would consume the
            // wrong script.
            std::lock_guard<std::mutex> g(m_mu);
            const std::deque<ScriptEntry>& q = m_scripts[static_cast<int>(Call::EncodeFrameAsync)];
            // A positive status that asks for a sync point must not stop the call. It is merely
            // noted here and taken further down, when there is a sync point to go with it.
            laterWarning = !q.empty() && q.front().mode == SyncPointMode::WithSyncPoint && q.front().status > 0;
            // Asked in every case, because the countdown of failCall() counts calls, including
            // those for which a warning is waiting.
            if (takeFailureLocked(Call::EncodeFrameAsync, &scripted)) {
                answered = true;
            } else if (!q.empty() && !laterWarning) {
                // Here even a scripted MFX_ERR_NONE means an answer without work: the encoder does
                // not see the picture and the record shows no sync point.
                takeScriptLocked(Call::EncodeFrameAsync, &scripted);
                answered = true;
            }
        }
        if (answered) {
            st = scripted;
        } else if (!s->encoder) {
            violation("EncodeFrameAsync on an encoder that is not initialised");
            st = MFX_ERR_NOT_INITIALIZED;
        } else if (!ctrlOk) {
            st = MFX_ERR_INVALID_VIDEO_PARAM;
        } else {
            std::vector<std::string> faults;
            uint64_t checksum = 0;
            // Runs under the session's lock but without m_mu, so encoding does not hold up other
            // sessions. Faults come back in a list and are kept afterwards in one go.
            st = s->encoder->submit(ctrl, surface, bs, syncp, &checksum, &faults);
            rec.surface.checksum = checksum;
            violations(faults);
            // Other statuses hand out no sync point, so a waiting warning stays in the queue for a
            // later submission.
            if (st == MFX_ERR_NONE) {
                rec.syncPoint = true;
                // Looks at the queue again, since m_mu was released while the encoder worked. If
                // another session has taken the warning, success is answered.
                if (laterWarning && takeLaterWarning(Call::EncodeFrameAsync, &scripted)) st = scripted;
            }
        }
        rec.result = st;
        // Submission and call log are written under one lock, so a reader cannot find another
        // thread's call between the two.
        std::lock_guard<std::mutex> g(m_mu);
        addSubmitLocked(std::move(rec));
        return logLocked(Call::EncodeFrameAsync, name, s->id, st);
    }

    mfxStatus encodeClose(mfxSession session) {
        const char* name = "MFXVideoENCODE_Close";
        HeldSession s = holdSession(session);
        if (!s) return log(Call::EncodeClose, name, 0, MFX_ERR_INVALID_HANDLE);
        mfxStatus scripted = MFX_ERR_NONE;
        // A scripted error leaves the encoder running, and the application can close it again.
        if (take(Call::EncodeClose, &scripted) && scripted < 0) return log(Call::EncodeClose, name, s->id, scripted);
        if (!s->encoder) return log(Call::EncodeClose, name, s->id, MFX_ERR_NOT_INITIALIZED);
        // Lets the encoder give up what it holds before it is destroyed.
        s->encoder->releaseAll();
        s->encoder.reset();
        return log(Call::EncodeClose, name, s->id, scripted);
    }

    mfxStatus syncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
        const char* name = "MFXVideoCORE_SyncOperation";
        HeldSession s = holdSession(session);
        if (!s) return log(Call::SyncOperation, name, 0, MFX_ERR_INVALID_HANDLE);
        if (!syncp) return log(Call::SyncOperation, name, s->id, MFX_ERR_NULL_PTR);
        // A session can have an encoder and a decoder at once, so the sync point decides which of
        // them is meant; the decoder is asked first.
        if (s->decoder && s->decoder->hasTask(syncp)) {
            mfxStatus scripted = MFX_ERR_NONE;
            // Both facts go to the decoder: a scripted MFX_ERR_NONE and no script at all have the
            // same status and differ in `hadScript` alone.
            const bool hadScript = take(Call::SyncOperation, &scripted);
            std::vector<std::string> faults;
            DecodeEnv env = decodeEnv(*s, &faults);
            mfxStatus st = s->decoder->sync(syncp, wait, hadScript, scripted, env);
            std::lock_guard<std::mutex> g(m_mu);
            // Faults and log entry are written under one lock, the violations before the call that
            // caused them.
            for (const std::string& f : faults) violationLocked(f);
            return logLocked(Call::SyncOperation, name, s->id, st);
        }
        (void)wait;  // encode tasks never wait
        Encoder* e = s->encoder.get();
        // A sync point nobody knows uses up no script, as take() comes after this test.
        if (!e || !e->hasTask(syncp)) return log(Call::SyncOperation, name, s->id, MFX_ERR_NOT_FOUND);
        mfxStatus scripted = MFX_ERR_NONE;
        if (take(Call::SyncOperation, &scripted)) {
            // The task stays in place, so that a later call with the same sync point can complete
            // it. This is how a test plays a device that is still busy.
            if (scripted > 0) return log(Call::SyncOperation, name, s->id, scripted);  // still running
            if (scripted < 0) {
                // An error ends the task: its output is given up and a second call does not get
                // it.
                e->drop(syncp);
                return log(Call::SyncOperation, name, s->id, scripted);
            }
        }
        OutputRecord out;
        std::vector<std::string> faults;
        // Asked for before complete(), while the task is still pending; the hook below needs the
        // pointer afterwards.
        mfxBitstream* bs = e->taskBitstream(syncp);
        mfxStatus st = e->complete(syncp, &out, &faults);
        std::shared_ptr<const BitstreamHook> hook;
        {
            std::lock_guard<std::mutex> g(m_mu);
            for (const std::string& f : faults) violationLocked(f);
            // The output log has a capacity of its own, apart from the default that the other logs
            // use.
            if (st == MFX_ERR_NONE) keepRecent(m_outputs, std::move(out), kOutputLogCapacity);
            if (st == MFX_ERR_NONE && bs) hook = m_bitstreamHook;
        }
        // Runs without m_mu, so the hook may read records or change settings. The session's lock
        // is still held, however: a hook must not call this session, nor openEncoders() or
        // heldSurfaces(), which would wait for that same lock.
        if (hook) (*hook)(*bs);
        return log(Call::SyncOperation, name, s->id, st);
    }

    // ---- DECODE: the model is in mfx_sim_decoder.cpp ------------------
    // Session checks, scripts and the call log as for every call; a
    // negative script answers without effect, DecodeFrameAsync answers any
    // other script than MFX_ERR_NONE without decoding, and other positive
    // scripts replace the success of a call that did its work.
    // `body` is called as mfxStatus(Session&, DecodeEnv&); `scriptedFrame`,
    // given for DecodeFrameAsync only, as void(Decoder&, mfxStatus, uint32_t).
    // Templates, not std::function: nothing is allocated per call.
    template <class Body, class ScriptedFrame = std::nullptr_t>
    mfxStatus decode(Call call, const char* name, mfxSession session, const Body& body,
                     const ScriptedFrame& scriptedFrame = nullptr) {
        // Known at compile time from the type of the last argument, so the handler for scripted
        // frames is not even instantiated for calls that pass none.
        constexpr bool frameCall = !std::is_same<ScriptedFrame, std::nullptr_t>::value;
        HeldSession s = holdSession(session);
        if (!s) return log(call, name, 0, MFX_ERR_INVALID_HANDLE);
        mfxStatus scripted = MFX_ERR_NONE;
        const bool hadScript = take(call, &scripted);
        // For a frame call any script other than MFX_ERR_NONE ends here. For the others a warning
        // goes on to the work, and a scripted MFX_ERR_NONE changes nothing in either case.
        if (hadScript && (scripted < 0 || (frameCall && scripted != MFX_ERR_NONE))) {
            if constexpr (frameCall) {
                // Gives the decoder a chance to act on the scripted answer. Without a decoder the
                // status is answered all the same.
                if (s->decoder) scriptedFrame(*s->decoder, scripted, s->id);
            }
            return log(call, name, s->id, scripted);
        }
        std::vector<std::string> faults;
        DecodeEnv env = decodeEnv(*s, &faults);
        mfxStatus st = body(*s, env);
        // Replaces success alone; an error or warning found by the decoder is more telling and is
        // kept.
        if (st == MFX_ERR_NONE && hadScript) st = scripted;
        // Taken after the body has returned, so decoding does not block the other sessions.
        std::lock_guard<std::mutex> g(m_mu);
        for (const std::string& f : faults) violationLocked(f);
        return logLocked(call, name, s->id, st);
    }

    // ---- Everything else ----------------------------------------------
    // An entry point with no behaviour here (plug-ins, VPP, ENC, PAK,
    // session joining, the DECODE statistics): recorded, scripts apply,
    // otherwise MFX_ERR_UNSUPPORTED.
    mfxStatus unsupported(Call call, const char* name, mfxSession session) {
        HeldSession s = holdSession(session);
        // An unknown handle is not refused at once: it is logged with id 0, and a script still
        // gets its turn.
        const uint32_t id = s ? s->id : 0;
        mfxStatus scripted = MFX_ERR_NONE;
        // Calls logged as Call::Other share one kind, so a script for it would hit whichever came
        // first; they are therefore not scripted. For the other kinds a script is answered
        // whatever its sign, MFX_ERR_NONE included.
        if (call != Call::Other && take(call, &scripted)) return log(call, name, id, scripted);
        return log(call, name, id, s ? MFX_ERR_UNSUPPORTED : MFX_ERR_INVALID_HANDLE);
    }

private:
    // ---- Sessions and settings ----------------------------------------
    // The open session of a handle with its lock taken (the table is
    // searched under m_mu, which is released before the session's lock is
    // taken).
    HeldSession holdSession(mfxSession session) const {
        // The shared pointer copied under m_mu keeps the session alive while this call waits for
        // its lock, even if MFXClose takes it out of the table meanwhile.
        std::shared_ptr<Session> s;
        if (session) {
            std::lock_guard<std::mutex> g(m_mu);
            auto it = m_live.find(session);
            if (it != m_live.end()) s = it->second;
        }
        // This may wait for a long encode or decode, hence without m_mu. The result can still test
        // false, when the session was closed during the wait, so callers test it before use.
        return s ? HeldSession(std::move(s)) : HeldSession();
    }
    std::vector<std::shared_ptr<Session>> liveSessions() const {
        std::vector<std::shared_ptr<Session>> out;
        std::lock_guard<std::mutex> g(m_mu);
        // The copies keep the sessions alive after the lock is released, but not open.
        for (const auto& s : m_live) out.push_back(s.second);
        return out;
    }
    Settings settings() const {
        std::lock_guard<std::mutex> g(m_mu);
        // A copy, so one call works with settings that belong together even if a test changes them
        // meanwhile.
        return m_settings;
    }
    // A hook as set now; it runs without m_mu, so a new one may be set
    // meanwhile.
    template <class T>
    std::shared_ptr<const T> hookOf(const std::shared_ptr<const T>& slot) const {
        std::lock_guard<std::mutex> g(m_mu);
        // `slot` is a reference to the member and is read under the lock. The copy keeps the hook
        // alive until the caller has finished running it.
        return slot;
    }
    template <class T>
    void setHook(std::shared_ptr<const T>& slot, T hook) {
        // Made before the lock is taken, so the allocation and the move of the hook run without
        // it.
        std::shared_ptr<const T> made = hook ? std::make_shared<const T>(std::move(hook)) : nullptr;
        std::lock_guard<std::mutex> g(m_mu);
        // After the swap `made` holds the old hook. It is declared before the guard, so the old
        // hook is released after m_mu, as in reset().
        slot.swap(made);
    }

    // The decoder's faults of one call are gathered in `faults` and kept as
    // violations (counted and capped as the encoder's) when the call ends.
    static DecodeEnv decodeEnv(Session& s, std::vector<std::string>* faults) {
        DecodeEnv env;
        env.session = s.id;
        // Points into the session and, below, to the caller's list. The Env is therefore good for
        // one call, while the session's lock is held.
        env.allocator = s.hasAllocator ? &s.allocator : nullptr;
        env.faults = faults;
        return env;
    }
    void closeDecoder(Session& s) {
        if (!s.decoder) return;
        std::vector<std::string> faults;
        DecodeEnv env = decodeEnv(s, &faults);
        // The decoder reports through `env` while closing, so it must be closed before it is
        // destroyed, and `faults` must outlive both steps.
        s.decoder->close(env);
        s.decoder.reset();
        // Takes m_mu, so this method must not be called with it held.
        violations(faults);
    }

    // ---- Records (each under m_mu for the append only) -----------------
    mfxStatus log(Call call, const char* name, uint32_t session, mfxStatus st) {
        // For callers that do not hold m_mu; those that have records to add under the same lock
        // use logLocked().
        std::lock_guard<std::mutex> g(m_mu);
        return logLocked(call, name, session, st);
    }
    mfxStatus logLocked(Call call, const char* name, uint32_t session, mfxStatus st) {
        // Counted before the folding, so callCount() stays exact even when no new record is
        // stored.
        ++m_callCounts[static_cast<int>(call)];
        if (foldIntoLast(m_calls, m_callRun, [&](const CallRecord& last) {
                // Alike means the same call, session and status. An application that polls one
                // sync point thus raises a counter in place of pushing older records out of the
                // log.
                return last.call == call && last.session == session && last.result == st;
            }))
            return st;
        CallRecord r;
        r.call = call;
        r.session = session;
        r.result = st;
        r.name = name;
        keepRecent(m_calls, std::move(r));
        return st;
    }

    void addSubmitLocked(SubmitRecord rec) {
        if (foldIntoLast(m_submits, m_submitRun, [&](const SubmitRecord& last) {
                // Submissions with a sync point are not folded, since each stands for a picture
                // taken. Folding covers repeated refusals of the same surface, such as a retry
                // loop while the device is busy.
                return !rec.syncPoint && !last.syncPoint && last.session == rec.session &&
                       last.result == rec.result && last.hasSurface == rec.hasSurface &&
                       last.surface.identity == rec.surface.identity &&
                       last.surface.frameOrder == rec.surface.frameOrder && last.hasCtrl == rec.hasCtrl &&
                       last.ctrl.FrameType == rec.ctrl.FrameType;
            }))
            return;
        keepRecent(m_submits, std::move(rec));
    }

    void violation(const std::string& text) {
        std::lock_guard<std::mutex> g(m_mu);
        violationLocked(text);
    }
    void violations(const std::vector<std::string>& texts) {
        // Spares the common case, a call without faults, the lock.
        if (texts.empty()) return;
        std::lock_guard<std::mutex> g(m_mu);
        for (const std::string& t : texts) violationLocked(t);
    }
    void violationLocked(const std::string& text) {
        // Counts those beyond the capacity too; violations() works out from this how many are not
        // in the list. The list keeps the first texts, and the later ones are often consequences
        // of them.
        ++m_violationCount;
        if (m_violations.size() < kViolationCapacity) m_violations.push_back(text);
    }

    // The value rules on `par`, in place; refusals are violations under
    // `what`, corrections are kept.
    mfxStatus judgeValues(mfxVideoParam& par, RuleMode mode, const char* what) {
        std::vector<std::string> refused, corrected;
        // Changes `par` itself, so a caller that must not alter the application's structure passes
        // a copy.
        mfxStatus st = applyValueRules(par, mode, &refused, &corrected);
        if (refused.empty() && corrected.empty()) return st;
        std::lock_guard<std::mutex> g(m_mu);
        // Refusals go to the violations, which a test usually expects to be empty; corrections get
        // a list of their own, as they are allowed behaviour.
        for (auto& r : refused) violationLocked(std::string(what) + ": " + r);
        for (auto& c : corrected) keepRecent(m_corrections, std::string(what) + ": " + c);
        return st;
    }

    // ---- Scripts and failure plans -------------------------------------
    // The injected failure of `call`, when its turn has come. Every call
    // counts once.
    bool takeFailureLocked(Call call, mfxStatus* status) {
        FailAt& f = m_failAt[static_cast<int>(call)];
        // With 2 remaining, the first call lowers it to 1 and passes, the second reaches 0 and
        // fails. From then on the first condition holds and calls pass until failCall() makes a
        // new plan.
        if (f.remaining <= 0 || --f.remaining > 0) return false;
        *status = f.status;
        return true;
    }
    // Consumes one repetition of the front script of `call`.
    bool takeScriptLocked(Call call, mfxStatus* status) {
        std::deque<ScriptEntry>& q = m_scripts[static_cast<int>(call)];
        if (q.empty()) return false;
        *status = q.front().status;
        // The status is read before the countdown, so an entry with times = 2 answers two calls
        // and is gone after the second.
        if (--q.front().times <= 0) q.pop_front();
        return true;
    }
    bool takeLocked(Call call, mfxStatus* status) {
        // The failure plan comes first. When it fires, the script is not touched and waits for the
        // next call.
        return takeFailureLocked(call, status) || takeScriptLocked(call, status);
    }
    bool take(Call call, mfxStatus* status) {
        std::lock_guard<std::mutex> g(m_mu);
        return takeLocked(call, status);
    }
    // A call that handed out a sync point takes the warning waiting for one,
    // if it still waits (another session may have taken it meanwhile).
    bool takeLaterWarning(Call call, mfxStatus* status) {
        std::lock_guard<std::mutex> g(m_mu);
        const std::deque<ScriptEntry>& q = m_scripts[static_cast<int>(call)];
        // The same three conditions as in encodeFrameAsync(), tested again because the front entry
        // may be another one by now.
        if (q.empty() || q.front().mode != SyncPointMode::WithSyncPoint || q.front().status <= 0) return false;
        return takeScriptLocked(call, status);
    }

    // ---- Parameter records ---------------------------------------------
    // Adds the caller's structure and its buffers as the call leaves them.
    static void recordOutput(ParamRecord& rec, const mfxVideoParam& out) {
        rec.hasOut = true;
        rec.out = out;
        rec.out.ExtParam = nullptr;
        // Problems in the buffer list are not reported from here: this step records what it can,
        // and the checks of the call itself judge the list.
        std::string ignored;
        copyExtBuffers(out.ExtParam, out.NumExtParam, &rec.outExt, &ignored);
    }

    // Keeps a finished parameter record with the status answered and logs
    // its call.
    mfxStatus keepRecord(ParamRecord& rec, const char* name, mfxStatus st) {
        rec.result = st;
        // Copied out first, because `rec` is moved from before the call is logged.
        const Call call = rec.call;
        const uint32_t session = rec.session;
        std::lock_guard<std::mutex> g(m_mu);
        keepRecent(m_params, std::move(rec));
        return logLocked(call, name, session, st);
    }

    // The checks EncodeInit and EncodeReset make of new parameters after the
    // session checks: a sound buffer list, then the parameters and buffers
    // themselves (a fault counts as a violation under the call's name).
    // `working` receives the parameters with the runtime's corrections.
    mfxStatus checkNewParams(const mfxVideoParam& par, const ParamRecord& rec, bool extOk, const char* what,
                             mfxVideoParam* working) {
        // No violation is added here, as beginRecord() has already kept the reason.
        if (!extOk) return MFX_ERR_INVALID_VIDEO_PARAM;
        std::string fault;
        mfxStatus st = MFX_ERR_NONE;
        if ((st = checkEncodeParams(par, &fault)) != MFX_ERR_NONE ||
            (st = checkEncodeBuffers(par, rec.ext, &fault)) != MFX_ERR_NONE) {
            violation(std::string(what) + ": " + fault);
            // `working` is not written on this path, so callers must look at the status before
            // they use it.
            return st;
        }
        *working = par;
        // Corrects the copy, not the caller's structure. The answer may be a warning, which
        // callers take as permission to go on.
        return judgeValues(*working, RuleMode::Init, what);
    }

    // The encoder's parameters from a checked call: ExtParam cleared, the
    // buffers as recorded.
    static EncoderParams encoderParams(const mfxVideoParam& par, const ParamRecord& rec) {
        EncoderParams p;
        p.par = par;
        // The encoder gets the recorded copies in `ext`, so it does not depend on memory that the
        // application may free after the call.
        p.par.ExtParam = nullptr;
        p.ext = rec.ext;
        return p;
    }

    // Starts a parameter record: the caller's structure and its buffers as
    // passed in. *extOk tells whether the buffer list was sound.
    ParamRecord beginRecord(Call call, uint32_t session, const mfxVideoParam* par, bool* extOk) {
        ParamRecord rec;
        rec.call = call;
        rec.session = session;
        *extOk = true;
        // Without a structure the record says so and *extOk stays true; the caller's own null test
        // gives the answer.
        if (par) {
            rec.hadParam = true;
            rec.param = *par;
            rec.param.ExtParam = nullptr;
            std::string fault;
            if (!copyExtBuffers(par->ExtParam, par->NumExtParam, &rec.ext, &fault)) {
                // Stands under the name of the call, and the record is still started, so the bad
                // list can be looked at together with it.
                violation(std::string(callName(call)) + ": " + fault);
                *extOk = false;
            }
        }
        return rec;
    }

    mfxStatus queryBody(mfxVideoParam* in, mfxVideoParam* out, const ParamRecord& rec, bool extOk) {
        if (!out) return MFX_ERR_NULL_PTR;
        mfxStatus scripted = MFX_ERR_NONE;
        // A scripted error leaves the output untouched; a warning is kept and answered at the end.
        if (take(Call::EncodeQuery, &scripted) && scripted < 0) return scripted;
        std::vector<ExtBufferRecord> outExt;
        std::string fault;
        // The output's list is checked before anything is written, because the loops below follow
        // its pointers without further tests.
        if (!copyExtBuffers(out->ExtParam, out->NumExtParam, &outExt, &fault)) {
            violation("EncodeQuery output: " + fault);
            return MFX_ERR_INVALID_VIDEO_PARAM;
        }
        if (!in) {
            // Mode 1: mark what can be configured.
            mfxExtBuffer** ext = out->ExtParam;
            // Pointer and count have to survive the memset: they belong to the application and
            // lead to its buffers.
            mfxU16 n = out->NumExtParam;
            std::memset(out, 0, sizeof *out);
            out->ExtParam = ext;
            out->NumExtParam = n;
            out->AsyncDepth = 1;
            out->IOPattern = 1;
            mfxInfoMFX& m = out->mfx;
            // In this mode a 1 is a mark for "can be set" and not a value; fields left at zero are
            // reported as not supported.
            m.CodecId = m.CodecProfile = m.CodecLevel = m.TargetUsage = 1;
            m.GopPicSize = m.GopRefDist = m.GopOptFlag = m.IdrInterval = 1;
            m.RateControlMethod = m.InitialDelayInKB = m.BufferSizeInKB = m.TargetKbps = m.MaxKbps = 1;
            m.NumSlice = m.NumRefFrame = 1;
            m.FrameInfo.FourCC = m.FrameInfo.Width = m.FrameInfo.Height = 1;
            m.FrameInfo.CropW = m.FrameInfo.CropH = m.FrameInfo.FrameRateExtN = m.FrameInfo.FrameRateExtD = 1;
            m.FrameInfo.PicStruct = m.FrameInfo.ChromaFormat = 1;
            // The rules, the checks and the test's hook apply to real parameters and are skipped
            // in this mode.
            return scripted;
        }
        if (!extOk) return MFX_ERR_INVALID_VIDEO_PARAM;
        mfxStatus st = checkEncodeParams(*in, &fault);
        if (st == MFX_ERR_NONE) st = checkEncodeBuffers(*in, rec.ext, &fault);
        if (st != MFX_ERR_NONE) {
            violation("EncodeQuery: " + fault);
            // A query answers MFX_ERR_UNSUPPORTED whichever of the two checks failed; their own
            // status goes to the callers of Init and Reset.
            return MFX_ERR_UNSUPPORTED;
        }
        // When both are one structure the values are already in place, and copying a buffer onto
        // itself is avoided.
        if (in != out) {
            mfxExtBuffer** ext = out->ExtParam;
            mfxU16 n = out->NumExtParam;
            *out = *in;
            out->ExtParam = ext;
            out->NumExtParam = n;
            // Buffers of the output that the input also carries get its values.
            for (mfxU16 i = 0; i < n; ++i) {
                mfxExtBuffer* b = ext[i];
                // The values come from the record made at the start of the call. Buffers that the
                // input does not carry, or carries in another size, keep what the application put
                // there.
                const ExtBufferRecord* src = findExt(rec.ext, b->BufferId);
                if (src && src->size == b->BufferSz && src->bytes.size() == b->BufferSz)
                    std::memcpy(b, src->bytes.data(), b->BufferSz);
            }
        }
        // Corrections and zeroed fields go into the output.
        const mfxStatus judged = judgeValues(*out, RuleMode::Query, "EncodeQuery");
        if (judged < MFX_ERR_NONE) return judged;
        st = scripted != MFX_ERR_NONE ? scripted : judged;
        if (const std::shared_ptr<const ParamHook> hook = hookOf(m_queryHook)) {
            mfxStatus h = (*hook)(*out);
            // The hook has the last word on values and status: a result other than MFX_ERR_NONE
            // replaces both the script's and the rules' warning. It is not asked once the rules
            // have refused the values.
            if (h != MFX_ERR_NONE) st = h;
        }
        return st;
    }

    mfxStatus reportParams(const Encoder& enc, mfxVideoParam* par, ParamRecord& rec) {
        const EncoderParams& p = enc.params();
        // Saved because the encoder's parameters, which are copied over the whole structure next,
        // have no buffer list of their own.
        mfxExtBuffer** ext = par->ExtParam;
        mfxU16 n = par->NumExtParam;
        *par = p.par;
        par->ExtParam = ext;
        par->NumExtParam = n;
        if (const std::shared_ptr<const ParamHook> hook = hookOf(m_reportedHook)) {
            mfxStatus h = (*hook)(*par);
            // Put back once more, so a hook that changes the list cannot lead the loop below to
            // other memory.
            par->ExtParam = ext;
            par->NumExtParam = n;
            // An error from the hook ends the report before any buffer is filled; a warning is not
            // passed on.
            if (h < 0) return h;
        }
        std::vector<uint8_t> vps, sps, pps;
        enc.parameterSets(&vps, &sps, &pps);
        for (mfxU16 i = 0; i < n; ++i) {
            mfxExtBuffer* b = ext[i];
            if (b->BufferId == MFX_EXTBUFF_CODING_OPTION_SPSPPS) {
                auto* sp = reinterpret_cast<mfxExtCodingOptionSPSPPS*>(b);
                // A null pointer means that the set is not wanted. Both sizes are tested before
                // either set is copied, so a refusal does not leave this buffer half filled.
                if ((sp->SPSBuffer && sp->SPSBufSize < sps.size()) || (sp->PPSBuffer && sp->PPSBufSize < pps.size())) {
                    violation("EncodeGetVideoParam: SPS/PPS buffers too small");
                    return MFX_ERR_NOT_ENOUGH_BUFFER;
                }
                if (sp->SPSBuffer) {
                    std::memcpy(sp->SPSBuffer, sps.data(), sps.size());
                    // On input the field holds the room available, on output the bytes used.
                    sp->SPSBufSize = static_cast<mfxU16>(sps.size());
                    // Kept in the record too, since the application's buffer may be gone when a
                    // test looks.
                    rec.sps = sps;
                }
                if (sp->PPSBuffer) {
                    std::memcpy(sp->PPSBuffer, pps.data(), pps.size());
                    sp->PPSBufSize = static_cast<mfxU16>(pps.size());
                    rec.pps = pps;
                }
            } else if (b->BufferId == MFX_EXTBUFF_CODING_OPTION_VPS) {
                auto* vp = reinterpret_cast<mfxExtCodingOptionVPS*>(b);
                if (vp->VPSBuffer) {
                    if (vp->VPSBufSize < vps.size()) {
                        violation("EncodeGetVideoParam: VPS buffer too small");
                        return MFX_ERR_NOT_ENOUGH_BUFFER;
                    }
                    std::memcpy(vp->VPSBuffer, vps.data(), vps.size());
                    vp->VPSBufSize = static_cast<mfxU16>(vps.size());
                }
            } else if (const ExtBufferRecord* src = findExt(p.ext, b->BufferId)) {
                // For other buffers the encoder's recorded values are copied if the size is the
                // same. Buffers it was not given stay as the application left them.
                if (src->size == b->BufferSz) std::memcpy(b, src->bytes.data(), b->BufferSz);
            }
        }
        return MFX_ERR_NONE;
    }

    // ---- Process-wide state, under m_mu --------------------------------
    mutable std::mutex m_mu;
    // A default-constructed Settings is the state after reset(), so a new setting needs nothing
    // more than an initial value in that struct.
    Settings m_settings;
    // One queue per kind of call, used from the front and indexed by the Call value.
    std::deque<ScriptEntry> m_scripts[static_cast<int>(Call::Count)];
    // Shared and const, so that a call can run a hook outside m_mu while a test replaces it.
    std::shared_ptr<const ParamHook> m_queryHook, m_reportedHook;
    std::shared_ptr<const BitstreamHook> m_bitstreamHook;
    uint32_t m_callRun = 0, m_submitRun = 0;   // identical consecutive records stored

    // The records are rings of the most recent entries, so long runs stay
    // flat; the counters count every call since the last reset. Records of
    // one session are in the order of its calls (each call appends before
    // it returns, under its session's lock); the call log as a whole is in
    // the order the calls ended.
    struct FailAt {
        // Calls still to come up to and including the one that fails; zero means that no failure
        // is planned.
        int remaining = 0;
        mfxStatus status = MFX_ERR_NONE;
    };
    FailAt m_failAt[static_cast<int>(Call::Count)];
    uint64_t m_callCounts[static_cast<int>(Call::Count)] = {};
    std::deque<CallRecord> m_calls;
    std::vector<SessionRecord> m_sessions;
    std::deque<ParamRecord> m_params;
    std::deque<SubmitRecord> m_submits;
    std::deque<OutputRecord> m_outputs;
    std::vector<std::string> m_violations;
    uint64_t m_violationCount = 0;
    std::deque<std::string> m_corrections;

    // Keyed by the address of the Session it owns. An entry keeps that address taken, so two open
    // sessions cannot have the same handle.
    std::map<mfxSession, std::shared_ptr<Session>> m_live;
    // Starts at 1 because 0 stands in the log for calls without a valid session.
    uint32_t m_nextSession = 1;
};

// One runtime for the process; never destroyed, so nothing depends on the
// order of destructors at exit.
Runtime& rt() {
    // Made on first use; the language guarantees that this happens once even if several threads
    // arrive together.
    static Runtime* r = new Runtime();
    return *r;
}

}  // namespace
}  // namespace mfxsim

using mfxsim::Call;
using mfxsim::rt;

// An entry point the runtime does not model: recorded under kind and answered
// by Runtime::unsupported. params is the parameter list in parentheses; its
// first parameter is `mfxSession session`.
#define MFXSIM_UNSUPPORTED(name, kind, params) \
    MFXSIM_EXPORT mfxStatus name params { return rt().unsupported(Call::kind, #name, session); }

// The same object that serves the entry points below, so what a test sets here applies to the next
// call. The caller does not own it and must not delete it.
MFXSIM_EXPORT mfxsim::Control* mfxsim_control() { return &rt(); }

// ---- Sessions ---------------------------------------------------------------
MFXSIM_EXPORT mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
    // Without a version the request is 0.0, which is below any other, so queryVersion() answers
    // its default.
    mfxVersion v{};
    if (ver) v = *ver;
    return rt().open(impl, v, session, "MFXInit");
}
MFXSIM_EXPORT mfxStatus MFXInitEx(mfxInitParam par, mfxSession* session) {
    return rt().open(par.Implementation, par.Version, session, "MFXInitEx");
}
MFXSIM_EXPORT mfxStatus MFXClose(mfxSession session) { return rt().close(session); }
MFXSIM_EXPORT mfxStatus MFXQueryIMPL(mfxSession session, mfxIMPL* impl) { return rt().queryImpl(session, impl); }
MFXSIM_EXPORT mfxStatus MFXQueryVersion(mfxSession session, mfxVersion* version) {
    return rt().queryVersion(session, version);
}
// `session` has to carry that name, because the macro's body uses it; the other parameters stay
// unnamed as nothing reads them. The parentheses make the whole list one macro argument despite
// its commas.
MFXSIM_UNSUPPORTED(MFXJoinSession, Other, (mfxSession session, mfxSession))
MFXSIM_UNSUPPORTED(MFXDisjoinSession, Other, (mfxSession session))
MFXSIM_UNSUPPORTED(MFXCloneSession, Other, (mfxSession session, mfxSession*))
MFXSIM_UNSUPPORTED(MFXSetPriority, Other, (mfxSession session, mfxPriority))
MFXSIM_UNSUPPORTED(MFXGetPriority, Other, (mfxSession session, mfxPriority*))
MFXSIM_UNSUPPORTED(MFXDoWork, Other, (mfxSession session))

// ---- CORE -------------------------------------------------------------------
MFXSIM_UNSUPPORTED(MFXVideoCORE_SetBufferAllocator, Other, (mfxSession session, mfxBufferAllocator*))
MFXSIM_EXPORT mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
    return rt().setFrameAllocator(session, allocator);
}
MFXSIM_EXPORT mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
    return rt().setHandle(session, type, hdl);
}
MFXSIM_EXPORT mfxStatus MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL* hdl) {
    return rt().getHandle(session, type, hdl);
}
MFXSIM_UNSUPPORTED(MFXVideoCORE_QueryPlatform, Other, (mfxSession session, mfxPlatform*))
MFXSIM_EXPORT mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
    return rt().syncOperation(session, syncp, wait);
}

// ---- ENCODE -----------------------------------------------------------------
MFXSIM_EXPORT mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
    return rt().encodeQuery(session, in, out);
}
MFXSIM_EXPORT mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                                  mfxFrameAllocRequest* request) {
    return rt().encodeQueryIOSurf(session, par, request);
}
MFXSIM_EXPORT mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par) {
    return rt().encodeInit(session, par);
}
MFXSIM_EXPORT mfxStatus MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam* par) {
    return rt().encodeReset(session, par);
}
MFXSIM_EXPORT mfxStatus MFXVideoENCODE_Close(mfxSession session) { return rt().encodeClose(session); }
MFXSIM_EXPORT mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
    return rt().encodeGetVideoParam(session, par);
}
MFXSIM_EXPORT mfxStatus MFXVideoENCODE_GetEncodeStat(mfxSession session, mfxEncodeStat* stat) {
    return rt().encodeGetEncodeStat(session, stat);
}
MFXSIM_EXPORT mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl,
                                                       mfxFrameSurface1* surface, mfxBitstream* bs,
                                                       mfxSyncPoint* syncp) {
    return rt().encodeFrameAsync(session, ctrl, surface, bs, syncp);
}

// ---- DECODE -----------------------------------------------------------------
namespace {
using mfxsim::DecodeEnv;
using mfxsim::Decoder;
// The decoder a call needs, or MFX_ERR_NOT_INITIALIZED (a violation).
template <class Fn>
mfxStatus withDecoder(Decoder* d, DecodeEnv& env, const char* what, Fn fn) {
    if (!d) {
        // Runtime::decode() turns the text into a violation when the call ends, which is why no
        // lock is needed here.
        if (env.faults) env.faults->push_back(std::string(what) + " on a decoder that is not initialised");
        return MFX_ERR_NOT_INITIALIZED;
    }
    return fn(*d);
}
}  // namespace
MFXSIM_EXPORT mfxStatus MFXVideoDECODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
    // The static Decoder functions need no decoder in the session, so Query, DecodeHeader and
    // QueryIOSurf work before Init. Capturing by reference is fine, as decode() runs the lambda
    // before it returns.
    return rt().decode(Call::DecodeQuery, "MFXVideoDECODE_Query", session,
                       [&](mfxsim::Session&, DecodeEnv& env) { return Decoder::query(in, out, env); });
}
MFXSIM_EXPORT mfxStatus MFXVideoDECODE_DecodeHeader(mfxSession session, mfxBitstream* bs, mfxVideoParam* par) {
    return rt().decode(Call::DecodeDecodeHeader, "MFXVideoDECODE_DecodeHeader", session,
                       [&](mfxsim::Session&, DecodeEnv& env) { return Decoder::decodeHeader(bs, par, env); });
}
MFXSIM_EXPORT mfxStatus MFXVideoDECODE_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                                  mfxFrameAllocRequest* request) {
    return rt().decode(Call::DecodeQueryIOSurf, "MFXVideoDECODE_QueryIOSurf", session,
                       [&](mfxsim::Session&, DecodeEnv& env) { return Decoder::queryIOSurf(par, request, env); });
}
MFXSIM_EXPORT mfxStatus MFXVideoDECODE_Init(mfxSession session, mfxVideoParam* par) {
    // Gets the session's own pointer and not a Decoder, as it is the call that fills it.
    return rt().decode(Call::DecodeInit, "MFXVideoDECODE_Init", session,
                       [&](mfxsim::Session& s, DecodeEnv& env) { return Decoder::init(s.decoder, par, env); });
}
MFXSIM_EXPORT mfxStatus MFXVideoDECODE_Reset(mfxSession session, mfxVideoParam* par) {
    return rt().decode(Call::DecodeReset, "MFXVideoDECODE_Reset", session, [&](mfxsim::Session& s, DecodeEnv& env) {
        // Reset needs an existing decoder; without one the call is answered and noted by
        // withDecoder().
        return withDecoder(s.decoder.get(), env, "DecodeReset", [&](Decoder& d) { return d.reset(par, env); });
    });
}
MFXSIM_EXPORT mfxStatus MFXVideoDECODE_Close(mfxSession session) {
    return rt().decode(Call::DecodeClose, "MFXVideoDECODE_Close", session, [&](mfxsim::Session& s, DecodeEnv& env) {
        // Answered without a violation, unlike the other calls that need a decoder: closing twice
        // is not held against the application.
        if (!s.decoder) return MFX_ERR_NOT_INITIALIZED;
        // Closed before it is destroyed, as in Runtime::closeDecoder(); faults reach the
        // violations through `env`.
        s.decoder->close(env);
        s.decoder.reset();
        return MFX_ERR_NONE;
    });
}
MFXSIM_EXPORT mfxStatus MFXVideoDECODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
    return rt().decode(Call::DecodeGetVideoParam, "MFXVideoDECODE_GetVideoParam", session,
                       [&](mfxsim::Session& s, DecodeEnv& env) {
                           return withDecoder(s.decoder.get(), env, "DecodeGetVideoParam",
                                              [&](Decoder& d) { return d.getVideoParam(par); });
                       });
}
MFXSIM_UNSUPPORTED(MFXVideoDECODE_GetDecodeStat, Other, (mfxSession session, mfxDecodeStat*))
MFXSIM_UNSUPPORTED(MFXVideoDECODE_SetSkipMode, Other, (mfxSession session, mfxSkipMode))
MFXSIM_UNSUPPORTED(MFXVideoDECODE_GetPayload, Other, (mfxSession session, mfxU64*, mfxPayload*))
MFXSIM_EXPORT mfxStatus MFXVideoDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream* bs,
                                                       mfxFrameSurface1* work, mfxFrameSurface1** out,
                                                       mfxSyncPoint* syncp) {
    // Passes a second lambda, which makes this the frame call for Runtime::decode(): scripts other
    // than MFX_ERR_NONE go to scriptedFrameAsync() and no picture is decoded.
    return rt().decode(
        Call::DecodeFrameAsync, "MFXVideoDECODE_DecodeFrameAsync", session,
        [&](mfxsim::Session& s, DecodeEnv& env) {
            return withDecoder(s.decoder.get(), env, "DecodeFrameAsync",
                               [&](Decoder& d) { return d.decodeFrameAsync(bs, work, out, syncp, env); });
        },
        [&](Decoder& d, mfxStatus st, uint32_t id) { d.scriptedFrameAsync(st, bs, work, out, id); });
}

// ---- VPP, ENC, PAK, USER: not modelled ---------------------------------------
MFXSIM_UNSUPPORTED(MFXVideoVPP_Query, Other, (mfxSession session, mfxVideoParam*, mfxVideoParam*))
MFXSIM_UNSUPPORTED(MFXVideoVPP_QueryIOSurf, Other, (mfxSession session, mfxVideoParam*, mfxFrameAllocRequest*))
MFXSIM_UNSUPPORTED(MFXVideoVPP_Init, Other, (mfxSession session, mfxVideoParam*))
MFXSIM_UNSUPPORTED(MFXVideoVPP_Reset, Other, (mfxSession session, mfxVideoParam*))
MFXSIM_UNSUPPORTED(MFXVideoVPP_Close, Other, (mfxSession session))
MFXSIM_UNSUPPORTED(MFXVideoVPP_GetVideoParam, Other, (mfxSession session, mfxVideoParam*))
MFXSIM_UNSUPPORTED(MFXVideoVPP_GetVPPStat, Other, (mfxSession session, mfxVPPStat*))
MFXSIM_UNSUPPORTED(MFXVideoVPP_RunFrameVPPAsync, Other,
                   (mfxSession session, mfxFrameSurface1*, mfxFrameSurface1*, mfxExtVppAuxData*, mfxSyncPoint*))
MFXSIM_UNSUPPORTED(MFXVideoVPP_RunFrameVPPAsyncEx, Other,
                   (mfxSession session, mfxFrameSurface1*, mfxFrameSurface1*, mfxFrameSurface1**, mfxSyncPoint*))
MFXSIM_UNSUPPORTED(MFXVideoENC_Query, Other, (mfxSession session, mfxVideoParam*, mfxVideoParam*))
MFXSIM_UNSUPPORTED(MFXVideoENC_QueryIOSurf, Other, (mfxSession session, mfxVideoParam*, mfxFrameAllocRequest*))
MFXSIM_UNSUPPORTED(MFXVideoENC_Init, Other, (mfxSession session, mfxVideoParam*))
MFXSIM_UNSUPPORTED(MFXVideoENC_Reset, Other, (mfxSession session, mfxVideoParam*))
MFXSIM_UNSUPPORTED(MFXVideoENC_Close, Other, (mfxSession session))
MFXSIM_UNSUPPORTED(MFXVideoENC_ProcessFrameAsync, Other,
                   (mfxSession session, mfxENCInput*, mfxENCOutput*, mfxSyncPoint*))
MFXSIM_UNSUPPORTED(MFXVideoENC_GetVideoParam, Other, (mfxSession session, mfxVideoParam*))
MFXSIM_UNSUPPORTED(MFXVideoPAK_Query, Other, (mfxSession session, mfxVideoParam*, mfxVideoParam*))
MFXSIM_UNSUPPORTED(MFXVideoPAK_QueryIOSurf, Other, (mfxSession session, mfxVideoParam*, mfxFrameAllocRequest*))
MFXSIM_UNSUPPORTED(MFXVideoPAK_Init, Other, (mfxSession session, mfxVideoParam*))
MFXSIM_UNSUPPORTED(MFXVideoPAK_Reset, Other, (mfxSession session, mfxVideoParam*))
MFXSIM_UNSUPPORTED(MFXVideoPAK_Close, Other, (mfxSession session))
MFXSIM_UNSUPPORTED(MFXVideoPAK_ProcessFrameAsync, Other,
                   (mfxSession session, mfxPAKInput*, mfxPAKOutput*, mfxSyncPoint*))
MFXSIM_UNSUPPORTED(MFXVideoPAK_GetVideoParam, Other, (mfxSession session, mfxVideoParam*))
MFXSIM_UNSUPPORTED(MFXVideoUSER_Register, UserRegister, (mfxSession session, mfxU32, const mfxPlugin*))
MFXSIM_UNSUPPORTED(MFXVideoUSER_Unregister, UserUnregister, (mfxSession session, mfxU32))
MFXSIM_UNSUPPORTED(MFXVideoUSER_GetPlugin, UserGetPlugin, (mfxSession session, mfxU32, mfxPlugin*))
MFXSIM_UNSUPPORTED(MFXVideoUSER_ProcessFrameAsync, Other,
                   (mfxSession session, const mfxHDL*, mfxU32, const mfxHDL*, mfxU32, mfxSyncPoint*))
