"""The benchmark's cases, and the worker that times one of them.

    python bench/cases.py CASE --values N --warmups N [--loops SERIES=N,...]

runs in a fresh process and prints one JSON line: for each series it timed,
the loops per value, the warmup values and the values, in seconds per loop.
A series without given loops is first calibrated so that a value lasts at
least ``--min-time`` seconds.

A case is "WORKLOAD/MODE", "save/FORMAT-SIZE", "sqlite/FORMAT-1k",
"parts/msgpack", "django/FORMAT" or "suite/pytest".  A workload case times the
workload under MODE, under MODE's companions (tavi with trivial serializers
next to tavi with the reference ones), without a profiler ("none") and under
each engine's native no-op ("noop", "noop-monitoring"): one value of each series after
the other, in a new random order for every repetition.  This machine's speed
changes from one process to the next by tens of percent; differences and
ratios between neighbouring values of one process cancel most of that.  A
save case times the assembly and hand-over of a trace document of SIZE
records, each next to a copy of as many bytes ("copy").  A sqlite case
times ``Profiler.save()`` of a 1,000-record trace into a real SQLite
database, commit included, as the end of a request does; "request" is the
trace of a Django request, whose 63 records are mostly its 20 SQL
statements and 19 log lines.  The parts case records fib(PARTS_FIB_N) into
a real database, start to finish() (the last save included): with the
default part size, whose parts a thread of tavi's own stores as the program
goes on ("parts"), and with every record kept for one document at the end
("one-part"), next to the program alone ("none").  A django case
times one request served by Django's WSGI handler with tavi's middleware
("tavi" on sys.monitoring, "tavi-profile" on the profile function, the save
included), without it ("none") and without it under each engine's native
no-op ("noop", "noop-monitoring"), in turns.  The suite case runs a real
project's test suite plainly and under ``tavi run`` (see suite.py).
"""

import argparse
import gc
import json
import math
import random
import time

import suite
import workloads
from modes import MODES

# The floors of both engines: the native no-op profile function, and the
# native no-op on sys.monitoring (library code left with DISABLE).
REFERENCES = ["none", "noop", "noop-monitoring"]
COMMON_MODES = ["cprofile", "setprofile", "viztracer", "viztracer-args"]
RECORDING_MODES = ["tavi-msgpack", "tavi-msgpack-profile", "tavi-json"]
SKIPPING_MODES = ["tavi-skipped", "tavi-skipped-profile"]
# Timed in the same process as their mode, so that the two compare side by side.
COMPANIONS = {"tavi-msgpack": ["tavi-msgpack-trivial"], "tavi-json": ["tavi-json-trivial"]}
WORKLOAD_MODES = {
    "calls": COMMON_MODES + SKIPPING_MODES + RECORDING_MODES,
    "library": COMMON_MODES + SKIPPING_MODES,
    "threads": COMMON_MODES + RECORDING_MODES,
    "values": ["tavi-msgpack", "tavi-json"],
    "objects": ["tavi-msgpack", "tavi-json"],
    "resumes": ["tavi-msgpack", "tavi-json"],
}
ENTRY_POINTS = {"calls": "call_heavy", "library": "library_heavy", "threads": "threaded",
                "values": "value_calls", "objects": "object_calls", "resumes": "generator_resumes"}

SAVE_FORMATS = ["msgpack", "json"]
SAVE_SIZES = {"10k": 10_000, "100k": 100_000}

SQLITE_RECORDS = 1000
# About 485,000 records: 120 MB of buffered records, four parts of the default size.
PARTS_FIB_N = 25

CASES = [f"{workload}/{mode}" for workload, modes in WORKLOAD_MODES.items() for mode in modes] + [
    f"save/{doc_format}-{size}" for size in SAVE_SIZES for doc_format in SAVE_FORMATS
] + [f"sqlite/{doc_format}-1k" for doc_format in SAVE_FORMATS] + ["sqlite/msgpack-request", "parts/msgpack"] + [
    f"django/{doc_format}" for doc_format in SAVE_FORMATS
] + ["suite/pytest"]


def workload_function(workload, mode):
    """The library workload always runs from a site-packages file name (its
    driver is library code too); "calls" does for the tavi-skipped mode, in
    all three of its series."""
    name = ENTRY_POINTS[workload]
    if workload == "library" or mode in SKIPPING_MODES:
        return workloads.library_code(name)
    return getattr(workloads, name)


def series(loops, values, warmups):
    return {"loops": loops, "warmups": values[:warmups], "values": values[warmups:]}


# --- workload cases ---------------------------------------------------------------

def time_value(mode, workload, loops):
    """Seconds per loop of ``workload`` run ``loops`` times under ``mode``."""
    gc.collect()
    mode.start()
    started = time.perf_counter()
    for _ in range(loops):
        workload()
    elapsed = time.perf_counter() - started
    mode.stop()
    return elapsed / loops


def calibrate(mode, workload, min_time):
    """The power of two of loops for which a value lasts at least min_time."""
    time_value(mode, workload, 1)  # first run: imports, caches
    mode.discard()
    once = time_value(mode, workload, 1)
    mode.discard()
    if once >= min_time:
        return 1
    return 2 ** math.ceil(math.log2(min_time / once))


