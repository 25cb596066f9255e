// HwLog and the output-buffer pool.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw_log.h"
#include "hw_output_buffer_pool.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"

namespace {

using platform::testing::CapturedLog;

TEST(HwLog, CutsAfter4095CharactersWhateverTheLevel) {
    const std::string longText(5000, 'x');
    for (int level : {0, 1, 4}) {
        CapturedLog log;
        HwLog(level, "%s", longText.c_str());
        EXPECT_EQ(std::string(4095, 'x'), log.text()) << level;
    }
    CapturedLog log;
    HwLog(1, "value %d\n", 42);
    EXPECT_EQ("value 42\n", log.text());
}

#if !defined(_WIN32)  // on Windows the lines go to the debugger output
// Without a sink, lines reach standard error only when HWVIDEO_DEBUG_OUTPUT is
// set and non-empty. The variable is read once per process, so each case runs
// in a fresh process (a re-executed death-test child) that checks its own
// standard error.
TEST(HwLog, StandardErrorOnlyWhenDebugOutputIsAskedFor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case { const char* value; bool written; };
    const Case cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"0", true}};
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                if (c.value) setenv("HWVIDEO_DEBUG_OUTPUT", c.value, 1);
                else unsetenv("HWVIDEO_DEBUG_OUTPUT");
                ::testing::internal::CaptureStderr();
                HwLog(4, "line %d\n", 1);
                const std::string err = ::testing::internal::GetCapturedStderr();
                {
                    CapturedLog sink;  // a sink still sees every line
                    HwLog(1, "sunk\n");
                    if (sink.text() != "sunk\n") std::_Exit(3);
                }
                std::_Exit(err == (c.written ? "line 1\n" : "") ? 0 : 2);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "(unset)");
    }
}
#endif

// Counts allocations of the pool's buffer size and fails the chosen ones.
struct AllocationScript {
    std::set<uint64_t> failing;  // 1-based attempt numbers that fail
    bool failAll = false;
    std::atomic<uint64_t> attempts{0};
    std::vector<size_t> sizes;

    void install() {
        platform::testing::setAllocationHook([this](size_t size, uint64_t index) {
            ++attempts;
            sizes.push_back(size);
            return !(failAll || failing.count(index));
        });
    }
    ~AllocationScript() { platform::testing::setAllocationHook(nullptr); }
};

class PoolTest : public ::testing::Test {
protected:
    void TearDown() override {
        platform::testing::setAllocationHook(nullptr);
        pool.destroy();
    }
    HwOutputBufferPool pool;
};

TEST_F(PoolTest, FreshPoolHoldsFiveFullSizeBuffers) {
    pool.init();
    EXPECT_EQ(5u, pool.buffers.size());
    EXPECT_EQ(6220800u, pool.bufferSize);
    EXPECT_EQ(10u, pool.maxPooled);
    for (const HwOutputBuffer& b : pool.buffers) {
        EXPECT_EQ(6220800u, b.size);
        EXPECT_NE(nullptr, b.data);
    }
    pool.init();  // already filled: nothing more
    EXPECT_EQ(5u, pool.buffers.size());
}

TEST_F(PoolTest, InitRetriesFailedAllocationsWithinTheAttemptLimit) {
    struct Case { std::set<uint64_t> failing; bool failAll; uint64_t attempts; size_t buffers; };
    const Case cases[] = {
        {{1, 2, 3}, false, 8, 5},
        {{}, true, 16, 0},
        {{2}, false, 6, 5},
    };
    for (const Case& c : cases) {
        HwOutputBufferPool p;
        AllocationScript script;
        script.failing = c.failing;
        script.failAll = c.failAll;
        script.install();
        p.init();
        platform::testing::setAllocationHook(nullptr);
        EXPECT_EQ(c.attempts, script.attempts.load());
        EXPECT_EQ(c.buffers, p.buffers.size());
        p.destroy();
    }
}

TEST_F(PoolTest, AcquireTakesPooledBuffersInOrderThenAllocates) {
    pool.init();
    std::vector<uint8_t*> made;
    for (const HwOutputBuffer& b : pool.buffers) made.push_back(b.data);
    std::vector<HwOutputBuffer> taken;
    for (int i = 0; i < 5; ++i) {
        taken.push_back(pool.acquire(6220800));
        EXPECT_EQ(made[i], taken.back().data);
    }
    HwOutputBuffer sixth = pool.acquire(100);
    EXPECT_NE(nullptr, sixth.data);
    EXPECT_EQ(6220800u, sixth.size);
    taken.push_back(sixth);
    for (const HwOutputBuffer& b : taken) pool.recycle(b);
    EXPECT_EQ(6u, pool.buffers.size());
}

