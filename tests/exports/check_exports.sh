#!/usr/bin/env bash
# The shared library exports exactly the C functions and the members of the two
# interface classes, nothing else of ours.
set -euo pipefail
lib="$1"
expected="$(dirname "$0")/expected_exports.txt"
actual="$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt | sort -u)"
if ! diff -u <(sort -u "$expected") <(printf '%s\n' "$actual"); then
    echo "exports of $lib differ from $expected"
    exit 1
fi
echo "exports match: $(printf '%s\n' "$actual" | wc -l) symbols"
