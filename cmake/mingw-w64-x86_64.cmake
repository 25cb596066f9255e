# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix thread model,
# so std::thread and std::mutex work). Programs built here run under Wine:
# scripts/windows.sh prepares the prefix and cmake/wine-run.sh runs them
# (cmake/WindowsTests.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HWVIDEO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HWVIDEO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HWVIDEO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HWVIDEO_MINGW_TRIPLE}-windres)

# HWVIDEO_WINDOWS_DEPS: a prefix of cross-built libraries (include/, lib/),
# such as the libyuv that scripts/libyuv_windows.sh builds.
set(CMAKE_FIND_ROOT_PATH /usr/${HWVIDEO_MINGW_TRIPLE} ${HWVIDEO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program and library links the C and C++ runtimes and winpthread
# statically: what is built imports only system libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
