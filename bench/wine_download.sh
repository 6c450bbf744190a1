#!/usr/bin/env bash
# The same downloads timed with the Linux build and with quorvel-flash.exe
# under wine, side by side: each scenario against a fresh virtual target on
# a pseudo-terminal, run RUNS times a build, the median wall time printed.
#   bench/wine_download.sh [RUNS]      (default 3; needs build/default and
#                                       build/windows built)
# The wine server is started first and ended last (tests/wine/prefix.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
root=$(pwd)
vtarget=$root/build/default/tools/vtarget/quorvel-vtarget
linux=$root/build/default/src/cli/quorvel-flash
exe=$root/build/windows/src/cli/quorvel-flash.exe
export WINEPREFIX=$root/build/windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export QUORVEL_TEST_BOOTLOADERS=1 LC_ALL=C.UTF-8
tests/wine/prefix.sh start "$WINEPREFIX"
work=$(mktemp -d)
trap 'tests/wine/prefix.sh stop "$WINEPREFIX"; rm -rf "$work"' EXIT

# name | firmware | the virtual target's options
scenarios=(
  "PIC application|examples/sample-pic.bin|--reset-delay 300 --exit-after-restarts 1"
  "PIC, bootloader first|examples/sample-pic.bin|--reset-delay 300 --boot-version 2000 --exit-after-restarts 2"
  "PIC, wire time emulated|examples/sample-pic.bin|--reset-delay 300 --baud-emulation --exit-after-restarts 1"
  "S3F8 application|examples/sample-sam.bin|--reset-delay 300 --device S3F828B --exit-after-restarts 1"
)

# One download; prints its wall time in ms, or fails.
one() {  # one BUILD FIRMWARE TARGET_OPTIONS...
  local build=$1 firmware=$2
  shift 2
  "$vtarget" "$@" >"$work/vt.out" 2>"$work/vt.err" &
  local vt=$!
  local pty=""
  for _ in $(seq 100); do
    pty=$(head -n 1 "$work/vt.out" 2>/dev/null || true)
    [ -n "$pty" ] && break
    sleep 0.05
  done
  local port=$pty cmd=("$linux")
  if [ "$build" = windows ]; then
    port="\\\\?\\unix${pty//\//\\}"
    cmd=(wine "$exe")
  fi
  local t0 t1
  t0=$(date +%s%N)
  "${cmd[@]}" program "$firmware" --port "$port" --yes --log "$work/log" \
    </dev/null >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; kill $vt 2>/dev/null; return 1; }
  t1=$(date +%s%N)
  wait $vt || true
  echo $(((t1 - t0) / 1000000))
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-26s %12s %12s\n' scenario "linux ms" "wine ms"
for s in "${scenarios[@]}"; do
  IFS='|' read -r name firmware options <<<"$s"
  # shellcheck disable=SC2086
  l=$(for _ in $(seq "$runs"); do one linux "$firmware" $options; done | median)
  # shellcheck disable=SC2086
  w=$(for _ in $(seq "$runs"); do one windows "$firmware" $options; done | median)
  printf '%-26s %12s %12s\n' "$name" "$l" "$w"
done
