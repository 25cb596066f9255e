// Events and semaphores across threads.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

TEST(PlatformThreads, SemaphoreHandsEachCountToExactlyOneWaiter) {
    platform::UniqueHandle sem(platform::createSemaphore(0, 0x7fffffff));
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&]() {
            for (int n = 0; n < 250; ++n) {
                ASSERT_EQ(platform::WaitResult::Signaled, platform::waitForSingleObject(sem.get(), platform::kInfinite));
                ++taken;
            }
        });
    }
    for (int i = 0; i < 1000; ++i) platform::releaseSemaphore(sem.get(), 1);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(1000, taken.load());
    EXPECT_EQ(platform::WaitResult::Timeout, platform::waitForSingleObject(sem.get(), 0));
}

TEST(PlatformThreads, EventWakesAWaiterAndCriticalSectionIsRecursive) {
    platform::UniqueHandle event(platform::createEvent(false, false));
    platform::CriticalSection cs;
    int counter = 0;
    std::thread waiter([&]() {
        ASSERT_EQ(platform::WaitResult::Signaled, platform::waitForSingleObject(event.get(), 5000));
        platform::ScopedCriticalSection outer(cs);
        platform::ScopedCriticalSection inner(cs);
        ++counter;
    });
    {
        platform::ScopedCriticalSection guard(cs);
        ++counter;
    }
    platform::setEvent(event.get());
    waiter.join();
    EXPECT_EQ(2, counter);
}

}  // namespace
