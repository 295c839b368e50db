#!/usr/bin/env bash
# The cap on running tasks from the command line and over MCP: the flag and
# the variables, what submit, status and cancel print for a queued task, a
# run that waits its turn, and the slots folder that is no task.
set -u
bin=${1:?usage: queue_test.sh <morvane-backend>}
fixtures=$(cd "$(dirname "$0")/../fixtures/providers" && pwd)
tmp=$(mktemp -d)
store=$tmp/store
failures=0
workers=()
cleanup() {
  # A held provider leads its own process group.
  for id in $(ls "$store" 2>/dev/null); do
    pid=$(sed -n 's/^  "child_pid": \([0-9]*\),$/\1/p' "$store/$id/meta.json" 2>/dev/null)
    [ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null
  done
  for pid in "${workers[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
member() { sed -n "s/^  \"$1\": //p" "$tmp/out" | sed 's/,$//; s/^"//; s/"$//'; }

export MORVANE_CLAUDE_BIN=$fixtures/mark.sh MARKS=$tmp/marks
unset MORVANE_MAX_RUNNING MORVANE_MAX_RUNNING_CLAUDE MORVANE_MAX_RUNNING_CODEX MORVANE_MAX_RUNNING_GEMINI

# Bad caps are refused before any task exists.
for c in 'invalid value \"-1\" for flag -max-running: value out of range|--max-running=-1' \
  'invalid value \"x\" for flag -max-running: parse error|--max-running=x' \
  'invalid value \"x\" for MORVANE_MAX_RUNNING: parse error|MORVANE_MAX_RUNNING=x' \
  'invalid value \"-2\" for MORVANE_MAX_RUNNING_CLAUDE: value out of range|MORVANE_MAX_RUNNING_CLAUDE=-2'; do
  want=${c%%|*} arg=${c#*|}
  case $arg in
  --*) "$bin" submit --store-root "$store" --provider claude --task x "$arg" >"$tmp/out" 2>"$tmp/err" ;;
  *) env "$arg" "$bin" submit --store-root "$store" --provider claude --task x >"$tmp/out" 2>"$tmp/err" ;;
  esac
  check "exit status with $arg" 1 $?
  check "error with $arg" "$want" "$(error_of)"
done
check "no task after refused caps" "" "$(ls "$store" 2>/dev/null)"

# A long task holds the one slot; the next one waits in the queue.
submit() { # name, seconds, flags...
  local name=$1 seconds=$2
  shift 2
  MARK_NAME=$name MARK_SECONDS=$seconds "$bin" submit --store-root "$store" --provider claude \
    --task "$name" "$@" >"$tmp/out" 2>"$tmp/err"
  workers+=("$(member worker_pid)")
}
submit long 60 --max-running 1
check "capped submit status" queued "$(member status)"
long=$(member task_id)
MORVANE_MAX_RUNNING=1 submit queued 0.1
check "submit status under the variable" queued "$(member status)"
queued=$(member task_id)
# The flag wins over the variable.
MORVANE_MAX_RUNNING=1 submit free 0.1 --max-running 0
check "uncapped submit status" running "$(member status)"
free=$(member task_id)

for _ in $(seq 300); do grep -q '^start long$' "$tmp/marks" 2>/dev/null && break; sleep 0.1; done
"$bin" status --store-root "$store" "$queued" >"$tmp/out" 2>"$tmp/err"
check "queued status" queued "$(member status)"
"$bin" wait --store-root "$store" --timeout-seconds 1 "$queued" >"$tmp/out" 2>"$tmp/err"
check "wait on a queued task times out" "wait timeout for task $queued" "$(error_of)"
"$bin" wait --store-root "$store" --timeout-seconds 30 "$free" >"$tmp/out" 2>"$tmp/err"
check "uncapped task beside the queue" succeeded "$(member status)"
"$bin" status --store-root "$store" .slots >"$tmp/out" 2>"$tmp/err"
check "the slots folder is no task" "task .slots not found" "$(error_of)"

"$bin" cancel --store-root "$store" "$queued" >"$tmp/out" 2>"$tmp/err"
check "cancel of a queued task" "cancelled|task cancelled by user|-1" \
  "$(member status)|$(member error)|$(member exit_code)"

# A run waits its turn too; over MCP the server's variable sets the cap.
MARK_NAME=run MARK_SECONDS=0.1 "$bin" run --store-root "$store" --provider claude --task run \
  --max-running 1 >"$tmp/out" 2>"$tmp/err" &
run=$!
for _ in $(seq 300); do [ -n "$(ls "$store/.slots/claude/queue")" ] && break; sleep 0.05; done
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"morvane_submit","arguments":{"provider":"claude","task":"mcp"}}}' |
  MORVANE_MAX_RUNNING=1 MARK_NAME=mcp MARK_SECONDS=0.1 "$bin" mcp --store-root "$store" >"$tmp/mcp" 2>/dev/null
check "mcp submit under the variable" 1 "$(grep -c '\\"status\\": \\"queued\\"' "$tmp/mcp")"
sleep 0.5
"$bin" cancel --store-root "$store" "$long" >/dev/null 2>&1
wait "$run"
check "run after the queue" succeeded "$(member status)"
for _ in $(seq 300); do grep -q '^end mcp$' "$tmp/marks" && break; sleep 0.1; done
check "providers in queue order" "long run mcp" "$(sed -n 's/^start //p' "$tmp/marks" | grep -v free | tr '\n' ' ' | sed 's/ $//')"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "queue: all checks passed"
