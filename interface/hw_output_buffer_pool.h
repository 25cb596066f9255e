// The encoders' pool of large output buffers.
//
// One pool per encoder, filled by the encoder's constructor (init) and torn
// down by its destructor (destroy). acquire and recycle may be called from any
// thread: the encoder takes buffers (the NVIDIA HEVC encoder on its output
// thread) while the host gives them back from its own threads. `lock` guards
// `buffers` for one list operation at a time; no other lock of the library is
// taken while it is held, and new buffers are allocated outside it.
//
// Buffers come from platform::allocate, the allocator that
// HwReleaseEncodedOutputFrame frees with. Every buffer the pool hands out or
// keeps is at least `bufferSize` bytes long.
#pragma once

#include <cstdint>
#include <list>

#include "platform/platform.h"

struct HwOutputBuffer {
    uint32_t size;   // informational only
    uint8_t* data;
};

struct HwOutputBufferPool {
    static constexpr uint32_t kBufferSize = 6220800;  // 1920 x 1080 x 3
    static constexpr uint32_t kInitialCount = 5;
    static constexpr uint32_t kMaxPooled = 10;
    static constexpr uint32_t kMaxInitAttempts = 20;

    platform::CriticalSection lock;
    uint32_t bufferSize = 0;
    uint32_t initialCount = 0;
    uint32_t maxPooled = 0;
    std::list<HwOutputBuffer> buffers;

    HwOutputBufferPool() = default;
    HwOutputBufferPool(const HwOutputBufferPool&) = delete;
    HwOutputBufferPool& operator=(const HwOutputBufferPool&) = delete;

    // Fills an empty pool with initialCount buffers; an allocation failure
    // earns one more attempt, up to kMaxInitAttempts attempts in all.
    void init();
    // A buffer of at least n bytes: a pooled one when n <= bufferSize and one
    // is free, else a new block of max(n, bufferSize) bytes; {0, null} when no
    // memory could be had.
    HwOutputBuffer acquire(uint32_t n);
    // Takes a buffer back: pooled while fewer than maxPooled are kept, freed
    // otherwise. A null buffer changes nothing; a buffer that is already
    // pooled is refused with a log line.
    void recycle(HwOutputBuffer buffer);
    // Frees every pooled buffer. Only while no other thread can reach the pool.
    void clear();
    // Frees every pooled buffer; called once, by the owning encoder's destructor.
    void destroy();
};
