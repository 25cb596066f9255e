// The Intel decoder's engine: one Media SDK session with one decoder, the
// surface pool and output records (CBuffering), the frame allocator and the
// delivery thread.
//
// Threads and ownership:
// - The caller's thread runs Init, DecodePacket (with the surface wait and
//   SyncNextOutput) and Close; it alone touches m_workSurface,
//   m_decodeRecord, m_syncRecord, m_decodeParams and the setup state.
// - The delivery thread (started by Init, joined by Close) runs
//   RunDeliveryThread / DeliverSurface: it locks each synchronised surface
//   through the frame allocator into a private copy of the frame data, calls
//   the frame callback, unlocks, gives the record back and sets
//   m_surfaceReturnedEvent. The callback runs without any lock held.
// - Runtime threads reach the allocator only through its callback table.
// - All lists share m_listLock; a surface's deliveryLocks and the runtime's
//   Data.Locked change only atomically.
// - m_readySemaphore counts synchronised records; Close releases it once more
//   to stop the thread.
//
// Every wait goes through the platform layer (events, semaphore, sleep and
// the ms clock), so tests with a fake clock never sit through one. Waits of
// one DecodePacket are bounded by kWaitBudgetMs in total; a runtime that
// never finishes, a pool that never frees a surface or a device that stays
// busy ends the call with a status instead of spinning.
//
// Close called on the delivery thread (from inside the frame callback) is
// refused; VideoDecoderIntel, released from its own callback, hands the
// pipeline to the delivery thread (ReleaseFromDeliveryThread), which tears it
// down once the callback has returned and is joined later by another thread.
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
};

// One decoded picture on its way to the host.
struct OutputRecord {
    PooledSurface* surface;
    mfxSyncPoint syncPoint;
    OutputRecord* next;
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
    OutputRecord* takeFreeRecord();
    void addFreeRecord();
    void giveBackRecord(OutputRecord* record);       // pushes onto m_freeRecords
    void pushRecord(RecordQueue& queue, OutputRecord* record);
    OutputRecord* popRecord(RecordQueue& queue);
    mfxU32 queued(const RecordQueue& queue);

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
};

class CDecodingPipeline : public CBuffering {
public:
    // Total time one DecodePacket may spend waiting, in ms.
    static constexpr uint32_t kWaitBudgetMs = 300000;
    static constexpr uint32_t kSurfaceSyncWaitMs = 300000;
    static constexpr uint32_t kSurfaceEventWaitMs = 1000;
    static constexpr uint32_t kOutputSyncWaitMs = 1000;
    static constexpr uint32_t kBusySleepMs = 50;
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
    virtual mfxStatus DeliverSurface(mfxFrameSurface1* surface);
    virtual void RunDeliveryThread();
    virtual mfxStatus ReallocWorkSurface(const mfxFrameInfo& info);

    // True on the delivery thread itself.
    bool OnDeliveryThread() const;
    // Teardown requested from inside the frame callback: the delivery thread
    // cannot join itself, so it takes `self` over, stops calling the callback
    // and destroys the pipeline once the current delivery has returned.
    static void ReleaseFromDeliveryThread(std::unique_ptr<CDecodingPipeline> self);
    // Joins the delivery threads of pipelines that were torn down on their
    // own thread (waiting for their teardown to end). Called from every
    // decoder creation, init and destruction.
    static void JoinReleasedThreads();
    static void ReleasedThreadsAdd(std::thread thread);

    // State readable by tests.
    const mfxVideoParam* DecodeParams() const { return m_decodeParams.get(); }
    GeneralAllocator* Allocator() const { return m_pGeneralAllocator.get(); }
    PooledSurface* WorkSurface() const { return m_workSurface; }

protected:
    // The allocator CreateAllocator installs; tests put a scripted one in.
    virtual mfxheap::Ptr<GeneralAllocator> NewAllocator();

    enum class SetupResult { Ready, Finish, Return };
    SetupResult Setup(mfxBitstream* bs, mfxStatus* status);
    // Waits for a work surface and room in the output queue.
    mfxStatus WaitForSurface(uint32_t started, uint32_t* extraMs);
    mfxStatus Finish(mfxStatus status, mfxFrameSurface1* output);
    void ReportDeliveryError(mfxStatus status);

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

    std::thread m_deliveryThread;
    platform::UniqueHandle m_readySemaphore;
    platform::UniqueHandle m_surfaceReturnedEvent;
    std::atomic<mfxStatus> m_deliveryError{MFX_ERR_NONE};
    std::atomic<bool> m_stopFlag{false};
    std::unique_ptr<CDecodingPipeline> m_selfOwner;   // set by ReleaseFromDeliveryThread
};
