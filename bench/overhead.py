"""What tavi's profiler costs a program, next to other tracers, and how fast
it turns its records into a trace document.

    python bench/overhead.py [--fast] [--rounds N] [--only REGEX] [--output FILE]

Every case (a workload under one profiler, or one document save) runs in a
fresh process per round, and each round runs the cases in a new random order.
Inside a process the workload is timed under the case's profiler, without a
profiler and under each engine's native no-op (the profile function's, and
sys.monitoring's that leaves library code with DISABLE), one after the other:
ratios and overheads are medians over those repetitions, which cancels most
of the drift in this machine's speed.  Times are medians over every value of
every round.  The values are also written in pyperf's JSON format, for
``python -m pyperf stats`` or ``compare_to`` against another run.
"""

import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys
import time
from importlib import metadata
from pathlib import Path

import pyperf

from cases import CASES, COMPANIONS, WORKLOAD_MODES
from modes import DESCRIPTIONS, VIZTRACER_ENTRIES
from probes import MEMORY_RECORDS
from workloads import (
    CALLS, FIB_N, LARGE_LOCAL_ITEMS, LIBRARY_ITERATIONS, OBJECT_FIELDS, RESUMES, THREAD_FIB_N,
    THREAD_LIBRARY_ITERATIONS, THREADS,
)

HERE = Path(__file__).resolve().parent

WORKLOAD_TITLES = {
    "calls": f"fib({FIB_N}), user code only",
    "library": f"json, re and collections x {LIBRARY_ITERATIONS}, driven from a site-packages file name",
    "threads": f"{THREADS} threads, each fib({THREAD_FIB_N}) and the library loop x {THREAD_LIBRARY_ITERATIONS}",
    "values": f"{CALLS:,} calls whose locals are two ints, a str and a float",
    "objects": f"{CALLS:,} method calls on an object of {OBJECT_FIELDS} fields in its __dict__",
    "resumes": f"a generator resumed {RESUMES:,} times, its locals holding a list of {LARGE_LOCAL_ITEMS:,} ints",
}
FORMAT_TITLES = {"msgpack": "MessagePack", "json": "JSON"}

# Targets; measured and reported, never asserted.
SKIPPED_VS_NOOP = 1.10  # the profile function's engine, against its no-op
LIBRARY_VS_NONE = 1.10  # the engine on sys.monitoring, against no profiler
NATIVE_NS_PER_RECORDED_EVENT = 300
RECORDED_NS_PER_EVENT = 300
MSGPACK_SHARE_OF_COPY = 0.50
JSON_MB_PER_S = 200
SQLITE_SAVE_SECONDS = 0.002
SQLITE_REQUEST_SAVE_SECONDS = 100e-6
PARTS_VS_ONE_PART = 1.2  # a recorded event with the default part size, against one part at the end
DJANGO_TAVI_VS_NONE = 1.8
OBJECT_VS_VALUES = 3.0
SUITE_VS_NONE = 5.0
SUITE_VS_NONE_STRETCH = 3.0


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fast", action="store_true",
                        help="2 rounds of 1 value per case: a quick look, noisier")
    parser.add_argument("--rounds", type=int, help="processes per case (default 5; 2 with --fast)")
    parser.add_argument("--values", type=int, help="values per process (default 2; 1 with --fast)")
    parser.add_argument("--warmups", type=int, default=1, help="warmup values per process")
    parser.add_argument("--min-time", type=float,
                        help="shortest value, seconds; short workloads loop (default 0.1; 0.05 with --fast)")
    parser.add_argument("--only", metavar="REGEX", help="run only the cases whose name matches")
    parser.add_argument("--seed", type=int, help="for the order of cases (default: random, printed)")
    parser.add_argument("--output", metavar="FILE", help="where to write the pyperf JSON results")
    options = parser.parse_args()
    options.rounds = options.rounds or (2 if options.fast else 5)
    options.values = options.values or (1 if options.fast else 2)
    options.min_time = options.min_time or (0.05 if options.fast else 0.1)
    if options.seed is None:
        options.seed = random.randrange(10_000)
    return options


