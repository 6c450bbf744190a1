#!/usr/bin/env bash
# The desktop program on Windows as a person uses it: quorvel-fwupdate.exe
# under wine, on the prefix's virtual display, with the virtual target on a
# pseudo-terminal as COM4. The file's path is typed into the path field and
# Program clicked with the real mouse and keys (xdotool); the job runs to
# its end; Exit is clicked. The unit must then hold byte for byte what the
# Linux command line writes from the same file into a unit of its own, and
# the log beside the program must tell the download.
#   windows_dialog_download.sh FWUPDATE_EXE PREFIX VTARGET FLASH FIRMWARE
# VTARGET and FLASH are the Linux build's quorvel-vtarget and quorvel-flash.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 FWUPDATE_EXE PREFIX VTARGET FLASH FIRMWARE" >&2; exit 2; }
exe=$1 prefix=$2 vtarget=$3 flash=$4 firmware=$5
for f in "$exe" "$vtarget" "$flash" "$firmware"; do
  if [ ! -e "$f" ]; then
    echo "FAIL: $f is missing (the Linux programs come from the default preset's build: cmake --build --preset default)" >&2
    exit 1
  fi
done
display_file=$prefix/.display
[ -s "$display_file" ] || { echo "FAIL: no display for $prefix (tests/wine/prefix.sh start)" >&2; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$display_file")"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The program carries test bootloader images: the virtual target is the one
# unit they may be written into.
export QUORVEL_TEST_BOOTLOADERS=1

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/app/ProcssLog.log "$work"/vt*.err; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

# A unit: product 13500 with application 2.4 and a current bootloader.
start_target() {  # NAME: the target's dump is $work/NAME.hex; sets pty, target
  "$vtarget" --baud-emulation --device dsPIC33FJ256GP710 --product 13500 \
    --app-version 2400 --boot-version 2500 --exit-after-restarts 1 \
    --dump "$work/$1.hex" >"$work/$1.out" 2>"$work/$1.err" &
  target=$!
  pids+=("$target")
  for _ in $(seq 100); do
    [ -s "$work/$1.out" ] && break
    sleep 0.05
  done
  pty=$(head -n 1 "$work/$1.out")
}

# The reference: the Linux command line writes the file into a unit.
start_target vt-linux
[ -n "$pty" ] || fail "the virtual target did not start"
"$flash" program "$firmware" --port "$pty" --yes --log "$work/linux.log" >/dev/null 2>&1 ||
  fail "the Linux command line's download failed"
wait "$target" || fail "the reference target did not end after its restart"

# The dialog, from a folder of its own: its log is written beside it.
mkdir "$work/app"
cp "$exe" "$work/app/quorvel-fwupdate.exe"
start_target vt-win
[ -n "$pty" ] || fail "the virtual target did not start"
export QUORVEL_COM4="\\\\?\\unix$pty"
started=$(date +%s%N)
(cd "$work/app" && exec wine quorvel-fwupdate.exe) >"$work/app.out" 2>&1 &
app=$!
pids+=("$app")
title="Firmware Update Utility Ver2.1"
window=""
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "the dialog was not shown within 30 s"
shown=$(date +%s%N)
echo "dialog shown $(( (shown - started) / 1000000 )) ms after the start"

# The client area is the X window (no window manager draws a frame here);
# a dialog unit is 1/4 of the font's average character wide and 1/8 of its
# height high: the controls' middles from the template.
read -r width height < <(xdotool getwindowgeometry --shell "$window" |
                         awk -F= '/^WIDTH/{w=$2} /^HEIGHT/{h=$2} END{print w, h}')
click() {  # X Y in dialog units
  xdotool mousemove --window "$window" $(( $1 * width / 387 )) $(( $2 * height / 201 )) \
    sleep 0.2 click 1
}
winpath="Z:$(printf '%s' "$(readlink -f "$firmware")" | tr / '\\')"
click 165 14            # the path field
sleep 0.3
xdotool type --delay 5 "$winpath"
clicked=$(date +%s%N)
click 355 42            # Program
log=$work/app/ProcssLog.log
for _ in $(seq 1200); do
  if [ -f "$log" ] && grep -q "Successfully Done\|\[Error\]" "$log"; then break; fi
  sleep 0.1
done
grep -q "Successfully Done" "$log" 2>/dev/null || fail "the download did not succeed within 120 s"
done_at=$(date +%s%N)
echo "download done $(( (done_at - clicked) / 1000000 )) ms after the click on Program"
grep -qF "Download File : $winpath" "$log" || fail "the log does not name the typed file"
grep -qF "Download Info. Port : 4, BaudRate : 115200, SignalType : 0" "$log" ||
  fail "the log does not hold the download's settings"

click 355 71            # Exit
for _ in $(seq 100); do
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$app" 2>/dev/null && fail "the program did not end after Exit"
wait "$target" || fail "the target did not end after its restart"
cmp -s "$work/vt-linux.hex" "$work/vt-win.hex" ||
  fail "the unit does not hold what the Linux command line writes"
echo "PASS: typed, clicked, written as on Linux"
