#!/usr/bin/env python3
"""Whole-process figures of morvane-backend, each next to a baseline measured
in the same run. Called by bench/run, which builds the binaries first."""

import argparse
import fcntl
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--bin", required=True)
ap.add_argument("--preload", required=True, help="shared object that disables inotify")
ap.add_argument("--runs", type=int, default=200)
ap.add_argument("--big-mb", type=int, default=200)
ap.add_argument("--only", nargs="*",
                help="submit, status, startup, wait, mcp, calls, follow, memory, queue, list, usage, "
                "prune, tail, slurm")
args = ap.parse_args()


BIN = os.path.abspath(args.bin)
# Built beside the preloaded library (bench/CMakeLists.txt).
FLOOR = os.path.join(os.path.dirname(os.path.abspath(args.preload)), "submit_floor")
WORK = tempfile.mkdtemp(prefix="morvane-bench-")
STORE = os.path.join(WORK, "store")
ROWS = []


def script(name, body):
    path = os.path.join(WORK, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


QUICK = script("quick.sh", "exit 0")
script("worker", "sleep 600")  # the body of running_task's stand-in worker
SLEEPER = script("sleeper.sh", "exec sleep 600")
ENV = dict(os.environ, MORVANE_CLAUDE_BIN=QUICK, TS_SOCKET=os.path.join(WORK, "tsp.socket"),
           TS_MAXFINISHED="10", TMPDIR=WORK)


def summary(samples):
    """Median and interquartile range of samples in seconds (kept in order)."""
    s = sorted(samples)
    q = statistics.quantiles(s, n=4) if len(s) > 1 else [s[0]] * 3
    return {"median": statistics.median(s), "p25": q[0], "p75": q[2], "samples": list(samples)}


def fmt_time(t):
    return f"{t * 1e3:.2f} ms" if t < 1 else f"{t:.2f} s"


def fmt_summary(s):
    return f"{fmt_time(s['median'])} ({fmt_time(s['p25'])}–{fmt_time(s['p75'])})"


def row(figure, ours, baseline, ratio, target):
    ROWS.append((figure, ours, baseline, ratio, target))
    print(f"  {figure}: {ours} | baseline {baseline} | {ratio}", file=sys.stderr)


def hyperfine(commands, runs=None, shell=False, env=ENV):
    """Medians and spreads of whole-process runs, in the order given."""
    out = os.path.join(WORK, "hyperfine.json")
    cmd = ["hyperfine", "--style", "none", "--warmup", "10", "--runs", str(runs or args.runs),
           "--export-json", out]
    if not shell:
        cmd.append("-N")
    subprocess.run(cmd + commands, check=True, env=env, stdout=subprocess.DEVNULL)
    with open(out) as f:
        return [summary(r["times"]) for r in json.load(f)["results"]]


def paired(commands, runs=None, env=ENV):
    """Whole-process times of commands run in turn, one run of each after the
    other, so that other work on a shared machine slows every side alike; see
    pair_ratio. No shell, output to /dev/null, 10 warm-up rounds."""
    argvs = [c.split() if isinstance(c, str) else c for c in commands]
    times = [[] for _ in argvs]
    null = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1),
               (os.POSIX_SPAWN_DUP2, null, 2)]
    for i in range(10 + (runs or args.runs)):
        # The first command is not always first in its round.
        order = list(range(len(argvs)))
        if i % 2:
            order.reverse()
        for k in order:
            t0 = time.perf_counter()
            pid = os.posix_spawn(argvs[k][0], argvs[k], env, file_actions=actions)
            _, status = os.waitpid(pid, 0)
            took = time.perf_counter() - t0
            if status != 0:
                raise RuntimeError(f"{' '.join(argvs[k])} failed: {status}")
            if i >= 10:
                times[k].append(took)
    os.close(null)
    return [summary(t) for t in times]


def pair_ratio(a, b):
    """The median of a's time over b's in the same round."""
    return statistics.median(x / y for x, y in zip(a["samples"], b["samples"]))


def pair_difference(a, b):
    """The median of a's time less b's in the same round, in seconds."""
    return statistics.median(x - y for x, y in zip(a["samples"], b["samples"]))


def ours(command, *words):
    return " ".join([BIN, command, "--store-root", STORE] + list(words))


def task_id(output):
    return json.loads(output)["task_id"]


