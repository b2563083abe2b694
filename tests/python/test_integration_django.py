"""The Django hooks and the host middleware with the real Django.

Each scenario runs in a process of its own (django_scenarios.py), as Django
is set up once per process; its traces come back through the real SQLite
storage.
"""

import json
import os
import subprocess
import sys
import types

import pytest

from django_support import frames, short, stored_traces
from recording_support import line_of
from tavi.filters import django_hooks

HERE = os.path.dirname(os.path.abspath(__file__))
VIEWS = os.path.join(HERE, "django_site", "views.py")
URLLIB, LOGGING = 5, 8

# One request to /checkout/, as each of its traces must show it: the view
# and its helper as frames, everything else as hook records, in order.
CHECKOUT_TRACE = [
    ("django_request", "call"),
    ("frame", "call", "checkout"),
    ("sql", "call"), ("sql", "return"),  # INSERT
    ("sql", "call"), ("sql", "return"),  # SELECT
    ("frame", "call", "warehouse_stock"),
    ("hook", URLLIB, "call"), ("hook", URLLIB, "return"),
    ("frame", "return", "warehouse_stock"),
    ("sql", "call"), ("sql", "return"),  # UPDATE
    ("hook", LOGGING, "return"),
    ("template", "call"), ("template", "return"),
    ("frame", "return", "checkout"),
    ("django_response", "return"),
]


@pytest.fixture(scope="module")
def scenario(tmp_path_factory):
    """Runs a scenario, once per module; returns its report and the traces
    it stored, oldest first."""
    runs = {}

    def run(name, doc_format="msgpack"):
        if (name, doc_format) not in runs:
            runs[name, doc_format] = run_scenario(name, tmp_path_factory.mktemp(name), doc_format)
        return runs[name, doc_format]

    return run


