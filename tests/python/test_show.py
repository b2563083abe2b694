"""`python -m tavi list` and `show` on stored traces: hand-made documents
with known records, read back through the command line's entry point."""

import io
import json
import re
import sqlite3
import subprocess
import sys
from contextlib import closing

import msgpack
import pytest

from tavi.__main__ import main
from tavi.db import save_trace_in_sqlite
from tavi.reader import Position
from tavi.show import Output, Tree, readable
from tavi.walk import walk

WIDE = 1000  # columns enough that no line wraps


# --- hand-made traces -------------------------------------------------------------------

def call(frame_id, name, at, caller=None, line=None, thread="MainThread", native_id=1, **arguments):
    site = {"call_frame_id": caller, "line_number": line} if caller else None
    return {"path": f"{name.rpartition('.')[0].replace('.', '/') or 'app'}.py:1", "co_name": name.rpartition(".")[2],
            "qualname": name, "event": "call", "frame_id": frame_id, "arg": None, "locals": arguments,
            "thread": thread, "thread_native_id": native_id, "timestamp": float(at), "type": "frame",
            "user_code_call_site": site}


def ret(frame_id, name, at, value=None, thread="MainThread", native_id=1):
    return {**call(frame_id, name, at, thread=thread, native_id=native_id), "event": "return", "arg": value,
            "locals": {}}


def raised(frame_id, exception="ValueError", message="out of tea", line=3):
    return {"type": "raised", "event": "return", "frame_id": frame_id, "exception": exception,
            "message": message, "line_number": line}


def store(db_path, trace_id, main=(), others=None, doc_format="msgpack", argv=("app.py",), source="tavi run"):
    document = {"command_line_args": list(argv), "current_commit_sha": "c0ffee", "frames": others or {},
                "frames_of_interest": list(main), "main_thread_id": 1,
                "meta": {"version": "0.1.0", "source": source, "use_frame_boundaries": True},
                "timestamp": 1.0, "trace_id": trace_id}
    if doc_format == "msgpack":
        save_trace_in_sqlite(db_path, trace_id, msgpack=msgpack.packb(document))
    else:
        document = {**document, "frames": {str(key): value for key, value in document["frames"].items()},
                    "main_thread_id": "1"}
        save_trace_in_sqlite(db_path, trace_id, json_string=json.dumps(document))


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "traces.sqlite3"


def tavi(capsys, monkeypatch, *argv, columns=WIDE):
    """Runs the command in this process (whose recursion limit is the
    default): (status, stdout lines, stderr)."""
    monkeypatch.setenv("COLUMNS", str(columns))
    status = main(list(map(str, argv)))
    out, err = capsys.readouterr()
    return status, out.splitlines(), err


def tree(records, columns=WIDE, **options):
    """The lines `show` writes for one thread's records, without the
    thread's title and the indent of its calls."""
    stream = io.StringIO()
    steps = walk((Position(0, number), record) for number, record in enumerate(records))
    Tree(Output(stream, columns), **options).show(steps, lambda: "T")
    return [line.removeprefix("  ") for line in stream.getvalue().splitlines()[1:]]


# --- the tree -----------------------------------------------------------------------------

SITE = {"call_frame_id": "frm_V", "line_number": 7}
REQUEST = [
    {"type": "django_request", "event": "call", "method": "GET", "path": "/books/1/", "timestamp": 10.0},
    call("frm_V", "shop.views.book", 10.001, book_id=1),
    {"type": "sql", "event": "call", "compiler": "SQLCompiler", "model": "shop.Book", "database": "default",
     "vendor": "sqlite", "timestamp": 10.002, "call_site": SITE},
    {"type": "sql", "event": "return", "sql": 'SELECT "id" FROM "book" WHERE "id" = %s', "params": 1,
     "many": False, "param_values": [1], "duration_ms": 0.5, "timestamp": 10.0025},
    {"type": "template", "event": "call", "template": "book.html", "context": ["book", "user"],
     "timestamp": 10.003, "call_site": {**SITE, "line_number": 8}},
    call("frm_T", "shop.tags.price", 10.004, value=12.5),
    ret("frm_T", "shop.tags.price", 10.0045, "12.50 €"),
    {"type": "template", "event": "return", "template": "book.html", "duration_ms": 2.0, "timestamp": 10.005},
    {"type": "log", "event": "return", "logger": "shop", "level": "INFO", "message": "shown book 1",
     "timestamp": 10.006, "call_site": {**SITE, "line_number": 9}},
    {"type": "exception", "event": "call", "exception": "KeyError", "message": "'x'",
     "where": "shop/views.py:12 in book", "method": "GET", "path": "/books/1/", "timestamp": 10.0065},
    ret("frm_V", "shop.views.book", 10.007, {"__class__": "django.http.HttpResponse", "status_code": 200}),
    {"type": "django_response", "event": "return", "method": "GET", "path": "/books/1/", "status": 200,
     "view": "shop.views.book", "duration_ms": 8.0, "timestamp": 10.008},
]


