import json
import os
import sqlite3
import subprocess
import sys
import threading
from contextlib import closing
from datetime import datetime, timedelta, timezone
from pathlib import Path

import msgpack
import pytest

from tavi.db import save_trace_in_sqlite
from tavi.reader import (
    StoredTrace,
    TraceDatabase,
    TraceDatabaseError,
    latest_trace_id,
    list_traces,
    load_trace_documents,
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
            "SELECT trace_id, format, encoding FROM traces ORDER BY id"
        ).fetchall()
    connection.close()
    return rows


@pytest.mark.parametrize("as_path", [str, lambda path: path], ids=["str", "Path"])
def test_save_creates_the_database_and_its_folders(tmp_path, doc_format, as_path):
    db_path = tmp_path / "new" / "folders" / "traces.db"
    save(as_path(db_path), "t1", DOCUMENT, doc_format)
    assert load_trace_documents(as_path(db_path), "t1") == [DOCUMENT]
    assert stored_rows(db_path) == [("t1", doc_format, "zstd")]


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
    assert all(isinstance(summary, StoredTrace) for summary in summaries)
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
    with pytest.raises(TraceDatabaseError, match="no trace database"):
        read(missing)
    assert not missing.parent.exists()

    blank = tmp_path / "blank.db"
    blank.touch()  # an empty file is an empty database
    assert read(blank) == empty


# --- the connection kept between saves ---------------------------------------------

def ids_stored(db_path):
    """The trace id of every document, in the order they were stored."""
    return [trace_id for trace_id, _, _ in stored_rows(db_path)]


def delete_database(db_path):
    for suffix in ("", "-wal", "-shm"):
        Path(f"{db_path}{suffix}").unlink(missing_ok=True)


def delete_database_file_alone(db_path):
    """Its write-ahead log and index are left behind."""
    db_path.unlink()


def in_a_thread_of_its_own(function, *args):
    thread = threading.Thread(target=function, args=args)
    thread.start()
    thread.join()


def replace_database(db_path):
    other = db_path.with_name("other.db")
    # Its connection closes as its thread ends, which leaves the whole
    # database in its one file.
    in_a_thread_of_its_own(save, other, "other", {}, "json")
    os.replace(other, db_path)


def move_away_and_back(db_path):
    """The same file, moved and brought back: nothing to notice."""
    moved = db_path.with_name("moved.db")
    os.replace(db_path, moved)
    os.replace(moved, db_path)


@pytest.mark.parametrize("change, stored", [
    (delete_database, ["second"]),
    (delete_database_file_alone, ["second"]),
    (replace_database, ["other", "second"]),
    (move_away_and_back, ["first", "second"]),
], ids=["deleted", "file alone deleted", "replaced", "moved and back"])
def test_the_next_save_goes_to_the_file_the_path_names_then(tmp_path, change, stored):
    db_path = tmp_path / "traces.db"
    save(db_path, "first", {}, "json")
    change(db_path)
    save(db_path, "second", {}, "json")
    assert ids_stored(db_path) == stored


def test_a_relative_path_follows_the_current_folder(tmp_path, monkeypatch):
    for folder in ("a", "b", "a"):
        (tmp_path / folder).mkdir(exist_ok=True)
        monkeypatch.chdir(tmp_path / folder)
        save("traces.db", folder, {}, "json")
    assert ids_stored(tmp_path / "a" / "traces.db") == ["a", "a"]
    assert ids_stored(tmp_path / "b" / "traces.db") == ["b"]


def test_each_thread_saves_on_its_own_connection(tmp_path):
    db_path = tmp_path / "traces.db"
    failures = []

    def saves(name):
        try:
            for i in range(20):
                save(db_path, f"{name}-{i}", DOCUMENT, "msgpack")
        except BaseException as error:  # reported below
            failures.append(error)

    threads = [threading.Thread(target=saves, args=(name,)) for name in "abcd"]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert sorted(ids_stored(db_path)) == sorted(f"{name}-{i}" for name in "abcd" for i in range(20))


def test_a_thread_keeps_its_connection_until_it_ends(tmp_path):
    db_path = tmp_path / "traces.db"
    write_ahead_log = Path(f"{db_path}-wal")
    saved, finish = threading.Event(), threading.Event()

    def saves_then_waits():
        save(db_path, "t1", {}, "json")
        saved.set()
        finish.wait(10)

    thread = threading.Thread(target=saves_then_waits)
    thread.start()
    try:
        assert saved.wait(10)
        # An open connection keeps the log; the last one to close empties it
        # into the database and removes it.
        assert write_ahead_log.exists()
    finally:
        finish.set()
        thread.join()
    assert not write_ahead_log.exists()
    assert ids_stored(db_path) == ["t1"]


