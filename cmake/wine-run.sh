#!/usr/bin/env bash
# Runs one Windows program under Wine, in the prefix that scripts/windows.sh
# prepared (HWVIDEO_WINEPREFIX, else WINEPREFIX). The debugger is disabled so
# that a crash fails the test instead of exiting 0.
set -eu
export WINEPREFIX="${HWVIDEO_WINEPREFIX:-${WINEPREFIX:?set HWVIDEO_WINEPREFIX to the prefix scripts/windows.sh made}}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine64
exec "$wine" "$@"
