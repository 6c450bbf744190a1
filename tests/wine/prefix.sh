#!/bin/sh
# The wine prefix the Windows programs of the tests run in.
#   prefix.sh start PREFIX   make the prefix when it is missing, start a
#                            virtual display for it (Xvfb), then start
#                            the wine server and its services on it
#   prefix.sh stop PREFIX    end the wine server and everything it runs,
#                            and the display
# Wine draws windows only on a display, and the server's desktop takes the
# display of whoever starts it: the display is started first, and its
# number kept in PREFIX/.display for the programs that show windows
# (on_display.sh).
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
xvfb_pid="$WINEPREFIX/.xvfb.pid"
display_file="$WINEPREFIX/.display"

start_display() {
  if [ -f "$xvfb_pid" ] && kill -0 "$(cat "$xvfb_pid")" 2>/dev/null; then
    return
  fi
  rm -f "$display_file"
  # -displayfd: Xvfb picks a free display and writes its number once it
  # accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
    3>"$display_file" </dev/null >/dev/null 2>&1 &
  echo $! >"$xvfb_pid"
  i=0
  while [ ! -s "$display_file" ]; do
    i=$((i + 1))
    if [ $i -gt 100 ] || ! kill -0 "$(cat "$xvfb_pid")" 2>/dev/null; then
      echo "prefix.sh: Xvfb did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
}

case "$1" in
  start)
    mkdir -p "$WINEPREFIX"
    start_display
    DISPLAY=":$(tr -d '\n' <"$display_file")"
    export DISPLAY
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
    if [ -f "$xvfb_pid" ]; then
      kill "$(cat "$xvfb_pid")" 2>/dev/null || true
      rm -f "$xvfb_pid" "$display_file"
    fi
    ;;
  *) echo "usage: prefix.sh start|stop PREFIX" >&2; exit 2 ;;
esac
