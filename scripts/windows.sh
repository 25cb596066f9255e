#!/usr/bin/env bash
# The Windows build: cross-builds libhwvideo.dll and its tests with MinGW-w64
# and runs them under Wine headless, in a fresh prefix under the build folder.
# Usage: scripts/windows.sh <build directory> <jobs> [extra cmake arguments...]
# Called by scripts/test.sh (configuration "windows"), which installs the
# packages first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; jobs="$2"; shift 2
cd "$root"
mkdir -p "$dir"

echo "=== windows: libyuv, configure and build ==="
# Libraries without a MinGW package, cross-built into one prefix that the
# toolchain file searches (HWVIDEO_WINDOWS_DEPS).
deps="$(cd "$dir" && pwd)/deps"
scripts/libyuv_windows.sh "$dir/deps-src" "$deps" "$jobs" >"$dir.libyuv.log" 2>&1 || {
    cat "$dir.libyuv.log"; exit 1; }
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DHWVIDEO_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g" -DCMAKE_C_FLAGS_RELEASE="-O2 -g" \
    "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs"

# A fresh prefix for every run. The server is started persistent first and the
# prefix booted detached from ctest's pipes: otherwise ctest waits on the
# server that holds them, or each test pays for a server start.
prefix="$(cd "$dir" && pwd)/wineprefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=wineserver
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine64
# Only the server of this prefix is stopped: one left by an interrupted run
# before the prefix is made anew, this run's own at the end.
stop_server() { [ ! -d "$prefix" ] || "$wineserver" -k >/dev/null 2>&1 || true; }
stop_server
rm -rf "$prefix"
mkdir -p "$prefix"
trap stop_server EXIT
"$wineserver" -p </dev/null >/dev/null 2>&1
timeout 300 setsid "$wine" wineboot -i </dev/null >"$dir.wineboot.log" 2>&1 || {
    cat "$dir.wineboot.log"; exit 1; }
# Stand-ins that the library loads from the system directory (nvcuda.dll).
if [ -d "$dir/system32" ]; then
    cp "$dir"/system32/*.dll "$prefix/drive_c/windows/system32/"
fi
# Wine prefers its own d3d9.dll and dxva2.dll to any found on the search path.
# For the decoding probe's scenario test only, the stand-ins (native DLLs) are
# taken and Wine's own never: a scenario without dxva2.dll finds none.
for dll in d3d9 dxva2; do
    "$wine" reg add 'HKCU\Software\Wine\AppDefaults\decoder_probe_tests.exe\DllOverrides' \
        /v "$dll" /d native /f </dev/null >>"$dir.wineboot.log" 2>&1
done

echo "=== windows: tests under Wine ==="
(cd "$dir" && HWVIDEO_WINEPREFIX="$prefix" ctest --output-on-failure -j "$jobs" --timeout 300)
