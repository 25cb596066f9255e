// The surface pool, the record lists and the delivery thread.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "hw_log.h"
#include "intel_decoder/decoding_pipeline.h"

namespace {

// Delivery threads that tore their own pipeline down: they cannot join
// themselves, so the next decoder creation, init or destruction joins them.
class ReleasedThreads {
public:
    void add(std::thread t) {
        std::lock_guard<std::mutex> g(m_lock);
        m_threads.push_back(std::move(t));
    }
    void joinAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> g(m_lock);
            threads.swap(m_threads);
        }
        for (std::thread& t : threads) {
            if (t.get_id() == std::this_thread::get_id())
                add(std::move(t));
            else if (t.joinable())
                t.join();
        }
    }

private:
    std::mutex m_lock;
    std::vector<std::thread> m_threads;
};

// Never destroyed: a thread still listed at exit must not be destroyed
// joinable, and the list must outlive every static the threads use.
ReleasedThreads& releasedThreads() {
    static ReleasedThreads* threads = new ReleasedThreads();
    return *threads;
}

void joinReleasedAtExit() { releasedThreads().joinAll(); }

// A thread that tears its pipeline down may still be at it when the host
// returns from main: the exit handler, registered at the first such thread
// (after the statics that its teardown uses), waits for it.
void addReleasedThread(std::thread t) {
    static const bool registered = (std::atexit(&joinReleasedAtExit), true);
    (void)registered;
    releasedThreads().add(std::move(t));
}

}  // namespace

void CDecodingPipeline::JoinReleasedThreads() { releasedThreads().joinAll(); }
void CDecodingPipeline::ReleasedThreadsAdd(std::thread thread) { addReleasedThread(std::move(thread)); }

CBuffering::CBuffering() = default;

// Frees nothing: ReleaseSurfaces does, in Close.
CBuffering::~CBuffering() = default;

PooledSurface* CBuffering::takeFreeSurface() {
    std::lock_guard<std::mutex> g(m_listLock);
    return takeFreeLocked();
}

PooledSurface* CBuffering::takeFreeLocked() {
    PooledSurface* s = m_freeList;
    if (!s) return nullptr;
    m_freeList = s->next;
    s->next = s->prev = nullptr;
    return s;
}

void CBuffering::appendUsedSurface(PooledSurface* surface) {
    if (!surface) return;
    std::lock_guard<std::mutex> g(m_listLock);
    surface->prev = m_usedTail;
    surface->next = nullptr;
    if (m_usedTail)
        m_usedTail->next = surface;
    else
        m_usedHead = surface;
    m_usedTail = surface;
}

bool CBuffering::recycleUsedSurface() {
    std::lock_guard<std::mutex> g(m_listLock);
    return recycleLocked();
}

bool CBuffering::recycleLocked() {
    for (PooledSurface* s = m_usedHead; s; s = s->next) {
        if (LoadCount(s->frame.Data.Locked) != 0 || LoadCount(s->deliveryLocks) != 0) continue;
        if (s->prev)
            s->prev->next = s->next;
        else
            m_usedHead = s->next;
        if (s->next)
            s->next->prev = s->prev;
        else
            m_usedTail = s->prev;
        s->prev = nullptr;
        s->next = m_freeList;
        m_freeList = s;
        return true;
    }
    return false;
}

PooledSurface* CBuffering::takeOrRecycleSurface(mfxU32* outputsQueued) {
    std::lock_guard<std::mutex> g(m_listLock);
    PooledSurface* s = takeFreeLocked();
    if (!s && recycleLocked()) s = takeFreeLocked();
    *outputsQueued = m_outputQueue.count;
    return s;
}

OutputRecord* CBuffering::takeFreeRecord() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard<std::mutex> g(m_listLock);
            if (OutputRecord* r = m_freeRecords) {
                m_freeRecords = r->next;
                r->next = nullptr;
                return r;
            }
        }
        // A record the delivery thread pushes meanwhile is taken by the
        // second pass, and the new one waits on the list for later.
        if (attempt == 0) addFreeRecord();
    }
    return nullptr;
}

