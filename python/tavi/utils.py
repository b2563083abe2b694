"""Reading stored traces back: a call tree per thread, as text."""

from dataclasses import dataclass, field

VALUE_WIDTH = 60


@dataclass
class Call:
    record: dict
    end: dict | None = None
    # False for a return whose call is in an earlier document of the trace.
    call_recorded: bool = True
    children: list = field(default_factory=list)  # Calls and hook records, in order
    raised: dict | None = None  # the "raised" record when an exception ended the call


def short(value, width=VALUE_WIDTH):
    return cut(readable(value), width)


def cut(text, width=VALUE_WIDTH):
    return text if len(text) <= width else text[: width - 1] + "…"


def readable(value):
    """The repr of a recorded value, but objects (maps whose first key is
    "__class__") as ``Order(id=3, total=12.5)``."""
    if type(value) is list:
        return f"[{', '.join(map(readable, value))}]"
    if type(value) is not dict:
        return repr(value)
    if next(iter(value), None) == "__class__":
        name = str(value["__class__"]).rpartition(".")[2]
        fields = (f"{key}={readable(item)}" for key, item in value.items() if key != "__class__")
        return f"{name}({', '.join(fields)})"
    return f"{{{', '.join(f'{key!r}: {readable(item)}' for key, item in value.items())}}}"


def build_tree(records):
    """The records of one thread as a forest of Calls (and hook records).

    A "return" closes the open call with the same frame id; calls left open
    (still running when the trace was saved) stay without an end. A "raised"
    record, right after the return of the frame it names, goes with that call.
    """
    roots, stack = [], []
    closed = None  # the call whose return came last
    for record in records:
        if record.get("type") == "raised" and closed is not None and closed.end is not None \
                and record.get("frame_id") == closed.end.get("frame_id"):
            closed.raised = record
            continue
        if record.get("type") != "frame":
            (stack[-1].children if stack else roots).append(record)
            continue
        if record.get("event") == "call":
            call = Call(record)
            (stack[-1].children if stack else roots).append(call)
            stack.append(call)
            continue
        frame_id = record.get("frame_id")
        for depth in range(len(stack) - 1, -1, -1):
            if stack[depth].record.get("frame_id") == frame_id:
                closed = stack[depth]
                closed.end = record
                del stack[depth:]
                break
        else:  # a return whose call was not recorded
            closed = Call({**record, "event": "call"}, end=record, call_recorded=False)
            roots.append(closed)
    return roots


def _outcome(call):
    """"→ value", or "→ raised Type: message (line N)" for a call an exception ended."""
    raised = call.raised
    if raised is None:
        return f"→ {short(call.end.get('arg'))}"
    message = raised.get("message")
    text = str(raised.get("exception")) + (f": {message}" if message else "")
    line = raised.get("line_number")
    return f"→ raised {cut(text)}" + (f" (line {line})" if line is not None else "")


def _call_line(call, caller_lines):
    record = call.record
    name = record.get("qualname") or record.get("co_name")
    parts = [f"{name}  {record.get('path')}"]
    site = record.get("user_code_call_site")
    # The caller's line is null at an instruction the interpreter made itself.
    if site and site.get("call_frame_id") in caller_lines and site.get("line_number") is not None:
        parts.append(f"called from line {site['line_number']}")
    if not call.call_recorded:
        parts.append(_outcome(call))
        parts.append("(called before this document)")
    elif call.end is not None:
        duration_ms = (call.end["timestamp"] - record["timestamp"]) * 1000
        parts.append(_outcome(call))
        parts.append(f"{duration_ms:.3f} ms")
    else:
        parts.append("(no return recorded)")
    return "  ".join(parts)


def _hook_line(record):
    details = ", ".join(f"{key}={short(value, 40)}" for key, value in record.items() if key != "type")
    return f"[{record.get('type') or 'event'}] {details}"


def format_tree(nodes, indent="  "):
    lines = []

    def walk(items, depth, known_frames):
        for item in items:
            if isinstance(item, Call):
                lines.append(indent * depth + _call_line(item, known_frames))
                walk(item.children, depth + 1, known_frames | {item.record.get("frame_id")})
            else:
                lines.append(indent * depth + _hook_line(item))

    walk(nodes, 1, frozenset())
    return lines


def _thread_label(records, fallback):
    for record in records:
        if record.get("type") == "frame":
            return f"thread {record.get('thread')} (native id {record.get('thread_native_id')})"
    return fallback


def format_trace(trace_id, documents):
    """The documents of one trace as readable text."""
    lines = [f"trace {trace_id}: {len(documents)} document(s)"]
    for number, document in enumerate(documents, 1):
        meta = document.get("meta") or {}
        lines.append(
            f"document {number}: tavi {meta.get('version')}, source {meta.get('source')!r}, "
            f"commit {document.get('current_commit_sha') or 'unknown'}"
        )
        lines.append("command: " + " ".join(document.get("command_line_args") or []))
        groups = [("main", document.get("frames_of_interest") or [])]
        groups += [(f"native id {key}", records) for key, records in (document.get("frames") or {}).items()]
        for fallback, records in groups:
            if not records:
                continue
            lines.append(_thread_label(records, f"thread {fallback}") + ":")
            lines.extend(format_tree(build_tree(records)))
        if not any(records for _, records in groups):
            lines.append("  (no records)")
    return "\n".join(lines)
