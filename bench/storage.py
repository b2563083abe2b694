"""How fast the readers answer on large databases: `tavi list` on one of
10,000 small traces and on one holding a trace of 2×10^6 records, and the
viewer's first and later answers on a trace of 10^6 records.

    python bench/storage.py [--calls N] [--traces N] [--keep DIR]

The traces are recorded for real (`tavi run` of a program making N calls,
two records each) and the small ones are copies of one recorded run, stored
under ids of their own. `list` runs as the command, in a process of its
own; the viewer is its WSGI application, in this process, on a database
that it opens anew (a server started fresh). Each figure is the median of
a few runs; the first view is measured once per fresh copy of the database,
since it is what a first view leaves behind that later ones use.
"""

import argparse
import io
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

LIST_SECONDS = 0.2
FIRST_VIEW_SECONDS = 1.0
LATER_REQUEST_SECONDS = 0.1

CALLS_PROGRAM = """
import sys

def step(number):
    return number + 1

for number in range(int(sys.argv[1])):
    step(number)
"""


def progress(text):
    print(f"==> {text}", file=sys.stderr, flush=True)


def tavi(*arguments, cwd):
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "tavi", *map(str, arguments)], cwd=cwd, capture_output=True,
                          text=True)
    if done.returncode != 0:
        sys.exit(f"error: tavi {' '.join(map(str, arguments))} failed:\n{done.stdout}{done.stderr}")
    return time.perf_counter() - started, done.stdout


def recorded(folder, db, calls):
    """Records the calls program into db; returns how long the run took,
    and how long the program takes without tavi."""
    (folder / "calls.py").write_text(CALLS_PROGRAM)
    started = time.perf_counter()
    subprocess.run([sys.executable, "calls.py", str(calls)], cwd=folder, check=True)
    alone = time.perf_counter() - started
    return tavi("run", "--db", db, "calls.py", calls, cwd=folder)[0], alone


def many_traces(folder, db, count):
    """count copies of one small recorded run, each under an id of its own."""
    recorded(folder, db, 20)
    from tavi.db import save_trace_in_sqlite
    from tavi.reader import TraceDatabase

    with TraceDatabase(folder / db) as database:
        [document] = database.trace(database.latest_trace_id()).documents
        content = document.content()
    for number in range(count - 1):
        save_trace_in_sqlite(str(folder / db), f"trc_copy_{number:08d}", msgpack=content)


def time_list(folder, db, rounds):
    return statistics.median(tavi("list", "--db", db, cwd=folder)[0] for _ in range(rounds))


def get(application, path):
    answer = {}

    def start_response(status, headers):
        answer["status"] = status

    started = time.perf_counter()
    body = b"".join(application({"PATH_INFO": path.partition("?")[0], "QUERY_STRING": path.partition("?")[2],
                                 "REQUEST_METHOD": "GET", "HTTP_HOST": "127.0.0.1"}, start_response))
    elapsed = time.perf_counter() - started
    if not answer["status"].startswith("200"):
        sys.exit(f"error: {path}: {answer['status']}: {body[:300]!r}")
    return elapsed


def time_viewer(path, trace_id, rounds):
    """(first view, the later requests): the page's first calls on a fresh
    server, then each of its later kinds of request on another fresh one."""
    from tavi.reader import TraceDatabase
    from tavi.viewer.app import Viewer

    first_view = [f"/api/traces/{trace_id}", f"/api/traces/{trace_id}/children?thread=main&node=-1",
                  f"/api/traces/{trace_id}/timeline?thread=main&from=0&to=1000000&width=1200"]
    later = [*first_view, f"/api/traces/{trace_id}/call?thread=main&node=5",
             f"/api/traces/{trace_id}/sql", f"/api/traces/{trace_id}/notable?category=exceptions",
             f"/api/traces/{trace_id}/timeline?thread=main&from=10&to=20&width=1200"]
    firsts, laters = [], {}
    for _ in range(rounds):
        with TraceDatabase(path) as database:
            viewer = Viewer(database)
            firsts.append(sum(get(viewer, request) for request in first_view))
        with TraceDatabase(path) as database:
            viewer = Viewer(database)
            get(viewer, first_view[0])
            for request in later:
                kind = request.split("?")[0].removeprefix(f"/api/traces/{trace_id}").lstrip("/") or "trace"
                laters.setdefault(kind, []).append(get(viewer, request))
    return firsts, {name: statistics.median(values) for name, values in laters.items()}


