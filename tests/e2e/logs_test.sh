#!/usr/bin/env bash
# Follows task logs through the built binary with stand-in providers: the
# raw chunks of finished and running tasks, a character cut between two
# chunks, normalized events, and a log removed under a follower.
set -u
bin=${1:?usage: logs_test.sh <morvane-backend>}
fixtures=$(cd "$(dirname "$0")/../fixtures/providers" && pwd)
tmp=$(mktemp -d)
store=$tmp/store
failures=0
ids=()
followers=()

cleanup() {
  for pid in ${followers[@]+"${followers[@]}"}; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # Ends the worker and provider of a task still running; a finished one stays as it is.
  for id in ${ids[@]+"${ids[@]}"}; do
    "$bin" cancel --store-root "$store" "$id" >/dev/null 2>&1
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

check() { # name, expected, actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

# The "error" member of the one log line a failed command prints.
error_of() { sed -n 's/.*"msg":"command failed","error":"\(.*\)"}$/\1/p' "$1"; }

submit() { # stand-in, task text; sets id
  MORVANE_CLAUDE_BIN=$fixtures/$1 "$bin" submit --store-root "$store" --provider claude \
    --task "$2" >"$tmp/submit" 2>&1
  id=$(sed -n 's/^  "task_id": "\([0-9]*\)",$/\1/p' "$tmp/submit")
  if [ -z "$id" ]; then
    printf 'FAIL submit %s\n%s\n' "$1" "$(cat "$tmp/submit")"
    exit 1
  fi
  ids+=("$id")
}

follow() { # logs arguments...; the bound only keeps a broken follow from hanging
  timeout 60 "$bin" logs --store-root "$store" --follow "$@" >"$tmp/out" 2>"$tmp/err"
}

# The chunks of one stream, joined, still in their JSON-escaped form.
chunks_of() { sed -n "s/^{\"chunk\":\"\(.*\)\",\"stream\":\"$1\"}\$/\1/p" "$tmp/out" | tr -d '\n'; }

# A finished task: each stream's whole output in one chunk, then the end line.
submit ticker.sh 2
"$bin" wait --store-root "$store" --timeout-seconds 30 "$id" >/dev/null 2>&1
follow "$id"
check "finished follow exit status" 0 $?
check "finished follow" '{"chunk":"tick 1\ntick 2\n","stream":"stdout"}
{"chunk":"tock 1\ntock 2\n","stream":"stderr"}
{"status":"succeeded","stream":"status"}' "$(cat "$tmp/out")"
check "finished follow stderr" "" "$(cat "$tmp/err")"

# A running task: the output arrives in several chunks, none lost or repeated.
submit ticker.sh 5
follow "$id"
check "running follow exit status" 0 $?
check "running follow stdout" 'tick 1\ntick 2\ntick 3\ntick 4\ntick 5\n' "$(chunks_of stdout)"
check "running follow stderr" 'tock 1\ntock 2\ntock 3\ntock 4\ntock 5\n' "$(chunks_of stderr)"
check "running follow end line" '{"status":"succeeded","stream":"status"}' "$(tail -n 1 "$tmp/out")"
check "running follow has only chunk lines before the end" "" \
  "$(sed '$d' "$tmp/out" | grep -v '^{"chunk":"[^"]*","stream":"std\(out\|err\)"}$')"
stdout_chunks=$(grep -c '"stream":"stdout"' "$tmp/out")
if [ "$stdout_chunks" -lt 2 ]; then
  printf 'FAIL running follow printed the output in %s chunk(s)\n%s\n' "$stdout_chunks" "$(cat "$tmp/out")"
  failures=$((failures + 1))
fi

# The largest poll interval is one like any other: the task's changes still
# wake the follow, and nothing overflows.
submit ticker.sh 3
follow --poll-ms 9223372036854 "$id"
check "longest poll follow exit status" 0 $?
check "longest poll follow stdout" 'tick 1\ntick 2\ntick 3\n' "$(chunks_of stdout)"
check "longest poll follow end line" '{"status":"succeeded","stream":"status"}' "$(tail -n 1 "$tmp/out")"

# A character cut between two chunks: each chunk's lone byte is written as U+FFFD,
# while the log itself keeps the character whole.
submit split_char.sh x
follow "$id"
check "cut character follow exit status" 0 $?
check "cut character follow" '{"chunk":"\ufffd","stream":"stdout"}
{"chunk":"\ufffd","stream":"stdout"}
{"status":"succeeded","stream":"status"}' "$(cat "$tmp/out")"
"$bin" logs --store-root "$store" "$id" >"$tmp/out" 2>"$tmp/err"
check "cut character log" '  "stdout": "é",' "$(grep '"stdout"' "$tmp/out")"

# Normalized events, each printed once: while the task runs (one event line
# arrives in two pieces) and again from the stored result once it is done.
events='{"event":{"event_type":"system","raw_type":"system"},"stream":"event"}
{"event":{"event_type":"assistant","raw_type":"assistant","text":"step 1"},"stream":"event"}
{"event":{"event_type":"tool_use","raw_type":"tool_use","tool_name":"Read"},"stream":"event"}
{"event":{"event_type":"assistant","raw_type":"assistant","text":"step 2"},"stream":"event"}
{"event":{"event_type":"result","raw_type":"result","text":"done","is_terminal":true},"stream":"event"}
{"status":"succeeded","stream":"status"}'
submit events.sh x
for pass in running finished; do
  follow --event-mode normalized "$id"
  check "normalized follow of the $pass task exit status" 0 $?
  check "normalized follow of the $pass task" "$events" "$(cat "$tmp/out")"
  check "normalized follow of the $pass task stderr" "" "$(cat "$tmp/err")"
done

# A log removed under a follower ends the follow with the read error.
submit ticker.sh 100
"$bin" logs --store-root "$store" --follow "$id" >"$tmp/removed.out" 2>"$tmp/removed.err" &
follower=$!
followers+=("$follower")
for _ in $(seq 300); do
  grep -q '"stream":"stdout"' "$tmp/removed.out" && break
  sleep 0.1
done
rm "$store/$id/stdout.log"
for _ in $(seq 300); do
  kill -0 "$follower" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$follower" 2>/dev/null; then
  echo "FAIL follow goes on after its log was removed"
  failures=$((failures + 1))
fi
wait "$follower"
check "removed log follow exit status" 1 $?
followers=()
check "removed log follow error" \
  "read stdout: open $store/$id/stdout.log: no such file or directory" "$(error_of "$tmp/removed.err")"
"$bin" cancel --store-root "$store" "$id" >"$tmp/out" 2>"$tmp/err"
check "cancel after the removed log" '  "status": "cancelled",' "$(grep '^  "status"' "$tmp/out")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "logs: all checks passed"
