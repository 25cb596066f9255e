#include "hw_output_buffer_pool.h"

#include "hw_log.h"

void HwOutputBufferPool::init() {
    if (!buffers.empty()) return;
    bufferSize = kBufferSize;
    initialCount = kInitialCount;
    maxPooled = kMaxPooled;
    uint32_t limit = initialCount;
    uint32_t attempts = 0;
    while (attempts < limit) {
        ++attempts;
        void* block = platform::allocate(bufferSize);
        if (block) {
            buffers.push_back(HwOutputBuffer{bufferSize, static_cast<uint8_t*>(block)});
        } else if (++limit > kMaxInitAttempts) {
            break;
        }
    }
}

HwOutputBuffer HwOutputBufferPool::acquire(uint32_t n) {
    {
        platform::ScopedCriticalSection guard(lock);
        if (!buffers.empty() && n <= bufferSize) {
            HwOutputBuffer front = buffers.front();
            buffers.pop_front();
            return front;
        }
    }
    const uint32_t size = n > bufferSize ? n : bufferSize;
    void* block = platform::allocate(size);
    if (!block) return HwOutputBuffer{0, nullptr};
    return HwOutputBuffer{size, static_cast<uint8_t*>(block)};
}

void HwOutputBufferPool::recycle(HwOutputBuffer buffer) {
    if (!buffer.data) return;
    platform::ScopedCriticalSection guard(lock);
    for (const HwOutputBuffer& pooled : buffers) {
        if (pooled.data == buffer.data) {
            HwLog(4, "HwOutputBufferPool::recycle: buffer %p is already pooled, refused\n",
                  static_cast<void*>(buffer.data));
            return;
        }
    }
    if (buffers.size() < maxPooled) {
        buffers.push_back(buffer);
    } else {
        platform::deallocate(buffer.data);
    }
}

void HwOutputBufferPool::clear() {
    for (HwOutputBuffer& entry : buffers) {
        if (entry.data) platform::deallocate(entry.data);
    }
    buffers.clear();
}

void HwOutputBufferPool::destroy() {
    clear();
}
