#!/usr/bin/env bash
# Runs one Windows program under Wine: wine-run.sh <prefix> <program> [args...].
# The prefix is the one scripts/windows.sh prepared. The debugger is disabled
# so that a crash fails the test instead of exiting 0.
set -eu
export WINEPREFIX="$1"
shift
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine64
exec "$wine" "$@"
