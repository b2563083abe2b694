"""Reading stored traces back: documents streamed record by record, trace
summaries, and the walk that nests calls and framework events."""

import json
import sqlite3
import textwrap
from contextlib import closing

import msgpack
import pytest

from tavi.db import save_trace_in_sqlite
from tavi.reader import MAIN, DocumentError, Position, TraceDatabase, UnknownTraceError, load_trace_documents
from tavi.walk import walk


def frame(event, frame_id, name, at, **extra):
    return {"path": f"app.py:{at}", "co_name": name, "qualname": name, "event": event, "frame_id": frame_id,
            "arg": extra.pop("arg", None), "locals": {}, "thread": extra.pop("thread", "MainThread"),
            "thread_native_id": 1, "timestamp": float(at), "type": "frame", "user_code_call_site": None}


def document(trace_id, main=(), others=None, argv=("app.py",), source="tavi run"):
    return {"command_line_args": list(argv), "current_commit_sha": None, "frames": others or {},
            "frames_of_interest": list(main), "main_thread_id": 1,
            "meta": {"version": "0", "source": source, "use_frame_boundaries": True},
            "timestamp": 1.0, "trace_id": trace_id}


def store(db_path, doc, doc_format="msgpack"):
    if doc_format == "msgpack":
        save_trace_in_sqlite(db_path, doc["trace_id"], msgpack=msgpack.packb(doc))
    else:
        doc = {**doc, "frames": {str(key): value for key, value in doc["frames"].items()},
               "main_thread_id": str(doc["main_thread_id"])}
        save_trace_in_sqlite(db_path, doc["trace_id"], json_string=json.dumps(doc, separators=(",", ":")))


REQUEST = [
    {"type": "django_request", "event": "call", "method": "GET", "path": "/books/?page=2", "timestamp": 10.0},
    frame("call", "frm_A", "books", 11),
    {"type": "sql", "event": "call", "timestamp": 12.0, "call_site": {"call_frame_id": "frm_A", "line_number": 4}},
    {"type": "sql", "event": "return", "sql": "SELECT 1", "duration_ms": 1.5, "timestamp": 12.5},
    {"type": "sql", "event": "call", "timestamp": 13.0},
    {"type": "sql", "event": "return", "sql": "SELECT 2", "duration_ms": 0.25, "timestamp": 13.5},
    {"type": "log", "event": "return", "level": "WARNING", "message": "slow", "timestamp": 14.0},
    frame("return", "frm_A", "books", 15, arg=[1, 2]),
    {"type": "django_response", "event": "return", "method": "GET", "path": "/books/?page=2", "status": 200,
     "view": "books", "duration_ms": 6.0, "timestamp": 16.0},
]


@pytest.mark.parametrize("doc_format", ["msgpack", "json"])
def test_records_come_back_by_thread_across_documents_and_by_position(tmp_path, doc_format):
    db_path = tmp_path / "traces.sqlite3"
    worker = [frame("call", "frm_W", "work", 20, thread="worker"), frame("return", "frm_W", "work", 21)]
    store(db_path, document("trc_T", REQUEST[:4], {7: worker[:1]}), doc_format)
    store(db_path, document("trc_T", REQUEST[4:], {7: worker[1:], 9: []}), doc_format)

    with TraceDatabase(db_path) as database:
        trace = database.trace("trc_T")
        threads = trace.threads()
        assert [(info.key, info.name, info.native_id, info.records) for info in threads] == [
            (MAIN, "MainThread", 1, len(REQUEST)), (7, "worker", 7, 2)]
        main = list(trace.records(MAIN))
        assert [record for _, record in main] == REQUEST
        assert [record for _, record in trace.records(7)] == worker
        for position, record in main + list(trace.records(7)):
            assert Position.parse(str(position)) == position
            assert trace.record_at(position) == record
        # Stopping halfway through a thread still leaves the next one readable.
        pairs = iter(trace.documents[0].threads())
        key, records = next(pairs)
        next(records)
        assert next(pairs)[0] == MAIN
        assert trace.documents[1].header()["trace_id"] == "trc_T"


