#!/usr/bin/env bash
# Times `quorvel-flash info` on the ~1 MiB dsPIC33 firmware file against
# `objcopy -I ihex -O binary` on its plain HEX text, for two builds of
# quorvel-flash (before and after a change), taken alternately in one run so
# that a machine busy with other work slows all three alike.
#
#   bench/info_vs_objcopy.sh BEFORE_FLASH AFTER_FLASH [ROUNDS] [BENCH_PARSE]
#
# BENCH_PARSE (default build/default/bench/bench_parse) writes the file.
# Prints the median wall time of each and the ratio of each build's median
# to objcopy's; "after <= before + 0.05" compares those ratios.
set -euo pipefail
before=$1
after=$2
rounds=${3:-21}
bench_parse=${4:-build/default/bench/bench_parse}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench_parse" --write "$work/fw.bin" --plain "$work/fw.hex" >/dev/null
echo "file: $(wc -c <"$work/fw.hex") bytes of HEX text, $rounds rounds"

now() { date +%s%N; }
declare -a t_before t_after t_objcopy
for ((i = 0; i < rounds; ++i)); do
  s=$(now); "$before" info "$work/fw.bin" >/dev/null 2>&1 || true; e=$(now)
  t_before+=($(((e - s) / 1000)))
  s=$(now); "$after" info "$work/fw.bin" >/dev/null 2>&1 || true; e=$(now)
  t_after+=($(((e - s) / 1000)))
  s=$(now); objcopy -I ihex -O binary "$work/fw.hex" "$work/out.bin"; e=$(now)
  t_objcopy+=($(((e - s) / 1000)))
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mb=$(median "${t_before[@]}")
ma=$(median "${t_after[@]}")
mo=$(median "${t_objcopy[@]}")
awk -v b="$mb" -v a="$ma" -v o="$mo" 'BEGIN {
  printf "objcopy: %.1f ms\n", o / 1000
  printf "info before: %.1f ms (%.2f x objcopy)\n", b / 1000, b / o
  printf "info after:  %.1f ms (%.2f x objcopy)\n", a / 1000, a / o
  printf "after - before: %+.2f x objcopy (%s)\n", (a - b) / o,
         (a / o <= b / o + 0.05) ? "within 0.05" : "more than 0.05"
}'
