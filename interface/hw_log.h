// The library's diagnostic outlet: printf-style text to the debugger output
// (platform::outputDebugString: standard error only when HWVIDEO_DEBUG_OUTPUT
// is set and non-empty). Safe from any thread; keeps no state.
#pragma once

// level: 4 failures, 1 information/warnings/traces, 0 problems met while
// encoding. The level does not change what is written. No line end is added.
void HwLog(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Size of HwLog's buffer; at most kHwLogBufferSize - 1 characters are written.
constexpr int kHwLogBufferSize = 4096;