def submit(provider=QUICK, task="x", extra=(), store=STORE):
    env = dict(ENV, MORVANE_CLAUDE_BIN=provider)
    out = subprocess.run([BIN, "submit", "--store-root", store, "--provider", "claude", "--task",
                          task, *extra], check=True, env=env, capture_output=True, text=True)
    return json.loads(out.stdout)


def wait_done(tid):
    subprocess.run([BIN, "wait", "--store-root", STORE, tid], check=True, env=ENV,
                   stdout=subprocess.DEVNULL)


def ratio(a, b):
    return f"{a['median'] / max(b['median'], 1e-6):.2f}x"


def section_submit():
    print("submit and run", file=sys.stderr)
    subprocess.run(["tsp", "true"], env=ENV, stdout=subprocess.DEVNULL, check=True)  # its server
    # Side by side, in turn: the ratios are medians of the rounds' ratios.
    setsid_f = [shutil.which("setsid"), "-f", shutil.which("true")]
    sub, setsid, tsp = paired([ours("submit", "--provider", "claude", "--task", "x"), setsid_f,
                               [shutil.which("tsp"), shutil.which("true")]])
    # The least this store's layout costs, in a store of its own and with
    # no worker syncing beside it: what the file system takes of a submit,
    # without the program's own work.
    floor_store = os.path.join(WORK, "floor")
    os.makedirs(floor_store)
    least, tsp_alone = paired([[FLOOR, floor_store], [shutil.which("tsp"), shutil.which("true")]])
    subprocess.run(["tsp", "-K"], env=ENV, stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    row("submit, provider exits at once", fmt_summary(sub),
        f"setsid -f true {fmt_summary(setsid)}", f"{pair_ratio(sub, setsid):.2f}x", "<= 2x")
    row("submit, provider exits at once", fmt_summary(sub), f"tsp true {fmt_summary(tsp)}",
        f"{pair_ratio(sub, tsp):.2f}x", "< 1x")
    row("the least a submit with this layout costs (bench/submit_floor.cpp)",
        fmt_summary(least), f"tsp true {fmt_summary(tsp_alone)}",
        f"{pair_ratio(least, tsp_alone):.2f}x", "")
    run, direct = paired([ours("run", "--provider", "claude", "--task", "x"),
                          f"{QUICK} --print x --dangerously-skip-permissions"])
    row("run, provider exits at once", fmt_summary(run),
        f"the provider alone {fmt_summary(direct)}",
        f"+{pair_difference(run, direct) * 1e3:.2f} ms", "< +2 ms")


def section_status():
    print("status", file=sys.stderr)
    running = submit(provider=SLEEPER)
    done, running_s, cat = paired([ours("status", FINISHED), ours("status", running["task_id"]),
                                   [shutil.which("cat"), META]])
    subprocess.run([BIN, "cancel", "--store-root", STORE, running["task_id"]], env=ENV,
                   stdout=subprocess.DEVNULL, check=True)
    row("status of a finished task", fmt_summary(done), f"cat meta.json {fmt_summary(cat)}",
        f"{pair_ratio(done, cat):.2f}x", "<= 1x")
    row("status of a running task", fmt_summary(running_s), f"cat meta.json {fmt_summary(cat)}",
        f"{pair_ratio(running_s, cat):.2f}x", "bounded by the liveness probe")


def section_startup():
    """Each command's cheapest call: mostly the process's start and exit."""
    print("start-up", file=sys.stderr)
    empty = os.path.join(WORK, "empty-store")
    os.makedirs(empty, mode=0o700, exist_ok=True)
    calls = {
        "version": [BIN, "version"],
        "help": [BIN, "help"],
        "status of a finished task": ours("status", FINISHED),
        "wait for a finished task": ours("wait", FINISHED),
        "logs of a finished task": ours("logs", FINISHED),
        "cancel of a finished task": ours("cancel", FINISHED),
        "list of an empty store": ours("list").replace(STORE, empty),
        "prune of an empty store": ours("prune", "--older-than", "1h").replace(STORE, empty),
    }
    true = shutil.which("true")
    for name, argv in calls.items():
        timed, bare = paired([argv, [true]], runs=max(50, args.runs // 2))
        row(f"start-up: {name}", fmt_summary(timed), f"/bin/true {fmt_summary(bare)}",
            f"{pair_ratio(timed, bare):.2f}x", "")


def new_task(**members):
    """A task directory made by hand from the finished task's record."""
    with open(META) as f:
        record = json.load(f)
    tid = f"{time.time_ns()}"
    tdir = os.path.join(STORE, tid)
    os.mkdir(tdir)
    paths = {}
    for key, name in (("stdout_path", "stdout.log"), ("stderr_path", "stderr.log"),
                      ("result_path", "result.txt"),
                      ("normalized_result_path", "normalized_result.json")):
        paths[key] = os.path.join(tdir, name)
        if name != "normalized_result.json":
            open(paths[key], "w").close()
    rec = {"task_id": tid, "request": record["request"], **paths, **members}
    with open(os.path.join(tdir, "meta.json"), "w") as f:
        json.dump(rec, f)
    return tid, tdir, rec


def running_task():
    """A running task made by hand, with a process that the program takes for
    its worker: it shows `worker --task-id <id>` and started between the
    task's creation and its start. Stop it with stop_worker."""
    tid, tdir, rec = new_task(status="running")
    holder = subprocess.Popen(["sh", "worker", "--task-id", tid], cwd=WORK,
                              start_new_session=True)
    started = time.time_ns()
    rec.update(worker_pid=holder.pid,
               started_at=time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(started // 10**9))
               + f".{started % 10**9:09d}Z")
    with open(os.path.join(tdir, "meta.json"), "w") as f:
        json.dump(rec, f)
    return holder, tid, tdir, rec


def stop_worker(holder):
    os.killpg(holder.pid, signal.SIGKILL)
    holder.wait()


def wake_latencies(env, n):
    """From the final save of a running task's record to `wait`'s report."""
    samples = []
    for _ in range(n):
        holder, tid, tdir, rec = running_task()
        try:
            p = subprocess.Popen([BIN, "wait", "--store-root", STORE, tid], env=env,
                                 stdout=subprocess.PIPE)
            # Until it blocks, and then at a random moment of the poll interval.
            time.sleep(0.3 + random.uniform(0, 0.5))
            tmp = os.path.join(tdir, "meta.json.bench.tmp")
            with open(tmp, "w") as f:
                json.dump(dict(rec, status="succeeded"), f)
            # Saved as the worker saves: under the task directory's lock.
            lock = os.open(tdir, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(lock, fcntl.LOCK_EX)
            t0 = time.monotonic()
            os.rename(tmp, os.path.join(tdir, "meta.json"))
            os.close(lock)
            p.stdout.read(1)  # the report's first byte: the caller knows now
            samples.append(time.monotonic() - t0)
            p.stdout.read()
            p.wait()
        finally:
            stop_worker(holder)
    return summary(samples)


def section_wait():
    print("wait", file=sys.stderr)
    watched = wake_latencies(ENV, 40)
    polled = wake_latencies(dict(ENV, LD_PRELOAD=os.path.abspath(args.preload)), 20)
    row("wait wake-up after the final save, watcher", fmt_summary(watched),
        f"without a watcher {fmt_summary(polled)}", ratio(watched, polled), "< 20 ms")


def first_reply(cmd, n=100):
    samples = []
    line = b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}\n'
    for _ in range(n):
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=ENV)
        p.stdin.write(line)
        p.stdin.flush()
        p.stdout.readline()
        samples.append(time.monotonic() - t0)
        p.stdin.close()
        p.wait()
    return summary(samples)


def section_mcp():
    print("mcp", file=sys.stderr)
    mcp_first = first_reply([BIN, "mcp", "--store-root", STORE])
    cat_first = first_reply(["cat"])
    row("mcp: start to the first reply", fmt_summary(mcp_first),
        f"cat echoing {fmt_summary(cat_first)}", ratio(mcp_first, cat_first), "< 10 ms")
    n = 10000
    pipelines = {
        "tools/list": ('{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n', "20,000/s"),
        "morvane_status": ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":'
                           f'"morvane_status","arguments":{{"task_id":"{FINISHED}"}}}}}}\n',
                           "5,000/s"),
    }
    for name, (line, target) in pipelines.items():
        path = os.path.join(WORK, name.replace("/", "_") + ".jsonl")
        with open(path, "w") as f:
            f.write(line * n)
        served, cat_p = hyperfine([f"{ours('mcp')} < {path} > /dev/null",
                                   f"cat {path} > /dev/null"], runs=10, shell=True)
        row(f"mcp: {n:,} pipelined {name}",
            f"{n / served['median']:,.0f}/s ({fmt_summary(served)})",
            f"cat of the requests {fmt_summary(cat_p)}", ratio(served, cat_p), f">= {target}")


class Session:
    """An mcp server fed through pipes, for figures with calls in flight."""

    def __init__(self, env=ENV):
        self.p = subprocess.Popen([BIN, "mcp", "--store-root", STORE], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=env)

    def send(self, lines):
        self.p.stdin.write("".join(line + "\n" for line in lines).encode())
        self.p.stdin.flush()

    def replies(self, n):
        """Reads n replies (progress lines are not sent without a token)."""
        for _ in range(n):
            self.p.stdout.readline()

    def ping(self):
        """Returns once every line sent before has been taken up."""
        self.send(['{"jsonrpc":"2.0","id":"ping","method":"ping"}'])
        self.replies(1)

    def rss_kb(self):
        with open(f"/proc/{self.p.pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

    def close(self):
        self.p.stdin.close()
        self.p.stdout.read()
        self.p.wait()


def tool_line(rid, name, tid):
    return (f'{{"jsonrpc":"2.0","id":{rid},"method":"tools/call","params":{{"name":"{name}",'
            f'"arguments":{{"task_id":"{tid}"}}}}}}')


def pipelined_status(session, n):
    """Seconds for n morvane_status calls sent at once, to their last reply."""
    lines = [tool_line(i, "morvane_status", FINISHED) for i in range(n)]
    t0 = time.monotonic()
    writer = threading.Thread(target=session.send, args=(lines,))
    writer.start()
    session.replies(n)
    writer.join()
    return time.monotonic() - t0


def finish_task(tdir, rec):
    tmp = os.path.join(tdir, "meta.json.bench.tmp")
    with open(tmp, "w") as f:
        json.dump(dict(rec, status="succeeded"), f)
    os.rename(tmp, os.path.join(tdir, "meta.json"))


def waits_answered(env, n):
    """From the final save of a task with n waits in flight to the last reply."""
    holder, tid, tdir, rec = running_task()
    s = Session(env)
    try:
        s.send([tool_line(i, "morvane_wait", tid) for i in range(n)])
        s.ping()
        time.sleep(0.3 + random.uniform(0, 0.5))
        t0 = time.monotonic()
        finish_task(tdir, rec)
        s.replies(n)
        return time.monotonic() - t0
    finally:
        s.close()
        stop_worker(holder)


def section_calls():
    print("mcp calls in flight", file=sys.stderr)
    waits, n, runs = 100, 10000, 5
    holder, tid, tdir, rec = running_task()
    try:
        idle = Session()
        idle.ping()
        alone = summary([pipelined_status(idle, n) for _ in range(runs)])
        idle.close()

        s = Session()
        s.ping()
        before = s.rss_kb()
        s.send([tool_line(f'"w{i}"', "morvane_wait", tid) for i in range(waits)])
        s.ping()
        time.sleep(1)
        per_call = (s.rss_kb() - before) / waits
        busy = summary([pipelined_status(s, n) for _ in range(runs)])
        finish_task(tdir, rec)
        s.replies(waits)
        s.close()
    finally:
        stop_worker(holder)
    row(f"mcp: {n:,} pipelined morvane_status, {waits} waits in flight",
        f"{n / busy['median']:,.0f}/s ({fmt_summary(busy)})",
        f"no waits in flight {n / alone['median']:,.0f}/s", ratio(busy, alone), ">= 5,000/s")
    row(f"mcp: resident memory per wait in flight ({waits} waits)", f"{per_call:.0f} KB",
        f"the idle server {before} KB", "", "< 256 KB")
    many = 200
    watched = summary([waits_answered(ENV, many) for _ in range(runs)])
    polled = summary([waits_answered(dict(ENV, LD_PRELOAD=os.path.abspath(args.preload)), many)
                      for _ in range(runs)])
    row(f"mcp: {many} waits in flight, final save to the last reply", fmt_summary(watched),
        f"without a watcher {fmt_summary(polled)}", ratio(watched, polled), "all answered")


def growing_provider(mb):
    chunk = os.path.join(WORK, "chunk")
    with open(chunk, "w") as f:
        f.write(("a line of provider output, as an agent prints it\n" * 21000)[:1 << 20])
    return script(f"grow{mb}.sh", f"for i in $(seq {mb}); do cat {chunk}; sleep 0.005; done")


def follow(mb):
    """Bytes read and CPU seconds of logs --follow over a task's whole life."""
    tid = submit(provider=growing_provider(mb), extra=("--output-format", "text"))["task_id"]
    t0 = os.times()
    # A shell's own counters take in those of the children it has waited for.
    out = subprocess.run(["sh", "-c", f"{ours('logs', '--follow', tid)} >/dev/null; "
                          "cat /proc/$$/io"], env=ENV, capture_output=True, text=True, check=True)
    t1 = os.times()
    io = dict(line.split(": ") for line in out.stdout.splitlines())
    cpu = (t1.children_user - t0.children_user) + (t1.children_system - t0.children_system)
    wait_done(tid)
    return int(io["rchar"]), cpu


def section_follow():
    print("logs --follow", file=sys.stderr)
    small_mb, big_mb = args.big_mb // 4, args.big_mb
    _, small_cpu = follow(small_mb)
    big_read, big_cpu = follow(big_mb)
    row(f"logs --follow of a {big_mb} MB log: bytes read", f"{big_read / 2**20:.1f} MB",
        f"the log, {big_mb} MB", f"{big_read / (big_mb * 2**20):.3f}x", "<= 1.05x")
    row(f"logs --follow: CPU seconds for {small_mb} MB and {big_mb} MB",
        f"{small_cpu:.2f} s, {big_cpu:.2f} s", "linear: 4x", f"{big_cpu / max(small_cpu, 1e-3):.1f}x",
        "linear")


def worker_memory(mb):
    """Resident memory of a worker while its provider runs, and its peak."""
    big = script(f"print{mb}.sh", f"head -c {mb * 2**20} /dev/zero | tr '\\0' 'x'; sleep 2")
    tid, tdir, rec = new_task(status="queued")
    rec["request"] = dict(rec["request"], output_format="text")
    with open(os.path.join(tdir, "meta.json"), "w") as f:
        json.dump(rec, f)
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", BIN, "worker", "--task-id", tid,
                          "--store-root", STORE], env=dict(ENV, MORVANE_CLAUDE_BIN=big),
                         stderr=subprocess.PIPE, text=True)
    running_kb = 0
    end = time.monotonic() + 1.5
    while time.monotonic() < end:
        time.sleep(0.05)
        try:
            with open(os.path.join(tdir, "meta.json")) as f:
                pid = json.load(f)["worker_pid"]
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f)
            running_kb = max(running_kb, int(fields["VmRSS"].split()[0]))
        except (OSError, KeyError, ValueError):
            pass
    _, err = p.communicate()
    return running_kb, int(err.strip().splitlines()[-1])


