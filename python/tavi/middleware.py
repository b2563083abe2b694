"""Django middleware that records every request as a trace of its own.

Put it first in the project's settings, so that it sees the whole request::

    MIDDLEWARE = ["tavi.middleware.TaviMiddleware", ...]

Settings:

``TAVI_DB_PATH``
    The SQLite database the traces go to (default ``.tavi/traces.sqlite3``,
    relative to the current directory).
``TAVI_USE_MSGPACK``
    Store traces as MessagePack (the default, ``True``) or as JSON.
``TAVI_MAX_VALUE_BYTES``
    The most each recorded value may take (default: tavi.serialize's).
``TAVI_MAX_RECORD_BYTES``
    The most a call or return record's value and locals take together
    (default: tavi.serialize's).
``TAVI_RECORD_SQL_PARAMS``
    Record the parameters of each SQL statement (the default, ``True``), or
    only how many there are.
``TAVI_SAFE_REPR_TYPES``
    Classes (or "module.Qualname" texts) whose ``__repr__`` runs no code of
    the project and is shown instead of their fields.  Values are never
    recorded by running the project's code otherwise: a queryset is not
    evaluated to be recorded.
``TAVI_ENGINE``
    Where the events come from: ``"auto"`` (the default: sys.monitoring
    where the interpreter has a free tool id), ``"monitoring"`` or
    ``"profile"`` (see ``tavi.Profiler``).
``TAVI_SQLITE_BUSY_TIMEOUT``
    How many seconds (a whole number) a request's save waits for the trace
    database while another process holds it (default 3).  When the wait
    runs out, the trace waits in memory for a later save (see
    ``tavi.Profiler``'s ``max_pending_bytes``), and the request goes on.

Each request gets a new profiler, hence a new trace id; the trace holds the
request and its response, the project's own calls, and the SQL, templates,
log calls and outbound HTTP requests made meanwhile, and is saved when the
response is ready; for a
streamed response (``StreamingHttpResponse``, ``FileResponse``), when the
server closes it, so that the frames and queries that produce its content
are in the trace too.  A streamed response that is never closed is saved
when the thread handles its next request.

A request is followed by its context rather than by its thread: the
middleware puts the request's profiler in the context variable
``tavi._tavi.current_profiler`` and the router ``tavi._tavi.router`` as the
target of the thread's events (on sys.monitoring; on the profile function,
as its profile function), and of threads started later (on the profile
function through ``threading.setprofile``), unless the program set one of
its own.  So an
``async def`` view that Django runs on an event loop of its own under WSGI,
concurrent requests served as tasks on one loop under ASGI (the middleware
is both synchronous and asynchronous), and the code they hand to threads
with their context (asgiref's ``sync_to_async``, ``loop.run_in_executor``)
are each recorded in the trace of their own request, never mixed.  So are a
thread that the request's code starts and a task it submits to a
``concurrent.futures`` thread pool (for that task's run only: the pool's
thread runs other requests' tasks in their traces).  The server's own
threads, with the router and no request in their context, record nothing.
What such a thread records after its request's trace was saved is not
saved.  An
asynchronous request's trace is saved on the event loop, before the
response goes back to the server.

The router stays on a thread that the middleware put it on for as long as
a request that started there is in flight (the requests that wait on one
event loop, a streamed response not closed yet), and comes off when the
last of them is over, on that thread; a thread that had the router from
elsewhere (``threading.setprofile``, the program) keeps it.

A thread that is profiled already (a test under a tavi profiler, ``python -m tavi
run``, or another tool) is left as it is: a tavi profiler there takes the
request's records into its own trace and saves it when its owner says so.

Nothing that goes wrong in tavi reaches the request: it is logged on the
"tavi" logger, and the response goes out as it would have.  A trace
database that refuses saves (read-only, full, locked) costs a request
little: after two refusals in a row it is asked again only every few
seconds, and the traces wait in memory meanwhile.  The first refusal is
logged with its traceback, the others are counted, and the count is logged
once a minute while they go on (and, at level INFO, once the database takes
the traces again).
"""

import logging
import sys
import threading
import time

from asgiref.sync import iscoroutinefunction, markcoroutinefunction
from django.conf import settings

from tavi import _tavi
from tavi.filters import django_hooks, django_values
from tavi.profiler import DEFAULT_DB_PATH, Profiler, resolve_engine

# A request's save waits this long for a database that another process holds.
DEFAULT_SQLITE_BUSY_TIMEOUT = 3

logger = logging.getLogger("tavi")

# tavi's internal errors derive from BaseException, so that the traced
# program's `except Exception` never hides them; here they must not stop a
# request either. Only these are let through.
_NOT_TAVIS = (KeyboardInterrupt, SystemExit)


