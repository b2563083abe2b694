"""tavi export: Chrome trace-event JSON and speedscope files,
checked against the formats' definitions and against how Perfetto and
speedscope import them, and compared with the records they come from."""

import json
import os
import subprocess
import sys
from collections import Counter, defaultdict

import jsonschema
import msgpack
import pytest

from tavi.__main__ import main
from tavi.db import save_trace_in_sqlite
from tavi.reader import MAIN, TraceDatabase

# --- the formats ------------------------------------------------------------

# The Trace Event Format's JSON Object Format: the fields every event has,
# what complete and instant events add, and the metadata events.
CHROME_SCHEMA = {
    "type": "object",
    "required": ["traceEvents"],
    "properties": {
        "traceEvents": {"type": "array", "items": {"$ref": "#/$defs/event"}},
        "displayTimeUnit": {"enum": ["ms", "ns"]},
        "otherData": {"type": "object"},
    },
    "$defs": {
        "event": {
            "type": "object",
            "required": ["name", "ph", "ts", "pid", "tid"],
            "properties": {
                "name": {"type": "string"},
                "cat": {"type": "string"},
                "ph": {"enum": ["B", "E", "X", "i", "I", "C", "b", "n", "e", "s", "t", "f", "P", "N", "O", "D",
                                "M", "V", "v", "R", "c", "(", ")"]},
                "ts": {"type": "number"},
                "tts": {"type": "number"},
                "pid": {"type": "integer"},
                "tid": {"type": "integer"},
                "args": {"type": "object"},
            },
            "allOf": [
                {"if": {"properties": {"ph": {"const": "X"}}},
                 "then": {"required": ["dur"], "properties": {"dur": {"type": "number", "minimum": 0}}}},
                {"if": {"properties": {"ph": {"const": "i"}}},
                 "then": {"properties": {"s": {"enum": ["g", "p", "t"]}}}},
                {"if": {"properties": {"ph": {"const": "M"}}},
                 "then": {"required": ["args"], "oneOf": [
                     {"properties": {"name": {"enum": ["process_name", "thread_name"]},
                                     "args": {"required": ["name"], "properties": {"name": {"type": "string"}}}}},
                     {"properties": {"name": {"enum": ["process_sort_index", "thread_sort_index"]},
                                     "args": {"required": ["sort_index"],
                                              "properties": {"sort_index": {"type": "integer"}}}}},
                     {"properties": {"name": {"const": "process_labels"},
                                     "args": {"required": ["labels"], "properties": {"labels": {"type": "string"}}}}},
                 ]}},
            ],
        },
    },
}

# speedscope's file format (its FileFormat.File and the types it refers to).
_UNIT = {"enum": ["none", "nanoseconds", "microseconds", "milliseconds", "seconds", "bytes"]}
SPEEDSCOPE_SCHEMA = {
    "type": "object",
    "required": ["$schema", "shared", "profiles"],
    "properties": {
        "$schema": {"const": "https://www.speedscope.app/file-format-schema.json"},
        "shared": {"type": "object", "required": ["frames"],
                   "properties": {"frames": {"type": "array", "items": {"$ref": "#/$defs/FrameInfo"}}}},
        "profiles": {"type": "array",
                     "items": {"anyOf": [{"$ref": "#/$defs/EventedProfile"}, {"$ref": "#/$defs/SampledProfile"}]}},
        "name": {"type": "string"},
        "activeProfileIndex": {"type": "number"},
        "exporter": {"type": "string"},
    },
    "$defs": {
        "FrameInfo": {"type": "object", "required": ["name"],
                      "properties": {"key": {"type": ["string", "number"]}, "name": {"type": "string"},
                                     "file": {"type": "string"}, "line": {"type": "number"},
                                     "col": {"type": "number"}}},
        "EventedProfile": {
            "type": "object",
            "required": ["type", "name", "unit", "startValue", "endValue", "events"],
            "properties": {
                "type": {"const": "evented"}, "name": {"type": "string"}, "unit": _UNIT,
                "startValue": {"type": "number"}, "endValue": {"type": "number"},
                "events": {"type": "array", "items": {"$ref": "#/$defs/FrameEvent"}},
            },
        },
        "FrameEvent": {"type": "object", "required": ["type", "frame", "at"],
                       "properties": {"type": {"enum": ["O", "C"]}, "frame": {"type": "number"},
                                      "at": {"type": "number"}}},
        "SampledProfile": {
            "type": "object",
            "required": ["type", "name", "unit", "startValue", "endValue", "samples", "weights"],
            "properties": {
                "type": {"const": "sampled"}, "name": {"type": "string"}, "unit": _UNIT,
                "startValue": {"type": "number"}, "endValue": {"type": "number"},
                "samples": {"type": "array", "items": {"type": "array", "items": {"type": "number"}}},
                "weights": {"type": "array", "items": {"type": "number"}},
            },
        },
    },
}