def section_memory():
    print("memory", file=sys.stderr)
    mb = args.big_mb
    running_kb, peak_kb = worker_memory(mb)
    row(f"worker resident memory while its provider prints {mb} MB",
        f"{running_kb / 1024:.1f} MB", "", "", "< 4 MB")
    row(f"worker peak memory, result extraction of {mb} MB", f"{peak_kb / 1024:.0f} MB",
        f"3x the output + 8 MB = {3 * mb + 8} MB", f"{peak_kb / 1024 / (3 * mb + 8):.2f}x", "< 1x")


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0])


def all_ended(tids, store=STORE):
    for tid in tids:
        with open(os.path.join(store, tid, "meta.json")) as f:
            if json.load(f)["status"] not in ("succeeded", "failed", "cancelled"):
                return False
    return True


def capped_batch(n, seconds, cap, store_limit=False):
    """Seconds from the first submit to the last task's final save: each task
    capped, or uncapped in a store of its own whose limit is the cap."""
    task = script("task.sh", f"exec sleep {seconds}")
    store, extra = STORE, ("--max-running", str(cap))
    if store_limit:
        store, extra = os.path.join(WORK, "limited"), ()
        subprocess.run([BIN, "queue", "--store-root", store, "--max-running", str(cap)],
                       check=True, env=ENV, stdout=subprocess.DEVNULL)
    start = time.time_ns()
    tids = [submit(task, extra=extra, store=store)["task_id"] for _ in range(n)]
    while not all_ended(tids, store):
        time.sleep(0.05)
    end = max(os.stat(os.path.join(store, tid, "meta.json")).st_mtime_ns for tid in tids)
    failed = [t for t in tids if json.load(open(os.path.join(store, t, "meta.json")))["status"]
              != "succeeded"]
    if failed:
        raise RuntimeError(f"{len(failed)} capped tasks did not succeed")
    return (end - start) / 1e9