TEST_F(PoolTest, LargeRequestNeverTakesAPooledBuffer) {
    pool.init();
    AllocationScript script;
    script.install();
    HwOutputBuffer big = pool.acquire(6220801);
    ASSERT_NE(nullptr, big.data);
    EXPECT_EQ(6220801u, big.size);
    EXPECT_EQ(std::vector<size_t>{6220801}, script.sizes);
    EXPECT_EQ(5u, pool.buffers.size());
    pool.recycle(big);  // joins the pool
    EXPECT_EQ(6u, pool.buffers.size());
}

TEST_F(PoolTest, AcquireReportsAllocationFailureAsNull) {
    AllocationScript script;
    script.failAll = true;
    script.install();
    HwOutputBuffer b = pool.acquire(100);
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(0u, b.size);
}

TEST_F(PoolTest, RecycleKeepsTenAndIgnoresNull) {
    pool.init();
    std::vector<HwOutputBuffer> taken;
    for (int i = 0; i < 11; ++i) taken.push_back(pool.acquire(100));
    EXPECT_TRUE(pool.buffers.empty());
    for (const HwOutputBuffer& b : taken) pool.recycle(b);
    EXPECT_EQ(10u, pool.buffers.size());  // the 11th was freed (ASan checks it is not leaked)
    pool.recycle(HwOutputBuffer{123, nullptr});
    EXPECT_EQ(10u, pool.buffers.size());
}

TEST_F(PoolTest, RecyclingAPooledBufferIsRefused) {
    pool.init();
    HwOutputBuffer b = pool.acquire(10);
    pool.recycle(b);
    CapturedLog log;
    pool.recycle(b);
    EXPECT_EQ(5u, pool.buffers.size());
    EXPECT_TRUE(log.contains("already pooled")) << log.text();
    std::set<uint8_t*> distinct;
    for (const HwOutputBuffer& e : pool.buffers) distinct.insert(e.data);
    EXPECT_EQ(5u, distinct.size());
}

TEST_F(PoolTest, RecycleRefusesBuffersOfNoOrAnotherPoolAndFreesAfterDestroy) {
    pool.init();
    HwOutputBufferPool other;
    other.init();
    const HwOutputBuffer mine = pool.acquire(10);
    void* foreign = platform::allocate(64);
    CapturedLog log;
    other.recycle(mine);
    other.recycle(HwOutputBuffer{64, static_cast<uint8_t*>(foreign)});
    EXPECT_EQ(5u, other.buffers.size());
    const std::string text = log.text();
    EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n')) << text;
    EXPECT_TRUE(log.contains("is not a buffer of this pool")) << log.text();
    platform::deallocate(foreign);
    // Destroyed with the buffer still taken: it is freed when it comes back.
    const uint32_t registered = HwOutputBufferPool::registeredCount();
    pool.destroy();
    EXPECT_EQ(registered - 4, HwOutputBufferPool::registeredCount());
    pool.recycle(mine);
    EXPECT_EQ(registered - 5, HwOutputBufferPool::registeredCount());
    EXPECT_TRUE(pool.buffers.empty());
    other.destroy();
}

// A record handed out with `data`, as an encoder fills it; frameIndex tells
// the records apart.
HwEncodedOutputFrame handOutRecord(const HwOutputBuffer& b, int index) {
    HwEncodedOutputFrame r{};
    r.data = b.data;
    r.size = 100;
    r.pts = static_cast<uint32_t>(index);
    r.frameIndex = index;
    HwOutputBufferPool::handOut(r);
    return r;
}

