// The encoders' pool of large output buffers, and the registry of every
// output buffer the library made.
//
// One pool per encoder, filled by the encoder's constructor (init) and torn
// down by its destructor or endEncode (destroy). Free buffers wait in a fixed
// list inside the pool, so taking and giving back a buffer never allocates.
//
// Every buffer a pool makes is entered in one process-wide registry, with its
// state: pooled (free in its pool), held (taken by the encoder, not yet handed
// to the host) or out (handed to the host with a record). A give-back is
// accepted only for a buffer of the registry in the right state, and a
// host's give-back only with the record it was handed out with; anything else
// (a foreign or static block, a second give-back, a stale record of a buffer
// handed out again since) is refused with a log line and left alone. The
// registry grows only when a buffer is made, never per frame.
//
// Threading: every function may be called from any thread. One lock guards
// the registry and the free lists of all pools for one short operation at a
// time; no other lock of the library is taken while it is held, and blocks
// are allocated and freed outside it. A pool that is destroyed first detaches
// its buffers that are out, so a give-back racing destroy (endEncode on the
// encoder's thread) either returns the buffer to the live pool or frees it.
//
// Buffers come from platform::allocate. Every buffer the pool hands out or
// keeps is at least `bufferSize` bytes long.
#pragma once

#include <cstdint>

#include "hwvideo/hwvideo.h"

struct HwOutputBuffer {
    uint32_t size;   // informational only
    uint8_t* data;
};

// The free buffers of one pool, oldest first: a fixed array, no allocation.
class HwOutputBufferList {
public:
    static constexpr uint32_t kCapacity = 10;
    uint32_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    bool full() const { return m_count == kCapacity; }
    const HwOutputBuffer* begin() const { return m_items; }
    const HwOutputBuffer* end() const { return m_items + m_count; }
    // False, and nothing written, when the list is full.
    bool pushBack(HwOutputBuffer buffer);
    // Only when not empty.
    HwOutputBuffer popFront();
    bool contains(const uint8_t* data) const;

private:
    HwOutputBuffer m_items[kCapacity] = {};
    uint32_t m_count = 0;
};

struct HwOutputBufferPool {
    static constexpr uint32_t kBufferSize = 6220800;  // 1920 x 1080 x 3
    static constexpr uint32_t kInitialCount = 5;
    static constexpr uint32_t kMaxPooled = HwOutputBufferList::kCapacity;
    static constexpr uint32_t kMaxInitAttempts = 20;

    uint32_t bufferSize = 0;
    uint32_t initialCount = 0;
    uint32_t maxPooled = 0;
    HwOutputBufferList buffers;  // guarded by the registry's lock

    HwOutputBufferPool() = default;
    HwOutputBufferPool(const HwOutputBufferPool&) = delete;
    HwOutputBufferPool& operator=(const HwOutputBufferPool&) = delete;
    ~HwOutputBufferPool();

    // Fills an empty pool with initialCount buffers; an allocation failure
    // (of the buffer or of room in the registry) earns one more attempt, up
    // to kMaxInitAttempts attempts in all. Nothing of a failed attempt stays
    // allocated.
    void init();
    // A buffer of at least n bytes, held by the encoder: a pooled one when
    // n <= bufferSize and one is free, else a new block of max(n, bufferSize)
    // bytes; {0, null} when no memory could be had.
    HwOutputBuffer acquire(uint32_t n);
    // The encoder gives back a buffer of this pool it holds or handed out:
    // pooled while fewer than maxPooled are kept (never more than the free
    // list's fixed room, whatever maxPooled says), freed otherwise. A null
    // buffer changes nothing; a buffer that is already pooled or not of this
    // pool is refused with a log line.
    void recycle(HwOutputBuffer buffer);
    // Frees every pooled buffer.
    void clear();
    // Frees every pooled buffer and detaches the buffers still held or out,
    // which are freed when they come back. Called once, by the owner's
    // teardown; the destructor calls it too.
    void destroy();

    // Marks the buffer of `record` (from acquire) as handed to the host with
    // this record. A null buffer is ignored.
    static void handOut(const HwEncodedOutputFrame& record);
    // The host gives back a record through an encoder's releaseOutputBuffer:
    // its buffer returns to its pool, or is freed when the pool is gone or
    // full. Refused with a log line naming `caller` unless the record is the
    // one its buffer is out with. Returns whether it was accepted.
    static bool giveBack(const HwEncodedOutputFrame* record, const char* caller);
    // The host frees a record (HwReleaseEncodedOutputFrame): the same check,
    // then the buffer is freed and the record's data and size cleared.
    static bool freeHandedOut(HwEncodedOutputFrame* record, const char* caller);
    // The encoder frees a buffer it holds and will never hand out (a record
    // dropped at reset or teardown). Refused with a log line unless held.
    static void freeHeld(uint8_t* data, const char* caller);
    // Number of buffers in the registry (for tests and benchmarks).
    static uint32_t registeredCount();
};