void CBuffering::addFreeRecord() {
    OutputRecord* r = new (std::nothrow) OutputRecord();
    if (!r) return;
    std::memset(r, 0, sizeof *r);
    giveBackRecord(r);
}

void CBuffering::giveBackRecord(OutputRecord* record) {
    std::lock_guard<std::mutex> g(m_listLock);
    giveBackLocked(record);
}

void CBuffering::giveBackLocked(OutputRecord* record) {
    record->next = m_freeRecords;
    m_freeRecords = record;
}

void CBuffering::pushRecord(RecordQueue& queue, OutputRecord* record) {
    std::lock_guard<std::mutex> g(m_listLock);
    record->next = nullptr;
    if (queue.tail)
        queue.tail->next = record;
    else
        queue.head = record;
    queue.tail = record;
    ++queue.count;
}

OutputRecord* CBuffering::popRecord(RecordQueue& queue) {
    std::lock_guard<std::mutex> g(m_listLock);
    return popLocked(queue);
}

OutputRecord* CBuffering::popLocked(RecordQueue& queue) {
    OutputRecord* r = queue.head;
    if (!r) return nullptr;
    queue.head = r->next;
    if (!queue.head) queue.tail = nullptr;
    --queue.count;
    r->next = nullptr;
    return r;
}

mfxU32 CBuffering::queued(const RecordQueue& queue) {
    std::lock_guard<std::mutex> g(m_listLock);
    return queue.count;
}

bool CBuffering::takeDelivered(DeliveredPicture* picture) {
    std::lock_guard<std::mutex> g(m_listLock);
    OutputRecord* r = popLocked(m_deliveredQueue);
    if (!r) return false;
    picture->surface = r->surface;
    picture->width = r->width;
    picture->height = r->height;
    r->surface = nullptr;
    r->syncPoint = nullptr;
    giveBackLocked(r);
    return true;
}

PooledSurface* CBuffering::poolNode(mfxFrameSurface1* frame) const {
    if (!frame || !m_surfaceArray || m_surfaceCount == 0) return nullptr;
    const uintptr_t p = reinterpret_cast<uintptr_t>(frame);
    const uintptr_t base = reinterpret_cast<uintptr_t>(m_surfaceArray);
    if (p < base) return nullptr;
    const uintptr_t offset = p - base;
    if (offset % sizeof(PooledSurface) != 0 || offset / sizeof(PooledSurface) >= m_surfaceCount) return nullptr;
    return &m_surfaceArray[offset / sizeof(PooledSurface)];
}

// ---- Delivery thread --------------------------------------------------------

void CDecodingPipeline::ReportDeliveryError(mfxStatus status) {
    mfxStatus none = MFX_ERR_NONE;
    m_deliveryError.compare_exchange_strong(none, status);
}

void CDecodingPipeline::NoteSurfaceReturned() {
    // Counted first, then the waiters read: a caller that registers as a
    // waiter before it looks at the count either sees this surface come back
    // or is woken by the event (see WaitForReturnedSurface).
    m_surfacesReturned.fetch_add(1);
    if (m_surfaceWaiters.load() == 0) return;
    m_surfaceEventSet.store(true);
    platform::setEvent(m_surfaceReturnedEvent.get());
}

