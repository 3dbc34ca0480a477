#!/bin/sh
# The Wine session of the Windows build's tests, as ctest's fixture "wine" (CMakeLists.txt here):
#   wine-session.sh start WINE64  makes Wine's prefix $WINEPREFIX when it is missing (once; 20-60
#                                 s), then starts one persistent wineserver and the session's
#                                 service processes, so that each test program starts in a
#                                 fraction of a second. Their output goes to /dev/null: left on
#                                 ctest's pipes, those long-lived processes would keep ctest
#                                 waiting for the end of a test's output.
#   wine-session.sh stop WINE64   ends the wineserver and every process of the session.
set -eu
wine64=$2
wineserver=$(dirname "$wine64")/wineserver
case $1 in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "making Wine's prefix $WINEPREFIX"
      "$wine64" wineboot -i </dev/null >/dev/null 2>&1
      "$wineserver" -w  # the registry is written when the server ends
    fi
    "$wineserver" -p </dev/null >/dev/null 2>&1 || true  # one may be running already
    "$wine64" wineboot </dev/null >/dev/null 2>&1
    ;;
  stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
