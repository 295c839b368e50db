#!/usr/bin/env bash
# list, prune, --exit-status, version and the refused stray arguments of
# submit and run, through the built binary with stand-in providers.
set -u
bin=${1:?usage: list_test.sh <morvane-backend>}
fixtures=$(cd "$(dirname "$0")/../fixtures/providers" && pwd)
tmp=$(mktemp -d)
store=$tmp/store
running=""
cleanup() {
  [ -n "$running" ] && "$bin" cancel --store-root "$store" "$running" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
id_of() { sed -n 's/^  "task_id": "\([0-9]*\)",$/\1/p' "$tmp/out"; }
status_of() { sed -n 's/^  "status": "\([a-z]*\)",$/\1/p' "$tmp/out"; }

# version: the same name and version as the MCP server's.
for word in version --version; do
  "$bin" $word >"$tmp/out" 2>"$tmp/err"
  check "exit status of $word" 0 $?
  check "$word" '{
  "name": "morvane-backend",
  "version": "0.1.0"
}' "$(cat "$tmp/out")"
done
info=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize"}' |
  "$bin" mcp --store-root "$tmp/mcp" | sed -n 's/.*"serverInfo":\({[^}]*}\).*/\1/p')
check "version is the MCP server's" "$("$bin" version | tr -d ' \n')" "$info"

# Stray words are refused before the store exists or anything runs.
cat >"$tmp/marker.sh" <<EOF
#!/bin/sh
: >"$tmp/ran"
EOF
chmod +x "$tmp/marker.sh"
export MORVANE_CLAUDE_BIN=$tmp/marker.sh MORVANE_CODEX_BIN=$tmp/marker.sh
fails_with 'unexpected argument \"fix the bug\": give the prompt with --task' \
  submit --store-root "$store" --provider claude "fix the bug"
fails_with 'unexpected argument \"fix the bug\": give the prompt with --task' \
  submit --store-root "$store" --provider codex "fix the bug"
fails_with 'unexpected argument \"the\": give the prompt with --task' \
  run --store-root "$store" --provider codex --task fix the bug
check "no store after refused arguments" "no" "$([ -e "$store" ] && echo yes || echo no)"
check "no provider ran" "no" "$([ -e "$tmp/ran" ] && echo yes || echo no)"

# --exit-status: the report as always, then 0, 2 or 3. A task is cancelled
# when a stop was asked for (here the provider stops its run); a provider
# killed by a signal nobody asked for fails the task.
cat >"$tmp/killed.sh" <<'EOF'
#!/bin/sh
kill -TERM $PPID
sleep 5
EOF
cat >"$tmp/self_killed.sh" <<'EOF'
#!/bin/sh
kill -KILL $$
EOF
chmod +x "$tmp/killed.sh" "$tmp/self_killed.sh"
exit_case() { # expected exit status, expected task status, provider, task, flags...
  local want=$1 status=$2
  export MORVANE_CLAUDE_BIN=$3
  local task=$4
  shift 4
  "$bin" run --store-root "$store" --provider claude --output-format text --task "$task" "$@" \
    >"$tmp/out" 2>"$tmp/err"
  check "exit status of run $* ($status)" "$want" $?
  check "report of run $* ($status)" "$status" "$(status_of)"
  check "stderr of run $* ($status)" "" "$(cat "$tmp/err")"
}
exit_case 0 succeeded "$fixtures/say.sh" x --exit-status
exit_case 2 failed "$fixtures/fail.sh" 7 --exit-status
exit_case 3 cancelled "$tmp/killed.sh" x --exit-status
exit_case 0 failed "$fixtures/fail.sh" 7
exit_case 0 cancelled "$tmp/killed.sh" x
cancelled=$(id_of)
exit_case 0 succeeded "$fixtures/say.sh" x --exit-status=false

