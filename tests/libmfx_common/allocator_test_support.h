// Helpers shared by the frame-allocator tests: request building, a counting
// heap hook and a buffer allocator that records what it is asked to do.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <mfx/mfxvideo.h>

#include "libmfx_common/src/sysmem_allocator.h"
#include "platform/platform_testing.h"

namespace alloctest {

// Memory types of the requests the tests make.
constexpr mfxU16 kDecoderOutput = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_SYSTEM_MEMORY;
constexpr mfxU16 kDecoderInternal = MFX_MEMTYPE_INTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_SYSTEM_MEMORY;
constexpr mfxU16 kDecoderVideo = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;
constexpr mfxU16 kNoComponent = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_SYSTEM_MEMORY;

inline mfxFrameAllocRequest MakeRequest(mfxU16 type, mfxU16 width, mfxU16 height, mfxU16 frames,
                                        mfxU32 fourcc = MFX_FOURCC_NV12, mfxU32 allocId = 0) {
    mfxFrameAllocRequest request{};
    request.AllocId = allocId;
    request.Type = type;
    request.NumFrameSuggested = frames;
    request.NumFrameMin = frames;
    request.Info.FourCC = fourcc;
    request.Info.Width = width;
    request.Info.Height = height;
    request.Info.CropW = width;
    request.Info.CropH = height;
    request.Info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    return request;
}

// Counts the heap allocations made while alive and remembers their sizes;
// `fail(size, index)` may refuse one (index counts from 1).
class HeapWatch {
public:
    explicit HeapWatch(std::function<bool(size_t size, uint64_t index)> fail = {}) : m_fail(std::move(fail)) {
        platform::testing::setAllocationHook([this](size_t size, uint64_t index) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_sizes.push_back(size);
            return !(m_fail && m_fail(size, index));
        });
    }
    ~HeapWatch() { platform::testing::setAllocationHook({}); }
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;

    size_t calls() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sizes.size();
    }
    std::vector<size_t> sizes() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sizes;
    }

private:
    std::function<bool(size_t, uint64_t)> m_fail;
    mutable std::mutex m_lock;
    std::vector<size_t> m_sizes;
};

// A system-memory buffer allocator that logs every allocation and release it
// is asked for, with the outcome.
class RecordingBufferAllocator : public SysMemBufferAllocator {
public:
    struct Event {
        char op;  // 'A' allocate, 'F' free
        mfxMemId mid;
        mfxU32 bytes;
        mfxStatus status;
    };

    mfxStatus AllocateBlock(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) noexcept override {
        const mfxStatus sts = SysMemBufferAllocator::AllocateBlock(nbytes, type, mid);
        record(Event{'A', (sts == MFX_ERR_NONE && mid) ? *mid : nullptr, nbytes, sts});
        if (sts == MFX_ERR_NONE) ++m_live;
        return sts;
    }
    mfxStatus FreeBlock(mfxMemId mid) noexcept override {
        mfxStatus sts;
        mfxMemId refused = mid;
        if (mid && m_refuseFree.compare_exchange_strong(refused, nullptr)) {
            sts = MFX_ERR_UNKNOWN;
        } else {
            sts = SysMemBufferAllocator::FreeBlock(mid);
        }
        record(Event{'F', mid, 0, sts});
        if (sts == MFX_ERR_NONE) --m_live;
        return sts;
    }

    // The next FreeBlock of this id fails with MFX_ERR_UNKNOWN.
    void refuseFreeOnce(mfxMemId mid) { m_refuseFree = mid; }

    int live() const { return m_live; }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    void clearEvents() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.clear();
    }

private:
    void record(const Event& event) noexcept {
        try {
            std::lock_guard<std::mutex> lock(m_lock);
            m_events.push_back(event);
        } catch (...) {
        }
    }

    mutable std::mutex m_lock;
    std::vector<Event> m_events;
    std::atomic<int> m_live{0};
    std::atomic<mfxMemId> m_refuseFree{nullptr};
};

}  // namespace alloctest
