"""Processors for Django: requests through the host middleware, templates,
SQL, uncaught exceptions, setup, system checks and test databases.

Each returns one small record per event; every record has "type",
"event" ("call" or "return") and "timestamp" (when it was made), a call
record has "call_site" (where the innermost recorded frame was, or None),
and a return record has "duration_ms", the time since the matching call:

================  =====================================================
"type"            other entries
================  =====================================================
django_request    call: method, path (with the query string)
django_response   return: method, path, status, view (the URL pattern's
                  view name), duration_ms
template          template (its name; None for a template made from a
                  string), context (the names passed in); return:
                  template, duration_ms
sql               one per statement sent to the database, raw or
                  compiled: call: compiler (class name; None for raw
                  SQL), model ("app.Model"; None for raw SQL),
                  database (alias), vendor; return: sql, params (how
                  many; None if not a list, tuple or dict), many
                  (executemany), param_values (None when
                  TAVI_RECORD_SQL_PARAMS is False), duration_ms
exception         call: exception (class), message, where (the innermost
                  traceback entry: "path:line in function", the path as
                  in frame records), method, path
django_setup      call: settings_module, set_prefix; return: apps (the
                  installed app labels), duration_ms
django_checks     call: tags, deployment, databases; return: messages
                  (how many), ids (of the messages), duration_ms
django_test_db    call: database, vendor, keepdb, serialize; return:
                  database, name (of the test database), duration_ms
================  =====================================================

The processors run inside the profiler, on whatever objects the framework
passed: a value that cannot be read is None in the record; nothing is
raised.
"""

import os
import sys

from tavi.failures import raise_if_programs
from tavi.filters import django_values
from tavi.filters.base import Durations, Processor, stamped


def _get(obj, *names):
    """obj.name1.name2...; None if any step fails or is missing."""
    for name in names:
        try:
            obj = getattr(obj, name)
        except Exception as error:
            raise_if_programs(error)
            return None
    return obj


def _local(frame, name):
    """A local variable of the framework's frame, or None."""
    try:
        return frame.f_locals.get(name)
    except Exception as error:
        raise_if_programs(error)
        return None


def _text(value):
    """str(value), or its type's name when even that fails."""
    try:
        return str(value)
    except Exception as error:
        raise_if_programs(error)
        return f"<unprintable {type(value).__name__}>"


def _class_name(cls):
    module = _get(cls, "__module__")
    name = _get(cls, "__qualname__") or _text(cls)
    return name if module in (None, "builtins") else f"{module}.{name}"


class _TimedProcessor(Processor):
    """A processor whose records come in call/return pairs.

    Subclasses give ``on_call(frame)`` and ``on_return(frame, result)``,
    each returning the record's entries beyond "type" and "event".
    """

    call_type = None
    return_type = None  # the call's type unless given

    def __init__(self):
        self._timer = Durations()

    def process(self, frame, event, arg, call_frames):
        if event == "call":
            self._timer.start(frame)
            return stamped({"type": self.call_type, "event": event, **self.on_call(frame)}, call_frames)
        duration_ms = self._timer.stop(frame)
        return stamped({
            "type": self.return_type or self.call_type,
            "event": event,
            **self.on_return(frame, arg),
            "duration_ms": duration_ms,
        })

    def on_call(self, frame):
        return {}

    def on_return(self, frame, result):
        return {}


def _request_line(request):
    try:
        path = request.get_full_path()
    except Exception as error:
        raise_if_programs(error)
        path = _get(request, "path")
    return {"method": _get(request, "method"), "path": path}


class DjangoRequestProcessor(_TimedProcessor):
    """A request passing the host middleware (tavi.middleware)."""

    call_type = "django_request"
    return_type = "django_response"

    def on_call(self, frame):
        return _request_line(_local(frame, "request"))

    def on_return(self, frame, response):
        return response_facts(_local(frame, "request"), response)


def request_record(request):
    """The "django_request" record of a request the host middleware sees
    come in without a hook (an asynchronous one)."""
    return stamped({"type": DjangoRequestProcessor.call_type, "event": "call", **_request_line(request)})


def response_record(request, response, duration_ms):
    """The "django_response" record of such a request."""
    return stamped({
        "type": DjangoRequestProcessor.return_type,
        "event": "return",
        **response_facts(request, response),
        "duration_ms": duration_ms,
    })


def response_facts(request, response):
    return {
        **_request_line(request),
        # None when the request ended in an exception.
        "status": _get(response, "status_code"),
        "view": _get(request, "resolver_match", "view_name"),
    }


class DjangoTemplateProcessor(_TimedProcessor):
    """Template.render of Django's own template backend."""

    call_type = "template"

    def on_call(self, frame):
        context = _local(frame, "context")
        names = sorted(_text(key) for key in context) if isinstance(context, dict) else None
        return {"template": _template_name(frame), "context": names}

    def on_return(self, frame, result):
        return {"template": _template_name(frame)}


def _template_name(frame):
    return _get(_local(frame, "self"), "template", "name")


class DjangoExceptionProcessor(Processor):
    """handle_uncaught_exception: an exception that turns into a 500."""

    def process(self, frame, event, arg, call_frames):
        exc_type, exc, traceback = _exc_info(_local(frame, "exc_info"))
        return stamped({
            "type": "exception",
            "event": event,
            "exception": None if exc_type is None else _class_name(exc_type),
            "message": None if exc is None else _text(exc),
            "where": _innermost(traceback),
            **_request_line(_local(frame, "request")),
        }, call_frames)


