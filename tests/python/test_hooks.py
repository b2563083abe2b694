"""Framework hooks and skip filters seen from Python: which frames go to which
processor, what a processor is given and what becomes of its answer, the
class cache of the huey hook, and the per-test traces."""

import functools
import pathlib

import pytest

import tavi
import tavi.db
import tavi.serialize
from hook_support import (
    TRACE_ID_PATTERN,
    block_module,
    default_response,
    drive,
    hook_record,
    install_module,
    load,
    recording_processors,
    summary,
)
from recording_support import (
    TRACE_ID as HOST_TRACE_ID,
    decode,
    define,
    storage,  # noqa: F401  (fixture)
    tavi_warnings,  # noqa: F401  (fixture)
    tracer,  # noqa: F401  (fixture)
)

VENDOR = "/srv/vendor"  # frameworks outside any library path: only a hook keeps them out
STDLIB = "/usr/lib/python3.12"
SITE_PACKAGES = "/srv/env/lib/python3.12/site-packages"
APP = "/srv/app/work.py"
MIDDLEWARE = "/srv/env/tavi/middleware.py"
REQUESTS = f"{VENDOR}/requests/sessions.py"
HUEY_API = f"{VENDOR}/huey/api.py"
CURSOR = f"{VENDOR}/django/db/backends/utils.py"

work = define("def work(n=1):\n    return n + 1\n", APP, "work")
WORK_RECORDS = [("frame", "call", "work"), ("frame", "return", "work")]


@pytest.fixture(params=["msgpack", "json"])
def use_msgpack(request):
    return request.param == "msgpack"


def function_named(name, filename, parameters="*args"):
    return define(f"def {name}({parameters}):\n    return '{name} done'\n", filename, name)


def saved(trace):
    return summary(trace.save()["frames_of_interest"])


def saved_unnamed(trace):
    """As saved(), without the names of the recorded frames (all alike)."""
    return [entry[:2] if isinstance(entry, tuple) and entry[0] == "frame" else entry for entry in saved(trace)]


# --- skip filters -------------------------------------------------------------------

def relay_source():
    return "def relay(callee):\n    return callee()\n"


@pytest.mark.parametrize(
    "filename, callers, recorded",
    [
        (APP, [], True),
        (f"{STDLIB}/json/decoder.py", [], False),
        (f"{SITE_PACKAGES}/shop/views.py", [], False),
        ("/opt/app/site-packages/views.py", [], False),
        ("<frozen importlib._bootstrap>", [], False),
        ("<string>", [], False),
        ("/srv/env/tavi/utils.py", [], True),
        ("/srv/env/tavi/contexts.py", [], False),
        ("/srv/env/tavi/workers.py", [], False),
        ("<attrs generated init Point>", [], False),
        (APP, [f"{SITE_PACKAGES}/attr/_make.py"], False),
        (APP, [f"{SITE_PACKAGES}/attr/_make.pyc"], True),
        (APP, [f"{SITE_PACKAGES}/attr/_make.py", ""], False),
    ],
    ids=[
        "user-code", "stdlib", "site-packages", "bare-site-packages", "frozen", "exec", "not-a-tavi-module",
        "tavi-contexts", "tavi-workers",
        "attrs-generated", "called-from-attrs", "called-from-pyc", "called-through-nameless",
    ],
)
def test_skip_filters(tracer, tavi_warnings, filename, callers, recorded):
    workload = function_named("work", filename)
    for caller in reversed(callers):
        workload = functools.partial(define(relay_source(), caller, "relay"), workload)
    trace = tracer()
    trace.run(workload)

    assert saved(trace) == (WORK_RECORDS if recorded else [])
    assert tavi_warnings() == []


TAVI_PACKAGE = pathlib.Path(tavi.__file__).parent


@pytest.mark.parametrize("module", sorted(str(path.relative_to(TAVI_PACKAGE))
                                          for path in TAVI_PACKAGE.rglob("*.py")))
def test_every_module_of_tavi_is_skipped(tracer, module):
    trace = tracer()
    trace.run(function_named("work", f"/srv/env/tavi/{module}"))

    assert saved(trace) == []


# --- dispatch -----------------------------------------------------------------------

def hooked(position, *events):
    return [("hook", position, event) for event in events]


def framed(*events):
    return [("frame", event) for event in events]


BOTH = ("call", "return")

