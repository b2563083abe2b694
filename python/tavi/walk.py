"""The records of one thread, walked as nested calls.

A frame's call opens a node that its return closes; a framework event that
comes as a pair (a request and its response, a statement and its end, a
template rendering, a task, a test) opens and closes a node the same way, so
that the frames run inside it nest under it. A record that opens nothing (a
log line, an exception) is an event at the depth where it happened.

The walk is a stream: it holds the open calls, never the tree.
"""

import math
from dataclasses import dataclass

__all__ = ["Node", "walk", "OPENERS", "location", "raised_text", "seconds"]

# The framework records that open a node, with the type of the record that
# closes it; the others of these types come as "call" and "return".
_CLOSER = {"django_request": "django_response", "http_request": "http_response", "start_test": "end_test"}
_PAIRED = ("template", "sql", "celery_task", "huey_task", "worker_task", "django_setup", "django_checks",
           "django_test_db")
OPENERS = {**_CLOSER, **{kind: kind for kind in _PAIRED}}
_OPENER = {closer: opener for opener, closer in OPENERS.items()}


@dataclass(eq=False, slots=True)
class Node:
    kind: str  # "frame", or the framework record's type
    record: dict  # the call record, or the single record of an event
    position: object
    depth: int
    end: dict | None = None  # the return record
    end_position: object = None
    raised: dict | None = None  # the "raised" record of an exception that ended the frame
    call_recorded: bool = True  # False for a return whose call was not recorded
    closed: bool = False  # False for a call still running when the trace was saved
    # For an outbound HTTP call, the one around it: a library that sends
    # through another (requests through urllib3) makes one call, recorded
    # by both, the inner nested in the outer.
    wrapped_by: "Node | None" = None

    @property
    def start(self):
        return _timestamp(self.record)

    @property
    def stop(self):
        return None if self.end is None else _timestamp(self.end)

    @property
    def name(self):
        """The function's qualified name, always a text: a damaged record
        may hold a number or a list there."""
        if self.kind != "frame":
            return self.kind
        name = self.record.get("qualname") or self.record.get("co_name")
        if name is None:
            return "?"
        return name if isinstance(name, str) else repr(name)

    @property
    def label(self):
        """What the node is, in a few words: the function's name, or a
        framework event in its own terms ("GET /books/", "SQL SELECT ...",
        a template's name, "WARNING: few books").  A statement's text comes
        with its end."""
        kind, record = self.kind, self.record
        if kind == "frame":
            return self.name
        if kind == "sql":
            end = self.end or {}
            text = " ".join(str(end.get("sql") or record.get("sql") or "").split())
            return f"SQL {text or record.get('model') or '?'}"
        if kind in ("django_request", "http_request"):
            target = record.get("path") if kind == "django_request" else record.get("url")
            return f"{record.get('method') or '?'} {target or '?'}"
        detail = _DETAIL.get(kind)
        if detail and record.get(detail) is not None:
            prefix = {"log": f"{record.get('level') or 'log'}: ", "raised": "raised "}.get(kind, "")
            return prefix + str(record[detail])
        return kind.replace("_", " ")


def location(path):
    """A frame record's path as a person writes it: "shop/views.py:42", but
    the file alone for a module's code, whose call comes before its first
    line (at line 0)."""
    text = str(path)
    return text[:-2] if text.endswith(":0") else text


def raised_text(record):
    """An exception that left a frame, from its "raised" record:
    "Type: message (line N)"."""
    message = record.get("message")
    line = record.get("line_number")
    return (str(record.get("exception")) + (f": {message}" if message else "")
            + (f" (line {line})" if line is not None else ""))


# The entry that names a framework record of each kind.
_DETAIL = {"template": "template", "celery_task": "task", "huey_task": "task", "worker_task": "task",
           "start_test": "test",
           "log": "message", "exception": "exception", "raised": "exception", "django_setup": "settings_module"}


def _timestamp(record):
    return seconds(record.get("timestamp"))


def seconds(value):
    """A recorded timestamp as seconds, or None for one that is no time:
    not a number, or too large to count in microseconds (a damaged record's
    1e308 is finite, and a million times it is not)."""
    if type(value) not in (float, int):
        return None
    try:
        value = float(value)
    except OverflowError:
        return None
    return value if math.isfinite(value * 1_000_000) else None


def walk(records):
    """Yields ("enter", node), ("leave", node) and ("event", node) for the
    (position, record) pairs of one thread, in storing order."""
    stack = []
    ended = None  # a frame that returned, waiting to see whether a "raised" record follows
    for position, record in records:
        if not isinstance(record, dict):
            record = {"type": "unknown", "value": record}
        kind = record.get("type")
        if ended is not None:
            if kind == "raised" and record.get("frame_id") == ended.end.get("frame_id"):
                ended.raised = record
                record = None
            yield "leave", ended
            ended = None
            if record is None:
                continue
        if kind == "frame":
            if record.get("event") == "call":
                node = Node("frame", record, position, len(stack))
                stack.append(node)
                yield "enter", node
                continue
            node = yield from _close(stack, "frame", record.get("frame_id"), _same_frame)
            if node is None:
                node = Node("frame", record, position, len(stack), call_recorded=False)
                yield "enter", node
            node.end, node.end_position, node.closed = record, position, True
            ended = node
        elif _opens(kind, record):
            node = Node(kind, record, position, len(stack))
            if kind == "http_request":
                node.wrapped_by = next((outer for outer in reversed(stack) if outer.kind == kind), None)
            stack.append(node)
            yield "enter", node
        elif _closes(kind, record):
            node = yield from _close(stack, _OPENER.get(kind, kind), None, _same_kind)
            if node is None:
                yield "event", Node(kind, record, position, len(stack))
            else:
                node.end, node.end_position, node.closed = record, position, True
                yield "leave", node
        else:
            yield "event", Node(str(kind), record, position, len(stack))
    if ended is not None:
        yield "leave", ended
    while stack:
        yield "leave", stack.pop()


def _opens(kind, record):
    if kind in _CLOSER:
        return record.get("event") != "return"
    return kind in OPENERS and record.get("event") == "call"


def _closes(kind, record):
    if kind in _OPENER and kind not in OPENERS:
        return True
    return kind in OPENERS and record.get("event") == "return"


def _same_frame(node, kind, frame_id):
    return node.kind == "frame" and frame_id is not None and node.record.get("frame_id") == frame_id


def _same_kind(node, kind, frame_id):
    return node.kind == kind


def _close(stack, kind, frame_id, matches):
    """Pops the innermost open node that matches and returns it, after
    leaving the nodes opened inside it (which never got their end); None,
    with the stack untouched, when no open node matches."""
    for depth in range(len(stack) - 1, -1, -1):
        if matches(stack[depth], kind, frame_id):
            while len(stack) > depth + 1:
                yield "leave", stack.pop()
            return stack.pop()
    return None
