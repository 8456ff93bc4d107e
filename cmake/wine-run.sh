#!/bin/sh
# wine-run.sh <wineprefix> <program.exe> [args...]
#
# ctest's emulator for the win64 build: runs one Windows program under
# 64-bit Wine in the build's own prefix (always that one, whatever
# WINEPREFIX says) and returns the program's status. WINEDEBUG defaults
# to -all; set it to debug a test (WINEDEBUG=+loaddll ctest ...).
#
# Wine without a persistent server costs seconds per run, so the first run
# starts a server that lingers 60 s after the last program and warms it up.
# (test.sh starts its own server with cmake/wine-server.sh beforehand.)
#
# Wine's background services can be (re)started by any program and then
# inherit its output; had they ctest's pipe, ctest would wait for them to
# exit. So the program writes to a file, which is copied out afterwards.
set -eu
prefix=$1
shift
WINEPREFIX=$prefix
WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX WINEDEBUG
WINE_BIN=/usr/lib/wine
mkdir -p "$WINEPREFIX"

# Serialise the start-up of parallel tests; harmless when a server runs
# (wineserver -p then exits with status 2 and changes nothing). The lock
# descriptor must not leak into the server and its services, which would
# hold the lock for their whole life.
(
  flock 9
  if "$WINE_BIN/wineserver" -p60 </dev/null >/dev/null 2>&1 9>&-; then
    "$WINE_BIN/wine64" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX/.nordaio-start.lock"

out=$(mktemp "$WINEPREFIX/.out.XXXXXX")
trap 'rm -f "$out"' EXIT
status=0
"$WINE_BIN/wine64" "$@" </dev/null >"$out" 2>&1 || status=$?
cat "$out"
exit "$status"
