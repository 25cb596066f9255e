// The stand-in Media SDK runtime: every entry point the dispatcher resolves,
// the sessions, the scripted answers, the records, and the Control that tests
// reach through mfx_sim_control.h.
#include "mfx/mfx_sim_control.h"
#include "mfx/mfx_sim_encoder.h"
#include "mfx/mfx_sim_decoder.h"
#include "mfx/mfx_sim_records.h"

#include <mfx/mfxenc.h>
#include <mfx/mfxpak.h>
#include <mfx/mfxplugin.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#define MFXSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace mfxsim {

namespace {

constexpr mfxU16 kDefaultMajor = 1;
constexpr mfxU16 kDefaultMinor = 35;

struct Session {
    uint32_t id = 0;
    mfxIMPL impl = 0;
    mfxVersion requested{};
    std::unique_ptr<Encoder> encoder;
    std::unique_ptr<Decoder> decoder;      // between DECODE_Init and DECODE_Close
    bool hasAllocator = false;
    mfxFrameAllocator allocator{};
    std::map<int, mfxHDL> handles;
};

class Runtime final : public Control {
public:
    // ---- Control ------------------------------------------------------
    void reset() override {
        std::lock_guard<std::mutex> g(m_mu);
        m_versionSet = false;
        m_implSet = false;
        for (auto& q : m_scripts) q.clear();
        m_queryHook = nullptr;
        m_reportedHook = nullptr;
        m_bitstreamHook = nullptr;
        m_ioMin = m_ioSuggested = 0;
        m_qp = 26;
        m_mode = BitstreamMode::Synthetic;
        m_calls.clear();
        for (auto& n : m_callCounts) n = 0;
        for (auto& f : m_failAt) f = FailAt();
        m_sessions.clear();
        m_params.clear();
        m_submits.clear();
        m_outputs.clear();
        m_violations.clear();
        m_violationCount = 0;
        m_corrections.clear();
    }
    void setApiVersion(mfxU16 major, mfxU16 minor) override {
        underLock(m_mu, [&] {
            m_versionSet = true;
            m_version.Major = major;
            m_version.Minor = minor;
        });
    }
    void clearApiVersion() override { setUnderLock(m_mu, m_versionSet, false); }
    void setReportedImpl(mfxIMPL impl) override {
        underLock(m_mu, [&] {
            m_implSet = true;
            m_impl = impl;
        });
    }
    void script(const ScriptEntry& entry) override {
        std::lock_guard<std::mutex> g(m_mu);
        int c = static_cast<int>(entry.call);
        if (c < 0 || c >= static_cast<int>(Call::Count) || entry.times <= 0) return;
        m_scripts[c].push_back(entry);
    }
    void failCall(Call call, int nth, mfxStatus status) override {
        std::lock_guard<std::mutex> g(m_mu);
        int c = static_cast<int>(call);
        if (c < 0 || c >= static_cast<int>(Call::Count) || nth <= 0) return;
        m_failAt[c].remaining = nth;
        m_failAt[c].status = status;
    }
    int pendingScripts(Call call) const override {
        std::lock_guard<std::mutex> g(m_mu);
        int n = 0;
        for (const auto& e : m_scripts[static_cast<int>(call)]) n += e.times;
        return n;
    }
    void setQueryCorrection(ParamHook hook) override { setUnderLock(m_mu, m_queryHook, std::move(hook)); }
    void setReportedParamsHook(ParamHook hook) override { setUnderLock(m_mu, m_reportedHook, std::move(hook)); }
    void setFinishedBitstreamHook(BitstreamHook hook) override {
        setUnderLock(m_mu, m_bitstreamHook, std::move(hook));
    }
    void setIoSurfCounts(mfxU16 numFrameMin, mfxU16 numFrameSuggested) override {
        underLock(m_mu, [&] {
            m_ioMin = numFrameMin;
            m_ioSuggested = numFrameSuggested;
        });
    }
    void setReportedQp(mfxU16 qp) override { setUnderLock(m_mu, m_qp, qp); }
    void setBitstreamMode(BitstreamMode mode) override { setUnderLock(m_mu, m_mode, mode); }
    BitstreamMode bitstreamMode() const override { return underLock(m_mu, [&] { return m_mode; }); }
    std::vector<CallRecord> calls() const override { return copyUnderLock(m_mu, m_calls); }
    uint64_t callCount(Call call) const override {
        std::lock_guard<std::mutex> g(m_mu);
        int c = static_cast<int>(call);
        return (c >= 0 && c < static_cast<int>(Call::Count)) ? m_callCounts[c] : 0;
    }
    std::vector<SessionRecord> sessions() const override { return copyUnderLock(m_mu, m_sessions); }
    std::vector<ParamRecord> params() const override { return copyUnderLock(m_mu, m_params); }
    std::vector<SubmitRecord> submits() const override { return copyUnderLock(m_mu, m_submits); }
    std::vector<OutputRecord> outputs() const override { return copyUnderLock(m_mu, m_outputs); }
    std::vector<std::string> violations() const override {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<std::string> out = m_violations;
        if (m_violationCount > out.size())
            out.push_back("... " + std::to_string(m_violationCount - out.size()) + " more violations");
        return out;
    }
    std::vector<std::string> corrections() const override { return copyUnderLock(m_mu, m_corrections); }
    int openSessions() const override { return underLock(m_mu, [&] { return static_cast<int>(m_live.size()); }); }
    int openEncoders() const override {
        std::lock_guard<std::mutex> g(m_mu);
        int n = 0;
        for (const auto& s : m_live) n += s.second->encoder ? 1 : 0;
        return n;
    }
    int heldSurfaces() const override {
        std::lock_guard<std::mutex> g(m_mu);
        int n = 0;
        for (const auto& s : m_live)
            if (s.second->encoder) n += s.second->encoder->heldSurfaces();
        return n;
    }

