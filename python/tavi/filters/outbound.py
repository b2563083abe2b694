"""Processors for outbound HTTP (requests, httpx, urllib, urllib3), logging,
task queues (Celery, huey) and test runners (unittest, pytest).

Each processor turns the hooked framework frame into one record: a dict
with "type" and the facts below, then "timestamp" (when it was made) and,
on the records of calls and log lines, "call_site" (where the innermost
recorded frame was, or None). Whatever cannot be read from the
framework's objects is None; a processor never raises for what a framework
hands it. The program's values (a task's arguments, a logged exception) are
recorded as they are: tavi.serialize writes them, bounded, without running
any of their code, where a repr would run the program's ``__repr__``.

"duration_ms" is the wall time in milliseconds from the hooked call's call
event to its return event, or None when the call was not seen. A hooked call
that raises still has a return record; its "status" or "result" is None.
"""

import dis
import inspect
import logging
from collections.abc import Mapping

from tavi.failures import raise_if_programs
from tavi.filters.base import Durations, Processor, stamped

MAX_MESSAGE = 2_000


def _safely(read, *args):
    """read(*args), or None when the framework's object refuses."""
    try:
        return read(*args)
    except Exception as error:
        raise_if_programs(error)
        return None


def _cut(text, limit):
    if len(text) <= limit:
        return text
    return f"{text[:limit]}...<{len(text) - limit} more characters>"


_SUSPENDABLE = (
    inspect.CO_COROUTINE | inspect.CO_ITERABLE_COROUTINE | inspect.CO_GENERATOR
    | inspect.CO_ASYNC_GENERATOR
)
_YIELD_VALUE = dis.opmap["YIELD_VALUE"]
_RESUME = dis.opmap["RESUME"]
_RETURNS = (bytes([dis.opmap["RETURN_VALUE"]]), bytes([dis.opmap["RETURN_CONST"]]))


def _resumes_or_suspends(frame):
    """Whether an event of a coroutine frame is one of its awaits rather
    than its start or its end: the profiler sees those as calls and returns
    too.

    The frame stands on the YIELD_VALUE of a suspension (3.12), or on the
    RESUME after it (the suspension since 3.13, the resumption always); the
    low bits of RESUME's argument are 0 only at the start of the code.
    """
    code = frame.f_code
    if not code.co_flags & _SUSPENDABLE:
        return False
    try:
        instruction, argument = code.co_code[frame.f_lasti:frame.f_lasti + 2]
    except ValueError:
        return False
    return instruction == _YIELD_VALUE or (instruction == _RESUME and argument & 3 != 0)


def _raised_out(frame):
    """Whether the return event of a plain function's frame is an exception
    leaving it, whose event carries None: a frame returns at one of its
    return instructions, and unwinds from the instruction that raised."""
    return frame.f_code.co_code[frame.f_lasti:frame.f_lasti + 1] not in _RETURNS


# --- outbound HTTP -------------------------------------------------------


class _HttpProcessor(Processor):
    """Records an outbound HTTP request and its response.

    On the call: {"type": "http_request", "event": "call", "library",
    "method", "url"}; on the return: {"type": "http_response",
    "event": "return", "library", "method", "url", "status",
    "duration_ms"}. "library" names the client; "url" is the full URL.

    A subclass reads its client's objects: ``method`` and ``url`` from the
    hooked frame's locals, ``status`` from the response it returned.
    """

    library = None

    def __init__(self):
        self._durations = Durations()

    def process(self, frame, event, arg, call_frames):
        if _resumes_or_suspends(frame):  # httpx's AsyncClient
            return None
        values = frame.f_locals
        record = {
            "type": "http_request" if event == "call" else "http_response",
            "event": event,
            "library": self.library,
            "method": _safely(self.method, values),
            "url": _safely(self.url, values),
        }
        if event == "call":
            self._durations.start(frame)
            return stamped(record, call_frames)
        record["status"] = None if arg is None else _safely(self.status, arg)
        record["duration_ms"] = self._durations.stop(frame)
        return stamped(record)

    @staticmethod
    def method(values):
        return values["request"].method

    @staticmethod
    def url(values):
        return str(values["request"].url)

    @staticmethod
    def status(response):
        return response.status_code


