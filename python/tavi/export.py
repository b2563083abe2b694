"""The export command: a stored trace for other viewers.

    tavi export --format chrome -o trace.json        # Perfetto, chrome://tracing
    tavi export --format speedscope -o trace.json    # speedscope

Chrome's trace-event JSON gets one track per thread: each call a complete
event ("X") with its path, call site line, arguments, local variables,
return value or exception as args; each framework event that brackets
others (a request, a statement, a template, an outbound call, a task, a
test) a complete event too, and each single one (a log line, an exception)
an instant event.  speedscope's evented format gets one profile per thread,
with the calls and the bracketing framework events as frames; single
events, which take no time, are left out.

Times are whole microseconds since the epoch, the unit both formats count
in, so that ts + dur is exact in every viewer.  Each thread's times are
taken in storing order and never go back: where two clocks disagree by
rounding, a time is moved up to the one before it, so that a call always
lies within its caller and after its previous sibling.  Framework records
stored by older versions of tavi have no timestamp: their events start at
the time of the record before them and end at the time of the record after
them.  A call still running when the trace was saved, or left without its
return, ends at the next recorded time (at the end of the thread, its last
one) and is marked unfinished; a return whose call was not recorded (the
function was running when recording began) starts at the thread's first
time if no recorded call encloses it, and otherwise takes no time.

Both exports are streamed: each thread is walked once, and an event is
written as soon as it is known.  Memory is bounded by the nesting depth,
and for speedscope by the number of distinct frames too: its frames table
comes first in the file, so the events wait in a temporary file meanwhile.
"""

import errno
import json
import math
import os
import sys
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass

from tavi.reader import DocumentError, TraceDatabase, TraceSummary, thread_name
from tavi.show import closed_pipe_ends_quietly, printable
from tavi.version import __version__
from tavi.walk import location, seconds, walk

__all__ = ["export_command", "write_chrome", "write_speedscope"]

SPEEDSCOPE_SCHEMA = "https://www.speedscope.app/file-format-schema.json"
PROCESS_ID = 1  # a trace is one process


def export_command(options):
    """Writes the trace chosen by the command line's options; the exit status."""
    with closed_pipe_ends_quietly(), TraceDatabase(options.db) as database:
        trace_id = options.trace_id or database.latest_trace_id()
        if trace_id is None:
            print(f"tavi export: no traces in {options.db}", file=sys.stderr)
            return 1
        trace = database.trace(trace_id)
        write = write_chrome if options.format == "chrome" else write_speedscope
        try:
            with _output(options.output) as out:
                write(trace, out)
        except DocumentError as error:
            print(printable(f"tavi export: trace {trace_id}: {error}"), file=sys.stderr)
            return 1
        except BrokenPipeError:
            raise  # `export | head`: the reader has gone, which is no error
        except OSError as error:
            print(f"tavi export: cannot write {options.output or 'to standard output'}: "
                  f"{error.strerror or error}", file=sys.stderr)
            return 1
    return 0


@contextmanager
def _output(path):
    """Standard output, or a file that appears only once it is whole."""
    if path is None:
        yield sys.stdout
        sys.stdout.flush()
        return
    folder, name = os.path.split(os.path.abspath(path))
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, "it is a directory", path)
    with tempfile.NamedTemporaryFile("w", encoding="ascii", dir=folder, prefix=f".{name}.",
                                     suffix=".part", delete=False) as out:
        try:
            yield out
            out.close()
            os.chmod(out.name, _new_file_mode(path))
            os.replace(out.name, path)
        except BaseException:
            os.unlink(out.name)
            raise


def _new_file_mode(path):
    """The mode open() would give the file: the old file's, or the default
    less the umask (a temporary file is made private)."""
    try:
        return os.stat(path).st_mode & 0o777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


# --- time ------------------------------------------------------------------

@dataclass(slots=True)
class Span:
    """A node of the walk with its times, in whole microseconds."""

    node: object
    start: int | None = None
    end: int | None = None
    # A return whose call was not recorded, taken to run from the thread's
    # first time: its start is earlier than the events before it.
    from_first: bool = False


