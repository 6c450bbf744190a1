#!/usr/bin/env bash
# The Windows dialog's icon (cmake/WindowsIcon.cmake) holds exactly nine
# images, 48, 32 and 16 pixels square, each in 16 colours (4 bits a pixel,
# a palette of 16), 256 colours (8 bits, a palette of 256) and true colour
# (32 bits, no palette), as icotool lists them; and every image, read back,
# has transparent and opaque pixels (its mask is there and not empty).
#   windows_icon.sh ICO
set -euo pipefail
ico=$1
if [ ! -f "$ico" ]; then
  echo "FAIL: no icon at $ico (build the Windows tree first)"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

listing=$(icotool --list "$ico")
echo "$listing"
# One "WIDTHxHEIGHT DEPTH PALETTE" line an image, sorted.
got=$(echo "$listing" | sed -n \
  's/.*--width=\([0-9]*\) --height=\([0-9]*\) --bit-depth=\([0-9]*\) --palette-size=\([0-9]*\).*/\1x\2 \3 \4/p' |
  sort)
want=$(for size in 48 32 16; do
         echo "${size}x$size 4 16"
         echo "${size}x$size 8 256"
         echo "${size}x$size 32 0"
       done | sort)
fail=0
if [ "$got" != "$want" ]; then
  echo "FAIL: the icon's images (size, bits a pixel, palette) differ from the nine wanted:"
  diff <(echo "$want") <(echo "$got") | sed -n 's/^< /  missing: /p; s/^> \(..*\)/  not wanted: \1/p' || true
  fail=1
fi

icotool --extract --output="$work" "$ico"
shopt -s nullglob
for png in "$work"/*.png; do
  # The least and the greatest alpha of the image read back: 0 and 1 when
  # the mask has both transparent and opaque pixels.
  range=$(convert "$png" -format '%[fx:minima.a] %[fx:maxima.a]' info:)
  if [ "$range" != "0 1" ]; then
    echo "FAIL: $(basename "$png"): alpha from ${range/ / to }, wanted transparent and opaque pixels"
    fail=1
  fi
done
if [ "$fail" = 0 ]; then
  echo "the icon's nine images are there, each with its mask"
fi
exit $fail
