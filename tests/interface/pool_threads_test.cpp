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

}  // namespace
