// Shared pieces of the benchmark binary: heap-allocation counting, frame
// sets that stay in cache or rotate through more memory than the last-level
// cache holds, and the picture sizes measured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// Heap allocations counted while armed: operator new and malloc/calloc/
// realloc are replaced in this binary. `library` counts the calls made from
// code of this program (the library is linked into it; the stand-ins, the
// vendor dispatcher and the C++ runtime are other modules), `all` every
// call from any module and thread.
struct AllocationCount {
    uint64_t library = 0;
    uint64_t all = 0;
};
void armAllocationCount();
AllocationCount disarmAllocationCount();

// Adds the counters "allocs_per_frame" (library code) and
// "all_allocs_per_frame" to a benchmark, per iteration.
void reportAllocations(benchmark::State& state, const AllocationCount& count);

struct Resolution {
    const char* name;
    int width;
    int height;
};
extern const Resolution kResolutions[2];  // 720p, 1080p

// Bytes of an I420 picture of `res`.
size_t i420Bytes(const Resolution& res);

// Destination pitch of device surfaces: the width rounded up to 512 bytes
// (2048 at 1080p, as the NVENC stand-in and real drivers give).
size_t surfacePitch(int width);

// How many frames of `bytesPerFrame` a run rotates through: 1 in cache,
// enough to cover twice the last-level cache otherwise.
size_t rotation(bool cold, size_t bytesPerFrame);

// A block of memory, touched once so that no page fault lands in a timing.
class Memory {
public:
    explicit Memory(size_t bytes, uint8_t fill = 0x5A);
    uint8_t* data() { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
};

// The memcpy every frame benchmark is set against: copyOne copies the next
// frame of `bytesPerFrame` from its rotation (rotation(cold, ...) frames)
// into one block. Each object has memory of its own, so copies on several
// threads touch no common bytes. Not safe for concurrent calls.
class FrameCopy {
public:
    FrameCopy(size_t bytesPerFrame, bool cold);
    void copyOne();
    size_t bytesPerFrame() const { return m_bytes; }
    size_t frames() const { return m_frames; }

private:
    size_t m_bytes;
    size_t m_frames;
    Memory m_source;
    Memory m_destination;
    size_t m_next = 0;
};

// The reference of the frame benchmarks: one memcpy of an I420 frame of
// `res` per iteration, from frames that stay in cache or rotate through more
// than the last-level cache, into one block.
void runFrameMemcpy(benchmark::State& state, const Resolution& res, bool cold);

}  // namespace bench