DISPATCH = [
    # co_name, file, records made (hook records by processor position)
    ("get_response", MIDDLEWARE, hooked(0, *BOTH)),
    ("get_response", "/srv/app/views.py", framed(*BOTH)),
    ("render", f"{VENDOR}/django/template/backends/django.py", hooked(1, *BOTH)),
    ("render", "/srv/app/views.py", framed(*BOTH)),
    ("apply_async", f"{VENDOR}/celery/app/task.py", hooked(2, *BOTH)),
    ("apply_async", f"{VENDOR}/sentry_sdk/integrations/celery.py", framed(*BOTH)),
    # A worker's pool dispatching a task it received sends none.
    ("apply_async", f"{VENDOR}/celery/concurrency/base.py", framed(*BOTH)),
    ("send", REQUESTS, hooked(4, *BOTH)),
    ("send", f"{VENDOR}/httpx/_client.py", hooked(12, *BOTH)),
    ("send", "/srv/app/mail.py", framed(*BOTH)),
    ("sendall", REQUESTS, framed(*BOTH)),
    ("do_open", f"{VENDOR}/urllib/request.py", hooked(5, *BOTH)),
    ("urlopen", f"{VENDOR}/urllib3/connectionpool.py", hooked(6, *BOTH)),
    ("handle_uncaught_exception", f"{VENDOR}/django/core/handlers/exception.py",
     hooked(7, "call") + framed("return")),
    ("handle_uncaught_exception", "/srv/app/errors.py", framed(*BOTH)),
    ("_log", f"{STDLIB}/logging/__init__.py", hooked(8, "return")),
    ("_log", "/srv/app/logging/__init__.py", framed("call") + hooked(8, "return")),
    ("startTest", f"{STDLIB}/unittest/result.py", hooked(10, "call")),
    ("stopTest", f"{VENDOR}/unittest/result.py", hooked(10, "call") + framed("return")),
    ("pytest_runtest_logstart", "/srv/env/tavi/pytest_plugin.py", hooked(11, "call")),
    # Not one of the host's own files, yet "tavi/pytest_plugin.py" occurs in it.
    ("pytest_runtest_logfinish", "/srv/app/mytavi/pytest_plugin.py", hooked(11, "call") + framed("return")),
    ("_execute", CURSOR, hooked(9, *BOTH)),
    ("_executemany", CURSOR, hooked(9, *BOTH)),
    ("execute", CURSOR, framed(*BOTH)),  # runs _execute: one statement, one record
    ("_execute", "/srv/app/db.py", framed(*BOTH)),
    ("execute_sql", f"{VENDOR}/django/db/models/sql/compiler.py", framed(*BOTH)),
    ("setup", f"{VENDOR}/django/__init__.py", hooked(13, *BOTH)),
    ("run_checks", f"{VENDOR}/django/core/checks/registry.py", hooked(14, *BOTH)),
    ("create_test_db", f"{VENDOR}/django/db/backends/base/creation.py", hooked(15, *BOTH)),
]


@pytest.mark.parametrize(
    "name, filename, expected", DISPATCH, ids=[f"{name}@{filename}" for name, filename, _ in DISPATCH]
)
def test_dispatch(tracer, tavi_warnings, name, filename, expected):
    processors, _ = recording_processors()
    trace = tracer(processors=processors)
    trace.run(function_named(name, filename))

    assert saved_unnamed(trace) == expected
    assert tavi_warnings() == []


# --- processor protocol -------------------------------------------------------------

SHOP = """\
def outer(session):
    return middle(session)


def middle(session):
    return session.send("get /")  # line 6


def inner(request):
    return request.upper()
"""

SESSIONS = """\
class Session:
    def __init__(self, callback):
        self.callback = callback

    def send(self, request):
        return self.callback(request)
"""


