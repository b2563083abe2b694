"""The outbound, logging, task-queue and test-runner hooks with the real
frameworks and the host's own processors.

Every workload runs on a profiled main thread: the hooks must fire on the
frameworks' real frames, their records must land in the saved trace between
the call and the return of the user's function around them, and nothing
else of the framework may be recorded. HTTP goes only to a server the tests
start on 127.0.0.1.
"""

import asyncio
import http.server
import io
import logging
import os
import socket
import sysconfig
import threading
import types
import unittest
import urllib.error
import urllib.request
from typing import NamedTuple

import attrs
import celery
import httpx
import huey
import pytest
import requests
import urllib3

from hook_support import TRACE_ID_PATTERN, unstamped
from recording_support import TRACE_ID, decode, storage, tracer  # noqa: F401
from tavi.filters import outbound
from tavi.filters.processors import default_processors

TIMEOUT = 10


# --- profiling with the host's processors --------------------------------


def library_path(filename):
    """A framework's file name relative to site-packages or the standard library."""
    paths = sysconfig.get_paths()
    for root in (paths["purelib"], paths["stdlib"]):
        if filename.startswith(root + os.sep):
            return filename[len(root) + 1:]
    return filename


class Spy:
    """Notes every question the profiler asks the host processor at its
    position, then lets that processor answer."""

    def __init__(self, position, processor, asked):
        self.position = position
        self.processor = processor
        self.asked = asked
        self.klass = None  # the huey hook's class cache

    def process(self, frame, event, arg, call_frames):
        code = frame.f_code
        self.asked.append((self.position, event, code.co_name, library_path(code.co_filename)))
        return self.processor.process(frame, event, arg, call_frames)


class Profiled(NamedTuple):
    result: object  # the workload's result, or the exception it raised
    asked: list  # (position, event, function, file) of each processor call
    tracer: object


@pytest.fixture
def profile(tracer):  # noqa: F811
    """Runs workload(*args) with the host's processors behind spies."""

    def run(workload, *args, one_trace_per_test=False):
        asked = []
        processors = [
            Spy(position, processor, asked)
            for position, processor in enumerate(default_processors())
        ]
        session = tracer(processors=processors)
        session.host.one_trace_per_test = one_trace_per_test
        try:
            result = session.run(workload, *args)
        except Exception as error:
            result = error
        return Profiled(result, asked, session)

    return run


def saved_records(profiled):
    return profiled.tracer.save()["frames_of_interest"]


def hook_records(records):
    return [record for record in unstamped(records) if record["type"] not in ("frame", "raised")]


def outline(records):
    """Each record in short: a frame record as (event, function), a hook
    record as its type."""
    return [
        (record["event"], record["co_name"]) if record["type"] == "frame" else record["type"]
        for record in records
    ]


def around(workload, *inside):
    """The outline of `inside` recorded within a call of `workload`."""
    return [("call", workload.__name__), *inside, ("return", workload.__name__)]


def without_duration(record):
    duration = record.pop("duration_ms")
    assert isinstance(duration, float) and duration >= 0
    return record


# --- outbound HTTP -------------------------------------------------------


