#!/usr/bin/env bash
# The two desktop programs side by side: quorvel-fwupdate.exe under wine and
# the Linux (Qt) quorvel-fwupdate, each started, its path field typed into
# and Program clicked (xdotool) for the same download, examples/sample-pic.bin
# at 115200 with baud emulation into a virtual target, run in turn (Windows,
# Linux, ...). Prints, a run each, the start to the dialog shown and the
# click on Program to "Successfully Done" in its log, then the medians. Run
# by hand, from the top of a tree with the default and windows presets
# built; never by the tests. It starts its own virtual display and wine
# prefix (tests/wine/prefix.sh) in a folder of its own.
#   bench/dialog_download_vs.sh [RUNS]     (default 3)
set -euo pipefail
runs=${1:-3}
root=$(pwd)
exe=$root/build/windows/src/ui_win/quorvel-fwupdate.exe
qt=$root/build/default/src/ui/quorvel-fwupdate
vtarget=$root/build/default/tools/vtarget/quorvel-vtarget
firmware=$root/examples/sample-pic.bin
for f in "$exe" "$qt" "$vtarget"; do
  [ -x "$f" ] || { echo "dialog_download_vs: $f is missing: build the default and windows presets" >&2; exit 1; }
done
work=$(mktemp -d)
prefix=$work/wineprefix
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  tests/wine/prefix.sh stop "$prefix" || true
  rm -rf "$work"
}
trap cleanup EXIT
tests/wine/prefix.sh start "$prefix"
export DISPLAY=":$(cat "$prefix/.display")"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export QUORVEL_TEST_BOOTLOADERS=1
title="Firmware Update Utility Ver2.1"
now() { date +%s%N; }

one_run() {  # windows|linux: prints "SHOWN_MS DONE_MS"
  local kind=$1 dir=$work/run-$RANDOM
  mkdir -p "$dir/app"
  "$vtarget" --baud-emulation --device dsPIC33FJ256GP710 --product 13500 \
    --app-version 2400 --boot-version 2500 --exit-after-restarts 1 \
    >"$dir/vt.out" 2>"$dir/vt.err" &
  local vt=$!
  pids+=("$vt")
  for _ in $(seq 100); do [ -s "$dir/vt.out" ] && break; sleep 0.05; done
  local pty path
  pty=$(head -n 1 "$dir/vt.out")
  local started app
  started=$(now)
  if [ "$kind" = windows ]; then
    cp "$exe" "$dir/app/"
    (cd "$dir/app" && QUORVEL_COM4="\\\\?\\unix$pty" exec wine quorvel-fwupdate.exe) >/dev/null 2>&1 &
    path="Z:$(printf '%s' "$firmware" | tr / '\\')"
  else
    cp "$qt" "$dir/app/"
    QUORVEL_COM4=$pty "$dir/app/quorvel-fwupdate" >/dev/null 2>&1 &
    path=$firmware
  fi
  app=$!
  pids+=("$app")
  local window=""
  for _ in $(seq 600); do
    window=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.02
  done
  [ -n "$window" ] || { echo "dialog_download_vs: no $kind dialog" >&2; exit 1; }
  local shown
  shown=$(now)
  local width height
  read -r width height < <(xdotool getwindowgeometry --shell "$window" |
                           awk -F= '/^WIDTH/{w=$2} /^HEIGHT/{h=$2} END{print w, h}')
  click() { xdotool mousemove --window "$window" $(( $1 * width / 387 )) $(( $2 * height / 201 )) sleep 0.2 click 1; }
  click 165 14
  sleep 0.3
  xdotool type --delay 5 "$path"
  local clicked
  clicked=$(now)
  click 355 42
  local log=$dir/app/ProcssLog.log
  for _ in $(seq 6000); do
    [ -f "$log" ] && grep -q "Successfully Done\|\[Error\]" "$log" && break
    sleep 0.02
  done
  grep -q "Successfully Done" "$log" || { echo "dialog_download_vs: the $kind download failed" >&2; exit 1; }
  local done_at
  done_at=$(now)
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  wait "$vt" 2>/dev/null || true
  echo "$(( (shown - started) / 1000000 )) $(( (done_at - clicked) / 1000000 ))"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: >"$work/windows" && : >"$work/linux"
for i in $(seq "$runs"); do
  for kind in windows linux; do
    read -r shown done_ms < <(one_run "$kind")
    echo "run $i $kind: dialog shown $shown ms after the start, download done $done_ms ms after the click"
    echo "$shown $done_ms" >>"$work/$kind"
  done
done
for kind in windows linux; do
  echo "median $kind: shown $(cut -d' ' -f1 "$work/$kind" | median) ms, download $(cut -d' ' -f2 "$work/$kind" | median) ms"
done
