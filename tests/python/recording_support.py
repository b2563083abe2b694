"""Shared pieces of the recording, thread and saving tests.

A minimal host profiler, a profiling window that always ends, a stand-in
for the SQLite storage that keeps what it is given, and readers for the
trace documents it receives.

Workloads must be handed to `Tracer.run` as they are (not wrapped in a
function of this module): this file is not library code, so a frame of it
running inside the window would be recorded too.
"""

import functools
import json
import logging
import operator
import re
import sys
import threading

import msgpack
import pytest

import tavi.db
from tavi import _tavi

HOOK_COUNT = 16
TRACE_ID = "trc_01J0000000000000000000TEST"
DB_PATH = "/nonexistent/tavi-tests.sqlite3"  # never opened: storage is replaced
SOURCE = "recording tests"
TIMEOUT = 7

FRAME_ID = re.compile(r"frm_[0-9A-HJKMNP-TV-Z]{26}")
RECORD_KEYS = [
    "path", "co_name", "qualname", "event", "frame_id", "arg", "locals",
    "thread", "thread_native_id", "timestamp", "type", "user_code_call_site",
]


class Processor:
    """A hook processor; records nothing unless given a function to ask."""

    def __init__(self, process=None):
        self._process = process
        self.klass = None  # the huey hook's class cache

    def process(self, frame, event, arg, call_frames):
        return None if self._process is None else self._process(frame, event, arg, call_frames)


def processors_with(process, position=0):
    """A full set of processors in which only the one at `position` answers."""
    processors = [Processor() for _ in range(HOOK_COUNT)]
    processors[position] = Processor(process)
    return processors


class HostProfiler:
    """The attributes the native profiler is built from, and nothing more."""

    def __init__(self, *, include=(), ignore=(), threading=False, use_msgpack=True,
                 processors=None, **limits):
        self.config = {
            "filters": {"include_frames": list(include), "ignore_frames": list(ignore)},
            "sqlite_busy_timeout": TIMEOUT,
            "threading": threading,
            "use_msgpack": use_msgpack,
            **limits,  # max_buffer_bytes, max_pending_bytes
        }
        self.db_path = DB_PATH
        self.one_trace_per_test = False
        self.trace_id = TRACE_ID
        self.source = SOURCE
        if processors is None:
            processors = [Processor() for _ in range(HOOK_COUNT)]
        self._default_include_frames = processors
        self.native_profiler = None  # set by registration

    def __call__(self, *args, **kwargs):
        return None


class Storage:
    """Takes the place of tavi.db.save_trace_in_sqlite."""

    def __init__(self):
        self.calls = []  # (args, kwargs) of each call
        self.failure = None  # raised by the next call when set

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        failure, self.failure = self.failure, None
        if failure is not None:
            raise failure

    @property
    def payloads(self):
        """The document of each call, as handed over: bytes or str."""
        return [kwargs.get("msgpack", kwargs.get("json_string")) for _, kwargs in self.calls]

    @property
    def document(self):
        return self.payloads[-1]


class BlockingStorage:
    """Wraps a storage: its first call waits until the test releases it."""

    def __init__(self, storage):
        self.storage = storage
        self.calls = 0
        self.entered = threading.Event()
        self.release = threading.Event()

    def __call__(self, *args, **kwargs):
        self.calls += 1
        if self.calls == 1:
            self.entered.set()
            self.release.wait(10)
        return self.storage(*args, **kwargs)


def decode(document):
    if isinstance(document, bytes):
        return msgpack.unpackb(document, raw=False, strict_map_key=False)
    return json.loads(document)


def frame_records(records):
    return [record for record in records if record.get("type") == "frame"]


def events(records):
    return [(record["event"], record["co_name"]) for record in records]


# The two sources of events, which must give the same records.
ENGINES = ["profile", "monitoring"]


