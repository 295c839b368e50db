#!/usr/bin/env bash
# Tasks run as jobs of a real Slurm cluster (scripts/slurm-local), whose node
# is another host to this side: its own host name, and pids that are no
# processes here. Skips (77) when no cluster answers.
set -u
bin=${1:?usage: slurm_test.sh <morvane-backend>}
fixtures=$(cd "$(dirname "$0")/../fixtures/providers" && pwd)
if [ -z "${SLURM_CONF:-}" ]; then
  SLURM_CONF=${MORVANE_SLURM_STATE:-/tmp/morvane-slurm}/slurm.conf
  export SLURM_CONF
fi
if ! command -v sbatch >/dev/null || [ ! -f "$SLURM_CONF" ] ||
  ! timeout 10 sinfo -h -o %T 2>/dev/null | grep -qx idle; then
  echo "SKIP: no Slurm cluster answers (start one with scripts/slurm-local start)"
  exit 77
fi
tmp=$(mktemp -d)
store=$tmp/store
failures=0
cleanup() {
  for id in $(ls "$store" 2>/dev/null); do
    job=$(sed -n 's/^  "slurm_job_id": "\([0-9]*\)".*/\1/p' "$store/$id/meta.json" 2>/dev/null)
    [ -n "$job" ] && scancel "$job" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
member() { sed -n "s/^  \"$1\": //p" "$tmp/out" | sed 's/,$//; s/^"//; s/"$//'; }
record() { sed -n "s/^  \"$2\": //p" "$store/$1/meta.json" | sed 's/,$//; s/^"//; s/"$//'; }
submit() { "$bin" submit --store-root "$store" --provider claude "$@" >"$tmp/out" 2>"$tmp/err" && member task_id; }
status_of() { "$bin" status --store-root "$store" "$1" >"$tmp/out" 2>"$tmp/err"; member "${2:-status}"; }
# Polls until `cmd` prints `want` (60 s at most); prints what it saw last.
eventually() { # want, command...
  local want=$1 got=""
  shift
  for _ in $(seq 240); do
    got=$("$@")
    [ "$got" = "$want" ] && break
    sleep 0.25
  done
  echo "$got"
}
tasks() { find "$store" -mindepth 2 -maxdepth 2 -name meta.json | wc -l; }

# A store under /tmp is this host's alone; the one node here sees it too.
export MORVANE_SLURM_ALLOW_LOCAL_ROOT=1 MORVANE_CLAUDE_BIN=$fixtures/mark.sh MARKS=$tmp/marks
unset MORVANE_LAUNCHER MORVANE_SLURM_ARGS MORVANE_SLURM_BIN MORVANE_MAX_RUNNING MORVANE_MAX_RUNNING_CLAUDE
mkdir -p "$store"

# A task runs on the node: its result, its host and its job. While it runs,
# status goes on saying "running" past the repair's grace: the worker's pid
# is of the node's, and never judged here.
id=$(MARK_SECONDS=8 submit --task one --launcher slurm)
check "submit launcher" slurm "$(member launcher)"
check "submit status" queued "$(member status)"
job=$(member slurm_job_id)
check "submit job id is digits" yes "$([[ $job =~ ^[0-9]+$ ]] && echo yes)"
check "job name" "morvane-$id" "$(squeue -h -t all -j "$job" -o %j)"
check "running" running "$(eventually running status_of "$id")"
sleep 3
check "still running on the node" running "$(status_of "$id")"
check "status host" "$(sinfo -h -o %n)" "$(member host)"
check "status job" "$job" "$(member slurm_job_id)"
"$bin" wait --store-root "$store" "$id" >"$tmp/out" 2>"$tmp/err"
check "wait status" succeeded "$(member status)"
check "wait result" "finished: one" "$(member result)"
check "node is another host" yes "$([ "$(member host)" != "$(hostname)" ] && echo yes)"
check "job output in the task's directory" yes "$([ -f "$store/$id/slurm.out" ] && echo yes)"

# logs --follow ends with the task, with its output.
id=$(MARK_SECONDS=1 submit --task followed --launcher slurm)
"$bin" logs --store-root "$store" --follow "$id" >"$tmp/follow" 2>"$tmp/err"
check "follow ends with the status" '{"status":"succeeded","stream":"status"}' "$(tail -n 1 "$tmp/follow")"
check "follow saw the output" 1 "$(grep -c 'finished: followed' "$tmp/follow")"

# MORVANE_LAUNCHER chooses the launcher when the flag does not; --time
# follows the time limit, in whole minutes with a margin.
id=$(MORVANE_LAUNCHER=slurm MARK_SECONDS=0 submit --task by-variable --timeout-seconds 90)
check "launcher from the variable" slurm "$(record "$id" launcher)"
check "time limit" 3:00 "$(squeue -h -t all -j "$(record "$id" slurm_job_id)" -o %l)"
"$bin" wait --store-root "$store" "$id" >"$tmp/out" 2>&1

# Cancel of a running and of a pending task; a pending job never starts.
running=$(MARK_SECONDS=60 submit --task long --launcher slurm)
pending=$(submit --task held --launcher slurm --slurm-arg=--hold)
check "running before cancel" running "$(eventually running status_of "$running")"
check "held stays queued" queued "$(status_of "$pending")"
for t in "$running" "$pending"; do
  "$bin" cancel --store-root "$store" "$t" >"$tmp/out" 2>"$tmp/err"
  check "cancel status" cancelled "$(member status)"
  check "cancel error" "task cancelled by user" "$(member error)"
done
check "running job ended" CANCELLED "$(squeue -h -t all -j "$(record "$running" slurm_job_id)" -o %T)"
check "pending job ended" CANCELLED "$(squeue -h -t all -j "$(record "$pending" slurm_job_id)" -o %T)"
check "pending never started" 0 "$(grep -c 'start held' "$tmp/marks")"
check "long stopped" 0 "$(grep -c 'end long' "$tmp/marks")"

# Jobs scancelled from outside: the running worker says so, a pending one
# is repaired from Slurm's state.
outside=$(MARK_SECONDS=60 submit --task outside --launcher slurm)
check "outside running" running "$(eventually running status_of "$outside")"
scancel "$(record "$outside" slurm_job_id)"
check "outside cancelled" cancelled "$(eventually cancelled status_of "$outside")"
check "outside error" "slurm job $(record "$outside" slurm_job_id) was stopped by slurm (scancel from outside, a time limit or a preemption)" "$(member error)"
held=$(submit --task held-outside --launcher slurm --slurm-arg=--hold)
scancel "$(record "$held" slurm_job_id)"
check "held repaired" cancelled "$(eventually cancelled status_of "$held")"
check "held error" "slurm job $(record "$held" slurm_job_id) ended in state CANCELLED before its worker started" "$(member error)"

# list repairs one too, from one look at all of the user's jobs.
listed=$(submit --task held-listed --launcher slurm --slurm-arg=--hold)
scancel "$(record "$listed" slurm_job_id)"
sleep 3
"$bin" list --store-root "$store" --limit 1 >"$tmp/out" 2>"$tmp/err"
check "list repaired" '"status": "cancelled",' "$(grep -m1 '"status"' "$tmp/out" | tr -d ' ' | sed 's/:/: /')"

# A Slurm that cannot be asked leaves the task as stored, with a warning.
mkdir -p "$tmp/down"
printf '#!/bin/sh\necho "slurm_load_jobs error: Unable to contact slurm controller (connect failure)" >&2\nexit 1\n' >"$tmp/down/squeue"
chmod +x "$tmp/down/squeue"
asked=$(MARK_SECONDS=60 submit --task unasked --launcher slurm)
check "unasked running" running "$(eventually running status_of "$asked")"
PATH=$tmp/down:$PATH "$bin" status --store-root "$store" "$asked" >"$tmp/out" 2>"$tmp/err"
check "unknown keeps the task" running "$(member status)"
check "unknown warns" 1 "$(grep -c 'cannot ask slurm' "$tmp/err")"
"$bin" cancel --store-root "$store" "$asked" >/dev/null 2>&1

# Tasks one at a time, each a second long, never two providers at once by
# their own marks.
one_at_a_time() { # name, count, submit arguments...
  local name=$1 count=$2 t ids=()
  shift 2
  : >"$tmp/marks"
  for n in $(seq "$count"); do ids+=("$(MARK_SECONDS=1 submit --task "$name$n" --launcher slurm "$@")"); done
  for t in "${ids[@]}"; do
    "$bin" wait --store-root "$store" "$t" >"$tmp/out" 2>&1
    check "$name task" succeeded "$(member status)"
  done
  check "$name never overlap" "$(printf 'start end %.0s' $(seq "$count") | sed 's/ $//')" \
    "$(awk '{print $1}' "$tmp/marks" | paste -sd' ')"
}
# A cap of 1 across the cluster, and the store's own limit.
one_at_a_time capped 3 --max-running 1
"$bin" queue --store-root "$store" --max-running 1 >/dev/null 2>&1
one_at_a_time limited 2
"$bin" queue --store-root "$store" --max-running 0 >/dev/null 2>&1

# Refusals leave no task behind.
before=$(tasks)
fails_with "start worker: submit slurm job: sbatch: error: invalid partition specified: nope; sbatch: error: Batch job submission failed: Invalid partition name specified" \
  submit --store-root "$store" --provider claude --task x --launcher slurm --slurm-arg=--partition=nope
check "no task after a bad partition" "$before" "$(tasks)"
"$bin" submit --store-root "$store" --provider claude --task x --launcher slurm --slurm-arg=--bogus >"$tmp/out" 2>"$tmp/err"
check "bad option refused" 1 $?
check "bad option named" 1 "$(grep -c "unrecognized option '--bogus'" "$tmp/err")"
check "no task after a bad option" "$before" "$(tasks)"
mkdir -p "$tmp/nosbatch"
ln -s "$(command -v sh)" "$tmp/nosbatch/sh"
command_fails_with "start worker: sbatch not found on PATH" env PATH="$tmp/nosbatch" \
  "$bin" submit --store-root "$store" --provider claude --task x --launcher slurm
check "no task without sbatch" "$before" "$(tasks)"
command_fails_with "store root $store is on this host only (a temporary file system); slurm's nodes cannot see it: use a shared file system, or MORVANE_SLURM_ALLOW_LOCAL_ROOT=1 on a one-node cluster" \
  env MORVANE_SLURM_ALLOW_LOCAL_ROOT= "$bin" submit --store-root "$store" --provider claude --task x --launcher slurm
check "no task on a local root" "$before" "$(tasks)"
fails_with 'unknown launcher \"moon\"' submit --store-root "$store" --provider claude --task x --launcher moon
fails_with "--slurm-arg needs the slurm launcher" submit --store-root "$store" --provider claude --task x --slurm-arg=-N1
check "no task after a bad launcher" "$before" "$(tasks)"

# The local launcher beside it: its record and report as before.
id=$(MARK_SECONDS=0 submit --task here)
check "local submit has no job" "" "$(member slurm_job_id)$(member launcher)"
"$bin" wait --store-root "$store" "$id" >"$tmp/out" 2>"$tmp/err"
check "local task" succeeded "$(member status)"
check "local record names no launcher" 0 "$(grep -cE '"(launcher|host|slurm_job_id)"' "$store/$id/meta.json")"

# list shows the launcher and the host.
"$bin" list --store-root "$store" --limit 2 >"$tmp/out"
check "list local entry" 0 "$(sed -n '/"task": "here"/,/}/p' "$tmp/out" | grep -c launcher)"
"$bin" list --store-root "$store" --format table >"$tmp/out"
check "table header" "ID STATE PROVIDER LAUNCHER HOST AGE TOKENS COST TASK" "$(head -n 1 "$tmp/out" | tr -s ' ')"
check "table local row" "local -" "$(grep ' here$' "$tmp/out" | awk '{print $4, $5}')"
check "table slurm row" "slurm $(sinfo -h -o %n)" "$(grep ' capped1$' "$tmp/out" | awk '{print $4, $5}')"

# A retry runs where the task ran, whatever MORVANE_LAUNCHER says now.
MORVANE_LAUNCHER=slurm MARK_SECONDS=0 "$bin" retry --store-root "$store" "$(record "$id" task_id)" >"$tmp/out" 2>"$tmp/err"
check "retry of a local task" "yes:" "$([ -n "$(member task_id)" ] && echo yes):$(member launcher)"
slurm_task=$(grep -l '"task": "capped1"' "$store"/*/meta.json | head -n 1 | xargs dirname | xargs basename)
MORVANE_LAUNCHER=local MARK_SECONDS=0 "$bin" retry --store-root "$store" "$slurm_task" >"$tmp/out" 2>"$tmp/err"
check "retry of a slurm task" slurm "$(member launcher)"
"$bin" wait --store-root "$store" "$(member task_id)" >"$tmp/out" 2>&1
check "retried on slurm" succeeded "$(member status)"

# The MCP task tools take the launcher too.
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"morvane_run","arguments":{"provider":"claude","task":"over-mcp","launcher":"slurm"}}}' |
  MARK_SECONDS=0 "$bin" mcp --store-root "$store" >"$tmp/out" 2>"$tmp/err"
check "mcp run on slurm" 1 "$(grep -c 'finished: over-mcp' "$tmp/out")"
check "mcp run names the job" 1 "$(grep '"id":2' "$tmp/out" | grep -c 'slurm_job_id')"

# run waits for the job.
MARK_SECONDS=0 "$bin" run --store-root "$store" --provider claude --task ran --launcher slurm >"$tmp/out" 2>"$tmp/err"
check "run on slurm" succeeded "$(member status)"

# Through a view of the store that raises no inotify event for the node's
# writes (as on NFS), a follow with a long interval of its own still ends
# with the task: it looks again once a second.
if command -v bindfs >/dev/null && unshare --mount true 2>/dev/null; then
  id=$(MARK_SECONDS=2 submit --task viewed --launcher slurm)
  unshare --mount sh -c 'bindfs -o nonempty "$1" "$1" 2>/dev/null || exit 77
    timeout 60 "$2" logs --store-root "$1" --follow --poll-ms 600000 "$3"; s=$?
    umount "$1"; exit $s' view "$store" "$bin" "$id" >"$tmp/follow" 2>"$tmp/err"
  case $? in
    0) check "follow through the view" '{"status":"succeeded","stream":"status"}' "$(tail -n 1 "$tmp/follow")" ;;
    77) echo "the view of the store was not made; bindfs needs FUSE" ;;
    *) check "follow through the view ends" 0 1 ;;
  esac
fi

# A stop signal to run cancels the job's task, as it cancels a run in place.
MARK_SECONDS=60 "$bin" run --store-root "$store" --provider claude --task interrupted \
  --launcher slurm >"$tmp/run" 2>"$tmp/err" &
runner=$!
interrupted() { grep -l '"task": "interrupted"' "$store"/*/meta.json 2>/dev/null | head -n 1; }
eventually yes sh -c "grep -q 'start interrupted' '$tmp/marks' 2>/dev/null && echo yes" >/dev/null
kill -INT "$runner"
wait "$runner"
check "interrupted run" cancelled "$(sed -n 's/^  "status": "\(.*\)",$/\1/p' "$tmp/run")"
check "interrupted job ended" CANCELLED "$(squeue -h -t all -j "$(sed -n 's/^  "slurm_job_id": "\(.*\)",*$/\1/p' "$(interrupted)")" -o %T)"

# A node lost at once (the node's namespace ended, on the cluster of
# scripts/slurm-local only): Slurm ends the job NODE_FAIL after SlurmdTimeout
# and a ping, and status fails the task with that state. The cluster is
# started again afterwards.
state=$(dirname "$SLURM_CONF")
if [ -f "$state/node.pid" ] && [ "$SLURM_CONF" = "${MORVANE_SLURM_STATE:-/tmp/morvane-slurm}/slurm.conf" ]; then
  lost=$(MARK_SECONDS=300 submit --task lost --launcher slurm)
  check "lost running" running "$(eventually running status_of "$lost")"
  node=$(cat "$state/node.pid")
  kill -KILL "$(cat "/proc/$node/task/$node/children")" "$node" 2>/dev/null
  check "lost node fails the task" failed "$(eventually failed status_of "$lost")"
  check "lost node error" "slurm job $(record "$lost" slurm_job_id) ended in state NODE_FAIL before its worker recorded an end" "$(member error)"
  "$(dirname "$0")/../../scripts/slurm-local" start >/dev/null 2>&1
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo ok
