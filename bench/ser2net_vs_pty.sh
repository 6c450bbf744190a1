#!/usr/bin/env bash
# A full dsPIC33FJ256GP710 download at 115200 with baud emulation, through
# ser2net on the loopback address (a network port) against the same on the
# virtual target's pseudo-terminal, run in turn (pty, ser2net, pty, ...) so
# that both see the same load; prints each pair and the median of the
# ratios (ser2net / pty). Run by hand, from the top of a built tree; never
# by the tests.
#   bench/ser2net_vs_pty.sh [PAIRS]     (default 3)
set -euo pipefail
pairs=${1:-3}
bench=build/default/bench/bench_download
[ -x "$bench" ] || { echo "ser2net_vs_pty: build bench_download first" >&2; exit 1; }
wall() { "$bench" "$@" | sed -n 's/^run 1: exit 0, wall \([0-9]*\) ms.*/\1/p'; }
ratios=()
for i in $(seq "$pairs"); do
  local_ms=$(wall)
  net_ms=$(wall --ser2net 1)
  [ -n "$local_ms" ] && [ -n "$net_ms" ] || { echo "ser2net_vs_pty: a download failed" >&2; exit 1; }
  ratio=$(awk -v a="$net_ms" -v b="$local_ms" 'BEGIN { printf "%.4f", a / b }')
  ratios+=("$ratio")
  echo "pair $i: pty $local_ms ms, ser2net $net_ms ms, ratio $ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "median ratio (ser2net / pty) over $pairs pairs: $median"
