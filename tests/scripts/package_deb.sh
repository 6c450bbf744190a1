#!/usr/bin/env bash
# The Debian package, as a user gets it: made by CPack from this build tree
# (no second build: the release build of scripts/package-deb makes the same
# package from the same install rules), unpacked with dpkg -x into a
# throw-away folder, its files and control fields checked, its programs run
# from there (--version, a download into the virtual target), and the whole
# checked by lintian: no error. Last, a configure of the tree with real
# bootloader images gives a package version without "~test" and no warning.
#   package_deb.sh SOURCE_DIR BUILD_DIR RELEASE REAL_IMAGES(0|1)
set -uo pipefail
src=$1
build=$2
release=$3
real=$4

work=$(mktemp -d)
vt=""
trap '[ -n "$vt" ] && kill "$vt" 2>/dev/null; rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

if [ "$real" = 1 ]; then
  version=$release
else
  version="$release~test"
fi
arch=$(dpkg --print-architecture)

# -- The package.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack made no package"
  exit 1
fi
deb="$work/out/quorvel_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
  ls "$work/out"
  echo "FAIL: no package named $(basename "$deb")"
  exit 1
fi
echo "package: $(basename "$deb")"

# -- Its control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quorvel ] || bad "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || bad "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || bad "Architecture: $(field Architecture)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || bad "Maintainer: $(field Maintainer)"
# The libraries' packages, as dpkg-shlibdeps names them.
depends=$(field Depends)
for lib in libc6 libstdc++6 libqt6widgets6 libqt6svg6; do
  [[ ",$depends" == *", $lib ("* || ",$depends" == *",$lib ("* ]] || bad "Depends lacks $lib: $depends"
done
description=$(field Description)
if [ "$real" = 1 ]; then
  [[ "$description" != *"test bootloader images"* ]] || bad "a package with real images warns of test images"
else
  [[ "$description" == *"WARNING: this build carries test bootloader images"* ]] ||
    bad "the package with test images has no warning in its description"
fi

# -- Its files.
root="$work/root"
dpkg -x "$deb" "$root" || { echo "FAIL: dpkg -x"; exit 1; }
expected="usr/bin/quorvel-flash
usr/bin/quorvel-fwupdate
usr/bin/quorvel-vtarget
usr/share/applications/quorvel-fwupdate.desktop
usr/share/bash-completion/completions/quorvel-flash
usr/share/doc/quorvel/README.md
usr/share/doc/quorvel/README.vtarget.md
usr/share/doc/quorvel/bootloader-images.md
usr/share/doc/quorvel/changelog.gz
usr/share/doc/quorvel/copyright
usr/share/icons/hicolor/16x16/apps/quorvel-fwupdate.png
usr/share/icons/hicolor/32x32/apps/quorvel-fwupdate.png
usr/share/icons/hicolor/48x48/apps/quorvel-fwupdate.png
usr/share/icons/hicolor/scalable/apps/quorvel-fwupdate.svg
usr/share/man/man1/quorvel-flash-convert.1.gz
usr/share/man/man1/quorvel-flash-identify.1.gz
usr/share/man/man1/quorvel-flash-info.1.gz
usr/share/man/man1/quorvel-flash-ports.1.gz
usr/share/man/man1/quorvel-flash-program.1.gz
usr/share/man/man1/quorvel-flash.1.gz
usr/share/man/man1/quorvel-fwupdate.1.gz
usr/share/man/man1/quorvel-vtarget.1.gz"
actual=$(cd "$root" && find . ! -type d | sed 's#^\./##' | LC_ALL=C sort)
if [ "$actual" != "$(echo "$expected" | LC_ALL=C sort)" ]; then
  bad "the package's files differ from the list (< expected, > in the package):"
  diff <(echo "$expected" | LC_ALL=C sort) <(echo "$actual")
