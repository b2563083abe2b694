"""Processors for Django: requests through the host middleware, templates,
SQL, uncaught exceptions, setup, system checks and test databases.

Each returns one small record per event; every record has "type" and
"event" ("call" or "return"), and a return record has "duration_ms", the
time since the matching call:

================  =====================================================
"type"            other entries
================  =====================================================
django_request    call: method, path (with the query string)
django_response   return: method, path, status, view (the URL pattern's
                  view name), duration_ms
template          template (its name; None for a template made from a
                  string), context (the names passed in); return:
                  template, duration_ms
sql               call: compiler (class name), model ("app.Model"),
                  database (alias), vendor; return: sql (the last
                  statement run), params (how many), duration_ms
exception         call: exception (class), message, where (the innermost
                  traceback entry), method, path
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

from tavi.failures import raise_if_programs
from tavi.filters import django_values
from tavi.filters.base import Durations, Processor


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
            return {"type": self.call_type, "event": event, **self.on_call(frame)}
        duration_ms = self._timer.stop(frame)
        return {
            "type": self.return_type or self.call_type,
            "event": event,
            **self.on_return(frame, arg),
            "duration_ms": duration_ms,
        }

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
        request = _local(frame, "request")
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
        return {
            "type": "exception",
            "event": event,
            "exception": None if exc_type is None else _class_name(exc_type),
            "message": None if exc is None else _text(exc),
            "where": _innermost(traceback),
            **_request_line(_local(frame, "request")),
        }


def _exc_info(value):
    if isinstance(value, tuple) and len(value) == 3:
        return value
    return None, None, None


def _innermost(traceback):
    """"file:line in function" of the traceback's last entry, or None."""
    if traceback is None:
        return None
    try:
        while traceback.tb_next is not None:
            traceback = traceback.tb_next
        code = traceback.tb_frame.f_code
        return f"{code.co_filename}:{traceback.tb_lineno} in {code.co_name}"
    except Exception as error:
        raise_if_programs(error)
        return None


class SqlProcessor(_TimedProcessor):
    """execute_sql of Django's SQL compilers.

    The statement is read on return, from the frame's own ``sql`` and
    ``params``: compiling it beforehand would run the compiler twice.
    """

    # Django's SQLUpdateCompiler, filled in by the native hook on first use;
    # shared by every instance.
    klass = None

    call_type = "sql"

    def on_call(self, frame):
        compiler = _local(frame, "self")
        return {
            "compiler": _get(type(compiler), "__name__"),
            "model": _get(compiler, "query", "model", "_meta", "label"),
            "database": _get(compiler, "using"),
            "vendor": _get(compiler, "connection", "vendor"),
        }

    def on_return(self, frame, result):
        sql = _local(frame, "sql")
        params = _local(frame, "params")
        try:
            count = None if params is None else len(params)
        except Exception as error:
            raise_if_programs(error)
            count = None
        return {"sql": None if sql is None else _text(sql), "params": count}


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