class Responder(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        status = 200 if self.path == "/ok" else 404
        body = b"answer"
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server_url():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Responder)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_port}"
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.fixture
def refusing_url():
    """A local port nobody listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def get_with_requests(url):
    return requests.get(url, timeout=TIMEOUT).status_code


def get_with_httpx(url):
    with httpx.Client(timeout=TIMEOUT) as client:
        return client.get(url).status_code


def get_with_urllib(url):
    try:
        with urllib.request.urlopen(url, timeout=TIMEOUT) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def get_with_urllib3(url):
    return urllib3.PoolManager().request("GET", url, timeout=TIMEOUT, retries=False).status


async def get_with_async_httpx(url):
    async with httpx.AsyncClient(timeout=TIMEOUT) as client:
        response = await client.get(url)
    return response.status_code


def run_async_get(url):
    return asyncio.run(get_with_async_httpx(url))


class Client(NamedTuple):
    workload: object
    # (position, library, function, file) of the hooked frames, outermost first
    hooked: list


CLIENTS = {
    "requests": Client(get_with_requests, [
        (4, "requests", "send", "requests/sessions.py"),
        (6, "urllib3", "urlopen", "urllib3/connectionpool.py"),
    ]),
    "httpx": Client(get_with_httpx, [(12, "httpx", "send", "httpx/_client.py")]),
    "urllib": Client(get_with_urllib, [(5, "urllib", "do_open", "urllib/request.py")]),
    "urllib3": Client(get_with_urllib3, [(6, "urllib3", "urlopen", "urllib3/connectionpool.py")]),
}


@pytest.mark.parametrize("target, status", [("/ok", 200), ("/missing", 404), ("refused", None)])
@pytest.mark.parametrize("client", CLIENTS.values(), ids=CLIENTS.keys())
def test_http_request_and_response_are_recorded(profile, server_url, refusing_url, client,
                                                target, status):
    url = refusing_url + "/ok" if target == "refused" else server_url + target

    profiled = profile(client.workload, url)

    if status is None:
        assert isinstance(profiled.result, Exception)
    else:
        assert profiled.result == status
    calls = [(position, "call", name, path) for position, _, name, path in client.hooked]
    returns = [(position, "return", name, path) for position, _, name, path in client.hooked]
    assert profiled.asked == calls + returns[::-1]
    records = saved_records(profiled)
    assert outline(records) == around(
        client.workload, *["http_request"] * len(calls), *["http_response"] * len(calls)
    ) + (["raised"] if status is None else [])
    requests_made = [
        {"type": "http_request", "event": "call", "library": library, "method": "GET", "url": url}
        for _, library, _, _ in client.hooked
    ]
    responses = [
        {**request, "type": "http_response", "event": "return", "status": status}
        for request in requests_made
    ]
    hooks = hook_records(records)
    assert hooks[:len(requests_made)] == requests_made
    assert [without_duration(record) for record in hooks[len(requests_made):]] == responses[::-1]


def test_an_async_send_records_one_request_however_often_it_awaits(profile, server_url):
    url = server_url + "/ok"

    profiled = profile(run_async_get, url)

    assert profiled.result == 200
    assert len(profiled.asked) > 2  # httpx's AsyncClient.send does await
    records = saved_records(profiled)
    assert outline(records)[0] == ("call", "run_async_get")
    assert outline(records)[-1] == ("return", "run_async_get")
    request, response = hook_records(records)
    assert request == {
        "type": "http_request", "event": "call", "library": "httpx", "method": "GET", "url": url,
    }
    assert without_duration(response) == {**request, "type": "http_response", "event": "return",
                                          "status": 200}


# --- logging -------------------------------------------------------------

LOGGER = "tavi_tests.outbound"


@pytest.fixture
def info_logger():
    logger = logging.getLogger(LOGGER)
    logger.setLevel(logging.INFO)
    yield
    logger.setLevel(logging.NOTSET)


def log(level, msg, *args):
    logging.getLogger(LOGGER).log(level, msg, *args)


def log_failure():
    try:
        {}["missing"]
    except KeyError:
        logging.getLogger(LOGGER).exception("lookup of %s failed", "missing")


def log_through_adapter(msg):
    # As logging wrappers do; the adapter's _log hands over to its logger's.
    logging.LoggerAdapter(logging.getLogger(LOGGER))._log(logging.WARNING, msg, ())


@pytest.mark.parametrize("workload, args, facts", [
    pytest.param(log, (logging.WARNING, "a %s", 1), {"level": "WARNING", "message": "a 1"},
                 id="formatted"),
    pytest.param(log, (logging.INFO, "%(count)d left", {"count": 3}),
                 {"level": "INFO", "message": "3 left"}, id="named arguments"),
    pytest.param(log, (35, "custom"), {"level": "Level 35", "message": "custom"},
                 id="unnamed level"),
    pytest.param(log, (logging.ERROR, "a %s and %s", 1),
                 {"level": "ERROR", "message": "a %s and %s", "args": [1],
                  "format_error": "TypeError('not enough arguments for format string')"},
                 id="bad format"),
    pytest.param(log_failure, (),
                 {"level": "ERROR", "message": "lookup of missing failed",
                  "exception": "KeyError('missing')"},
                 id="exception"),
    pytest.param(log_through_adapter, ("adapted",), {"level": "WARNING", "message": "adapted"},
                 id="adapter"),
])
def test_a_log_call_is_recorded_on_its_return(profile, info_logger, workload, args, facts):
    # Under pytest a bad format raises from _log: its handler re-raises.
    profiled = profile(workload, *args)

    # Twice through an adapter: its _log and its logger's.
    assert set(profiled.asked) == {(8, "return", "_log", "logging/__init__.py")}
    records = saved_records(profiled)
    raised = ["raised"] if isinstance(profiled.result, Exception) else []
    assert outline(records) == around(workload, "log") + raised
    assert hook_records(records) == [{"type": "log", "event": "return", "logger": LOGGER, **facts}]


def test_a_log_call_below_the_level_asks_nothing(profile, info_logger):
    profiled = profile(log, logging.DEBUG, "quiet")

    assert profiled.asked == []
    assert outline(saved_records(profiled)) == around(log)


# --- task queues ---------------------------------------------------------

celery_app = celery.Celery("tavi_tests", broker="memory://localhost/", set_as_current=False)
celery_app.conf.task_always_eager = True


@celery_app.task(name="tavi_tests.add")
def add(x, y):
    return x + y


def queue_add():
    return add.delay(2, 3).id


def queue_add_signature():
    return add.s(2, 3).apply_async().id


def test_celery_apply_async_is_recorded_around_the_eager_task(profile):
    profiled = profile(queue_add)

    task_id = profiled.result
    assert isinstance(task_id, str)
    assert profiled.asked == [
        (2, "call", "apply_async", "celery/app/task.py"),
        (2, "return", "apply_async", "celery/app/task.py"),
    ]
    records = saved_records(profiled)
    # In eager mode the task runs inside apply_async: between its two records.
    assert outline(records) == around(
        queue_add, "celery_task", ("call", "add"), ("return", "add"), "celery_task"
    )
    queued, done = hook_records(records)
    assert queued == {"type": "celery_task", "event": "call", "task": "tavi_tests.add",
                      "args": [2, 3], "kwargs": {}}
    assert without_duration(done) == {"type": "celery_task", "event": "return",
                                      "task": "tavi_tests.add", "id": task_id}


def test_a_celery_signature_queues_through_its_task(profile):
    profiled = profile(queue_add_signature)

    assert [(position, event, path) for position, event, _, path in profiled.asked] == [
        (2, "call", "celery/canvas.py"),
        (2, "call", "celery/app/task.py"),
        (2, "return", "celery/app/task.py"),
        (2, "return", "celery/canvas.py"),
    ]
    records = saved_records(profiled)
    assert outline(records) == around(
        queue_add_signature, "celery_task", "celery_task", ("call", "add"), ("return", "add"),
        "celery_task", "celery_task",
    )
    hooks = hook_records(records)
    assert [(record["event"], record["task"]) for record in hooks] == [
        ("call", "tavi_tests.add"), ("call", "tavi_tests.add"),
        ("return", "tavi_tests.add"), ("return", "tavi_tests.add"),
    ]
    assert hooks[1]["args"] == [2, 3]
    assert hooks[2]["id"] == hooks[3]["id"] == profiled.result


huey_app = huey.MemoryHuey("tavi_tests", immediate=True)


@huey_app.task()
def multiply(a, b=1):
    if b is None:
        raise TypeError("no b")
    return a * b


def run_multiply(b):
    result = multiply(3, b=b)
    try:
        return result.id, result()
    except huey.exceptions.TaskException:
        return result.id, None


@pytest.mark.parametrize("b, value, result, raised, after", [
    (4, 12, 12, False, []),
    # The exception leaves the task's function, then huey logs it.
    (None, None, None, True, ["raised"]),
], ids=["returns", "raises"])
def test_huey_execute_is_recorded_around_the_task(profile, b, value, result, raised, after):
    profiled = profile(run_multiply, b)

    task_id, returned = profiled.result
    assert returned == value
    assert [asked for asked in profiled.asked if asked[0] == 3] == [
        (3, "call", "execute", "huey/api.py"), (3, "return", "execute", "huey/api.py"),
    ]
    records = saved_records(profiled)
    assert outline(records) == around(
        run_multiply, "huey_task", ("call", "multiply"), ("return", "multiply"), *after, "huey_task",
        *["log"] * raised
    )
    started, done, *logged = hook_records(records)
    assert started == {"type": "huey_task", "event": "call", "task": "multiply", "id": task_id,
                       "args": [3], "kwargs": {"b": b}}
    assert without_duration(done) == {"type": "huey_task", "event": "return", "task": "multiply",
                                      "id": task_id, "result": result, "raised": raised}


class Watched:
    """A value of the program's whose repr is a side effect: it notes the
    call, then fails."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        watched_reprs.append(self.name)
        raise RuntimeError(f"the repr of {self.name}")


