#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs the whole test suite:
#   1. an optimised build with assertions,
#   2. AddressSanitizer + UndefinedBehaviorSanitizer (leak checking on),
#   3. ThreadSanitizer, for the tests labelled "threaded";
#   4. "windows": the DLL and its tests cross-built with MinGW-w64 and run
#      under Wine (scripts/windows.sh).
# Usage: scripts/test.sh [release|asan|tsan|windows ...]   (default: all four)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. scripts/setup.sh

# The Media SDK dispatcher must find the stand-in runtime, never Intel's.
export INTEL_MEDIA_RUNTIME=

jobs="$(hwvideo_jobs)"
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(release asan tsan windows)
extra=()
for config in "${configs[@]}"; do
    [ "$config" != windows ] || extra=("${hwvideo_windows_packages[@]}")
done
hwvideo_install_packages "${extra[@]}"

run_config() {
    local name="$1"; shift
    local dir="build/ci-$name"
    mkdir -p build
    echo "=== $name: configure and build ==="
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >"$dir.configure.log" 2>&1 || {
        cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$jobs"
}

status=0
for config in "${configs[@]}"; do
    case "$config" in
    release)
        # -O2 without NDEBUG: optimised, assertions kept.
        run_config release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g" -DCMAKE_C_FLAGS_RELEASE="-O2 -g"
        echo "=== release: tests ==="
        (cd build/ci-release && ctest --output-on-failure -j "$jobs") || status=1
        ;;
    asan)
        run_config asan -DHWVIDEO_SANITIZE=address,undefined \
            -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g" -DCMAKE_C_FLAGS_RELEASE="-O1 -g"
        echo "=== asan+ubsan: tests ==="
        (cd build/ci-asan && \
            ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
            UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            ctest --output-on-failure -j "$jobs") || status=1
        ;;
    tsan)
        run_config tsan -DHWVIDEO_SANITIZE=thread \
            -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g" -DCMAKE_C_FLAGS_RELEASE="-O1 -g"
        echo "=== tsan: threaded tests ==="
        (cd build/ci-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
            ctest --output-on-failure -j "$jobs" -L threaded) || status=1
        ;;
    windows)
        scripts/windows.sh build/ci-windows "$jobs" || status=1
        ;;
    *)
        echo "unknown configuration: $config" >&2; exit 2;;
    esac
done
exit $status
