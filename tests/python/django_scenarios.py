"""Runs one Django scenario of test_integration_django.py in a process of its
own, since Django's settings and setup happen once per process:

    python django_scenarios.py SCENARIO DB_PATH msgpack|json

Traces go through the real storage into the SQLite database DB_PATH; what
else the test needs (response statuses, tavi's warnings) is printed as one
line of JSON. The processors of urllib and logging are replaced by markers
(hook_support.hook_record), so that only Django's processors are under test
here.
"""

import http.server
import json
import logging
import os
import sys
import threading
from contextlib import contextmanager

import django
from django.conf import settings

import tavi.profiler
from hook_support import hook_record
from tavi import Profiler, _tavi

URLLIB, LOGGING = 5, 8
CHECKOUT = "/checkout/?item=tea"
CHECK_TAG = "tavi_tests"


class Marker:
    def __init__(self, position):
        self.position = position

    def process(self, frame, event, arg, call_frames):
        return hook_record(self.position, event)


_real_processors = tavi.profiler.default_processors



def events_target():
    """Where the thread's events go, on either engine."""
    target = _tavi.events_target()
    return sys.getprofile() if target is None else target

def processors_with_markers():
    processors = _real_processors()
    for position in (URLLIB, LOGGING):
        processors[position] = Marker(position)
    return processors


class Run:
    """One scenario's settings and what it reports."""

    def __init__(self, db_path, use_msgpack):
        self.db_path = db_path
        self.use_msgpack = use_msgpack
        self.site_db = os.path.join(os.path.dirname(db_path), "site.sqlite3")
        self.report = {"statuses": []}

    def configure(self, **overrides):
        options = dict(
            DEBUG=False,
            ALLOWED_HOSTS=["testserver"],
            INSTALLED_APPS=["django_site"],
            # A file: each thread has a connection of its own, and an
            # in-memory database would be a new one for each.
            DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": self.site_db}},
            DEFAULT_AUTO_FIELD="django.db.models.AutoField",
            MIDDLEWARE=["tavi.middleware.TaviMiddleware"],
            ROOT_URLCONF="django_site.urls",
            TEMPLATES=[{"BACKEND": "django.template.backends.django.DjangoTemplates", "APP_DIRS": True}],
            LOGGING_CONFIG=None,
            TAVI_DB_PATH=self.db_path,
            TAVI_USE_MSGPACK=self.use_msgpack,
        )
        options.update(overrides)
        settings.configure(**options)

    def profiler(self, source):
        return Profiler(self.db_path, source=source, use_msgpack=self.use_msgpack)

    def get(self, path, client=None):
        from django.test import Client

        client = client or Client()
        with warehouse() as url, override(WAREHOUSE_URL=url):
            self.report["statuses"].append(client.get(path).status_code)


@contextmanager
def override(**values):
    from django.test import override_settings

    with override_settings(**values):
        yield


@contextmanager
def warehouse():
    """A stock service on 127.0.0.1, in a thread; yields its URL."""

    class Stock(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = json.dumps({"stock": 7}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stock)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_port}/stock"
    finally:
        server.shutdown()
        server.server_close()


def create_tables():
    from django.db import connection

    from django_site.models import Customer, Order

    with connection.schema_editor() as editor:
        editor.create_model(Customer)
        editor.create_model(Order)


def ready(run, **overrides):
    run.configure(**overrides)
    django.setup()
    create_tables()
    # Else the first request imports them, and their module code is recorded.
    import django_site.urls  # noqa: F401


# The scenarios


def requests(run):
    """Two requests, one after the other."""
    ready(run)
    run.get(CHECKOUT)
    run.get(CHECKOUT)


def request_in_thread(run):
    ready(run)
    worker = threading.Thread(target=run.get, args=(CHECKOUT,), name="worker")
    worker.start()
    worker.join()


def failing_view(run):
    from django.test import Client

    ready(run)
    run.get("/broken/", Client(raise_request_exception=False))


def profiled_thread(run):
    """A request on a thread that a tavi profiler records already."""
    from django.test import Client

    ready(run)
    client = Client()
    with warehouse() as url, override(WAREHOUSE_URL=url):
        with run.profiler("outer"):
            response = client.get(CHECKOUT)
    run.report["statuses"].append(response.status_code)


def start_fails(run):
    ready(run, TAVI_USE_MSGPACK="yes")
    run.get(CHECKOUT)


def save_fails(run):
    blocker = os.path.join(os.path.dirname(run.db_path), "a-file")
    with open(blocker, "w"):
        pass
    ready(run, TAVI_DB_PATH=os.path.join(blocker, "traces.sqlite3"))
    run.get(CHECKOUT)


def statements_run(run, path, middleware):
    """The SQL statements a request runs, with or without tavi's middleware."""
    from django.db import connection
    from django.test import Client

    statements = []

    def count(execute, sql, params, many, context):
        statements.append(sql)
        return execute(sql, params, many, context)

    with override(MIDDLEWARE=middleware), connection.execute_wrapper(count):
        run.report["statuses"].append(Client().get(path).status_code)
    return statements


