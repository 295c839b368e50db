"""What the stress drivers share: running the binary, checking its reports
and follows, reading meta.json as fast as possible, and ending the
processes a run left behind."""
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "standin.py")
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, HERE)
import standin  # noqa: E402

TERMINAL = ("succeeded", "failed", "cancelled")
STATES = ("queued", "running") + TERMINAL
DEAD_WORKER = "worker exited unexpectedly before marking the task as completed"
# Bounds that only keep a broken run from hanging; never a measure of speed.
COMMAND_BOUND = 120
WAIT_BOUND = 90


class Tally:
    """Counters and failures, shared by every thread of a run."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []

    def add(self, name, n=1):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + n

    def fail(self, text):
        with self.lock:
            self.failures.append(text)


class Expect:
    """What a task's provider earned, from the stand-in's own plan."""

    def __init__(self, text):
        plan = standin.plan(text)
        self.text = text
        self.id = ""
        self.answer = standin.answer(text)
        self.exit_code = plan["status"]
        if plan["status"] == 0:
            self.state, self.error = "succeeded", ""
        else:
            self.state = "failed"
            self.error = f"exit status {plan['status']}: {standin.diagnostic(text)}"

    # Made again when asked: a crash task's output runs to megabytes.
    @property
    def stdout(self):
        return standin.plan(self.text)["stdout"]

    @property
    def stderr(self):
        return standin.plan(self.text)["stderr"]


class Binary:
    """Runs morvane-backend commands against one store, counting processes."""

    def __init__(self, path, root, env, cwd, tally):
        self.path, self.root, self.env, self.cwd, self.tally = path, root, env, cwd, tally

    def run(self, command, *args, bound=COMMAND_BOUND):
        self.tally.add("processes")
        argv = [self.path, command, "--store-root", self.root, *args]
        try:
            p = subprocess.run(argv, env=self.env, cwd=self.cwd, capture_output=True,
                               timeout=bound)
        except subprocess.TimeoutExpired:
            self.tally.fail(f"hang: {' '.join(argv[1:])} still running after {bound} s")
            return None
        if p.returncode == 0:
            note_warnings(p.stderr, self.tally)
        return p

    def spawn(self, command, *args, **kw):
        self.tally.add("processes")
        return subprocess.Popen([self.path, command, "--store-root", self.root, *args],
                                env=self.env, cwd=self.cwd, **kw)


def note_warnings(stderr, tally):
    """Counts the log lines a successful command printed, by message."""
    for line in stderr.decode(errors="replace").splitlines():
        try:
            entry = json.loads(line)
            tally.add(f"log {entry['level']}: {entry['msg']}")
        except (ValueError, KeyError, TypeError):
            tally.add(f"log line not JSON: {line[:80]}")


def environment(root, mark):
    env = dict(os.environ)
    env.update(MORVANE_CLAUDE_BIN=STANDIN, MORVANE_TASK_DIR=root, MORVANE_STRESS_MARK=mark)
    env.pop("CLAUDECODE", None)
    return env


def document(p, what):
    """The one JSON document of a successful command, else a problem text."""
    if p.returncode != 0:
        return None, f"{what}: exit {p.returncode}: {p.stderr.decode(errors='replace')[:300]}"
    try:
        return json.loads(p.stdout), None
    except ValueError as e:
        return None, f"{what}: stdout is not JSON ({e}): {p.stdout[:200]!r}"


def error_line_problem(p, streamed=False):
    """None when a failed command printed nothing on stdout and a JSON error
    line on stderr. A follow (`streamed`) may have printed whole lines first,
    but no end line."""
    if p.returncode != 1:
        return f"exit status {p.returncode}, not 1"
    if p.stdout and not streamed:
        return f"stdout not empty: {p.stdout[:120]!r}"
    if streamed and p.stdout:
        try:
            items = [json.loads(line) for line in p.stdout.split(b"\n")[:-1]]
        except ValueError:
            return f"a streamed line is not JSON: {p.stdout[-200:]!r}"
        if not p.stdout.endswith(b"\n") or any(i.get("stream") == "status" for i in items):
            return f"streamed output cut short or ended as a success: {p.stdout[-200:]!r}"
    lines = p.stderr.decode(errors="replace").splitlines()
    try:
        last = json.loads(lines[-1])
    except (ValueError, IndexError):
        return f"stderr has no JSON error line: {p.stderr[:200]!r}"
    if last.get("level") != "ERROR" or last.get("msg") != "command failed" or not last.get("error"):
        return f"not an error line: {lines[-1][:200]}"
    return None


def report_problems(rep, exp, final):
    """What is wrong with a status or wait report of a task, as a list."""
    tag = f"task {exp.id}"
    if rep.get("task_id") != exp.id:
        return [f"{tag}: report names task {rep.get('task_id')!r}"]
    state = rep.get("status")
    if state not in TERMINAL:
        if final or state not in STATES:
            return [f"{tag}: state {state!r} where {exp.state!r} was due"]
        return []
    problems = []
    if state != exp.state:
        problems.append(f"{tag}: state {state!r}, expected {exp.state!r} ({rep.get('error')!r})")
    if rep.get("result") != exp.answer:
        problems.append(f"{tag}: result {rep.get('result')!r}, expected {exp.answer!r}")
    final_text = (rep.get("normalized_result") or {}).get("final_text")
    if final_text != exp.answer:
        problems.append(f"{tag}: normalized final_text {final_text!r}")
    if rep.get("exit_code") != exp.exit_code:
        problems.append(f"{tag}: exit_code {rep.get('exit_code')!r}, expected {exp.exit_code}")
    if rep.get("error", "") != exp.error:
        problems.append(f"{tag}: error {rep.get('error')!r}, expected {exp.error!r}")
    return problems


def align(chunks, expected):
    """Checks that follow chunks add up to the log's bytes, in order, nothing
    lost or repeated. A character cut between two chunks comes out as one
    U+FFFD per byte, only at the chunk's ends: continuation bytes at the
    start, the first bytes of an unfinished character at the end. Returns (problem or
    None, cut bytes)."""
    pos = cut = 0

    def take(n, ok):
        nonlocal pos, cut
        part = expected[pos:pos + n]
        if len(part) != n or not ok(part):
            return f"U+FFFD for bytes {part!r} at {pos}, which are no cut character"
        pos, cut = pos + n, cut + n
        return None

    def continuation(b):
        return 0x80 <= b < 0xC0

    def incomplete(part):
        size = 2 if part[0] < 0xE0 else 3 if part[0] < 0xF0 else 4
        return part[0] >= 0xC0 and len(part) < size and all(continuation(b) for b in part[1:])

    for chunk in chunks:
        body = chunk.lstrip("\ufffd")
        if not body:  # a lone piece of one character
            problem = take(len(chunk), lambda part: all(b >= 0x80 for b in part))
        else:
            lead, trail = len(chunk) - len(body), len(body) - len(body.rstrip("\ufffd"))
            body = body[:len(body) - trail]
            problem = take(lead, lambda part: all(continuation(b) for b in part))
            if not problem:
                b = body.encode("utf-8", errors="surrogatepass")
                if expected[pos:pos + len(b)] != b:
                    i = next((k for k in range(len(b)) if expected[pos + k:pos + k + 1] != b[k:k + 1]),
                             len(b))
                    return (f"chunk differs from the log at byte {pos + i}: "
                            f"{expected[pos + i:pos + i + 12]!r} in the log, "
                            f"{b[i:i + 12]!r} in the chunk"), cut
                pos += len(b)
                problem = take(trail, incomplete) if trail else None
        if problem:
            return problem, cut
    if pos != len(expected):
        return f"chunks hold {pos} of the log's {len(expected)} bytes", cut
    return None, cut


def follow_problems(p, exp):
    """What is wrong with the output of `logs --follow` on a task; cut bytes."""
    if p.returncode != 0:
        return [f"follow {exp.id}: exit {p.returncode}: {p.stderr[:300]!r}"], 0
    lines = p.stdout.split(b"\n")
    if lines[-1] != b"":
        return [f"follow {exp.id}: output does not end with a line feed"], 0
    try:
        items = [json.loads(line) for line in lines[:-1]]
    except ValueError as e:
        return [f"follow {exp.id}: a line is not JSON ({e})"], 0
    if not items or items[-1] != {"status": exp.state, "stream": "status"}:
        return [f"follow {exp.id}: end line {items[-1] if items else None!r}, "
                f"expected state {exp.state!r}"], 0
    chunks = {"stdout": [], "stderr": []}
    for item in items[:-1]:
        if set(item) != {"chunk", "stream"} or item["stream"] not in chunks:
            return [f"follow {exp.id}: unexpected line {item!r:.200}"], 0
        chunks[item["stream"]].append(item["chunk"])
    problems, cut = [], 0
    for stream, expected in (("stdout", exp.stdout), ("stderr", exp.stderr)):
        problem, n = align(chunks[stream], expected)
        cut += n
        if problem:
            problems.append(f"follow {exp.id} {stream}: {problem}")
    return problems, cut


def file_problems(root, exp):
    """Checks a finished task's files against what its provider earned."""
    d = os.path.join(root, exp.id)
    tag = f"task {exp.id}"

    def read(name):
        with open(os.path.join(d, name), "rb") as f:
            return f.read()

    problems = []
    try:
        meta = json.loads(read("meta.json"))
        if meta.get("status") != exp.state:
            problems.append(f"{tag}: meta.json state {meta.get('status')!r} ({meta.get('error')!r})")
        if meta.get("error", "") == DEAD_WORKER:
            problems.append(f"{tag}: dead-worker error, but its worker was never killed")
        elif meta.get("error", "") != exp.error:
            problems.append(f"{tag}: meta.json error {meta.get('error')!r}")
        if read("result.txt") != exp.answer.encode():
            problems.append(f"{tag}: result.txt {read('result.txt')[:200]!r}")
        final_text = json.loads(read("normalized_result.json")).get("final_text")
        if final_text != exp.answer:
            problems.append(f"{tag}: normalized_result.json final_text {final_text!r}")
        if read("stdout.log") != exp.stdout:
            problems.append(f"{tag}: stdout.log is not what the provider wrote")
        if read("stderr.log") != exp.stderr:
            problems.append(f"{tag}: stderr.log is not what the provider wrote")
    except (OSError, ValueError) as e:
        problems.append(f"{tag}: {e}")
    return problems