def run_json(script, *arguments):
    """Runs a bench script in a fresh interpreter; returns its JSON output."""
    command = [sys.executable, str(HERE / script), *map(str, arguments)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        sys.exit(f"error: failed: {' '.join(command)}")
    return json.loads(done.stdout.splitlines()[-1])


def progress(text):
    print(f"==> {text}", file=sys.stderr, flush=True)


# --- running ----------------------------------------------------------------------

def run_rounds(cases, options):
    """{case: [the worker's results, one per process]}, and the workers' info."""
    processes, info, loops = {}, {}, {}
    order = random.Random(options.seed)
    for round_number in range(1, options.rounds + 1):
        started = time.monotonic()
        for case in order.sample(cases, len(cases)):
            arguments = [case, "--values", options.values, "--warmups", options.warmups,
                         "--min-time", options.min_time]
            if case in loops:  # calibrated in the first round, then kept
                arguments += ["--loops", ",".join(f"{name}={count}" for name, count in loops[case].items())]
            if round_number == 1 and "viztracer" in case:
                arguments.append("--check-viztracer")
            output = run_json("cases.py", *arguments)
            processes.setdefault(case, []).append(output["results"])
            loops[case] = {name: series["loops"] for name, series in output["results"].items()}
            info.setdefault(case, {}).update(output["info"])
        progress(f"round {round_number}/{options.rounds}: {len(cases)} cases in "
                 f"{time.monotonic() - started:.0f} s")
    return processes, info


def pyperf_name(case, series_name):
    """The benchmark a series belongs to in the pyperf results: the
    references of a workload's cases are pooled."""
    if case.startswith("save/"):
        return case if series_name == "save" else case.replace("save/", "copy/")
    if case.startswith(("sqlite/", "parts/", "django/")):
        return f"{case}/{series_name}"
    workload = case.split("/")[0]
    return f"{workload}/{series_name}"


def write_pyperf_json(processes, path):
    runs = {}
    for case, results in processes.items():
        for result in results:
            for series_name, series in result.items():
                name = pyperf_name(case, series_name)
                warmups = [(series["loops"], value) for value in series["warmups"]] or None
                runs.setdefault(name, []).append(pyperf.Run(
                    series["values"], warmups=warmups,
                    metadata={"name": name, "loops": series["loops"]}, collect_metadata=False))
    suite = pyperf.BenchmarkSuite([pyperf.Benchmark(name_runs) for name_runs in runs.values()])
    suite.dump(path, replace=True)


# --- statistics -------------------------------------------------------------------

def spread(values):
    """The interquartile range as a share of the median."""
    values = sorted(values)
    if len(values) < 2:
        return 0.0
    low, _, high = statistics.quantiles(values, n=4, method="inclusive")
    return (high - low) / statistics.median(values)


def repetitions(results, *names):
    """Tuples of the values that one repetition of a process gave the named
    series (timed one after the other), over every process."""
    return [values for result in results for values in zip(*(result[name]["values"] for name in names))]


class Compared:
    """A series next to the no-profiler series timed in the same
    repetitions: the median time, the median ratio, the median of the
    differences (per event, in ns) and the spread of the ratios."""

    def __init__(self, pairs, events):
        ratios = [timed / base for base, timed in pairs]
        self.median = statistics.median(timed for _, timed in pairs)
        self.ratio = statistics.median(ratios)
        self.spread = spread(ratios)
        self.ns_per_event = statistics.median(timed - base for base, timed in pairs) / events * 1e9


class WorkloadResults:
    """Every mode of one workload, each against the references timed in the
    same repetitions."""

    def __init__(self, workload, processes, events):
        self.events = events
        self.modes, self.noop_of, self.serializer_ns = {}, {}, {}
        references, monitoring_references = [], []
        for case_mode in WORKLOAD_MODES[workload]:
            results = processes.get(f"{workload}/{case_mode}")
            if not results:
                continue
            references += repetitions(results, "none", "noop")
            monitoring_references += repetitions(results, "none", "noop-monitoring")
            for mode in [case_mode, *COMPANIONS.get(case_mode, [])]:
                triples = repetitions(results, "none", "noop", mode)
                self.modes[mode] = Compared([(none, timed) for none, _, timed in triples], events)
                self.noop_of[mode] = Compared([(none, noop) for none, noop, _ in triples], events)
            for trivial in COMPANIONS.get(case_mode, []):
                pairs = repetitions(results, trivial, case_mode)
                self.serializer_ns[case_mode] = Compared(pairs, events).ns_per_event
        self.base_median = statistics.median(none for none, _ in references)
        self.base_spread = spread([none for none, _ in references])
        self.noop = Compared(references, events)
        self.noop_monitoring = Compared(monitoring_references, events)

    def times_noop(self, mode):
        """The mode's overhead per event over the no-op's, both from the
        same repetitions."""
        return self.modes[mode].ns_per_event / self.noop_of[mode].ns_per_event


class SaveResults:
    def __init__(self, case, results, info):
        self.doc_format, self.size_name = case.removeprefix("save/").split("-")
        self.records = info["records"]
        self.bytes = info["document_bytes"]
        pairs = repetitions(results, "save", "copy")
        self.median = statistics.median(save for save, _ in pairs)
        self.spread = spread([save for save, _ in pairs])
        self.copy_median = statistics.median(copy for _, copy in pairs)
        self.share_of_copy = statistics.median(copy / save for save, copy in pairs)

    @property
    def mb_per_s(self):
        return self.bytes / self.median / 1e6

    @property
    def copy_mb_per_s(self):
        return self.bytes / self.copy_median / 1e6


class SqliteResults:
    def __init__(self, case, results, info):
        self.doc_format = case.removeprefix("sqlite/").split("-")[0]
        self.request = case.endswith("-request")
        self.records = info["records"]
        values = [value for result in results for value in result["save"]["values"]]
        self.median = statistics.median(values)
        self.spread = spread(values)


class PartsResults:
    """A recorded event's time, the trace's saves included, with the default
    part size and with one part at the end, from the same repetitions."""

    def __init__(self, results, info):
        self.records = info["records"]
        self.parts = info["parts"]
        rows = repetitions(results, "none", "parts", "one-part")
        self.ns_per_record = {name: statistics.median((row[column] - row[0]) / self.records * 1e9 for row in rows)
                              for column, name in ((1, "parts"), (2, "one-part"))}
        ratios = [(row[1] - row[0]) / (row[2] - row[0]) for row in rows]
        self.ratio = statistics.median(ratios)
        self.spread = spread(ratios)


class DjangoResults:
    """Requests with tavi's middleware next to requests without it, and
    without it under the no-op profile function (the least any profile
    function costs), timed in the same repetitions."""

    def __init__(self, case, results, info):
        self.doc_format = case.removeprefix("django/")
        self.events = info["recorded_events"]
        self.records = info["records"]
        rows = repetitions(results, "none", "noop", "noop-monitoring", "tavi", "tavi-profile")
        self.none = statistics.median(row[0] for row in rows)
        self.noop = statistics.median(row[1] for row in rows)
        self.tavi = statistics.median(row[3] for row in rows)
        self.tavi_profile = statistics.median(row[4] for row in rows)
        ratios = [row[3] / row[0] for row in rows]
        self.ratio = statistics.median(ratios)
        self.spread = spread(ratios)
        self.profile_ratio = statistics.median(row[4] / row[0] for row in rows)
        self.noop_ratio = statistics.median(row[1] / row[0] for row in rows)
        self.noop_monitoring_ratio = statistics.median(row[2] / row[0] for row in rows)
        self.added = statistics.median(row[3] - row[0] for row in rows)


class SuiteResults:
    """A real test suite's runs under tavi next to its plain runs, in turns."""

    def __init__(self, results, info):
        self.info = info
        rows = repetitions(results, "none", "tavi")
        self.none = statistics.median(row[0] for row in rows)
        self.tavi = statistics.median(row[1] for row in rows)
        ratios = [row[1] / row[0] for row in rows]
        self.ratio = statistics.median(ratios)
        self.spread = spread(ratios)


# --- formatting -------------------------------------------------------------------

def format_seconds(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}".replace(".0 ", " ")
    return f"{seconds / 1e-9:.3g} ns"


def format_number(value, digits=0):
    return "-" if value is None else f"{value:,.{digits}f}"


def table(header, rows):
    """Left-aligned first column, right-aligned others."""
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    lines = []
    for row in [header, *rows]:
        cells = [str(row[0]).ljust(widths[0])]
        cells += [str(cell).rjust(width) for cell, width in zip(row[1:], widths[1:])]
        lines.append("  " + "  ".join(cells).rstrip())
    return "\n".join(lines)


# --- report -----------------------------------------------------------------------

def workload_table(workload, found):
    rows = [
        [DESCRIPTIONS["none"], format_seconds(found.base_median), f"{found.base_spread:.1%}",
         "1.00", "-", "-"],
        [DESCRIPTIONS["noop"], format_seconds(found.noop.median), f"{found.noop.spread:.1%}",
         f"{found.noop.ratio:.2f}", format_number(found.noop.ns_per_event, 1), "1.00"],
        [DESCRIPTIONS["noop-monitoring"], format_seconds(found.noop_monitoring.median),
         f"{found.noop_monitoring.spread:.1%}", f"{found.noop_monitoring.ratio:.2f}",
         format_number(found.noop_monitoring.ns_per_event, 1), "-"],
    ]
    for mode, compared in found.modes.items():
        description = DESCRIPTIONS[mode] + (" *" if workload == "calls" and mode.startswith("tavi-skipped") else "")
        rows.append([description, format_seconds(compared.median), f"{compared.spread:.1%}",
                     f"{compared.ratio:.2f}", format_number(compared.ns_per_event, 1),
                     f"{found.times_noop(mode):.2f}"])
    text = f"{workload}: {WORKLOAD_TITLES[workload]}; {found.events:,} call/return events per run\n"
    text += table(["mode", "median", "spread", "x none", "ns/event", "x no-op"], rows)
    if workload == "calls" and "tavi-skipped" in found.modes:
        text += ("\n  * fib compiled under a site-packages file name, so that tavi skips it (its none"
                 "\n    and no-op references run that same code)")
    return text


def save_table(saves):
    rows = [[f"{FORMAT_TITLES[save.doc_format]} {save.size_name}", f"{save.records:,}",
             f"{save.bytes / 1e6:.2f} MB", format_seconds(save.median), f"{save.spread:.1%}",
             f"{save.mb_per_s:,.0f}", f"{save.copy_mb_per_s:,.0f}", f"{save.share_of_copy:.1%}"]
            for save in saves]
    return ("saving: document assembly and hand-over to a storage function that keeps it\n"
            + table(["document", "records", "size", "median", "spread", "MB/s", "copy MB/s",
                     "of copy"], rows))


def sqlite_table(stores):
    rows = [[FORMAT_TITLES[store.doc_format] + (", a request" if store.request else ""), f"{store.records:,}",
             format_seconds(store.median),
             f"{store.spread:.1%}"] for store in stores]
    return ("storing: Profiler.save() of a trace into a real SQLite database, commit included\n"
            + table(["document", "records", "median", "spread"], rows))


def parts_table(parts):
    return (f"parts: fib recorded into SQLite, start to finish(), {parts.records:,} records; ns per record\n"
            + table(["part size", "documents", "ns/record"],
                    [["default (stored by tavi's thread as the program goes on)", f"{parts.parts}",
                      f"{parts.ns_per_record['parts']:,.0f}"],
                     ["one part, stored at the end", "1", f"{parts.ns_per_record['one-part']:,.0f}"]]))


def parts_lines(parts):
    if parts is None:
        return
    yield (f"{verdict(parts.ratio <= PARTS_VS_ONE_PART)}  a recorded event with the default part size: "
           f"{parts.ratio:.2f} x one part saved at the end, the saves included (spread {parts.spread:.0%}; "
           f"target <= {PARTS_VS_ONE_PART:g} x)")


def django_table(requests):
    rows = [[FORMAT_TITLES[request.doc_format], f"{request.events:,}", f"{request.records:,}",
             format_seconds(request.none), f"{request.noop_ratio:.2f}", f"{request.noop_monitoring_ratio:.2f}",
             format_seconds(request.tavi), format_seconds(request.added),
             f"{request.ratio:.2f}", f"{request.spread:.1%}", f"{request.profile_ratio:.2f}"] for request in requests]
    return ("a Django request (one query, one template), per request, the save included; no-op: the\n"
            "request without tavi under each engine's native no-op (the profile function's, and\n"
            "sys.monitoring's that leaves library code with DISABLE); tavi on sys.monitoring, and\n"
            "on the profile function\n"
            + table(["document", "events", "records", "none", "no-op x", "mon. no-op x", "tavi", "added",
                     "x none", "spread", "profile fn x"], rows))


def breakdown_table(calls, paths):
    columns = []
    for doc_format in FORMAT_TITLES:
        reference = calls.modes.get(f"tavi-{doc_format}")
        trivial = calls.modes.get(f"tavi-{doc_format}-trivial")
        if reference is None or trivial is None:
            return None
        columns.append((reference.ns_per_event, trivial.ns_per_event,
                        calls.serializer_ns[f"tavi-{doc_format}"], paths["serializers_ns"][doc_format]))
    rows = [
        ["all of it (reference serializers)", *(format_number(column[0]) for column in columns)],
        ["native work (trivial serializers)", *(format_number(column[1]) for column in columns)],
        # Not a share of the event any more: a code object's path is resolved
        # once per current directory. Printed for scale.
        ["  a path resolved live (once per code and directory)", *[format_number(paths["path_ns"])] * 2],
        ["host serializer calls (paired difference)", *(format_number(column[2]) for column in columns)],
        ["  the same two calls timed directly", *(format_number(column[3]) for column in columns)],
    ]
    return ("where a recorded event's time goes (calls workload, ns per event)\n"
            + table(["", *FORMAT_TITLES.values()], rows))


def memory_lines(memory):
    lines = [f"memory: {MEMORY_RECORDS:,} buffered records"]
    for doc_format, measured in memory.items():
        lines.append(
            f"  {FORMAT_TITLES[doc_format]}: {measured['rss_bytes'] / MEMORY_RECORDS:,.0f} bytes/record "
            f"resident ({measured['maxrss_bytes'] / MEMORY_RECORDS:,.0f} by peak RSS), "
            f"{measured['document_bytes'] / MEMORY_RECORDS:,.0f} encoded bytes/record"
        )
    return lines


def verdict(passed):
    return "PASS" if passed else "FAIL"


def skipped_lines(results):
    library = results.get("library")
    if library is not None and "tavi-skipped" in library.modes:
        ratio = library.modes["tavi-skipped"].ratio
        yield (f"{verdict(ratio <= LIBRARY_VS_NONE)}  library code on sys.monitoring: {ratio:.2f} x without "
               f"tavi (target <= {LIBRARY_VS_NONE} x; its no-op: {library.noop_monitoring.ratio:.2f} x)")
    for workload, label in (("library", "library workload"), ("calls", "fib from a site-packages file name")):
        found = results.get(workload)
        if found is None or "tavi-skipped-profile" not in found.modes:
            continue
        skip = found.modes["tavi-skipped-profile"].ns_per_event
        noop = found.noop_of["tavi-skipped-profile"].ns_per_event
        ratio = found.times_noop("tavi-skipped-profile")
        yield (f"{verdict(ratio <= SKIPPED_VS_NOOP)}  skipped frames on the profile function, {label}: "
               f"{skip:,.1f} ns/event = {ratio:.2f} x the no-op's {noop:,.1f} in the same repetitions "
               f"(target <= {SKIPPED_VS_NOOP} x)")


def recording_lines(calls):
    if calls is None:
        return
    viztracer = calls.modes.get("viztracer-args")
    for doc_format, title in FORMAT_TITLES.items():
        recorded = calls.modes.get(f"tavi-{doc_format}")
        if recorded is not None and viztracer is not None:
            passed = recorded.ns_per_event <= min(viztracer.ns_per_event, RECORDED_NS_PER_EVENT)
            yield (f"{verdict(passed)}  recorded frames, "
                   f"reference serializers, {title}: {recorded.ns_per_event:,.0f} ns/event vs VizTracer "
                   f"with args + return values {viztracer.ns_per_event:,.0f} (target <= both it and "
                   f"{RECORDED_NS_PER_EVENT})")
    on_profile = calls.modes.get("tavi-msgpack-profile")
    if on_profile is not None:
        yield (f"      the same on the profile function, MessagePack: {on_profile.ns_per_event:,.0f} ns/event")
    for doc_format, title in FORMAT_TITLES.items():
        native = calls.modes.get(f"tavi-{doc_format}-trivial")
        if native is not None:
            yield (f"{verdict(native.ns_per_event <= NATIVE_NS_PER_RECORDED_EVENT)}  native share, trivial "
                   f"serializer, {title}: {native.ns_per_event:,.0f} ns per recorded event "
                   f"(target <= {NATIVE_NS_PER_RECORDED_EVENT:,})")


def object_lines(results):
    values, objects = results.get("values"), results.get("objects")
    if values is None or objects is None:
        return
    for doc_format, title in FORMAT_TITLES.items():
        plain, rich = values.modes.get(f"tavi-{doc_format}"), objects.modes.get(f"tavi-{doc_format}")
        if plain is not None and rich is not None:
            ratio = rich.ns_per_event / plain.ns_per_event
            yield (f"{verdict(ratio <= OBJECT_VS_VALUES)}  an event whose locals hold an object of "
                   f"{OBJECT_FIELDS} fields, {title}: {rich.ns_per_event:,.0f} ns/event = {ratio:.2f} x an "
                   f"event of plain values ({plain.ns_per_event:,.0f}; target <= {OBJECT_VS_VALUES:g} x)")
        resumed = results.get("resumes") and results["resumes"].modes.get(f"tavi-{doc_format}")
        if plain is not None and resumed:
            yield (f"      a resume or yield of a generator holding {LARGE_LOCAL_ITEMS:,} ints, {title}: "
                   f"{resumed.ns_per_event:,.0f} ns/event = {resumed.ns_per_event / plain.ns_per_event:.2f} x "
                   "an event of plain values (its locals cut to the record's budget)")


def saving_lines(saves):
    for save in saves:
        if save.doc_format == "msgpack":
            yield (f"{verdict(save.share_of_copy >= MSGPACK_SHARE_OF_COPY)}  MessagePack document "
                   f"{save.size_name}: {save.mb_per_s:,.0f} MB/s, {save.share_of_copy:.0%} of the copy "
                   f"limit ({save.copy_mb_per_s:,.0f} MB/s; target >= {MSGPACK_SHARE_OF_COPY:.0%})")
        else:
            yield (f"{verdict(save.mb_per_s >= JSON_MB_PER_S)}  JSON document {save.size_name}: "
                   f"{save.mb_per_s:,.0f} MB/s (target >= {JSON_MB_PER_S} MB/s)")


def storing_lines(stores, requests):
    for store in stores:
        target = SQLITE_REQUEST_SAVE_SECONDS if store.request else SQLITE_SAVE_SECONDS
        records = f"a Django request's {store.records:,} records" if store.request else f"{store.records:,} records"
        yield (f"{verdict(store.median <= target)}  save of {records} into SQLite, "
               f"{FORMAT_TITLES[store.doc_format]}: {format_seconds(store.median)} "
               f"(target <= {format_seconds(target)})")
    for request in requests:
        yield (f"{verdict(request.ratio <= DJANGO_TAVI_VS_NONE)}  Django request with {request.events} "
               f"recorded events, {FORMAT_TITLES[request.doc_format]}: {request.ratio:.2f} x the request "
               f"without tavi (target <= {DJANGO_TAVI_VS_NONE:g} x; the no-op on sys.monitoring alone: "
               f"{request.noop_monitoring_ratio:.2f} x; on the profile function: {request.profile_ratio:.2f} x, "
               f"its no-op {request.noop_ratio:.2f} x)")


def suite_lines(suite):
    if suite is None:
        return
    info = suite.info
    stretch = " (stretch target met)" if suite.ratio <= SUITE_VS_NONE_STRETCH else ""
    yield (f"{verdict(suite.ratio <= SUITE_VS_NONE)}  the test suite of {info['suite']} ({info['outcome']}) "
           f"under tavi run --threads: {format_seconds(suite.tavi)} = {suite.ratio:.2f} x its plain run "
           f"({format_seconds(suite.none)}; spread {suite.spread:.0%}; target <= {SUITE_VS_NONE:g} x, stretch "
           f"{SUITE_VS_NONE_STRETCH:g} x){stretch}")
    peak = info["peak_kib"]
    yield (f"      peak memory {peak['none'] / 1024:,.0f} -> {peak['tavi'] / 1024:,.0f} MiB; stored "
           f"{info['stored_bytes'] / 2**20:,.1f} MiB for {info['records']:,} records "
           f"({info['stored_bytes'] / max(info['records'], 1):,.1f} bytes/record)")


def viztracer_note(info):
    kept = [found["viztracer_entries"] for found in info.values() if "viztracer_entries" in found]
    if not kept:
        return None
    if max(kept) >= VIZTRACER_ENTRIES:
        sys.exit(f"error: VizTracer's buffer filled up ({max(kept):,} of {VIZTRACER_ENTRIES:,} entries): "
                 "raise VIZTRACER_ENTRIES in bench/modes.py")
    return f"VizTracer kept every entry: a value used at most {max(kept):,} of its {VIZTRACER_ENTRIES:,} slots"


def versions():
    found = []
    for package in ("tavi", "pyperf", "viztracer"):
        try:
            found.append(f"{package} {metadata.version(package)}")
        except metadata.PackageNotFoundError:
            found.append(f"{package} not installed")
    return ", ".join(found)


def load_average():
    return f"{os.getloadavg()[0]:.2f}"


def main():
    options = parse_options()
    cases = [case for case in CASES if not options.only or re.search(options.only, case)]
    if not cases:
        sys.exit(f"error: no case matches {options.only!r}; the cases: {', '.join(CASES)}")
    load_before = load_average()
    started = time.monotonic()

    progress("counting events, timing path resolution, measuring memory")
    events = run_json("probes.py", "events")
    paths = run_json("probes.py", "paths")
    memory = {doc_format: run_json("probes.py", "memory", doc_format) for doc_format in FORMAT_TITLES}
    processes, info = run_rounds(cases, options)
    if options.output:
        write_pyperf_json(processes, options.output)

    results = {workload: WorkloadResults(workload, processes, events[workload]["events"])
               for workload in WORKLOAD_MODES
               if any(case.startswith(f"{workload}/") for case in processes)}
    saves = [SaveResults(case, processes[case], info[case]) for case in CASES
             if case.startswith("save/") and case in processes]
    stores = [SqliteResults(case, processes[case], info[case]) for case in CASES
              if case.startswith("sqlite/") and case in processes]
    requests = [DjangoResults(case, processes[case], info[case]) for case in CASES
                if case.startswith("django/") and case in processes]
    parts = PartsResults(processes["parts/msgpack"], info["parts/msgpack"]) if "parts/msgpack" in processes else None
    suite = SuiteResults(processes["suite/pytest"], info["suite/pytest"]) if "suite/pytest" in processes else None

    version = sys.version.split()[0]
    print(f"\nPython {version} ({versions()}); {os.cpu_count()} CPUs; load average "
          f"{load_before} before, {load_average()} after; {time.monotonic() - started:.0f} s")
    print(f"{options.rounds} rounds x {options.values} values (+{options.warmups} warmup) per case, "
          f"one process per case and round, cases in random order (seed {options.seed}); "
          f"short runs loop for >= {options.min_time} s per value\n")
    sections = [workload_table(workload, found) for workload, found in results.items()]
    if saves:
        sections.append(save_table(saves))
    if stores:
        sections.append(sqlite_table(stores))
    if parts:
        sections.append(parts_table(parts))
    if requests:
        sections.append(django_table(requests))
    if "calls" in results:
        sections.append(breakdown_table(results["calls"], paths))
    sections.append("\n".join(memory_lines(memory)))
    for section in sections:
        if section:
            print(section, end="\n\n")
    note = viztracer_note(info)
    if note:
        print(note)
    if options.output:
        print(f"pyperf results: {options.output}")
    print(f"\ntargets on Python {version} (measured, not asserted)")
    targets = [*skipped_lines(results), *recording_lines(results.get("calls")), *object_lines(results),
               *saving_lines(saves),
               *storing_lines(stores, requests), *parts_lines(parts), *suite_lines(suite)]
    for line in targets:
        print(f"  {line}")


if __name__ == "__main__":
    main()
