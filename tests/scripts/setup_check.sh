#!/usr/bin/env bash
# The set-up's package check as an ordinary user: with every package of its
# list installed, `scripts/setup --check` passes without any rights (as root,
# CI's case, it runs as nobody through setpriv), and a package that is not
# installed is named and fails the check.
#   setup_check.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy nobody may read and run, wherever the clone is and whoever owns it.
chmod 755 "$work"
install -m 755 "$src/scripts/setup" "$work/setup"
sed 's/^  xvfb xauth scrot$/  xvfb xauth scrot qv-no-such-package/' "$src/scripts/setup" >"$work/setup-extra"
chmod 755 "$work/setup-extra"
grep -q qv-no-such-package "$work/setup-extra" || { echo "the package list's last line moved: update this test"; exit 1; }

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
run() {  # run SCRIPT: its exit status and its output, no terminal, no sudo prompt
  (cd "$work" && timeout 60 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
     "${as_user[@]}" "$@" </dev/null 2>&1)
}

fail=0
status=0; out=$(run "$work/setup" --check) || status=$?
echo "setup --check as uid $(run id -u): exit $status: $out"
if [ "$status" -ne 0 ] || [ "$out" != "setup: all dependencies are installed" ]; then
  echo "FAIL: the check wants packages that are installed, or rights it does not need"
  fail=1
fi
status=0; out=$(run "$work/setup-extra" --check) || status=$?
echo "with a package that is not installed: exit $status: $out"
if [ "$status" -ne 1 ] || [ "$out" != "setup: missing packages: qv-no-such-package" ]; then
  echo "FAIL: a missing package is not named, or fails nothing"
  fail=1
fi
exit $fail