class RequestsProcessor(_HttpProcessor):
    """HTTP records (see _HttpProcessor) of requests' ``Session.send(request)``,
    once per request sent: each redirect is one.

    A session sends through urllib3, so the urllib3 processor's records of
    the same request come between this one's.
    """

    library = "requests"


class HttpxProcessor(_HttpProcessor):
    """HTTP records (see _HttpProcessor) of httpx's ``Client.send(request)``
    and ``AsyncClient.send(request)``: one pair per send, however often an
    async send awaits.
    """

    library = "httpx"


class UrllibProcessor(_HttpProcessor):
    """HTTP records (see _HttpProcessor) of urllib's
    ``AbstractHTTPHandler.do_open(http_class, req)``, which sends every http
    and https request of ``urllib.request``. An error status still returns
    a response here; urllib raises its HTTPError afterwards.
    """

    library = "urllib"

    @staticmethod
    def method(values):
        return values["req"].get_method()

    @staticmethod
    def url(values):
        return values["req"].full_url

    @staticmethod
    def status(response):
        return response.status


class Urllib3Processor(_HttpProcessor):
    """HTTP records (see _HttpProcessor) of urllib3's
    ``HTTPConnectionPool.urlopen(method, url)``: one pair per attempt, since
    a retry calls it again from inside.
    """

    library = "urllib3"

    @staticmethod
    def method(values):
        return values["method"]

    @staticmethod
    def url(values):
        from urllib3.util.url import Url

        url = values["url"]
        if not url.startswith("/"):  # already absolute, as through a proxy
            return url
        pool = values["self"]
        return Url(scheme=pool.scheme, host=pool.host, port=pool.port, path=url).url

    @staticmethod
    def status(response):
        return response.status


# --- logging -------------------------------------------------------------


def _format_log_message(msg, args):
    """The message as logging's LogRecord.getMessage makes it."""
    text = str(msg)
    # A lone non-empty mapping stands for the arguments by name, as in LogRecord.
    if args and len(args) == 1 and isinstance(args[0], Mapping) and args[0]:
        args = args[0]
    return text % args if args else text


class LoggingProcessor(Processor):
    """Records a log call that got past its logger's level: the return of
    ``Logger._log``.

    {"type": "log", "event": "return", "logger": the logger's name,
    "level": the level's name ("WARNING"), "message": the message formatted
    with its arguments (bounded)}, with "exception": the logged exception
    when there is one. When the message cannot be formatted, "message" is
    the unformatted message, "args" its arguments and "format_error" the
    error.
    """

    def process(self, frame, event, arg, call_frames):
        values = frame.f_locals
        logger = values.get("self")
        if isinstance(logger, logging.LoggerAdapter):
            return None  # its logger's own _log makes the record
        record = {
            "type": "log",
            "event": event,
            "logger": _safely(getattr, logger, "name"),
            "level": _safely(logging.getLevelName, values.get("level")),
            **_message(values.get("msg"), values.get("args")),
        }
        exception = _logged_exception(values.get("record"))
        if exception is not None:
            record["exception"] = exception
        return stamped(record, call_frames)


def _message(msg, args):
    try:
        return {"message": _cut(_format_log_message(msg, args), MAX_MESSAGE)}
    except Exception as error:  # a bad format string, or a broken __str__
        raise_if_programs(error)
        return {
            "message": _cut(msg, MAX_MESSAGE) if isinstance(msg, str) else msg,
            "args": args,
            "format_error": error,
        }


def _logged_exception(log_record):
    exc_info = _safely(getattr, log_record, "exc_info")
    if isinstance(exc_info, tuple) and len(exc_info) == 3:
        return exc_info[1]
    return None


# --- task queues ---------------------------------------------------------