@pytest.mark.parametrize("doc_format", ["msgpack", "json"])
def test_framework_events_nest_the_calls_they_bracket(capsys, monkeypatch, db_path, doc_format):
    store(db_path, "trc_R", REQUEST, doc_format=doc_format, source="django", argv=["manage.py", "runserver"])
    status, lines, err = tavi(capsys, monkeypatch, "show", "--db", db_path)
    assert (status, err) == (0, "")
    assert lines == [
        "trace trc_R: 1 document(s)",
        "document 1: tavi 0.1.0, source 'django', commit c0ffee, command: manage.py runserver",
        "thread MainThread (native id 1):",
        "  [request] GET /books/1/",
        "    shop.views.book  shop/views.py:1  (book_id=1)",
        '      [sql] SELECT "id" FROM "book" WHERE "id" = %s  parameters [1]  SQLCompiler shop.Book on default'
        " (sqlite)  called from line 7  0.500 ms",
        "      [template] book.html  context: book, user  called from line 8",
        "        shop.tags.price  shop/tags.py:1  (value=12.5)  → '12.50 €'  0.500 ms",
        "      └ [template] book.html  context: book, user  2.000 ms",
        "      [log] INFO shop: shown book 1  called from line 9",
        "      [exception] KeyError: 'x'  at shop/views.py:12 in book  during GET /books/1/",
        "    └ shop.views.book  → HttpResponse(status_code=200)  6.000 ms",
        "  └ [request] GET /books/1/ → 200  view shop.views.book  8.000 ms",
    ]


@pytest.mark.parametrize("records, expected", [
    pytest.param([call("a", "a", 1), call("b", "b", 1.5, caller="a", line=7), {"type": "log", "message": "hi"},
                  ret("b", "b", 1.75, 3)],
                 ["a  app.py:1",
                  "  b  app.py:1  called from line 7",
                  "    [log] hi",
                  "  └ b  → 3  250.000 ms",
                  "└ a  (no return recorded)"], id="nested, still running"),
    pytest.param([call("a", "a", 0), call("b", "b", 0, caller="a", line=None)],
                 ["a  app.py:1", "  b  app.py:1  (no return recorded)", "└ a  (no return recorded)"],
                 id="a call site without a line"),
    pytest.param([call("a", "a", 0), call("b", "b", 0), ret("a", "a", 1), call("c", "c", 2)],
                 ["a  app.py:1", "  b  app.py:1  (no return recorded)", "└ a  → None  1000.000 ms",
                  "c  app.py:1  (no return recorded)"], id="a return closes the calls left running inside"),
    pytest.param([{"type": "log", "message": "first"}, call("a", "a", 0), {"type": "log", "message": "inside"},
                  ret("a", "a", 0), {"type": "log", "message": "after"}],
                 ["[log] first", "a  app.py:1", "  [log] inside", "└ a  → None  0.000 ms", "[log] after"],
                 id="events where they happen"),
    pytest.param([ret("a", "a", 2, 5)], ["a  app.py:1  (called before recording began)  → 5"],
                 id="a return without its call claims no duration"),
    pytest.param([call("a", "a", 0), call("b", "b", 1), ret("b", "b", 1.5), raised("b"), ret("a", "a", 2),
                  raised("other")],
                 ["a  app.py:1",
                  "  b  app.py:1  → raised ValueError: out of tea (line 3)  500.000 ms",
                  "└ a  → None  2000.000 ms",
                  "[raised] ValueError: out of tea (line 3)"], id="raised, and a raised record of another frame"),
    pytest.param([ret("c", "c", 0), raised("c", "shop.OutOfStock", None, None)],
                 ["c  app.py:1  (called before recording began)  → raised shop.OutOfStock"],
                 id="raised without a message or line"),
    pytest.param([{"type": "http_request", "event": "call", "library": "urllib", "method": "GET",
                   "url": "http://stock/tea", "timestamp": 1.0},
                  {"type": "http_response", "event": "return", "library": "urllib", "method": "GET",
                   "url": "http://stock/tea", "status": 404, "duration_ms": 3.25, "timestamp": 1.1},
                  {"type": "celery_task", "event": "call", "task": "mail", "args": "(1,)", "kwargs": "{}"}],
                 ["[http] GET http://stock/tea → 404  by urllib  3.250 ms",
                  "[celery_task] mail  args=(1,)  kwargs={}  (no end recorded)"], id="hooks on one line"),
])
def test_each_call_is_one_line_or_a_call_and_a_closing_line(records, expected):
    assert tree(records) == expected