watched_reprs = []


@celery_app.task(name="tavi_tests.keep")
def keep(value, key=None):
    return None  # Celery's own log line would repr a result


@huey_app.task()
def echo(value, key=None):
    return value


def queue_watched_with_celery():
    keep.delay(Watched("arg"), key=Watched("kwarg"))


def queue_watched_with_huey():
    echo(Watched("arg"), key=Watched("kwarg"))()


class WatchedError(Exception):
    def __repr__(self):
        watched_reprs.append("error")
        raise RuntimeError("the repr of an error")


def log_watched_failure():
    try:
        raise WatchedError("x")
    except WatchedError:
        logging.getLogger(LOGGER).exception("failed")


WATCHED = {"__class__": f"{__name__}.Watched", "name": "arg"}
SENT = {"args": [WATCHED], "kwargs": {"key": {**WATCHED, "name": "kwarg"}}}


@pytest.mark.parametrize("workload, expected", [
    (queue_watched_with_celery, [("celery_task", SENT), ("celery_task", {})]),
    (queue_watched_with_huey, [("huey_task", SENT), ("huey_task", {"result": WATCHED})]),
    (log_watched_failure, [("log", {"exception": {"__class__": f"{__name__}.WatchedError", "args": ["x"]}})]),
], ids=["celery", "huey", "logging"])
def test_the_programs_values_in_hook_records_are_recorded_without_their_repr(profile, info_logger, workload,
                                                                              expected):
    watched_reprs.clear()
    kinds = {kind for kind, _ in expected}
    records = [record for record in hook_records(saved_records(profile(workload))) if record["type"] in kinds]

    assert watched_reprs == []
    assert [(record["type"], {key: record.get(key) for key in facts})
            for record, (_, facts) in zip(records, expected, strict=True)] == expected


