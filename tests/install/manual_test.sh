#!/usr/bin/env bash
# The built manual page through man and groff with warnings as failures, and
# the bash completion through bash, with and without bash-completion's helpers.
set -u
bin=${1:?usage: manual_test.sh <morvane-backend> <page> <completion> <source dir>}
page=${2:?} completion=${3:?} src=${4:?}
bin=$(realpath "$bin") page=$(realpath "$page") completion=$(realpath "$completion")
src=$(realpath "$src")
fixtures=$src/tests/fixtures/providers
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
# shellcheck source=../e2e/common.sh
. "$src/tests/e2e/common.sh"

# The page renders without a warning, and names every variable the program reads.
if command -v man >/dev/null && command -v groff >/dev/null; then
  MANWIDTH=80 man --warnings -l "$page" >"$tmp/page.txt" 2>"$tmp/man.err"
  check "man exit status" 0 $?
  check "man warnings" "" "$(cat "$tmp/man.err")"
  check "groff warnings" "" "$(groff -ww -z -man "$page" 2>&1)"
  vars=$( (grep -rhoE 'getEnv\("[A-Z_]+"\)' "$src/src" | sed 's/getEnv("\(.*\)")/\1/'
    grep -rhoE '"MORVANE_[A-Z0-9_]+"' "$src/src" | tr -d '"') | sort -u)
  for v in $vars; do
    grep -q "$v" "$tmp/page.txt" || check "page names $v" "named" "missing"
  done
else
  echo "skip: man or groff is not installed, the page is not rendered"
fi

# A store with one task.
store=$tmp/store
MORVANE_CLAUDE_BIN=$fixtures/say.sh "$bin" run --store-root "$store" --provider claude \
  --task hi >"$tmp/out" 2>&1
id=$(sed -n 's/^  "task_id": "\([0-9]*\)",$/\1/p' "$tmp/out")
check "a task to complete" 1 "$(printf '%s\n' "$id" | grep -c .)"
# A program whose list names tasks that would run a command if the
# completion ever evaluated what it reads.
cat >"$tmp/lister" <<'LISTER'
#!/bin/sh
printf '%s\n' '{' '  "tasks": [' '    {' '      "task_id": "$(touch pwned)",' '    },' \
  '    {' '      "task_id": "`touch pwned`",' '    },' '    {' '      "task_id": "7",' '    }' ']}'
LISTER
chmod +x "$tmp/lister"
: >"$tmp/prompt.txt"
mkdir "$tmp/project"

# The completions of a command line, sorted, one a line: mode (plain or
# helpers), the word break characters (empty: bash's own), the words.
complete_line() {
  (cd "$tmp" && bash --norc --noprofile -c '
    mode=$1 completion=$2 breaks=$3
    shift 3
    if [ "$mode" = helpers ]; then . /usr/share/bash-completion/bash_completion || exit 9; fi
    . "$completion"
    [ "$(complete -p morvane-backend)" = "complete -F _morvane_backend morvane-backend" ] || exit 8
    # Without "=" among them, a flag and its value stay one word.
    [ "$breaks" = noeq ] && COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _morvane_backend
    printf "%s\n" "${COMPREPLY[@]}" | sed "/^$/d" | sort' _ "$@")
}

modes=plain
if [ -r /usr/share/bash-completion/bash_completion ]; then
  modes="plain helpers"
else
  echo "skip: bash-completion is not installed, only the plain completion is tried"
fi
for mode in $modes; do
  while IFS='|' read -r breaks want line; do
    read -r -a words <<<"$line"
    # A line that ends in a blank completes an empty word.
    [ "${line: -1}" = " " ] && words+=("")
    got=$(complete_line "$mode" "$completion" "$breaks" "$bin" "${words[@]}")
    check "$mode: ${words[*]}" "$(printf '%s\n' $want | sed "/^$/d" | sort)" "$got"
  done <<EOF2
|status|st
|--help|--he
|--provider|submit --prov
|claude codex|submit --provider c
|failed|list --status = fa
|queued running succeeded failed cancelled|list --status =
noeq|--format=table|list --format=t
|succeeded failed cancelled|prune --status 
|$tmp/project $tmp/prompt.txt|run --task-file $tmp/pro
|$tmp/project|run --store-root $tmp/pro
|$id|wait --store-root $store 
|$id|logs --follow --store-root = $store 
||status $id --
||list --limit 
EOF2
done
got=$(complete_line plain "$completion" "" "$tmp/lister" wait "")
check "only plain identifiers" 7 "$got"
check "nothing that list printed ran" "" "$(ls "$tmp" | grep pwned)"

# The default store comes from the environment, as for the program.
got=$(MORVANE_TASK_DIR=$store complete_line plain "$completion" "" "$bin" cancel "")
check "the store of MORVANE_TASK_DIR" "$id" "$got"

[ "$failures" -eq 0 ] || exit 1
echo "manual and completion: all passed"
