#!/usr/bin/env bash
# Builds the library and the example host, then encodes a moving test pattern
# (300 frames of 1280x720 at 30 fps) through HwCreateVideoEncoder(1), (3) and
# (2) against the stand-in NVIDIA driver and Media SDK runtime in their
# real-codec mode, decodes it back with libavcodec and through
# HwCreateVideoDecoder(1) and (2), and checks the H.264 stream with ffprobe.
#   scripts/demo.sh [output.h264]     (default: build/demo/nvenc_demo.h264)
# Watch the result with: ffplay build/demo/nvenc_demo.h264
# HWVIDEO_JOBS=N limits the build to N parallel jobs (default: every core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. scripts/setup.sh
hwvideo_install_packages

dir="build/demo"
out="${1:-$dir/nvenc_demo.h264}"
mkdir -p "$dir"
echo "=== configure and build ($dir) ==="
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "${HWVIDEO_JOBS:-$(hwvideo_jobs)}" --target nvenc_demo

echo "=== encode, decode and compare ==="
# The stand-in device libraries (NVENC, CUDA, the Media SDK runtime) take the
# place of the drivers; nothing points the dispatcher at a vendor runtime.
INTEL_MEDIA_RUNTIME= LD_LIBRARY_PATH="$root/$dir/simlib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$dir/examples/nvenc_demo/nvenc_demo" "$out" 300

echo "=== ffprobe $out ==="
ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,profile,width,height,pix_fmt,nb_read_frames \
    -of default=noprint_wrappers=1 "$out"
echo "Play it with: ffplay $out"