# --- test runners --------------------------------------------------------


def total(*numbers):
    return sum(numbers)


class Arithmetic(unittest.TestCase):
    __test__ = False  # run through unittest by the test below, not by pytest

    def test_adds(self):
        self.assertEqual(total(1, 2), 3)

    def test_fails(self):
        self.assertEqual(total(1, 1), 3)


def run_arithmetic():
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Arithmetic)
    return unittest.TextTestRunner(stream=io.StringIO()).run(suite).wasSuccessful()


def test_unittest_makes_one_trace_per_test(profile, storage):  # noqa: F811
    profiled = profile(run_arithmetic, one_trace_per_test=True)

    assert profiled.result is False
    boundaries = [(10, "call", "startTest", "unittest/result.py"),
                  (10, "call", "stopTest", "unittest/result.py")]
    assert profiled.asked == boundaries * 2
    documents = [decode(payload) for payload in storage.payloads]
    assert len(documents) == 2
    for document, name, raised in zip(documents, ["test_adds", "test_fails"], [[], ["raised"]]):
        test_id = f"{__name__}.Arithmetic.{name}"
        records = unstamped(document["frames_of_interest"])
        assert outline(records) == [
            "start_test", ("call", name), ("call", "total"), ("return", "total"),
            ("return", name), *raised, "end_test",
        ]
        assert records[0] == {"type": "start_test", "framework": "unittest", "test": test_id}
        assert records[-1] == {"type": "end_test", "framework": "unittest", "test": test_id}
        assert TRACE_ID_PATTERN.fullmatch(document["trace_id"])
    assert len({TRACE_ID, *(document["trace_id"] for document in documents)}) == 3