def test_a_traced_program_reads_back_as_stored(tmp_path):
    """A real trace with threads, saved in several parts."""
    program = tmp_path / "prog.py"
    program.write_text(textwrap.dedent("""\
        import threading
        def leaf(n):
            return [n] * 50
        def branch(n):
            return [leaf(i) for i in range(n)]
        threads = [threading.Thread(target=branch, args=(40,)) for _ in range(3)]
        for thread in threads: thread.start()
        for thread in threads: thread.join()
        branch(100)
    """))
    import subprocess
    import sys
    db_path = tmp_path / "traces.sqlite3"
    subprocess.run([sys.executable, "-m", "tavi", "run", "--threads", "--max-buffer-bytes", "20000",
                    "--db", str(db_path), str(program)], check=True, capture_output=True)
    with TraceDatabase(db_path) as database:
        trace = database.trace(database.latest_trace_id())
        assert len(trace.documents) > 3
        stored = load_trace_documents(db_path, trace.trace_id)
        expected = {MAIN: [r for doc in stored for r in doc["frames_of_interest"]]}
        for doc in stored:
            for key, records in doc["frames"].items():
                expected.setdefault(key, []).extend(records)
        assert {info.key for info in trace.threads()} == {key for key, records in expected.items() if records}
        for key, records in expected.items():
            assert [record for _, record in trace.records(key)] == records
        summary = database.summary(trace.trace_id)
        assert (summary.records, summary.threads) == (sum(map(len, expected.values())), 4)
        assert summary.description() == str(program)


def test_summaries_describe_filter_and_page(tmp_path):
    db_path = tmp_path / "traces.sqlite3"
    store(db_path, document("trc_1", [frame("call", "frm_1", "main", 1), frame("return", "frm_1", "main", 3)],
                            argv=["shop.py", "VIP"]))
    store(db_path, document("trc_2", REQUEST, source="django"), "json")
    tests = [{"type": "start_test", "framework": "pytest", "test": "tests/test_a.py::test_b"},
             {"type": "raised", "event": "return", "frame_id": "frm_X", "exception": "ValueError"},
             {"type": "end_test", "framework": "pytest", "test": "tests/test_a.py::test_b"}]
    store(db_path, document("trc_3", tests, source="pytest"))

    with TraceDatabase(db_path) as database:
        page, total = database.summaries()
        assert total == 3
        assert [(s.trace_id, s.description()) for s in page] == [
            ("trc_3", "test tests/test_a.py::test_b"),
            ("trc_2", "GET /books/?page=2 → 200 (6.0 ms)"),
            ("trc_1", "shop.py VIP"),
        ]
        request = page[1]
        assert (request.sql_count, request.sql_ms, request.logs, request.records, request.threads) == (
            2, 1.75, 1, len(REQUEST), 1)
        assert request.duration_ms == 6000.0
        assert page[0].exceptions == 1
        assert [s.trace_id for s in database.summaries(limit=1, offset=1)[0]] == ["trc_2"]
        assert [s.trace_id for s in database.summaries(text="BOOKS")[0]] == ["trc_2"]  # function and path
        assert [s.trace_id for s in database.summaries(text="vip")[0]] == ["trc_1"]
        assert database.summaries(source="pytest")[1] == 1
        assert database.sources() == ["django", "pytest", "tavi run"]
        with pytest.raises(UnknownTraceError, match="no trace trc_9 in"):
            database.trace("trc_9")


