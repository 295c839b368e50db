#!/usr/bin/env bash
# What the binary does with a store, records and requests it cannot trust:
# roots another user could change, a copied task directory, a symbolic link
# as a task directory, NUL bytes and lone surrogates in MCP requests.
set -u
bin=${1:?usage: trust_test.sh <morvane-backend>}
fixtures=$(cd "$(dirname "$0")/../fixtures/providers" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
store=$tmp/store
failures=0

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

# One MCP request line, its reply.
mcp() { printf '%s\n' "$2" | "$bin" mcp --store-root "$1" 2>/dev/null; }

# The default root without HOME (a service, env -i) lies under TMPDIR: a
# directory another user made there first is refused, never used.
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$tmp/t/morvane-backend"
  chown 4242:4242 "$tmp/t/morvane-backend"
  command_fails_with "refusing task root $tmp/t/morvane-backend/tasks: $tmp/t/morvane-backend is owned by uid 4242" \
    env -i TMPDIR="$tmp/t" "$bin" status 1
  command_fails_with "refusing task root $tmp/t/morvane-backend/tasks: $tmp/t/morvane-backend is owned by uid 4242" \
    env -i TMPDIR="$tmp/t" "$bin" mcp
else
  echo "note: skipped the root owned by another user: it needs root"
fi
mkdir -m 0777 "$tmp/open"
chmod 0777 "$tmp/open"
owner="user $(id -un) (uid $(id -u))"
command_fails_with "refusing task root $tmp/open: writable by group and others (mode 0777, owner $owner)" \
  "$bin" status --store-root "$tmp/open" 1

# A created root is private; a finished task, copied as a backup, is not a
# second task, and looking at the copy changes nothing in the original.
export MORVANE_CLAUDE_BIN=$fixtures/say.sh
"$bin" run --store-root "$store" --provider claude --output-format text --task hi >"$tmp/out" 2>&1
check "run exit status" 0 $?
check "root mode" 700 "$(stat -c %a "$store")"
id=$(sed -n 's/^  "task_id": "\(.*\)",$/\1/p' "$tmp/out")
cp -a "$store/$id" "$store/$id.bak"
before=$(cat "$store/$id/meta.json")
for cmd in status cancel logs; do
  command_fails_with "task $id.bak not found: its record names task \\\"$id\\\"" \
    "$bin" $cmd --store-root "$store" "$id.bak"
done
check "original record untouched" "$before" "$(cat "$store/$id/meta.json")"

# Over MCP the same errors are internal errors (-32603) with their text.
mv "$store/$id" "$store/$id.real"
ln -s "$store/$id.real" "$store/$id"
check "symbolic link as task dir over MCP" \
  "{\"error\":{\"code\":-32603,\"message\":\"refusing task dir $store/$id: a symbolic link\"},\"id\":3,\"jsonrpc\":\"2.0\"}" \
  "$(mcp "$store" '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"morvane_status","arguments":{"task_id":"'"$id"'"}}}')"

# A NUL byte in a request's text is refused before anything is created.
entries=$(ls "$store" | wc -l)
for args in '"task":"a\u0000b"' '"task":"x","working_dir":"/tmp\u0000/etc"' '"task":"x","args":["ok","-\u0000"]'; do
  reply=$(mcp "$store" '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"morvane_submit","arguments":{"provider":"claude",'"$args"'}}}')
  check "NUL byte in $args" 1 "$(printf '%s' "$reply" | grep -c '"code":-32603,"message":"[a-z_]*\(\[1\]\)\? contains a NUL byte"')"
done
check "no task created by refused requests" "$entries" "$(ls "$store" | wc -l)"

# A lone surrogate escape is U+FFFD, not an undecodable request.
check "lone surrogate in a request" \
  '{"error":{"code":-32601,"message":"method not found: ping'$'\xef\xbf\xbd''"},"id":5,"jsonrpc":"2.0"}' \
  "$(mcp "$store" '{"jsonrpc":"2.0","id":5,"method":"ping\ud83d"}')"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "trust: all checks passed"