def queries_with_and_without_tavi(run):
    ready(run)
    from django_site.views import seed_orders

    seed_orders()
    run.report["plain"] = statements_run(run, "/orders/", [])
    run.report["traced"] = statements_run(run, "/orders/", ["tavi.middleware.TaviMiddleware"])


def raw_sql(run):
    """Statements the view writes itself, with their parameters recorded, then redacted."""
    ready(run)
    from django_site.views import seed_orders

    seed_orders()
    run.get("/raw/")
    with override(TAVI_RECORD_SQL_PARAMS=False):
        run.get("/raw/")


def streaming(run):
    """A streamed response read to its end, then one never read nor closed."""
    from django.test import Client

    ready(run)
    from django_site.views import seed_orders

    seed_orders()
    client = Client()
    response = client.get("/stream/")
    run.report["content"] = b"".join(response.streaming_content).decode()
    run.report["statuses"].append(response.status_code)
    run.report["statuses"].append(client.get("/stream/").status_code)
    run.report["statuses"].append(client.get("/orders/").status_code)


def async_requests_on_one_loop(run):
    """Async requests on this thread's event loop: a streamed one, closed in
    a thread of asgiref's as Django's ASGI handler closes it, then two that
    wait in their view at once, the first one let go first; whether the
    thread had the router while the second one still waited."""
    import asyncio
    import pathlib

    from asgiref.sync import sync_to_async
    from django.test import AsyncClient

    from tavi import _tavi

    state = pathlib.Path(run.db_path).parent
    ready(run, STATE=str(state))

    async def arrived(name):
        while not (state / f"{name}.arrived").exists():
            await asyncio.sleep(0.01)

    async def serve():
        client = AsyncClient()
        streamed = await client.get("/stream/")
        await sync_to_async(streamed.close)()
        run.report["statuses"].append(streamed.status_code)
        held = {}
        for name in ("short", "long"):
            held[name] = asyncio.create_task(client.get(f"/held/?name={name}"))
            await arrived(name)
        (state / "short.go").touch()
        run.report["statuses"].append((await held["short"]).status_code)
        run.report["router_while_waiting"] = events_target() is _tavi.router
        (state / "long.go").touch()
        run.report["statuses"].append((await held["long"]).status_code)

    asyncio.run(serve())


def answers(path, middleware):
    """Status and body of a request, with or without tavi's middleware."""
    from django.test import Client

    with override(MIDDLEWARE=middleware):
        response = Client(raise_request_exception=False).get(path)
    return [response.status_code, response.content.decode()]


def failures_of_the_site(run):
    """A template that does not compile, then a database that cannot be opened."""
    from django.db import connection

    ready(run)
    run.report["template"] = [answers("/broken-template/", m) for m in ([], ["tavi.middleware.TaviMiddleware"])]
    connection.close()
    connection.settings_dict["NAME"] = os.path.join(run.site_db, "no", "such", "dir.sqlite3")
    run.report["database"] = [answers("/orders/", m) for m in ([], ["tavi.middleware.TaviMiddleware"])]


def django_setup(run):
    run.configure()
    with run.profiler("setup"):
        django.setup()


def system_checks(run):
    from django.core import checks

    run.configure()
    django.setup()

    @checks.register(CHECK_TAG)
    def two_warnings(app_configs, **kwargs):
        return [checks.Warning("low stock", id="tavi.W001"), checks.Warning("no tea", id="tavi.W002")]

    with run.profiler("checks"):
        checks.run_checks(tags=[CHECK_TAG])


def test_database(run):
    from django.db import connection
    from django.test.utils import setup_test_environment

    run.configure()
    django.setup()
    setup_test_environment()
    with run.profiler("test db"):
        connection.creation.create_test_db(verbosity=0)


def model_fields_change(run):
    """An order shown before and after its model gains a field."""
    run.configure()
    django.setup()
    from django.db import models

    import tavi.serialize
    from django_site.models import Order
    from tavi.filters import django_values

    django_values.declare()
    shown = [tavi.serialize._dump_json_in_python(Order(id=1, item="tea", quantity=2))]
    models.CharField(max_length=5, default="gift").contribute_to_class(Order, "wrapping")
    shown.append(tavi.serialize._dump_json_in_python(Order(id=2, item="cake", quantity=1)))
    run.report["shown"] = [json.loads(text) for text in shown]