def perfetto_overlap(events):
    """How Perfetto's JSON importer builds slices: per thread, complete
    events in order of start (the longer first at the same start) stack up;
    one must end within the one it starts in.  The first that does not, or
    None."""
    by_thread = defaultdict(list)
    for event in events:
        if event["ph"] == "X":
            by_thread[event["pid"], event["tid"]].append(event)
    for thread_events in by_thread.values():
        stack = []
        for event in sorted(thread_events, key=lambda event: (event["ts"], -event["dur"])):
            while stack and stack[-1]["ts"] + stack[-1]["dur"] <= event["ts"]:
                stack.pop()
            if stack and event["ts"] + event["dur"] > stack[-1]["ts"] + stack[-1]["dur"]:
                return f"{event['name']} overlaps the end of {stack[-1]['name']}"
            stack.append(event)
    return None


def speedscope_replay(document):
    """speedscope's import of evented profiles: events in order of time, each
    close leaving the frame on top, nothing left open; raises AssertionError
    where speedscope would throw.  Per profile, the (frame, open, close) of
    each call."""
    frames = document["shared"]["frames"]
    calls = []
    for profile in document["profiles"]:
        stack, found, last = [], [], profile["startValue"]
        for event in profile["events"]:
            assert 0 <= event["frame"] < len(frames), event
            assert last <= event["at"] <= profile["endValue"], event
            last = event["at"]
            if event["type"] == "O":
                stack.append((event["frame"], event["at"]))
            else:
                assert stack and stack[-1][0] == event["frame"], f"{event} closes {stack[-1:]}"
                frame, opened = stack.pop()
                found.append((frames[frame], opened, event["at"]))
        assert not stack, f"left open: {stack}"
        calls.append(found)
    return calls


def check_chrome(document):
    jsonschema.validate(document, CHROME_SCHEMA)
    assert perfetto_overlap(document["traceEvents"]) is None
    return document


def check_speedscope(document):
    jsonschema.validate(document, SPEEDSCOPE_SCHEMA)
    speedscope_replay(document)
    return document


def strict_json(text):
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")
    return json.loads(text, parse_constant=refuse)


def export(capsys, db_path, doc_format, *arguments):
    """The export's status, its output as JSON (or None) and its error text."""
    status = main(["export", "--db", str(db_path), "--format", doc_format, *map(str, arguments)])
    out, err = capsys.readouterr()
    return status, (strict_json(out) if status == 0 and out else None), err


def us(timestamp):
    return round(timestamp * 1_000_000)


# --- hand-made traces ---------------------------------------------------------

def frame(event, frame_id, name, at, **extra):
    return {"path": f"app.py:{extra.pop('line', 1)}", "co_name": name, "qualname": f"app.{name}", "event": event,
            "frame_id": frame_id, "arg": extra.pop("arg", None), "locals": extra.pop("locals", {}),
            "thread": "MainThread", "thread_native_id": 77, "timestamp": at, "type": "frame",
            "user_code_call_site": extra.pop("site", None)}


def store(db_path, main_records, trace_id="trc_T", others=None, doc_format="msgpack"):
    doc = {"command_line_args": ["manage.py", "runserver"], "current_commit_sha": None, "frames": others or {},
           "frames_of_interest": main_records, "main_thread_id": 77,
           "meta": {"version": "0.1.0", "source": "django", "use_frame_boundaries": True},
           "timestamp": 9.0, "trace_id": trace_id}
    if doc_format == "msgpack":
        save_trace_in_sqlite(db_path, trace_id, msgpack=msgpack.packb(doc))
    else:
        doc = {**doc, "frames": {str(key): value for key, value in doc["frames"].items()}, "main_thread_id": "77"}
        save_trace_in_sqlite(db_path, trace_id, json_string=json.dumps(doc))


SELECT = 'SELECT "shop_book"."id", "shop_book"."title"\n  FROM "shop_book" WHERE "shop_book"."id" = %s'


