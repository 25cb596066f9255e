#!/usr/bin/env bash
# Nothing of the library runs when it is loaded: no static constructor, and
# the initialisation array holds only the toolchain's own single entry.
set -euo pipefail
lib="$1"
if nm "$lib" | grep -q '_GLOBAL__sub_I'; then
    echo "static constructors in $lib:"
    nm -C "$lib" | grep '_GLOBAL__sub_I'
    exit 1
fi
size_hex="$(readelf -S -W "$lib" | awk '$2 == ".init_array" {print $6}')"
size=$((16#${size_hex:-0}))
if [ "$size" -gt 8 ]; then
    echo ".init_array of $lib has $((size / 8)) entries"
    exit 1
fi
echo "no load-time work in $lib"
