// The stand-in runtime's decoder model: one per session between DECODE_Init
// and DECODE_Close. Behaviour and settings are described in
// mfx_sim_decode_control.h. Every operation runs under its session's lock.
#pragma once

#include <mfx/mfxstructures.h>
#include <mfx/mfxvideo.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mfx/mfx_sim_libav_decoder.h"

namespace mfxsim {

// What a DECODE call gets from the runtime.
struct DecodeEnv {
    uint32_t session = 0;
    const mfxFrameAllocator* allocator = nullptr;   // the registered one, or null
    std::vector<std::string>* faults = nullptr;     // violations to record
};

class Decoder {
public:
    ~Decoder();

    // Calls that need no decoder.
    static mfxStatus decodeHeader(mfxBitstream* bs, mfxVideoParam* par, DecodeEnv& env);
    static mfxStatus query(mfxVideoParam* in, mfxVideoParam* out, DecodeEnv& env);
    static mfxStatus queryIOSurf(mfxVideoParam* par, mfxFrameAllocRequest* request, DecodeEnv& env);
    // Checks the parameters and makes the decoder in `slot`.
    static mfxStatus init(std::unique_ptr<Decoder>& slot, mfxVideoParam* par, DecodeEnv& env);

    mfxStatus reset(mfxVideoParam* par, DecodeEnv& env);
    mfxStatus getVideoParam(mfxVideoParam* par);
    mfxStatus decodeFrameAsync(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out,
                               mfxSyncPoint* syncp, DecodeEnv& env);
    // A scripted answer of DecodeFrameAsync (no decoding): applies the side
    // effects of MFX_WRN_VIDEO_PARAM_CHANGED and MFX_ERR_REALLOC_SURFACE.
    void scriptedFrameAsync(mfxStatus status, mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out,
                            uint32_t session);
    bool hasTask(mfxSyncPoint syncp) const;
    // scripted: true when `status` is a scripted answer (positive: still
    // running; negative: the task is dropped).
    mfxStatus sync(mfxSyncPoint syncp, mfxU32 wait, bool scripted, mfxStatus status, DecodeEnv& env);
    // Releases every surface held and the frames allocated at Init.
    void close(DecodeEnv& env);

private:
    struct Task {
        mfxFrameSurface1* surface = nullptr;
        uint32_t order = 0;
        mfxU64 timeStamp = 0;
        bool real = false;
        RealPicture picture;
    };
    struct Cached {
        mfxFrameSurface1* surface = nullptr;
        mfxU64 timeStamp = 0;
    };

    Decoder() = default;
    static mfxStatus initBody(std::unique_ptr<Decoder>& slot, mfxVideoParam* par, DecodeEnv& env);
    mfxStatus resetBody(mfxVideoParam* par, DecodeEnv& env);
    void hold(mfxFrameSurface1* s);
    void release(mfxFrameSurface1* s);
    // Writes the picture of a task into its surface; on the caller's thread,
    // or on the worker in asynchronous mode (then without the session's lock).
    static mfxStatus write(Task& task, const mfxFrameAllocator* allocator, uint32_t session,
                           std::vector<std::string>* faults);
    void runWorker();
    void stopWorker();
    mfxSyncPoint output(Task task, mfxFrameSurface1** out, const DecodeEnv& env);
    // Hands out the oldest picture libavcodec gave up; false when none.
    bool handOut(mfxFrameSurface1** out, mfxSyncPoint* syncp, const DecodeEnv& env);
    static void consume(mfxBitstream* bs, size_t bytes);

    mfxVideoParam m_par{};                 // as initialised or reset
    mfxFrameInfo m_reported{};             // frame info GetVideoParam reports
    mfxFrameInfo m_limit{};                // as initialised: the largest sequence that fits
    bool m_draining = false;               // a drain (null bitstream) is under way
    bool m_synthetic = false;
    bool m_modeKnown = false;
    std::vector<uint8_t> m_sps, m_pendingSps;
    std::unique_ptr<RealDecoder> m_real;
    int64_t m_nextSequence = 0;
    uint32_t m_nextOrder = 0;
    uint64_t m_nextSync = 1;
    std::map<int64_t, Cached> m_cached;    // real mode: decoded, not yet out
    std::deque<RealPicture> m_ready;       // real mode: out of libavcodec, not yet handed out
    std::map<uint64_t, Task> m_tasks;      // handed out, not yet synchronised
    std::deque<mfxFrameSurface1*> m_references;
    std::map<mfxFrameSurface1*, int> m_held;
    bool m_hasResponse = false;
    mfxFrameAllocResponse m_response{};

    // Asynchronous mode: a worker writes the pictures; SyncOperation waits
    // for its result (the work is short, so this never waits long).
    struct Job {
        uint64_t id = 0;
        Task task;
        bool hasAllocator = false;
        mfxFrameAllocator allocator{};
        uint32_t session = 0;
    };
    bool m_async = false;
    std::thread m_worker;
    std::mutex m_workerLock;
    std::condition_variable m_workerWake;
    std::deque<Job> m_jobs;
    std::map<uint64_t, mfxStatus> m_results;
    std::vector<std::string> m_workerFaults;
    bool m_workerStop = false;
};

// Counts for the decode control (kept by mfx_sim_decoder.cpp).
void decodeSessionOpened();
void decodeSessionClosed();

}  // namespace mfxsim
