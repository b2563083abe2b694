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
``TAVI_SAFE_REPR_TYPES``
    Classes (or "module.Qualname" texts) whose ``__repr__`` runs no code of
    the project and is shown instead of their fields.  Values are never
    recorded by running the project's code otherwise: a queryset is not
    evaluated to be recorded.

Each request handled on a thread that nothing profiles gets a new profiler,
hence a new trace id; the trace holds the request and its response, the
project's own calls, and the SQL, templates, log calls and outbound HTTP
requests made meanwhile, and is saved when the response is ready.  A thread
that is profiled already (a test under a tavi profiler, ``python -m tavi
run``, or another tool) is left as it is: a tavi profiler there takes the
request's records into its own trace and saves it when its owner says so.

Nothing that goes wrong in tavi reaches the request: it is logged on the
"tavi" logger, and the response goes out as it would have.
"""

import logging
import sys

from django.conf import settings

from tavi.filters import django_values
from tavi.profiler import DEFAULT_DB_PATH, Profiler

logger = logging.getLogger("tavi")

# tavi's internal errors derive from BaseException, so that the traced
# program's `except Exception` never hides them; here they must not stop a
# request either. Only these are let through.
_NOT_TAVIS = (KeyboardInterrupt, SystemExit)


class TaviMiddleware:
    sync_capable = True
    async_capable = False

    def __init__(self, get_response):
        # Not self.get_response: that name belongs to the method below.
        self._handler = get_response
        self.db_path = getattr(settings, "TAVI_DB_PATH", DEFAULT_DB_PATH)
        self.use_msgpack = getattr(settings, "TAVI_USE_MSGPACK", True)
        self.max_value_bytes = getattr(settings, "TAVI_MAX_VALUE_BYTES", None)
        self.safe_repr_types = list(getattr(settings, "TAVI_SAFE_REPR_TYPES", ()))
        django_values.declare()

    def __call__(self, request):
        if sys.getprofile() is not None:
            return self.get_response(request)
        profiler = self._start()
        if profiler is None:
            return self.get_response(request)
        try:
            return self.get_response(request)
        finally:
            self._finish(profiler)

    def get_response(self, request):
        # The native profiler's request hook knows this function by its name
        # and this file's: the request is recorded on the call, the response
        # on the return.
        return self._handler(request)

    def _start(self):
        """A profiler installed on this thread, or None if that failed."""
        try:
            return Profiler(
                self.db_path, source="django", use_msgpack=self.use_msgpack,
                max_value_bytes=self.max_value_bytes, safe_repr_types=self.safe_repr_types,
            ).start()
        except _NOT_TAVIS:
            raise
        except BaseException:
            sys.setprofile(None)  # the thread was free before
            logger.warning("tavi: the request is not recorded: profiling could not start", exc_info=True)
            return None

    def _finish(self, profiler):
        sys.setprofile(None)  # before saving: the storage is no part of the request
        try:
            profiler.save()
        except _NOT_TAVIS:
            raise
        except BaseException:
            logger.warning("tavi: the trace %s could not be saved", profiler.trace_id, exc_info=True)
