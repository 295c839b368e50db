#!/usr/bin/env python3
"""Workers killed at any moment, and a full disk: every task still ends.

usage: crash.py <morvane-backend> [--tasks N] [--seconds S] [--seed X] [--no-disk]

Kills: N tasks are submitted by 8 threads with stand-in providers of varying
length and output size; after a random 0-300 ms each worker gets SIGKILL,
before its provider starts, while it runs or while the results are written.
Meanwhile `status` runs on recent tasks and a reader process decodes every
meta.json as fast as it can. Afterwards `status` on each task must report it
terminal: "succeeded" with its exact answer when the kill came too late,
else "failed" by the dead-worker repair. The provider groups left behind are
killed at the end.

Full disk: the store goes on a 64 KiB tmpfs (skipped with a note when it
cannot be mounted); tasks fill it at several levels of free space. Every
command must either succeed or print one JSON error line and exit 1, every
meta.json must decode, and once space is freed every task must end.
S bounds the whole run so that nothing hangs. Exits 1 on any mismatch.
"""
import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
from common import Expect, Tally  # noqa: E402

KILLERS = 8
POLLERS = 2
PAGE = 4096
TMPFS_SIZE = 64 << 10
# Free space when a task is submitted: none, then a few pages.
LEVELS = (0, PAGE, 2 * PAGE, 3 * PAGE, 4 * PAGE, 12 * PAGE)


def proc_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rindex(")") + 2]
    except (OSError, ValueError):
        return None


def read_meta(root, task_id):
    try:
        with open(os.path.join(root, task_id, "meta.json"), "rb") as f:
            return json.loads(f.read())
    except (OSError, ValueError):
        return {}


