"""The profilers the benchmark compares, behind one small interface.

A mode's ``start()`` and ``stop()`` bracket the timed region (the timer is
read inside them), and ``discard()`` drops whatever was recorded, after the
clock has stopped.  With ``threads=True`` a mode also profiles the threads
that the workload starts, each in the way that profiler does it.
"""

import cProfile
import os
import sys
import tempfile
import threading

import tavi
import tavi.serialize
from tavi import _tavi
from tavi.profiler import LARGEST_BUFFER_BYTES

# Enough VizTracer slots for the longest value of any workload; the
# benchmark checks that none of its runs filled them (an overflowing
# VizTracer overwrites its oldest entries and would look cheaper).
VIZTRACER_ENTRIES = 4_000_000


class NoProfiler:
    def __init__(self, threads):
        pass

    def start(self):
        pass

    def stop(self):
        pass

    def discard(self):
        pass


def _install_noop(frame, event, arg):
    # A new thread's first event: from then on the native no-op runs instead.
    _tavi.register_noop_profiler()


class NoopProfile(NoProfiler):
    """tavi's native profile function that does nothing: what any profile
    function costs at least."""

    def __init__(self, threads):
        self.threads = threads

    def start(self):
        if self.threads:
            threading.setprofile(_install_noop)
        _tavi.register_noop_profiler()

    def stop(self):
        sys.setprofile(None)
        threading.setprofile(None)


class NoopMonitoring(NoProfiler):
    """tavi's native no-op on sys.monitoring: callbacks that leave library
    code with DISABLE and do nothing else; what the engine on sys.monitoring
    costs at least. It also takes the threads started meanwhile."""

    def __init__(self, threads):
        pass

    def start(self):
        _tavi.register_noop_profiler(engine="monitoring")

    def stop(self):
        _tavi.set_events_target(None)
        _tavi.set_new_threads_target(None)


def python_profile(frame, event, arg):
    pass


class PythonProfile(NoopProfile):
    """sys.setprofile with a Python function that does nothing."""

    def start(self):
        if self.threads:
            threading.setprofile(python_profile)
        sys.setprofile(python_profile)


class CProfile(NoProfiler):
    # From 3.12 on, cProfile uses sys.monitoring, which sees every thread.
    def __init__(self, threads):
        self.profile = cProfile.Profile()

    def start(self):
        self.profile.enable()

    def stop(self):
        self.profile.disable()

    def discard(self):
        self.profile = cProfile.Profile()


class VizTracerMode(NoProfiler):
    """VizTracer's Python API; nothing is ever saved to a file.  From 3.12 on
    it uses sys.monitoring, which sees every thread."""

    def __init__(self, threads, log_values=False):
        from viztracer import VizTracer

        options = {"log_func_args": True, "log_func_retval": True} if log_values else {}
        self.tracer = VizTracer(
            tracer_entries=VIZTRACER_ENTRIES, verbose=0, register_global=False, **options
        )

    def start(self):
        self.tracer.start()

    def stop(self):
        self.tracer.stop()

    def discard(self):
        self.tracer.clear()

    def kept_entries(self):
        """How many entries the last value left in the buffer (parses them)."""
        return self.tracer.parse()


def _trivial_msgpack(value):
    return b"\xc0"  # nil


def _trivial_json(value):
    return "null"


class TaviMode(NoProfiler):
    """tavi.Profiler, recording into memory; nothing is saved. On the engine
    on sys.monitoring unless ``engine`` says otherwise.

    ``trivial=True`` swaps the host's serializers for functions returning a
    constant, which leaves only the native profiler's own work.
    """

    def __init__(self, threads, msgpack=True, trivial=False, engine="monitoring"):
        self.threads = threads
        self.msgpack = msgpack
        self.trivial = trivial
        self.engine = engine
        self.db_path = os.path.join(tempfile.gettempdir(), "tavi-bench-never-written.sqlite3")
        self.profiler = None
        self.saved_serializers = None

    def start(self):
        if self.trivial:
            self.saved_serializers = (tavi.serialize.dump_msgpack, tavi.serialize.dump_json)
            tavi.serialize.dump_msgpack = _trivial_msgpack
            tavi.serialize.dump_json = _trivial_json
        # No part is saved on the way however long the workload loops: the
        # records stay in memory, as this mode promises.
        self.profiler = tavi.Profiler(self.db_path, threading=self.threads, use_msgpack=self.msgpack,
                                      max_buffer_bytes=LARGEST_BUFFER_BYTES, engine=self.engine)
        self.profiler.start()

    def stop(self):
        self.profiler.stop()
        if self.saved_serializers is not None:
            tavi.serialize.dump_msgpack, tavi.serialize.dump_json = self.saved_serializers
            self.saved_serializers = None

    def discard(self):
        # The native profiler owns the buffered records; dropping it frees them.
        self.profiler = None


MODES = {
    "none": NoProfiler,
    "noop": NoopProfile,
    "noop-monitoring": NoopMonitoring,
    "cprofile": CProfile,
    "setprofile": PythonProfile,
    "viztracer": VizTracerMode,
    "viztracer-args": lambda threads: VizTracerMode(threads, log_values=True),
    "tavi-skipped": TaviMode,
    "tavi-skipped-profile": lambda threads: TaviMode(threads, engine="profile"),
    "tavi-msgpack": TaviMode,
    "tavi-msgpack-profile": lambda threads: TaviMode(threads, engine="profile"),
    "tavi-json": lambda threads: TaviMode(threads, msgpack=False),
    "tavi-msgpack-trivial": lambda threads: TaviMode(threads, trivial=True),
    "tavi-json-trivial": lambda threads: TaviMode(threads, msgpack=False, trivial=True),
}

DESCRIPTIONS = {
    "none": "no profiler",
    "noop": "native no-op profile function",
    "noop-monitoring": "native no-op on sys.monitoring",
    "cprofile": "cProfile",
    "setprofile": "sys.setprofile(Python no-op)",
    "viztracer": "VizTracer",
    "viztracer-args": "VizTracer, args + return values",
    "tavi-skipped": "tavi, every frame skipped",
    "tavi-skipped-profile": "tavi, profile fn, every frame skipped",
    "tavi-msgpack": "tavi, MessagePack",
    "tavi-msgpack-profile": "tavi, profile fn, MessagePack",
    "tavi-json": "tavi, JSON",
    "tavi-msgpack-trivial": "tavi, MessagePack, trivial serializer",
    "tavi-json-trivial": "tavi, JSON, trivial serializer",
}