def test_a_forked_child_saves_on_a_connection_of_its_own(tmp_path):
    db_path = tmp_path / "traces.db"
    save(db_path, "parent-before", {}, "json")
    child = os.fork()
    if child == 0:  # pragma: no cover (the child reports through its exit status)
        status = 1
        try:
            save(db_path, "child", {}, "json")
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    save(db_path, "parent-after", {}, "json")
    assert ids_stored(db_path) == ["parent-before", "child", "parent-after"]


def test_a_forked_child_that_exits_leaves_the_parents_connection_alone(tmp_path):
    # The child's interpreter goes through its whole shutdown, the parent's
    # kept connection included, in a thread the child does not have.
    db_path = tmp_path / "traces.db"
    program = (
        "import os, sys, threading\n"
        "from tavi.db import save_trace_in_sqlite as save\n"
        "path = sys.argv[1]\n"
        "save(path, 'parent', json_string='[]')\n"
        "saved, finish = threading.Event(), threading.Event()\n"
        "def worker():\n"
        "    save(path, 'worker', json_string='[]')\n"
        "    saved.set()\n"
        "    finish.wait()\n"
        "thread = threading.Thread(target=worker)\n"
        "thread.start()\n"
        "saved.wait()\n"
        "child = os.fork()\n"
        "if child == 0:\n"
        "    sys.exit(0)\n"
        "os.waitpid(child, 0)\n"
        "finish.set()\n"
        "thread.join()\n"
        "save(path, 'parent-after', json_string='[]')\n"
    )
    # Python warns about a fork while threads run: not what this is about.
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", program, str(db_path)],
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert ids_stored(db_path) == ["parent", "worker", "parent-after"]


def test_a_stored_trace_survives_the_crash_of_its_program(tmp_path):
    db_path = tmp_path / "traces.db"
    program = (
        "import os, sys\n"
        "from tavi.db import save_trace_in_sqlite\n"
        "save_trace_in_sqlite(sys.argv[1], 'stored', json_string='[]')\n"
        "os._exit(3)  # no cleanup: the connection is never closed\n"
    )
    done = subprocess.run([sys.executable, "-c", program, str(db_path)])
    assert done.returncode == 3
    assert load_trace_documents(db_path, "stored") == [[]]


def test_the_database_is_in_wal_mode(tmp_path):
    # Readers do not block a save, and a save does not wait for the disk.
    db_path = tmp_path / "traces.db"
    save(db_path, "t1", {}, "json")
    with closing(sqlite3.connect(db_path)) as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone() == ("wal",)


@pytest.mark.parametrize("existing_page_size, page_size, checkpoint_pages", [
    (None, 4096, 4096),     # a new database
    (16384, 16384, 1024),   # one made before, or by another program: left as it is
])
def test_page_size_and_checkpoint_interval(tmp_path, existing_page_size, page_size, checkpoint_pages):
    db_path = tmp_path / "traces.db"
    if existing_page_size is not None:
        with closing(sqlite3.connect(db_path)) as connection:
            connection.execute(f"PRAGMA page_size = {existing_page_size}")
            connection.execute("CREATE TABLE other (x)")
            connection.commit()
    save(db_path, "t1", {"records": ["x" * 50_000]}, "json")
    save(db_path, "t2", {}, "msgpack")

    with closing(sqlite3.connect(db_path)) as connection:
        assert connection.execute("PRAGMA page_size").fetchone() == (page_size,)
    import tavi.db
    kept = tavi.db._kept().connection
    assert kept.execute("PRAGMA wal_autocheckpoint").fetchone() == (checkpoint_pages,)
    assert [len(doc) for doc in load_trace_documents(db_path, "t1")] == [1]


FIRST_SAVE_TOGETHER = """\
import os, sys
from tavi.db import save_trace_in_sqlite

db_path, go, me = sys.argv[1:]
open(f"{go}.{me}", "w").close()
while not os.path.exists(go):
    pass  # all start at once
save_trace_in_sqlite(db_path, f"trace-{me}", timeout=60, json_string="[]")
"""
PROCESSES, ROUNDS = 8, 10