class Kills:
    def __init__(self, binary, tasks, deadline, rng, tmp, tally):
        self.tally, self.rng, self.deadline = tally, rng, deadline
        self.root = os.path.join(tmp, "store")
        os.makedirs(self.root)
        self.mark = f"crash-{os.getpid()}-{rng.randrange(1 << 30)}"
        self.bin = common.Binary(binary, self.root, common.environment(self.root, self.mark), tmp,
                                 tally)
        self.total = tasks
        self.lock = threading.Lock()
        self.started = 0
        self.tasks = []  # (Expect, phase, child pid seen at the kill)
        self.recent = []  # submitted, maybe not killed yet
        self.done = False

    def killer(self):
        while time.monotonic() < self.deadline:
            with self.lock:
                if self.started >= self.total:
                    return
                n = self.started
                self.started += 1
                seed = self.rng.randrange(1 << 40)
                roll = self.rng.random()
                # A third of the kills wait for the provider's end, to land while
                # the results are written; the others come after 0-300 ms.
                delay = None if roll < 0.33 else 0.0 if roll < 0.45 else self.rng.uniform(0.0, 0.3)
            exp = Expect(f"crash #{n} seed {seed} mode crash «ü»")
            p = self.bin.run("submit", "--provider", "claude", "--task", exp.text)
            if p is None:
                continue
            doc, problem = common.document(p, "submit")
            if problem:
                self.tally.fail(problem)
                continue
            exp.id, worker = doc["task_id"], doc["worker_pid"]
            with self.lock:
                self.recent.append(exp)
            if delay is None:
                self.await_provider_end(exp.id)
            else:
                time.sleep(delay)
            phase, child = self.kill(exp.id, worker)
            self.tally.add(f"kill {phase}")
            with self.lock:
                self.tasks.append((exp, phase, child))

    def await_provider_end(self, task_id):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            meta = read_meta(self.root, task_id)
            child = meta.get("child_pid", 0)
            if meta.get("status") in common.TERMINAL or \
                    child and proc_state(child) in (None, "Z", "X"):
                return
            time.sleep(0.0005)

    def kill(self, task_id, worker):
        """SIGKILL to the task's worker; the phase it was in as seen just before."""
        meta = read_meta(self.root, task_id)
        child = meta.get("child_pid", 0)
        if meta.get("status") in common.TERMINAL:
            phase = "after the final record"
        elif not child:
            phase = "before the provider started"
        elif proc_state(child) not in (None, "Z", "X"):
            phase = "while the provider ran"
        else:
            phase = "while the results were written"

        def is_worker(pid):
            args = common.cmdline(pid)
            return b"worker" in args and task_id.encode() in args

        if not common.kill_verified(worker, is_worker):
            return "after the worker ended", child
        self.tally.add("faults injected")
        return phase, child

    def poller(self):
        """`status` on recent tasks while their workers are being killed."""
        while not self.done and time.monotonic() < self.deadline:
            with self.lock:
                recent = self.recent[-8:]
            if not recent:
                time.sleep(0.01)
                continue
            exp = self.rng.choice(recent)
            p = self.bin.run("status", exp.id)
            if p is not None:
                self.tally.add("status calls")
                problem = common.document(p, f"status {exp.id}")[1]
                if problem:
                    self.tally.fail(problem)

    def go(self):
        stop_file = os.path.join(os.path.dirname(self.root), "stop-reading")
        reader = common.start_reader(self.root, stop_file)
        self.tally.add("processes")
        pollers = [threading.Thread(target=self.poller) for _ in range(POLLERS)]
        killers = [threading.Thread(target=self.killer) for _ in range(KILLERS)]
        for t in pollers + killers:
            t.start()
        for t in killers:
            t.join()
        self.done = True
        for t in pollers:
            t.join()

        # Every task once more: terminal, with the outcome its kill allows.
        outcomes = {}
        with ThreadPoolExecutor(32) as pool:
            reports = list(pool.map(lambda t: self.bin.run("status", t[0].id), self.tasks))
        for (exp, phase, child), p in zip(self.tasks, reports):
            if p is None:
                continue
            self.tally.add("status calls")
            rep, problem = common.document(p, f"status {exp.id}")
            if problem:
                self.tally.fail(problem)
                continue
            state = rep.get("status")
            key = f"{phase} -> {state}"
            outcomes[key] = outcomes.get(key, 0) + 1
            if state == "succeeded":
                for problem in common.report_problems(rep, exp, final=True):
                    self.tally.fail(problem)
                for problem in common.file_problems(self.root, exp):
                    self.tally.fail(problem)
            elif state != "failed" or rep.get("error") != common.DEAD_WORKER:
                self.tally.fail(f"task {exp.id} killed {phase}: {state!r}, {rep.get('error')!r}")
            meta = read_meta(self.root, exp.id)
            if meta.get("status") not in common.TERMINAL:
                self.tally.fail(f"task {exp.id}: meta.json says {meta.get('status')!r}")
            if child and meta.get("child_pid") != child:
                self.tally.fail(f"task {exp.id}: child_pid {child} was recorded, "
                                f"now {meta.get('child_pid')!r}")
        with open(stop_file, "w"):
            pass
        common.reader_result(reader, self.tally)
        self.tally.add("stray meta.json temporaries", len(common.stray_temporaries(self.root)))

        child_pids = [read_meta(self.root, t[0].id).get("child_pid", 0) for t in self.tasks]
        common.kill_leftovers(child_pids, self.mark, self.tally)
        time.sleep(0.2)
        if common.marked_processes(self.mark):
            self.tally.fail(f"processes survive the cleanup: {common.marked_processes(self.mark)}")
        if len(self.tasks) != self.total:
            self.tally.fail(f"{len(self.tasks)} tasks of {self.total}")
        return outcomes


