#!/bin/sh
# The wine prefix the Windows programs of the tests run in.
#   prefix.sh start PREFIX   make the prefix when it is missing, then start
#                            the wine server and its services
#   prefix.sh stop PREFIX    end the wine server and everything it runs
# Headless and quiet: the prefix is made without the Mono and Gecko
# installers (Debian ships neither, and a first start that looks for them
# can wait on a dialog nobody sees). The server and its services are
# started apart from any test: the services keep the standard streams of
# the first wine program of a session, so a test that reads a wine
# program's output until its end would wait for as long as they run; and
# the server writes its table of objects, when it ends, to the standard
# error of whoever started it.
set -eu
[ $# -eq 2 ] || { echo "usage: prefix.sh start|stop PREFIX" >&2; exit 2; }
export WINEPREFIX="$2" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$1" in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      wineboot -u </dev/null >/dev/null 2>&1
      wineserver -w </dev/null >/dev/null 2>&1  # the first start's server ends
    fi
    # Kept running until `stop` (a second `start` finds it and leaves it).
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    ;;
  *) echo "usage: prefix.sh start|stop PREFIX" >&2; exit 2 ;;
esac
