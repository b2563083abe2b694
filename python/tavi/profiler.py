"""The host profiler: the configuration the native profiler is built from,
and the small API for programs that profile themselves."""

import functools
import os
import secrets
import time

from tavi.filters.processors import default_processors

DEFAULT_DB_PATH = os.path.join(".tavi", "traces.sqlite3")

_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def new_trace_id():
    """"trc_" and a ULID: 48 bits of milliseconds, then 80 random bits."""
    value = (time.time_ns() // 1_000_000 % (1 << 48)) << 80 | secrets.randbits(80)
    return "trc_" + "".join(_CROCKFORD[(value >> shift) & 31] for shift in range(125, -1, -5))


class Profiler:
    """Records the calls and returns of the program's own code.

    ``start()`` installs the native profiler on the calling thread (and on
    threads started later, with ``threading=True``); ``save()`` stores what
    was recorded so far as one trace document in the SQLite database at
    ``db_path``; ``stop()`` ends profiling on the calling thread. A profiler
    also works as a context manager and as a decorator: both start, run, stop
    and save (with ``one_trace_per_test``, every test saves its own trace
    instead).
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
    ):
        self.config = {
            "filters": {
                "include_frames": list(include_frames),
                "ignore_frames": list(ignore_frames),
            },
            "sqlite_busy_timeout": sqlite_busy_timeout,
            "threading": threading,
            "use_msgpack": use_msgpack,
        }
        self.db_path = db_path
        self.one_trace_per_test = one_trace_per_test
        self.trace_id = new_trace_id()
        self.source = source
        self._default_include_frames = default_processors()
        self.native_profiler = None

    def start(self):
        from tavi import _tavi

        _tavi.register_profiler(self)
        return self

    def save(self):
        """Stores the records gathered since the last save; returns the trace id."""
        if self.native_profiler is None:
            raise RuntimeError("the profiler was never started")
        self.native_profiler.save_request_in_db()
        return self.trace_id

    def stop(self):
        """Stops profiling the calling thread and threads started from now on."""
        import sys
        import threading

        from tavi import _tavi

        _tavi.register_noop_profiler()
        sys.setprofile(None)
        if self.config.get("threading"):
            threading.setprofile(None)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()
        # With one trace per test, every test has saved its own trace;
        # what ran after the last one belongs to none.
        if not self.one_trace_per_test:
            self.save()
        return False

    def __call__(self, function):
        @functools.wraps(function)
        def profiled(*args, **kwargs):
            with self:
                return function(*args, **kwargs)

        return profiled
