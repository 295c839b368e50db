#!/usr/bin/env bash
# The store's limits and dependencies from the command line: queue's report
# and its flags, an uncapped submit under a store limit of 1, --after an
# unknown task and a dependent of a failed one.
set -u
bin=${1:?usage: limits_test.sh <morvane-backend>}
fixtures=$(cd "$(dirname "$0")/../fixtures/providers" && pwd)
tmp=$(mktemp -d)
store=$tmp/store
failures=0
workers=()
cleanup() {
  for pid in "${workers[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
member() { sed -n "s/^  \"$1\": //p" "$tmp/out" | sed 's/,$//; s/^"//; s/"$//'; }

export MORVANE_CLAUDE_BIN=$fixtures/mark.sh MORVANE_CODEX_BIN=$fixtures/fail.sh MARKS=$tmp/marks
unset MORVANE_MAX_RUNNING MORVANE_MAX_RUNNING_CLAUDE MORVANE_MAX_RUNNING_CODEX MORVANE_MAX_RUNNING_GEMINI

"$bin" queue --store-root "$store" >"$tmp/out" 2>"$tmp/err"
check "queue of a store without limits" '{
  "limits": {
    "total": null,
    "claude": null,
    "codex": null,
    "gemini": null
  },
  "running": [],
  "queued": []
}' "$(cat "$tmp/out")"
fails_with "queue --provider needs --max-running" queue --store-root "$store" --provider claude
fails_with 'invalid value \"-1\" for flag -max-running: value out of range' \
  queue --store-root "$store" --max-running -1
fails_with 'unsupported provider \"nope\"' queue --store-root "$store" --max-running 1 --provider nope
fails_with "after: task 123 not found" submit --store-root "$store" --provider claude --task x --after 123
check "no task after an unknown dependency" "" "$(ls "$store" 2>/dev/null)"

"$bin" queue --store-root "$store" --max-running 1 >"$tmp/out" 2>"$tmp/err"
check "limit of all together" '"total": 1,' "$(grep '"total"' "$tmp/out" | sed 's/^ *//')"

submit() { # name, flags...
  local name=$1
  shift
  MARK_NAME=$name MARK_SECONDS=0.3 "$bin" submit --store-root "$store" --task "$name" "$@" \
    >"$tmp/out" 2>"$tmp/err"
  workers+=("$(member worker_pid)")
}
submit first --provider claude
first=$(member task_id)
submit second --provider claude
second=$(member task_id)
check "uncapped submit under a limit" queued "$(member status)"
"$bin" wait --store-root "$store" --timeout-seconds 60 "$second" >"$tmp/out" 2>"$tmp/err"
check "second after first" succeeded "$(member status)"
check "one at a time, in order" "start first|end first|start second|end second" \
  "$(tr '\n' '|' <"$tmp/marks" | sed 's/|$//')"

# codex stands for a provider that fails with the task as its status.
submit 4 --provider codex
failed=$(member task_id)
submit dependent --provider claude --after "$first" --after "$failed"
dependent=$(member task_id)
"$bin" wait --store-root "$store" --timeout-seconds 60 "$dependent" >"$tmp/out" 2>"$tmp/err"
check "dependent of a failed task" "failed|dependency $failed failed" "$(member status)|$(member error)"
check "its provider never started" "" "$(grep dependent "$tmp/marks")"

"$bin" queue --store-root "$store" --max-running 0 >"$tmp/out" 2>"$tmp/err"
check "limit removed" '"total": null,' "$(grep '"total"' "$tmp/out" | sed 's/^ *//')"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "limits: all checks passed"