def timeline(records, fallback):
    """Yields ("open", span), ("close", span) and ("instant", span) for the
    (position, record) pairs of one thread, in the order of their times;
    the returned Clock gives the thread's first and last time.  `fallback`
    (seconds) is the time of a thread that has none."""
    clock = _Clock()
    for step, node in walk(records):
        if step == "enter":
            span = Span(node)
            start = node.start
            if node.call_recorded or start is None:
                yield from clock.stamp("open", span, start, after=False)
            else:
                yield from clock.advance(start)
                span.from_first = node.depth == 0
                span.start = clock.first if span.from_first else clock.now
                yield "open", span
            clock.spans.append(span)
        elif step == "leave":
            span = clock.spans.pop()
            yield from clock.stamp("close", span, node.stop if node.closed else None, after=True)
        else:
            yield from clock.stamp("instant", Span(node), node.start, after=False)
    yield from clock.finish(fallback)
    return clock


def microseconds(timestamp):
    return round(timestamp * 1_000_000)


class _Clock:
    """A thread's time, which never goes back, and the steps waiting for
    the next recorded time."""

    def __init__(self):
        self.first = self.now = None
        self.waiting = []
        self.spans = []  # the open spans, innermost last

    def stamp(self, step, span, timestamp, after):
        """Gives the step its time and yields it, or keeps it until the next
        recorded time is known: for a record without a timestamp whose time
        comes after it, or when steps before it wait."""
        if timestamp is not None:
            yield from self.advance(timestamp)
        elif after or self.now is None or self.waiting:
            self.waiting.append((step, span))
            return
        _set_time(step, span, self.now)
        yield step, span

    def advance(self, timestamp):
        """Moves to the timestamp (or stays, if it is earlier) and yields the
        steps that waited for it."""
        time = microseconds(timestamp)
        if self.now is None:
            self.first = self.now = time
        else:
            self.now = max(self.now, time)
        yield from self._release()

    def finish(self, fallback):
        if self.now is None:
            self.first = self.now = microseconds(fallback)
        yield from self._release()

    def _release(self):
        waiting, self.waiting = self.waiting, []
        for step, span in waiting:
            _set_time(step, span, self.now)
            yield step, span


def _set_time(step, span, time):
    if step == "close":
        span.end = time
    else:
        span.start = time
        if step == "instant":
            span.end = time


# --- what the events say ----------------------------------------------------

LABEL_WIDTH = 60


def label(node):
    """A short name for a call or a framework event."""
    return _cut(node.label)


def _cut(text, width=LABEL_WIDTH):
    return text if len(text) <= width else text[:width - 1] + "…"


def frame_args(span):
    """What a call's complete event carries: where it is, its arguments, and
    how it ended."""
    node = span.node
    record, end = node.record, node.end
    args = {"path": location(record.get("path")), "frame_id": record.get("frame_id")}
    site = record.get("user_code_call_site")
    if isinstance(site, dict) and site.get("line_number") is not None:
        args["call_site_line"] = site["line_number"]
    if not node.call_recorded:
        args["call_recorded"] = False
    else:
        args["arguments"] = record.get("locals")
    if not node.closed:
        args["unfinished"] = True
    elif node.raised is not None:
        raised = node.raised
        args["raised"] = {"exception": raised.get("exception"), "message": raised.get("message"),
                          "line": raised.get("line_number")}
        args["locals"] = end.get("locals")
    else:
        args["return"] = end.get("arg")
        args["locals"] = end.get("locals")
    return args


_BOOKKEEPING = ("type", "event", "timestamp")


def hook_args(span, step):
    """A framework event's fields, from its call and return records."""
    node = span.node
    args = {key: value for key, value in node.record.items() if key not in _BOOKKEEPING}
    if node.end is not None:
        args.update((key, value) for key, value in node.end.items() if key not in _BOOKKEEPING)
    elif step == "close":
        args["unfinished"] = True
    return args