def request_records(timestamps):
    """A Django request: the view runs a statement, logs and renders a
    template.  Without timestamps, its framework records are as older
    versions of tavi stored them."""
    def hook(at, **fields):
        return {**fields, "timestamp": at} if timestamps else fields
    return [
        hook(10.000, type="django_request", event="call", method="GET", path="/books/"),
        frame("call", "frm_V", "books", 10.001, line=12, locals={"request": {"__class__": "WSGIRequest"}}),
        hook(10.002, type="sql", event="call", compiler="SQLCompiler", model="shop.Book", database="default",
             vendor="sqlite", call_site={"call_frame_id": "frm_V", "line_number": 14}),
        hook(10.003, type="sql", event="return", sql=SELECT, params=1, many=False, param_values=[3],
             duration_ms=1.0),
        hook(10.004, type="log", event="return", logger="shop", level="WARNING", message="few books"),
        hook(10.005, type="template", event="call", template="shop/books.html", context={"books": []}),
        hook(10.006, type="template", event="return", template="shop/books.html", duration_ms=1.0),
        frame("return", "frm_V", "books", 10.007, line=16, arg={"__class__": "HttpResponse", "status_code": 200}),
        hook(10.008, type="django_response", event="return", method="GET", path="/books/", status=200,
             view="shop.views.books", duration_ms=8.0),
    ]


def by_name(events):
    found = {}
    for event in events:
        if event["ph"] in ("X", "i"):
            assert event["name"] not in found, event
            found[event["name"]] = event
    return found


SQL_NAME = 'SQL SELECT "shop_book"."id", "shop_book"."title" FROM "shop…'


@pytest.mark.parametrize("timestamps, expected", [
    # (name: start, end) as recorded ...
    (True, {"GET /books/": (10.000, 10.008), "app.books": (10.001, 10.007), SQL_NAME: (10.002, 10.003),
            "WARNING: few books": (10.004, 10.004), "shop/books.html": (10.005, 10.006)}),
    # ... and without timestamps on framework records: from the time of the
    # record before to the time of the record after.
    (False, {"GET /books/": (10.001, 10.007), "app.books": (10.001, 10.007), SQL_NAME: (10.001, 10.007),
             "WARNING: few books": (10.007, 10.007), "shop/books.html": (10.007, 10.007)}),
], ids=["timestamps", "older trace"])
@pytest.mark.parametrize("doc_format", ["msgpack", "json"])
def test_a_request_nests_its_statement_template_and_log_in_its_view(tmp_path, capsys, timestamps, expected,
                                                                     doc_format):
    db_path = tmp_path / "traces.sqlite3"
    store(db_path, request_records(timestamps), doc_format=doc_format)

    status, chrome, _ = export(capsys, db_path, "chrome")
    assert status == 0
    check_chrome(chrome)
    events = by_name(chrome["traceEvents"])
    assert {name: (event["ts"], event["ts"] + event.get("dur", 0)) for name, event in events.items()} == {
        name: (us(start), us(end)) for name, (start, end) in expected.items()}
    sql, view, request = events[SQL_NAME], events["app.books"], events["GET /books/"]
    assert view["ts"] <= sql["ts"] and sql["ts"] + sql["dur"] <= view["ts"] + view["dur"]
    assert (sql["cat"], sql["ph"], sql["args"]["sql"], sql["args"]["param_values"], sql["args"]["model"]) == (
        "sql", "X", SELECT, [3], "shop.Book")
    assert (request["cat"], request["args"]["status"], request["args"]["view"]) == (
        "django_request", 200, "shop.views.books")
    assert view["args"] == {"path": "app.py:12", "frame_id": "frm_V", "arguments": {"request": {
        "__class__": "WSGIRequest"}}, "return": {"__class__": "HttpResponse", "status_code": 200}, "locals": {}}
    log = events["WARNING: few books"]
    assert (log["ph"], log["s"], log["cat"], log["args"]["logger"]) == ("i", "t", "log", "shop")
    assert events["shop/books.html"]["args"]["context"] == {"books": []}
    metadata = {event["name"]: event["args"] for event in chrome["traceEvents"] if event["ph"] == "M"}
    assert metadata == {"thread_name": {"name": "MainThread"}, "thread_sort_index": {"sort_index": 0},
                        "process_name": {"name": "tavi trace trc_T: GET /books/ → 200 (8.0 ms)"}}
    assert {event["tid"] for event in chrome["traceEvents"] if event["ph"] != "M" or event["tid"]} == {77}
    assert chrome["otherData"]["trace_id"] == "trc_T" and chrome["otherData"]["source"] == "django"

    status, speedscope, _ = export(capsys, db_path, "speedscope")
    assert status == 0
    check_speedscope(speedscope)
    calls, = speedscope_replay(speedscope)
    spans = {frame["name"]: (frame.get("file"), opened, closed) for frame, opened, closed in calls}
    assert spans == {name: ({"GET /books/": "django_request", "app.books": "app.py", SQL_NAME: "sql",
                             "shop/books.html": "template"}[name], us(start), us(end))
                     for name, (start, end) in expected.items() if not name.startswith("WARNING")}
    assert speedscope["name"] == "GET /books/ → 200 (8.0 ms)"
    assert speedscope["profiles"][0]["name"] == "MainThread"


