#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds a host against it the
# two ways a host finds a library: pkg-config and CMake's find_package.
set -euo pipefail
build_dir="$1"
source_dir="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
libdir="$(find "$scratch/prefix" -name hwvideo.pc -printf '%h\n' | head -n1)"
export PKG_CONFIG_PATH="$libdir"
c++ -std=c++17 -o "$scratch/host_pc" "$source_dir/host_link_check.cpp" $(pkg-config --cflags --libs hwvideo) \
    -Wl,-rpath,"$(pkg-config --variable=libdir hwvideo)"
"$scratch/host_pc"

mkdir -p "$scratch/cmake_host"
cat > "$scratch/cmake_host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(host CXX)
find_package(hwvideo REQUIRED)
add_executable(host_cmake "$source_dir/host_link_check.cpp")
target_link_libraries(host_cmake PRIVATE hwvideo::hwvideo)
set_target_properties(host_cmake PROPERTIES BUILD_RPATH "$(pkg-config --variable=libdir hwvideo)")
CMAKE
cmake -S "$scratch/cmake_host" -B "$scratch/cmake_host/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/cmake_host/build" >/dev/null
"$scratch/cmake_host/build/host_cmake"
