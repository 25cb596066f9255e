// The Intel decoder's engine: one Media SDK session with one decoder, the
// surface pool and output records (CBuffering), the frame allocator and the
// delivery thread.
//
// Threads and ownership:
// - The caller's thread runs Init, DecodePacket (with the surface wait and
//   SyncNextOutput) and Close; it alone touches m_workSurface,
//   m_decodeRecord, m_syncRecord, m_decodeParams and the setup state.
// - The delivery thread (started by Init, joined by Close) runs
//   RunDeliveryThread / DeliverSurface: it takes each synchronised record and
//   gives it back in one pass under the list lock, locks the surface through
//   the frame allocator into a private copy of the frame data, calls the
//   frame callback, unlocks and gives the surface back, setting
//   m_surfaceReturnedEvent when the caller's thread waits for a surface (the
//   only time it does). The callback runs without any lock held, and nothing
//   after it takes one.
// - Runtime threads reach the allocator only through its callback table.
// - All lists share m_listLock; a surface's deliveryLocks and the runtime's
//   Data.Locked change only atomically.
// - m_readySemaphore counts synchronised records; Close releases it once more
//   to stop the thread.
//
// Every wait goes through the platform layer (events, semaphore, sleep and
// the ms clock). DecodePacket waits only for something on its way: a
// picture the runtime is finishing (SyncOperation, bounded by kWaitBudgetMs
// per call) or a surface the delivery thread is giving back (an event wait
// without time limit, which the delivery thread ends after each picture).
// When nothing can give a surface back, or the device stays busy with
// nothing of this decoder in flight, the call ends at once with a status.
//
// Stream changes: a new header that fits the surfaces (MFX_WRN_VIDEO_PARAM_
// CHANGED) first drains the pictures held for reordering, then Reset; one
// that does not (MFX_ERR_INCOMPATIBLE_VIDEO_PARAM) drains, waits until every
// picture was delivered, closes the runtime's decoder, frees the surfaces
// and sets up again from the new header. Each output record carries the size
// of its own sequence, at which the picture is delivered. A null bitstream
// (end of stream) drains and returns once every picture was delivered.
//
// Device loss (MFX_ERR_DEVICE_LOST, MFX_ERR_DEVICE_FAILED, MFX_ERR_GPU_HANG,
// from DecodeFrameAsync or SyncOperation) is final: every later DecodePacket
// answers that status at once.
//
// Release from inside the frame callback (ReleaseFromDeliveryThread): the
// callback is cleared at once, so no further picture is delivered, and the
// pipeline is torn down once no frame of it is on any stack: by the
// DecodePacket in progress on the caller's thread (bracketed by BeginCall /
// EndCall), which joins the delivery thread, or, when no call is running, by
// the delivery thread itself after the callback has returned; that thread is
// then joined by the next decoder creation, init or destruction, or at exit.
// Close called on the delivery thread is refused.
//
// Not safe for concurrent calls from several caller threads.
#pragma once

#include <mfx/mfxvideo++.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "libmfx_common/src/general_allocator.h"
#include "platform/platform.h"

struct PipelineFrame;
typedef int (*PipelineFrameCallback)(const PipelineFrame* frame);

// What VideoDecoderIntel gives its pipeline.
struct DecodePipelineParams {
    mfxU32 codecId = 0;                 // MFX_CODEC_AVC or MFX_CODEC_HEVC
    mfxU32 memoryType = 0;              // 0: system memory, the only kind supported
    bool useHardware = true;            // MFX_IMPL_HARDWARE_ANY, else MFX_IMPL_SOFTWARE
    mfxU16 surfaceHint = 0;             // surfaceHint / 3 extra surfaces
    mfxU16 gpuCopy = 0;                 // mfxInitParam::GPUCopy
    void* callbackContext = nullptr;
    PipelineFrameCallback frameCallback = nullptr;
};

// What the frame callback receives, on the delivery thread: a view of the
// decoded surface, locked for the duration of the call.
struct PipelineFrame {
    void* context;
    const mfxFrameSurface1* surface;
};

// One node of the surface pool. frame is the first member, so the surface
// pointer the runtime hands back identifies its node.
struct PooledSurface {
    mfxFrameSurface1 frame;
    mfxU16 deliveryLocks;               // queued, waiting for or in delivery (atomic)
    PooledSurface* prev;
    PooledSurface* next;
    mfxFrameInfo allocated;             // the frame as allocated; restored before each use
};