def run_workload_case(case, options):
    workload_name, mode_name = case.split("/")
    threads = workload_name == "threads"
    workload = workload_function(workload_name, mode_name)
    names = [*REFERENCES, mode_name, *COMPANIONS.get(mode_name, [])]
    modes = {name: MODES[name](threads=threads) for name in names}
    loops = {name: options.loops.get(name) or calibrate(mode, workload, options.min_time)
             for name, mode in modes.items()}
    values = {name: [] for name in modes}
    order = list(modes)
    repetitions = options.warmups + options.values
    for repetition in range(repetitions):
        random.shuffle(order)
        for name in order:
            mode = modes[name]
            values[name].append(time_value(mode, workload, loops[name]))
            keep = options.check_viztracer and repetition == repetitions - 1
            if not keep:
                mode.discard()
    info = {}
    if options.check_viztracer and hasattr(modes[mode_name], "kept_entries"):
        info = {"viztracer_entries": modes[mode_name].kept_entries()}
    results = {name: series(loops[name], values[name], options.warmups) for name in modes}
    return results, info


# --- saving -----------------------------------------------------------------------

class KeptDocument:
    """Stands in for tavi.db.save_trace_in_sqlite: keeps the document as
    handed over, copying nothing."""

    def __init__(self):
        self.document = None

    def __call__(self, db_path, trace_id, timeout=60, msgpack=None, json_string=None):
        self.document = msgpack if msgpack is not None else json_string


def buffered_profiler(doc_format, records, db_path="unused.sqlite3"):
    """A stopped tavi profiler holding ``records`` buffered records: all of
    them, never saved in parts on the way (100k JSON records pass the
    default buffer limit)."""
    import tavi
    from tavi.profiler import LARGEST_BUFFER_BYTES

    profiler = tavi.Profiler(db_path, use_msgpack=doc_format == "msgpack", max_buffer_bytes=LARGEST_BUFFER_BYTES)
    profiler.start()
    workloads.make_records(records)
    profiler.stop()
    return profiler


def time_save(doc_format, records, keeper):
    """Seconds to assemble and hand over one document; its size in bytes."""
    profiler = buffered_profiler(doc_format, records)
    gc.collect()
    started = time.perf_counter()
    profiler.native_profiler.save_request_in_db()
    elapsed = time.perf_counter() - started
    document, keeper.document = keeper.document, None
    size = len(document) if isinstance(document, bytes) else len(document.encode("utf-8"))
    return elapsed, size


def time_copy(size, min_time=0.01):
    """Seconds to copy ``size`` bytes into a new bytes object: one
    allocation and one memcpy, the least a document hand-over can cost."""
    source = bytearray(b"\x5a" * size)
    copies = 0
    started = time.perf_counter()
    while True:
        bytes(source)
        copies += 1
        elapsed = time.perf_counter() - started
        if elapsed >= min_time:
            return elapsed / copies


def run_save_case(case, options):
    import tavi.db

    doc_format, size_name = case.removeprefix("save/").split("-")
    records = SAVE_SIZES[size_name]
    keeper = KeptDocument()
    tavi.db.save_trace_in_sqlite = keeper
    time_save(doc_format, 1000, keeper)  # first save: the host modules' imports
    saves, copies, sizes = [], [], set()
    for _ in range(options.warmups + options.values):
        elapsed, size = time_save(doc_format, records, keeper)
        saves.append(elapsed)
        sizes.add(size)
        copies.append(time_copy(size))
    results = {"save": series(1, saves, options.warmups), "copy": series(1, copies, options.warmups)}
    return results, {"document_bytes": max(sizes), "records": records}


# --- saving into SQLite -----------------------------------------------------------

def calibrated_values(time_loops, options):
    """Values of ``time_loops(loops)`` (seconds per loop), with loops
    calibrated as for the workloads unless given."""
    loops = options.loops.get("save")
    if loops is None:
        time_loops(1)  # first run: imports, the database's creation
        once = time_loops(1)
        loops = 1 if once >= options.min_time else 2 ** math.ceil(math.log2(options.min_time / once))
    values = [time_loops(loops) for _ in range(options.warmups + options.values)]
    return loops, values


def run_sqlite_case(case, options):
    import tempfile

    doc_format = case.removeprefix("sqlite/").split("-")[0]
    with tempfile.TemporaryDirectory(prefix="tavi-bench-") as folder:
        return time_sqlite_saves(case, doc_format, f"{folder}/traces.sqlite3", options)


def request_profiler(db_path):
    """A stopped tavi profiler holding a Django request's records, as its
    middleware and hooks make them (see workloads.make_request_records)."""
    import tavi

    profiler = tavi.Profiler(db_path, use_msgpack=True)
    profiler.start()
    workloads.make_request_records(profiler.native_profiler.add_record)
    profiler.stop()
    return profiler