def unfinished(name, start, end, **args):
    return name, start, end, {"unfinished": True, **args}


@pytest.mark.parametrize("records, expected", [
    pytest.param(
        [frame("call", "frm_A", "a", 2.0), frame("return", "frm_A", "a", 3.0),
         frame("return", "frm_Z", "z", 4.0, line=9), frame("call", "frm_B", "b", 5.0),
         frame("call", "frm_C", "c", 6.0), {"type": "log", "event": "return", "message": "m", "timestamp": 7.0}],
        [("app.a", 2.0, 3.0, {}), ("app.z", 2.0, 4.0, {"call_recorded": False}),
         unfinished("app.c", 6.0, 7.0), unfinished("app.b", 5.0, 7.0)],
        id="a call before recording began, calls still running at the end"),
    pytest.param(
        [frame("call", "frm_D", "d", 8.0), frame("call", "frm_E", "e", 9.0), frame("return", "frm_D", "d", 10.0)],
        [unfinished("app.e", 9.0, 10.0), ("app.d", 8.0, 10.0, {})],
        id="a return that closes a call inside it"),
    pytest.param(
        [frame("call", "frm_D", "d", 8.0), frame("return", "frm_Z", "z", 9.0), frame("return", "frm_D", "d", 10.0)],
        [("app.z", 9.0, 9.0, {"call_recorded": False}), ("app.d", 8.0, 10.0, {})],
        id="an unrecorded call inside a recorded one"),
    pytest.param(
        [frame("call", "frm_P", "p", 5.0), frame("call", "frm_C", "c", 4.999998),
         frame("return", "frm_C", "c", 5.000004), frame("call", "frm_S", "s", 5.000003),
         frame("return", "frm_S", "s", 5.000005), frame("return", "frm_P", "p", 5.000002)],
        [("app.c", 5.0, 5.000004, {}), ("app.s", 5.000004, 5.000005, {}), ("app.p", 5.0, 5.000005, {})],
        id="clocks that disagree by rounding"),
    pytest.param(
        [{"type": "sql", "event": "call"}, frame("call", "frm_A", "a", 2.0), frame("return", "frm_A", "a", 3.0)],
        [("app.a", 2.0, 3.0, {}), unfinished("SQL ?", 2.0, 3.0)],
        id="a statement without its end"),
    pytest.param(
        [{"type": "start_test", "test": "tests/t.py::t"}, {"type": "end_test", "test": "tests/t.py::t"}],
        [("tests/t.py::t", 9.0, 9.0, {})],
        id="no recorded time at all: the profiler's start"),
])
def test_calls_without_an_end_or_a_start(tmp_path, capsys, records, expected):
    db_path = tmp_path / "traces.sqlite3"
    store(db_path, records)
    status, chrome, _ = export(capsys, db_path, "chrome")
    assert status == 0
    check_chrome(chrome)
    complete = [event for event in chrome["traceEvents"] if event["ph"] == "X"]
    assert [(event["name"], event["ts"], event["ts"] + event["dur"]) for event in complete] == [
        (name, us(start), us(end)) for name, start, end, _ in expected]
    for event, (*_, args) in zip(complete, expected):
        assert {key: event["args"][key] for key in ("unfinished", "call_recorded") if key in event["args"]} == args

    status, speedscope, _ = export(capsys, db_path, "speedscope")
    assert status == 0
    check_speedscope(speedscope)
    calls, = speedscope_replay(speedscope)
    assert sorted((frame["name"], opened, closed) for frame, opened, closed in calls) == sorted(
        (name, us(start), us(end)) for name, start, end, _ in expected)


