// What the operating-system implementations of the platform layer read from
// the test hooks (platform_hooks.cpp). Internal to platform/.
#pragma once

#include "platform/platform_testing.h"

namespace platform {
namespace detail {

// Copies the installed clock hooks; false when no test clock is installed.
bool clockHooks(testing::ClockHooks* copy);
// Hands the text to the test's debug sink; false when none is installed.
bool sendToDebugSink(const char* text);

}  // namespace detail
}  // namespace platform
