#!/bin/sh
# Runs a Windows program under wine with a console of its own: wine makes
# one for a program started on a terminal, so the program starts on a
# pseudo-terminal (script), its standard output and error going to a file
# that is then shown as they were written. The program's exit status is
# this script's.
#   on_console.sh WINE PROGRAM [ARGUMENT...]
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
command=""
for a in "$@"; do
  command="$command '$(printf '%s' "$a" | sed "s/'/'\\\\''/g")'"
done
script -qec "$command >'$out' 2>&1" /dev/null >/dev/null </dev/null
status=$?
cat "$out"
exit $status
