#!/usr/bin/env bash
# Drives the built binary as a user does: help, unknown commands, the error line.
set -u
bin=${1:?usage: cli_test.sh <morvane-backend>}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

check() { # name, expected, actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

help='morvane-backend

Commands:
  submit --provider <name> --task <text> [--working-dir dir] [--arg value...]
  run --provider <name> --task <text> [--working-dir dir] [--arg value...]
  status [--store-root dir] <task-id>
  wait [--store-root dir] [--timeout-seconds n] <task-id>
  logs [--store-root dir] [--follow] <task-id>
  cancel [--store-root dir] <task-id>
  mcp [--store-root dir]
  list [--store-root dir] [--status s] [--provider p] [--limit n]
  prune [--store-root dir] --older-than <duration> [--status s] [--dry-run]
  version'

for args in "" "help" "-h" "--help" "help extra"; do
  # shellcheck disable=SC2086
  "$bin" $args >"$tmp/out" 2>"$tmp/err"
  check "exit status of '$args'" 0 $?
  check "help of '$args'" "$help" "$(cat "$tmp/out")"
  check "help of '$args' ends with one line feed" "0a" "$(tail -c 1 "$tmp/out" | od -An -tx1 | tr -d ' ')"
  check "stderr of '$args'" "" "$(cat "$tmp/err")"
done

for word in HELP Help -help "" bogus; do
  "$bin" "$word" 17 >"$tmp/out" 2>"$tmp/err"
  check "exit status of '$word'" 1 $?
  check "stdout of '$word'" "" "$(cat "$tmp/out")"
  line=$(cat "$tmp/err")
  # Exactly four members: time, level, msg, error.
  rest=$(printf '%s' "$line" | sed -E 's/^\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9]{2}:[0-9]{2})",//')
  check "log line of '$word'" "\"level\":\"ERROR\",\"msg\":\"command failed\",\"error\":\"unknown command \\\"$word\\\"\"}" "$rest"
  check "one log line for '$word'" 1 "$(wc -l <"$tmp/err" | tr -d ' ')"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "cli: all checks passed"