@pytest.mark.parametrize("value, text", [
    ({"__class__": "shop.Order", "id": 3, "lines": [{"__class__": "Line", "item": "tea"}]},
     "Order(id=3, lines=[Line(item='tea')])"),
    ({"__class__": "Empty"}, "Empty()"),
    ({"id": 3, "__class__": "x"}, "{'id': 3, '__class__': 'x'}"),
    ([1, {"a": None}], "[1, {'a': None}]"),
    ("text", "'text'"),
], ids=["objects", "no fields", "not first", "plain", "scalar"])
def test_recorded_objects_read_like_constructor_calls(value, text):
    assert readable(value) == text


def test_long_values_are_wrapped_under_their_call_never_cut():
    sql = "SELECT " + ", ".join(f'"book"."column_{number}"' for number in range(60)) + ' FROM "book"'
    note = "x" * 150  # no space to break at
    message = "first line of the message\n" + "word " * 40
    records = [call("a", "shop.a", 0, note=note, items=list(range(100))),
               {"type": "sql", "event": "call", "timestamp": 0.5},
               {"type": "sql", "event": "return", "sql": sql, "param_values": [note], "duration_ms": 1.0},
               {"type": "log", "level": "ERROR", "logger": "shop", "message": message},
               ret("a", "shop.a", 1, "y" * 90)]
    lines = tree(records, columns=60)
    assert all(len(line) <= 60 for line in lines)
    starts = [number for number, line in enumerate(lines) if line.split()[0] in ("shop.a", "[sql]", "[log]", "└")]
    assert [lines[number].split()[0] for number in starts] == ["shop.a", "[sql]", "[log]", "└"]
    # Continuation lines sit under their call, deeper than its first line.
    for start, end in zip(starts, starts[1:] + [len(lines)]):
        head = lines[start]
        for line in lines[start + 1:end]:
            assert line.startswith(" " * (len(head) - len(head.lstrip()) + 4))
    joined = "".join(line.strip() for line in lines)
    for value in (sql, note, "y" * 90, repr(list(range(100))), *message.split()):
        assert value.replace(" ", "") in joined.replace(" ", "")
    # A message's own lines stay lines.
    assert any(line.strip() == "[log] ERROR shop: first line of the message" for line in lines)


DEEP_RECORDS = [call("r", "r", 0), call("a", "a", 1, caller="r", line=2), call("b", "b", 2), call("c", "c", 3),
                ret("c", "c", 4), {"type": "log", "message": "deep"}, ret("b", "b", 5), ret("a", "a", 6),
                call("d", "d", 7), ret("d", "d", 8), ret("r", "r", 9)]


@pytest.mark.parametrize("max_depth, expected", [
    (1, ["r  app.py:1  → None  9000.000 ms  [4 calls and 1 event left out]"]),
    (2, ["r  app.py:1",
         "  a  app.py:1  called from line 2  → None  5000.000 ms  [2 calls and 1 event left out]",
         "  d  app.py:1  → None  1000.000 ms",
         "└ r  → None  9000.000 ms"]),
    (4, ["r  app.py:1", "  a  app.py:1  called from line 2", "    b  app.py:1", "      c  app.py:1  → None  1000.000 ms",
         "      [log] deep", "    └ b  → None  3000.000 ms", "  └ a  → None  5000.000 ms",
         "  d  app.py:1  → None  1000.000 ms", "└ r  → None  9000.000 ms"]),
])
def test_max_depth_says_what_it_left_out(max_depth, expected):
    assert tree(DEEP_RECORDS, max_depth=max_depth) == expected


