import json
import sqlite3
import threading
from datetime import datetime, timedelta, timezone

import msgpack
import pytest

from tavi.db import (
    TraceSummary,
    latest_trace_id,
    list_traces,
    load_trace_documents,
    save_trace_in_sqlite,
)

# Python 3.13 warns about a connection that is never closed.
pytestmark = pytest.mark.filterwarnings(
    "error::ResourceWarning", "error::pytest.PytestUnraisableExceptionWarning"
)

DOCUMENT = {"trace": "t1", "records": [{"event": "call", "args": [1, "ünï", None, 2.5]}]}


def save(db_path, trace_id, document, doc_format):
    if doc_format == "msgpack":
        save_trace_in_sqlite(db_path, trace_id, msgpack=msgpack.packb(document))
    else:
        save_trace_in_sqlite(db_path, trace_id, json_string=json.dumps(document))


@pytest.fixture(params=["msgpack", "json"])
def doc_format(request):
    return request.param


def stored_rows(db_path):
    with sqlite3.connect(db_path) as connection:
        rows = connection.execute(
            "SELECT trace_id, format, typeof(document) FROM traces ORDER BY id"
        ).fetchall()
    connection.close()
    return rows


@pytest.mark.parametrize("as_path", [str, lambda path: path], ids=["str", "Path"])
def test_save_creates_the_database_and_its_folders(tmp_path, doc_format, as_path):
    db_path = tmp_path / "new" / "folders" / "traces.db"
    save(as_path(db_path), "t1", DOCUMENT, doc_format)
    assert load_trace_documents(as_path(db_path), "t1") == [DOCUMENT]
    column_type = {"msgpack": "blob", "json": "text"}[doc_format]
    assert stored_rows(db_path) == [("t1", doc_format, column_type)]


def test_saving_twice_under_one_id_keeps_both_documents_in_order(tmp_path):
    db_path = tmp_path / "traces.db"
    save(db_path, "t1", {"part": 1}, "msgpack")
    save(db_path, "t1", {"part": 2}, "json")
    save(db_path, "t1", {"part": 3}, "msgpack")
    assert load_trace_documents(db_path, "t1") == [{"part": 1}, {"part": 2}, {"part": 3}]
    [summary] = list_traces(db_path)
    assert (summary.trace_id, summary.format, summary.documents) == ("t1", "msgpack", 3)


def test_msgpack_documents_may_have_non_str_keys(tmp_path):
    save(tmp_path / "traces.db", "t1", {1: b"raw", "nested": {2: [3]}}, "msgpack")
    assert load_trace_documents(tmp_path / "traces.db", "t1") == [{1: b"raw", "nested": {2: [3]}}]


@pytest.mark.parametrize(
    "arguments, error",
    [
        ({"trace_id": "t1"}, ValueError),
        ({"trace_id": "t1", "msgpack": b"\x90", "json_string": "[]"}, ValueError),
        ({"trace_id": "t1", "msgpack": "[]"}, TypeError),
        ({"trace_id": "t1", "json_string": b"[]"}, TypeError),
        ({"trace_id": 1, "json_string": "[]"}, TypeError),
    ],
    ids=["no document", "two documents", "str as msgpack", "bytes as json", "int trace id"],
)
def test_bad_arguments_are_refused_before_anything_is_created(tmp_path, arguments, error):
    db_path = tmp_path / "folder" / "traces.db"
    with pytest.raises(error):
        save_trace_in_sqlite(db_path, **arguments)
    assert not db_path.parent.exists()


def test_busy_timeout_is_how_long_a_save_waits_for_a_lock(tmp_path):
    db_path = tmp_path / "traces.db"
    save(db_path, "before", [], "json")
    locker = sqlite3.connect(db_path, isolation_level=None, check_same_thread=False)
    locker.execute("BEGIN EXCLUSIVE")
    # The lock goes away soon: a save that waited at all would then succeed.
    release = threading.Timer(0.5, locker.execute, ["COMMIT"])
    release.start()
    try:
        with pytest.raises(sqlite3.OperationalError, match="locked"):
            save_trace_in_sqlite(db_path, "refused", timeout=0, json_string="[]")
        save_trace_in_sqlite(db_path, "waited", timeout=60, json_string="[]")
    finally:
        release.join()
        locker.close()
    assert [summary.trace_id for summary in list_traces(db_path)] == ["waited", "before"]


def test_trace_id_is_stored_literally(tmp_path):
    db_path = tmp_path / "traces.db"
    trace_id = "x'); DROP TABLE traces; --"
    save(db_path, trace_id, DOCUMENT, "json")
    save(db_path, "other", {}, "json")
    assert load_trace_documents(db_path, trace_id) == [DOCUMENT]
    assert [summary.trace_id for summary in list_traces(db_path)] == ["other", trace_id]


def test_traces_are_listed_latest_first(tmp_path):
    db_path = tmp_path / "traces.db"
    started = datetime.now(timezone.utc)
    save(db_path, "a", {}, "json")
    save(db_path, "b", {}, "msgpack")
    save(db_path, "a", {}, "msgpack")
    save(db_path, "c", {}, "json")
    finished = datetime.now(timezone.utc)

    summaries = list_traces(db_path)
    assert [summary[:2] + summary[3:] for summary in summaries] == [
        ("c", "json", 1),
        ("a", "msgpack", 2),
        ("b", "msgpack", 1),
    ]
    assert all(isinstance(summary, TraceSummary) for summary in summaries)
    for summary in summaries:
        stored_at = datetime.fromisoformat(summary.stored_at)
        assert stored_at.utcoffset() == timedelta(0)
        # SQLite keeps milliseconds: allow for the rounding.
        assert started - timedelta(seconds=1) <= stored_at <= finished + timedelta(seconds=1)
    assert latest_trace_id(db_path) == "c"


@pytest.mark.parametrize(
    "read, empty",
    [(list_traces, []), (latest_trace_id, None), (lambda path: load_trace_documents(path, "a"), [])],
    ids=["list_traces", "latest_trace_id", "load_trace_documents"],
)
def test_reading_a_missing_or_blank_database(tmp_path, read, empty):
    missing = tmp_path / "missing" / "traces.db"
    with pytest.raises(FileNotFoundError, match="no trace database"):
        read(missing)
    assert not missing.parent.exists()

    blank = tmp_path / "blank.db"
    blank.touch()  # an empty file is an empty database
    assert read(blank) == empty
