"""Measurements besides the timed cases, each run in a fresh process:

    python bench/probes.py events     # profile events per run of each workload
    python bench/probes.py paths      # what resolving a recorded frame's path costs
    python bench/probes.py memory FORMAT

Each prints one JSON object.
"""

import ctypes
import gc
import itertools
import json
import os
import resource
import statistics
import sys
import threading
import timeit

import workloads
from cases import ENTRY_POINTS, KeptDocument, buffered_profiler, workload_function

MEMORY_RECORDS = 100_000


def count_events(workload):
    """Python-level call and return events, and C calls, of one run (as a
    profile function sees them, in every thread)."""
    python_events, c_calls = itertools.count(), itertools.count()

    def counter(frame, event, arg):
        # next() on itertools.count is atomic: threads cannot lose a count.
        if event == "call" or event == "return":
            next(python_events)
        elif event == "c_call":
            next(c_calls)

    threading.setprofile(counter)
    sys.setprofile(counter)
    workload()
    sys.setprofile(None)
    threading.setprofile(None)
    return next(python_events), next(c_calls)


def events():
    counts = {}
    for name in ENTRY_POINTS:
        workload = workload_function(name, "none")
        workload()  # first run: imports, caches
        runs = [count_events(workload) for _ in range(3)]
        counts[name] = {
            "events": statistics.median(run[0] for run in runs),
            "c_calls": statistics.median(run[1] for run in runs),
        }
    return counts


def median_time(statement, number, repeat=15):
    return statistics.median(timeit.repeat(statement, number=number, repeat=repeat)) / number


def paths():
    """The libc calls that resolve a recorded frame's path (realpath of the
    code's file, getcwd, realpath of that, and their frees), timed through
    ctypes, minus the same ctypes calls given arguments they refuse at once."""
    libc = ctypes.CDLL(None)
    realpath, getcwd, free = libc.realpath, libc.getcwd, libc.free
    realpath.restype = getcwd.restype = ctypes.c_void_p
    realpath.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    getcwd.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    free.argtypes = [ctypes.c_void_p]
    filename = ctypes.create_string_buffer(os.fsencode(workloads.fib.__code__.co_filename))
    file_address = ctypes.addressof(filename)

    def resolve():
        free(realpath(file_address, None))
        cwd = getcwd(None, 0)
        free(realpath(cwd, None))
        free(cwd)

    def refused():
        # realpath(NULL) and getcwd(buf, 0) fail with EINVAL, free(NULL)
        # returns: what is left is ctypes' own cost.
        free(realpath(None, None))
        getcwd(file_address, 0)
        free(realpath(None, None))
        free(None)

    # Short blocks of each, alternating, compared block by block: a burst
    # of other work then spoils a few differences instead of the result.
    differences = []
    for _ in range(40):
        resolved = timeit.timeit(resolve, number=2000)
        differences.append((resolved - timeit.timeit(refused, number=2000)) / 2000)
    return {
        "path_ns": max(0.0, statistics.median(differences)) * 1e9,
        "serializers_ns": serializer_times(),
    }


def serializer_times():
    """The reference serializers called directly on what a fib event hands
    them: (arg, locals) is (None, {"n": 9}) for a call, (34, {"n": 9}) for a
    return; per event, the mean of the two."""
    import tavi.serialize as serialize

    times = {}
    for name, dump in (("msgpack", serialize.dump_msgpack), ("json", serialize.dump_json)):
        per_call = median_time(lambda: (dump(None), dump({"n": 9})), 5_000)
        per_return = median_time(lambda: (dump(34), dump({"n": 9})), 5_000)
        times[name] = (per_call + per_return) / 2 * 1e9
    return times


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def max_resident_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def memory(doc_format):
    """Process memory grown by buffering MEMORY_RECORDS records (the
    buffers are native: tracemalloc cannot see them), and the size of the
    document they make."""
    import tavi.db

    keeper = KeptDocument()
    tavi.db.save_trace_in_sqlite = keeper
    buffered_profiler(doc_format, 1000).native_profiler.save_request_in_db()  # warm up
    keeper.document = None
    gc.collect()
    before, max_before = resident_bytes(), max_resident_bytes()
    profiler = buffered_profiler(doc_format, MEMORY_RECORDS)
    gc.collect()
    after, max_after = resident_bytes(), max_resident_bytes()
    profiler.native_profiler.save_request_in_db()
    document = keeper.document
    size = len(document) if isinstance(document, bytes) else len(document.encode("utf-8"))
    return {
        "records": MEMORY_RECORDS,
        "rss_bytes": after - before,
        "maxrss_bytes": max_after - max_before,
        "document_bytes": size,
    }


def main():
    probe, *arguments = sys.argv[1:]
    result = {"events": events, "paths": paths, "memory": memory}[probe](*arguments)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