@pytest.mark.parametrize("text, expected", [
    ("deep", ["r  app.py:1", "  a  app.py:1  called from line 2", "    b  app.py:1", "      [log] deep"]),
    ("c  ", ["r  app.py:1", "  a  app.py:1  called from line 2", "    b  app.py:1",
             "      c  app.py:1  → None  1000.000 ms"]),
    # A match on a call with lines under it shows its closing line too.
    ("b  app", ["r  app.py:1", "  a  app.py:1  called from line 2", "    b  app.py:1", "    └ b  → None  3000.000 ms"]),
    ("5000.000", ["r  app.py:1", "  a  app.py:1  called from line 2", "  └ a  → None  5000.000 ms"]),
    ("nowhere", []),
])
def test_grep_shows_the_calls_around_each_match(text, expected):
    assert tree(DEEP_RECORDS, grep=text) == expected


THREADS = {7: [call("w", "work", 1, thread="worker", native_id=7), ret("w", "work", 2, thread="worker", native_id=7)],
           8: [call("p", "poll", 1, thread="poller", native_id=8), ret("p", "poll", 2, thread="poller", native_id=8)]}


@pytest.mark.parametrize("doc_format", ["msgpack", "json"])
@pytest.mark.parametrize("thread, shown", [
    (None, ["MainThread", "worker", "poller"]), ("worker", ["worker"]), ("8", ["poller"]), ("1", ["MainThread"]),
])
def test_thread_chooses_one_thread_by_name_or_native_id(capsys, monkeypatch, db_path, doc_format, thread, shown):
    store(db_path, "trc_T", [call("m", "main", 0), ret("m", "main", 3)], THREADS, doc_format)
    options = [] if thread is None else ["--thread", thread]
    status, lines, _ = tavi(capsys, monkeypatch, "show", "--db", db_path, *options)
    assert status == 0
    assert [line.split()[1] for line in lines if line.startswith("thread ")] == shown


def test_an_unknown_thread_is_an_error_that_lists_the_threads(capsys, monkeypatch, db_path):
    store(db_path, "trc_T", [call("m", "main", 0), ret("m", "main", 3)], THREADS)
    status, lines, err = tavi(capsys, monkeypatch, "show", "--db", db_path, "--thread", "courier")
    assert (status, lines) == (1, [])
    assert err == ("tavi show: no thread 'courier' in trace trc_T; its threads: MainThread (native id 1), "
                   "worker (native id 7), poller (native id 8)\n")


@pytest.mark.parametrize("doc_format", ["msgpack", "json"])
def test_summary_adds_up_calls_total_and_own_time(capsys, monkeypatch, db_path, doc_format):
    main_thread = [
        call("a", "shop.a", 0),
        call("b1", "shop.b", 1), ret("b1", "shop.b", 3),
        {"type": "sql", "event": "call", "timestamp": 3.5},
        {"type": "sql", "event": "return", "sql": "SELECT 1", "duration_ms": 2.5, "timestamp": 3.6},
        call("b2", "shop.b", 4),
        call("c", "shop.c", 5), ret("c", "shop.c", 6), raised("c"),
        {"type": "log", "message": "hi"},
        ret("b2", "shop.b", 8),
        {"type": "http_request", "event": "call", "url": "http://x", "timestamp": 8.5},
        {"type": "http_response", "event": "return", "url": "http://x", "duration_ms": 1, "timestamp": 9},
        ret("a", "shop.a", 10),
    ]
    recursion = [call("r1", "shop.r", 0, thread="worker", native_id=7), call("r2", "shop.r", 1, thread="worker"),
                 call("r3", "shop.r", 1.5, thread="worker"), ret("r3", "shop.r", 2, thread="worker"),
                 ret("r2", "shop.r", 3, thread="worker"), ret("r1", "shop.r", 4, thread="worker"),
                 {"type": "sql", "event": "call", "timestamp": 5},
                 {"type": "sql", "event": "return", "sql": "SELECT 2", "duration_ms": 0.25, "timestamp": 5.1}]
    store(db_path, "trc_S", main_thread, {7: recursion}, doc_format)

    status, lines, _ = tavi(capsys, monkeypatch, "show", "--db", db_path, "--summary")
    assert status == 0
    rows = [line.split() for line in lines[2:-1]]
    assert rows == [
        ["calls", "total", "ms", "own", "ms", "function"],
        ["2", "6000.000", "5000.000", "shop.b", "shop.py"],
        ["1", "10000.000", "4000.000", "shop.a", "shop.py"],
        ["3", "4000.000", "4000.000", "shop.r", "shop.py"],  # recursive: its outermost call's time
        ["1", "1000.000", "1000.000", "shop.c", "shop.py"],
    ]
    assert lines[-1] == "2 SQL statements in 2.750 ms · 1 log line · 1 exception · 1 HTTP call"

    _, lines, _ = tavi(capsys, monkeypatch, "show", "--db", db_path, "--summary", "--grep", "shop.b")
    assert [line.split()[-2] for line in lines[3:-1]] == ["shop.b"]
    _, lines, _ = tavi(capsys, monkeypatch, "show", "--db", db_path, "--summary", "--thread", "worker")
    assert [line.split()[0] for line in lines[3:-1]] == ["3"]
    assert lines[-1] == "1 SQL statement in 0.250 ms · 0 log lines · 0 exceptions · 0 HTTP calls"


