#!/usr/bin/env python3
"""Stands in for claude in stream-json mode during the stress runs.

Called as `claude --print <task> ...`. Everything it does follows from the
task text ("... seed <n> mode <mode>"), so the drivers know its exact output,
answer and exit status without asking it. Modes:
  ok    a stream of events and plain lines on both streams, then the result
  fail  the same, an error result, a diagnostic on stderr and exit status 3
  crash like ok, with a larger output and sometimes a process left behind
  fill  a lot of output whatever the disk says, then the result
"""
import os
import random
import re
import sys
import time
import json

# Words for random lines: multi-byte UTF-8 and characters JSON must escape,
# but nothing the diagnostic excerpt would pick out of stderr (no digits,
# no "error", "invalid" and the like).
WORDS = [
    "alpha", "beta", "gamma", "délta", "naïve", "ünïcode", "日本語", "中文",
    "ελληνικά", "😀", "🚀", "tab\there", 'quo"te', "back\\slash", "<tag>",
    "a&b", "\x01ctl", "unit\x1fsep", "slash/", "ﬁ", "€uro",
]

FAIL_STATUS = 3


def answer(task):
    """The final text of a task: its own text with characters to escape."""
    return f'answer to «{task}»: "done" \\ <ok> & \t日本語 😀\nsecond line of {task}'


def diagnostic(task):
    return f"Error: stand-in failure «{task}»"


def _line(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8)))


def _event(kind, **fields):
    return (json.dumps({"type": kind, **fields}, ensure_ascii=False) + "\n").encode()


def plan(task):
    """The steps (delay in seconds, fd, bytes), exit status and extras of a task."""
    seed = int(re.search(r"seed (\d+)", task).group(1))
    mode = re.search(r"mode (\w+)", task).group(1)
    rng = random.Random(seed)
    steps = [(0.0, 1, _event("system", subtype="init", session_id=f"stand-in {seed}"))]
    count = rng.randint(0, 30)
    for _ in range(count):
        roll = rng.random()
        if roll < 0.5:
            text = _line(rng)
            data = _event("assistant", message={"content": [{"type": "text", "text": text}]})
            steps.append((0.0, 1, data))
        elif roll < 0.7:
            steps.append((0.0, 1, ("progress " + _line(rng) + "\n").encode()))
        else:
            steps.append((0.0, 2, (_line(rng) + "\n").encode()))
    big = 0
    if mode == "crash":
        big = rng.choice([0, 0, 64 << 10, 1 << 20, 4 << 20])
    elif mode == "ok" and rng.random() < 0.05:
        big = 256 << 10
    elif mode == "fill":
        big = int(re.search(r"fill (\d+)", task).group(1))
    if big:
        text = _line(rng)
        one = _event("assistant", message={"content": [{"type": "text", "text": text}]})
        steps.append((0.0, 1, one * (big // len(one) + 1)))
    # The run lasts 0 to 300 ms in all, spread over the steps.
    total = rng.uniform(0.0, 0.3)
    cuts = sorted(rng.uniform(0.0, total) for _ in steps)
    delays = [b - a for a, b in zip([0.0] + cuts, cuts)]
    steps = [(d, fd, data) for d, (_, fd, data) in zip(delays, steps)]
    # Some lines come in two writes, cut anywhere, even inside a character.
    for i in reversed(range(len(steps))):
        d, fd, data = steps[i]
        if len(data) > 1 and rng.random() < 0.2:
            k = rng.randrange(1, len(data))
            steps[i:i + 1] = [(d, fd, data[:k]), (0.002, fd, data[k:])]
    status = 0
    if mode == "fail":
        steps.append((0.0, 1, _event("result", subtype="error_during_execution", is_error=True,
                                     result=answer(task))))
        steps.append((0.0, 2, (diagnostic(task) + "\n").encode()))
        status = FAIL_STATUS
    else:
        steps.append((0.0, 1, _event("result", subtype="success", is_error=False,
                                     result=answer(task))))
    background = mode == "crash" and rng.random() < 0.2
    return {"steps": steps, "status": status, "background": background,
            "stdout": b"".join(d for _, fd, d in steps if fd == 1),
            "stderr": b"".join(d for _, fd, d in steps if fd == 2)}


def _write(fd, data, tolerate):
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except OSError:
            if not tolerate:
                raise
            return


def main():
    task = sys.argv[2]
    p = plan(task)
    if p["background"]:
        import subprocess  # only here: it slows every start down

        # Stays in the provider's process group after the provider is gone.
        subprocess.Popen(["sleep", "90"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tolerate = "mode fill" in task
    for delay, fd, data in p["steps"]:
        if delay:
            time.sleep(delay)
        _write(fd, data, tolerate)
    sys.exit(p["status"])


if __name__ == "__main__":
    main()