class _About:
    """The trace's description, from its first document's header and the
    requests and tests met on the way."""

    def __init__(self, trace):
        self.trace = trace
        self.header = trace.documents[0].header()
        meta = self.header.get("meta")
        self.meta = meta if isinstance(meta, dict) else {}
        argv = self.header.get("command_line_args")
        self.command_line = [str(argument) for argument in argv] if isinstance(argv, list) else []
        self.request = None
        self.tests = {}

    def note(self, span):
        node = span.node
        if node.kind == "django_request" and self.request is None:
            self.request = {**node.record, **(node.end or {})}
        elif node.kind == "start_test" and isinstance(node.record.get("test"), str):
            self.tests.setdefault(node.record["test"])

    def description(self):
        documents = self.trace.documents
        last = documents[-1]
        summary = TraceSummary(self.trace.trace_id, last.stored_at, len(documents), last.format,
                               sum(document.size for document in documents),
                               command_line=self.command_line, request=self.request, tests=list(self.tests))
        return summary.description()

    def started(self):
        """The profiler's start, in seconds: the time of a thread without any."""
        timestamp = seconds(self.header.get("timestamp"))
        return 0.0 if timestamp is None else timestamp


def _thread_id(info, index):
    return info.native_id if info.native_id is not None else index


# --- JSON ---------------------------------------------------------------------

def dumps(value):
    """Compact JSON, all ASCII; values decoded from MessagePack may hold what
    JSON has no form for (nan and inf, bytes, keys that are not text), which
    become text as in tavi's JSON documents."""
    try:
        return json.dumps(value, separators=(",", ":"), allow_nan=False)
    except (ValueError, TypeError):
        return json.dumps(_plain(value), separators=(",", ":"), allow_nan=False)


def _plain(value):
    if isinstance(value, dict):
        return {key if isinstance(key, str) else _plain_key(key): _plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(item) for item in value]
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    if isinstance(value, (bytes, bytearray)):
        return repr(bytes(value))
    if value is None or isinstance(value, (str, int, float)):
        return value
    return repr(value)


def _plain_key(key):
    if key is None or isinstance(key, (bool, int)):
        return json.dumps(key)
    return str(_plain(key))


class _Items:
    """Writes the items of a JSON array, one a line."""

    def __init__(self, out):
        self.out = out
        self.first = True

    def write(self, text):
        self.out.write(text if self.first else ",\n" + text)
        self.first = False


# --- Chrome trace-event JSON ------------------------------------------------

def write_chrome(trace, out):
    """The trace as Chrome's trace-event JSON (its JSON Object Format)."""
    about = _About(trace)
    out.write('{"traceEvents":[\n')
    events = _Items(out)
    for index, info in enumerate(trace.threads()):
        tid = _thread_id(info, index)
        events.write(_metadata("thread_name", tid, name=thread_name(info.key, info.name)))
        events.write(_metadata("thread_sort_index", tid, sort_index=index))
        for step, span in timeline(trace.records(info.key), about.started()):
            if step == "open":
                continue
            about.note(span)
            events.write(_chrome_event(step, span, tid))
    events.write(_metadata("process_name", 0, name=f"tavi trace {trace.trace_id}: {about.description()}"))
    other = {"trace_id": trace.trace_id, "tavi_version": about.meta.get("version"),
             "source": about.meta.get("source"), "command_line": about.command_line,
             "commit": about.header.get("current_commit_sha"), "exporter": f"tavi {__version__}"}
    out.write(f'\n],"displayTimeUnit":"ms","otherData":{dumps(other)}}}\n')


def _metadata(kind, tid, **args):
    return dumps({"name": kind, "ph": "M", "ts": 0, "pid": PROCESS_ID, "tid": tid, "args": args})


def _chrome_event(step, span, tid):
    node = span.node
    event = {"name": label(node), "cat": node.kind, "ph": "X", "ts": span.start, "dur": span.end - span.start,
             "pid": PROCESS_ID, "tid": tid}
    if step == "instant":
        del event["dur"]
        event["ph"], event["s"] = "i", "t"
    event["args"] = frame_args(span) if node.kind == "frame" else hook_args(span, step)
    return dumps(event)