// One decoded picture on its way to the host.
struct OutputRecord {
    PooledSurface* surface;
    mfxSyncPoint syncPoint;
    OutputRecord* next;
    mfxU16 width, height;               // its sequence's aligned size, within the surface
};

// Reads a runtime lock count or delivery count atomically.
inline mfxU16 LoadCount(const mfxU16& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }

// The bookkeeping base: the surface pool and the records in five lists under
// one lock. Every list operation takes m_listLock for its own duration only
// and calls nothing out while holding it.
class CBuffering {
public:
    CBuffering();
    virtual ~CBuffering();
    CBuffering(const CBuffering&) = delete;
    CBuffering& operator=(const CBuffering&) = delete;

    struct RecordQueue {
        OutputRecord* head = nullptr;
        OutputRecord* tail = nullptr;
        mfxU32 count = 0;
    };

    PooledSurface* takeFreeSurface();
    void appendUsedSurface(PooledSurface* surface);
    // Moves the oldest used surface that neither the runtime nor a pending
    // delivery holds to the head of the free list; false when none qualifies.
    bool recycleUsedSurface();
    // takeFreeSurface, and when none is free recycleUsedSurface and
    // takeFreeSurface again, in one pass under the lock; *outputsQueued gets
    // the count of m_outputQueue.
    PooledSurface* takeOrRecycleSurface(mfxU32* outputsQueued);
    OutputRecord* takeFreeRecord();
    void addFreeRecord();
    void giveBackRecord(OutputRecord* record);       // pushes onto m_freeRecords
    void pushRecord(RecordQueue& queue, OutputRecord* record);
    OutputRecord* popRecord(RecordQueue& queue);
    mfxU32 queued(const RecordQueue& queue);
    // The delivery thread's one pass over the lists per picture: pops the
    // oldest delivered record, gives it back to m_freeRecords (cleared) and
    // answers what it carried; false when the queue is empty.
    struct DeliveredPicture {
        PooledSurface* surface = nullptr;
        mfxU16 width = 0, height = 0;
    };
    bool takeDelivered(DeliveredPicture* picture);

    // Whether a pointer from the runtime is the frame of one pool node.
    PooledSurface* poolNode(mfxFrameSurface1* frame) const;

    mfxU32 m_surfaceCount = 0;
    mfxU32 m_recordCount = 0;
    PooledSurface* m_surfaceArray = nullptr;
    std::mutex m_listLock;
    PooledSurface* m_freeList = nullptr;
    PooledSurface* m_usedHead = nullptr;
    PooledSurface* m_usedTail = nullptr;
    OutputRecord* m_freeRecords = nullptr;
    RecordQueue m_outputQueue;
    RecordQueue m_deliveredQueue;

private:
    PooledSurface* takeFreeLocked();
    bool recycleLocked();
    OutputRecord* popLocked(RecordQueue& queue);
    void giveBackLocked(OutputRecord* record);
};

class CDecodingPipeline : public CBuffering {
public:
    // Total time one DecodePacket may spend waiting, in ms.
    static constexpr uint32_t kWaitBudgetMs = 300000;
    static constexpr uint32_t kSurfaceSyncWaitMs = 300000;
    static constexpr uint32_t kOutputSyncWaitMs = 1000;
    static constexpr uint32_t kBusySleepMs = 50;
    // Sleeps a busy device gets while nothing of this decoder is in flight.
    static constexpr int kIdleBusyRetries = 4;
    // Times one packet may meet a header that needs new surfaces.
    static constexpr int kMaxSequenceRestarts = 4;
    // The codecs' largest picture (H.264 and HEVC level 6.2: 35,651,584
    // luma samples, no side above 16,888, aligned up to 16).
    static constexpr uint32_t kMaxLumaSamples = 35651584;
    static constexpr uint32_t kMaxSide = 16896;
    static constexpr mfxU16 kAsyncDepth = 4;
    // Most extra surfaces a host's surfaceHint may add.
    static constexpr mfxU16 kMaxHintSurfaces = 64;

    CDecodingPipeline();
    ~CDecodingPipeline() override;

