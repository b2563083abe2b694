"""The benchmark's cases, and the worker that times one of them.

    python bench/cases.py CASE --values N --warmups N [--loops SERIES=N,...]

runs in a fresh process and prints one JSON line: for each series it timed,
the loops per value, the warmup values and the values, in seconds per loop.
A series without given loops is first calibrated so that a value lasts at
least ``--min-time`` seconds.

A case is "WORKLOAD/MODE" or "save/FORMAT-SIZE".  A workload case times the
workload under MODE, under MODE's companions (tavi with trivial serializers
next to tavi with the reference ones), without a profiler ("none") and under
the native no-op profile function ("noop"): one value of each series after
the other, in a new random order for every repetition.  This machine's speed
changes from one process to the next by tens of percent; differences and
ratios between neighbouring values of one process cancel most of that.  A
save case times the assembly and hand-over of a trace document of SIZE
records, each next to a copy of as many bytes ("copy").
"""

import argparse
import gc
import json
import math
import random
import time

import workloads
from modes import MODES

REFERENCES = ["none", "noop"]
COMMON_MODES = ["cprofile", "setprofile", "viztracer", "viztracer-args"]
RECORDING_MODES = ["tavi-msgpack", "tavi-json"]
# Timed in the same process as their mode, so that the two compare side by side.
COMPANIONS = {"tavi-msgpack": ["tavi-msgpack-trivial"], "tavi-json": ["tavi-json-trivial"]}
WORKLOAD_MODES = {
    "calls": COMMON_MODES + ["tavi-skipped"] + RECORDING_MODES,
    "library": COMMON_MODES + ["tavi-skipped"],
    "threads": COMMON_MODES + RECORDING_MODES,
}
ENTRY_POINTS = {"calls": "call_heavy", "library": "library_heavy", "threads": "threaded"}

SAVE_FORMATS = ["msgpack", "json"]
SAVE_SIZES = {"10k": 10_000, "100k": 100_000}

CASES = [f"{workload}/{mode}" for workload, modes in WORKLOAD_MODES.items() for mode in modes] + [
    f"save/{doc_format}-{size}" for size in SAVE_SIZES for doc_format in SAVE_FORMATS
]


def workload_function(workload, mode):
    """The library workload always runs from a site-packages file name (its
    driver is library code too); "calls" does for the tavi-skipped mode, in
    all three of its series."""
    name = ENTRY_POINTS[workload]
    if workload == "library" or mode == "tavi-skipped":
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


def buffered_profiler(doc_format, records):
    """A stopped tavi profiler holding ``records`` buffered records."""
    import tavi

    profiler = tavi.Profiler("unused.sqlite3", use_msgpack=doc_format == "msgpack")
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
    run = run_save_case if options.case.startswith("save/") else run_workload_case
    results, info = run(options.case, options)
    print(json.dumps({"results": results, "info": info}))


if __name__ == "__main__":
    main()