    // ---- Sessions -----------------------------------------------------
    mfxStatus open(mfxIMPL impl, mfxVersion requested, mfxSession* session, const char* name) {
        std::lock_guard<std::mutex> g(m_mu);
        SessionRecord rec;
        rec.impl = impl;
        rec.requested = requested;
        mfxStatus st = MFX_ERR_NONE;
        if (!session) {
            st = MFX_ERR_NULL_PTR;
        } else {
            mfxStatus scripted = MFX_ERR_NONE;
            if (take(Call::SessionInit, &scripted) && scripted < 0) {
                st = scripted;
            } else {
                auto s = std::make_unique<Session>();
                s->id = m_nextSession++;
                s->impl = impl;
                s->requested = requested;
                *session = reinterpret_cast<mfxSession>(s.get());
                rec.session = s->id;
                m_live[*session] = std::move(s);
                st = scripted;
            }
        }
        rec.result = st;
        keepRecent(m_sessions, rec);
        return log(Call::SessionInit, name, rec.session, st);
    }

    mfxStatus close(mfxSession session) {
        std::lock_guard<std::mutex> g(m_mu);
        Session* s = find(session);
        if (!s) return log(Call::SessionClose, "MFXClose", 0, MFX_ERR_INVALID_HANDLE);
        uint32_t id = s->id;
        if (s->encoder) s->encoder->releaseAll();
        closeDecoder(*s);
        m_live.erase(session);
        return log(Call::SessionClose, "MFXClose", id, MFX_ERR_NONE);
    }

    mfxStatus queryImpl(mfxSession session, mfxIMPL* impl) {
        std::lock_guard<std::mutex> g(m_mu);
        Session* s = find(session);
        uint32_t id = s ? s->id : 0;
        if (!s) return log(Call::QueryIMPL, "MFXQueryIMPL", 0, MFX_ERR_INVALID_HANDLE);
        if (!impl) return log(Call::QueryIMPL, "MFXQueryIMPL", id, MFX_ERR_NULL_PTR);
        mfxStatus scripted = MFX_ERR_NONE;
        if (take(Call::QueryIMPL, &scripted) && scripted < 0) return log(Call::QueryIMPL, "MFXQueryIMPL", id, scripted);
        if (m_implSet) {
            *impl = m_impl;
        } else {
            mfxIMPL base = MFX_IMPL_BASETYPE(s->impl);
            if (base == MFX_IMPL_HARDWARE_ANY || base == MFX_IMPL_AUTO || base == MFX_IMPL_AUTO_ANY) base = MFX_IMPL_HARDWARE;
            *impl = base | (base == MFX_IMPL_SOFTWARE ? 0 : MFX_IMPL_VIA_VAAPI);
        }
        return log(Call::QueryIMPL, "MFXQueryIMPL", id, scripted);
    }

    mfxStatus queryVersion(mfxSession session, mfxVersion* version) {
        std::lock_guard<std::mutex> g(m_mu);
        Session* s = find(session);
        uint32_t id = s ? s->id : 0;
        if (!s) return log(Call::QueryVersion, "MFXQueryVersion", 0, MFX_ERR_INVALID_HANDLE);
        if (!version) return log(Call::QueryVersion, "MFXQueryVersion", id, MFX_ERR_NULL_PTR);
        mfxStatus scripted = MFX_ERR_NONE;
        if (take(Call::QueryVersion, &scripted) && scripted < 0)
            return log(Call::QueryVersion, "MFXQueryVersion", id, scripted);
        if (m_versionSet) {
            *version = m_version;
        } else {
            mfxVersion v{};
            v.Major = kDefaultMajor;
            v.Minor = kDefaultMinor;
            if (s->requested.Version > v.Version) v = s->requested;
            *version = v;
        }
        return log(Call::QueryVersion, "MFXQueryVersion", id, scripted);
    }