def test_a_trace_five_thousand_calls_deep(capsys, monkeypatch, db_path):
    depth = 5000
    records = [call(f"f{level}", "down", level, caller=f"f{level - 1}" if level else None, line=5, n=level)
               for level in range(depth)]
    records += [ret(f"f{level}", "down", 2 * depth - level, level) for level in reversed(range(depth))]
    store(db_path, "trc_D", records)
    status, lines, err = tavi(capsys, monkeypatch, "show", "--db", db_path, columns=80)
    assert (status, err) == (0, "")
    calls = [number for number, line in enumerate(lines) if "down  app.py:1" in line]
    closings = [line for line in lines if "└ down" in line]
    assert (len(calls), len(closings)) == (depth, depth - 1)
    # Past a third of the width, a line says its depth instead of going further right.
    innermost = calls[-1]
    assert re.fullmatch(r" {26}\[5000\] down  app\.py:1  called from line 5  \(n=4999\)", lines[innermost])
    assert lines[innermost + 1] == " " * 37 + "→ 4999  2000.000 ms"
    assert lines[-1] == "  └ down  → 0  10000000.000 ms"
    assert max(map(len, lines)) <= 80

    status, lines, _ = tavi(capsys, monkeypatch, "show", "--db", db_path, "--summary")
    assert lines[-2].split() == ["5000", "10000000.000", "10000000.000", "down", "app.py"]


def test_a_document_that_does_not_decode_ends_show_with_one_line(capsys, monkeypatch, db_path):
    store(db_path, "trc_B", [call("m", "main", 0), ret("m", "main", 1)])
    with closing(sqlite3.connect(db_path)) as connection, connection:
        connection.execute("UPDATE traces SET document = substr(document, 1, length(document) - 20)")
    status, lines, err = tavi(capsys, monkeypatch, "show", "--db", db_path)
    assert status == 1
    assert lines[0] == "trace trc_B: 1 document(s)"
    assert err.startswith("tavi show: document 1 (stored ") and "does not decode" in err
    assert len(err.splitlines()) == 1


@pytest.mark.parametrize("options, said", [([], "(no records)"), (["--grep", "x"], "(no call or event holds 'x')")])
def test_nothing_to_show_is_said(capsys, monkeypatch, db_path, options, said):
    store(db_path, "trc_E", [] if not options else [call("m", "main", 0)])
    status, lines, _ = tavi(capsys, monkeypatch, "show", "--db", db_path, *options)
    assert (status, lines[-1]) == (0, said)