void CDecodingPipeline::RunDeliveryThread() {
    m_deliveryThreadId.store(std::this_thread::get_id());
    while (!m_stopFlag.load()) {
        if (platform::waitForSingleObject(m_readySemaphore.get(), platform::kInfinite) != platform::WaitResult::Signaled) {
            ReportDeliveryError(MFX_ERR_UNKNOWN);
            break;
        }
        if (m_stopFlag.load()) break;
        // The record goes back at once (in the same pass over the lists):
        // every record in use then holds a surface other than the work
        // surface, so the records made at AllocFrames (one per surface)
        // always suffice and none is made while decoding; and nothing of
        // the lists is left to do once the host's callback has returned.
        DeliveredPicture picture;
        if (!takeDelivered(&picture)) {
            ReportDeliveryError(MFX_ERR_NULL_PTR);
            continue;
        }
        PooledSurface* node = picture.surface;
        // A failed delivery skips the callback only: the surface still goes
        // back, so decoding goes on and DecodePacket reports the error.
        const mfxStatus sts = DeliverSurface(node ? &node->frame : nullptr, picture.width, picture.height);
        if (sts != MFX_ERR_NONE) ReportDeliveryError(sts);
        if (node) __atomic_sub_fetch(&node->deliveryLocks, 1, __ATOMIC_ACQ_REL);
        m_inDelivery.fetch_sub(1);
        NoteSurfaceReturned();
    }
    // Released by the host from inside its callback: a DecodePacket still
    // running tears the pipeline down when it ends (joining this thread,
    // which touches nothing more); otherwise this thread does.
    bool released, teardown = false;
    {
        std::lock_guard<std::mutex> g(m_callLock);
        released = m_released;
        if (released && m_callsActive == 0 && !m_teardownClaimed) {
            m_teardownClaimed = true;
            teardown = true;
        }
    }
    if (!released) {
        m_deliveryEnded.store(true);
        platform::setEvent(m_surfaceReturnedEvent.get());
        return;
    }
    if (teardown) TeardownOnDeliveryThread();
}

void CDecodingPipeline::TeardownOnDeliveryThread() {
    // Listed first, so that a join waits for the teardown as well.
    ReleasedThreadsAdd(std::move(m_deliveryThread));
    std::unique_ptr<CDecodingPipeline> self = std::move(m_selfOwner);
    CloseResources();
    self.reset();
}

mfxStatus CDecodingPipeline::DeliverSurface(mfxFrameSurface1* surface, mfxU16 width, mfxU16 height) {
    if (!surface) return MFX_ERR_NULL_PTR;
    GeneralAllocator* allocator = m_pGeneralAllocator.get();
    if (!allocator) return MFX_ERR_NOT_INITIALIZED;
    // A private view of the surface: the allocator fills its plane pointers,
    // the runtime's shared frame data stays untouched. It shows the size of
    // the picture's own sequence.
    mfxFrameSurface1 view;
    std::memset(&view, 0, sizeof view);
    view.Info = surface->Info;
    if (width && width <= view.Info.Width) view.Info.Width = width;
    if (height && height <= view.Info.Height) view.Info.Height = height;
    view.Data.MemId = surface->Data.MemId;
    view.Data.MemType = surface->Data.MemType;
    view.Data.TimeStamp = surface->Data.TimeStamp;
    view.Data.FrameOrder = surface->Data.FrameOrder;
    view.Data.Corrupted = surface->Data.Corrupted;
    view.Data.DataFlag = surface->Data.DataFlag;
    view.Data.Locked = LoadCount(surface->Data.Locked);
    mfxFrameAllocator* table = allocator;
    const mfxStatus sts = table->Lock(table->pthis, view.Data.MemId, &view.Data);
    if (sts != MFX_ERR_NONE) {
        HwLog(4, "DeliverSurface: Lock failed:%d\n", sts);
        return sts;
    }
    PipelineFrameCallback callback = m_frameCallback.load();
    if (callback && !m_stopFlag.load()) {
        PipelineFrame frame{m_callbackContext, &view};
        callback(&frame);
    }
    table->Unlock(table->pthis, view.Data.MemId, &view.Data);
    return MFX_ERR_NONE;
}

bool CDecodingPipeline::OnDeliveryThread() const {
    return m_deliveryThreadId.load() == std::this_thread::get_id();
}

void CDecodingPipeline::ReleaseFromDeliveryThread(std::unique_ptr<CDecodingPipeline> self, void* block) {
    if (!self) {
        platform::deallocate(block);
        return;
    }
    HwLog(4, "the decoder was released from its own frame callback; it is torn down once the callback returns\n");
    CDecodingPipeline* p = self.get();
    p->m_frameCallback.store(nullptr);
    p->m_stopFlag.store(true);
    p->m_releasedBlock = block;
    {
        std::lock_guard<std::mutex> g(p->m_callLock);
        p->m_released = true;
        p->m_selfOwner = std::move(self);
    }
    // A DecodePacket waiting for a delivery sees the stop at once.
    platform::setEvent(p->m_surfaceReturnedEvent.get());
}
