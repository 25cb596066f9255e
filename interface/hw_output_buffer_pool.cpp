#include "hw_output_buffer_pool.h"

#include <cstring>
#include <new>

#include "hw_log.h"
#include "platform/platform.h"

namespace {

enum class BufferState : uint8_t { Pooled, Held, Out };

// One buffer of the registry; `owner` is null once its pool is destroyed.
// The record fields are those of the record it is out with.
struct Entry {
    uint8_t* data;
    HwOutputBufferPool* owner;
    BufferState state;
    uint32_t size;
    uint32_t dts;
    uint32_t pts;
    int32_t frameIndex;
};

bool sameRecord(const Entry& e, const HwEncodedOutputFrame& r) {
    return e.size == r.size && e.dts == r.dts && e.pts == r.pts && e.frameIndex == r.frameIndex;
}

// An open-addressing table of the buffers keyed by address (linear probing,
// at most half full). Its first slots are inline; a larger table is allocated
// only when a new buffer would fill it past half, and given back once empty.
class Registry {
public:
    platform::CriticalSection lock;

    // Under the lock. False when no room could be had.
    bool add(const Entry& entry) {
        if (2 * (m_count + 1) > m_capacity && !grow()) return false;
        Entry* slot = probe(entry.data);
        *slot = entry;
        ++m_count;
        return true;
    }
    Entry* find(const uint8_t* data) {
        if (!data) return nullptr;
        Entry* slot = probe(data);
        return slot->data ? slot : nullptr;
    }
    // Removes a slot found by find (backward-shift deletion keeps every probe
    // chain unbroken).
    void remove(Entry* slot) {
        size_t hole = static_cast<size_t>(slot - m_slots);
        size_t next = (hole + 1) & (m_capacity - 1);
        while (m_slots[next].data) {
            const size_t home = homeOf(m_slots[next].data);
            // Move the entry into the hole unless its home lies in (hole, next].
            const bool between = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
            if (!between) {
                m_slots[hole] = m_slots[next];
                hole = next;
            }
            next = (next + 1) & (m_capacity - 1);
        }
        m_slots[hole] = Entry{};
        --m_count;
        if (m_count == 0 && m_slots != m_inline) {
            platform::deallocate(m_slots);
            m_slots = m_inline;
            m_capacity = kInlineSlots;
        }
    }
    // Detaches every entry of `pool`.
    void detach(const HwOutputBufferPool* pool) {
        for (size_t i = 0; i < m_capacity; ++i)
            if (m_slots[i].data && m_slots[i].owner == pool) m_slots[i].owner = nullptr;
    }
    uint32_t count() const { return static_cast<uint32_t>(m_count); }

private:
    static constexpr size_t kInlineSlots = 64;

    size_t homeOf(const uint8_t* data) const {
        const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)) >> 4;
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (m_capacity - 1);
    }
    Entry* probe(const uint8_t* data) {
        size_t i = homeOf(data);
        while (m_slots[i].data && m_slots[i].data != data) i = (i + 1) & (m_capacity - 1);
        return &m_slots[i];
    }
    bool grow() {
        const size_t capacity = 2 * m_capacity;
        void* block = platform::allocate(capacity * sizeof(Entry));
        if (!block) return false;
        Entry* old = m_slots;
        const size_t oldCapacity = m_capacity;
        m_slots = static_cast<Entry*>(block);
        std::memset(static_cast<void*>(m_slots), 0, capacity * sizeof(Entry));
        m_capacity = capacity;
        for (size_t i = 0; i < oldCapacity; ++i)
            if (old[i].data) *probe(old[i].data) = old[i];
        // The inline slots are used again once the table empties: left
        // holding these entries, they would bring back buffers long freed.
        if (old == m_inline) std::memset(static_cast<void*>(m_inline), 0, sizeof(m_inline));
        else platform::deallocate(old);
        return true;
    }

    Entry m_inline[kInlineSlots] = {};
    Entry* m_slots = m_inline;
    size_t m_capacity = kInlineSlots;
    size_t m_count = 0;
};