class CeleryProcessor(Processor):
    """Records a Celery task being queued: ``Task.apply_async`` and
    ``Signature.apply_async`` (which queues through its task's, so a
    signature makes two pairs of records). In eager mode the task runs
    inside the call, between the two records.

    On the call: {"type": "celery_task", "event": "call", "task": the task's
    name, "args", "kwargs": the arguments as passed}; on the return:
    {"type": "celery_task", "event": "return", "task", "id": the returned
    result's task id, "duration_ms"}.
    """

    def __init__(self):
        self._durations = Durations()

    def process(self, frame, event, arg, call_frames):
        values = frame.f_locals
        record = {
            "type": "celery_task",
            "event": event,
            "task": _safely(getattr, values.get("self"), "name"),
        }
        if event == "call":
            record["args"] = values.get("args")
            record["kwargs"] = values.get("kwargs")
            self._durations.start(frame)
            return stamped(record, call_frames)
        record["id"] = None if arg is None else _safely(getattr, arg, "id")
        record["duration_ms"] = self._durations.stop(frame)
        return stamped(record)


class HueyProcessor(Processor):
    """Records a huey task being executed: the ``execute`` of the task.

    On the call: {"type": "huey_task", "event": "call", "task": the task's
    name, "id": the task's id, "args", "kwargs"}; on the return: {"type":
    "huey_task", "event": "return", "task", "id", "result": what the task
    returned, "raised": whether it raised instead (the exception is in the
    "raised" record of the task's function and, in a worker's trace of the
    task, in its "worker_task" record), "duration_ms"}.
    """

    def __init__(self):
        # huey's Task class, filled in by the native hook on first use.
        self.klass = None
        self._durations = Durations()

    def process(self, frame, event, arg, call_frames):
        task = frame.f_locals.get("self")
        record = {
            "type": "huey_task",
            "event": event,
            "task": _safely(getattr, task, "name"),
            "id": _safely(getattr, task, "id"),
        }
        if event == "call":
            record["args"] = _safely(getattr, task, "args")
            record["kwargs"] = _safely(getattr, task, "kwargs")
            self._durations.start(frame)
            return stamped(record, call_frames)
        raised = _raised_out(frame)
        record["result"] = None if raised else arg
        record["raised"] = raised
        record["duration_ms"] = self._durations.stop(frame)
        return stamped(record)


# --- test runners --------------------------------------------------------


class UnittestProcessor(Processor):
    """Records a unittest test starting or stopping: the calls of
    ``TestResult.startTest(test)`` and ``TestResult.stopTest(test)``.

    {"type": "start_test" or "end_test", "framework": "unittest", "test":
    the test's id(), or the test itself when id() fails}. With
    one_trace_per_test, each test becomes a trace of its own.

    A stopTest() of a test that did not start records nothing: 3.12's
    TestCase.run() stops a skipped test that it never started, and the end
    would otherwise close the trace of whatever ran before it. Such a test
    has no trace.
    """

    def __init__(self):
        self._running = None  # the id of the test started and not stopped yet

    def process(self, frame, event, arg, call_frames):
        starts = frame.f_code.co_name == "startTest"
        test_id = _test_id(frame.f_locals.get("test"))
        if starts:
            self._running = test_id
        elif self._running != test_id:
            return None
        else:
            self._running = None
        return stamped({"type": "start_test" if starts else "end_test", "framework": "unittest", "test": test_id})


def _test_id(test):
    try:
        test_id = test.id()
    except Exception as error:
        raise_if_programs(error)
        test_id = None
    return test_id if isinstance(test_id, str) else test


class PytestProcessor(Processor):
    """Records a pytest test starting or finishing: the calls of the
    ``pytest_runtest_logstart`` and ``pytest_runtest_logfinish`` hooks of
    tavi's pytest plugin.

    {"type": "start_test" or "end_test", "framework": "pytest", "test": the
    test's node id, "location": [file, line, name] as pytest reports it}.
    The plugin asks for one trace per test, so each test becomes a trace
    of its own.
    """

    def process(self, frame, event, arg, call_frames):
        values = frame.f_locals
        starts = frame.f_code.co_name == "pytest_runtest_logstart"
        return stamped({
            "type": "start_test" if starts else "end_test",
            "framework": "pytest",
            "test": values.get("nodeid"),
            "location": values.get("location"),
        })