    virtual mfxStatus Init(const DecodePipelineParams* params);
    virtual mfxStatus DecodePacket(mfxBitstream* bitstream);
    virtual void Close();
    virtual mfxStatus CreateAllocator();
    virtual mfxStatus AllocFrames();
    virtual void ReleaseSurfaces();
    virtual void ReleaseAllocator();
    virtual mfxStatus SyncNextOutput(mfxU32 waitMs);
    // Delivers `surface` at width x height (within its frame).
    virtual mfxStatus DeliverSurface(mfxFrameSurface1* surface, mfxU16 width, mfxU16 height);
    virtual void RunDeliveryThread();
    virtual mfxStatus ReallocWorkSurface(const mfxFrameInfo& info);

    // True on the delivery thread itself.
    bool OnDeliveryThread() const;
    // Brackets every DecodePacket of the caller's thread. EndCall tears the
    // pipeline down (and destroys it) when it was released from the frame
    // callback meanwhile: `self` must not be used after it.
    void BeginCall();
    static void EndCall(CDecodingPipeline* self);
    // Teardown requested from inside the frame callback: the pipeline takes
    // `self` over, stops calling the callback and is destroyed once no frame
    // of it is on any stack. `block` (from platform::allocate, may be null)
    // is freed with it: the picture the callback is looking at.
    static void ReleaseFromDeliveryThread(std::unique_ptr<CDecodingPipeline> self, void* block = nullptr);
    // Joins the delivery threads of pipelines that were torn down on their
    // own thread (waiting for their teardown to end). Called from every
    // decoder creation, init and destruction.
    static void JoinReleasedThreads();
    static void ReleasedThreadsAdd(std::thread thread);

    // State readable by tests.
    const mfxVideoParam* DecodeParams() const { return m_decodeParams.get(); }
    GeneralAllocator* Allocator() const { return m_pGeneralAllocator.get(); }
    PooledSurface* WorkSurface() const { return m_workSurface; }
    // Callers waiting on m_surfaceReturnedEvent right now.
    int SurfaceWaiters() const { return m_surfaceWaiters.load(); }

protected:
    // The allocator CreateAllocator installs; tests put a scripted one in.
    virtual mfxheap::Ptr<GeneralAllocator> NewAllocator();

    // Restart: the new sequence needs other surfaces (RestartForNewSequence).
    enum class SetupResult { Ready, Finish, Return, Restart };
    SetupResult Setup(mfxBitstream* bs, mfxStatus* status);
    // One slice of the call's wait budget spent on the oldest picture in
    // flight: false, with "<waitingFor> within N ms" logged, once the budget
    // is used up; else true and the sync's status in *sync (a slice the
    // runtime waited through counts against the budget).
    bool SyncWithinBudget(uint32_t started, uint32_t* extraMs, const char* waitingFor, mfxStatus* sync);
    // Waits for a work surface and room in the output queue.
    mfxStatus WaitForSurface(uint32_t started, uint32_t* extraMs);
    // The surface the next DecodeFrameAsync decodes into, its frame as
    // allocated (the runtime writes its sequence's size on the surfaces it
    // outputs); null when none is free. *outputsQueued gets the count of
    // the output queue, read in the same pass.
    PooledSurface* TakeWorkSurface(mfxU32* outputsQueued);
    // Waits on m_surfaceReturnedEvent until a surface comes back after the
    // returned-surface count read `seen` (or the thread stops or ends).
    void WaitForReturnedSurface(uint32_t seen);
    // The delivery thread, after each delivered picture: counts the surface
    // returned and sets m_surfaceReturnedEvent when a caller waits.
    void NoteSurfaceReturned();
    // DecodeFrameAsync, retried while the device is busy: every output queued
    // for synchronisation is synchronised first; with nothing in flight the
    // busy device gets kIdleBusyRetries short sleeps.
    mfxStatus Submit(mfxBitstream* bs, mfxFrameSurface1** output, uint32_t started, uint32_t* extraMs);
    // Queues a picture DecodeFrameAsync returned, with its sequence's size.
    mfxStatus QueueOutput(mfxFrameSurface1* output);
    // Null bitstream until MFX_ERR_MORE_DATA, every picture queued and
    // synchronised.
    mfxStatus DrainDecoder(uint32_t started, uint32_t* extraMs);
    // Waits until the delivery thread has given back every picture handed
    // to it (or stopped).
    void WaitForDeliveries();
    // After MFX_ERR_INCOMPATIBLE_VIDEO_PARAM: drains, waits for the
    // deliveries, closes the runtime's decoder and frees the surfaces, so
    // that the setup runs again from the new header.
    mfxStatus RestartForNewSequence(uint32_t started, uint32_t* extraMs);
    // End of stream: drains and waits until every picture was delivered.
    mfxStatus DrainStream();
    // Refuses frame information from the runtime beyond the codec's limits.
    bool CheckFrameInfo(const mfxFrameInfo& info, const char* what) const;
    // Whether every surface of the pool holds pictures of `info` (its FourCC,
    // at least its size).
    bool SurfacesHold(const mfxFrameInfo& info) const;
    // Records a device loss, which every later call answers.
    mfxStatus NoteDeviceStatus(mfxStatus status);
    mfxStatus Finish(mfxStatus status);
    void ReportDeliveryError(mfxStatus status);
    // The delivery error reported since the last call, cleared (read first,
    // so that a call without one writes nothing).
    mfxStatus TakeDeliveryError() {
        return m_deliveryError.load() == MFX_ERR_NONE ? MFX_ERR_NONE : m_deliveryError.exchange(MFX_ERR_NONE);
    }
    // Everything Close releases except the delivery thread.
    void CloseResources();
    // The delivery thread's teardown after a release from the callback.
    void TeardownOnDeliveryThread();
    bool Stopping() const { return m_stopFlag.load(); }