def tsp_batch(n, seconds, cap):
    env = dict(ENV, TS_SOCKET=os.path.join(WORK, "tsp-queue.socket"), TS_MAXFINISHED=str(n + 10))
    subprocess.run(["tsp", "-S", str(cap)], env=env, check=True)
    start = time.monotonic()
    ids = [subprocess.run(["tsp", "sleep", str(seconds)], env=env, check=True,
                          capture_output=True, text=True).stdout.strip() for _ in range(n)]
    for i in ids:
        subprocess.run(["tsp", "-w", i], env=env, stdout=subprocess.DEVNULL)
    took = time.monotonic() - start
    subprocess.run(["tsp", "-K"], env=env, stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return took


def waiting_worker(seconds):
    """CPU seconds and resident memory of a worker that waits for a slot."""
    holder = submit(SLEEPER, extra=("--max-running", "1"))
    waiter = submit(QUICK, extra=("--max-running", "1"))
    time.sleep(0.5)
    pid = waiter["worker_pid"]
    cpu = proc_cpu_seconds(pid)
    rss = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        rss = max(rss, proc_rss_kb(pid))
        time.sleep(0.5)
    cpu = proc_cpu_seconds(pid) - cpu
    with open(os.path.join(STORE, waiter["task_id"], "meta.json")) as f:
        status = json.load(f)["status"]
    for t in (waiter, holder):
        subprocess.run([BIN, "cancel", "--store-root", STORE, t["task_id"]], env=ENV,
                       stdout=subprocess.DEVNULL, check=True)
    if status != "queued":
        raise RuntimeError(f"the waiting task was {status}")
    return cpu, rss


def section_queue():
    print("queue", file=sys.stderr)
    n, seconds, cap = 200, 0.2, 8
    ideal = n * seconds / cap
    ours_s = capped_batch(n, seconds, cap)
    tsp_s = tsp_batch(n, seconds, cap)
    row(f"{n} tasks of {seconds} s under a cap of {cap}: first submit to last end",
        f"{ours_s:.2f} s", f"tsp -S {cap} {tsp_s:.2f} s; ideal {ideal:.2f} s",
        f"{ours_s / ideal:.2f}x of ideal", "<= 1.2x of ideal")
    limited_s = capped_batch(n, seconds, cap, store_limit=True)
    row(f"{n} uncapped tasks of {seconds} s under a store limit of {cap}: first submit to last end",
        f"{limited_s:.2f} s", f"ideal {ideal:.2f} s", f"{limited_s / ideal:.2f}x of ideal",
        "<= 1.1x of ideal")
    wait_s = 10
    cpu, rss = waiting_worker(wait_s)
    row(f"a worker waiting for a slot: CPU over {wait_s} s, resident memory",
        f"{cpu:.2f} s, {rss / 1024:.1f} MB", "", "", "no CPU, < 4 MB")


def finished_store(path, n, **members):
    """A store of n finished tasks made by hand from the finished task's record,
    with `members` added to each."""
    with open(META) as f:
        record = json.load(f)
    os.makedirs(path)
    base = time.time_ns() - 86400 * 10**9
    day_ago = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(base // 10**9))
    for i in range(n):
        tid = str(base + i * 1000)
        tdir = os.path.join(path, tid)
        os.mkdir(tdir)
        rec = dict(record, task_id=tid, started_at=day_ago, completed_at=day_ago, **members)
        for key, name in (("stdout_path", "stdout.log"), ("stderr_path", "stderr.log"),
                          ("result_path", "result.txt"),
                          ("normalized_result_path", "normalized_result.json")):
            rec[key] = os.path.join(tdir, name)
            open(rec[key], "w").close()
        with open(os.path.join(tdir, "meta.json"), "w") as f:
            json.dump(rec, f, indent=2)


def section_tail():
    print("logs --tail", file=sys.stderr)
    tid, tdir, rec = new_task(status="succeeded", exit_code=0)
    line = b"a line of provider output, as an agent prints it, caf\xc3\xa9 \xe2\x82\xac\n"
    block = line * ((1 << 20) // len(line))
    with open(rec["stdout_path"], "wb") as f:
        while f.tell() < 1 << 30:
            f.write(block)
    size = os.path.getsize(rec["stdout_path"])
    tail, coreutils = hyperfine([ours("logs", "--tail", "10", tid),
                                 f"tail -n 10 {rec['stdout_path']}"])
    # A shell's own counters take in those of the children it has waited for.
    out = subprocess.run(["sh", "-c", f"{ours('logs', '--tail', '10', tid)} >/dev/null; "
                          "cat /proc/$$/io"], env=ENV, capture_output=True, text=True, check=True)
    io = dict(line.split(": ") for line in out.stdout.splitlines())
    row(f"logs --tail 10 of a {size / 2**30:.0f} GB log", fmt_summary(tail),
        f"tail -n 10 {fmt_summary(coreutils)}", ratio(tail, coreutils), "< 5 ms")
    row(f"logs --tail 10 of a {size / 2**30:.0f} GB log: bytes read",
        f"{int(io['rchar']) / 2**10:.1f} KB", f"the log, {size / 2**20:.0f} MB",
        f"{int(io['rchar']) / size:.6f}x", "its end only")
    shutil.rmtree(tdir, ignore_errors=True)


def section_list():
    print("list", file=sys.stderr)
    n = 10000
    big = os.path.join(WORK, "big")
    finished_store(big, n)
    (listed,) = hyperfine([ours("list").replace(STORE, big)], runs=20)
    (cat,) = hyperfine([f"cat {big}/*/meta.json > /dev/null"], runs=20, shell=True)
    row(f"list of {n:,} finished tasks", fmt_summary(listed),
        f"cat of every meta.json {fmt_summary(cat)}", ratio(listed, cat), "< 100 ms")
    # A shell's own counters take in those of the children it has waited for.
    out = subprocess.run(["sh", "-c", f"{BIN} list --store-root {big} >/dev/null; "
                          "cat /proc/$$/io"], env=ENV, capture_output=True, text=True, check=True)
    io = dict(line.split(": ") for line in out.stdout.splitlines())
    records = sum(os.path.getsize(os.path.join(big, d, "meta.json")) for d in os.listdir(big))
    row(f"list of {n:,} finished tasks: bytes read", f"{int(io['rchar']) / 2**20:.2f} MB",
        f"the records, {records / 2**20:.2f} MB", f"{int(io['rchar']) / records:.3f}x",
        "each record once")


# What a claude run keeps: every member of its figures, one model.
RUN_USAGE = {"input_tokens": 19524, "cached_input_tokens": 15015, "cache_write_tokens": 906,
             "output_tokens": 101, "reasoning_tokens": None, "total_tokens": 19625,
             "cost_usd": 0.023965, "duration_ms": 164, "num_turns": 2, "model": "claude-opus-5-6",
             "models": {"claude-opus-5-6": {"input_tokens": 19524, "output_tokens": 101,
                                            "cost_usd": 0.023965}}}


def section_usage():
    print("usage", file=sys.stderr)
    n = 10000
    big = os.path.join(WORK, "usage")
    finished_store(big, n, session_id="a5a6493f-b122-44f4-acc1-d5e51e100874", usage=RUN_USAGE)
    summed, by_model = hyperfine([ours("usage").replace(STORE, big),
                                  ours("usage", "--by", "model").replace(STORE, big)], runs=20)
    (cat,) = hyperfine([f"cat {big}/*/meta.json > /dev/null"], runs=20, shell=True)
    row(f"usage of {n:,} finished tasks", fmt_summary(summed),
        f"cat of every meta.json {fmt_summary(cat)}", ratio(summed, cat), "< 300 ms")
    row(f"usage --by model of {n:,} finished tasks", fmt_summary(by_model),
        f"cat of every meta.json {fmt_summary(cat)}", ratio(by_model, cat), "< 300 ms")
    shutil.rmtree(big, ignore_errors=True)


def section_prune():
    print("prune", file=sys.stderr)
    n = 10000
    template, big = os.path.join(WORK, "prune-template"), os.path.join(WORK, "prune")
    finished_store(template, n)
    prepare = f"rm -rf {big} && cp -a {template} {big} && sync"
    subprocess.run(prepare, shell=True, check=True)
    once = subprocess.run([BIN, "prune", "--store-root", big, "--older-than", "1m"], env=ENV,
                          check=True, capture_output=True, text=True)
    assert len(json.loads(once.stdout)["removed"]) == n and not os.listdir(big)
    out = os.path.join(WORK, "hyperfine.json")
    subprocess.run(["hyperfine", "--style", "none", "--runs", "5", "--prepare", prepare,
                    "--export-json", out, f"{BIN} prune --store-root {big} --older-than 1m",
                    f"rm -rf {big}"], check=True, env=ENV, stdout=subprocess.DEVNULL)
    with open(out) as f:
        pruned, removed = [summary(r["times"]) for r in json.load(f)["results"]]
    row(f"prune of {n:,} finished tasks", fmt_summary(pruned),
        f"rm -rf of the same directories {fmt_summary(removed)}", ratio(pruned, removed), "< 2 s")
    shutil.rmtree(big, ignore_errors=True)
    shutil.rmtree(template, ignore_errors=True)


def slurm_answers():
    try:
        out = subprocess.run(["sinfo", "-h", "-o", "%T"], capture_output=True, text=True,
                             timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return out.returncode == 0 and "idle" in out.stdout.split()


def slurm_wake_latencies(env, n):
    """From the final save of a task run as a Slurm job to `wait`'s report."""
    samples = []
    env = dict(env, MORVANE_CLAUDE_BIN=script("second.sh", "sleep 1"))
    for _ in range(n):
        tid = task_id(subprocess.run([BIN, "submit", "--store-root", STORE, "--provider",
                                      "claude", "--task", "x", "--launcher", "slurm"],
                                     check=True, env=env, capture_output=True, text=True).stdout)
        p = subprocess.Popen([BIN, "wait", "--store-root", STORE, tid], env=env,
                             stdout=subprocess.PIPE)
        p.stdout.read(1)
        woke = time.time()
        saved = os.stat(os.path.join(STORE, tid, "meta.json")).st_mtime
        samples.append(woke - saved)
        p.stdout.read()
        p.wait()
    return summary(samples)


def section_slurm():
    print("slurm", file=sys.stderr)
    if not slurm_answers():
        print("  skipped: no Slurm cluster answers (scripts/slurm-local start)", file=sys.stderr)
        return
    # The store is under /tmp: the one node of a local cluster sees it.
    env = dict(ENV, MORVANE_SLURM_ALLOW_LOCAL_ROOT="1")
    runs = min(args.runs, 60)
    sub, bare = hyperfine([ours("submit", "--provider", "claude", "--task", "x", "--launcher",
                                "slurm"), "sbatch --parsable --output=/dev/null --wrap true"], runs=runs, env=env)
    row("submit --launcher slurm", fmt_summary(sub), f"sbatch --parsable --output=/dev/null --wrap true "
        f"{fmt_summary(bare)}", ratio(sub, bare), "< 1.2x")
    polled = slurm_wake_latencies(dict(env, LD_PRELOAD=os.path.abspath(args.preload)), 10)
    row("wait wake-up after a Slurm task's final save, polling only", fmt_summary(polled),
        "-", "-", "< 1.5 s")
    subprocess.run(["scancel", "--quiet", "--me"], env=env, check=False)


FINISHED = submit()["task_id"]
wait_done(FINISHED)
META = os.path.join(STORE, FINISHED, "meta.json")
for name, section in (("submit", section_submit), ("status", section_status),
                      ("startup", section_startup),
                      ("wait", section_wait), ("mcp", section_mcp), ("calls", section_calls),
                      ("follow", section_follow), ("memory", section_memory),
                      ("queue", section_queue), ("list", section_list), ("usage", section_usage),
                      ("prune", section_prune), ("tail", section_tail),
                      ("slurm", section_slurm)):
    if not args.only or name in args.only:
        section()
shutil.rmtree(WORK, ignore_errors=True)

print("| figure | morvane-backend | baseline | ratio | target |")
print("|---|---|---|---|---|")
for r in ROWS:
    print("| " + " | ".join(r) + " |")