// Eleven buffers come back to a pool that keeps ten, through the encoder's
// recycle and through the host's give-back: ten are kept in the order they
// came back and the eleventh is freed. The free list never grows past its
// fixed room, even when maxPooled says more. The pool lives on the heap by
// itself, so a write past its list lands outside the object (ASan reports it).
TEST(PoolGiveBack, TheEleventhBufferBackToAPoolThatKeepsTenIsFreed) {
    struct Case { const char* name; bool host; uint32_t maxPooled; };
    const Case cases[] = {
        {"recycle", false, 0},
        {"host give-back", true, 0},
        {"recycle, maxPooled above the list's room", false, HwOutputBufferList::kCapacity + 1},
        {"host give-back, maxPooled above the list's room", true, HwOutputBufferList::kCapacity + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t registered = HwOutputBufferPool::registeredCount();
        std::unique_ptr<HwOutputBufferPool> pool(new HwOutputBufferPool());
        pool->init();
        if (c.maxPooled) pool->maxPooled = c.maxPooled;
        std::vector<HwOutputBuffer> taken;
        for (int i = 0; i < 11; ++i) taken.push_back(pool->acquire(100));
        ASSERT_TRUE(pool->buffers.empty());
        std::vector<HwEncodedOutputFrame> records;
        for (int i = 0; i < 11; ++i) records.push_back(handOutRecord(taken[i], i));
        for (int i = 0; i < 11; ++i) {
            if (c.host) {
                EXPECT_TRUE(HwOutputBufferPool::giveBack(&records[i], "test")) << i;
            } else {
                pool->recycle(taken[i]);
            }
        }
        ASSERT_EQ(HwOutputBufferList::kCapacity, pool->buffers.size());
        size_t i = 0;
        for (const HwOutputBuffer& b : pool->buffers) EXPECT_EQ(taken[i++].data, b.data);
        EXPECT_EQ(registered + 10, HwOutputBufferPool::registeredCount());
        pool->destroy();
        EXPECT_EQ(registered, HwOutputBufferPool::registeredCount());
    }
}

// More buffers than the registry's inline room, so its table grows and home
// slots collide; given back in several orders, each give-back removes one
// entry from the middle of a probe chain. Every buffer still there must stay
// findable: each give-back is accepted and the count ends where it began. A
// pool without init keeps nothing and makes blocks of the size asked for.
TEST(PoolGiveBack, RegistryRemovalsInAnyOrderKeepEveryOtherBufferFindable) {
    constexpr int kCount = 128;
    struct Case { const char* name; std::vector<int> order; };
    std::vector<int> forward(kCount), reverse(kCount), outsideIn, evensThenOdds;
    for (int i = 0; i < kCount; ++i) {
        forward[i] = i;
        reverse[i] = kCount - 1 - i;
    }
    for (int i = 0; i < kCount / 2; ++i) {
        outsideIn.push_back(i);
        outsideIn.push_back(kCount - 1 - i);
    }
    for (int i = 0; i < kCount; i += 2) evensThenOdds.push_back(i);
    for (int i = 1; i < kCount; i += 2) evensThenOdds.push_back(i);
    const Case cases[] = {{"forward", forward}, {"reverse", reverse}, {"outside in", outsideIn},
                          {"evens then odds", evensThenOdds}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t registered = HwOutputBufferPool::registeredCount();
        HwOutputBufferPool pool;
        std::vector<HwEncodedOutputFrame> records;
        for (int i = 0; i < kCount; ++i) {
            const HwOutputBuffer b = pool.acquire(32);
            ASSERT_NE(nullptr, b.data);
            records.push_back(handOutRecord(b, i));
        }
        EXPECT_EQ(registered + kCount, HwOutputBufferPool::registeredCount());
        CapturedLog log;
        for (int i : c.order) EXPECT_TRUE(HwOutputBufferPool::giveBack(&records[i], "test")) << i;
        EXPECT_EQ("", log.text());
        EXPECT_EQ(registered, HwOutputBufferPool::registeredCount());
        pool.destroy();
    }
}

// The registry grows past its inline room and then empties, so it goes back
// to its inline slots: a record given back before must still be refused
// there, not found again as out. The pool keeps up to ten blocks of the size
// asked for (no init).
TEST(PoolGiveBack, ARecordGivenBackBeforeTheRegistryEmptiedIsStillRefused) {
    ASSERT_EQ(0u, HwOutputBufferPool::registeredCount()) << "the registry empties only when it holds nothing else";
    HwOutputBufferPool pool;
    pool.maxPooled = HwOutputBufferPool::kMaxPooled;
    std::vector<HwEncodedOutputFrame> records;
    for (int i = 0; i < 40; ++i) records.push_back(handOutRecord(pool.acquire(32), i));
    for (HwEncodedOutputFrame& r : records) EXPECT_TRUE(HwOutputBufferPool::giveBack(&r, "test"));
    pool.clear();
    ASSERT_EQ(0u, HwOutputBufferPool::registeredCount());

    CapturedLog log;
    EXPECT_FALSE(HwOutputBufferPool::giveBack(&records[0], "test"));
    EXPECT_TRUE(log.contains("was not handed out by the library")) << log.text();
    EXPECT_TRUE(pool.buffers.empty());
    while (!pool.buffers.empty()) pool.buffers.popFront();  // a block taken in wrongly is long freed
    EXPECT_EQ(0u, HwOutputBufferPool::registeredCount());
    pool.destroy();
}

// The registry's inline room holds 32 buffers; the 33rd needs a larger table.
// When that allocation fails, init and acquire free the block they made and
// go on as after a failed buffer allocation.
TEST_F(PoolTest, NoRoomInTheRegistryFreesTheNewBlock) {
    pool.init();
    std::vector<HwOutputBuffer> taken;
    while (HwOutputBufferPool::registeredCount() < 32) taken.push_back(pool.acquire(1));
    {
        AllocationScript script;
        platform::testing::setAllocationHook([&script](size_t size, uint64_t) {
            ++script.attempts;
            return size == HwOutputBufferPool::kBufferSize;
        });
        HwOutputBufferPool late;
        late.init();
        EXPECT_EQ(0u, late.buffers.size());
        EXPECT_EQ(nullptr, pool.acquire(1).data);
        EXPECT_EQ(32u, HwOutputBufferPool::registeredCount());
        EXPECT_EQ(2u * 16 + 2, script.attempts.load());  // a block and a table per attempt
        platform::testing::setAllocationHook(nullptr);
        late.destroy();
    }
    for (const HwOutputBuffer& b : taken) pool.recycle(b);
}

}  // namespace
