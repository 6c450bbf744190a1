#!/usr/bin/env bash
# Runs the shell blocks of the READMEs as written, against the built tree:
# every block fenced ```sh in README.md and tools/vtarget/README.md, each in
# a fresh working folder that holds the tree's examples/, with the build's
# program folders first on the PATH. A block passes when every command in it
# succeeds (bash -e) and it leaves no process running ten seconds after it ends. The blocks that need
# what a test cannot have are listed below by their first line (without
# its comment); a listed line that no block starts with any more fails the
# test, so the list cannot go stale either. "/tmp/" in a block is a folder of this run's own,
# so that runs side by side do not share a link.
#   readme_blocks.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2

# First line of a block -> why it is not run.
declare -A skip=(
  ["scripts/demo"]="builds the tree (and installs packages as root when some are missing)"
  ["scripts/setup"]="builds the tree"
  ["scripts/package-deb"]="builds the tree and installs the package as root (tests/scripts/package_deb.sh checks the package)"
  ["scripts/test windows"]="builds the Windows tree and runs it under wine"
  ["cmake --build --preset default --target vtarget_options_test"]="builds the tree"
  ["cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF"]="builds and installs as root"
  ["sudo cmake --build build/release --target uninstall"]="needs root"
  ["cmake --preset default -DQV_BOOTLOADER_IMAGES=/path/to/bootloaders"]="needs the equipment's real bootloader images"
  ["build/default/bench/bench_parse --write /tmp/fw.bin --plain /tmp/fw.hex"]="measures, for minutes on a loaded machine: run by hand"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$build/src/cli:$build/tools/vtarget:$build/src/ui:$PATH"
export QUORVEL_README_RUN="$$-$RANDOM"  # marks every process a block starts

# Processes still running that carry this run's mark.
marked() {
  local p
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = "$$" ] && continue
    if tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "QUORVEL_README_RUN=$QUORVEL_README_RUN"; then
      echo "${p#/proc/}"
    fi
  done
}

fail=0
ran=0
declare -A seen=()
for readme in README.md tools/vtarget/README.md; do
  n=0
  # Split the README into its ```sh blocks, one file each.
  rm -rf "$work/blocks" && mkdir -p "$work/blocks"
  awk -v dir="$work/blocks" '
    /^```sh[ \t]*$/ { n++; inside = 1; next }
    /^```/ && inside { inside = 0; next }
    inside { print > (dir "/" sprintf("%03d", n)) }
  ' "$src/$readme"
  for block in "$work/blocks"/*; do
    [ -e "$block" ] || continue
    n=$((n + 1))
    # The first line without its comment names the block.
    first=$(head -n 1 "$block" | sed 's/[[:space:]]*#.*$//; s/[[:space:]]*$//')
    seen["$first"]=1
    if [ -n "${skip[$first]+x}" ]; then
      echo "-- $readme block $n: not run (${skip[$first]}): $first"
      continue
    fi
    dir="$work/run-$n"
    mkdir -p "$dir/tmp"
    ln -s "$src/examples" "$dir/examples"
    sed "s#/tmp/#$dir/tmp/#g" "$block" >"$dir/block.sh"
    ran=$((ran + 1))
    status=0
    (cd "$dir" && timeout 300 bash -e block.sh </dev/null >"$dir/out" 2>&1) || status=$?
    # A block that ends with `kill` has only sent the signal: give what it
    # stopped a few seconds to finish (a loaded machine schedules it late),
    # then whatever still runs was left behind.
    left=$(marked)
    deadline=$((SECONDS + 10))
    while [ -n "$left" ] && [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.2
      left=$(marked)
    done
    if [ -n "$left" ]; then
      echo "FAIL: $readme block $n leaves processes behind ($(echo $left)): $first"
      kill -KILL $left 2>/dev/null  # it outlived its TERM: do not let it reach the next block
      fail=1
    fi
    if [ "$status" -ne 0 ]; then
      echo "FAIL: $readme block $n exits $status: $first"
      sed 's/^/   | /' "$dir/out"
      fail=1
    else
      echo "ok $readme block $n: $first"
    fi
  done
done
for first in "${!skip[@]}"; do
  if [ -z "${seen[$first]+x}" ]; then
    echo "FAIL: the list of blocks not run names one that no README has: $first"
    fail=1
  fi
done
[ "$ran" -gt 0 ] || { echo "FAIL: no block was run"; fail=1; }
exit $fail
