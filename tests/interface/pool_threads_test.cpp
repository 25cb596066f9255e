// The output-buffer pool shared by an encoder thread and a host thread.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hw_output_buffer_pool.h"

namespace {

TEST(PoolThreads, AcquireAndRecycleFromTwoThreadsNeverShareABuffer) {
    HwOutputBufferPool pool;
    pool.init();
    std::atomic<int> duplicates{0};
    std::mutex heldMutex;
    std::set<uint8_t*> held;
    auto worker = [&]() {
        std::vector<HwOutputBuffer> mine;
        for (int i = 0; i < 2000; ++i) {
            HwOutputBuffer b = pool.acquire(1000);
            if (!b.data) continue;
            {
                std::lock_guard<std::mutex> lock(heldMutex);
                if (!held.insert(b.data).second) ++duplicates;
            }
            mine.push_back(b);
            if (mine.size() >= 3 || (i & 1)) {
                HwOutputBuffer back = mine.front();
                mine.erase(mine.begin());
                {
                    std::lock_guard<std::mutex> lock(heldMutex);
                    held.erase(back.data);
                }
                pool.recycle(back);
            }
        }
        for (const HwOutputBuffer& b : mine) {
            {
                std::lock_guard<std::mutex> lock(heldMutex);
                held.erase(b.data);
            }
            pool.recycle(b);
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(0, duplicates.load());
    EXPECT_LE(pool.buffers.size(), 10u);
    pool.destroy();
}

// One thread hands records out in batches and takes them back through the
// host's give-back while another pool's thread makes the registry grow (and
// empty and shrink) over and over until the first is done: a hand-out must
// never touch a table being rebuilt (ThreadSanitizer) nor be lost in it, so
// every give-back is accepted, and the count ends where it began.
TEST(PoolThreads, HandOutWhileAnotherPoolGrowsTheRegistry) {
    const uint32_t registered = HwOutputBufferPool::registeredCount();
    std::atomic<bool> go{false}, done{false};
    std::atomic<int> refused{0}, grown{0};
    // Neither pool is filled by init: they keep nothing and make blocks of
    // the size asked for, small enough that the sanitizers keep up.
    auto handingOut = [&]() {
        HwOutputBufferPool pool;
        while (!go.load()) {
        }
        std::vector<HwEncodedOutputFrame> batch;
        for (int round = 0; round < 3000; ++round) {
            for (int i = 0; i < 20; ++i) {
                HwEncodedOutputFrame r{};
                r.data = pool.acquire(100).data;
                r.size = 100;
                r.frameIndex = round * 20 + i;
                batch.push_back(r);
            }
            for (const HwEncodedOutputFrame& r : batch) HwOutputBufferPool::handOut(r);
            for (HwEncodedOutputFrame& r : batch)
                if (r.data && !HwOutputBufferPool::giveBack(&r, "test")) ++refused;
            batch.clear();
        }
        done.store(true);
        pool.destroy();
    };
    auto growing = [&]() {
        HwOutputBufferPool pool;
        std::vector<HwOutputBuffer> mine;
        while (!go.load()) {
        }
        while (!done.load()) {
            for (int i = 0; i < 150; ++i) mine.push_back(pool.acquire(16));
            for (const HwOutputBuffer& b : mine) pool.recycle(b);
            mine.clear();
            ++grown;
        }
        pool.destroy();
    };
    std::thread a(handingOut), b(growing);
    go.store(true);
    a.join();
    b.join();
    EXPECT_EQ(0, refused.load());
    EXPECT_GT(grown.load(), 0);
    EXPECT_EQ(registered, HwOutputBufferPool::registeredCount());
}

}  // namespace