def test_values_json_has_no_form_for_become_text(tmp_path, capsys):
    db_path = tmp_path / "traces.sqlite3"
    store(db_path, [frame("call", "frm_A", "a", 2.0, locals={"x": float("nan"), "y": float("-inf"), 3: b"\x01"}),
                    frame("return", "frm_A", "a", 3.0, arg=float("inf"))])
    status, chrome, _ = export(capsys, db_path, "chrome")
    assert status == 0
    args = by_name(chrome["traceEvents"])["app.a"]["args"]
    assert (args["arguments"], args["return"]) == ({"x": "nan", "y": "-inf", "3": "b'\\x01'"}, "inf")


# --- a traced program ---------------------------------------------------------

PROGRAM = """\
import threading

def leaf(n):
    return [n] * 5

def fails(n):
    raise KeyError(n)

def branch(n):
    try:
        fails(n)
    except KeyError:
        pass
    return [leaf(i) for i in range(n)]

threads = [threading.Thread(target=branch, args=(30,), name=f"worker-{i}") for i in range(3)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
branch(60)
"""


@pytest.fixture(scope="module", params=[[], ["--json"]], ids=["msgpack", "json"])
def traced(request, tmp_path_factory):
    """A traced program with threads, saved in several documents; the
    database and every thread's records."""
    folder = tmp_path_factory.mktemp("traced")
    (folder / "prog.py").write_text(PROGRAM)
    db_path = folder / "traces.sqlite3"
    subprocess.run([sys.executable, "-m", "tavi", "run", "--threads", "--max-buffer-bytes", "8000", *request.param,
                    "--db", str(db_path), "prog.py"], cwd=folder, check=True, capture_output=True)
    with TraceDatabase(db_path) as database:
        trace = database.trace(database.latest_trace_id())
        assert len(trace.documents) > 3
        header = trace.documents[0].header()
        threads = {info.key: (info, [record for _, record in trace.records(info.key)]) for info in trace.threads()}
    return db_path, header, threads


def frame_spans(records):
    """Each frame id's (name, call time, return time), from the records."""
    spans = {}
    for record in records:
        if record.get("type") == "frame":
            name, start, end = spans.get(record["frame_id"], (record["qualname"], None, None))
            if record["event"] == "call":
                start = record["timestamp"]
            else:
                end = record["timestamp"]
            spans[record["frame_id"]] = (name, start, end)
    return spans


def test_a_traced_program_becomes_one_chrome_track_per_thread(traced, capsys):
    db_path, header, threads = traced
    status, chrome, _ = export(capsys, db_path, "chrome")
    assert status == 0
    check_chrome(chrome)
    events = chrome["traceEvents"]
    names = {event["tid"]: event["args"]["name"] for event in events if event["name"] == "thread_name"}
    order = {event["tid"]: event["args"]["sort_index"] for event in events if event["name"] == "thread_sort_index"}
    main_id = int(header["main_thread_id"])
    assert names == {(main_id if key == MAIN else key): info.name for key, (info, _) in threads.items()}
    assert sorted(names.values()) == ["MainThread", "worker-0", "worker-1", "worker-2"]
    assert order[main_id] == 0 and sorted(order.values()) == [0, 1, 2, 3]

    for key, (info, records) in threads.items():
        tid = main_id if key == MAIN else key
        complete = {event["args"]["frame_id"]: event for event in events
                    if event["ph"] == "X" and event["tid"] == tid}
        spans = frame_spans(records)
        assert complete.keys() == spans.keys()
        for frame_id, (name, start, end) in spans.items():
            event = complete[frame_id]
            assert (event["name"], event["ts"], event["dur"]) == (name, us(start), us(end) - us(start))
        raised = [event for event in complete.values() if "raised" in event["args"]]
        assert {event["name"] for event in raised} == {"__main__.fails"}
        assert {event["args"]["raised"]["exception"] for event in raised} == {"KeyError"}
        assert len(raised) == sum(1 for record in records if record.get("type") == "raised")
        leaves = [event for event in complete.values() if event["name"] == "__main__.leaf"]
        assert sorted(event["args"]["return"] for event in leaves) == sorted(
            [n] * 5 for n in range(60 if key == MAIN else 30))