// Built on first use in static storage and never destroyed, so it serves
// give-backs until the process ends and adds no work at load time.
Registry& registry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* instance = new (storage) Registry;
    return *instance;
}

// A new block entered in the registry as held by `owner`; null when the
// block or its room in the registry could not be had.
uint8_t* makeBuffer(uint32_t size, HwOutputBufferPool* owner) {
    void* block = platform::allocate(size);
    if (!block) return nullptr;
    uint8_t* data = static_cast<uint8_t*>(block);
    Registry& r = registry();
    bool added;
    {
        platform::ScopedCriticalSection guard(r.lock);
        added = r.add(Entry{data, owner, BufferState::Held, 0, 0, 0, 0});
    }
    if (!added) {
        HwLog(4, "HwOutputBufferPool: no room to register a new output buffer\n");
        platform::deallocate(block);
        return nullptr;
    }
    return data;
}

// Under the lock: a buffer that comes back joins the free list of its pool
// while the pool is alive and keeps fewer than maxPooled; false when it is
// to be freed (its entry is then left for the caller to remove).
bool keep(Entry* e, HwOutputBuffer buffer) {
    HwOutputBufferPool* pool = e->owner;
    if (!pool || pool->buffers.size() >= pool->maxPooled || !pool->buffers.pushBack(buffer)) return false;
    e->state = BufferState::Pooled;
    return true;
}

// Why an entry cannot be given back by the host with `record`, or null.
const char* refusal(const Entry* e, const HwEncodedOutputFrame& record) {
    if (!e) return "was not handed out by the library";
    if (e->state == BufferState::Pooled) return "is not out (already given back)";
    if (e->state == BufferState::Held) return "has not been handed out";
    if (!sameRecord(*e, record)) return "is out with another record (a stale record)";
    return nullptr;
}

}  // namespace

bool HwOutputBufferList::pushBack(HwOutputBuffer buffer) {
    if (full()) return false;
    m_items[m_count++] = buffer;
    return true;
}

HwOutputBuffer HwOutputBufferList::popFront() {
    const HwOutputBuffer front = m_items[0];
    --m_count;
    for (uint32_t i = 0; i < m_count; ++i) m_items[i] = m_items[i + 1];
    m_items[m_count] = HwOutputBuffer{};
    return front;
}

bool HwOutputBufferList::contains(const uint8_t* data) const {
    for (uint32_t i = 0; i < m_count; ++i)
        if (m_items[i].data == data) return true;
    return false;
}

HwOutputBufferPool::~HwOutputBufferPool() { destroy(); }

void HwOutputBufferPool::init() {
    {
        platform::ScopedCriticalSection guard(registry().lock);
        if (!buffers.empty()) return;
    }
    bufferSize = kBufferSize;
    initialCount = kInitialCount;
    maxPooled = kMaxPooled;
    uint32_t limit = initialCount;
    uint32_t attempts = 0;
    while (attempts < limit) {
        ++attempts;
        uint8_t* data = makeBuffer(bufferSize, this);
        if (!data) {
            if (++limit > kMaxInitAttempts) break;
            continue;
        }
        recycle(HwOutputBuffer{bufferSize, data});
    }
}

HwOutputBuffer HwOutputBufferPool::acquire(uint32_t n) {
    Registry& r = registry();
    {
        platform::ScopedCriticalSection guard(r.lock);
        if (!buffers.empty() && n <= bufferSize) {
            const HwOutputBuffer front = buffers.popFront();
            Entry* e = r.find(front.data);
            if (e) e->state = BufferState::Held;
            return front;
        }
    }
    const uint32_t size = n > bufferSize ? n : bufferSize;
    uint8_t* data = makeBuffer(size, this);
    if (!data) return HwOutputBuffer{0, nullptr};
    return HwOutputBuffer{size, data};
}