class TaviMiddleware:
    sync_capable = True
    async_capable = True

    def __init__(self, get_response):
        # Not self.get_response: that name belongs to the method below.
        self._handler = get_response
        self._is_async = iscoroutinefunction(get_response)
        if self._is_async:
            markcoroutinefunction(self)
        self.db_path = getattr(settings, "TAVI_DB_PATH", DEFAULT_DB_PATH)
        self.use_msgpack = getattr(settings, "TAVI_USE_MSGPACK", True)
        self.max_value_bytes = getattr(settings, "TAVI_MAX_VALUE_BYTES", None)
        self.max_record_bytes = getattr(settings, "TAVI_MAX_RECORD_BYTES", None)
        self.safe_repr_types = list(getattr(settings, "TAVI_SAFE_REPR_TYPES", ()))
        self.sqlite_busy_timeout = getattr(settings, "TAVI_SQLITE_BUSY_TIMEOUT", DEFAULT_SQLITE_BUSY_TIMEOUT)
        self.engine = resolve_engine(getattr(settings, "TAVI_ENGINE", "auto"))
        django_values.declare()
        if self.engine == "monitoring":
            if _tavi.new_threads_target() is None:
                _tavi.set_new_threads_target(_tavi.router)
        elif threading.getprofile() is None:
            threading.setprofile(_tavi.router)
        try:
            _tavi.follow_handovers()
        except _NOT_TAVIS:
            raise
        except BaseException:
            logger.warning("tavi: threads started by requests will not be recorded", exc_info=True)

    def __call__(self, request):
        if self._is_async:
            return self._respond_async(request)
        _finish_stream_left_open()
        installation = _claim_thread(self.engine)
        if installation is None:
            return self.get_response(request)
        request_trace = self._start(installation)
        if request_trace is None:
            return self.get_response(request)
        try:
            response = self.get_response(request)
        except BaseException:
            request_trace.finish()
            raise
        if _is_streaming(response):
            _save_on_close(request_trace, response)
        else:
            request_trace.finish()
        return response

    def get_response(self, request):
        # The native profiler's request hook knows this function by its name
        # and this file's: the request is recorded on the call, the response
        # on the return.
        return self._handler(request)

    async def _respond_async(self, request):
        # A coroutine's frame returns at every await: no hook can take the
        # request's records from it, so they are added here.
        installation = _claim_thread(self.engine)
        request_trace = None if installation is None else self._start(installation)
        if request_trace is None:
            return await self._handler(request)
        started = time.perf_counter()
        request_trace.add(django_hooks.request_record, request)
        response = None
        try:
            response = await self._handler(request)
            return response
        finally:
            duration_ms = round((time.perf_counter() - started) * 1000, 3)
            request_trace.add(django_hooks.response_record, request, response, duration_ms)
            if response is not None and _is_streaming(response):
                _save_on_close(request_trace, response)
            else:
                request_trace.finish()

    def _start(self, installation):
        """The request's trace, started in the current context; None if that failed."""
        try:
            profiler = Profiler(
                self.db_path, source="django", use_msgpack=self.use_msgpack,
                max_value_bytes=self.max_value_bytes, max_record_bytes=self.max_record_bytes,
                safe_repr_types=self.safe_repr_types,
                sqlite_busy_timeout=self.sqlite_busy_timeout, engine=self.engine,
            ).start(install=False)
        except _NOT_TAVIS:
            raise
        except BaseException:
            if installation:
                _release(installation)
            logger.warning("tavi: the request is not recorded: profiling could not start", exc_info=True)
            return None
        return _RequestTrace(profiler, installation)


class _Installation:
    """The router as the middleware put it on a thread that was free, on one
    engine, and the number of requests in flight that rely on it."""

    def __init__(self, engine):
        self.engine = engine
        self.requests = 0


# The middleware's installation on each thread, if it has one: a thread that
# takes a finished one's ident starts without it.
_installed = threading.local()
# A request may end on another thread than the one it relies on.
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


def _claim_thread(engine):
    """Puts the router on this thread if it is free. Returns the installation
    that the request relies on: the middleware's own on this thread, made now
    if the thread was free; False if the router is there from elsewhere, and
    stays; None if another profiler has the thread, which keeps it (and the
    request's records)."""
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
        installation.requests += 1
    return installation


def _release(installation):
    """One request fewer relies on the installation. The last one, on the
    installation's own thread, takes the router off, if it is still there;
    on another thread it stays, and the next request on its own thread takes
    it off when that one is over."""
    with _counting:
        installation.requests -= 1
        last = installation.requests == 0
    if last and getattr(_installed, "installation", None) is installation:
        _installed.installation = None
        if _events_target(installation.engine) is _tavi.router:
            _set_events_target(installation.engine, None)


class _RequestTrace:
    """A request's profiler, held by the context it was started in."""

    def __init__(self, profiler, installation):
        self.profiler = profiler
        self.installation = installation or None
        self.token = _tavi.current_profiler.set(profiler.native_profiler)

    def add(self, make_record, *args):
        try:
            self.profiler.native_profiler.add_record(make_record(*args))
        except _NOT_TAVIS:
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
        """The request no longer relies on the router the middleware put on its thread."""
        installation, self.installation = self.installation, None
        if installation is not None:
            _release(installation)

    def save(self):
        try:
            self.profiler.save()
        except _NOT_TAVIS:
            raise
        except BaseException as error:
            _refusals.failed(self.profiler.trace_id, error)
        else:
            _refusals.saved()


class _Refusals:
    """Saves that fail, reported once per burst rather than once per request:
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


# A request whose streamed response is still open, on the thread it started on.
_streaming = threading.local()


def _is_streaming(response):
    """Django's own flag, read from the class: no code of the project runs."""
    for klass in type(response).__mro__:
        if "streaming" in vars(klass):
            return vars(klass)["streaming"] is True
    return False


def _save_on_close(request_trace, response):
    """Keeps recording the request until the server closes the response."""

    def close():
        if getattr(_streaming, "trace", None) is request_trace:
            _streaming.trace = None
            request_trace.finish()
        else:
            # Closed from another thread or context: what was recorded is
            # saved now; the rest, if any, when the recording thread takes
            # its next request.
            request_trace.release()
            request_trace.save()

    try:
        response._resource_closers.append(close)
    except _NOT_TAVIS:
        raise
    except BaseException:
        logger.warning("tavi: the streamed response cannot be followed; trace %s is saved now",
                       request_trace.profiler.trace_id, exc_info=True)
        request_trace.finish()
        return
    _streaming.trace = request_trace


def _finish_stream_left_open():
    request_trace = getattr(_streaming, "trace", None)
    if request_trace is not None:
        _streaming.trace = None
        request_trace.finish()
