#!/usr/bin/env bash
# Drives submit, run and the task commands through the built binary with
# stand-in providers: flag and argument errors, the submit summary, and the
# reports in both result modes.
set -u
bin=${1:?usage: execution_test.sh <morvane-backend>}
fixtures=$(cd "$(dirname "$0")/../fixtures/providers" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
store=$tmp/store
failures=0

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

fails_with 'flag provided but not defined: -bogus' submit --bogus
fails_with 'flag provided but not defined: -bogus' run --store-root "$store" --bogus=1
fails_with 'flag: help requested' status --help 17
fails_with 'flag needs an argument: -task' submit --provider claude --task
fails_with 'invalid value \"x\" for flag -timeout-seconds: parse error' run --timeout-seconds x
fails_with 'invalid boolean value \"maybe\" for -skip-permissions: parse error' \
  submit --skip-permissions=maybe
fails_with 'unsupported provider \"nope\"' submit --store-root "$store" --provider nope --task x
fails_with 'claude task is required' submit --store-root "$store" --provider CLAUDE --task ' '
fails_with 'unsupported codex subcommand \"Exec\"' \
  run --store-root "$store" --provider codex --subcommand Exec --task x
fails_with 'worker requires --task-id' worker --store-root "$store"
for cmd in status wait cancel; do
  fails_with "$cmd requires a single task id argument" $cmd --store-root "$store"
  fails_with "$cmd requires a single task id argument" $cmd --store-root "$store" 1 2
done
fails_with 'logs requires a single task id argument' logs --store-root "$store"
fails_with 'task 123 not found' status --store-root "$store" 123
fails_with 'task ../x not found' wait --store-root "$store" ../x

# submit prints its seven-member summary at once; wait prints the outcome.
export MORVANE_CLAUDE_BIN=$fixtures/claude_stream.sh
"$bin" submit --store-root "$store" --provider claude --task hello >"$tmp/out" 2>"$tmp/err"
check "submit exit status" 0 $?
id=$(sed -n 's/^  "task_id": "\([0-9]*\)",$/\1/p' "$tmp/out")
check "submit members" 'provider result_path status stderr_path stdout_path task_id worker_pid' \
  "$(sed -n 's/^  "\([a-z_]*\)": .*/\1/p' "$tmp/out" | tr '\n' ' ' | sed 's/ $//')"
check "submit status" '  "status": "running",' "$(grep '"status"' "$tmp/out")"
check "submit result path" "  \"result_path\": \"$store/$id/result.txt\"," "$(grep '"result_path"' "$tmp/out")"
"$bin" wait --store-root "$store" --timeout-seconds 30 "$id" >"$tmp/out" 2>"$tmp/err"
check "wait exit status" 0 $?
check "wait status" '  "status": "succeeded",' "$(grep '^  "status"' "$tmp/out")"
check "wait result" '  "result": "finished: hello",' "$(grep '^  "result"' "$tmp/out")"
check "result file" 'finished: hello' "$(cat "$store/$id/result.txt")"

# run prints the full report, or the short normalized one.
"$bin" run --store-root "$store" --provider claude --task again >"$tmp/out" 2>"$tmp/err"
check "run exit status" 0 $?
check "run first members" '"task_id" "provider" "status"' \
  "$(sed -n 's/^  \("[a-z_]*"\): .*/\1/p' "$tmp/out" | head -3 | tr '\n' ' ' | sed 's/ $//')"
"$bin" run --store-root "$store" --provider claude --task again --result-mode normalized \
  >"$tmp/out" 2>"$tmp/err"
check "normalized run members" 'error exit_code normalized_result normalized_result_path provider status task_id session_id usage' \
  "$(sed -n 's/^  "\([a-z_]*\)": .*/\1/p' "$tmp/out" | tr '\n' ' ' | sed 's/ $//')"
check "normalized run text" '    "final_text": "finished: again",' "$(grep '"final_text"' "$tmp/out")"

# A failed provider is an outcome: the report says so and the command succeeds.
export MORVANE_CLAUDE_BIN=$fixtures/fail.sh
"$bin" run --store-root "$store" --provider claude --task 2 >"$tmp/out" 2>"$tmp/err"
check "failed run exit status" 0 $?
check "failed run error" '  "error": "exit status 2: Error: stand-in failure",' "$(grep '^  "error"' "$tmp/out")"
check "failed run exit code" '  "exit_code": 2,' "$(grep '^  "exit_code"' "$tmp/out")"

# A prompt from --task-file, a file or standard input; one too long for an
# argument reaches the provider on its standard input, and the record keeps it.
export MORVANE_CLAUDE_BIN=$fixtures/input_size.sh
head -c 140000 /dev/zero | tr '\0' d >"$tmp/prompt"
claude_flags='\n--output-format\nstream-json\n--verbose\n--dangerously-skip-permissions'
for source in file stdin; do
  if [ $source = file ]; then
    "$bin" run --store-root "$store" --provider claude --task-file "$tmp/prompt" >"$tmp/out" 2>"$tmp/err"
  else
    cat "$tmp/prompt" | "$bin" run --store-root "$store" --provider claude --task-file - >"$tmp/out" 2>"$tmp/err"
  fi
  check "long prompt from $source: exit status" 0 $?
  check "long prompt from $source: what the provider got" \
    "  \"result\": \"stdin: 140000 bytes\n--print$claude_flags\"," "$(grep '^  "result"' "$tmp/out")"
  id=$(sed -n 's/^  "task_id": "\([0-9]*\)",$/\1/p' "$tmp/out")
  check "long prompt from $source: the record's prompt" "$(cat "$tmp/prompt")" \
    "$(sed -n 's/^    "task": "\(d*\)",$/\1/p' "$store/$id/meta.json")"
done
printf 'fix it' | "$bin" run --store-root "$store" --provider claude --task-file - >"$tmp/out" 2>"$tmp/err"
check "short prompt from stdin" "  \"result\": \"stdin: 0 bytes\n--print\nfix it$claude_flags\"," \
  "$(grep '^  "result"' "$tmp/out")"
fails_with 'give the prompt with --task or --task-file, not both' \
  submit --store-root "$store" --provider claude --task x --task-file "$tmp/prompt"
fails_with "read task file: open $tmp/missing: no such file or directory" \
  submit --store-root "$store" --provider claude --task-file "$tmp/missing"
# A prompt longer than the tool reads is refused before anything is created.
head -c 10485761 /dev/zero | tr '\0' d >"$tmp/prompt"
ls "$store" >"$tmp/tasks-before"
fails_with 'claude prompt too large: 10485761 bytes, the limit is 10485760' \
  submit --store-root "$store" --provider claude --task-file "$tmp/prompt"
check "no task after the refusal" "$(cat "$tmp/tasks-before")" "$(ls "$store")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "execution: all checks passed"