def _exc_info(value):
    if isinstance(value, tuple) and len(value) == 3:
        return value
    return None, None, None


def _innermost(traceback):
    """"path:line in function" of the traceback's last entry, the path as in
    frame records; or None."""
    if traceback is None:
        return None
    try:
        from tavi import _tavi

        while traceback.tb_next is not None:
            traceback = traceback.tb_next
        frame = traceback.tb_frame
        return f"{_tavi.frame_location(frame)} in {frame.f_code.co_name}"
    except Exception as error:
        raise_if_programs(error)
        return None


class SqlProcessor(_TimedProcessor):
    """A statement sent by a Django cursor: CursorWrapper._execute or
    _executemany, where every statement passes once, whether the ORM
    compiled it or the project wrote it (``cursor.execute``, ``raw()``,
    ``RunSQL``), after the connection's execute wrappers.

    The statement and its parameters are read on return, from the frame's
    own locals. The parameters are recorded as they are (the serializer
    bounds them and runs none of their code) unless the setting
    ``TAVI_RECORD_SQL_PARAMS`` is False; their number is always recorded.
    """

    call_type = "sql"

    def on_call(self, frame):
        connection = _get(_local(frame, "self"), "db")
        compiler = _issuing_compiler(frame)
        return {
            "compiler": None if compiler is None else _get(type(compiler), "__name__"),
            "model": None if compiler is None else _get(compiler, "query", "model", "_meta", "label"),
            "database": _get(connection, "alias"),
            "vendor": _get(connection, "vendor"),
        }

    def on_return(self, frame, result):
        sql = _local(frame, "sql")
        many = _get(frame, "f_code", "co_name") == "_executemany"
        params = _local(frame, "param_list" if many else "params")
        return {
            "sql": None if sql is None else _text(sql),
            "params": _count(params),
            "many": many,
            "param_values": params if _setting("TAVI_RECORD_SQL_PARAMS", True) else None,
        }


# How far up from the cursor a compiler's execute_sql may be: the debug
# cursor's execute, the plain cursor's execute, then the compiler.
_COMPILER_DEPTH = 6


def _issuing_compiler(frame):
    """The ORM compiler whose execute_sql runs this statement, or None."""
    try:
        frame = frame.f_back
        for _ in range(_COMPILER_DEPTH):
            if frame is None:
                return None
            code = frame.f_code
            if code.co_name == "execute_sql" and code.co_filename.endswith(_COMPILER_FILE):
                return frame.f_locals.get("self")
            frame = frame.f_back
    except Exception as error:
        raise_if_programs(error)
    return None


_COMPILER_FILE = os.path.join("django", "db", "models", "sql", "compiler.py")


def _count(params):
    """len(params) for Django's own containers; None for anything else.

    An iterator of parameter sets is never consumed, and no len() of the
    program's classes runs.
    """
    if type(params) in (list, tuple, dict):
        return len(params)
    return None


def _setting(name, default):
    """A Django setting, read without configuring Django."""
    settings_module = sys.modules.get("django.conf")
    try:
        settings = settings_module.settings
        if not settings.configured:
            return default
        return getattr(settings, name, default)
    except Exception as error:
        raise_if_programs(error)
        return default


class DjangoSetupProcessor(_TimedProcessor):
    """django.setup()."""

    call_type = "django_setup"

    def on_call(self, frame):
        return {
            "settings_module": os.environ.get("DJANGO_SETTINGS_MODULE"),
            "set_prefix": _local(frame, "set_prefix"),
        }

    def on_return(self, frame, result):
        django_values.declare()  # Django's values are recorded in their own forms from now on
        try:
            labels = [config.label for config in _local(frame, "apps").get_app_configs()]
        except Exception as error:  # setup failed before the apps were ready
            raise_if_programs(error)
            labels = None
        return {"apps": labels}


class DjangoChecksProcessor(_TimedProcessor):
    """CheckRegistry.run_checks: the system checks."""

    call_type = "django_checks"

    def on_call(self, frame):
        return {
            "tags": _list_or_none(_local(frame, "tags")),
            "deployment": _local(frame, "include_deployment_checks"),
            "databases": _list_or_none(_local(frame, "databases")),
        }

    def on_return(self, frame, messages):
        if not isinstance(messages, list):  # the checks raised
            return {"messages": None, "ids": None}
        return {"messages": len(messages), "ids": [_get(message, "id") for message in messages]}


def _list_or_none(value):
    if value is None:
        return None
    try:
        return [_text(item) for item in value]
    except Exception as error:
        raise_if_programs(error)
        return _text(value)


class DjangoTestDbProcessor(_TimedProcessor):
    """BaseDatabaseCreation.create_test_db."""

    call_type = "django_test_db"

    def on_call(self, frame):
        connection = _get(_local(frame, "self"), "connection")
        return {
            "database": _get(connection, "alias"),
            "vendor": _get(connection, "vendor"),
            "keepdb": _local(frame, "keepdb"),
            "serialize": _local(frame, "serialize"),
        }

    def on_return(self, frame, name):
        return {
            "database": _get(_local(frame, "self"), "connection", "alias"),
            "name": None if name is None else _text(name),
        }