def time_sqlite_saves(case, doc_format, db_path, options):
    from tavi.reader import latest_trace_id, load_trace_documents

    def time_loops(loops):
        elapsed = 0.0
        for _ in range(loops):
            if case.endswith("-request"):
                profiler = request_profiler(db_path)
            else:
                profiler = buffered_profiler(doc_format, SQLITE_RECORDS, db_path)
            gc.collect()
            started = time.perf_counter()
            profiler.save()
            elapsed += time.perf_counter() - started
        return elapsed / loops

    loops, values = calibrated_values(time_loops, options)
    last = load_trace_documents(db_path, latest_trace_id(db_path))[-1]
    records = len(last["frames_of_interest"])
    return {"save": series(loops, values, options.warmups)}, {"records": records}


# --- parts saved as the program goes on -------------------------------------------

def run_parts_case(case, options):
    import tempfile

    import tavi
    from tavi.profiler import DEFAULT_MAX_BUFFER_BYTES, LARGEST_BUFFER_BYTES
    from tavi.reader import TraceDatabase

    part_sizes = {"parts": DEFAULT_MAX_BUFFER_BYTES, "one-part": LARGEST_BUFFER_BYTES}
    with tempfile.TemporaryDirectory(prefix="tavi-bench-") as folder:
        def time_value(name, number):
            gc.collect()
            if name == "none":
                started = time.perf_counter()
                workloads.fib(PARTS_FIB_N)
                return time.perf_counter() - started
            profiler = tavi.Profiler(f"{folder}/{name}-{number}.sqlite3", max_buffer_bytes=part_sizes[name])
            started = time.perf_counter()
            profiler.start()
            workloads.fib(PARTS_FIB_N)
            profiler.finish()
            return time.perf_counter() - started

        values = {name: [] for name in ("none", *part_sizes)}
        order = list(values)
        for number in range(options.warmups + options.values):
            random.shuffle(order)
            for name in order:
                values[name].append(time_value(name, number))
        with TraceDatabase(f"{folder}/parts-0.sqlite3") as database:
            (summary,), _ = database.summaries()
    results = {name: series(1, found, options.warmups) for name, found in values.items()}
    return results, {"records": summary.records, "parts": summary.documents}


# --- a Django request -------------------------------------------------------------

def run_django_case(case, options):
    import tempfile

    doc_format = case.removeprefix("django/")
    with tempfile.TemporaryDirectory(prefix="tavi-bench-") as folder:
        return time_django_requests(doc_format, folder, options)


def time_django_requests(doc_format, folder, options):
    import django_request
    from tavi.reader import latest_trace_id, load_trace_documents

    with_tavi, with_tavi_on_profile, without_tavi = django_request.setup(folder, doc_format == "msgpack")
    handlers = {
        "tavi": with_tavi, "tavi-profile": with_tavi_on_profile, "none": without_tavi,
        "noop": django_request.under_noop_profiler(without_tavi), "noop-monitoring": without_tavi,
    }

    def time_value(name, loops):
        django_request.engine_settled(name)
        # Untimed: a change of the events instruments the code anew, once
        # for every code object, on its first run (see engine_settled).
        django_request.request(handlers[name])
        gc.collect()
        started = time.perf_counter()
        for _ in range(loops):
            django_request.request(handlers[name])
        return (time.perf_counter() - started) / loops

    loops = {}
    for name in handlers:
        loops[name] = options.loops.get(name)
        if loops[name] is None:
            once = time_value(name, 1)
            loops[name] = 2 ** max(0, math.ceil(math.log2(options.min_time / once)))
    values = {name: [] for name in handlers}
    order = list(handlers)
    for _ in range(options.warmups + options.values):
        random.shuffle(order)
        for name in order:
            values[name].append(time_value(name, loops[name]))
    django_request.engine_settled("none")
    db_path = f"{folder}/traces.sqlite3"
    document = load_trace_documents(db_path, latest_trace_id(db_path))[-1]
    events = sum(record.get("type") == "frame" for record in document["frames_of_interest"])
    results = {name: series(loops[name], values[name], options.warmups) for name in handlers}
    return results, {"recorded_events": events, "records": len(document["frames_of_interest"])}


def parse_loops(text):
    """"none=128,noop=32" as {"none": 128, "noop": 32}."""
    pairs = (item.split("=") for item in text.split(",") if item)
    return {name: int(count) for name, count in pairs}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("case", choices=CASES)
    parser.add_argument("--loops", type=parse_loops, default={}, metavar="SERIES=N,...",
                        help="loops per value of each series; the others are calibrated")
    parser.add_argument("--values", type=int, default=2)
    parser.add_argument("--warmups", type=int, default=1)
    parser.add_argument("--min-time", type=float, default=0.1)
    parser.add_argument("--check-viztracer", action="store_true",
                        help="report how many entries VizTracer kept in the last value")
    options = parser.parse_args()
    kind = options.case.split("/")[0]
    run = {"save": run_save_case, "sqlite": run_sqlite_case, "parts": run_parts_case, "django": run_django_case,
           "suite": suite.run_suite_case}.get(kind, run_workload_case)
    results, info = run(options.case, options)
    print(json.dumps({"results": results, "info": info}))


if __name__ == "__main__":
    main()