def django_values(run):
    """The values tavi's Django forms show, each with how the native walk
    and the Python walk write it and how often the native walk called a
    form's to_plain for it."""
    run.configure()
    django.setup()
    from django import forms
    from django.db import models
    from django.http import HttpResponse, JsonResponse, StreamingHttpResponse
    from django.test import RequestFactory
    from django.utils.functional import SimpleLazyObject

    import tavi.serialize
    from django_site.models import Customer, Order
    from tavi.filters import django_values as forms_of_django

    calls = []
    for name in ("_model", "_query_set", "_lazy_object", "_request", "_response", "_form"):
        to_plain = getattr(forms_of_django, name)
        setattr(forms_of_django, name, lambda value, to_plain=to_plain: calls.append(1) or to_plain(value))
    forms_of_django.declare()

    class Contact(forms.Form):
        email = forms.EmailField()

    def order(**fields):
        return Order(id=1, item="tea", quantity=2, **fields)

    def with_customer():
        value = order()
        value.customer = Customer(id=3, name="Ann")
        return value

    def prefetched():
        value = order()
        value._prefetched_objects_cache = {"lines": Order.objects.none()}
        return value

    def evaluated():
        rows = Order.objects.all()
        rows._result_cache = [order(), order(status="sent")]
        return rows

    def request(method="get", read=(), **options):
        value = getattr(RequestFactory(), method)("/checkout/?item=tea", **options)
        for name in read:
            getattr(value, name)
        return value

    def with_user(evaluate):
        value = request()
        value.user = SimpleLazyObject(lambda: Customer(id=4, name="Bo"))
        if evaluate:
            value.user.name
        return value

    def validated(data):
        form = Contact(data)
        form.is_valid()
        return form

    def without(value, *names):
        for name in names:
            del value.__dict__[name]
        return value

    def with_fields(value, **fields):
        value.__dict__.update(fields)
        return value

    values = {
        "model": order, "deferred": lambda: Order.from_db("default", ["id", "item"], (5, "cake")),
        "model with a cached relation": with_customer, "model with prefetched rows": prefetched,
        "query set": Order.objects.all, "evaluated query set": evaluated,
        "request": request, "request with GET and POST read": lambda: request("post", ("GET", "POST"),
                                                                              data={"a": "1"}),
        "request with a user": lambda: with_user(False), "request with an evaluated user": lambda: with_user(True),
        "response": lambda: HttpResponse(b"hello", status=201, headers={"X-Tag": "a"}),
        "long response": lambda: HttpResponse(b"x" * 20_000), "json response": lambda: JsonResponse({"a": [1]}),
        "streamed response": lambda: StreamingHttpResponse(iter([b"a", b"b"])),
        "unbound form": Contact, "invalid form": lambda: validated({"email": "no"}),
        "valid form": lambda: validated({"email": "a@b.c"}),
        "model without its state": lambda: without(order(), "_state"),
        "response without headers": lambda: without(HttpResponse(b"x"), "headers"),
        "response with headers of another object": lambda: with_fields(HttpResponse(b"x"), headers=Customer(id=1)),
        "response with chunks of str": lambda: with_fields(HttpResponse(b"x"), _container=["a", b"b"]),
        # Values that hold what the recipes do not expect: to_plain shows them.
        "odd: model with a state of None": lambda: with_fields(order(), _state=None),
        "odd: request with META of None": lambda: with_fields(request(), META=None),
        "odd: response with headers of None": lambda: with_fields(HttpResponse(b"x"), headers=None),
        "odd: query set without a model": lambda: with_fields(Order.objects.all(), model=None),
    }
    shown = run.report["shown"] = {}

    def dump_all(label, value):
        for dump in ("msgpack", "json"):
            native = getattr(tavi.serialize, f"dump_{dump}")
            python = getattr(tavi.serialize, f"_dump_{dump}_in_python")
            python(value)  # the forms, and their tables, are made on first sight
            calls.clear()
            written = native(value)
            native_calls = len(calls)
            shown[f"{label} ({dump})"] = {"same": written == python(value), "to_plain_calls": native_calls}

    for label, make in values.items():
        dump_all(label, make())
    models.CharField(max_length=5, default="gift").contribute_to_class(Order, "wrapping")
    dump_all("odd: model whose fields changed", Order(id=2, item="cake", quantity=1))


SCENARIOS = {
    scenario.__name__: scenario
    for scenario in (
        requests, request_in_thread, failing_view, profiled_thread, start_fails, save_fails,
        queries_with_and_without_tavi, raw_sql, streaming, async_requests_on_one_loop, failures_of_the_site,
        django_setup, system_checks, test_database, model_fields_change, django_values,
    )
}


class Collect(logging.Handler):
    def __init__(self, messages):
        super().__init__()
        self.messages = messages

    def emit(self, record):
        self.messages.append(record.getMessage())


def main(scenario, db_path, doc_format):
    tavi.profiler.default_processors = processors_with_markers
    logging.getLogger("django_site").setLevel(logging.INFO)
    logging.getLogger().addHandler(logging.NullHandler())
    run = Run(db_path, use_msgpack=doc_format == "msgpack")
    run.report["tavi_warnings"] = warnings = []
    logging.getLogger("tavi").addHandler(Collect(warnings))
    SCENARIOS[scenario](run)
    # Whatever the middleware did, this thread must be left unprofiled.
    run.report["profiled_after"] = events_target() is not None
    print(json.dumps(run.report))


if __name__ == "__main__":
    main(*sys.argv[1:])
