"""The list and show commands: stored traces as text.

`show` streams: each thread's records go through tavi.walk one at a time and
every line is written as soon as it is known, so what it holds is the chain
of calls open at the current record, never the trace.  A call whose return
follows at once is one line; a call with nested calls or events gets its
call line, the lines nested under it, and a closing line with what it
returned and how long it took.
"""

import os
import shutil
import sys
import textwrap
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import datetime

from tavi.db import size_text, size_warnings
from tavi.reader import MAIN, DocumentError, ThreadInfo, TraceDatabase, command_line, thread_name
from tavi.walk import location, raised_text, walk

INDENT = "  "
# Continuation lines of a long line sit this much further in than its start.
HANGING = "    "


# --- list ------------------------------------------------------------------

def list_command(options):
    with closed_pipe_ends_quietly(), TraceDatabase(options.db) as database:
        offset = (options.page - 1) * options.limit
        page, total = database.summaries(offset, options.limit, text=options.filter, source=options.source)
        if not total:
            print(f"no traces in {options.db}" if not (options.filter or options.source) else "no traces match")
            return 0
        for summary in page:
            print(_list_entry(summary))
        pages = -(-total // options.limit)
        if pages > 1 or not page:
            print(f"page {options.page} of {pages} ({total} traces; --page N for another)")
    for line in size_warnings(options.db) or ():
        print(printable(line))
    return 0


def _list_entry(summary):
    """Two lines: the id and what the trace is; then when, where from and how big."""
    facts = [_local_time(summary.stored_at), summary.source or "unknown source",
             _count(summary.threads, "thread"), _count(summary.records, "record")]
    if summary.sql_count:
        facts.append(f"{_count(summary.sql_count, 'SQL statement')} in {summary.sql_ms:.3f} ms")
    facts.append(size_text(summary.size))  # as stored
    # A row written by hand may have no id: there is no naming it to show.
    trace_id = "(no trace id)" if summary.trace_id is None else summary.trace_id
    lines = [f"{trace_id}  {summary.description()}", f"{INDENT * 2}{' · '.join(facts)}"]
    if summary.unreadable:
        lines.append(f"{INDENT * 2}unreadable: {summary.unreadable}")
    return "\n".join(map(printable, lines))


def _count(number, noun):
    return f"{number} {noun}" + ("" if number == 1 else "s")


def _local_time(stored_at):
    """SQLite's UTC time stamp, in the reader's time zone."""
    try:
        return datetime.fromisoformat(stored_at).astimezone().strftime("%Y-%m-%d %H:%M:%S")
    except (TypeError, ValueError):
        return str(stored_at)


# --- show ------------------------------------------------------------------

def show_command(options):
    with closed_pipe_ends_quietly(), TraceDatabase(options.db) as database:
        trace_id = options.trace_id or database.latest_trace_id()
        if trace_id is None:
            print(f"no traces in {options.db}", file=sys.stderr)
            return 1
        trace = database.trace(trace_id)
        try:
            _show(trace, options)
        except (DocumentError, UnknownThread) as error:
            sys.stdout.flush()  # what was read before comes first
            print(printable(f"tavi show: {error}"), file=sys.stderr)
            return 1
    return 0


def _show(trace, options):
    keys = _thread_keys(trace) if options.thread is None else [_chosen_thread(trace, options.thread)]
    output = Output(sys.stdout, shutil.get_terminal_size().columns)
    for line in _header(trace):
        output.write(0, line)
    if options.summary:
        _print_summary(output, Summary.of(trace, keys), options.grep)
        return
    written = False
    for key in keys:
        tree = Tree(output, options.max_depth, options.grep)
        tree.show(walk(trace.records(key)), lambda key=key: _thread_info(trace, key).title)
        written = written or tree.written
    if not written:
        output.write(0, "(no records)" if options.grep is None else f"(no call or event holds {options.grep!r})")


@contextmanager
def closed_pipe_ends_quietly():
    """`show | head`, `export | head`: once the reader has gone, stop
    without a traceback or a word."""
    try:
        yield
    except BrokenPipeError:
        # The interpreter flushes stdout again at exit; let that go nowhere.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def _header(trace):
    """The trace id, then each run of documents that share the same origin,
    the first with the trace's command line.  That is the first document's:
    each document has sys.argv as it was when it was saved, which a program
    may change as it runs, and a run has one command line."""
    yield f"trace {trace.trace_id}: {len(trace.documents)} document(s)"
    runs = []  # [first, last, origin]
    for number, document in enumerate(trace.documents, 1):
        current = _origin(document)
        if runs and runs[-1][2] == current:
            runs[-1][1] = number
        else:
            runs.append([number, number, current])
    try:
        argv = trace.documents[0].header().get("command_line_args")
    except DocumentError:
        argv = None
    for first, last, origin in runs:
        numbers = f"document {first}" if first == last else f"documents {first}-{last}"
        command = f", command: {command_line(argv)}" if first == 1 and isinstance(argv, list) else ""
        yield f"{numbers}: {origin}{command}"


def _origin(document):
    try:
        header = document.header()
    except DocumentError as error:
        return f"unreadable: {error}"
    meta = header.get("meta") if isinstance(header.get("meta"), dict) else {}
    return (f"tavi {meta.get('version')}, source {meta.get('source')!r}, "
            f"commit {header.get('current_commit_sha') or 'unknown'}")


# --- threads -----------------------------------------------------------------

def _thread_keys(trace):
    """The main thread, then the others, looked for once the main thread's
    records have been shown."""
    yield MAIN
    yield from trace.thread_keys()[1:]


class UnknownThread(Exception):
    pass


def _chosen_thread(trace, wanted):
    """The key of the thread named `wanted`, or whose native id it is."""
    threads = trace.threads()
    for info in threads:
        if wanted in (thread_name(info.key, info.name), str(info.native_id)):
            return info.key
    raise UnknownThread(f"no thread {wanted!r} in trace {trace.trace_id}; its threads: "
                        f"{', '.join(info.title for info in threads) or 'none'}")


def _thread_info(trace, key):
    """A thread's name and native id, read from its first frame record."""
    info = ThreadInfo(key, None, _main_thread_id(trace) if key == MAIN else key, 0)
    for _, record in trace.records(key):
        if isinstance(record, dict) and record.get("type") == "frame":
            info.name = record.get("thread")
            info.native_id = info.native_id or record.get("thread_native_id")
            break
    return info


def _main_thread_id(trace):
    try:
        return int(trace.documents[0].header().get("main_thread_id"))
    except (DocumentError, TypeError, ValueError):
        return None


# --- writing lines -------------------------------------------------------------

class Output:
    """Lines indented by depth, wrapped to the terminal's width, never cut."""

    def __init__(self, stream, width):
        self.stream = stream
        self.width = width

    def write(self, depth, text):
        indent = self.indent(depth)
        if not text.isprintable():
            # A line break in a trace's text (a statement's) starts a line.
            text = "\n".join(map(printable, text.split("\n")))
        if len(indent) + len(text) <= self.width and "\n" not in text:
            self.stream.write(f"{indent}{text}\n")
            return
        hanging = " " * len(indent) + HANGING
        # Too deep for the terminal: wrap anyway, a few words to a line.
        width = max(self.width, len(hanging) + 20)
        lines = []
        for number, paragraph in enumerate(text.split("\n")):
            lines += self._fill(paragraph, hanging if number else indent, hanging, width)
        self.stream.write("\n".join(lines) + "\n")

    def indent(self, depth):
        """Two spaces a level, up to a third of the width; deeper lines say their depth."""
        deepest = max(4, self.width // 6)
        if depth <= deepest:
            return INDENT * depth
        return INDENT * deepest + f"[{depth}] "

    @staticmethod
    def _fill(text, indent, hanging, width):
        """Lines of `text`, broken between its parts (which "  " separates)
        rather than inside one, and inside one only when it is too long."""
        lines, line, empty = [], indent, True
        for part in text.split("  "):
            if not empty and len(line) + 2 + len(part) > width:
                lines.append(line)
                line, empty = hanging, True
            line += part if empty else "  " + part
            empty = False
        lines.append(line)
        filled = []
        for line, start in zip(lines, [indent] + [hanging] * (len(lines) - 1)):
            if len(line) <= width:
                filled.append(line)
            else:
                filled += textwrap.wrap(line[len(start):], width, initial_indent=start,
                                        subsequent_indent=hanging, break_on_hyphens=False)
        return filled


# --- the tree of one thread --------------------------------------------------

@dataclass(slots=True)
class _Open:
    """A call or framework event whose end has not come yet."""

    node: object
    caller: object  # the id of the frame it was called from
    frame_id: object  # the id of the innermost frame around what runs inside it
    nested: bool = False  # something was shown under it
    printed: bool = False  # its call line was written
    matched: bool = False  # its call line holds the --grep text
    calls_left_out: int = 0  # nested deeper than --max-depth
    events_left_out: int = 0


class Tree:
    """Writes the steps of tavi.walk.walk as indented lines, as they come."""

    def __init__(self, output, max_depth=None, grep=None):
        self.output = output
        self.max_depth = max_depth
        self.grep = grep
        self.open = []
        self.title = None
        self.written = False

    def show(self, steps, title):
        """`title()` gives the thread's name, written before its first line."""
        self.title = title
        for step, node in steps:
            if self.max_depth is not None and node.depth >= self.max_depth:
                self._leave_out(step)
            elif step == "enter":
                self._enter(node)
            elif step == "leave":
                self._leave(node)
            else:
                self._event(node)

    def _leave_out(self, step):
        if step == "enter":
            self.open[-1].calls_left_out += 1
        elif step == "event":
            self.open[-1].events_left_out += 1

    def _enter(self, node):
        self._nest()
        caller = self.open[-1].frame_id if self.open else None
        frame_id = node.record.get("frame_id") if node.kind == "frame" else caller
        self.open.append(_Open(node, caller, frame_id))

    def _leave(self, node):
        entry = self.open[-1]
        if entry.nested:
            # Still open while its closing line is written, so that a call
            # line --grep held back comes first.
            text = _closing_text(node) + _left_out(entry)
            if entry.matched or self._matches(text):
                self._write(text, node.depth)
            self.open.pop()
        else:
            self.open.pop()
            text = _leaf_text(node, entry.caller) + _left_out(entry)
            if self._matches(text):
                self._write(text, node.depth)

    def _event(self, node):
        self._nest()
        text = _event_text(node, self.open[-1].frame_id if self.open else None)
        if self._matches(text):
            self._write(text, node.depth)

    def _nest(self):
        """Something comes under the innermost open call: it is no leaf."""
        if not self.open or self.open[-1].nested:
            return
        entry = self.open[-1]
        entry.nested = True
        text = _call_text(entry.node, entry.caller)
        if self._matches(text):
            entry.matched = entry.printed = True
            self._write(text, entry.node.depth)

    def _write(self, text, depth):
        """Writes a line, after the call lines of the calls around it that
        --grep has held back so far."""
        if not self.written:
            self.output.write(0, f"thread {self.title()}:")
            self.written = True
        for entry in self.open:
            if not entry.printed:
                entry.printed = True
                self.output.write(entry.node.depth + 1, _call_text(entry.node, entry.caller))
        self.output.write(depth + 1, text)

    def _matches(self, text):
        return self.grep is None or self.grep in text


def _left_out(entry):
    counts = [_count(number, noun) for number, noun in
              ((entry.calls_left_out, "call"), (entry.events_left_out, "event")) if number]
    return f"  [{' and '.join(counts)} left out]" if counts else ""


# --- the text of a line --------------------------------------------------------

def _call_text(node, caller):
    """The line that opens a call with lines under it."""
    if node.kind == "frame":
        return _frame_head(node, caller)
    return _hook_text(node.kind, node.record, _called_from(node.record.get("call_site"), caller))


def _leaf_text(node, caller):
    """A call and its end on one line."""
    if node.kind == "frame":
        return _join(_frame_head(node, caller), _outcome(node), _duration(node))
    fields = {**node.record, **(node.end or {})}
    return _join(_hook_text(node.kind, fields, _called_from(node.record.get("call_site"), caller)),
                 _duration(node), None if node.closed else "(no end recorded)")


def _closing_text(node):
    """The line after what ran inside a call: how it ended."""
    if node.kind == "frame":
        return _join(f"└ {node.name}", _outcome(node), _duration(node))
    if not node.closed:
        return _join("└ " + _hook_text(node.kind, node.record), "(no end recorded)")
    return _join("└ " + _hook_text(node.kind, {**node.record, **node.end}), _duration(node))


def _event_text(node, caller):
    return _hook_text(node.kind, node.record, _called_from(node.record.get("call_site"), caller))


def _frame_head(node, caller):
    """Name, place and caller's line, then the arguments."""
    record = node.record
    return _join(node.name, location(record.get("path")), _called_from(record.get("user_code_call_site"), caller),
                 None if node.call_recorded else "(called before recording began)", _arguments(node))


def _arguments(node):
    """"(name=value, ...)": a call's locals, which are its arguments."""
    values = node.record.get("locals")
    # A module's "arguments" are the names every module starts with.
    if not (node.call_recorded and values and isinstance(values, dict)) or node.record.get("co_name") == "<module>":
        return None
    return f"({', '.join(f'{name}={readable(value)}' for name, value in values.items())})"


def _called_from(site, caller):
    """The caller's line, when the caller is the call around this one (it is
    null at an instruction the interpreter made itself)."""
    if isinstance(site, dict) and caller is not None and site.get("call_frame_id") == caller:
        line = site.get("line_number")
        if line is not None:
            return f"called from line {line}"
    return None


def _outcome(node):
    """"→ value", "→ raised Type: message (line N)", or that it never returned."""
    if not node.closed:
        return "(no return recorded)"
    raised = node.raised
    if raised is None:
        return f"→ {readable(node.end.get('arg'))}"
    return f"→ raised {raised_text(raised)}"


def _duration(node):
    """How long a call took, in milliseconds, when known."""
    if node.kind != "frame" and node.end is not None:
        recorded = node.end.get("duration_ms")
        if type(recorded) in (int, float):
            return f"{recorded:.3f} ms"
    if not node.call_recorded or node.start is None or node.stop is None:
        return None
    return f"{(node.stop - node.start) * 1000:.3f} ms"


def _join(*parts):
    return "  ".join(part for part in parts if part)


# --- framework events ----------------------------------------------------------

# Entries every framework record has, shown otherwise or not at all.
_UNSHOWN = frozenset(("type", "event", "timestamp", "call_site", "duration_ms"))


def _hook_text(kind, record, called_from=None):
    """"[label] what happened  details", with every entry of the record shown."""
    fields = {key: value for key, value in record.items() if key not in _UNSHOWN}
    describe = _DESCRIBE.get(kind)
    parts = describe(fields) if describe is not None else []
    parts += [f"{key}={_field(value)}" for key, value in fields.items() if value is not None]
    label, text = f"[{_label(kind)}]", _join(*parts, called_from)
    return f"{label} {text}" if text else label


def _label(kind):
    return _LABELS.get(kind, str(kind))


def _field(value):
    """Framework records hold texts made for reading (reprs, names, SQL): as they are."""
    return value if isinstance(value, str) else readable(value)


def _taken(fields, key, template="{}"):
    value = fields.pop(key, None)
    return None if value is None else template.format(_field(value))


def _words(*parts):
    return " ".join(part for part in parts if part)


def _request(fields):
    return [_words(_taken(fields, "method"), _taken(fields, "path"), _taken(fields, "status", "→ {}")),
            _taken(fields, "view", "view {}")]


def _sql(fields):
    values = fields.pop("param_values", None)
    count = fields.pop("params", None)
    parameters = (f"parameters {readable(values)}" if values is not None
                  else _count(count, "parameter") if count else None)
    many = "once for each set of parameters" if fields.pop("many", None) else None
    source = _words(_taken(fields, "compiler"), _taken(fields, "model"), _taken(fields, "database", "on {}"),
                    _taken(fields, "vendor", "({})"))
    return [_taken(fields, "sql"), parameters, many, source]


def _template(fields):
    context = fields.pop("context", None)
    names = ", ".join(map(str, context)) if isinstance(context, list) else _field(context)
    return [_taken(fields, "template"), f"context: {names}" if context else None]


def _http(fields):
    return [_words(_taken(fields, "method"), _taken(fields, "url"), _taken(fields, "status", "→ {}")),
            _taken(fields, "library", "by {}")]


def _log(fields):
    source = _words(_taken(fields, "level"), _taken(fields, "logger"))
    return [_words(f"{source}:" if source else None, _taken(fields, "message"))]


def _exception(fields):
    name, message = _taken(fields, "exception"), _taken(fields, "message")
    return [f"{name}: {message}" if message else name, _taken(fields, "where", "at {}"),
            _words(_taken(fields, "method", "during {}"), _taken(fields, "path"))]


def _raised(fields):
    text = raised_text(fields)
    for key in ("exception", "message", "line_number", "frame_id"):
        fields.pop(key, None)
    return [text]


def _test(fields):
    return [_words(_taken(fields, "test"), _taken(fields, "framework", "({})")), _test_location(fields)]


def _test_location(fields):
    """pytest's location of a test, [file, line counted from 0, name], as
    pytest itself prints it: "at tests/test_shop.py:12"."""
    where = fields.pop("location", None)
    if isinstance(where, list) and len(where) >= 2 and isinstance(where[0], str) and type(where[1]) is int:
        return f"at {where[0]}:{where[1] + 1}"
    return None if where is None else f"at {_field(where)}"


def _task(fields):
    return [_taken(fields, "task"), _taken(fields, "id", "id {}")]


def _worker_task(fields):
    """A task as the worker ran it: "tasks.add (celery)  id ...  → FAILURE
    raised ValueError: ..."."""
    name = _words(_taken(fields, "task"), _taken(fields, "framework", "({})"))
    raised = None
    if fields.get("exception") is not None:
        raised = "raised " + raised_text(fields)
        fields.pop("exception"), fields.pop("message", None)
    return [name, _taken(fields, "id", "id {}"), _words(_taken(fields, "state", "→ {}"), raised)]


_LABELS = {"django_request": "request", "django_response": "request", "http_request": "http",
           "http_response": "http", "start_test": "test", "end_test": "test", "worker_task": "task"}
_DESCRIBE = {"django_request": _request, "django_response": _request, "sql": _sql, "template": _template,
             "http_request": _http, "http_response": _http, "log": _log, "exception": _exception,
             "raised": _raised, "start_test": _test, "end_test": _test, "celery_task": _task,
             "huey_task": _task, "worker_task": _worker_task}


# --- --summary ---------------------------------------------------------------

@dataclass(slots=True)
class FunctionTimes:
    calls: int = 0
    total: float = 0.0  # seconds, counting a recursive function's outermost calls only
    own: float = 0.0  # seconds, less the time of the calls recorded inside


@dataclass(slots=True)
class _Running:
    key: object  # (qualname, file) of a frame; None for a framework event
    inside: float = 0.0  # seconds spent in recorded calls under it


class Summary:
    """Per function, and per kind of framework event, over one pass of the
    records: memory grows with the number of functions, not of records."""

    def __init__(self):
        self.functions = {}
        self.sql_count = 0
        self.sql_ms = 0.0
        self.logs = 0
        self.exceptions = 0
        self.http_calls = 0
        self._active = {}  # function -> its calls running now

    @classmethod
    def of(cls, trace, keys):
        summary = cls()
        for key in keys:
            summary.add(walk(trace.records(key)))
        return summary

    def add(self, steps):
        running = []
        for step, node in steps:
            if step == "enter":
                key = (node.name, _function_file(node.record)) if node.kind == "frame" else None
                running.append(_Running(key))
                if key is not None:
                    self._active[key] = self._active.get(key, 0) + 1
                self._count_event(node)
            elif step == "leave":
                self._leave(running.pop(), node, running[-1] if running else None)
            else:
                self._count_event(node)
                self._count_end(node)

    def _leave(self, entry, node, around):
        if entry.key is None:
            self._count_end(node)
            if around is not None:
                around.inside += entry.inside
            return
        times = self.functions.get(entry.key)
        if times is None:
            times = self.functions[entry.key] = FunctionTimes()
        times.calls += 1
        self._active[entry.key] -= 1
        if node.raised is not None:
            self.exceptions += 1
        if not (node.call_recorded and node.closed) or node.start is None or node.stop is None:
            return
        took = node.stop - node.start
        times.own += took - entry.inside
        if not self._active[entry.key]:
            times.total += took
        if around is not None:
            around.inside += took

    def _count_event(self, node):
        """Counts a framework event by its first record, as list does."""
        kind, record = node.kind, node.record
        if kind == "sql" and record.get("event") == "call":
            self.sql_count += 1
        elif kind == "log":
            self.logs += 1
        elif kind in ("exception", "raised"):
            self.exceptions += 1
        elif kind == "http_request" and node.wrapped_by is None:
            self.http_calls += 1

    def _count_end(self, node):
        record = node.end if node.end is not None else node.record
        if node.kind == "sql" and type(record.get("duration_ms")) in (int, float):
            self.sql_ms += record["duration_ms"]


def _function_file(record):
    """The file of a frame record's path: a call's line is not always the
    function's first (a generator resumes where it stopped)."""
    path = str(record.get("path"))
    file, colon, line = path.rpartition(":")
    return file if colon and line.isdigit() else path


def _print_summary(output, summary, grep):
    rows = sorted(summary.functions.items(), key=lambda item: item[1].own, reverse=True)
    output.write(0, f"{'calls':>9}  {'total ms':>12}  {'own ms':>12}  function")
    for (name, path), times in rows:
        function = f"{name}  {path}"
        if grep is None or grep in function:
            output.write(0, f"{times.calls:>9}  {times.total * 1000:>12.3f}  {times.own * 1000:>12.3f}  {function}")
    output.write(0, " · ".join([f"{_count(summary.sql_count, 'SQL statement')} in {summary.sql_ms:.3f} ms",
                                _count(summary.logs, "log line"), _count(summary.exceptions, "exception"),
                                _count(summary.http_calls, "HTTP call")]))


# --- values --------------------------------------------------------------------

def printable(text):
    """text with the characters that a terminal would act on or not show
    (ESC, BEL, other controls, lone surrogates) escaped as repr escapes
    them: a trace's texts are the traced program's, and could clear the
    screen, retitle the window or write the clipboard."""
    if text.isprintable():
        return text
    return "".join(character if character.isprintable() else repr(character)[1:-1] for character in text)


def readable(value):
    """The repr of a recorded value, but objects (maps whose first key is
    "__class__") as ``Order(id=3, total=12.5)``."""
    try:
        return _readable(value)
    except RecursionError:
        return "(a value nested too deeply to print)"


def _readable(value):
    kind = type(value)
    if kind is list:
        return f"[{', '.join(map(_readable, value))}]"
    if kind is not dict:
        return repr(value)
    if next(iter(value), None) == "__class__":
        name = str(value["__class__"]).rpartition(".")[2]
        fields = (f"{key}={_readable(item)}" for key, item in value.items() if key != "__class__")
        return f"{name}({', '.join(fields)})"
    return f"{{{', '.join(f'{key!r}: {_readable(item)}' for key, item in value.items())}}}"