def test_process_gets_the_frame_event_arg_and_running_recorded_frames(tracer):
    callers = []

    def respond(position, frame, event, arg, call_frames):
        callers.append((frame.f_back, frame.f_back.f_back))
        call_frames.clear()  # the profiler's own stack must not notice
        return hook_record(position, event)

    shop = load(SHOP, "/srv/app/shop.py")
    session = load(SESSIONS, REQUESTS)["Session"](shop["inner"])
    processors, asked = recording_processors(respond)
    trace = tracer(processors=processors)
    trace.run(shop["outer"], session)
    records = trace.save()["frames_of_interest"]

    assert summary(records) == [
        ("frame", "call", "outer"), ("frame", "call", "middle"), ("hook", 4, "call"),
        ("frame", "call", "inner"), ("frame", "return", "inner"),
        ("hook", 4, "return"), ("frame", "return", "middle"), ("frame", "return", "outer"),
    ]
    ids = {record["co_name"]: record["frame_id"] for record in records[:4] if record["type"] == "frame"}
    # The hooked frame was not pushed: inner's call site is middle.
    assert records[3]["user_code_call_site"] == {"call_frame_id": ids["middle"], "line_number": 6}

    assert [(call.position, len(call.args), call.event, call.kwargs) for call in asked] == [
        (4, 4, "call", {}), (4, 4, "return", {})]
    on_call, on_return = asked
    assert on_call.args[0].f_code is type(session).send.__code__
    assert on_return.args[0] is on_call.args[0]
    assert type(on_call.event) is str and type(on_return.event) is str
    assert on_call.args[2] is None
    assert on_return.args[2] == "GET /"
    assert on_call.args[3] is not on_return.args[3]
    for call, (middle_frame, outer_frame) in zip(asked, callers):
        assert type(call.args[3]) is list
        assert all(type(entry) is tuple for entry in call.stack)
        assert call.stack == [(outer_frame, ids["outer"]), (middle_frame, ids["middle"])]


class StrictRecord(dict):
    """A dict subclass whose own item access must not be used."""

    def __getitem__(self, key):
        raise AssertionError("the subclass's __getitem__ was used")

    def get(self, key, default=None):
        raise AssertionError("the subclass's get was used")


class ProcessorFailure(Exception):
    pass


def fail(*args):
    raise ProcessorFailure("process failed")


STORED = [
    # id, answer of processor 4, records stored per event
    ("none", lambda: None, []),
    ("dict", lambda: {"type": "http", "status": 200}, [{"type": "http", "status": 200}]),
    ("no-type", lambda: {"status": 200}, [{"status": 200}]),
    ("dict-subclass", lambda: StrictRecord(type="http"), [{"type": "http"}]),
]


@pytest.mark.parametrize("answer, stored", [case[1:] for case in STORED], ids=[case[0] for case in STORED])
def test_what_process_returns_is_stored_whole(tracer, tavi_warnings, use_msgpack, answer, stored):
    processors, _ = recording_processors(lambda *args: answer())
    trace = tracer(processors=processors, use_msgpack=use_msgpack)
    trace.run(drive, function_named("send", REQUESTS), work)

    assert saved(trace) == stored * 2 + WORK_RECORDS
    assert tavi_warnings() == []


REFUSED = [
    # id, processor 4's answer (or what it raises), exception in the warning
    ("list", lambda: [("type", "http")], TypeError),
    ("type-not-str", lambda: {"type": 5}, TypeError),
    ("raises", lambda: fail(), ProcessorFailure),
]


