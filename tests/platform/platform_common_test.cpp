// The platform layer on every system: events, the test clock, the allocation
// hook, text conversion and the debug sink.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/platform_testing.h"

namespace {

// Small independent tests drive the platform layer and check the results it returns. Event waits
// use a zero timeout to poll the state without blocking, except for one finite wait that runs on
// the fake clock. The allocation hook is cleared by hand, while the fake clock and the captured
// log are locals of their tests.
TEST(PlatformSync, AutoResetEventReleasesOneWaitThenResets) {
    platform::UniqueHandle event(platform::createEvent(false, false));
    ASSERT_TRUE(event);
    EXPECT_EQ(platform::WaitResult::Timeout, platform::waitForSingleObject(event.get(), 0));
    EXPECT_TRUE(platform::setEvent(event.get()));
    // Sets are not counted: two in a row still release one wait, so the second wait below times
    // out.
    EXPECT_TRUE(platform::setEvent(event.get()));
    EXPECT_EQ(platform::WaitResult::Signaled, platform::waitForSingleObject(event.get(), 0));
    EXPECT_EQ(platform::WaitResult::Timeout, platform::waitForSingleObject(event.get(), 0));
}

TEST(PlatformSync, ManualResetEventStaysSignalledUntilReset) {
    platform::UniqueHandle event(platform::createEvent(true, true));
    ASSERT_TRUE(event);
    EXPECT_EQ(platform::WaitResult::Signaled, platform::waitForSingleObject(event.get(), 0));
    // Succeeds again because a wait does not consume a manual-reset signal.
    EXPECT_EQ(platform::WaitResult::Signaled, platform::waitForSingleObject(event.get(), 0));
    EXPECT_TRUE(platform::setEvent(event.get()));
    EXPECT_TRUE(platform::resetEvent(event.get()));
    EXPECT_EQ(platform::WaitResult::Timeout, platform::waitForSingleObject(event.get(), 0));
}

TEST(PlatformClock, FakeClockDrivesTimeSleepsAndFiniteWaits) {
    platform::testing::FakeClock clock(5000);
    EXPECT_EQ(5000u, platform::timeGetTime());
    platform::sleep(300000);  // returns at once
    EXPECT_EQ(305000u, platform::timeGetTime());
    platform::UniqueHandle event(platform::createEvent(false, false));
    // The timed-out wait advances the fake clock and counts as a sleep: 305000 + 1000 = 306000,
    // and 300000 + 1000 = 301000 over two calls.
    EXPECT_EQ(platform::WaitResult::Timeout, platform::waitForSingleObject(event.get(), 1000));
    EXPECT_EQ(306000u, platform::timeGetTime());
    EXPECT_EQ(301000u, clock.sleptTotal());
    EXPECT_EQ(2u, clock.sleepCalls());
    clock.advance(10);
    EXPECT_EQ(306010u, clock.now());
}

TEST(PlatformClock, RealClockIsMonotonic) {
    const uint32_t a = platform::timeGetTime();
    platform::sleep(2);
    const uint32_t b = platform::timeGetTime();
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFFF to 1 gives 2.
    EXPECT_GE(static_cast<uint32_t>(b - a), 2u);
}

TEST(PlatformHeap, AllocationHookFailsTheChosenAllocation) {
    // Returning false fails the allocation. The index counts from 1, so b is the one refused.
    platform::testing::setAllocationHook([](size_t, uint64_t index) { return index != 2; });
    void* a = platform::allocate(10);
    void* b = platform::allocate(10);
    void* c = platform::allocate(10);
    platform::testing::setAllocationHook(nullptr);
    EXPECT_NE(nullptr, a);
    EXPECT_EQ(nullptr, b);
    EXPECT_NE(nullptr, c);
    platform::deallocate(a);
    platform::deallocate(c);
    platform::deallocate(nullptr);
}

TEST(PlatformText, WideTextBecomesUtf8) {
    EXPECT_EQ("plain", platform::toUtf8(L"plain"));
    // Covers two-, three- and four-byte sequences; where wchar_t has 16 bits, the last character
    // arrives as a surrogate pair that must be joined.
    EXPECT_EQ("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5", platform::toUtf8(L"\u00e9\u20ac\U0001F3A5"));
    EXPECT_EQ("", platform::toUtf8(nullptr));
}

TEST(PlatformText, DebugOutputGoesToTheSink) {
    platform::testing::CapturedLog log;
    platform::outputDebugString("one ");
    platform::outputDebugString("two");
    EXPECT_EQ("one two", log.text());
}

}  // namespace
