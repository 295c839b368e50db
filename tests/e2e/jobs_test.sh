#!/usr/bin/env bash
# Scripting with tasks through the built binary and stand-in providers that
# note when they start and end: quiet submits, "last" (--after last too),
# waits for several (in argument order, the first to end, exit statuses,
# unknown ids), the end of a multibyte log, labels in status, list and
# prune, and retry.
set -u
bin=${1:?usage: jobs_test.sh <morvane-backend>}
fixtures=$(cd "$(dirname "$0")/../fixtures/providers" && pwd)
tmp=$(mktemp -d)
store=$tmp/store
failures=0
cleanup() {
  for id in $(ls "$store" 2>/dev/null); do
    "$bin" cancel --store-root "$store" "$id" >/dev/null 2>&1
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
member() { sed -n "s/^  \"$1\": //p" "$tmp/out" | sed 's/,$//; s/^"//; s/"$//'; }
# The task ids of the reports of a list, in their order.
ids_of() { sed -n 's/^ *"task_id": "\(.*\)",$/\1/p' "$tmp/out" | tr '\n' ' ' | sed 's/ $//'; }

export MORVANE_CLAUDE_BIN=$fixtures/mark.sh MARKS=$tmp/marks
unset MORVANE_MAX_RUNNING MORVANE_MAX_RUNNING_CLAUDE MORVANE_MAX_RUNNING_CODEX MORVANE_MAX_RUNNING_GEMINI
quiet() { # seconds, name, more flags...; prints the id
  local seconds=$1 name=$2
  shift 2
  MARK_SECONDS=$seconds "$bin" submit --store-root "$store" -q --provider claude --task "$name" "$@"
}

# "last" names nothing in an empty store.
fails_with 'no task in the store for \"last\"' status --store-root "$store" last

# -q prints the id and a line feed, nothing else.
MARK_SECONDS=0 "$bin" submit --store-root "$store" --quiet --provider claude --task q >"$tmp/out"
id=$(cat "$tmp/out")
check "quiet submit is an id" 1 "$(grep -cxE '[0-9]+' "$tmp/out")"
check "quiet submit ends with one line feed" "$(printf '%s\n' "$id" | od -c)" "$(od -c <"$tmp/out")"
"$bin" wait --store-root "$store" last >"$tmp/out"
check "wait last" "$id succeeded" "$(member task_id) $(member status)"

# --after last: the newest task before this one.
dependent=$(quiet 0 dependent --after last)
"$bin" wait --store-root "$store" "$dependent" >"$tmp/out"
check "after last names the task before" "$id" "$(python3 -c 'import json,sys; print(*json.load(open(sys.argv[1]))["request"]["after"])' "$store/$dependent/meta.json")"
check "after last runs" succeeded "$(member status)"

# Three tasks that end in another order than the one they are waited for in:
# each is let go once the one before it has ended.
gated() { MORVANE_CLAUDE_BIN=$fixtures/gate.sh quiet 0 "$@"; }
ended() { # name: waits until its provider has noted its end
  for _ in $(seq 600); do grep -qx "end $1" "$tmp/marks" && return; sleep 0.05; done
}
: >"$tmp/marks"
slow=$(gated slow) fast=$(gated fast) mid=$(gated mid)
"$bin" wait --store-root "$store" --all --exit-status "$slow" "$fast" "$mid" >"$tmp/out" &
waiter=$!
for name in fast mid slow; do
  touch "$tmp/$name.go"
  ended "$name"
done
wait "$waiter"
check "wait --all exit status" 0 $?
check "wait --all in argument order" "$slow $fast $mid" "$(ids_of)"
check "they ended in another order" "fast mid slow" "$(sed -n 's/^end //p' "$tmp/marks" | tr '\n' ' ' | sed 's/ $//')"
check "wait --all prints a list" "[" "$(head -c1 "$tmp/out")"

# --any returns with the first to end; the other still runs.
long=$(gated long) short=$(gated short)
touch "$tmp/short.go"
"$bin" wait --store-root "$store" --any --exit-status "$long" "$short" >"$tmp/out"
check "wait --any exit status" 0 $?
check "wait --any gives the first to end" "$short succeeded" "$(member task_id) $(member status)"
"$bin" status --store-root "$store" "$long" >"$tmp/out"
check "the other still runs" running "$(member status)"
# A time-out names the task still running.
fails_with "wait timeout for task $long" wait --store-root "$store" --all --timeout-seconds 1 "$short" "$long"
"$bin" cancel --store-root "$store" "$long" >/dev/null

# Several exit statuses: any failure is 2, else a cancel is 3.
export MORVANE_CODEX_BIN=$fixtures/fail.sh
failed=$("$bin" submit --store-root "$store" -q --provider codex --task f)
"$bin" wait --store-root "$store" --all --exit-status "$short" "$long" "$failed" >/dev/null
check "wait --all with a failure" 2 $?
"$bin" wait --store-root "$store" --all --exit-status "$short" "$long" >/dev/null
check "wait --all with a cancel" 3 $?

# Without --all or --any several ids keep their error; an unknown one fails first.
fails_with "wait requires a single task id argument" wait --store-root "$store" "$short" "$long"
fails_with "task nope not found" wait --store-root "$store" --any "$long" nope
fails_with "give --all or --any, not both" wait --store-root "$store" --all --any "$short"

# The end of a multibyte log, by lines and by bytes (a cut inside "ü" gives it up).
text=$(printf 'ligne 1 \303\251\nligne 2 \342\202\254\nligne 3 \303\274')
MORVANE_CLAUDE_BIN=$fixtures/echo_task.sh "$bin" submit --store-root "$store" -q \
  --provider claude --output-format text --task "$text" >/dev/null
"$bin" wait --store-root "$store" last >/dev/null
"$bin" logs --store-root "$store" --tail 2 last >"$tmp/out"
check "tail 2" 'ligne 2 €\nligne 3 ü\n' "$(member stdout)"
check "tail marks the cut" "true 34" "$(member stdout_truncated) $(member stdout_bytes)"
check "an uncut log is not marked" "" "$(member stderr_truncated)$(member stderr_bytes)"
"$bin" logs --store-root "$store" --max-bytes 2 last >"$tmp/out"
check "max-bytes inside a character" '\n' "$(member stdout)"
"$bin" logs --store-root "$store" --max-bytes 3 last >"$tmp/out"
check "max-bytes at a character" 'ü\n' "$(member stdout)"
fails_with "tail must not be negative" logs --store-root "$store" --tail -1 last

# Labels: kept in order, shown by status and list, selected by list and prune.
a=$(quiet 0 a --label nightly --label docs) b=$(quiet 0 b --label nightly)
"$bin" wait --store-root "$store" --all "$a" "$b" >/dev/null
"$bin" status --store-root "$store" "$a" >"$tmp/out"
check "status shows the labels" '["nightly","docs"]' "$(python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["labels"], separators=(",",":")))' "$tmp/out")"
"$bin" list --store-root "$store" --label nightly --label docs >"$tmp/out"
check "list by every label" "$a" "$(ids_of)"
"$bin" list --store-root "$store" --label nightly >"$tmp/out"
check "list by one label" "$b $a" "$(ids_of)"
"$bin" prune --store-root "$store" --older-than 0s --label docs >"$tmp/out"
check "prune by label" "$a" "$(sed -n 's/^    "\([0-9]*\)"$/\1/p' "$tmp/out")"

# Retry: the same request as a new task that names the first; "last" works there too.
"$bin" retry --store-root "$store" "$b" >"$tmp/out"
retried=$(member task_id)
check "retry starts a new task" "claude running" "$(member provider) $(member status)"
check "its record names the first" "\"retry_of\": \"$b\"" "$(grep -o '"retry_of": "[0-9]*"' "$store/$retried/meta.json")"
"$bin" wait --store-root "$store" "$retried" >"$tmp/out"
check "the retry ran the same request" "succeeded finished: b" "$(member status) $(member result)"
again=$("$bin" retry --store-root "$store" -q last)
check "retry of last" "\"retry_of\": \"$retried\"" "$(grep -o '"retry_of": "[0-9]*"' "$store/$again/meta.json")"
fails_with "task nope not found" retry --store-root "$store" nope

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "jobs: all checks passed"
