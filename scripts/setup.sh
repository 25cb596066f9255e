#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need,
# when any is missing. Sourced by test.sh and demo.sh.
hwvideo_packages=(
    build-essential cmake pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libmfx-dev libyuv-dev
    libavcodec-dev libavutil-dev libswscale-dev ffmpeg
    g++-mingw-w64-x86-64-posix
    # the Clang build and the decoder fuzz target: compiler, sanitizer and
    # libFuzzer runtimes, llvm-symbolizer for their reports
    clang libclang-rt-14-dev llvm
)

# Only the Windows configuration needs these (cross compiler, Wine, and
# dpkg-dev for the source packages it cross-builds).
hwvideo_windows_packages=(
    g++-mingw-w64-x86-64-posix binutils-mingw-w64 wine wine64 dpkg-dev
)

# hwvideo_install_packages [extra packages...]: the common list and the extra
# ones, each when missing.
hwvideo_install_packages() {
    local missing=()
    local p
    for p in "${hwvideo_packages[@]}" "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Build and test parallelism: HWVIDEO_JOBS when set, else one job per core.
hwvideo_jobs() {
    if [ -n "${HWVIDEO_JOBS:-}" ]; then
        echo "$HWVIDEO_JOBS"
    else
        nproc 2>/dev/null || echo 4
    fi
}
