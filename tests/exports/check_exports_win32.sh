#!/usr/bin/env bash
# The DLL exports exactly the C functions, undecorated, and the members of the
# two interface classes under the compiler's decoration (with their virtual
# tables and type information), nothing else; and it imports only system
# libraries. Usage: check_exports_win32.sh <objdump> <libhwvideo.dll>
set -euo pipefail
objdump="$1"
lib="$2"
expected="$(dirname "$0")/expected_exports_win32.txt"
dump="$("$objdump" -p "$lib")"
# The names follow the "[Ordinal/Name Pointer] Table" heading, one per line.
actual="$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort -u)"
if ! diff -u <(sort -u "$expected") <(printf '%s\n' "$actual"); then
    echo "exports of $lib differ from $expected"
    exit 1
fi
imports="$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
allowed="kernel32.dll msvcrt.dll ole32.dll user32.dll version.dll winmm.dll"
for dll in $imports; do
    case " $allowed " in
    *" $dll "*) ;;
    *) echo "$lib imports $dll, which is not a system library"; exit 1;;
    esac
done
echo "exports match: $(printf '%s\n' "$actual" | wc -l) symbols; imports: $(echo $imports)"
