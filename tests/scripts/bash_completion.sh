#!/usr/bin/env bash
# The bash completion of quorvel-flash (packaging/quorvel-flash.bash-completion)
# against the built program: a table of command lines, each with the word
# being completed last, and the words the completion must offer (all of
# them; a line whose list starts with "only" must offer exactly those).
# A port named by QUORVEL_COM7 stands for a serial port that is present.
#   bash_completion.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
export PATH="$build/src/cli:$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/fw.bin" "$work/fw.hex"
export QUORVEL_COM7=/dev/null

# shellcheck source=/dev/null
source "$src/packaging/quorvel-flash.bash-completion" || { echo "FAIL: the completion does not load"; exit 1; }
[ "$(complete -p quorvel-flash 2>/dev/null)" = "complete -F _quorvel_flash quorvel-flash" ] ||
  { echo "FAIL: the completion is not registered for quorvel-flash"; exit 1; }

fail=0
# check "words of the line" "offered words"
check() {
  read -r -a COMP_WORDS <<<"$1"
  # A line ending in a blank completes an empty word.
  [[ "$1" == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _quorvel_flash
  local got=" ${COMPREPLY[*]} " want=$2 only=0 w
  if [[ $want == only\ * ]]; then only=1; want=${want#only }; fi
  for w in $want; do
    [[ $got == *" $w "* ]] || { echo "FAIL: '$1' offers [${got# }], without $w"; fail=1; }
  done
  if [ "$only" = 1 ] && [ "$(echo $got)" != "$(echo $want)" ]; then
    echo "FAIL: '$1' offers [${got# }], not only [$want]"
    fail=1
  fi
}

cd "$work"
check "quorvel-flash " "program identify info convert ports help"
check "quorvel-flash pro" "only program"
check "quorvel-flash --v" "only --version"
check "quorvel-flash program --" "--port --ports --baud --interface --yes --no --force --quiet --log --verify --json --help"
check "quorvel-flash program --p" "only --port --ports"
check "quorvel-flash identify -" "-p --port -q --quiet --json"
check "quorvel-flash ports --" "only --help --json"
check "quorvel-flash program --port " "COM7 /dev/null"
check "quorvel-flash identify -p CO" "COM7"
check "quorvel-flash program --ports COM7," "COM7,COM7 COM7,/dev/null"
check "quorvel-flash program --baud 1" "only 1200 19200 115200"
check "quorvel-flash program --interface " "only 0 1"
check "quorvel-flash program fw." "only fw.bin fw.hex"
check "quorvel-flash program fw.bin --port COM7 --log fw.h" "only fw.hex"
exit $fail