def verdict(seconds, target):
    return f"{seconds * 1000:8.1f} ms  (target <= {target * 1000:.0f} ms: {'met' if seconds <= target else 'MISSED'})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=1_000_000, help="calls of the big trace (2 records each)")
    parser.add_argument("--traces", type=int, default=10_000, help="small traces of the many-traces database")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep", metavar="DIR", help="build the databases here and keep them")
    options = parser.parse_args()
    folder = Path(options.keep or tempfile.mkdtemp(prefix="tavi-storage-bench-"))
    folder.mkdir(parents=True, exist_ok=True)
    try:
        run = None
        if not (folder / "big.sqlite3").exists():
            progress(f"recording {options.calls:,} calls")
            run = recorded(folder, "big.sqlite3", options.calls)
        if not (folder / "viewed.sqlite3").exists():
            progress(f"recording {options.calls // 2:,} calls")
            recorded(folder, "viewed.sqlite3", options.calls // 2)
        if not (folder / "many.sqlite3").exists():
            progress(f"storing {options.traces:,} small traces")
            many_traces(folder, "many.sqlite3", options.traces)
        from tavi.reader import latest_trace_id

        viewed_id = latest_trace_id(folder / "viewed.sqlite3")
        progress("timing list")
        # The first list of a database may compute and keep what later ones read.
        first_list = {db: tavi("list", "--db", db, cwd=folder)[0] for db in ("many.sqlite3", "big.sqlite3")}
        lists = {db: time_list(folder, db, options.rounds) for db in first_list}
        progress("timing the viewer")
        pristine = folder / "viewed-pristine.sqlite3"
        shutil.copy(folder / "viewed.sqlite3", pristine)
        firsts = []
        for _ in range(options.rounds):
            copy = folder / "viewed-copy.sqlite3"
            shutil.copy(pristine, copy)
            firsts.append(time_viewer(copy, viewed_id, 1)[0][0])
        again, laters = time_viewer(folder / "viewed-copy.sqlite3", viewed_id, options.rounds)
        out = io.StringIO()
        print(f"\nreaders on large databases (Python {sys.version.split()[0]}; median of {options.rounds})",
              file=out)
        for db, label in (("many.sqlite3", f"list, {options.traces:,} traces"),
                          ("big.sqlite3", f"list, one trace of {2 * options.calls:,} records")):
            print(f"  {label:<44} {verdict(lists[db], LIST_SECONDS)}; first list {first_list[db] * 1000:.1f} ms",
                  file=out)
        records = options.calls // 2 * 2
        for label, seconds in ((f"viewer first view, {records:,} records", firsts),
                               ("viewer first view, after one before", again)):
            print(f"  {label:<44} {verdict(statistics.median(seconds), FIRST_VIEW_SECONDS)}", file=out)
        for name, seconds in laters.items():
            print(f"  {f'viewer later request: {name}':<44} {verdict(seconds, LATER_REQUEST_SECONDS)}", file=out)
        if run is not None:
            print(f"  {f'tavi run, {options.calls:,} calls':<44} {run[0]:8.2f} s, the program alone {run[1]:.2f} s "
                  "(what a save counts for the summary included)", file=out)
        sizes = {db: (folder / db).stat().st_size for db in ("big.sqlite3", "viewed-copy.sqlite3", "many.sqlite3")}
        print("  database sizes: " + ", ".join(f"{db} {size / 2**20:.1f} MiB" for db, size in sizes.items()),
              file=out)
        print(out.getvalue())
    finally:
        if not options.keep:
            shutil.rmtree(folder)


if __name__ == "__main__":
    main()
