"""A real project's test suite, run plainly and under ``tavi run``.

The benchmark script installs the project from its sdist (SUITE in
scripts/bench.sh) into the benchmark's virtualenv and names its folder in
TAVI_BENCH_SUITE.  Each value is one whole run of the suite, plain
("none") and traced ("tavi"), in turns; the traced runs store into a
database of their own, whose size the case reports with the records stored
and the peak memory of both runs.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

# pytest's summary, its time masked: the traced run's outcome must be the plain one's.
SUMMARY = re.compile(r"^=*\s*(\d+ passed.*?) in [\d.]+s", re.MULTILINE)


def suite_folder():
    folder = os.environ.get("TAVI_BENCH_SUITE")
    if not folder or not os.path.isdir(folder):
        sys.exit("error: TAVI_BENCH_SUITE names no folder: run the suite case through scripts/bench.sh, "
                 "which installs the suite")
    return folder


def pytest_command(folder):
    return [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:randomly", folder]


def timed_run(command, cwd):
    """(seconds, peak resident KiB, pytest's summary) of one run."""
    started = time.perf_counter()
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - started
    found = SUMMARY.search(output)
    if found is None:
        sys.exit(f"error: {' '.join(command)} printed no pytest summary (exit {os.waitstatus_to_exitcode(status)}):\n"
                 f"{output[-2000:]}")
    return elapsed, usage.ru_maxrss, found.group(1)


def run_suite_case(case, options):
    folder = suite_folder()
    plain = pytest_command(folder)
    values = {"none": [], "tavi": []}
    memory = {"none": 0, "tavi": 0}
    outcomes = set()
    with tempfile.TemporaryDirectory(prefix="tavi-bench-") as scratch:
        for run in range(options.warmups + options.values):
            db_path = os.path.join(scratch, f"traces-{run}.sqlite3")  # each run's own
            traced = [sys.executable, "-m", "tavi", "run", "--db", db_path, "--threads", "-m", *plain[2:]]
            for name, command in (("none", plain), ("tavi", traced)):
                seconds, peak, outcome = timed_run(command, folder)
                values[name].append(seconds)
                memory[name] = max(memory[name], peak)
                outcomes.add(outcome)
        stored = os.path.getsize(db_path)
        records = count_records(db_path)
    if len(outcomes) != 1:
        sys.exit(f"error: the suite's outcome changed under tavi: {sorted(outcomes)}")
    results = {name: {"loops": 1, "warmups": found[:options.warmups], "values": found[options.warmups:]}
               for name, found in values.items()}
    info = {"suite": os.path.basename(folder.rstrip("/")), "outcome": outcomes.pop(), "stored_bytes": stored,
            "records": records, "peak_kib": memory}
    return results, info


def count_records(db_path):
    """The records of every trace of the run: the suite's own, and any of
    the processes it started."""
    from tavi.reader import list_traces, load_trace_documents

    return sum(len(document["frames_of_interest"]) for trace in list_traces(db_path)
               for document in load_trace_documents(db_path, trace.trace_id))
