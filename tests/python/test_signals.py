"""Signals that arrive while tavi handles an event: what their handlers
raise belongs to the program and must reach it, as it would without tavi.

Each program runs in a subprocess of its own, interrupting a loop of
recorded calls with large locals (the serializer runs most of the time) at
random moments, twenty times."""

import os
import subprocess
import sys
import textwrap

import pytest

TRIALS = 20
SUBPROCESS_TIMEOUT = 120  # only a guard against a hung child

PROGRAM = """\
import os, random, signal, sys, threading, time
import tavi

class Timeout(Exception):
    pass

def on_alarm(signum, frame):
    raise Timeout()

def work(data):
    return len(data)

def run_until_interrupted(seed, kind):
    random.seed(seed)
    data = {{str(i): list(range(50)) for i in range(100)}}
    delay = random.uniform(0.005, 0.1)
    deadline = time.monotonic() + 2 + delay
    if kind == "SIGINT":
        threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT)).start()
    else:
        signal.setitimer(signal.ITIMER_REAL, delay)
    while time.monotonic() < deadline:  # lost: the loop just ends
        work(data)

def delivered(seed, kind):
    # Caught here, not inside the loop's function: 3.13.0 itself, without
    # any profiler, lets a KeyboardInterrupt raised in a loop's condition
    # escape a try statement around that loop.
    try:
        run_until_interrupted(seed, kind)
    except KeyboardInterrupt if kind == "SIGINT" else Timeout:
        return True
    return False

signal.signal(signal.SIGALRM, on_alarm)
profiler = tavi.Profiler(sys.argv[1])
profiler.start()
caught = sum(delivered(seed, sys.argv[2]) for seed in range({trials}))
profiler.stop()
print(caught)
"""


@pytest.mark.parametrize("kind", ["SIGINT", "SIGALRM"])
def test_what_a_signal_handler_raises_reaches_the_program(tmp_path, kind):
    program = tmp_path / "prog.py"
    program.write_text(PROGRAM.format(trials=TRIALS))
    result = subprocess.run(
        [sys.executable, str(program), str(tmp_path / "traces.sqlite3"), kind],
        capture_output=True, encoding="utf-8", timeout=SUBPROCESS_TIMEOUT,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{TRIALS}\n", "")