def run_scenario(name, tmp_path, doc_format):
    db_path = str(tmp_path / "traces.sqlite3")
    done = subprocess.run(
        [sys.executable, os.path.join(HERE, "django_scenarios.py"), name, db_path, doc_format],
        cwd=HERE, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["profiled_after"] is False, "the middleware left the thread profiled"
    return report, stored_traces(db_path)


# Requests through the middleware


def test_recording_runs_no_query_of_its_own(scenario):
    report, traces = scenario("queries_with_and_without_tavi")
    assert report["statuses"] == [200, 200]
    assert report["traced"] == report["plain"]  # the same statements, no more
    (trace,) = traces
    returned = next(r for r in frames(trace.records)
                    if (r["co_name"], r["event"]) == ("open_orders", "return"))
    assert returned["arg"] == {"__class__": "django.db.models.query.QuerySet", "model": "django_site.Order",
                               "evaluated": False}
    view_return = next(r for r in frames(trace.records) if (r["co_name"], r["event"]) == ("orders", "return"))
    pending, first = view_return["locals"]["pending"], view_return["locals"]["first"]
    assert pending["evaluated"] is True
    assert [row["item"] for row in pending["rows"]] == ["tea", "cake"]
    assert pending["rows"][0]["customer_id"] == 1 and "customer" not in pending["rows"][0]
    # Loaded with only("item"): the other fields are deferred, and not read.
    assert first == {"__class__": "django_site.models.Order", "pk": 1, "id": 1, "item": "tea"}
    request = view_return["locals"]["request"]
    assert (request["method"], request["path"]) == ("GET", "/orders/")
    response = view_return["arg"]
    assert (response["status_code"], response["headers"]["Content-Type"]) == (200, "application/json")
    assert json.loads(response["content"]) == {"items": ["tea", "cake"], "first": "tea"}


def test_a_model_shows_the_fields_it_has_now(scenario):
    report, _ = scenario("model_fields_change")
    before, after = report["shown"]
    common = {"__class__": "django_site.models.Order", "status": "new", "customer_id": None}
    assert before == {**common, "pk": 1, "id": 1, "item": "tea", "quantity": 2}
    assert after == {**common, "pk": 2, "id": 2, "item": "cake", "quantity": 1, "wrapping": "gift"}


def test_the_native_walk_shows_django_values_as_their_forms_do(scenario):
    report, _ = scenario("django_values")
    assert {label: shown["same"] for label, shown in report["shown"].items()} == dict.fromkeys(report["shown"], True)


def test_the_native_walk_builds_django_values_without_their_python_forms(scenario):
    report, _ = scenario("django_values")
    calls = {label: shown["to_plain_calls"] for label, shown in report["shown"].items()}
    # Values that hold what a recipe does not expect are left to to_plain.
    assert calls == {label: int(label.startswith("odd:")) for label in calls}


def test_a_streamed_response_is_saved_when_it_is_closed(scenario):
    report, (streamed, left_open, after) = scenario("streaming")
    assert report["statuses"] == [200, 200, 200]
    assert report["content"] == "tea\ncake\n"

    # The content is produced after the view returned: its generator and its
    # query come after the response record, in the same trace.
    assert short(streamed.records) == [
        ("django_request", "call"),
        ("frame", "call", "stream_orders"),
        ("frame", "return", "stream_orders"),
        ("django_response", "return"),
        ("frame", "call", "order_lines"),
        ("sql", "call"), ("sql", "return"),
        ("frame", "return", "order_lines"),  # yields "tea\n"
        ("frame", "call", "order_lines"),
        ("frame", "return", "order_lines"),  # yields "cake\n"
        ("frame", "call", "order_lines"),
        ("frame", "return", "order_lines"),  # the end
    ]
    # Never read nor closed: saved when the thread takes its next request,
    # which gets a trace of its own.
    assert short(left_open.records)[-1] == ("django_response", "return")
    assert ("frame", "call", "order_lines") not in short(left_open.records)
    assert short(after.records)[1] == ("frame", "call", "orders")
    assert len({streamed.id, left_open.id, after.id}) == 3


def test_async_requests_on_one_loop_keep_the_router_until_the_last_is_over(scenario):
    # And the thread is unprofiled after the last one (run_scenario checks).
    report, (_, *held) = scenario("async_requests_on_one_loop")
    assert report["statuses"] == [200, 200, 200]
    assert report["router_while_waiting"] is True
    for trace, name in zip(held, ["short", "long"]):
        woke = [r["arg"] for r in frames(trace.records_of_every_thread) if r["co_name"] == "wake_up"]
        assert woke == [None, f"{name} woke up"]  # its call, then its return


@pytest.mark.parametrize(
    "name, doc_format, requests, thread",
    [
        ("requests", "msgpack", 2, "MainThread"),
        ("requests", "json", 2, "MainThread"),
        ("request_in_thread", "msgpack", 1, "worker"),
    ],
)
def test_each_request_is_saved_as_a_trace_of_its_own(scenario, name, doc_format, requests, thread):
    report, traces = scenario(name, doc_format)

    assert report == {"statuses": [200] * requests, "tavi_warnings": [], "profiled_after": False}
    assert len({trace.id for trace in traces}) == len(traces) == requests
    for trace in traces:
        assert trace.format == doc_format
        assert trace.documents[0]["meta"]["source"] == "django"
        assert short(trace.records) == CHECKOUT_TRACE
        assert {frame["thread"] for frame in frames(trace.records)} == {thread}


def test_request_and_response_records(scenario):
    _, (trace, _) = scenario("requests")
    request, response = trace.records[0], trace.records[-1]

    assert request == {"type": "django_request", "event": "call", "method": "GET", "path": "/checkout/?item=tea"}
    assert {key: response[key] for key in ("method", "path", "status", "view")} == {
        "method": "GET", "path": "/checkout/?item=tea", "status": 200, "view": "checkout",
    }
    assert response["duration_ms"] >= 0


def test_only_the_projects_own_code_is_recorded_as_frames(scenario):
    _, (trace, _) = scenario("requests")

    paths = {frame["path"].rsplit(":", 1)[0] for frame in frames(trace.records)}
    assert paths == {"django_site/views.py"}


def test_sql_records_give_the_statements_run(scenario):
    _, (trace, _) = scenario("requests")
    calls = [record for record in trace.of_type("sql") if record["event"] == "call"]
    returns = [record for record in trace.of_type("sql") if record["event"] == "return"]

    # The update compiler's own execute_sql stays silent: its base's runs the
    # statement and fires once.
    assert [(call["compiler"], call["model"], call["vendor"]) for call in calls] == [
        ("SQLInsertCompiler", "django_site.Order", "sqlite"),
        ("SQLCompiler", "django_site.Order", "sqlite"),
        ("SQLUpdateCompiler", "django_site.Order", "sqlite"),
    ]
    assert [(record["sql"].split()[0], record["params"], record["many"]) for record in returns] == [
        ("INSERT", 4, False), ("SELECT", 1, False), ("UPDATE", 2, False),
    ]
    assert all('"django_site_order"' in record["sql"] for record in returns)
    assert [record["param_values"][-1] for record in returns] == [None, "new", 1]


def test_raw_sql_is_recorded_where_it_runs(scenario):
    report, (recorded, redacted) = scenario("raw_sql")
    assert report["statuses"] == [200, 200]

    view_call = short(recorded.records).index(("frame", "call", "raw_report"))
    assert short(recorded.records)[view_call:view_call + 8] == [
        ("frame", "call", "raw_report"),
        ("sql", "call"), ("sql", "return"),  # cursor.execute
        ("sql", "call"), ("sql", "return"),  # cursor.executemany
        ("sql", "call"), ("sql", "return"),  # raw(), run as the view iterates it
        ("frame", "return", "raw_report"),
    ]
    calls = [record for record in recorded.of_type("sql") if record["event"] == "call"]
    assert {(call["compiler"], call["model"], call["database"], call["vendor"]) for call in calls} == {
        (None, None, "default", "sqlite"),
    }
    returns = [record for record in recorded.of_type("sql") if record["event"] == "return"]
    assert [(r["sql"].split()[0], r["params"], r["many"], r["param_values"]) for r in returns] == [
        ("UPDATE", 2, False, [1, "tea"]),
        ("INSERT", 2, True, [["Bo"], ["Cy"]]),
        ("SELECT", 0, False, []),
    ]
    assert [r["param_values"] for r in redacted.of_type("sql") if r["event"] == "return"] == [None] * 3
    assert [r["params"] for r in redacted.of_type("sql") if r["event"] == "return"] == [2, 2, 0]


def test_template_records_name_the_template_and_its_context(scenario):
    _, (trace, _) = scenario("requests")
    call, end = trace.of_type("template")

    assert call["template"] == end["template"] == "django_site/receipt.html"
    assert call["context"] == ["order", "pending", "stock"]
    assert end["duration_ms"] >= 0


def test_an_uncaught_exception_is_recorded_after_the_view(scenario):
    report, (trace,) = scenario("failing_view")

    assert report["statuses"] == [500]
    assert short(trace.records) == [
        ("django_request", "call"),
        ("frame", "call", "broken"),
        ("frame", "return", "broken"),
        ("raised", "return"),
        ("exception", "call"),
        ("hook", LOGGING, "return"),  # Django's "Internal Server Error" log line
        ("django_response", "return"),
    ]
    (exception,) = trace.of_type("exception")
    assert exception["exception"] == "ValueError"
    assert exception["message"] == "out of tea"
    # Where it was raised, written as frame records write locations.
    assert exception["where"] == f"django_site/views.py:{line_of(VIEWS, 'raise')} in broken"
    returned, raised = trace.records[2:4]
    assert exception["where"] == f"{returned['path']} in broken"
    assert (raised["frame_id"], raised["exception"], raised["message"], raised["line_number"]) == (
        returned["frame_id"], "ValueError", "out of tea", line_of(VIEWS, "raise"))
    assert (exception["method"], exception["path"]) == ("GET", "/broken/")
    assert trace.records[-1]["status"] == 500


def test_a_failing_template_or_database_fails_the_request_as_without_tavi(scenario):
    report, (template, database) = scenario("failures_of_the_site")

    # Answered alike with and without tavi: status and body.
    assert report["template"][0] == report["template"][1] and report["template"][0][0] == 500
    assert report["database"][0] == report["database"][1] and report["database"][0][0] == 500
    assert report["tavi_warnings"] == []
    # And recorded: what failed, where, and the request's end.
    for trace, view, exception in [(template, "broken_template", "django.template.exceptions.TemplateSyntaxError"),
                                   (database, "orders", "django.db.utils.OperationalError")]:
        kinds = short(trace.records)
        assert ("frame", "call", view) in kinds and ("raised", "return") in kinds
        (uncaught,) = trace.of_type("exception")
        assert uncaught["exception"] == exception
        assert trace.records[-1]["status"] == 500


def test_a_thread_profiled_already_keeps_the_request_in_its_own_trace(scenario):
    report, traces = scenario("profiled_thread")

    assert report["statuses"] == [200]
    (trace,) = traces
    assert trace.documents[0]["meta"]["source"] == "outer"
    assert short(trace.records) == CHECKOUT_TRACE


@pytest.mark.parametrize(
    "name, warning",
    [
        ("start_fails", "tavi: the request is not recorded: profiling could not start"),
        ("save_fails", "could not be saved"),
    ],
)
def test_a_failing_tavi_does_not_fail_the_request(scenario, name, warning):
    report, traces = scenario(name)

    assert report["statuses"] == [200]
    assert traces == []
    (logged,) = report["tavi_warnings"]
    assert warning in logged


# Setup, checks and test databases


def test_django_setup(scenario):
    _, (trace,) = scenario("django_setup")
    first, *between, last = trace.records

    assert first == {"type": "django_setup", "event": "call", "settings_module": None, "set_prefix": True}
    assert (last["type"], last["event"], last["apps"]) == ("django_setup", "return", ["django_site"])
    # Importing the app's modules runs the project's own code.
    assert between and all(record["type"] == "frame" for record in between)


def test_system_checks(scenario):
    _, (trace,) = scenario("system_checks")
    first, *_, last = trace.records

    assert short(trace.records) == [
        ("django_checks", "call"),
        ("frame", "call", "two_warnings"),
        ("frame", "return", "two_warnings"),
        ("django_checks", "return"),
    ]
    assert (first["tags"], first["deployment"], first["databases"]) == (["tavi_tests"], False, None)
    assert (last["messages"], last["ids"]) == (2, ["tavi.W001", "tavi.W002"])


def test_creating_the_test_database(scenario):
    _, (trace,) = scenario("test_database", "json")
    first, *_, last = trace.records

    assert (first["type"], first["event"]) == ("django_test_db", "call")
    assert (first["database"], first["vendor"], first["keepdb"], first["serialize"]) == (
        "default", "sqlite", False, True,
    )
    assert (last["type"], last["event"], last["database"]) == ("django_test_db", "return", "default")
    assert "memorydb_default" in last["name"]
    # The schema editor's statements are raw SQL: each is recorded.
    tables = [r["sql"] for r in trace.of_type("sql") if r["event"] == "return" and r["sql"].startswith("CREATE TABLE")]
    assert any('"django_site_order"' in sql for sql in tables)


# The processors on objects they cannot read


class Unreadable:
    """Raises on every attribute."""

    def __getattr__(self, name):
        raise RuntimeError(name)


class BrokenFrame:
    @property
    def f_locals(self):
        raise RuntimeError("f_locals")


def frame_with(**local_variables):
    return types.SimpleNamespace(f_locals=local_variables)


@pytest.mark.parametrize(
    "processor, frame, event, arg, unread",
    [
        pytest.param(django_hooks.DjangoRequestProcessor, frame_with(request=Unreadable()), "call", None,
                     ["method", "path"], id="request"),
        pytest.param(django_hooks.DjangoRequestProcessor, BrokenFrame(), "return", Unreadable(),
                     ["method", "path", "status", "view", "duration_ms"], id="response"),
        pytest.param(django_hooks.DjangoTemplateProcessor, frame_with(self=Unreadable(), context=object()),
                     "call", None, ["template", "context"], id="template"),
        pytest.param(django_hooks.SqlProcessor, frame_with(self=Unreadable()), "call", None,
                     ["compiler", "model", "database", "vendor"], id="sql call"),
        pytest.param(django_hooks.SqlProcessor, frame_with(params=iter(())), "return", None,
                     ["sql", "params"], id="sql return"),
        pytest.param(django_hooks.DjangoExceptionProcessor, frame_with(exc_info=None, request=None), "call",
                     None, ["exception", "message", "where", "method", "path"], id="exception"),
        pytest.param(django_hooks.DjangoSetupProcessor, frame_with(apps=Unreadable()), "return", None,
                     ["apps"], id="setup"),
        pytest.param(django_hooks.DjangoChecksProcessor, BrokenFrame(), "return", None,
                     ["messages", "ids"], id="checks"),
        pytest.param(django_hooks.DjangoTestDbProcessor, frame_with(self=Unreadable()), "return", None,
                     ["database", "name"], id="test db"),
    ],
)
def test_processors_leave_out_what_they_cannot_read(processor, frame, event, arg, unread):
    record = processor().process(frame, event, arg, [])

    assert record["event"] == event
    assert {key: record[key] for key in unread} == dict.fromkeys(unread)
