#!/usr/bin/env bash
# Cross-builds libyuv as a static library for the Windows build, from Debian's
# source package (no MinGW package of it exists), with the project's MinGW-w64
# toolchain file. Installs headers and libyuv.a under <prefix>.
# Usage: scripts/libyuv_windows.sh <work directory> <prefix> [jobs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$1"; prefix="$2"; jobs="${3:-4}"
mkdir -p "$work" "$prefix"
work="$(cd "$work" && pwd)"; prefix="$(cd "$prefix" && pwd)"
if [ -f "$prefix/lib/libyuv.a" ]; then
    exit 0
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Source packages come from a deb-src entry for the suite this machine uses.
. /etc/os-release
list=/etc/apt/sources.list.d/hwvideo-deb-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$VERSION_CODENAME" | $sudo tee "$list" >/dev/null
    $sudo apt-get update -qq
fi
command -v dpkg-source >/dev/null || $sudo apt-get install -y -qq --no-install-recommends dpkg-dev

cd "$work"
src="$(find . -maxdepth 1 -type d -name 'libyuv-*' | head -n1)"
if [ -z "$src" ]; then
    apt-get source -qq libyuv >/dev/null
    src="$(find . -maxdepth 1 -type d -name 'libyuv-*' | head -n1)"
fi
[ -n "$src" ] || { echo "libyuv source package not found"; exit 1; }

# The static library alone: no tools, no tests, no JPEG support.
cmake -S "$src" -B build -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON -DUNIT_TEST=OFF >build.configure.log 2>&1 ||
    { cat build.configure.log; exit 1; }
cmake --build build -j "$jobs" --target yuv
mkdir -p "$prefix/lib" "$prefix/include"
cp "$(find build -name libyuv.a | head -n1)" "$prefix/lib/"
cp -r "$src/include/." "$prefix/include/"
echo "libyuv for Windows: $prefix/lib/libyuv.a"
