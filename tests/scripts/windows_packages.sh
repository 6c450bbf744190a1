#!/usr/bin/env bash
# The Windows packages (scripts/package-windows) under wine, as a user
# takes them. The zip: its files, and its programs run from the unpacked
# folder (--version, and a job whose process log goes beside them). The
# installer: a silent install into the user's %LOCALAPPDATA%\Programs\Quorvel
# without administrator rights, its files, marker, Start-menu shortcut and
# uninstall entry checked, the installed quorvel-flash.exe run (--version,
# and a job whose process log goes to %LOCALAPPDATA%\Quorvel\, not beside
# it), then a silent uninstall, after which the folder, the shortcut and
# the entry are gone and the log is left.
#   windows_packages.sh BUILD_DIR VERSION
# WINEPREFIX (and wine's other variables) come from the caller, whose wine
# server runs (tests/wine/prefix.sh start).
set -uo pipefail
build=$1
version=$2

zip="$build/packages/quorvel-$version-windows-x64.zip"
setup="$build/packages/quorvel-$version-windows-x64-setup.exe"
for package in "$zip" "$setup"; do
  if [ ! -f "$package" ]; then
    echo "FAIL: no package $package: run scripts/package-windows (scripts/test windows does)"
    exit 1
  fi
  for exe in "$build/src/cli/quorvel-flash.exe" "$build/src/ui_win/quorvel-fwupdate.exe"; do
    if [ -f "$exe" ] && [ "$exe" -nt "$package" ]; then
      echo "FAIL: $(basename "$package") is older than $exe: run scripts/package-windows"
      exit 1
    fi
  done
