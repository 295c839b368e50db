#!/usr/bin/env python3
"""Many tasks at once, and nothing lost.

usage: stress.py <morvane-backend> [--tasks N] [--seconds S] [--seed X]

In a private store, 8 submitters start N tasks through `submit` while 2 mcp
servers submit and wait through tools/call, and 8 observers run `status`,
`wait` and `logs --follow` on random tasks; a reader process decodes every
meta.json over and over. The stand-in provider (standin.py) runs 0-300 ms and
writes random output; one task in ten exits 3 with a diagnostic. At the end
every task must be terminal in the state its provider earned, with its exact
answer and logs on disk. S bounds the whole run so that nothing hangs; it is
not a measure of speed. Exits 1 on any mismatch.
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
from common import Expect, Tally  # noqa: E402

SUBMITTERS = 8
OBSERVERS = 8
MCP_SERVERS = 2


class Run:
    def __init__(self, binary, tasks, seconds, seed):
        self.tally = Tally()
        self.rng = random.Random(seed)
        self.tmp = tempfile.mkdtemp(prefix="morvane-stress-")
        self.root = os.path.join(self.tmp, "store")
        os.makedirs(self.root)
        self.mark = f"stress-{os.getpid()}-{seed}"
        env = common.environment(self.root, self.mark)
        self.bin = common.Binary(binary, self.root, env, self.tmp, self.tally)
        self.deadline = time.monotonic() + seconds
        self.seconds = seconds
        self.lock = threading.Lock()
        self.tasks = []  # Expect, in order of submission
        self.mcp_share = max(MCP_SERVERS, tasks // 10)
        self.cli_total = tasks - self.mcp_share
        self.numbered = 0
        self.cli_started = 0
        self.submitting = True

    def late(self):
        return time.monotonic() > self.deadline

    def new_expect(self):
        with self.lock:
            n = self.numbered
            self.numbered += 1
        mode = "fail" if self.rng.random() < 0.1 else "ok"
        seed = self.rng.randrange(1 << 40)
        return Expect(f'stress #{n} seed {seed} mode {mode} — «ünï» "q" \\ <&>')

    def register(self, exp):
        with self.lock:
            self.tasks.append(exp)

    def pick(self):
        """A random task, most often a recent one, which is still running."""
        with self.lock:
            if not self.tasks:
                return None
            if self.rng.random() < 0.7:
                return self.rng.choice(self.tasks[-16:])
            return self.rng.choice(self.tasks)

    # --- the submitters ---

    def submitter(self):
        while not self.late():
            with self.lock:
                if self.cli_started >= self.cli_total:
                    return
                self.cli_started += 1
            exp = self.new_expect()
            p = self.bin.run("submit", "--provider", "claude", "--task", exp.text)
            if p is None:
                continue
            self.tally.add("submit calls")
            doc, problem = common.document(p, "submit")
            if problem:
                self.tally.fail(problem)
                continue
            if doc.get("status") != "running" or not str(doc.get("task_id", "")).isdigit() \
                    or not doc.get("worker_pid", 0) > 0:
                self.tally.fail(f"submit summary {doc!r}")
                continue
            exp.id = doc["task_id"]
            self.register(exp)

    # --- the mcp clients ---

    def mcp_client(self, index, quota):
        m = common.MCP(self.bin, os.path.join(self.tmp, f"mcp{index}.stderr"))
        try:
            init = m.request("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                            "clientInfo": {"name": "stress", "version": "1"}})
            if init.get("result", {}).get("protocolVersion") != "2024-11-05":
                self.tally.fail(f"mcp initialize: {init!r}")
            m.notify("notifications/initialized")
            for _ in range(quota):
                if self.late():
                    break
                exp = self.new_expect()
                self.tally.add("mcp calls")
                rep = m.tool("morvane_submit", {"provider": "claude", "task": exp.text})
                if rep.get("status") != "running" or not rep.get("task_id"):
                    self.tally.fail(f"mcp submit: {rep!r}")
                    continue
                exp.id = rep["task_id"]
                self.register(exp)
                other = self.pick()
                if other is not None and self.rng.random() < 0.5:
                    self.tally.add("mcp calls")
                    rep = m.tool("morvane_status", {"task_id": other.id})
                    for problem in common.report_problems(rep, other, final=False):
                        self.tally.fail("mcp status: " + problem)
                self.tally.add("mcp calls")
                rep = m.tool("morvane_wait", {"task_id": exp.id,
                                              "timeout_seconds": common.WAIT_BOUND},
                             bound=common.WAIT_BOUND + 30)
                for problem in common.report_problems(rep, exp, final=True):
                    self.tally.fail("mcp wait: " + problem)
        except (RuntimeError, ValueError, KeyError, OSError) as e:
            self.tally.fail(f"mcp server {index}: {e}")
        rc = m.close()
        if rc != 0:
            self.tally.fail(f"mcp server {index} ended with {rc}")

    # --- the observers ---

    def observer(self):
        while not self.late():
            with self.lock:
                if not self.submitting:
                    return
            exp = self.pick()
            if exp is None:
                time.sleep(0.01)
                continue
            roll = self.rng.random()
            if roll < 0.4:
                self.status(exp, final=False)
            elif roll < 0.7:
                p = self.bin.run("wait", "--timeout-seconds", str(common.WAIT_BOUND), exp.id)
                if p is None:
                    continue
                self.tally.add("wait calls")
                rep, problem = common.document(p, f"wait {exp.id}")
                problems = [problem] if problem else common.report_problems(rep, exp, final=True)
                for problem in problems:
                    self.tally.fail(problem)
            else:
                p = self.bin.run("logs", "--follow", exp.id)
                if p is None:
                    continue
                self.tally.add("follow calls")
                problems, cut = common.follow_problems(p, exp)
                self.tally.add("cut-character bytes", cut)
                for problem in problems:
                    self.tally.fail(problem)

    def status(self, exp, final):
        p = self.bin.run("status", exp.id)
        if p is None:
            return None
        self.tally.add("status calls")
        rep, problem = common.document(p, f"status {exp.id}")
        problems = [problem] if problem else common.report_problems(rep, exp, final=final)
        for problem in problems:
            self.tally.fail(problem)
        return rep

    # --- the whole run ---

    def go(self):
        started = time.monotonic()
        stop_file = os.path.join(self.tmp, "stop-reading")
        reader = common.start_reader(self.root, stop_file)
        self.tally.add("processes")
        share = [self.mcp_share // MCP_SERVERS + (i < self.mcp_share % MCP_SERVERS)
                 for i in range(MCP_SERVERS)]
        producers = [threading.Thread(target=self.submitter) for _ in range(SUBMITTERS)]
        producers += [threading.Thread(target=self.mcp_client, args=(i, share[i]))
                      for i in range(MCP_SERVERS)]
        observers = [threading.Thread(target=self.observer) for _ in range(OBSERVERS)]
        for t in producers + observers:
            t.start()
        for t in producers:
            t.join()
        with self.lock:
            self.submitting = False
        for t in observers:
            t.join()
        load_time = time.monotonic() - started

        # Every task, once more: its report and its files.
        states = {}
        with ThreadPoolExecutor(OBSERVERS) as pool:
            reports = list(pool.map(lambda e: self.status(e, final=True), self.tasks))
        for exp, rep in zip(self.tasks, reports):
            state = rep.get("status") if rep else "no report"
            states[state] = states.get(state, 0) + 1
            for problem in common.file_problems(self.root, exp):
                self.tally.fail(problem)
        for path in common.stray_temporaries(self.root):
            self.tally.fail(f"temporary file left: {path}")
        with open(stop_file, "w"):
            pass
        common.reader_result(reader, self.tally)

        # Workers end right after their last record; give them a moment.
        end = time.monotonic() + 10
        while common.marked_processes(self.mark) and time.monotonic() < end:
            time.sleep(0.1)
        left = common.marked_processes(self.mark)
        if left:
            self.tally.fail(f"{len(left)} process(es) still running after the end: {left[:10]}")
            common.kill_leftovers([], self.mark, self.tally)
        if self.late():
            self.tally.fail(f"the run did not finish within {self.seconds} s")
        if len(self.tasks) != self.cli_total + self.mcp_share:
            self.tally.fail(f"{len(self.tasks)} tasks started of {self.cli_total + self.mcp_share}")
        self.print_figures(states, load_time, time.monotonic() - started)
        return not self.tally.failures

    def print_figures(self, states, load_time, total_time):
        c = self.tally.counts
        print("stress figures")
        print(f"  tasks:            {len(self.tasks)} (cli {self.cli_started}, mcp "
              f"{len(self.tasks) - self.cli_started})")
        print("  states:           " + ", ".join(f"{k} {v}" for k, v in sorted(states.items())))
        print(f"  processes:        {c.get('processes', 0)} started by the driver, plus "
              f"{len(self.tasks)} workers and {len(self.tasks)} providers")
        for name in ("submit calls", "status calls", "wait calls", "follow calls", "mcp calls",
                     "cut-character bytes", "meta.json reads"):
            print(f"  {name + ':':<17} {c.get(name, 0)}")
        logs = sorted(k for k in c if k.startswith("log "))
        print("  logged:           " + (", ".join(f"{k[4:]} ({c[k]})" for k in logs) or "nothing"))
        print(f"  durations:        load {load_time:.1f} s, whole run {total_time:.1f} s")
        print(f"  failures:         {len(self.tally.failures)}")
        for failure in self.tally.failures[:30]:
            print("    " + failure)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--tasks", type=int, default=100)
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print(f"stress: {args.tasks} tasks, seed {seed}", flush=True)
    run = Run(os.path.abspath(args.binary), args.tasks, args.seconds, seed)
    ok = run.go()
    if ok:
        shutil.rmtree(run.tmp, ignore_errors=True)
    else:
        print(f"store kept in {run.root}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
