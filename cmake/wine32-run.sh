#!/bin/sh
# wine32-run.sh <wineprefix> <program.exe> [args...]
#
# ctest's emulator for the i686 build (test.sh win32-run): runs one 32-bit
# Windows program under 32-bit Wine, which itself runs under qemu-i386
# (this kernel refuses 32-bit ELF), in a WoW64 prefix whose services run
# under the native 64-bit Wine. Like wine-run.sh: a lingering server,
# output through a file. Each program gets NORDAIO_WINE32_TIMEOUT seconds
# (default 120); one that hangs is killed and fails.
#
# W32ROOT: the tree that wine32-setup.sh made (<dir>/root).
set -eu
prefix=$1
shift
W32ROOT=${W32ROOT:?set W32ROOT to the 32-bit Wine tree of cmake/wine32-setup.sh (DIR/root)}
WINEPREFIX=$prefix
WINEDEBUG=${WINEDEBUG:--all}
WINELOADERNOEXEC=1
export WINEPREFIX WINEDEBUG WINELOADERNOEXEC
mkdir -p "$WINEPREFIX"
(
  flock 9
  if /usr/lib/wine/wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
    "$W32ROOT/usr/lib/wine/wine64" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX/.wine32-start.lock"

out=$(mktemp "$WINEPREFIX/.out.XXXXXX")
trap 'rm -f "$out"' EXIT
status=0
timeout -k 10 "${NORDAIO_WINE32_TIMEOUT:-120}" "$W32ROOT/usr/lib/wine/wine" "$@" \
  </dev/null >"$out" 2>&1 || status=$?
cat "$out"
[ "$status" -eq 124 ] && echo "wine32-run.sh: killed after ${NORDAIO_WINE32_TIMEOUT:-120} s"
exit "$status"
