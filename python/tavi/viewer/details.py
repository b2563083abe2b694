"""What the details panel and the lists of a trace page say about one node,
read from its records (Trace.record_at) when asked."""

from tavi.reader import thread_title
from tavi.viewer.index import NO_CALL, OPEN
from tavi.viewer.values import text, tree
from tavi.walk import location, raised_text

# How far up a call's site is looked for among its enclosing nodes.
CALLER_SEARCH = 64


def describe(trace, index, thread, node):
    """{"title", "facts": [[label, text]], "sections": [[title, value tree]]}."""
    record, end = _records(trace, thread, node)
    kind = index.strings[thread.kind[node]]
    facts = [["Thread", _thread_name(thread)], ["Started", _started(index, thread, node)],
             ["Duration", _duration(thread, node, end)]]
    if kind == "frame":
        return _frame(trace, index, thread, node, record, end, facts)
    sections = [["Call record" if end is not None else "Record", tree(record)]]
    if end is not None and end is not record:
        sections.append(["Return record", tree(end)])
    return {"title": index.strings[thread.label[node]], "facts": [["Kind", kind], *facts], "sections": sections}


def _frame(trace, index, thread, node, record, end, facts):
    raised = thread.raised.get(node)
    qualname = record.get("qualname")
    facts = [
        ["Location", location(record.get("path"))],
        ["Qualified name", text(qualname) if qualname else f"{text(record.get('co_name'))} (in no module)"],
        ["Call site", _call_site(trace, index, thread, node, record)],
        *facts,
        ["Frame id", text(record.get("frame_id"))],
    ]
    sections = []
    if thread.flags[node] & NO_CALL:
        facts.append(["Call", "not recorded: it was running when recording began"])
    else:
        sections.append(["Arguments and locals at the call", tree(record.get("locals"))])
    if raised is not None:
        facts.append(["Outcome", _raised(raised)])
        if raised.get("message") is None:
            facts.append(["Message", "not recorded: reading it would run the program's code (the "
                                     "exception's __str__)"])
    elif end is not None:
        sections.append(["Return value", tree(end.get("arg"))])
    if end is not None and end.get("locals") is not None and end is not record:
        sections.append(["Locals at the return", tree(end.get("locals"))])
    return {"title": text(qualname or record.get("co_name")), "facts": facts, "sections": sections}


def one_line(trace, index, thread, node):
    """An entry of the exceptions, logs or outbound HTTP list."""
    raised = thread.raised.get(node)
    if raised is not None:
        return f"{_raised(raised)} in {index.strings[thread.label[node]]}"
    record, end = _records(trace, thread, node)
    kind = record.get("type")
    if kind == "exception":
        return f"{text(record.get('exception'))}: {text(record.get('message'))} at {text(record.get('where'))}"
    if kind == "log":
        return f"{text(record.get('level'))} {text(record.get('logger'))}: {text(record.get('message'))}"
    if kind == "http_request":
        outcome = "no answer recorded" if end is None else \
            f"{text(end.get('status'))} ({_milliseconds(end.get('duration_ms'))})"
        inner = [trace.record_at(thread.position(call)) for call in _calls_inside(index, thread, node)]
        libraries = [text(called.get("library")) for called in (record, *inner)]
        return (f"{text(record.get('method'))} {text(record.get('url'))} → {outcome}  by "
                + ", through ".join(libraries))
    return index.strings[thread.label[node]]


def _calls_inside(index, thread, node):
    """The outbound calls nested in one: those of the library it sends through."""
    return [inner for inner in range(node + 1, thread.after[node])
            if index.strings[thread.kind[inner]] == "http_request"]


def _records(trace, thread, node):
    record = trace.record_at(thread.position(node))
    end_position = thread.end_position(node)
    if end_position is None:
        return record, None
    if end_position == thread.position(node):
        return record, record
    return record, trace.record_at(end_position)


def _call_site(trace, index, thread, node, record):
    site = record.get("user_code_call_site")
    if not isinstance(site, dict):
        return "not recorded (called from code that is not recorded)"
    wanted, line = site.get("call_frame_id"), site.get("line_number")
    line_text = "no line" if line is None else f"line {line}"
    for ancestor in thread.ancestors(node)[::-1][:CALLER_SEARCH]:
        if index.strings[thread.kind[ancestor]] != "frame":
            continue
        caller = trace.record_at(thread.position(ancestor))
        if caller.get("frame_id") == wanted:
            file = text(caller.get("path")).rpartition(":")[0] or text(caller.get("path"))
            return f"{index.strings[thread.label[ancestor]]} ({file}:{'?' if line is None else line})"
    return f"frame {text(wanted)}, {line_text}"


def _raised(raised):
    return f"raised {raised_text(raised)}"


def _thread_name(thread):
    return thread_title(thread.key, thread.name, thread.native_id)


def _started(index, thread, node):
    if thread.flags[node] & NO_CALL:
        return "before recording began"
    return f"{(thread.start[node] - (index.start or 0.0)) * 1000:.3f} ms into the trace"


def _duration(thread, node, end):
    flags = thread.flags[node]
    if flags & NO_CALL:
        return "unknown: the call was not recorded"
    if end is not None and isinstance(end.get("duration_ms"), (int, float)):
        measured = _milliseconds(end["duration_ms"])
    else:
        measured = _milliseconds((thread.stop[node] - thread.start[node]) * 1000)
    return f"{measured} (still running when the trace was saved)" if flags & OPEN else measured


def _milliseconds(value):
    return f"{value:.3f} ms" if isinstance(value, (int, float)) else "unknown"