def test_processes_creating_one_database_together_all_store_their_first_trace(tmp_path):
    for round in range(ROUNDS):
        db_path, go = tmp_path / f"round-{round}.sqlite3", tmp_path / f"go-{round}"
        savers = [subprocess.Popen([sys.executable, "-c", FIRST_SAVE_TOGETHER, db_path, go, str(me)],
                                   stderr=subprocess.PIPE, text=True)
                  for me in range(PROCESSES)]
        while len(list(tmp_path.glob(f"{go.name}.*"))) < PROCESSES:
            assert all(saver.poll() is None for saver in savers)
        go.touch()
        errors = [saver.communicate(timeout=60)[1] for saver in savers]
        assert [saver.returncode for saver in savers] == [0] * PROCESSES, errors
        assert sorted(summary.trace_id for summary in list_traces(db_path)) == [
            f"trace-{me}" for me in range(PROCESSES)]


def test_a_large_document_is_stored_whole(tmp_path):
    # Large ones are written into room made for them rather than bound.
    db_path = tmp_path / "traces.db"
    document = {"records": [{"value": "v" * 1000, "n": n} for n in range(2000)]}
    save(db_path, "large", document, "msgpack")
    save(db_path, "small", {}, "msgpack")
    assert load_trace_documents(db_path, "large") == [document]
    assert stored_rows(db_path) == [("large", "msgpack", "zstd"), ("small", "msgpack", "zstd")]


# --- compressed documents --------------------------------------------------------

def records_document(count):
    """A trace document of `count` frame records, several MiB past a few 10^4."""
    records = [{"type": "frame", "event": "call", "co_name": f"f{i}", "frame_id": f"frm_{i:026d}",
                "locals": {"i": i, "text": "x" * (i % 200)}} for i in range(count)]
    return {"trace_id": "big", "frames_of_interest": records, "frames": {}}