def stray_temporaries(root):
    """meta.json temporaries left in task directories."""
    found = []
    for entry in os.scandir(root):
        if entry.is_dir():
            found += [os.path.join(entry.path, n) for n in os.listdir(entry.path)
                      if n.startswith("meta.json.") and n.endswith(".tmp")]
    return found


# --- reading meta.json as fast as possible, in a process of its own ---------

def start_reader(root, stop_file):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "read-meta", root, stop_file],
                            stdout=subprocess.PIPE)


def reader_result(proc, tally):
    out, _ = proc.communicate(timeout=COMMAND_BOUND)
    result = json.loads(out)
    tally.add("meta.json reads", result["reads"])
    for bad in result["bad"]:
        tally.fail(f"meta.json read: {bad}")
    return result


def read_meta_loop(root, stop_file):
    reads, bad, bad_count = 0, [], 0
    while not os.path.exists(stop_file):
        try:
            entries = [e.name for e in os.scandir(root) if e.is_dir()]
        except OSError:
            entries = []
        for name in entries:
            path = os.path.join(root, name, "meta.json")
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue  # not written yet
            reads += 1
            problem = None
            if not data:
                problem = "empty"
            else:
                try:
                    meta = json.loads(data)
                    if not isinstance(meta, dict) or meta.get("task_id") != name:
                        problem = "not this task's record"
                    elif meta.get("status") not in STATES:
                        problem = f"state {meta.get('status')!r}"
                except ValueError as e:
                    problem = f"not JSON ({e}), {len(data)} bytes, ends {data[-40:]!r}"
            if problem:
                bad_count += 1
                if len(bad) < 5:
                    bad.append(f"{path}: {problem}")
    if bad_count > len(bad):
        bad.append(f"... {bad_count - len(bad)} more")
    print(json.dumps({"reads": reads, "bad": bad}))