class Tracer:
    """One host profiler: profiles workloads and reads back what it saved."""

    def __init__(self, storage, engine="profile", **options):
        self.storage = storage
        self.engine = engine
        self.host = HostProfiler(**options)
        # For workloads that take the calling thread from the profiler and
        # give it back: C callables, which make no frame of this file.
        # pause() takes it; resume(native_profiler) gives it back.
        if engine == "monitoring":
            self.pause = functools.partial(_tavi.set_events_target, None)
            self.resume = _tavi.set_events_target
        else:
            self.pause = _tavi.register_noop_profiler
            self.resume = operator.methodcaller("register_threading_profiler", None, None, None)

    @property
    def native(self):
        return self.host.native_profiler

    def run(self, workload, *args):
        """Calls workload(*args) with the profiler installed on this thread.

        The first run registers the host profiler; later runs install the
        same native profiler again, so that its records stay together.
        """
        if self.native is None:
            _tavi.register_profiler(self.host, engine=self.engine)
        elif self.engine == "monitoring":
            if self.host.config["threading"]:
                _tavi.set_new_threads_target(self.native)
            _tavi.set_events_target(self.native)
        else:
            if self.host.config["threading"]:
                threading.setprofile(self.native.register_threading_profiler)
            self.native.register_threading_profiler(None, None, None)
        try:
            return workload(*args)
        finally:
            # Native first: a call of a Python function of this file while
            # still profiled would be recorded.
            self.host.native_profiler.stop()
            _tavi.register_noop_profiler()
            stop_profiling()

    def save(self):
        """Saves, and returns the decoded document the storage received."""
        self.native.save_request_in_db()
        return decode(self.storage.document)

    def saved_records(self):
        """The frame records of the main thread, from a new save."""
        return frame_records(self.save()["frames_of_interest"])


def stop_profiling():
    _tavi.set_events_target(None)
    _tavi.register_noop_profiler()
    sys.setprofile(None)
    _tavi.set_new_threads_target(None)
    threading.setprofile(None)


@pytest.fixture
def storage(monkeypatch):
    stand_in = Storage()
    monkeypatch.setattr(tavi.db, "save_trace_in_sqlite", stand_in)
    return stand_in


@pytest.fixture
def tracer(storage, engine):
    """Makes Tracers that share the test's storage, on each engine in turn."""
    yield lambda **options: Tracer(storage, engine, **options)
    stop_profiling()  # in case a test left its window open


@pytest.fixture
def tavi_warnings(caplog):
    """Returns the exceptions attached to the warnings logged on "tavi"."""
    caplog.set_level(logging.WARNING, logger="tavi")

    def exceptions():
        return [
            record.exc_info[1]
            for record in caplog.records
            if record.name == "tavi" and record.levelno == logging.WARNING
        ]

    return exceptions


def line_of(path, mark):
    """The number of the line of `path` that ends with the comment "# mark: <mark>"."""
    with open(path, encoding="utf-8") as source:
        numbers = [n for n, line in enumerate(source, 1) if line.rstrip().endswith(f"# mark: {mark}")]
    assert len(numbers) == 1, f"mark {mark!r} found {len(numbers)} times in {path}"
    return numbers[0]


def raw_entries(data):
    """The entries of the MessagePack map `data`, each value as its own bytes."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(data)
    entries = []
    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        start = unpacker.tell()
        unpacker.skip()
        entries.append((key, data[start:unpacker.tell()]))
    return entries


def raw_items(data):
    """The items of the MessagePack array `data`, each as its own bytes."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(data)
    items = []
    for _ in range(unpacker.read_array_header()):
        start = unpacker.tell()
        unpacker.skip()
        items.append(data[start:unpacker.tell()])
    return items


def compact_json(value):
    """The compact text the document is expected to hold for a parsed value."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def define(source, filename, name, module_name="snippet"):
    """Compiles `source` as if it were the file `filename`; returns `name` from it."""
    namespace = {"__name__": module_name}
    exec(compile(source, filename, "exec"), namespace)
    return namespace[name]


def without_lines(code):
    """The code with a line table that gives none of its instructions a line:
    its frames' f_lineno is None, as at some instructions the interpreter
    generates itself."""
    units = len(code.co_code) // 2
    # "No location" entries (code 15), each for up to 8 code units.
    table = bytes(0xF8 | (min(8, units - start) - 1) for start in range(0, units, 8))
    return code.replace(co_linetable=table)