@pytest.mark.parametrize("answer, error", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_a_refused_answer_is_one_warning_per_event(tracer, tavi_warnings, answer, error):
    processors, _ = recording_processors(lambda *args: answer())
    trace = tracer(processors=processors)
    trace.run(drive, function_named("send", REQUESTS), work)

    assert saved(trace) == WORK_RECORDS
    failures = tavi_warnings()
    assert len(failures) == 2
    assert all(isinstance(failure, error) for failure in failures)


def test_a_processor_failing_once_spoils_only_that_event(tracer, tavi_warnings):
    def respond(position, frame, event, arg, call_frames):
        if event == "call":
            fail()
        return default_response(position, frame, event, arg, call_frames)

    processors, _ = recording_processors(respond)
    trace = tracer(processors=processors)
    trace.run(function_named("send", REQUESTS))

    assert saved(trace) == hooked(4, "return")
    assert [type(failure) for failure in tavi_warnings()] == [ProcessorFailure]


# --- huey -----------------------------------------------------------------------------

class Task:
    pass


class Preset:
    pass


WITH_SELF = "self"
WITHOUT_SELF = "task"

HUEY_CASES = [
    # id, huey.api importable, klass before, receiver, records made
    ("task", True, None, Task, hooked(3, *BOTH)),
    ("task-subclass", True, None, type("PeriodicTask", (Task,), {}), hooked(3, *BOTH)),
    ("other-receiver", True, None, Preset, framed(*BOTH)),
    ("cached-class", False, Preset, Preset, hooked(3, *BOTH)),
]


@pytest.mark.parametrize(
    "importable, before, receiver, expected",
    [case[1:] for case in HUEY_CASES],
    ids=[case[0] for case in HUEY_CASES],
)
def test_huey_hook_fires_for_a_task_receiver(
    tracer, tavi_warnings, monkeypatch, importable, before, receiver, expected
):
    if importable:
        install_module(monkeypatch, "huey.api", Task=Task)
    else:
        block_module(monkeypatch, "huey")
    processors, _ = recording_processors()
    processors[3].klass = before
    trace = tracer(processors=processors)
    trace.run(function_named("execute", HUEY_API, WITH_SELF), receiver())

    assert saved_unnamed(trace) == expected
    assert processors[3].klass is (before or Task)
    assert tavi_warnings() == []


@pytest.mark.parametrize(
    "importable, parameter, error",
    [(False, WITH_SELF, ModuleNotFoundError), (True, WITHOUT_SELF, KeyError)],
    ids=["huey-missing", "no-self"],
)
def test_huey_hook_failures(tracer, tavi_warnings, monkeypatch, importable, parameter, error):
    if importable:
        install_module(monkeypatch, "huey.api", Task=Task)
    else:
        block_module(monkeypatch, "huey")
    processors, asked = recording_processors()
    trace = tracer(processors=processors)
    trace.run(drive, functools.partial(function_named("execute", HUEY_API, parameter), Task()), work)

    assert saved(trace) == WORK_RECORDS
    assert asked == []
    failures = tavi_warnings()
    assert len(failures) == 2
    assert all(isinstance(failure, error) for failure in failures)


# --- too few processors ---------------------------------------------------------------

@pytest.mark.parametrize(
    "name, filename, missing",
    [
        ("send", REQUESTS, True),
        ("execute", HUEY_API, True),
        ("_execute", CURSOR, True),
        ("execute", "/srv/app/jobs.py", False),
        ("_execute", "/srv/app/reports.py", False),
    ],
    ids=["requests", "huey", "sql", "execute-elsewhere", "sql-execute-elsewhere"],
)
def test_a_missing_processor_fails_only_frames_that_need_it(
    tracer, tavi_warnings, monkeypatch, name, filename, missing
):
    block_module(monkeypatch, "huey")
    block_module(monkeypatch, "django")
    processors, _ = recording_processors(count=2)
    trace = tracer(processors=processors)
    trace.run(drive, function_named(name, filename, "self=None"), work)

    records = saved(trace)
    failures = tavi_warnings()
    if missing:
        assert records == WORK_RECORDS
        assert len(failures) == 2
        assert all(isinstance(failure, IndexError) for failure in failures)
    else:
        assert records == [("frame", "call", name), ("frame", "return", name)] + WORK_RECORDS
        assert failures == []


# --- one trace per test ---------------------------------------------------------------

RESULT = """\
class TestResult:
    def startTest(self, test):
        return None

    def stopTest(self, test):
        return None
"""

SUITE = """\
def before():
    return 0


def test_one():
    return 1


def between():
    return 2


def test_two():
    return 3


def after():
    return 4


def run_suite(result):
    before()
    result.startTest("one")
    test_one()
    result.stopTest("one")
    between()
    result.startTest("two")
    test_two()
    result.stopTest("two")
    after()
"""


def boundary_record(frame):
    kind = "start_test" if frame.f_code.co_name == "startTest" else "end_test"
    return {"type": kind, "test": frame.f_locals["test"]}


def run_suite(tracer, one_trace_per_test):
    """Runs two tests between unittest's boundaries; returns the tracer."""

    def respond(position, frame, event, arg, call_frames):
        return boundary_record(frame) if position == 10 else None

    result = load(RESULT, f"{STDLIB}/unittest/result.py")["TestResult"]()
    processors, _ = recording_processors(respond)
    trace = tracer(processors=processors)
    trace.host.one_trace_per_test = one_trace_per_test
    trace.run(load(SUITE, "/srv/app/tests.py")["run_suite"], result)
    return trace


def saves(storage):
    """(trace id argument, decoded document) of each save so far."""
    return [(args[1], decode(kwargs.get("msgpack", kwargs.get("json_string")))) for args, kwargs in storage.calls]


def calls_of(*names):
    return [step for name in names for step in (("frame", "call", name), ("frame", "return", name))]


def test_one_trace_per_test(tracer, storage):
    trace = run_suite(tracer, one_trace_per_test=True)
    trace.native.save_request_in_db()  # what came after the last test

    (first_id, first), (second_id, second), (last_id, last) = saves(storage)
    assert TRACE_ID_PATTERN.fullmatch(first_id) and TRACE_ID_PATTERN.fullmatch(second_id)
    assert len({HOST_TRACE_ID, first_id, second_id}) == 3
    assert last_id == second_id
    assert [first["trace_id"], second["trace_id"], last["trace_id"]] == [first_id, second_id, last_id]
    assert summary(first["frames_of_interest"]) == [
        {"type": "start_test", "test": "one"}, *calls_of("test_one"), {"type": "end_test", "test": "one"}]
    # between() ran after a test ended and before the next began: dropped.
    assert summary(second["frames_of_interest"]) == [
        {"type": "start_test", "test": "two"}, *calls_of("test_two"), {"type": "end_test", "test": "two"}]
    assert summary(last["frames_of_interest"]) == [*calls_of("after"), ("frame", "return", "run_suite")]


def test_a_test_whose_trace_could_not_be_stored_is_stored_at_the_next_save(tracer, storage, tavi_warnings):
    storage.failure = OSError("database is locked")  # the end of test one
    run_suite(tracer, one_trace_per_test=True)

    (refused_id, refused), (first_id, first), (second_id, second) = saves(storage)
    ((refusal,),) = [tavi_warnings()]
    assert type(refusal) is tavi.db.StorageError and type(refusal.__cause__) is OSError
    assert (refused_id, refused) == (first_id, first)
    assert first_id != second_id and first["trace_id"] == first_id
    assert summary(first["frames_of_interest"]) == [
        {"type": "start_test", "test": "one"}, *calls_of("test_one"), {"type": "end_test", "test": "one"}]
    assert summary(second["frames_of_interest"])[0] == {"type": "start_test", "test": "two"}


def test_test_boundaries_are_plain_records_without_one_trace_per_test(tracer, storage):
    trace = run_suite(tracer, one_trace_per_test=False)
    assert storage.calls == []
    trace.native.save_request_in_db()

    ((trace_id, document),) = saves(storage)
    assert trace_id == document["trace_id"] == HOST_TRACE_ID
    assert summary(document["frames_of_interest"]) == [
        ("frame", "call", "run_suite"), *calls_of("before"),
        {"type": "start_test", "test": "one"}, *calls_of("test_one"), {"type": "end_test", "test": "one"},
        *calls_of("between"),
        {"type": "start_test", "test": "two"}, *calls_of("test_two"), {"type": "end_test", "test": "two"},
        *calls_of("after"), ("frame", "return", "run_suite"),
    ]


# --- JSON mode ------------------------------------------------------------------------

def test_json_hook_records_are_stored_compactly_as_written(tracer, storage, monkeypatch):
    monkeypatch.setattr(
        tavi.serialize, "dump_json", lambda value: ' { "type" : "request" ,\n "ms" : 1.50 , "n" : [ 1E+2 , -0.0 ] } ')
    trace = tracer(use_msgpack=False, processors=recording_processors()[0])
    trace.run(function_named("get_response", MIDDLEWARE))
    trace.native.save_request_in_db()

    record = '{"type":"request","ms":1.50,"n":[1E+2,-0.0]}'
    assert f'"frames_of_interest":[{record},{record}]' in storage.document


def test_invalid_json_for_a_hook_record_fails_only_that_event(tracer, tavi_warnings, monkeypatch):
    real_dump_json = tavi.serialize.dump_json

    def dump_json(value):
        return '{"type": "hook"' if isinstance(value, dict) and value.get("type") == "hook" else real_dump_json(value)

    monkeypatch.setattr(tavi.serialize, "dump_json", dump_json)
    trace = tracer(use_msgpack=False, processors=recording_processors()[0])
    trace.run(drive, function_named("get_response", MIDDLEWARE), work)

    assert saved(trace) == WORK_RECORDS
    failures = tavi_warnings()
    assert len(failures) == 2
    assert all(isinstance(failure, ValueError) for failure in failures)