done
[ -n "${WINEPREFIX:-}" ] || { echo "FAIL: no WINEPREFIX"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# The user's folders, as Windows names them and as paths here.
winvar() {  # winvar NAME: the variable's value in wine, or the test fails
  local v
  v=$(wine cmd /c echo "%$1%" </dev/null 2>"$work/wine.err" | tr -d '\r')
  [[ "$v" =~ ^[A-Za-z]:\\[^%]*$ ]] ||
    { echo "FAIL: wine names no %$1%: '$v' $(cat "$work/wine.err")" >&2; return 1; }
  echo "$v"
}
unixpath() {  # unixpath WINDOWS_PATH: the path here, or the test fails
  local p
  p=$(winepath -u "$1" </dev/null 2>"$work/wine.err")
  [[ "$p" == /* ]] ||
    { echo "FAIL: winepath -u '$1' gives '$p' $(cat "$work/wine.err")" >&2; return 1; }
  echo "$p"
}
local_win=$(winvar LOCALAPPDATA) && roaming_win=$(winvar APPDATA) &&
  instdir_win="$local_win\\Programs\\Quorvel" &&
  instdir=$(unixpath "$instdir_win") &&
  shortcut="$(unixpath "$roaming_win")/Microsoft/Windows/Start Menu/Programs/Firmware Update Utility.lnk" &&
  log="$(unixpath "$local_win")/Quorvel/ProcssLog.log" || exit 1
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel'

# What an earlier run left (when it failed half-way) goes before and after.
clean() {
  rm -rf "$instdir"
  rm -f "$shortcut"
  wine reg delete "$key" /f </dev/null >/dev/null 2>&1 || true
}
trap 'clean; rm -rf "$work"' EXIT
clean

# The release as --version says it (the build's test images noted).
version_line="^quorvel-flash ${version//./\\.}( \\(test bootloader images\\))?$"
# A job on a port that does not exist: logged, then refused.
job() { wine "$1" identify --port '\\.\QuorvelNoSuchPort' </dev/null >"$work/job.out" 2>&1; }

# -- The zip: one folder, and programs that log beside themselves.
files="quorvel-$version/
quorvel-$version/LICENSE.txt
quorvel-$version/README.txt
quorvel-$version/quorvel-flash.exe
quorvel-$version/quorvel-fwupdate.exe"
entries=$(cmake -E tar tf "$zip" 2>&1 | LC_ALL=C sort)
if [ "$entries" != "$files" ]; then
  bad "the zip's entries differ from the list (< expected, > in the zip):"
  diff <(echo "$files") <(echo "$entries")
fi
mkdir -p "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip") || bad "the zip does not unpack"
unpacked="$work/zip/quorvel-$version"
for f in README.txt LICENSE.txt; do
  # Windows' line ends: every line ends in CR LF.
  if [ ! -s "$unpacked/$f" ] || grep -qv $'\r$' "$unpacked/$f"; then
    bad "the zip's $f is missing, empty or has lines without CR LF"
  fi
done
if [ -f "$unpacked/quorvel-flash.exe" ]; then
  out=$(wine "$unpacked/quorvel-flash.exe" --version </dev/null 2>&1 | tr -d '\r')
  [[ "$out" =~ $version_line ]] || bad "the unpacked quorvel-flash.exe --version says '$out'"
  job "$unpacked/quorvel-flash.exe"
  [ -s "$unpacked/ProcssLog.log" ] ||
    { cat "$work/job.out"; bad "the unpacked copy keeps no log beside it"; }
fi

# -- The install.
status=0
wine "$setup" /S </dev/null >"$work/setup.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$work/setup.out"; bad "setup.exe /S exits $status"; }
expected="LICENSE.txt
Quorvel.installed
README.txt
Uninstall.exe
quorvel-flash.exe
quorvel-fwupdate.exe"
actual=$(cd "$instdir" 2>/dev/null && find . ! -type d | sed 's#^\./##' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  bad "the installed files differ from the list (< expected, > in $instdir_win):"
  diff <(echo "$expected") <(echo "$actual")
fi
if [ -f "$instdir/Quorvel.installed" ] && [ -s "$instdir/Quorvel.installed" ]; then
  bad "Quorvel.installed is not empty"
fi
if [ -f "$shortcut" ]; then
  # A shell link keeps its target's path, in UTF-16 or the code page.
  tr -d '\0' <"$shortcut" | grep -aqF "$instdir_win\\quorvel-fwupdate.exe" ||
    bad "the shortcut does not point at $instdir_win\\quorvel-fwupdate.exe"
else
  bad "no Start-menu shortcut $shortcut"
fi
wine reg query "$key" </dev/null 2>/dev/null | tr -d '\r' >"$work/key"
value() {  # value NAME: the entry's value of that name ("" when missing)
  sed -n "s/^    $1    REG_[A-Z_]*    //p" "$work/key"
}
while IFS='|' read -r name want; do
  got=$(value "$name")
  [ "$got" = "$want" ] || bad "the uninstall entry's $name is '$got', not '$want'"
done <<EOF
DisplayName|Quorvel Firmware Update Utility
DisplayVersion|$version
InstallLocation|$instdir_win
UninstallString|"$instdir_win\\Uninstall.exe"
QuietUninstallString|"$instdir_win\\Uninstall.exe" /S
NoModify|0x1
NoRepair|0x1
EOF

# -- The installed programs: the release, and the log in the user's folder.
out=$(wine "$instdir/quorvel-flash.exe" --version </dev/null 2>&1 | tr -d '\r')
[[ "$out" =~ $version_line ]] || bad "the installed quorvel-flash.exe --version says '$out'"
before=0
[ -f "$log" ] && before=$(stat -c %s "$log")
job "$instdir/quorvel-flash.exe"
if [ -e "$instdir/ProcssLog.log" ]; then
  bad "the installed copy keeps its log beside it"
fi
after=0
[ -f "$log" ] && after=$(stat -c %s "$log")
if [ "$after" -le "$before" ]; then
  cat "$work/job.out"
  bad "the installed copy's job left nothing in $local_win\\Quorvel\\ProcssLog.log"
fi

# -- The uninstall. Uninstall.exe /S copies itself to the temporary folder,
# starts the copy on the installed folder (_?=FOLDER) and ends at once;
# the copy is done here, so that its end is waited for.
if [ -f "$instdir/Uninstall.exe" ]; then
  cp "$instdir/Uninstall.exe" "$work/Uninstall.exe"
  status=0
  wine "$work/Uninstall.exe" /S "_?=$instdir_win" </dev/null >"$work/uninstall.out" 2>&1 ||
    status=$?
  [ "$status" -eq 0 ] || { cat "$work/uninstall.out"; bad "Uninstall.exe /S exits $status"; }
  if [ -e "$instdir" ]; then
    bad "the installed folder is left, with: $(cd "$instdir" && find . ! -type d | tr '\n' ' ')"
  fi
  [ ! -e "$shortcut" ] || bad "the Start-menu shortcut is left"
  if wine reg query "$key" </dev/null >/dev/null 2>&1; then
    bad "the uninstall entry $key is left"
  fi
  [ -f "$log" ] || bad "the uninstall removed the operator's log $local_win\\Quorvel\\ProcssLog.log"
else
  bad "no Uninstall.exe in $instdir_win"
fi
[ "$fail" = 0 ] && echo "unpacked and run: $(basename "$zip"); installed, run and uninstalled: $(basename "$setup")"
exit $fail