# --- speedscope -------------------------------------------------------------

def write_speedscope(trace, out):
    """The trace in speedscope's file format: one evented profile per thread."""
    about = _About(trace)
    frames = _Frames()
    with tempfile.TemporaryFile("w+", encoding="ascii") as events:
        profiles = [_speedscope_profile(trace, info, about, frames, events) for info in trace.threads()]
        out.write(f'{{"$schema":{dumps(SPEEDSCOPE_SCHEMA)},\n"shared":{{"frames":[\n')
        out.write(",\n".join(frames.table))
        out.write('\n]},\n"profiles":[\n')
        for number, profile in enumerate(profiles):
            if number:
                out.write(",\n")
            profile.write(out, events)
        out.write(f'\n],\n"name":{dumps(about.description())},"activeProfileIndex":0,'
                  f'"exporter":{dumps(f"tavi {__version__}")}}}\n')


class _Frames:
    """speedscope's frames table: one entry per distinct name, file and line."""

    def __init__(self):
        self.index = {}
        self.table = []  # each frame as JSON

    def of(self, node):
        if node.kind == "frame":
            path = location(node.record.get("path") or "")
            file, colon, line = path.rpartition(":")
            if not colon or not line.isdigit():
                file, line = path, None
            # A return's line is not the def's: the same function, seen
            # only returning, is told by name and file.
            key = (label(node), file or None, int(line) if line and node.call_recorded else None)
        else:
            key = (label(node), node.kind, None)
        index = self.index.get(key)
        if index is None:
            index = self.index[key] = len(self.table)
            name, file, line = key
            entry = {"name": name, "file": file, "line": line}
            self.table.append(dumps({field: value for field, value in entry.items() if value is not None}))
        return index


@dataclass
class _Profile:
    name: str
    start: int
    end: int
    from_first: list  # frames opened at the start, outermost first
    offset: int  # where its events start in the temporary file
    size: int

    def write(self, out, events):
        head = {"type": "evented", "name": self.name, "unit": "microseconds",
                "startValue": self.start, "endValue": self.end}
        out.write(dumps(head)[:-1] + ',"events":[')
        out.write(",".join(_speedscope_event("O", frame, self.start) for frame in self.from_first))
        if self.size:
            if self.from_first:
                out.write(",\n")
            events.seek(self.offset)
            _copy(events, out, self.size)
        out.write("]}")


def _copy(source, target, size):
    while size:
        chunk = source.read(min(size, 1 << 20))
        if not chunk:
            raise OSError(0, "the temporary file of events ended early")
        target.write(chunk)
        size -= len(chunk)


def _speedscope_profile(trace, info, about, frames, events):
    """Writes one thread's events to `events`; its _Profile."""
    events.seek(0, os.SEEK_END)
    offset = events.tell()
    items = _Items(events)
    from_first = []
    held = []  # steps inside a statement, whose frame is named by its text at its end
    steps = timeline(trace.records(info.key), about.started())
    while True:
        try:
            step, span = next(steps)
        except StopIteration as done:
            clock = done.value
            break
        if step != "open":
            about.note(span)
        if step == "instant":
            continue
        if held or (step == "open" and span.node.kind == "sql"):
            held.append((step, span))
            if step == "close" and span is held[0][1]:
                for step, span in held:
                    _write_step(step, span, frames, items, from_first)
                held.clear()
            continue
        _write_step(step, span, frames, items, from_first)
    size = events.tell() - offset
    from_first.reverse()  # they were met innermost first
    return _Profile(thread_name(info.key, info.name), clock.first, clock.now, from_first, offset, size)


def _write_step(step, span, frames, items, from_first):
    frame = frames.of(span.node)
    if step == "open" and span.from_first:
        from_first.append(frame)
    elif step == "open":
        items.write(_speedscope_event("O", frame, span.start))
    else:
        items.write(_speedscope_event("C", frame, span.end))


def _speedscope_event(kind, frame, at):
    return f'{{"type":"{kind}","frame":{frame},"at":{at}}}'