class FullDisk:
    """A store on a tiny tmpfs, filled at several levels of free space."""

    def __init__(self, binary, tmp, tally):
        self.tally = tally
        self.mount = os.path.join(tmp, "full")
        os.makedirs(self.mount)
        self.root = os.path.join(self.mount, "store")
        self.filler = os.path.join(self.mount, "filler")
        self.mark = f"disk-{os.getpid()}"
        self.bin = common.Binary(binary, self.root, common.environment(self.root, self.mark), tmp,
                                 tally)
        self.ids = []
        self.errors = {}
        self.levels = []  # (free bytes, submit outcome, task ids made)
        self.ended = {}

    def command(self, *args):
        """A command that either succeeds with JSON or fails clearly."""
        p = self.bin.run(*args, bound=common.COMMAND_BOUND)
        if p is None:
            return None
        self.tally.add("full-disk commands")
        if p.returncode == 0 and args[0] == "logs" and "--follow" in args:
            # A read does not fail for want of space: the follow saw the task
            # end (its repair reported, if not saved) and printed whole lines.
            lines = p.stdout.split(b"\n")
            try:
                items = [json.loads(line) for line in lines[:-1]]
            except ValueError:
                items = []
            if lines[-1] != b"" or not items or items[-1].get("stream") != "status":
                self.tally.fail(f"full disk: logs --follow: not whole lines ending with the "
                                f"status: {p.stdout[-200:]!r}")
            return None
        if p.returncode == 0:
            doc, problem = common.document(p, " ".join(args[:2]))
            if problem:
                self.tally.fail("full disk: " + problem)
            return doc
        problem = common.error_line_problem(p, streamed=args[0] == "logs" and "--follow" in args)
        if problem:
            self.tally.fail(f"full disk: {' '.join(args[:2])}: {problem}")
            return None
        self.tally.add("full-disk clear errors")
        text = json.loads(p.stderr.decode().splitlines()[-1])["error"]
        # The task ids and paths vary; the kind of error is what counts.
        kind = f"{args[0]}: " + re.sub(r"\d+", "<id>", text.split(":")[0])
        with self.tally.lock:
            self.errors[kind] = self.errors.get(kind, 0) + 1
        return None

    def fill_to(self, free):
        """Grows the filler until at most `free` bytes are left."""
        with open(self.filler, "ab") as f:
            while True:
                st = os.statvfs(self.mount)
                left = st.f_bavail * st.f_frsize
                if left <= free:
                    return
                try:
                    f.write(b"\0" * min(PAGE, left - free))
                    f.flush()
                except OSError:
                    return

    def make_room(self):
        """What an operator would do: drop the filler and the big logs."""
        if os.path.exists(self.filler):
            os.remove(self.filler)
        for task_id in self.ids:
            for name in ("stdout.log", "stderr.log"):
                path = os.path.join(self.root, task_id, name)
                if os.path.exists(path):
                    os.truncate(path, 0)

    def check_metas(self):
        for entry in os.scandir(self.root):
            path = os.path.join(entry.path, "meta.json")
            if not os.path.exists(path):
                continue
            self.tally.add("full-disk meta.json reads")
            with open(path, "rb") as f:
                data = f.read()
            try:
                json.loads(data)
            except ValueError:
                self.tally.fail(f"full disk: {path} does not decode: {data[:80]!r}")

    def go(self):
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_SIZE}", "tmpfs", self.mount],
                           capture_output=True)
        if r.returncode != 0:
            print(f"note: full-disk check skipped, cannot mount a tmpfs: "
                  f"{r.stderr.decode().strip()}")
            return False
        try:
            os.makedirs(self.root)
            for free in LEVELS:
                self.make_room()
                self.fill_to(free)
                before = set(os.listdir(self.root))
                # Output that fills whatever is left.
                doc = self.command("submit", "--provider", "claude", "--task",
                                   f"disk seed {free} mode fill fill {TMPFS_SIZE}")
                made = sorted(set(os.listdir(self.root)) - before)
                self.ids += made
                self.levels.append((free, "started" if doc else "failed clearly", made))
                for task_id in made:
                    with ThreadPoolExecutor(4) as pool:
                        for args in (("wait", "--timeout-seconds", "2"), ("status",), ("logs",),
                                     ("logs", "--follow")):
                            pool.submit(self.command, *args, task_id)
                self.check_metas()
            # With room again, every task that has a record must end.
            self.make_room()
            for task_id in self.ids:
                self.ended[task_id] = self.task_end(task_id)
            self.check_metas()
        finally:
            # Every worker and provider of these tasks has ended by now.
            end = time.monotonic() + 10
            while common.marked_processes(self.mark) and time.monotonic() < end:
                time.sleep(0.1)
            if common.marked_processes(self.mark):
                self.tally.fail(f"full disk: processes still running: "
                                f"{common.marked_processes(self.mark)[:10]}")
                common.kill_leftovers([], self.mark, self.tally)
            r = subprocess.run(["umount", self.mount], capture_output=True)
            if r.returncode != 0:
                subprocess.run(["umount", "-l", self.mount], capture_output=True)
                self.tally.fail(f"full disk: umount: {r.stderr.decode().strip()}")
        return True

    def state(self, task_id):
        return read_meta(self.root, task_id).get("status")

    def task_end(self, task_id):
        """The state a task reaches once there is room again."""
        if not os.path.exists(os.path.join(self.root, task_id, "meta.json")):
            p = self.bin.run("status", task_id)
            problem = p and common.error_line_problem(p)
            if problem:
                self.tally.fail(f"full disk: status of a task without a record: {problem}")
            return "no record"
        # The dead-worker repair takes a grace period; a few rounds are plenty.
        for _ in range(5):
            p = self.bin.run("status", task_id)
            doc, _ = common.document(p, "status") if p else (None, None)
            if doc and doc.get("status") in common.TERMINAL:
                return doc["status"]
            time.sleep(0.5)
        state = read_meta(self.root, task_id).get("status")
        self.tally.fail(f"full disk: task {task_id} never ends once there is room again: {state!r}")
        return state


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--tasks", type=int, default=40)
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--no-disk", action="store_true")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print(f"crash: {args.tasks} tasks, seed {seed}", flush=True)
    started = time.monotonic()
    tally = Tally()
    tmp = tempfile.mkdtemp(prefix="morvane-crash-")
    binary = os.path.abspath(args.binary)
    kills = Kills(binary, args.tasks, started + args.seconds, random.Random(seed), tmp, tally)
    outcomes = kills.go()
    kill_time = time.monotonic() - started
    disk = None
    if not args.no_disk:
        disk = FullDisk(binary, tmp, tally)
        if not disk.go():
            disk = None
    total = time.monotonic() - started
    if total > args.seconds:
        tally.fail(f"the run did not finish within {args.seconds} s")

    c = tally.counts
    print("crash figures")
    print(f"  tasks:            {len(kills.tasks)}")
    print(f"  faults injected:  {c.get('faults injected', 0)} worker kills")
    for name in sorted(k for k in c if k.startswith("kill ")):
        print(f"    {name[5:]}: {c[name]}")
    print("  outcomes:")
    for key in sorted(outcomes):
        print(f"    {key}: {outcomes[key]}")
    print(f"  processes:        {c.get('processes', 0)} started by the driver, plus "
          f"{len(kills.tasks)} workers and their providers")
    for name in ("status calls", "meta.json reads", "stray meta.json temporaries",
                 "provider groups killed", "unrecorded processes killed"):
        print(f"  {name + ':':<17} {c.get(name, 0)}")
    if disk:
        print(f"  full disk:        {len(disk.ids)} tasks, {c.get('full-disk commands', 0)} commands, "
              f"{c.get('full-disk clear errors', 0)} clear errors, "
              f"{c.get('full-disk meta.json reads', 0)} meta.json reads")
        for kind in sorted(disk.errors):
            print(f"    error {kind!r}: {disk.errors[kind]}")
        for free, outcome, made in disk.levels:
            ends = ", ".join(disk.ended.get(t, "?") for t in made) or "no task directory"
            print(f"    {free:>5} bytes free: submit {outcome}; with room again: {ends}")
    print(f"  durations:        kills {kill_time:.1f} s, whole run {total:.1f} s")
    print(f"  failures:         {len(tally.failures)}")
    for failure in tally.failures[:30]:
        print("    " + failure)
    if tally.failures:
        print(f"stores kept in {tmp}")
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(1 if tally.failures else 0)


if __name__ == "__main__":
    main()