def test_documents_are_stored_compressed_and_read_back_anywhere(tmp_path, doc_format):
    db_path = tmp_path / "traces.sqlite3"
    document = records_document(40_000)
    save(db_path, "big", document, doc_format)
    with closing(sqlite3.connect(db_path)) as connection:
        (stored_bytes, size, frames), = connection.execute(
            "SELECT length(document), size, length(chunks) / 4 FROM traces").fetchall()

    assert stored_bytes * 10 < size and frames == -(-size // (1024 * 1024)) > 2
    assert load_trace_documents(db_path, "big") == [document]
    with TraceDatabase(db_path) as database:
        trace = database.trace("big")
        positions = [position for position, _ in trace.records("main")]
        # A record deep in a later frame, found again by its position.
        found = [trace.record_at(positions[i])["co_name"] for i in (0, 21_000, 39_999)]
    assert found == ["f0", "f21000", "f39999"]


OLD_LAYOUT = """
CREATE TABLE traces (
    id INTEGER PRIMARY KEY AUTOINCREMENT, trace_id TEXT NOT NULL,
    format TEXT NOT NULL CHECK (format IN ('msgpack', 'json')), document BLOB NOT NULL,
    stored_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
PRAGMA user_version = 1;
"""


def test_a_database_of_the_first_layout_is_read_and_written_as_it_is(tmp_path):
    db_path = tmp_path / "old.sqlite3"
    with closing(sqlite3.connect(db_path)) as connection:
        connection.executescript(OLD_LAYOUT)
        with connection:
            connection.execute("INSERT INTO traces (trace_id, format, document) VALUES ('old', 'msgpack', ?)",
                               (msgpack.packb(DOCUMENT),))
    save(db_path, "new", DOCUMENT, "msgpack")

    assert load_trace_documents(db_path, "old") == load_trace_documents(db_path, "new") == [DOCUMENT]
    with closing(sqlite3.connect(db_path)) as connection:
        assert connection.execute("PRAGMA user_version").fetchall() == [(1,)]
        assert [row[1] for row in connection.execute("PRAGMA table_info(traces)")] == [
            "id", "trace_id", "format", "document", "stored_at"]


@pytest.mark.parametrize("damage", [
    "UPDATE traces SET document = substr(document, 1, length(document) / 2) WHERE trace_id = 'damaged'",
    "UPDATE traces SET document = zeroblob(length(document)) WHERE trace_id = 'damaged'",
    "UPDATE traces SET chunks = x'0102' WHERE trace_id = 'damaged'",
    "UPDATE traces SET encoding = NULL WHERE trace_id = 'damaged'",
], ids=["cut short", "zeroed", "frame sizes damaged", "encoding lost"])
def test_a_damaged_compressed_document_fails_alone(tmp_path, damage):
    db_path = tmp_path / "traces.sqlite3"
    save(db_path, "damaged", records_document(10_000), "msgpack")
    save(db_path, "sound", DOCUMENT, "msgpack")
    with closing(sqlite3.connect(db_path)) as connection, connection:
        connection.execute(damage)

    from tavi.reader import DocumentError

    with pytest.raises(DocumentError, match="does not decode|unknown encoding"):
        load_trace_documents(db_path, "damaged")
    assert load_trace_documents(db_path, "sound") == [DOCUMENT]


def request_document(number):
    """A small document, as a request's is: records of the same shape, with
    the values of this request."""
    records = [{"type": "frame", "event": event, "co_name": f"view_{i % 5}", "qualname": f"shop.views.view_{i % 5}",
                "path": f"/srv/shop/views.py:{10 + i}", "frame_id": f"frm_{number:08d}{i:018d}",
                "timestamp": 1700000000.0 + number + i / 1000, "thread": "MainThread",
                "locals": {"order": number * 7 + i, "user": f"user{number % 13}"}}
               for i in range(40) for event in ("call", "return")]
    return {"trace_id": f"trc_{number}", "frames_of_interest": records, "frames": {},
            "meta": {"source": "django"}, "command_line_args": ["manage.py", "runserver"]}


def frame_dictionaries(db_path):
    """The dictionary id that each stored document's first frame names (0: none), in storing order."""
    import zstandard

    with closing(sqlite3.connect(db_path)) as connection:
        return [zstandard.get_frame_parameters(document).dict_id
                for document, in connection.execute("SELECT document FROM traces ORDER BY id")]


def test_small_documents_are_compressed_with_a_dictionary_trained_on_the_first_ones(tmp_path, doc_format):
    from tavi.db import Dictionary

    db_path = tmp_path / "traces.sqlite3"
    count = Dictionary.SAMPLES + 8
    for number in range(Dictionary.SAMPLES):
        save(db_path, f"trc_{number}", request_document(number), doc_format)
    # Opened before the dictionary exists: it finds it once documents need it.
    with TraceDatabase(db_path) as reader:
        for number in range(Dictionary.SAMPLES, count):
            save(db_path, f"trc_{number}", request_document(number), doc_format)
        assert reader.trace("trc_20").documents[0].decoded() == request_document(20)

    with closing(sqlite3.connect(db_path)) as connection:
        assert connection.execute("PRAGMA user_version").fetchone() == (3,)
        (dictionary_id, size), = connection.execute("SELECT id, length(data) FROM dictionaries").fetchall()
        sizes = [size for size, in connection.execute("SELECT length(document) FROM traces ORDER BY id")]
    assert 0 < size <= Dictionary.SIZE
    assert frame_dictionaries(db_path) == [0] * Dictionary.SAMPLES + [dictionary_id] * (count - Dictionary.SAMPLES)
    # The same kind of document takes less room with it.
    assert max(sizes[Dictionary.SAMPLES:]) < min(sizes[:Dictionary.SAMPLES])
    for number in range(count):
        assert load_trace_documents(db_path, f"trc_{number}") == [request_document(number)]


def test_a_database_of_the_second_layout_gets_no_dictionary(tmp_path):
    from tavi.db import Dictionary

    db_path = tmp_path / "traces.sqlite3"
    save(db_path, "trc_0", request_document(0), "msgpack")
    import tavi.db
    tavi.db._kept().forget()
    # What the tavi before dictionaries made.
    with closing(sqlite3.connect(db_path)) as connection, connection:
        connection.execute("DROP TABLE dictionaries")
        connection.execute("PRAGMA user_version = 2")
    for number in range(1, 2 * Dictionary.SAMPLES):
        save(db_path, f"trc_{number}", request_document(number), "msgpack")

    with closing(sqlite3.connect(db_path)) as connection:
        assert connection.execute("PRAGMA user_version").fetchone() == (2,)
        assert ("dictionaries",) not in connection.execute("SELECT name FROM sqlite_master").fetchall()
    assert set(frame_dictionaries(db_path)) == {0}
    assert load_trace_documents(db_path, "trc_30") == [request_document(30)]


def test_a_damaged_dictionary_makes_its_documents_unreadable_and_no_other(tmp_path):
    from tavi.db import Dictionary

    db_path = tmp_path / "traces.sqlite3"
    for number in range(Dictionary.SAMPLES + 2):
        save(db_path, f"trc_{number}", request_document(number), "msgpack")
    import tavi.db
    tavi.db._kept().forget()
    with closing(sqlite3.connect(db_path)) as connection, connection:
        connection.execute("UPDATE dictionaries SET data = zeroblob(length(data))")

    from tavi.reader import DocumentError

    with pytest.raises(DocumentError, match="does not decode: .*Dictionary mismatch"):
        load_trace_documents(db_path, f"trc_{Dictionary.SAMPLES + 1}")
    assert load_trace_documents(db_path, "trc_3") == [request_document(3)]
    assert [summary.trace_id for summary in list_traces(db_path)][-1:] == ["trc_0"]