class WithSkipped(unittest.TestCase):
    __test__ = False

    def test_first(self):
        self.assertEqual(total(1, 2), 3)

    @unittest.skip("not today")
    def test_skipped(self):
        total(0)

    def test_third(self):
        self.assertEqual(total(2, 2), 4)


def run_with_skipped():
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(WithSkipped)
    return unittest.TextTestRunner(stream=io.StringIO()).run(suite).wasSuccessful()


def test_a_skipped_test_never_ends_another_tests_trace(profile, storage):  # noqa: F811
    # 3.12's TestCase.run() stops a skipped test without starting it.
    profiled = profile(run_with_skipped, one_trace_per_test=True)

    assert profiled.result is True
    traces = {}
    for document in map(decode, storage.payloads):
        boundaries = [r for r in document["frames_of_interest"] if r["type"] in ("start_test", "end_test")]
        assert [r["type"] for r in boundaries] == ["start_test", "end_test"]
        assert boundaries[0]["test"] == boundaries[1]["test"]
        traces.setdefault(document["trace_id"], []).append(boundaries[0]["test"].rpartition(".")[2])
    assert sorted(traces.values()) in ([["test_first"], ["test_skipped"], ["test_third"]],
                                       [["test_first"], ["test_third"]])


# --- attrs ---------------------------------------------------------------


@attrs.define
class Point:
    x: int
    y: int

    def manhattan(self):
        return abs(self.x) + abs(self.y)


def compare_points():
    first, second = Point(1, -2), Point(1, -2)
    return first == second, first.manhattan()


def test_methods_generated_by_attrs_are_not_recorded(profile):
    profiled = profile(compare_points)

    assert profiled.result == (True, 3)
    assert profiled.asked == []
    assert outline(saved_records(profiled)) == around(
        compare_points, ("call", "manhattan"), ("return", "manhattan")
    )


# --- processors facing objects that refuse everything ---------------------


class Refusing:
    """A framework object that refuses each attribute it lacks, every
    conversion and its repr."""

    def __getattr__(self, name):
        raise RuntimeError(name)

    def __repr__(self):
        raise RuntimeError("repr")

    __str__ = __repr__

    def __bool__(self):
        raise RuntimeError("bool")

    def __len__(self):
        raise RuntimeError("len")


LOCAL_NAMES = ("self", "request", "req", "method", "url", "level", "msg", "args", "kwargs",
               "record", "test", "nodeid", "location")


def refusing_frame(function_name):
    code = types.SimpleNamespace(co_name=function_name, co_flags=0, co_code=b"")
    return types.SimpleNamespace(
        f_code=code, f_lasti=0, f_locals={name: Refusing() for name in LOCAL_NAMES}
    )


@pytest.mark.parametrize("processor_class, function_name, event, record_type", [
    (outbound.RequestsProcessor, "send", "call", "http_request"),
    (outbound.RequestsProcessor, "send", "return", "http_response"),
    (outbound.HttpxProcessor, "send", "return", "http_response"),
    (outbound.UrllibProcessor, "do_open", "return", "http_response"),
    (outbound.Urllib3Processor, "urlopen", "return", "http_response"),
    (outbound.LoggingProcessor, "_log", "return", "log"),
    (outbound.CeleryProcessor, "apply_async", "call", "celery_task"),
    (outbound.CeleryProcessor, "apply_async", "return", "celery_task"),
    (outbound.HueyProcessor, "execute", "call", "huey_task"),
    (outbound.HueyProcessor, "execute", "return", "huey_task"),
    (outbound.UnittestProcessor, "startTest", "call", "start_test"),
    (outbound.UnittestProcessor, "stopTest", "call", "end_test"),
    (outbound.PytestProcessor, "pytest_runtest_logstart", "call", "start_test"),
    (outbound.PytestProcessor, "pytest_runtest_logfinish", "call", "end_test"),
])
def test_a_processor_records_what_it_can_read(processor_class, function_name, event,
                                               record_type):
    processor, frame = processor_class(), refusing_frame(function_name)
    if function_name == "stopTest":  # of the test started
        frame.f_code.co_name = "startTest"
        processor.process(frame, event, Refusing(), [])
        frame.f_code.co_name = "stopTest"
    record = processor.process(frame, event, Refusing(), [])

    assert type(record) is dict
    assert record["type"] == record_type
