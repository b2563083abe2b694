"""The benchmark's Django request: bench_site's catalogue view served
through Django's WSGI handler, with tavi's middleware first in the list and
without it.

``setup(folder, use_msgpack)`` configures Django once per process (the site's
database and the traces go to ``folder``) and returns the three handlers
(tavi's middleware on sys.monitoring, on the profile function, none);
``under_noop_profiler(handler)`` wraps one in the native no-op profile
function, and ``engine_settled(series)`` sets sys.monitoring's events up as
a server has them for the series;
``request(handler)`` serves one request, start to finish: the request
signals, the middleware (the tavi save included), the view and reading the
response.
"""

import os
import sys
import threading
from wsgiref.util import setup_testing_defaults

HERE = os.path.dirname(os.path.abspath(__file__))
PATH = "/catalogue/"


def setup(folder, use_msgpack=True):
    """(handler with tavi, handler without), both warmed up by one request."""
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    import django
    from django.conf import settings
    from django.core.handlers.wsgi import WSGIHandler
    from django.test.utils import override_settings

    settings.configure(
        DEBUG=False,
        ALLOWED_HOSTS=["testserver"],
        INSTALLED_APPS=["bench_site"],
        DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3",
                               "NAME": os.path.join(folder, "site.sqlite3"), "CONN_MAX_AGE": None}},
        DEFAULT_AUTO_FIELD="django.db.models.AutoField",
        MIDDLEWARE=[],
        ROOT_URLCONF="bench_site.urls",
        TEMPLATES=[{"BACKEND": "django.template.backends.django.DjangoTemplates", "APP_DIRS": True}],
        LOGGING_CONFIG=None,
        TAVI_DB_PATH=os.path.join(folder, "traces.sqlite3"),
        TAVI_USE_MSGPACK=use_msgpack,
    )
    django.setup()
    create_products()
    from tavi import _tavi

    without_tavi = WSGIHandler()
    with override_settings(MIDDLEWARE=["tavi.middleware.TaviMiddleware"], TAVI_ENGINE="monitoring"):
        with_tavi = WSGIHandler()
    # The target the middleware gives new threads keeps sys.monitoring's
    # events on between requests, as a server has them; the other series
    # run without it (see engine_settled).
    _tavi.set_new_threads_target(None)
    with override_settings(MIDDLEWARE=["tavi.middleware.TaviMiddleware"], TAVI_ENGINE="profile"):
        with_tavi_on_profile = WSGIHandler()
    threading.setprofile(None)
    for handler in (with_tavi, with_tavi_on_profile, without_tavi):
        request(handler)
    return with_tavi, with_tavi_on_profile, without_tavi


def create_products():
    from django.db import connection

    from bench_site.models import Product
    from bench_site.views import PRODUCTS

    with connection.schema_editor() as editor:
        editor.create_model(Product)
    Product.objects.bulk_create(
        Product(name=f"product {i}", price_cents=100 + 37 * i, stock=i % 9) for i in range(PRODUCTS))


def under_noop_profiler(handler):
    """``handler`` with the no-op profile function installed while it runs,
    as tavi's middleware has its router installed while the request runs."""
    from tavi import _tavi

    def profiled(environ, start_response):
        _tavi.register_noop_profiler()
        try:
            return handler(environ, start_response)
        finally:
            sys.setprofile(None)

    return profiled


def engine_settled(series):
    """Before a value of `series`: the events on sys.monitoring as a server
    would have them for it all along. The middleware on sys.monitoring keeps
    them on for new threads (the server's); the no-op on sys.monitoring has
    them for every thread; the other series run with none. Changing them
    costs each code object a new instrumentation, once, on its first run: a
    server pays it once, so the caller makes one request before it times
    any."""
    from tavi import _tavi

    _tavi.set_events_target(None)
    _tavi.set_new_threads_target(None)
    if series == "tavi":
        _tavi.set_new_threads_target(_tavi.router)
    elif series == "noop-monitoring":
        _tavi.register_noop_profiler(engine="monitoring")


def request(handler):
    environ = {"PATH_INFO": PATH, "REQUEST_METHOD": "GET", "HTTP_HOST": "testserver"}
    setup_testing_defaults(environ)
    statuses = []
    response = handler(environ, lambda status, headers, exc_info=None: statuses.append(status))
    try:
        body = b"".join(response)
    finally:
        response.close()
    if not statuses or not statuses[0].startswith("200") or b"Catalogue" not in body:
        raise RuntimeError(f"the benchmark's request failed: {statuses}")
