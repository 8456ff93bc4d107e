#!/bin/sh
# wine-server.sh start|stop <wineprefix>
#
# start: creates the prefix if needed, starts a persistent wineserver for it
#        and warms it up (first run of a new prefix takes ~10 s), with all
#        output to /dev/null so no Wine process holds a caller's pipe.
# stop:  kills that server and every Wine process of the prefix.
set -u
WINE_BIN=/usr/lib/wine
[ $# -eq 2 ] || { echo "usage: $0 start|stop <wineprefix>" >&2; exit 2; }
WINEPREFIX=$2
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
case $1 in
  start)
    mkdir -p "$WINEPREFIX" || exit 1
    # Status 2: a server already runs for this prefix; keep it.
    "$WINE_BIN/wineserver" -p </dev/null >/dev/null 2>&1
    "$WINE_BIN/wine64" cmd /c exit </dev/null >/dev/null 2>&1 || {
      echo "wine-server.sh: Wine does not start in $WINEPREFIX" >&2
      exit 1
    }
    ;;
  stop)
    [ -d "$WINEPREFIX" ] || exit 0
    "$WINE_BIN/wineserver" -k </dev/null >/dev/null 2>&1
    exit 0
    ;;
  *) echo "usage: $0 start|stop <wineprefix>" >&2; exit 2 ;;
esac