# --- processes left behind ---------------------------------------------------

def _marked(pid, mark):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            if f"MORVANE_STRESS_MARK={mark}".encode() not in f.read().split(b"\0"):
                return False
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rindex(")") + 2] not in "ZX"
    except (OSError, ValueError):
        return False


def marked_processes(mark):
    """Live processes started by this run (they carry its mark in their environment)."""
    me = os.getpid()
    return [int(p) for p in os.listdir("/proc")
            if p.isdigit() and int(p) != me and _marked(int(p), mark)]


def kill_verified(pid, check):
    """SIGKILL to `pid` only when `check(pid)` holds, through a pidfd so that a
    reused pid is never hit. Whether the signal was sent."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return False
    try:
        if not check(pid):
            return False
        signal.pidfd_send_signal(fd, signal.SIGKILL)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def kill_leftovers(child_pids, mark, tally):
    """Ends the provider groups still alive (the provider leads its own group),
    then anything else this run started that is still running."""
    for pgid in sorted(set(p for p in child_pids if p > 0)):
        members = [p for p in marked_processes(mark) if _pgid(p) == pgid]
        if members:
            try:
                os.killpg(pgid, signal.SIGKILL)
                tally.add("provider groups killed")
            except OSError:
                pass
    time.sleep(0.2)
    for pid in marked_processes(mark):
        if kill_verified(pid, lambda p: _marked(p, mark)):
            tally.add("unrecorded processes killed")


def _pgid(pid):
    try:
        return os.getpgid(pid)
    except OSError:
        return -1


# --- an MCP client on the server's pipes ------------------------------------

class MCP:
    def __init__(self, binary, stderr_path):
        self.tally = binary.tally
        self.stderr = open(stderr_path, "wb")
        self.proc = binary.spawn("mcp", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=self.stderr)
        self.buf = b""
        self.next_id = 0

    def request(self, method, params=None, bound=COMMAND_BOUND):
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            msg["params"] = params
        self.proc.stdin.write(json.dumps(msg).encode() + b"\n")
        self.proc.stdin.flush()
        reply = json.loads(self._line(bound))
        if reply.get("id") != self.next_id:
            raise RuntimeError(f"reply to request {self.next_id} has id {reply.get('id')!r}")
        return reply

    def notify(self, method):
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "method": method}).encode() + b"\n")
        self.proc.stdin.flush()

    def tool(self, name, arguments, bound=COMMAND_BOUND):
        """The tool's payload, or raises with the error reply."""
        reply = self.request("tools/call", {"name": name, "arguments": arguments}, bound)
        if "error" in reply:
            raise RuntimeError(f"{name}: error reply {reply['error']}")
        return json.loads(reply["result"]["content"][0]["text"])

    def _line(self, bound):
        end = time.monotonic() + bound
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError(f"no reply from the mcp server within {bound} s")
            data = os.read(fd, 1 << 16)
            if not data:
                raise RuntimeError("the mcp server closed its output")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def close(self):
        self.proc.stdin.close()
        try:
            rc = self.proc.wait(timeout=COMMAND_BOUND)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = "hang"
        self.stderr.close()
        with open(self.stderr.name, "rb") as f:
            note_warnings(f.read(), self.tally)
        return rc


if __name__ == "__main__" and sys.argv[1:2] == ["read-meta"]:
    read_meta_loop(sys.argv[2], sys.argv[3])