    MFXVideoSession m_mfxSession;
    mfxIMPL m_implementation = 0;
    std::unique_ptr<MFXVideoDECODE> m_pmfxDEC;
    std::unique_ptr<mfxVideoParam> m_decodeParams;
    mfxheap::Ptr<GeneralAllocator> m_pGeneralAllocator;
    bool m_allocatorRegistered = false;
    bool m_systemMemoryOutput = false;
    mfxFrameAllocResponse m_frameResponse{};
    bool m_allocatorReady = false;       // CreateAllocator succeeded
    bool m_framesReady = false;          // AllocFrames succeeded
    bool m_decoderReady = false;         // the runtime's decoder is initialised
    bool m_resetPending = false;         // a new sequence header waits for Reset
    bool m_sessionOpen = false;

    mfxU32 m_memoryType = 0;
    mfxU16 m_surfaceHint = 0;
    mfxU32 m_codecId = 0;
    void* m_callbackContext = nullptr;
    std::atomic<PipelineFrameCallback> m_frameCallback{nullptr};

    PooledSurface* m_workSurface = nullptr;
    OutputRecord* m_decodeRecord = nullptr;
    OutputRecord* m_syncRecord = nullptr;

    mfxStatus m_deviceLost = MFX_ERR_NONE;          // caller's thread only

    std::thread m_deliveryThread;
    std::atomic<std::thread::id> m_deliveryThreadId{};   // set by the thread itself
    platform::UniqueHandle m_readySemaphore;
    platform::UniqueHandle m_surfaceReturnedEvent;
    std::atomic<mfxStatus> m_deliveryError{MFX_ERR_NONE};
    std::atomic<bool> m_stopFlag{false};
    std::atomic<bool> m_deliveryEnded{false};

    std::atomic<mfxU32> m_inDelivery{0};             // records handed over, not yet given back
    // The event is set only for a waiting caller: the delivery thread counts
    // each surface it gives back, and sets the event when m_surfaceWaiters
    // is not 0; m_surfaceEventSet tells SyncNextOutput that a reset is due.
    std::atomic<uint32_t> m_surfacesReturned{0};
    std::atomic<int> m_surfaceWaiters{0};
    std::atomic<bool> m_surfaceEventSet{false};

    // Release from the callback (under m_callLock): who tears down.
    std::mutex m_callLock;
    int m_callsActive = 0;
    bool m_released = false;
    bool m_teardownClaimed = false;
    std::unique_ptr<CDecodingPipeline> m_selfOwner;   // set by ReleaseFromDeliveryThread
    void* m_releasedBlock = nullptr;                  // freed with the pipeline
};
