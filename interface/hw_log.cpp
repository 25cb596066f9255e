#include "hw_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

void HwLog(int level, const char* format, ...) {
    (void)level;
    char buffer[kHwLogBufferSize] = {};
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
    }
    platform::outputDebugString(buffer);
}