    mfxStatus setFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
        std::lock_guard<std::mutex> g(m_mu);
        Session* s = find(session);
        if (!s) return log(Call::SetFrameAllocator, "MFXVideoCORE_SetFrameAllocator", 0, MFX_ERR_INVALID_HANDLE);
        mfxStatus scripted = MFX_ERR_NONE;
        if (take(Call::SetFrameAllocator, &scripted) && scripted < 0)
            return log(Call::SetFrameAllocator, "MFXVideoCORE_SetFrameAllocator", s->id, scripted);
        s->hasAllocator = allocator != nullptr;
        if (allocator) s->allocator = *allocator;
        return log(Call::SetFrameAllocator, "MFXVideoCORE_SetFrameAllocator", s->id, scripted);
    }

    mfxStatus setHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
        std::lock_guard<std::mutex> g(m_mu);
        Session* s = find(session);
        if (!s) return log(Call::SetHandle, "MFXVideoCORE_SetHandle", 0, MFX_ERR_INVALID_HANDLE);
        mfxStatus scripted = MFX_ERR_NONE;
        if (take(Call::SetHandle, &scripted) && scripted < 0)
            return log(Call::SetHandle, "MFXVideoCORE_SetHandle", s->id, scripted);
        if (!hdl) return log(Call::SetHandle, "MFXVideoCORE_SetHandle", s->id, MFX_ERR_NULL_PTR);
        s->handles[static_cast<int>(type)] = hdl;
        return log(Call::SetHandle, "MFXVideoCORE_SetHandle", s->id, scripted);
    }

    mfxStatus getHandle(mfxSession session, mfxHandleType type, mfxHDL* hdl) {
        std::lock_guard<std::mutex> g(m_mu);
        Session* s = find(session);
        if (!s) return log(Call::GetHandle, "MFXVideoCORE_GetHandle", 0, MFX_ERR_INVALID_HANDLE);
        if (!hdl) return log(Call::GetHandle, "MFXVideoCORE_GetHandle", s->id, MFX_ERR_NULL_PTR);
        auto it = s->handles.find(static_cast<int>(type));
        if (it == s->handles.end()) return log(Call::GetHandle, "MFXVideoCORE_GetHandle", s->id, MFX_ERR_NOT_FOUND);
        *hdl = it->second;
        return log(Call::GetHandle, "MFXVideoCORE_GetHandle", s->id, MFX_ERR_NONE);
    }

    // ---- ENCODE -------------------------------------------------------
    mfxStatus encodeQuery(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
        std::lock_guard<std::mutex> g(m_mu);
        const char* name = "MFXVideoENCODE_Query";
        Session* s = find(session);
        if (!s) return log(Call::EncodeQuery, name, 0, MFX_ERR_INVALID_HANDLE);
        ParamRecord rec = beginRecord(Call::EncodeQuery, s, in);
        mfxStatus st = queryBody(in, out, rec);
        if (out) recordOutput(rec, *out);
        return keepRecord(rec, name, st);
    }

    mfxStatus encodeQueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest* request) {
        std::lock_guard<std::mutex> g(m_mu);
        const char* name = "MFXVideoENCODE_QueryIOSurf";
        Session* s = find(session);
        if (!s) return log(Call::EncodeQueryIOSurf, name, 0, MFX_ERR_INVALID_HANDLE);
        ParamRecord rec = beginRecord(Call::EncodeQueryIOSurf, s, par);
        mfxVideoParam surfaceParams{};
        mfxStatus st = MFX_ERR_NONE;
        mfxStatus scripted = MFX_ERR_NONE;
        std::string fault;
        if (!par || !request) {
            st = MFX_ERR_NULL_PTR;
        } else if (take(Call::EncodeQueryIOSurf, &scripted) && scripted < 0) {
            st = scripted;
        } else if (!m_lastExtOk) {
            st = MFX_ERR_INVALID_VIDEO_PARAM;
        } else if ((st = checkEncodeParams(*par, &fault)) != MFX_ERR_NONE ||
                   (st = checkEncodeBuffers(*par, rec.ext, &fault)) != MFX_ERR_NONE) {
            violation("EncodeQueryIOSurf: " + fault);
        } else if ((st = judgeValues(surfaceParams = *par, RuleMode::Init, "EncodeQueryIOSurf")) < MFX_ERR_NONE) {
            // refused values, recorded
        } else {
            const mfxStatus judged = st;
            std::memset(request, 0, sizeof *request);
            request->Info = par->mfx.FrameInfo;
            request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE |
                            ((par->IOPattern & MFX_IOPATTERN_IN_VIDEO_MEMORY) ? MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET
                                                                              : MFX_MEMTYPE_SYSTEM_MEMORY);
            if (m_ioMin || m_ioSuggested) {
                request->NumFrameMin = m_ioMin;
                request->NumFrameSuggested = m_ioSuggested;
            } else {
                mfxU16 refDist = std::max<mfxU16>(1, par->mfx.GopRefDist);
                mfxU16 depth = std::max<mfxU16>(1, par->AsyncDepth);
                request->NumFrameMin = static_cast<mfxU16>(refDist + depth - 1);
                request->NumFrameSuggested = static_cast<mfxU16>(request->NumFrameMin + 1);
                // libx264 holds one picture more than its B pictures need.
                if (m_mode == BitstreamMode::Real && refDist > 1 && par->mfx.CodecId == MFX_CODEC_AVC) {
                    ++request->NumFrameMin;
                    ++request->NumFrameSuggested;
                }
            }
            rec.ioSurf = *request;
            st = scripted != MFX_ERR_NONE ? scripted : judged;
        }
        return keepRecord(rec, name, st);
    }

    mfxStatus encodeInit(mfxSession session, mfxVideoParam* par) {
        std::lock_guard<std::mutex> g(m_mu);
        const char* name = "MFXVideoENCODE_Init";
        Session* s = find(session);
        if (!s) return log(Call::EncodeInit, name, 0, MFX_ERR_INVALID_HANDLE);
        ParamRecord rec = beginRecord(Call::EncodeInit, s, par);
        mfxVideoParam working{};
        mfxStatus st = MFX_ERR_NONE;
        mfxStatus scripted = MFX_ERR_NONE;
        std::string fault;
        if (!par) {
            st = MFX_ERR_NULL_PTR;
        } else if (take(Call::EncodeInit, &scripted) && scripted < 0) {
            st = scripted;
        } else if (s->encoder) {
            violation("EncodeInit on an encoder that is already initialised");
            st = MFX_ERR_UNDEFINED_BEHAVIOR;
        } else if ((st = checkNewParams(*par, rec, "EncodeInit", &working)) >= MFX_ERR_NONE) {
            const mfxStatus checked = st;
            const EncoderParams p = encoderParams(working, rec);
            Encoder::Env env;
            env.mode = m_mode;
            env.syntheticQp = m_qp;
            env.session = s->id;
            auto enc = std::make_unique<Encoder>(p, env);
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
        std::lock_guard<std::mutex> g(m_mu);
        const char* name = "MFXVideoENCODE_Reset";
        Session* s = find(session);
        if (!s) return log(Call::EncodeReset, name, 0, MFX_ERR_INVALID_HANDLE);
        ParamRecord rec = beginRecord(Call::EncodeReset, s, par);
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
        } else if ((st = checkNewParams(*par, rec, "EncodeReset", &working)) >= MFX_ERR_NONE) {
            const mfxStatus checked = st;
            st = s->encoder->reset(encoderParams(working, rec), &fault);
            if (st != MFX_ERR_NONE)
                violation("EncodeReset: " + fault);
            else
                st = scripted != MFX_ERR_NONE ? scripted : checked;
        }
        return keepRecord(rec, name, st);
    }

    mfxStatus encodeGetVideoParam(mfxSession session, mfxVideoParam* par) {
        std::lock_guard<std::mutex> g(m_mu);
        const char* name = "MFXVideoENCODE_GetVideoParam";
        Session* s = find(session);
        if (!s) return log(Call::EncodeGetVideoParam, name, 0, MFX_ERR_INVALID_HANDLE);
        ParamRecord rec = beginRecord(Call::EncodeGetVideoParam, s, par);
        mfxStatus st = MFX_ERR_NONE;
        mfxStatus scripted = MFX_ERR_NONE;
        if (!par) {
            st = MFX_ERR_NULL_PTR;
        } else if (take(Call::EncodeGetVideoParam, &scripted) && scripted < 0) {
            st = scripted;
        } else if (!s->encoder) {
            st = MFX_ERR_NOT_INITIALIZED;
        } else if (!m_lastExtOk) {
            st = MFX_ERR_INVALID_VIDEO_PARAM;
        } else {
            st = reportParams(*s->encoder, par, rec);
            if (st == MFX_ERR_NONE) st = scripted;
        }
        if (par) recordOutput(rec, *par);
        return keepRecord(rec, name, st);
    }

    mfxStatus encodeGetEncodeStat(mfxSession session, mfxEncodeStat* stat) {
        std::lock_guard<std::mutex> g(m_mu);
        const char* name = "MFXVideoENCODE_GetEncodeStat";
        Session* s = find(session);
        if (!s) return log(Call::EncodeGetEncodeStat, name, 0, MFX_ERR_INVALID_HANDLE);
        if (!stat) return log(Call::EncodeGetEncodeStat, name, s->id, MFX_ERR_NULL_PTR);
        if (!s->encoder) return log(Call::EncodeGetEncodeStat, name, s->id, MFX_ERR_NOT_INITIALIZED);
        std::memset(stat, 0, sizeof *stat);
        stat->NumFrame = s->encoder->framesEncoded();
        stat->NumCachedFrame = static_cast<mfxU32>(s->encoder->heldSurfaces());
        return log(Call::EncodeGetEncodeStat, name, s->id, MFX_ERR_NONE);
    }

    mfxStatus encodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                               mfxSyncPoint* syncp) {
        std::lock_guard<std::mutex> g(m_mu);
        const char* name = "MFXVideoENCODE_EncodeFrameAsync";
        Session* s = find(session);
        if (!s) return log(Call::EncodeFrameAsync, name, 0, MFX_ERR_INVALID_HANDLE);
        SubmitRecord rec;
        rec.session = s->id;
        bool ctrlOk = true;
        if (ctrl) {
            rec.hasCtrl = true;
            rec.ctrl = *ctrl;
            rec.ctrl.ExtParam = nullptr;
            std::string fault;
            if (!copyExtBuffers(ctrl->ExtParam, ctrl->NumExtParam, &rec.ctrlExt, &fault)) {
                violation("EncodeFrameAsync control: " + fault);
                ctrlOk = false;
            }
        }
        if (surface) {
            rec.hasSurface = true;
            SurfaceRecord& r = rec.surface;
            r.identity = reinterpret_cast<uintptr_t>(surface);
            r.frameOrder = surface->Data.FrameOrder;
            r.timeStamp = surface->Data.TimeStamp;
            r.locked = surface->Data.Locked;
            r.info = surface->Info;
            r.pitch = surface->Data.Pitch;
        }
        if (bs) {
            rec.bsMaxLength = bs->MaxLength;
            rec.bsDataOffset = bs->DataOffset;
            rec.bsDataLength = bs->DataLength;
        }

        mfxStatus st = MFX_ERR_NONE;
        std::deque<ScriptEntry>& q = m_scripts[static_cast<int>(Call::EncodeFrameAsync)];
        bool laterWarning = !q.empty() && q.front().mode == SyncPointMode::WithSyncPoint && q.front().status > 0;
        mfxStatus scripted = MFX_ERR_NONE;
        if (takeFailure(Call::EncodeFrameAsync, &scripted)) {
            st = scripted;
        } else if (!q.empty() && !laterWarning) {
            take(Call::EncodeFrameAsync, &scripted);
            st = scripted;
        } else if (!s->encoder) {
            violation("EncodeFrameAsync on an encoder that is not initialised");
            st = MFX_ERR_NOT_INITIALIZED;
        } else if (!ctrlOk) {
            st = MFX_ERR_INVALID_VIDEO_PARAM;
        } else {
            std::vector<std::string> faults;
            uint64_t checksum = 0;
            st = s->encoder->submit(ctrl, surface, bs, syncp, &checksum, &faults);
            rec.surface.checksum = checksum;
            for (auto& f : faults) violation(f);
            if (st == MFX_ERR_NONE) {
                rec.syncPoint = true;
                if (laterWarning) {
                    take(Call::EncodeFrameAsync, &scripted);
                    st = scripted;
                }
            }
        }
        rec.result = st;
        addSubmit(std::move(rec));
        return log(Call::EncodeFrameAsync, name, s->id, st);
    }

    mfxStatus encodeClose(mfxSession session) {
        std::lock_guard<std::mutex> g(m_mu);
        const char* name = "MFXVideoENCODE_Close";
        Session* s = find(session);
        if (!s) return log(Call::EncodeClose, name, 0, MFX_ERR_INVALID_HANDLE);
        mfxStatus scripted = MFX_ERR_NONE;
        if (take(Call::EncodeClose, &scripted) && scripted < 0) return log(Call::EncodeClose, name, s->id, scripted);
        if (!s->encoder) return log(Call::EncodeClose, name, s->id, MFX_ERR_NOT_INITIALIZED);
        s->encoder->releaseAll();
        s->encoder.reset();
        return log(Call::EncodeClose, name, s->id, scripted);
    }

    mfxStatus syncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
        std::lock_guard<std::mutex> g(m_mu);
        const char* name = "MFXVideoCORE_SyncOperation";
        Session* s = find(session);
        if (!s) return log(Call::SyncOperation, name, 0, MFX_ERR_INVALID_HANDLE);
        if (!syncp) return log(Call::SyncOperation, name, s->id, MFX_ERR_NULL_PTR);
        if (s->decoder && s->decoder->hasTask(syncp)) {
            mfxStatus scripted = MFX_ERR_NONE;
            const bool hadScript = take(Call::SyncOperation, &scripted);
            DecodeEnv env = decodeEnv(*s);
            mfxStatus st = s->decoder->sync(syncp, wait, hadScript, scripted, env);
            keepDecodeFaults();
            return log(Call::SyncOperation, name, s->id, st);
        }
        (void)wait;  // encode tasks never wait
        Encoder* e = s->encoder.get();
        if (!e || !e->hasTask(syncp)) return log(Call::SyncOperation, name, s->id, MFX_ERR_NOT_FOUND);
        mfxStatus scripted = MFX_ERR_NONE;
        if (take(Call::SyncOperation, &scripted)) {
            if (scripted > 0) return log(Call::SyncOperation, name, s->id, scripted);  // still running
            if (scripted < 0) {
                e->drop(syncp);
                return log(Call::SyncOperation, name, s->id, scripted);
            }
        }
        OutputRecord out;
        std::vector<std::string> faults;
        mfxBitstream* bs = e->taskBitstream(syncp);
        mfxStatus st = e->complete(syncp, &out, &faults);
        for (auto& f : faults) violation(f);
        if (st == MFX_ERR_NONE) keepRecent(m_outputs, std::move(out), kOutputLogCapacity);
        if (st == MFX_ERR_NONE && bs && m_bitstreamHook) m_bitstreamHook(*bs);
        return log(Call::SyncOperation, name, s->id, st);
    }

    // ---- DECODE: the model is in mfx_sim_decoder.cpp ------------------
    // Session checks, scripts and the call log as for every call; a
    // negative script answers without effect, DecodeFrameAsync answers any
    // other script than MFX_ERR_NONE without decoding, and other positive
    // scripts replace the success of a call that did its work.
    using DecodeBody = std::function<mfxStatus(Session&, DecodeEnv&)>;
    mfxStatus decode(Call call, const char* name, mfxSession session, const DecodeBody& body,
                     const std::function<void(Decoder&, mfxStatus, uint32_t)>& scriptedFrame = nullptr) {
        std::lock_guard<std::mutex> g(m_mu);
        Session* s = find(session);
        if (!s) return log(call, name, 0, MFX_ERR_INVALID_HANDLE);
        mfxStatus scripted = MFX_ERR_NONE;
        const bool hadScript = take(call, &scripted);
        if (hadScript && (scripted < 0 || (scriptedFrame && scripted != MFX_ERR_NONE))) {
            if (scriptedFrame && s->decoder) scriptedFrame(*s->decoder, scripted, s->id);
            return log(call, name, s->id, scripted);
        }
        DecodeEnv env = decodeEnv(*s);
        mfxStatus st = body(*s, env);
        keepDecodeFaults();
        if (st == MFX_ERR_NONE && hadScript) st = scripted;
        return log(call, name, s->id, st);
    }

    // ---- Everything else ----------------------------------------------
    // An entry point with no behaviour here (plug-ins, VPP, ENC, PAK,
    // session joining, the DECODE statistics): recorded, scripts apply,
    // otherwise MFX_ERR_UNSUPPORTED.
    mfxStatus unsupported(Call call, const char* name, mfxSession session) {
        std::lock_guard<std::mutex> g(m_mu);
        Session* s = find(session);
        uint32_t id = s ? s->id : 0;
        mfxStatus scripted = MFX_ERR_NONE;
        if (call != Call::Other && take(call, &scripted)) return log(call, name, id, scripted);
        return log(call, name, id, s ? MFX_ERR_UNSUPPORTED : MFX_ERR_INVALID_HANDLE);
    }

