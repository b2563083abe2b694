"""tavi as a Django app, for the project's Celery worker: with

    INSTALLED_APPS = [..., "tavi"]
    TAVI_TRACE_TASKS = True

each task that a worker executes once Django is set up (as Celery's Django
support does when the worker starts) is a trace of its own (see
tavi.workers), stored with the middleware's settings: ``TAVI_DB_PATH``,
``TAVI_USE_MSGPACK``, ``TAVI_MAX_VALUE_BYTES``, ``TAVI_SAFE_REPR_TYPES``,
``TAVI_ENGINE`` and ``TAVI_SQLITE_BUSY_TIMEOUT``. Without
``TAVI_TRACE_TASKS`` the app does nothing. The web process traces no task
of its own: an eager task runs inside its request's trace.
"""

from django.apps import AppConfig
from django.conf import settings


class TaviConfig(AppConfig):
    name = "tavi"
    verbose_name = "tavi"

    def ready(self):
        if not getattr(settings, "TAVI_TRACE_TASKS", False):
            return
        from tavi.middleware import profiler_settings
        from tavi.workers import trace_tasks

        db_path, options = profiler_settings()
        trace_tasks(db_path, **options)