@pytest.mark.parametrize("damage", ["truncated", "not msgpack", "bad json"])
def test_a_document_that_does_not_decode_marks_its_trace_only(tmp_path, damage):
    db_path = tmp_path / "traces.sqlite3"
    store(db_path, document("trc_good", REQUEST))
    store(db_path, document("trc_bad", REQUEST))
    with closing(sqlite3.connect(db_path)) as connection, connection:
        blob, = connection.execute("SELECT document FROM traces WHERE trace_id = 'trc_bad'").fetchone()
        doc_format, blob = {"truncated": ("msgpack", blob[:len(blob) // 2]), "not msgpack": ("msgpack", b"\xc1"),
                            "bad json": ("json", '{"command_line_args":["a"],"frames":{"1":[{"x":')}[damage]
        connection.execute("UPDATE traces SET document = ?, format = ? WHERE trace_id = 'trc_bad'",
                           (blob, doc_format))

    with TraceDatabase(db_path) as database:
        bad, good = database.summaries()[0]
        assert good.unreadable is None and good.sql_count == 2
        assert "document 1" in bad.unreadable and "does not decode" in bad.unreadable
        with pytest.raises(DocumentError):
            list(database.trace("trc_bad").records(MAIN))


# --- summaries kept with the traces ----------------------------------------

TESTS = [{"type": "start_test", "framework": "pytest", "test": "tests/test_a.py::test_b", "timestamp": 30.0},
         {"type": "raised", "event": "return", "frame_id": "frm_X", "exception": "ValueError"},
         {"type": "http_request", "event": "call", "url": "http://a/", "timestamp": 31.0},
         {"type": "http_request", "event": "call", "url": "http://a/", "timestamp": 31.5},
         {"type": "http_response", "event": "return", "timestamp": 32.0},
         {"type": "http_response", "event": "return", "timestamp": 32.5},
         7, {"type": "frame", "qualname": "", "co_name": "fallback", "timestamp": 33},
         {"type": "frame", "qualname": 5, "co_name": "never"}, {"type": "frame", "co_name": "plain"},
         {"type": "end_test", "framework": "pytest", "test": "tests/test_a.py::test_b", "timestamp": 34.0}]


def counted_afresh(database, trace_id):
    from tavi.reader import summarize

    return summarize(database.trace(trace_id))


def test_a_saved_trace_is_listed_from_the_summary_kept_as_its_parts_came(tmp_path, monkeypatch):
    db_path = tmp_path / "traces.sqlite3"
    store(db_path, document("trc_T", REQUEST[:4], {7: TESTS[:4]}))
    store(db_path, document("trc_T", REQUEST[4:], {7: TESTS[4:], 9: []}))
    store(db_path, document("trc_J", TESTS, {5: REQUEST}, source="pytest"), "json")
    with TraceDatabase(db_path) as database:
        expected = {trace_id: counted_afresh(database, trace_id) for trace_id in ("trc_T", "trc_J")}

    from tavi.reader import Document

    def no_reading(*args):
        raise AssertionError("a document was read")

    monkeypatch.setattr(Document, "threads", no_reading)
    with TraceDatabase(db_path) as database:
        page, total = database.summaries()
        assert {summary.trace_id: summary for summary in page} == expected and total == 2
        assert [summary.trace_id for summary in database.summaries(text="fallback")[0]] == ["trc_J", "trc_T"]
        assert database.sources() == ["pytest", "tavi run"]
    summary = expected["trc_T"]
    assert (summary.documents, summary.threads, summary.records, summary.sql_count, summary.http_calls,
            summary.exceptions, summary.tests) == (2, 2, len(REQUEST) + len(TESTS), 2, 1, 1,
                                                   ["tests/test_a.py::test_b"])
    assert summary.functions == {"books", "fallback", "plain"}


@pytest.mark.parametrize("text", ['[1]', '{"frames": 3}', '{"frames": {"1": 5}}', '{"frames_of_interest": {}}',
                                  '{"frames_of_interest": [{"type": "log"}, 7'])
def test_a_json_document_that_is_no_trace_is_unreadable_counted_at_its_save_as_by_a_reader(tmp_path, text):
    db_path = tmp_path / "traces.sqlite3"
    save_trace_in_sqlite(db_path, "trc_bad", json_string=text)
    with TraceDatabase(db_path) as database:
        (kept,), _ = database.summaries()
        afresh = counted_afresh(database, "trc_bad")
    assert "does not decode" in kept.unreadable and "does not decode" in afresh.unreadable


def damage_summary(change):
    def damage(connection):
        connection.execute(f"UPDATE summaries SET {change} WHERE trace_id = 'trc_T'")
    return damage


def forget_summaries(connection):
    connection.execute("DROP TABLE summaries")


def store_without_counting(connection):
    # What a save by an earlier tavi leaves: a row the summary does not count.
    connection.execute("INSERT INTO traces (trace_id, format, document) SELECT trace_id, format, document "
                       "FROM traces WHERE trace_id = 'trc_T' AND encoding IS NULL")


@pytest.mark.parametrize("damage", [
    forget_summaries,
    damage_summary("tally = 'not json'"),
    damage_summary("tally = '[1, 2]'"),
    damage_summary("tally = '{\"records\": \"many\"}'"),
    damage_summary("last_row = last_row - 1"),
    damage_summary("documents = 7"),
    damage_summary("size = 1"),
    lambda connection: connection.execute("DELETE FROM traces WHERE id = 1"),
    # Of the same length: only its bytes tell.
    lambda connection: connection.execute("UPDATE traces SET document = zeroblob(length(document)) WHERE id = 1"),
    lambda connection: connection.execute(
        "INSERT INTO traces (trace_id, format, document) VALUES ('trc_T', 'msgpack', ?)",
        (msgpack.packb(document("trc_T", REQUEST[:2])),)),
], ids=["no summaries", "not json", "not an object", "wrong types", "not the latest row", "other count",
        "other size", "a document removed", "a document's bytes lost", "a document stored by an earlier tavi"])
def test_a_summary_that_disagrees_with_its_documents_is_counted_again_and_kept(tmp_path, damage):
    db_path = tmp_path / "traces.sqlite3"
    store(db_path, document("trc_T", REQUEST[:4]))
    store(db_path, document("trc_T", REQUEST[4:]))
    store(db_path, document("trc_U", TESTS))
    with closing(sqlite3.connect(db_path)) as connection, connection:
        damage(connection)

    with TraceDatabase(db_path) as database:
        assert database.sources() == ["tavi run"]
        listed = {summary.trace_id: summary for summary in database.summaries()[0]}
        assert listed == {trace_id: counted_afresh(database, trace_id) for trace_id in ("trc_T", "trc_U")}
        assert listed["trc_U"].unreadable is None and listed["trc_U"].records == len(TESTS)
    with closing(sqlite3.connect(db_path)) as connection:
        kept = connection.execute("SELECT trace_id, last_row, documents, size, json_valid(tally) FROM summaries "
                                  "ORDER BY trace_id").fetchall()
        latest = connection.execute("SELECT trace_id, MAX(id), COUNT(*), SUM(length(document)), 1 FROM traces "
                                    "GROUP BY trace_id ORDER BY trace_id").fetchall()
    assert kept == latest
    # Kept as counted: a later reader reads it as it is.
    from tavi.reader import Document

    with TraceDatabase(db_path) as database, pytest.MonkeyPatch.context() as patch:
        patch.setattr(Document, "threads", lambda *args: pytest.fail("a document was read"))
        assert {summary.trace_id: summary for summary in database.summaries()[0]} == listed


def test_a_reader_leaves_a_database_of_the_first_layout_as_it_is_and_waits_for_no_program(tmp_path):
    first_layout, busy = tmp_path / "first.sqlite3", tmp_path / "busy.sqlite3"
    with closing(sqlite3.connect(first_layout)) as connection:
        connection.executescript("""
            CREATE TABLE traces (id INTEGER PRIMARY KEY AUTOINCREMENT, trace_id TEXT NOT NULL,
                format TEXT NOT NULL, document BLOB NOT NULL,
                stored_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));
            PRAGMA user_version = 1;""")
    for db_path in (first_layout, busy):
        store(db_path, document("trc_T", REQUEST))
    with closing(sqlite3.connect(busy)) as connection, connection:
        connection.execute("DELETE FROM summaries")  # as an earlier tavi left it

    def listed(db_path):
        with TraceDatabase(db_path) as database:
            [summary] = database.summaries()[0]
            assert summary == counted_afresh(database, "trc_T") and summary.sql_count == 2
        with closing(sqlite3.connect(db_path)) as connection:
            tables = {name for name, in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            return tables, "summaries" in tables and connection.execute("SELECT COUNT(*) FROM summaries").fetchall()

    assert listed(first_layout) == ({"traces", "sqlite_sequence"}, False)
    with closing(sqlite3.connect(busy, isolation_level=None)) as program:
        program.execute("BEGIN IMMEDIATE")  # a program storing meanwhile
        assert listed(busy)[1] == [(0,)]
        program.execute("ROLLBACK")
    assert listed(busy)[1] == [(1,)]


SQL_TIMES = [{"type": "sql", "event": "return", "duration_ms": value, "timestamp": 40.0}
             for value in (0.1, 0.2, 3, True, "slow", None, 2**63, -7, 1e308)] + [{"type": "sql", "duration_ms": 0.3}]
WORKER_TASK = [{"type": "worker_task", "event": "call", "framework": "celery", "task": "shop.ship", "id": "t1",
                "state": None, "timestamp": 50.0},
               {"type": "worker_task", "event": "return", "task": "shop.ship", "state": "SUCCESS",
                "duration_ms": 4.5, "result": [1, {"a": b"x"}], "timestamp": 51.0},
               {"type": "worker_task", "event": "return", "state": "FAILURE", "id": "t2"}]
ODD = [{"type": "log", "timestamp": 2**64 - 1}, {"type": "exception", "timestamp": 1e300},
       {"type": "template", "event": "call", "timestamp": -3}, {"type": 7, "timestamp": 60.5},
       {"type": b"sql", "event": "call"}, {"type": "start_test", "test": 5}, {"type": "start_test", "test": "t::a"},
       {"type": "start_test", "test": "t::b"}, {"type": "start_test", "test": "t::a"},
       {"type": "django_response", "status": [200], "view": {"name": "v"}, "method": None}, [1, 2], None,
       {"type": "frame", "qualname": None, "co_name": 3}, {"type": "frame", "qualname": 0, "co_name": "zero"}]


@pytest.mark.parametrize("documents", [
    pytest.param([document("trc_T", REQUEST + TESTS, {7: TESTS, 2**40: REQUEST, "odd": [1.5]})], id="every kind"),
    pytest.param([document("trc_T", REQUEST[:3] + TESTS[2:4], {7: SQL_TIMES[:4]}),
                  document("trc_T", REQUEST[3:] + TESTS[4:6], {7: SQL_TIMES[4:], 9: TESTS[2:3]})],
                 id="counted on across parts"),
    pytest.param([document("trc_T", WORKER_TASK[:1], argv=[1, b"\xff", "x"]), document("trc_T", WORKER_TASK[1:])],
                 id="a task"),
    pytest.param([document("trc_T", ODD + REQUEST, {3: ODD[::-1]}, source=5)], id="odd records"),
    pytest.param([{"frames_of_interest": REQUEST, "meta": "none"}, {"frames": {1: TESTS}, "command_line_args": 3}],
                 id="odd headers"),
])
def test_the_native_digest_counts_as_the_records_do(documents):
    from tavi.reader import Tally, UnstoredDocument

    class ByRecord(UnstoredDocument):
        def digest(self, sql_ms):
            return None

    native, by_record = Tally(), Tally()
    for number, doc in enumerate(documents):
        content = msgpack.packb(doc)
        assert UnstoredDocument(number, "msgpack", content, "now").digest(0.0) is not None
        # Counted on from the state a save keeps, as tavi.db does.
        native, by_record = (Tally(json.loads(json.dumps(tally.state(), default=repr)))
                             for tally in (native, by_record))
        native.add(UnstoredDocument(number, "msgpack", content, "now"))
        by_record.add(ByRecord(number, "msgpack", content, "now"))
        assert native.unreadable is None
        assert native.state() == by_record.state()
        assert native.summary("trc_T", "now", "msgpack", 1) == by_record.summary("trc_T", "now", "msgpack", 1)


def outline(records):
    """The walk of the records, each step in short."""
    steps = []
    for step, node in walk((Position(0, number), record) for number, record in enumerate(records)):
        label = node.name if node.kind == "frame" else node.kind
        flags = "".join(["!" if node.raised else "", "?" if not node.call_recorded else "",
                         "…" if step == "leave" and not node.closed else ""])
        steps.append(f"{step} {label}{flags}@{node.depth}")
    return steps


RAISED = {"type": "raised", "event": "return", "frame_id": "frm_B", "exception": "KeyError"}


@pytest.mark.parametrize("records, expected", [
    pytest.param(REQUEST, [
        "enter django_request@0", "enter books@1", "enter sql@2", "leave sql@2", "enter sql@2", "leave sql@2",
        "event log@2", "leave books@1", "leave django_request@0"], id="a request brackets the view"),
    pytest.param([frame("call", "frm_A", "a", 1), frame("call", "frm_B", "b", 2), frame("return", "frm_B", "b", 3),
                  RAISED, frame("return", "frm_A", "a", 4)],
                 ["enter a@0", "enter b@1", "leave b!@1", "leave a@0"], id="a raised record goes with its frame"),
    pytest.param([frame("return", "frm_Z", "z", 1), frame("call", "frm_A", "a", 2)],
                 ["enter z?@0", "leave z?@0", "enter a@0", "leave a…@0"], id="calls before and after recording"),
    pytest.param([frame("call", "frm_A", "a", 1), frame("call", "frm_B", "b", 2), frame("return", "frm_A", "a", 3)],
                 ["enter a@0", "enter b@1", "leave b…@1", "leave a@0"], id="an outer return closes inner calls"),
    pytest.param([{"type": "start_test", "test": "t"}, frame("call", "frm_A", "a", 1),
                  {"type": "sql", "event": "call"}, frame("return", "frm_A", "a", 2), {"type": "end_test", "test": "t"}],
                 ["enter start_test@0", "enter a@1", "enter sql@2", "leave sql…@2", "leave a@1", "leave start_test@0"],
                 id="a hook call without its return"),
    pytest.param([{"type": "django_response", "event": "return"}, {"type": "sql", "event": "return"}, 42],
                 ["event django_response@0", "event sql@0", "event unknown@0"], id="ends without their starts"),
])
def test_walk_nests_calls_and_framework_events(records, expected):
    assert outline(records) == expected
