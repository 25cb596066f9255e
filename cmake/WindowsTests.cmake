# Test support of the Windows build: GoogleTest from Debian's source copy
# (libgtest-dev ships it under /usr/src/googletest), built with the same
# toolchain. Tests run under Wine through CMAKE_CROSSCOMPILING_EMULATOR, in the
# prefix HWVIDEO_WINEPREFIX that scripts/windows.sh prepares.
set(HWVIDEO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for Windows")
set(HWVIDEO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix the tests run in")
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${HWVIDEO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Every test program (and a test whose command is one of our executables) runs
# as "wine-run.sh <prefix> <program> <arguments>".
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${HWVIDEO_WINEPREFIX})