def test_a_traced_program_becomes_one_speedscope_profile_per_thread(traced, capsys, tmp_path):
    db_path, _, threads = traced
    output = tmp_path / "profile.speedscope.json"
    status, _, err = export(capsys, db_path, "speedscope", "-o", output)
    assert (status, err) == (0, "")
    speedscope = check_speedscope(strict_json(output.read_text()))
    frames = speedscope["shared"]["frames"]
    keys = [(frame["name"], frame.get("file"), frame.get("line")) for frame in frames]
    assert len(keys) == len(set(keys))
    assert ("__main__.leaf", "prog.py", 3) in keys
    assert [profile["name"] for profile in speedscope["profiles"]] == [info.name for info, _ in threads.values()]
    for (info, records), calls, profile in zip(threads.values(), speedscope_replay(speedscope),
                                                speedscope["profiles"]):
        spans = frame_spans(records)
        assert Counter(frame["name"] for frame, _, _ in calls) == Counter(name for name, _, _ in spans.values())
        assert sorted((frame["name"], opened, closed) for frame, opened, closed in calls) == sorted(
            (name, us(start), us(end)) for name, start, end in spans.values())
        timestamps = [record["timestamp"] for record in records if "timestamp" in record]
        assert (profile["startValue"], profile["endValue"]) == (us(min(timestamps)), us(max(timestamps)))


# --- the command line ---------------------------------------------------------

@pytest.mark.parametrize("doc_format", ["chrome", "speedscope"])
def test_the_file_written_is_what_standard_output_gets(tmp_path, capsys, doc_format):
    db_path = tmp_path / "traces.sqlite3"
    store(db_path, request_records(True), trace_id="trc_1")
    store(db_path, [frame("call", "frm_A", "a", 2.0)], trace_id="trc_2")
    output = tmp_path / "exports" / "out.json"
    output.parent.mkdir()
    output.write_text("an older export")
    assert main(["export", "--db", str(db_path), "--format", doc_format, "-o", str(output), "trc_1"]) == 0
    assert capsys.readouterr() == ("", "")
    status, latest, _ = export(capsys, db_path, doc_format)
    assert status == 0 and "app.a" in json.dumps(latest) and "GET /books/" not in json.dumps(latest)
    status, chosen, _ = export(capsys, db_path, doc_format, "trc_1")
    assert status == 0 and "GET /books/" in json.dumps(chosen)
    assert strict_json(output.read_text()) == chosen
    assert os.listdir(output.parent) == ["out.json"]


@pytest.mark.parametrize("output, message", [
    ("exports/missing/out.json", "cannot write {output}: No such file or directory"),
    ("exports", "cannot write {output}: it is a directory"),
])
def test_an_output_that_cannot_be_written_is_one_line(tmp_path, capsys, output, message):
    db_path = tmp_path / "traces.sqlite3"
    store(db_path, request_records(True))
    (tmp_path / "exports").mkdir()
    output = tmp_path / output
    status, _, err = export(capsys, db_path, "chrome", "-o", output)
    assert (status, err) == (1, f"tavi export: {message.format(output=output)}\n")
    assert os.listdir(tmp_path / "exports") == []


def test_a_document_that_does_not_decode_leaves_no_file_behind(tmp_path, capsys):
    db_path = tmp_path / "traces.sqlite3"
    store(db_path, request_records(True))
    packed = msgpack.packb({"command_line_args": [], "frames": {}, "main_thread_id": 77, "timestamp": 9.0,
                            "frames_of_interest": request_records(True), "trace_id": "trc_T"})
    save_trace_in_sqlite(db_path, "trc_T", msgpack=packed[:len(packed) // 2])
    output = tmp_path / "exports" / "out.json"
    output.parent.mkdir()
    output.write_text("kept")
    status, _, err = export(capsys, db_path, "speedscope", "-o", output)
    assert status == 1
    assert err.startswith("tavi export: trace trc_T: document 2 ") and "does not decode" in err
    assert err.count("\n") == 1
    assert output.read_text() == "kept" and os.listdir(output.parent) == ["out.json"]


@pytest.mark.parametrize("arguments, message", [
    (["trc_nope"], "no trace trc_nope in {db}"),
    (["--db", "{tmp}/none.sqlite3"], "no trace database at {tmp}/none.sqlite3"),
])
def test_a_trace_that_is_not_there_is_one_line(tmp_path, arguments, message):
    db_path = tmp_path / "traces.sqlite3"
    store(db_path, request_records(True))
    arguments = [argument.format(tmp=tmp_path) for argument in arguments]
    result = subprocess.run([sys.executable, "-m", "tavi", "export", "--db", str(db_path), "--format", "chrome",
                             *arguments], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"tavi export: {message.format(db=db_path, tmp=tmp_path)}\n"
