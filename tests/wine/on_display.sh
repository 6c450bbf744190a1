#!/bin/sh
# Runs a program on the virtual display of a wine prefix (prefix.sh start
# made it), for the Windows programs that show windows.
#   on_display.sh PREFIX PROGRAM [ARGUMENT...]
set -eu
[ $# -ge 2 ] || { echo "usage: on_display.sh PREFIX PROGRAM [ARGUMENT...]" >&2; exit 2; }
display_file="$1/.display"
shift
if [ ! -s "$display_file" ]; then
  echo "on_display.sh: no display for the prefix ($display_file): run prefix.sh start first" >&2
  exit 1
fi
DISPLAY=":$(tr -d '\n' <"$display_file")"
export DISPLAY
exec "$@"