"$bin" wait --store-root "$store" --exit-status "$cancelled" >"$tmp/out" 2>"$tmp/err"
check "exit status of wait --exit-status on a cancelled task" 3 $?
check "report of wait --exit-status" cancelled "$(status_of)"
"$bin" wait --store-root "$store" "$cancelled" >/dev/null 2>&1
check "exit status of wait without the flag" 0 $?

export MORVANE_CLAUDE_BIN=$fixtures/sleeper.sh
"$bin" submit --store-root "$store" --provider claude --task "$tmp/pid" >"$tmp/out" 2>"$tmp/err"
running=$(id_of)
fails_with "wait timeout for task $running" wait --store-root "$store" --exit-status \
  --timeout-seconds 1 "$running"

# list: every task, newest first; its filters and errors.
"$bin" list --store-root "$store" >"$tmp/out" 2>"$tmp/err"
check "exit status of list" 0 $?
check "list shows every task" 7 "$(grep -c '"task_id"' "$tmp/out")"
check "newest first" "$running" "$(sed -n 's/^      "task_id": "\([0-9]*\)",$/\1/p' "$tmp/out" | head -1)"
"$bin" list --store-root "$store" --status failed,cancelled --provider claude --limit 3 >"$tmp/out"
check "list filtered" "cancelled failed cancelled" \
  "$(sed -n 's/^      "status": "\([a-z]*\)",$/\1/p' "$tmp/out" | tr '\n' ' ' | sed 's/ $//')"
"$bin" list --store-root "$store" --format table --limit 1 >"$tmp/out"
check "table header" "ID                   STATE    PROVIDER  AGE  TOKENS  COST  TASK" "$(head -1 "$tmp/out")"
check "table row" "$running  running  claude" "$(sed -n 2p "$tmp/out" | cut -c1-36)"
fails_with 'unknown status \"done\"' list --store-root "$store" --status done
fails_with 'unexpected argument \"extra\"' list --store-root "$store" extra
fails_with 'unknown format \"xml\": use json or table' list --store-root "$store" --format xml
fails_with 'limit must not be negative' list --store-root "$store" --limit -1

# prune: finished tasks only, and nothing with --dry-run.
fails_with 'prune requires --older-than' prune --store-root "$store"
fails_with 'invalid duration \"7w\": use a number and s, m, h or d (90m, 36h, 7d)' \
  prune --store-root "$store" --older-than 7w
fails_with 'cannot prune \"running\" tasks' prune --store-root "$store" --older-than 1d --status running
"$bin" prune --store-root "$store" --older-than 1d >"$tmp/out" 2>"$tmp/err"
check "prune of nothing old enough" '{
  "removed": []
}' "$(cat "$tmp/out")"
"$bin" prune --store-root "$store" --older-than 0s --dry-run >"$tmp/out" 2>"$tmp/err"
check "dry run names the finished tasks" 6 "$(grep -c '"[0-9]*"' "$tmp/out")"
check "dry run removes nothing" 7 "$("$bin" list --store-root "$store" | grep -c '"task_id"')"
"$bin" prune --store-root "$store" --older-than 0s --status cancelled >"$tmp/out" 2>"$tmp/err"
check "exit status of prune" 0 $?
check "prune by status" 2 "$(grep -c '"[0-9]*"' "$tmp/out")"
fails_with "task $cancelled not found" status --store-root "$store" "$cancelled"
"$bin" prune --store-root "$store" --older-than 0s >/dev/null 2>&1
check "the running task stays" "$running running" \
  "$("$bin" list --store-root "$store" --format table | sed -n 2p | cut -c1-28 | tr -s ' ')"
check "nothing hidden left behind" "$running" "$(ls -A "$store")"

# In a store of its own: the one above is counted, and cleaned up at exit.
main_store=$store store=$tmp/self-killed
exit_case 2 failed "$tmp/self_killed.sh" x --exit-status
check "error of a self-killed provider" "killed by signal 9 (SIGKILL)" \
  "$(sed -n 's/^  "error": "\(.*\)",$/\1/p' "$tmp/out")"
store=$main_store

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "list: all checks passed"