fi
for p in quorvel-flash quorvel-fwupdate quorvel-vtarget; do
  f="$root/usr/bin/$p"
  [ -f "$f" ] || continue
  if readelf -S "$f" | grep -qE '\.(symtab|debug_info)'; then bad "$p is not stripped"; fi
done
# The changelog: gzip -9n (no name, no time in its header), Debian's format,
# its latest entry the package's version.
changelog="$root/usr/share/doc/quorvel/changelog.gz"
if [ -f "$changelog" ]; then
  header=$(head -c 10 "$changelog" | od -An -tx1 | tr -d ' \n')
  # 1f8b 08: gzip, deflate; flags 00: no name; time 00000000; 02: maximum compression.
  [[ "$header" == 1f8b08000000000002* ]] || bad "changelog.gz is not gzip -9n: header $header"
  zcat "$changelog" >"$work/changelog"
  top=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1)
  [ "$top" = "$version" ] || bad "the changelog's latest entry is $top, not $version"
fi
grep -q '^License: Expat$' "$root/usr/share/doc/quorvel/copyright" ||
  bad "the copyright file names no Expat (MIT) licence"
desktop-file-validate "$root/usr/share/applications/quorvel-fwupdate.desktop" ||
  bad "desktop-file-validate refuses the desktop entry"

# -- Its programs, run from the unpacked folder: a copy outside the system's
# prefixes, so their log goes beside them (HOME is the test's own).
export HOME="$work/home" XDG_STATE_HOME="$work/home/state"
mkdir -p "$HOME"
bin="$root/usr/bin"
out=$("$bin/quorvel-flash" --version 2>&1)
if [ "$real" = 1 ]; then want="quorvel-flash $release"; else want="quorvel-flash $release (test bootloader images)"; fi
[ "$out" = "$want" ] || bad "quorvel-flash --version: '$out', not '$want'"
vt=$("$bin/quorvel-vtarget" --link "$work/ttyV0" --detach 2>"$work/vt.err") ||
  { cat "$work/vt.err"; bad "the unpacked quorvel-vtarget did not start"; vt=""; }
if [ -n "$vt" ]; then
  status=0
  QUORVEL_TEST_BOOTLOADERS=1 "$bin/quorvel-flash" program "$src/examples/sample-pic.bin" \
    --port "$work/ttyV0" --yes </dev/null >"$work/program.out" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || ! grep -q 'Successfully Done !!' "$work/program.out"; then
    sed 's/^/   | /' "$work/program.out"
    bad "the unpacked quorvel-flash program exits $status against the virtual target"
  fi
  [ -s "$bin/ProcssLog.log" ] || bad "no process log beside the unpacked program"
  kill "$vt" 2>/dev/null
  vt=""
fi

# -- lintian: every error fails; the rest (warnings, notes) is shown.
lintian --display-info "$deb" >"$work/lintian.out" 2>&1
lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.out"
if grep -q '^E: ' "$work/lintian.out" || [ "$lintian_status" -ne 0 ]; then
  bad "lintian reports errors (exit $lintian_status)"
fi

# -- A tree configured with real bootloader images packages the release
# itself, without the warning (a configure only: the images are read at
# build time).
if [ "$real" = 0 ]; then
  mkdir -p "$work/images"
  if cmake -S "$src" -B "$work/real" -G Ninja -DQV_BOOTLOADER_IMAGES="$work/images" \
       -DQV_BUILD_GUI=OFF -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >"$work/real.log" 2>&1; then
    grep -q "^set(CPACK_DEBIAN_PACKAGE_VERSION \"$release\")" "$work/real/CPackConfig.cmake" ||
      bad "with real images the package's version is not $release: $(grep 'CPACK_DEBIAN_PACKAGE_VERSION' "$work/real/CPackConfig.cmake")"
    if grep -q 'test bootloader images' "$work/real/CPackConfig.cmake"; then
      bad "with real images the package still warns of test images"
    fi
  else
    cat "$work/real.log"
    bad "the tree does not configure with a folder of real images"
  fi
fi
exit $fail
