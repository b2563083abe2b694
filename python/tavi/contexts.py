"""Traces followed by their context rather than by their thread: a Django
request's, or a task's that a worker executes.

Such a trace's profiler is started without installing anything
(``Profiler.start(install=False)``) and put in the context variable
``tavi._tavi.current_profiler``; the thread's events go to the router
``tavi._tavi.router``, which records them for the profiler of their context
(on sys.monitoring as the thread's events target, on the profile function
as its profile function). So concurrent traces on one thread (the requests
of one event loop) and the threads a trace's code hands work to (with its
context, or a thread it starts) each land in their own trace; a thread with
the router and no trace in its context records nothing.

The router stays on a thread that was free for as long as a trace that
started there is under way, and comes off when the last of them ends, on
that thread; a thread that had the router from elsewhere keeps it. A thread
that another profiler has already (a test under tavi, ``tavi run``) is left
as it is, and its profiler takes the records.
"""

import logging
import sys
import threading
import time

from tavi import _tavi

logger = logging.getLogger("tavi")

# tavi's internal errors derive from BaseException, so that the traced
# program's `except Exception` never hides them; here they must not stop a
# request or a task either. Only these are let through.
NOT_TAVIS = (KeyboardInterrupt, SystemExit)


def follow_new_threads(engine):
    """Gives the router the events of threads started from now on (unless
    the program set a target of its own for them), and has it follow the
    work a traced context hands to another thread, so that what a trace's
    code starts is recorded in that trace."""
    if engine == "monitoring":
        if _tavi.new_threads_target() is None:
            _tavi.set_new_threads_target(_tavi.router)
    elif threading.getprofile() is None:
        threading.setprofile(_tavi.router)
    try:
        _tavi.follow_handovers()
    except NOT_TAVIS:
        raise
    except BaseException:
        logger.warning("tavi: threads started by traced code will not be recorded", exc_info=True)


class _Installation:
    """The router as tavi put it on a thread that was free, on one engine,
    and the number of traces under way that rely on it."""

    def __init__(self, engine):
        self.engine = engine
        self.traces = 0


# tavi's installation on each thread, if it has one: a thread that takes a
# finished one's ident starts without it.
_installed = threading.local()
# A trace may end on another thread than the one it relies on.
_counting = threading.Lock()


def _is_tavis(target):
    # Read without running anything of an object the program put there.
    return type(target).__module__ == "tavi._tavi"


def _events_target(engine):
    """Where the thread's events go now, on the engine: on sys.monitoring, a
    tavi profiler on the profile function counts too (its records would be
    made twice); another tool's or the program's profile function does not."""
    if engine == "monitoring":
        target = _tavi.events_target()
        if target is None and _is_tavis(sys.getprofile()):
            return sys.getprofile()
        return target
    return sys.getprofile()


def _set_events_target(engine, target):
    if engine == "monitoring":
        _tavi.set_events_target(target)
    else:
        sys.setprofile(target)


def claim_thread(engine):
    """Puts the router on this thread if it is free. Returns the installation
    that the trace relies on: tavi's own on this thread, made now if the
    thread was free; False if the router is there from elsewhere, and stays;
    None if another profiler has the thread, which keeps it (and the
    records)."""
    current = _events_target(engine)
    installation = getattr(_installed, "installation", None)
    if current is None:
        _set_events_target(engine, _tavi.router)
        installation = _installed.installation = _Installation(engine)
    elif current is not _tavi.router:
        return None
    elif installation is None:
        return False
    with _counting:
        installation.traces += 1
    return installation


def release(installation):
    """One trace fewer relies on the installation. The last one, on the
    installation's own thread, takes the router off, if it is still there;
    on another thread it stays, and the next trace on its own thread takes
    it off when that one is over."""
    with _counting:
        installation.traces -= 1
        last = installation.traces == 0
    if last and getattr(_installed, "installation", None) is installation:
        _installed.installation = None
        if _events_target(installation.engine) is _tavi.router:
            _set_events_target(installation.engine, None)


def start_trace(make_profiler, engine, what):
    """Starts the profiler that ``make_profiler()`` makes in the current
    context; returns its ContextTrace, or None when the thread is another
    profiler's, or when profiling could not start (said on the "tavi"
    logger, as not recording ``what``)."""
    installation = claim_thread(engine)
    if installation is None:
        return None
    try:
        profiler = make_profiler().start(install=False)
    except NOT_TAVIS:
        raise
    except BaseException:
        if installation:
            release(installation)
        logger.warning("tavi: %s is not recorded: profiling could not start", what, exc_info=True)
        return None
    return ContextTrace(profiler, installation)


class ContextTrace:
    """A trace's profiler, held by the context it was started in."""

    def __init__(self, profiler, installation):
        self.profiler = profiler
        self.installation = installation or None
        self.token = _tavi.current_profiler.set(profiler.native_profiler)

    def add(self, make_record, *args):
        try:
            self.profiler.native_profiler.add_record(make_record(*args))
        except NOT_TAVIS:
            raise
        except BaseException:
            logger.warning("tavi: a record of trace %s is lost", self.profiler.trace_id, exc_info=True)

    def finish(self):
        """Ends the recording, in the context that started it, and saves."""
        try:
            _tavi.current_profiler.reset(self.token)
        except ValueError:  # another context: the one that started it ends with its task
            pass
        self.release()
        self.save()

    def release(self):
        """The trace no longer relies on the router tavi put on its thread."""
        installation, self.installation = self.installation, None
        if installation is not None:
            release(installation)

    def save(self):
        try:
            self.profiler.save()
        except NOT_TAVIS:
            raise
        except BaseException as error:
            _refusals.failed(self.profiler.trace_id, error)
        else:
            _refusals.saved()


class _Refusals:
    """Saves that fail, reported once per burst rather than once per trace:
    the first with its traceback, then the count of the others, once a
    minute while they go on, and once a save works again."""

    def __init__(self):
        self._lock = threading.Lock()
        self._failed = 0  # in the burst
        self._reported = 0  # of them
        self._reported_at = 0.0

    def failed(self, trace_id, error):
        now = time.monotonic()
        with self._lock:
            self._failed += 1
            first = self._failed == 1
            due = not first and now - self._reported_at >= REFUSALS_REPORTED_EVERY
            more, elapsed = self._failed - self._reported, now - self._reported_at
            if first or due:
                self._reported, self._reported_at = self._failed, now
        if first:
            logger.warning("tavi: the trace %s could not be saved; it waits for a later save (further failures "
                           "are counted, and reported once a minute)", trace_id, exc_info=error)
        elif due:
            logger.warning("tavi: %d more traces could not be saved in the last %d seconds; the last: %s",
                           more, round(elapsed), error)

    def saved(self):
        with self._lock:
            failed, self._failed, self._reported = self._failed, 0, 0
        if failed:
            logger.info("tavi: traces are saved again, after %d that could not be saved at first", failed)


# How often a burst of failed saves is reported, in seconds.
REFUSALS_REPORTED_EVERY = 60
_refusals = _Refusals()
