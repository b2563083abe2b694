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

import threading
import time

from asgiref.sync import iscoroutinefunction, markcoroutinefunction
from django.conf import settings

from tavi.contexts import NOT_TAVIS, follow_new_threads, logger, start_trace
from tavi.filters import django_hooks, django_values
from tavi.profiler import DEFAULT_DB_PATH, Profiler, resolve_engine

# A request's save waits this long for a database that another process holds.
DEFAULT_SQLITE_BUSY_TIMEOUT = 3


def profiler_settings():
    """The trace database and the options of its profilers, from the
    project's settings: those of the requests' traces, and of the tasks'
    (see tavi.apps)."""
    return getattr(settings, "TAVI_DB_PATH", DEFAULT_DB_PATH), {
        "use_msgpack": getattr(settings, "TAVI_USE_MSGPACK", True),
        "max_value_bytes": getattr(settings, "TAVI_MAX_VALUE_BYTES", None),
        "max_record_bytes": getattr(settings, "TAVI_MAX_RECORD_BYTES", None),
        "safe_repr_types": list(getattr(settings, "TAVI_SAFE_REPR_TYPES", ())),
        "sqlite_busy_timeout": getattr(settings, "TAVI_SQLITE_BUSY_TIMEOUT", DEFAULT_SQLITE_BUSY_TIMEOUT),
        "engine": getattr(settings, "TAVI_ENGINE", "auto"),
    }


class TaviMiddleware:
    sync_capable = True
    async_capable = True

    def __init__(self, get_response):
        # Not self.get_response: that name belongs to the method below.
        self._handler = get_response
        self._is_async = iscoroutinefunction(get_response)
        if self._is_async:
            markcoroutinefunction(self)
        self.db_path, self.profiler_options = profiler_settings()
        self.engine = resolve_engine(self.profiler_options.pop("engine"))
        django_values.declare()
        follow_new_threads(self.engine)

    def __call__(self, request):
        if self._is_async:
            return self._respond_async(request)
        _finish_stream_left_open()
        request_trace = self._start()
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
        request_trace = self._start()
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

    def _start(self):
        """The request's trace, started in the current context; None if the
        thread is another profiler's, or profiling could not start."""
        return start_trace(lambda: Profiler(self.db_path, source="django", engine=self.engine,
                                            **self.profiler_options), self.engine, "the request")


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
    except NOT_TAVIS:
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
