"""The host profiler: the configuration the native profiler is built from,
and the small API for programs that profile themselves."""

import functools
import inspect
import os
import secrets
import time
import types
import weakref

from tavi import DEFAULT_DB_PATH
from tavi.failures import count_failures, report_failures, stderr
from tavi.filters.processors import default_processors

# Once the buffered records pass this size, they are saved as one more
# document of the trace: memory stays bounded however long the program runs.
DEFAULT_MAX_BUFFER_BYTES = 32 * 1024 * 1024
# Documents the storage refused wait for the next save, up to this size; the
# oldest go first when newer ones need the room.
DEFAULT_MAX_PENDING_BYTES = 256 * 1024 * 1024
# Well below SQLite's largest blob (1e9 bytes), which a document must fit.
LARGEST_BUFFER_BYTES = 512 * 1024 * 1024

_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"

# Where events come from: "monitoring" (sys.monitoring, under a tool id of
# tavi's own), "profile" (the thread's profile function), or "auto": the
# first where the interpreter has a free tool id, the second otherwise.
ENGINES = ("auto", "monitoring", "profile")
_told_why_not_monitoring = False


def resolve_engine(engine):
    """The engine that ``engine`` names here: "monitoring" or "profile"."""
    global _told_why_not_monitoring
    if engine not in ENGINES:
        raise ValueError(f"engine must be one of {', '.join(map(repr, ENGINES))}, not {engine!r}")
    if engine != "auto":
        return engine
    from tavi import _tavi

    if _tavi.monitoring_tool_id() is not None:
        return "monitoring"
    if not _told_why_not_monitoring:
        _told_why_not_monitoring = True
        import logging

        # Not a warning: nothing is lost, and warnings on "tavi" count as
        # failures of the recording.
        logging.getLogger("tavi").info(
            "tavi: no sys.monitoring tool id is free (tavi tries 4, then 3): events come from the profile "
            "function instead")
    return "profile"