private:
    // The decoder's faults are gathered in m_decodeFaults and kept as
    // violations (counted and capped as the encoder's) by keepDecodeFaults.
    DecodeEnv decodeEnv(Session& s) {
        DecodeEnv env;
        env.session = s.id;
        env.allocator = s.hasAllocator ? &s.allocator : nullptr;
        env.faults = &m_decodeFaults;
        return env;
    }
    void keepDecodeFaults() {
        for (const std::string& f : m_decodeFaults) violation(f);
        m_decodeFaults.clear();
    }
    void closeDecoder(Session& s) {
        if (!s.decoder) return;
        DecodeEnv env = decodeEnv(s);
        s.decoder->close(env);
        s.decoder.reset();
        keepDecodeFaults();
    }

    Session* find(mfxSession session) {
        if (!session) return nullptr;
        auto it = m_live.find(session);
        return it == m_live.end() ? nullptr : it->second.get();
    }

    mfxStatus log(Call call, const char* name, uint32_t session, mfxStatus st) {
        ++m_callCounts[static_cast<int>(call)];
        if (foldIntoLast(m_calls, m_callRun, [&](const CallRecord& last) {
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

    void addSubmit(SubmitRecord rec) {
        if (foldIntoLast(m_submits, m_submitRun, [&](const SubmitRecord& last) {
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
        ++m_violationCount;
        if (m_violations.size() < kViolationCapacity) m_violations.push_back(text);
    }

    // The value rules on `par`, in place; refusals are violations under
    // `what`, corrections are kept.
    mfxStatus judgeValues(mfxVideoParam& par, RuleMode mode, const char* what) {
        std::vector<std::string> refused, corrected;
        mfxStatus st = applyValueRules(par, mode, &refused, &corrected);
        for (auto& r : refused) violation(std::string(what) + ": " + r);
        for (auto& c : corrected) keepRecent(m_corrections, std::string(what) + ": " + c);
        return st;
    }

    // The injected failure of `call`, when its turn has come.
    bool takeFailure(Call call, mfxStatus* status) {
        FailAt& f = m_failAt[static_cast<int>(call)];
        if (f.remaining <= 0 || --f.remaining > 0) return false;
        *status = f.status;
        return true;
    }

    // Consumes one repetition of the front script of `call`.
    bool take(Call call, mfxStatus* status) {
        if (takeFailure(call, status)) return true;
        std::deque<ScriptEntry>& q = m_scripts[static_cast<int>(call)];
        if (q.empty()) return false;
        *status = q.front().status;
        if (--q.front().times <= 0) q.pop_front();
        return true;
    }

    // Adds the caller's structure and its buffers as the call leaves them.
    void recordOutput(ParamRecord& rec, const mfxVideoParam& out) {
        rec.hasOut = true;
        rec.out = out;
        rec.out.ExtParam = nullptr;
        std::string ignored;
        copyExtBuffers(out.ExtParam, out.NumExtParam, &rec.outExt, &ignored);
    }

    // Keeps a finished parameter record with the status answered and logs
    // its call.
    mfxStatus keepRecord(ParamRecord& rec, const char* name, mfxStatus st) {
        rec.result = st;
        const Call call = rec.call;
        const uint32_t session = rec.session;
        keepRecent(m_params, std::move(rec));
        return log(call, name, session, st);
    }

    // The checks EncodeInit and EncodeReset make of new parameters after the
    // session checks: a sound buffer list, then the parameters and buffers
    // themselves (a fault counts as a violation under the call's name).
    // `working` receives the parameters with the runtime's corrections.
    mfxStatus checkNewParams(const mfxVideoParam& par, const ParamRecord& rec, const char* what,
                             mfxVideoParam* working) {
        if (!m_lastExtOk) return MFX_ERR_INVALID_VIDEO_PARAM;
        std::string fault;
        mfxStatus st = MFX_ERR_NONE;
        if ((st = checkEncodeParams(par, &fault)) != MFX_ERR_NONE ||
            (st = checkEncodeBuffers(par, rec.ext, &fault)) != MFX_ERR_NONE) {
            violation(std::string(what) + ": " + fault);
            return st;
        }
        *working = par;
        return judgeValues(*working, RuleMode::Init, what);
    }

    // The encoder's parameters from a checked call: ExtParam cleared, the
    // buffers as recorded.
    static EncoderParams encoderParams(const mfxVideoParam& par, const ParamRecord& rec) {
        EncoderParams p;
        p.par = par;
        p.par.ExtParam = nullptr;
        p.ext = rec.ext;
        return p;
    }

    // Starts a parameter record: the caller's structure and its buffers as
    // passed in. m_lastExtOk tells whether the buffer list was sound.
    ParamRecord beginRecord(Call call, Session* s, const mfxVideoParam* par) {
        ParamRecord rec;
        rec.call = call;
        rec.session = s->id;
        m_lastExtOk = true;
        if (par) {
            rec.hadParam = true;
            rec.param = *par;
            rec.param.ExtParam = nullptr;
            std::string fault;
            if (!copyExtBuffers(par->ExtParam, par->NumExtParam, &rec.ext, &fault)) {
                violation(std::string(callName(call)) + ": " + fault);
                m_lastExtOk = false;
            }
        }
        return rec;
    }

    mfxStatus queryBody(mfxVideoParam* in, mfxVideoParam* out, const ParamRecord& rec) {
        if (!out) return MFX_ERR_NULL_PTR;
        mfxStatus scripted = MFX_ERR_NONE;
        if (take(Call::EncodeQuery, &scripted) && scripted < 0) return scripted;
        std::vector<ExtBufferRecord> outExt;
        std::string fault;
        if (!copyExtBuffers(out->ExtParam, out->NumExtParam, &outExt, &fault)) {
            violation("EncodeQuery output: " + fault);
            return MFX_ERR_INVALID_VIDEO_PARAM;
        }
        if (!in) {
            // Mode 1: mark what can be configured.
            mfxExtBuffer** ext = out->ExtParam;
            mfxU16 n = out->NumExtParam;
            std::memset(out, 0, sizeof *out);
            out->ExtParam = ext;
            out->NumExtParam = n;
            out->AsyncDepth = 1;
            out->IOPattern = 1;
            mfxInfoMFX& m = out->mfx;
            m.CodecId = m.CodecProfile = m.CodecLevel = m.TargetUsage = 1;
            m.GopPicSize = m.GopRefDist = m.GopOptFlag = m.IdrInterval = 1;
            m.RateControlMethod = m.InitialDelayInKB = m.BufferSizeInKB = m.TargetKbps = m.MaxKbps = 1;
            m.NumSlice = m.NumRefFrame = 1;
            m.FrameInfo.FourCC = m.FrameInfo.Width = m.FrameInfo.Height = 1;
            m.FrameInfo.CropW = m.FrameInfo.CropH = m.FrameInfo.FrameRateExtN = m.FrameInfo.FrameRateExtD = 1;
            m.FrameInfo.PicStruct = m.FrameInfo.ChromaFormat = 1;
            return scripted;
        }
        if (!m_lastExtOk) return MFX_ERR_INVALID_VIDEO_PARAM;
        mfxStatus st = checkEncodeParams(*in, &fault);
        if (st == MFX_ERR_NONE) st = checkEncodeBuffers(*in, rec.ext, &fault);
        if (st != MFX_ERR_NONE) {
            violation("EncodeQuery: " + fault);
            return MFX_ERR_UNSUPPORTED;
        }
        if (in != out) {
            mfxExtBuffer** ext = out->ExtParam;
            mfxU16 n = out->NumExtParam;
            *out = *in;
            out->ExtParam = ext;
            out->NumExtParam = n;
            // Buffers of the output that the input also carries get its values.
            for (mfxU16 i = 0; i < n; ++i) {
                mfxExtBuffer* b = ext[i];
                const ExtBufferRecord* src = findExt(rec.ext, b->BufferId);
                if (src && src->size == b->BufferSz && src->bytes.size() == b->BufferSz)
                    std::memcpy(b, src->bytes.data(), b->BufferSz);
            }
        }
        // Corrections and zeroed fields go into the output.
        const mfxStatus judged = judgeValues(*out, RuleMode::Query, "EncodeQuery");
        if (judged < MFX_ERR_NONE) return judged;
        st = scripted != MFX_ERR_NONE ? scripted : judged;
        if (m_queryHook) {
            mfxStatus h = m_queryHook(*out);
            if (h != MFX_ERR_NONE) st = h;
        }
        return st;
    }

    mfxStatus reportParams(const Encoder& enc, mfxVideoParam* par, ParamRecord& rec) {
        const EncoderParams& p = enc.params();
        mfxExtBuffer** ext = par->ExtParam;
        mfxU16 n = par->NumExtParam;
        *par = p.par;
        par->ExtParam = ext;
        par->NumExtParam = n;
        if (m_reportedHook) {
            mfxStatus h = m_reportedHook(*par);
            par->ExtParam = ext;
            par->NumExtParam = n;
            if (h < 0) return h;
        }
        std::vector<uint8_t> vps, sps, pps;
        enc.parameterSets(&vps, &sps, &pps);
        for (mfxU16 i = 0; i < n; ++i) {
            mfxExtBuffer* b = ext[i];
            if (b->BufferId == MFX_EXTBUFF_CODING_OPTION_SPSPPS) {
                auto* sp = reinterpret_cast<mfxExtCodingOptionSPSPPS*>(b);
                if ((sp->SPSBuffer && sp->SPSBufSize < sps.size()) || (sp->PPSBuffer && sp->PPSBufSize < pps.size())) {
                    violation("EncodeGetVideoParam: SPS/PPS buffers too small");
                    return MFX_ERR_NOT_ENOUGH_BUFFER;
                }
                if (sp->SPSBuffer) {
                    std::memcpy(sp->SPSBuffer, sps.data(), sps.size());
                    sp->SPSBufSize = static_cast<mfxU16>(sps.size());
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
                if (src->size == b->BufferSz) std::memcpy(b, src->bytes.data(), b->BufferSz);
            }
        }
        return MFX_ERR_NONE;
    }

    mutable std::mutex m_mu;
    bool m_versionSet = false;
    mfxVersion m_version{};
    bool m_implSet = false;
    mfxIMPL m_impl = 0;
    std::deque<ScriptEntry> m_scripts[static_cast<int>(Call::Count)];
    ParamHook m_queryHook, m_reportedHook;
    BitstreamHook m_bitstreamHook;
    mfxU16 m_ioMin = 0, m_ioSuggested = 0;
    mfxU16 m_qp = 26;
    BitstreamMode m_mode = BitstreamMode::Synthetic;
    bool m_lastExtOk = true;
    uint32_t m_callRun = 0, m_submitRun = 0;   // identical consecutive records stored

    // The records are rings of the most recent entries, so long runs stay
    // flat; the counters count every call since the last reset.
    struct FailAt {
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
    std::vector<std::string> m_decodeFaults;   // of the decoder call running
    uint64_t m_violationCount = 0;
    std::deque<std::string> m_corrections;

    std::map<mfxSession, std::unique_ptr<Session>> m_live;
    uint32_t m_nextSession = 1;
};

// One runtime for the process; never destroyed, so nothing depends on the
// order of destructors at exit.
Runtime& rt() {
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

MFXSIM_EXPORT mfxsim::Control* mfxsim_control() { return &rt(); }

// ---- Sessions ---------------------------------------------------------------
MFXSIM_EXPORT mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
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
        if (env.faults) env.faults->push_back(std::string(what) + " on a decoder that is not initialised");
        return MFX_ERR_NOT_INITIALIZED;
    }
    return fn(*d);
}
}  // namespace
MFXSIM_EXPORT mfxStatus MFXVideoDECODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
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
    return rt().decode(Call::DecodeInit, "MFXVideoDECODE_Init", session,
                       [&](mfxsim::Session& s, DecodeEnv& env) { return Decoder::init(s.decoder, par, env); });
}
MFXSIM_EXPORT mfxStatus MFXVideoDECODE_Reset(mfxSession session, mfxVideoParam* par) {
    return rt().decode(Call::DecodeReset, "MFXVideoDECODE_Reset", session, [&](mfxsim::Session& s, DecodeEnv& env) {
        return withDecoder(s.decoder.get(), env, "DecodeReset", [&](Decoder& d) { return d.reset(par, env); });
    });
}
MFXSIM_EXPORT mfxStatus MFXVideoDECODE_Close(mfxSession session) {
    return rt().decode(Call::DecodeClose, "MFXVideoDECODE_Close", session, [&](mfxsim::Session& s, DecodeEnv& env) {
        if (!s.decoder) return MFX_ERR_NOT_INITIALIZED;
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