void HwOutputBufferPool::recycle(HwOutputBuffer buffer) {
    if (!buffer.data) return;
    Registry& r = registry();
    {
        platform::ScopedCriticalSection guard(r.lock);
        Entry* e = r.find(buffer.data);
        const char* why = nullptr;
        if (!e || (e->owner != this && e->owner)) why = "is not a buffer of this pool";
        else if (e->state == BufferState::Pooled) why = "is already pooled";
        if (why) {
            HwLog(4, "HwOutputBufferPool::recycle: buffer %p %s, refused\n", static_cast<void*>(buffer.data), why);
            return;
        }
        if (keep(e, buffer)) return;
        r.remove(e);
    }
    platform::deallocate(buffer.data);
}

void HwOutputBufferPool::clear() {
    Registry& r = registry();
    for (;;) {
        HwOutputBuffer victim{0, nullptr};
        {
            platform::ScopedCriticalSection guard(r.lock);
            if (buffers.empty()) return;
            victim = buffers.popFront();
            if (Entry* e = r.find(victim.data)) r.remove(e);
        }
        platform::deallocate(victim.data);
    }
}

void HwOutputBufferPool::destroy() {
    {
        // Detached first: a give-back from now on frees its buffer.
        Registry& r = registry();
        platform::ScopedCriticalSection guard(r.lock);
        maxPooled = 0;
        r.detach(this);
    }
    clear();
}

void HwOutputBufferPool::handOut(const HwEncodedOutputFrame& record) {
    if (!record.data) return;
    Registry& r = registry();
    platform::ScopedCriticalSection guard(r.lock);
    Entry* e = r.find(record.data);
    if (!e || e->state != BufferState::Held) return;
    e->state = BufferState::Out;
    e->size = record.size;
    e->dts = record.dts;
    e->pts = record.pts;
    e->frameIndex = record.frameIndex;
}

bool HwOutputBufferPool::giveBack(const HwEncodedOutputFrame* record, const char* caller) {
    if (!record || !record->data) {
        HwLog(4, "%s: no buffer to give back\n", caller);
        return false;
    }
    Registry& r = registry();
    uint8_t* toFree = nullptr;
    {
        platform::ScopedCriticalSection guard(r.lock);
        Entry* e = r.find(record->data);
        if (const char* why = refusal(e, *record)) {
            HwLog(4, "%s: buffer %p %s, refused\n", caller, static_cast<void*>(record->data), why);
            return false;
        }
        if (!keep(e, HwOutputBuffer{record->size, record->data})) {
            toFree = e->data;
            r.remove(e);
        }
    }
    platform::deallocate(toFree);
    return true;
}

bool HwOutputBufferPool::freeHandedOut(HwEncodedOutputFrame* record, const char* caller) {
    if (!record || !record->data) return false;
    Registry& r = registry();
    {
        platform::ScopedCriticalSection guard(r.lock);
        Entry* e = r.find(record->data);
        if (const char* why = refusal(e, *record)) {
            HwLog(4, "%s: buffer %p %s, refused\n", caller, static_cast<void*>(record->data), why);
            return false;
        }
        r.remove(e);
    }
    platform::deallocate(record->data);
    record->data = nullptr;
    record->size = 0;
    return true;
}

void HwOutputBufferPool::freeHeld(uint8_t* data, const char* caller) {
    if (!data) return;
    Registry& r = registry();
    {
        platform::ScopedCriticalSection guard(r.lock);
        Entry* e = r.find(data);
        if (!e || e->state != BufferState::Held) {
            HwLog(4, "%s: buffer %p is not held by the encoder, not freed\n", caller, static_cast<void*>(data));
            return;
        }
        r.remove(e);
    }
    platform::deallocate(data);
}

uint32_t HwOutputBufferPool::registeredCount() {
    Registry& r = registry();
    platform::ScopedCriticalSection guard(r.lock);
    return r.count();
}