def new_trace_id():
    """"trc_" and a ULID: 48 bits of milliseconds, then 80 random bits."""
    value = (time.time_ns() // 1_000_000 % (1 << 48)) << 80 | secrets.randbits(80)
    # A list, not a generator: a request's profiler is made on a profiled
    # thread, where each step of a generator would be two more events.
    return "trc_" + "".join([_CROCKFORD[(value >> shift) & 31] for shift in range(125, -1, -5)])


def resolve_class(name_or_class):
    """The class itself, or the class named by a "module.Qualname" text."""
    if not isinstance(name_or_class, str):
        return name_or_class
    import importlib

    module_name, _, qualname = name_or_class.rpartition(".")
    while module_name:
        try:
            found = importlib.import_module(module_name)
        except ImportError:
            module_name, _, outer = module_name.rpartition(".")
            qualname = f"{outer}.{qualname}"
            continue
        for part in qualname.split("."):
            found = getattr(found, part, None)
        if isinstance(found, type):
            return found
        break
    raise ValueError(f"no class named {name_or_class!r}")


def _check_size(name, value, largest=None):
    if type(value) is not int or value <= 0 or (largest is not None and value > largest):
        limit = f" up to {largest}" if largest is not None else ""
        raise ValueError(f"{name} must be a positive number of bytes{limit}, not {value!r}")


# The profilers recording on threads of this process and not finished: a
# forked child stores what they record there when it ends with os._exit(),
# as the children of pools and of multiprocessing do, which no exit handler
# of the interpreter's sees.
_recording = weakref.WeakSet()
_exit = os._exit
# Every profiler started and not finished, installed or not (a request's).
_started = weakref.WeakSet()


def _stop_recording_into(db_path):
    """The disk of db_path is nearly full (see tavi.db.DiskNearlyFull):
    the profilers that store there record nothing more."""
    for profiler in list(_started):
        if os.path.abspath(profiler.db_path) == db_path:
            profiler.native_profiler.stop_recording()


def _finish_recording():
    """The last saves of the profilers recording in this process."""
    for profiler in list(_recording):
        try:
            profiler.finish()
        except Exception as error:
            print(f"tavi: the trace {profiler.trace_id} of process {os.getpid()} could not be stored: {error}",
                  file=stderr(), flush=True)


def _finish_then_exit(status):
    """os._exit() of a forked child: the profilers' last saves, then the exit."""
    _finish_recording()
    _exit(status)


def _catch_exit_in_child():
    if _recording and os._exit is _exit:
        os._exit = _finish_then_exit


os.register_at_fork(after_in_child=_catch_exit_in_child)


class _SpawnedChildren:
    """Carries the profilers recording here to the processes that
    multiprocessing starts with "spawn" or "forkserver", which are not
    forked from this one: each Process copies its parent's ``_config``,
    pickled for such a child, which unpickles it before it runs the
    process's target. There, this starts a profiler of the same settings,
    a trace of the child's own, stored when the child ends (at its exit,
    or at the os._exit() of a fork server's child)."""

    def __reduce__(self):
        return _profile_spawned_child, ([profiler._settings() for profiler in _recording],)


_spawned_children = _SpawnedChildren()


def _carry_to_spawned_children():
    import multiprocessing.process

    multiprocessing.process.current_process()._config.setdefault("tavi_profilers", _spawned_children)


# The profilers started in a spawned child: nothing of the program's holds them.
_spawned_child_profilers = []


def _profile_spawned_child(settings):
    import atexit

    for each in settings:
        try:
            profiler = Profiler(**each)
            # A child that records nothing (a pool's worker running library
            # code only) leaves no empty trace beside its parent's.
            profiler.config["stores_empty_trace"] = False
            _spawned_child_profilers.append(profiler.start())
        except Exception as error:
            print(f"tavi: process {os.getpid()} is not recorded: {error}", file=stderr(), flush=True)
    if _spawned_child_profilers:
        atexit.register(_finish_recording)
        _catch_exit_in_child()
    return _spawned_children


def _import_what_saving_needs():
    """Imports now what a save needs, before any event: a save can run inside
    an event of the program, and an import there could be cut short by the
    program's signal handler, leaving a half-made module (say pathlib) for
    the program as well."""
    import tavi.db
    import tavi.git  # noqa: F401
    import tavi.reader  # noqa: F401  (a save counts its document for the trace's summary)
    import tavi.version  # noqa: F401

    tavi.db.disk_nearly_full.when_full(_stop_recording_into)


class Profiler:
    """Records the calls and returns of the program's own code.

    ``start()`` installs the native profiler on the calling thread (and on
    threads started later, with ``threading=True``); ``save()`` stores what
    was recorded so far as one trace document in the SQLite database at
    ``db_path``; ``stop()`` ends profiling on the calling thread. A profiler
    also works as a context manager and as a decorator: both start, run, stop
    and save (with ``one_trace_per_test``, every test saves its own trace
    instead).

    Records are buffered in memory until a save; past ``max_buffer_bytes``
    they are saved as one more document of the same trace, by a thread of
    tavi's own: the thread whose records filled the buffers hands the part
    over and goes on, unless two parts wait for that thread already (then
    it waits for it, so that memory stays within the limit however many
    threads record). A save asks for the parts handed over to be stored
    first. A
    document the database refuses (disk full, locked past
    ``sqlite_busy_timeout``) is kept, up to ``max_pending_bytes`` of them,
    and stored first by a later save; the save that could not store it
    raises ``tavi.StorageError``. After every save, a one-line summary of
    the events that could not be recorded since the last one goes to stderr
    (see tavi.failures).

    ``engine`` says where the events come from (see ENGINES): the records
    are the same. On "monitoring" the program's own profile function, and
    tools on sys.monitoring (cProfile, coverage.py), run beside tavi; on
    "profile" tavi holds the profile function of the threads it records.

    Values are recorded without running any of the program's code (see
    tavi.serialize). ``max_value_bytes`` bounds each recorded value,
    ``max_record_bytes`` a call or return record's value and locals together,
    and ``safe_repr_types`` names classes whose ``__repr__`` is known to run
    no program code, shown by their repr instead of their fields (classes, or
    "module.Qualname" texts). They hold for the whole process, from start().
    """

    def __init__(
        self,
        db_path=DEFAULT_DB_PATH,
        *,
        source="tavi",
        threading=False,
        use_msgpack=True,
        include_frames=(),
        ignore_frames=(),
        one_trace_per_test=False,
        sqlite_busy_timeout=60,
        max_buffer_bytes=DEFAULT_MAX_BUFFER_BYTES,
        max_pending_bytes=DEFAULT_MAX_PENDING_BYTES,
        max_value_bytes=None,
        max_record_bytes=None,
        safe_repr_types=(),
        engine="auto",
    ):
        if engine not in ENGINES:
            raise ValueError(f"engine must be one of {', '.join(map(repr, ENGINES))}, not {engine!r}")
        self.engine = engine
        _check_size("max_buffer_bytes", max_buffer_bytes, LARGEST_BUFFER_BYTES)
        _check_size("max_pending_bytes", max_pending_bytes)
        self.limits = {}
        for name, size in (("max_value_bytes", max_value_bytes), ("max_record_bytes", max_record_bytes)):
            if size is not None:
                _check_size(name, size)
                self.limits[name] = size
        self.safe_repr_types = list(safe_repr_types)
        self.config = {
            "filters": {
                "include_frames": list(include_frames),
                "ignore_frames": list(ignore_frames),
            },
            "sqlite_busy_timeout": sqlite_busy_timeout,
            "threading": threading,
            "use_msgpack": use_msgpack,
            "max_buffer_bytes": max_buffer_bytes,
            "max_pending_bytes": max_pending_bytes,
            "background_saves": True,
        }
        self.db_path = db_path
        self.one_trace_per_test = one_trace_per_test
        self.trace_id = new_trace_id()
        self.source = source
        self._default_include_frames = default_processors()
        self.native_profiler = None
        self._thread_hook_taken_away = False

    def start(self, *, install=True):
        """Starts recording; returns the profiler.

        With ``install=False`` nothing is installed on the thread: the
        profiler records the events of the contexts where the context
        variable ``tavi._tavi.current_profiler`` holds its
        ``native_profiler``, on threads whose profile function is
        ``tavi._tavi.router`` (how the Django middleware follows a request
        through asyncio tasks and the threads its context goes to).
        """
        from tavi import _tavi

        _import_what_saving_needs()
        self._configure_serializer()
        count_failures()
        self.engine = resolve_engine(self.engine)
        _tavi.register_profiler(self, install=install, engine=self.engine)
        if install:
            _recording.add(self)
            _carry_to_spawned_children()
        _started.add(self)
        from tavi.db import disk_nearly_full

        if disk_nearly_full.stopped(self.db_path):
            self.native_profiler.stop_recording()
        return self

    def _settings(self):
        """What a profiler of the same settings is made from, as plain data."""
        return {
            "db_path": os.fspath(self.db_path),
            "source": self.source,
            "threading": self.config["threading"],
            "use_msgpack": self.config["use_msgpack"],
            "include_frames": self.config["filters"]["include_frames"],
            "ignore_frames": self.config["filters"]["ignore_frames"],
            "sqlite_busy_timeout": self.config["sqlite_busy_timeout"],
            "max_buffer_bytes": self.config["max_buffer_bytes"],
            "max_pending_bytes": self.config["max_pending_bytes"],
            "max_value_bytes": self.limits.get("max_value_bytes"),
            "max_record_bytes": self.limits.get("max_record_bytes"),
            "safe_repr_types": [name if isinstance(name, str) else f"{name.__module__}.{name.__qualname__}"
                                for name in self.safe_repr_types],
            "engine": self.engine,
        }

    def _configure_serializer(self):
        import tavi.serialize
        from tavi.filters import django_values

        django_values.declare()  # when the program uses Django already
        if self.limits:
            tavi.serialize.configure(**self.limits)
        if self.safe_repr_types:
            tavi.serialize.declare_safe_repr(*map(resolve_class, self.safe_repr_types))

    def save(self):
        """Stores the records gathered since the last save; returns the trace id.

        Raises ``tavi.StorageError`` when the database does not take them:
        they wait for a later save.
        """
        return self._save(lambda native: native.save_request_in_db())

    def finish(self):
        """The last save: stops recording, on every thread, and stores what
        was recorded, asking the database even if it refused lately. Returns
        how many of the profiler's records could not be stored (documents
        dropped to make room, or waiting still), which are lost once the
        process ends.
        """
        _recording.discard(self)
        _started.discard(self)
        self._save(lambda native: native.finish(), last=True)
        self._say_what_the_program_took_away()
        return self.native_profiler.unstored_records()

    def _say_what_the_program_took_away(self):
        """Threads that the program took from tavi with a profile function of
        its own are recorded no further: said once, on stderr."""
        import sys

        taken = self.native_profiler.threads_taken_away()
        if taken:
            threads = "a thread" if taken == 1 else f"{taken} threads"
            print(f"tavi: {threads} of trace {self.trace_id} stopped being recorded before the end: the program "
                  f"set a profile function of its own there (sys.setprofile)", file=stderr(), flush=True)
        if self._thread_hook_taken_away:
            print(f"tavi: threads that the program started after it replaced tavi's threading.setprofile() hook "
                  f"were not recorded in trace {self.trace_id}", file=stderr(), flush=True)

    def _save(self, save, last=False):
        if self.native_profiler is None:
            raise RuntimeError("the profiler was never started")
        try:
            save(self.native_profiler)
        finally:
            report_failures()
            if last:
                _report_values_cut(self.trace_id)
        return self.trace_id

    def stop(self):
        """Stops profiling the calling thread and threads started from now on."""
        import sys
        import threading

        from tavi import _tavi

        if self.engine == "monitoring":
            # The thread's profile function is the program's own there.
            if self.native_profiler is not None:
                self.native_profiler.stop()
            return
        _tavi.register_noop_profiler()
        sys.setprofile(None)
        if self.config.get("threading"):
            hook = threading.getprofile()
            # Read without running anything of an object the program put
            # there; None: stopped already.
            if hook is not None and not (type(hook) is types.BuiltinMethodType
                                         and hook.__self__ is self.native_profiler):
                self._thread_hook_taken_away = True
            threading.setprofile(None)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()
        # With one trace per test, every test has saved its own trace;
        # what ran after the last one belongs to none.
        if not self.one_trace_per_test:
            self.finish()
        return False

    def __call__(self, function):
        """Profiles every call of ``function``; for a generator or coroutine
        function, for the whole of the run of the generator or coroutine."""
        if inspect.iscoroutinefunction(function):
            async def profiled(*args, **kwargs):
                with self:
                    return await function(*args, **kwargs)
        elif inspect.isasyncgenfunction(function):
            async def profiled(*args, **kwargs):
                with self:
                    # What `yield from` does for generators: values sent and
                    # exceptions thrown in go on to the inner generator.
                    inner = function(*args, **kwargs)
                    try:
                        item = await inner.asend(None)
                        while True:
                            try:
                                sent = yield item
                            except GeneratorExit:
                                await inner.aclose()
                                raise
                            except BaseException as error:
                                item = await inner.athrow(error)
                            else:
                                item = await inner.asend(sent)
                    except StopAsyncIteration:
                        return
        elif inspect.isgeneratorfunction(function):
            def profiled(*args, **kwargs):
                with self:
                    return (yield from function(*args, **kwargs))
        else:
            def profiled(*args, **kwargs):
                with self:
                    return function(*args, **kwargs)
        return functools.wraps(function)(profiled)


def _report_values_cut(trace_id):
    """Says on stderr how many values were cut to keep within the serializer's
    limits since the last report, if any were; returns the count."""
    import tavi.serialize

    cut = tavi.serialize.take_values_cut()
    if cut:
        noun = "value was" if cut == 1 else "values were"
        print(f"tavi: {cut} {noun} cut to keep trace {trace_id} within its limits, each marked where it was cut "
              f"(max_record_bytes={tavi.serialize.MAX_RECORD_BYTES} for a call or return, "
              f"max_value_bytes={tavi.serialize.MAX_VALUE_BYTES} for any other value: "
              f"--max-record-bytes, --max-value-bytes, TAVI_MAX_RECORD_BYTES, TAVI_MAX_VALUE_BYTES)",
              file=stderr(), flush=True)
    return cut