def test_show_stops_quietly_when_its_reader_goes(tmp_path, db_path):
    store(db_path, "trc_L", [record for n in range(5000)
                             for record in (call(f"f{n}", "leaf", n), ret(f"f{n}", "leaf", n + 0.5))])
    process = subprocess.Popen([sys.executable, "-m", "tavi", "show", "--db", str(db_path)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = process.stdout.readline()
    process.stdout.close()
    assert process.wait(timeout=60) == 0
    assert first == b"trace trc_L: 1 document(s)\n"
    assert process.stderr.read() == b""


# --- the list -----------------------------------------------------------------------------

def test_list_describes_each_trace_newest_first_and_pages(capsys, monkeypatch, db_path):
    store(db_path, "trc_1", [call("m", "main", 0), ret("m", "main", 1)], argv=["shop.py", "VIP"])
    store(db_path, "trc_2", REQUEST, {7: THREADS[7]}, "json", source="django")
    store(db_path, "trc_3", [{"type": "start_test", "framework": "pytest", "test": "tests/test_a.py::test_b"},
                             {"type": "end_test", "framework": "pytest", "test": "tests/test_a.py::test_b"}],
          source="pytest")

    status, lines, _ = tavi(capsys, monkeypatch, "list", "--db", db_path)
    assert status == 0
    assert lines[0::2] == ["trc_3  test tests/test_a.py::test_b", "trc_2  GET /books/1/ → 200 (8.0 ms)",
                           "trc_1  shop.py VIP"]
    facts = [line.strip().split(" · ") for line in lines[1::2]]
    assert [row[1:-1] for row in facts] == [
        ["pytest", "1 thread", "2 records"],
        ["django", "2 threads", f"{len(REQUEST) + 2} records", "1 SQL statement in 0.500 ms"],
        ["tavi run", "1 thread", "2 records"],
    ]
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", row[0]) for row in facts)
    assert all(re.fullmatch(r"\d+ bytes|\d+\.\d [KMG]iB", row[-1]) for row in facts)  # as stored

    _, lines, _ = tavi(capsys, monkeypatch, "list", "--db", db_path, "--limit", "2", "--page", "2")
    assert lines == ["trc_1  shop.py VIP", lines[1], "page 2 of 2 (3 traces; --page N for another)"]
    _, lines, _ = tavi(capsys, monkeypatch, "list", "--db", db_path, "--page", "2")
    assert lines == ["page 2 of 1 (3 traces; --page N for another)"]
    _, lines, _ = tavi(capsys, monkeypatch, "list", "--db", db_path, "--filter", "books")
    assert lines[0] == "trc_2  GET /books/1/ → 200 (8.0 ms)" and len(lines) == 2
    _, lines, _ = tavi(capsys, monkeypatch, "list", "--db", db_path, "--source", "nobody")
    assert lines == ["no traces match"]


def test_list_marks_an_unreadable_trace_and_lists_the_others(capsys, monkeypatch, db_path):
    store(db_path, "trc_good", [call("m", "main", 0), ret("m", "main", 1)])
    store(db_path, "trc_bad", [call("m", "main", 0), ret("m", "main", 1)])
    with closing(sqlite3.connect(db_path)) as connection, connection:
        connection.execute("UPDATE traces SET document = x'c1' WHERE trace_id = 'trc_bad'")

    status, lines, _ = tavi(capsys, monkeypatch, "list", "--db", db_path)
    assert status == 0
    assert [line.split()[0] for line in lines if not line.startswith(" ")] == ["trc_bad", "trc_good"]
    assert lines[2].startswith("    unreadable: document 1 (stored ") and "does not decode" in lines[2]
    assert "unreadable" not in "".join(lines[3:])


def test_texts_read_as_a_person_writes_them(capsys, monkeypatch, db_path):
    """A test's place as pytest prints it, a module's code without a line 0, the
    command line quoted as in a shell and the same in every document, the main
    thread called MainThread by every reader even when no frame names it."""
    module = {**call("m", "app.<module>", 0), "path": "app.py:0", "co_name": "<module>"}
    test = {"type": "start_test", "framework": "pytest", "test": "tests/x.py::test_x",
            "location": ["tests/x.py", 454, "test_x"]}
    store(db_path, "trc_T", [test, module, ret("m", "app.<module>", 1)], argv=["shop.py", "two words"])
    store(db_path, "trc_T", [{**test, "type": "end_test"}], argv=["changed.py"])
    store(db_path, "trc_H", [{"type": "log", "event": "return", "level": "INFO", "message": "hi"}])

    status, lines, _ = tavi(capsys, monkeypatch, "show", "--db", db_path, "trc_T")
    assert status == 0
    assert lines[:5] == [
        "trace trc_T: 2 document(s)",
        "documents 1-2: tavi 0.1.0, source 'tavi run', commit c0ffee, command: shop.py 'two words'",
        "thread MainThread (native id 1):",
        "  [test] tests/x.py::test_x (pytest)  at tests/x.py:455",
        "    app.<module>  app.py  → None  1000.000 ms",
    ]
    _, lines, _ = tavi(capsys, monkeypatch, "show", "--db", db_path, "--thread", "MainThread")
    assert lines[2] == "thread MainThread (native id 1):"
    _, out, _ = tavi(capsys, monkeypatch, "export", "--db", db_path, "--format", "chrome")
    names = [event["args"]["name"] for event in json.loads("\n".join(out))["traceEvents"]
             if event["name"] == "thread_name"]
    assert names == ["MainThread"]
