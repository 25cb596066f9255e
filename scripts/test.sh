#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs the whole test suite:
#   1. an optimised build with assertions,
#   2. AddressSanitizer + UndefinedBehaviorSanitizer (leak checking on),
#   3. ThreadSanitizer, for the tests labelled "threaded";
#   4. "windows": the DLL and its tests cross-built with MinGW-w64 and run
#      under Wine (scripts/windows.sh);
#   5. "clang": the suite built with Clang, AddressSanitizer +
#      UndefinedBehaviorSanitizer, instrumented for libFuzzer (it builds the
#      decoder fuzz target too).
# "fuzz" (not part of the default run) builds the clang configuration and runs
# the decoder fuzz target for each decoder type, HWVIDEO_FUZZ_SECONDS each
# (default 60); any finding fails it and is kept under build/ci-fuzz/findings.
# Usage: scripts/test.sh [release|asan|tsan|windows|clang|fuzz ...]
#        (default: release asan tsan windows clang)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. scripts/setup.sh

# The Media SDK dispatcher must find the stand-in runtime, never Intel's.
export INTEL_MEDIA_RUNTIME=

jobs="$(hwvideo_jobs)"
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(release asan tsan windows clang)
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

# asan_ctest <build directory> <detect_leaks 0|1>: the suite under ASan+UBSan.
asan_ctest() {
    (cd "$1" && \
        ASAN_OPTIONS=detect_leaks=$2:abort_on_error=0:strict_string_checks=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --output-on-failure -j "$jobs")
}

# The Clang build (configuration "clang", also the fuzz target's).
clang_config() {
    CC=clang CXX=clang++ run_config clang -DHWVIDEO_SANITIZE=address,undefined -DHWVIDEO_FUZZ=ON \
        -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g" -DCMAKE_C_FLAGS_RELEASE="-O1 -g"
}

# Runs the decoder fuzz target for each decoder type; fails on any finding.
run_fuzz() {
    local seconds="${HWVIDEO_FUZZ_SECONDS:-60}"
    local build="$root/build/ci-clang" out="$root/build/ci-fuzz"
    local fuzz_status=0 type
    for type in 1 2 3 4; do
        local corpus="$out/corpus/type$type" findings="$out/findings/type$type"
        rm -rf "$findings"
        mkdir -p "$corpus" "$findings"
        echo "=== fuzz: decoder type $type for ${seconds} s ==="
        # Per input at most 120 s (a stall is a finding, not a hang) and 3 GB
        # (an 8192x8192 HEVC stream, which the stand-ins decode for real,
        # takes over 2 GB and up to a minute under the sanitizers).
        local rc=0
        (cd "$out" && LD_LIBRARY_PATH="$build/simlib" HWVIDEO_FUZZ_TYPE=$type \
            ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            "$build/tests/fuzz/decoder_fuzzer" -max_total_time="$seconds" -timeout=120 -rss_limit_mb=3072 \
                -dict="$build/tests/fuzz/decoder_fuzz.dict" -artifact_prefix="$findings/" -print_final_stats=1 \
                "$corpus" "$build/tests/fuzz/corpus/type$type" "$root/tests/fuzz/regressions" \
                >"$out/type$type.log" 2>&1) || rc=$?
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$out/type$type.log" || true
        # crash-, leak-, oom- and timeout- files are findings (slow-unit- ones are not).
        local found=""
        found="$(find "$findings" -type f ! -name 'slow-unit-*' | sort)"
        if [ $rc -ne 0 ] && [ -z "$found" ]; then
            echo "fuzz: the fuzz target for decoder type $type failed without a finding (exit $rc):"
            tail -n 20 "$out/type$type.log"
            fuzz_status=1
        elif [ -n "$found" ]; then
            echo "fuzz: findings for decoder type $type (log: $out/type$type.log):"
            grep -E 'decoder fuzz finding|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' \
                "$out/type$type.log" | head -5 || true
            echo "$found"
            fuzz_status=1
        fi
    done
    return $fuzz_status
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
        asan_ctest build/ci-asan 1 || status=1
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
    clang)
        clang_config
        echo "=== clang (asan+ubsan): tests ==="
        # Leaks are the asan build's to find: with Clang's static runtime the
        # blocks that a stand-in unloaded by the library still held show as
        # leaks from an unknown module.
        asan_ctest build/ci-clang 0 || status=1
        ;;
    fuzz)
        clang_config
        run_fuzz || status=1
        ;;
    *)
        echo "unknown configuration: $config" >&2; exit 2;;
    esac
done
exit $status
