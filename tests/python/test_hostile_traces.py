"""Every reader (list, show, export, the viewer's API) against databases a
crash, a partial copy or a hostile program left: each answers at once, in
a line a person can read, and passes no control character to the terminal."""

import contextlib
import json
import signal
import sqlite3
from contextlib import closing

import pytest

from tavi.__main__ import main
from tavi.reader import TraceDatabase
from tavi.viewer.app import Viewer
from viewer_support import Records, document, run_tavi, store

READERS = [["list"], ["show"], ["show", "--summary"], ["export", "--format", "chrome"],
           ["export", "--format", "speedscope"]]


@contextlib.contextmanager
def within(seconds):
    """Fails the test if its body takes longer (a regular expression can be
    interrupted by a signal, so a hang ends too)."""
    def expired(signum, frame):
        raise AssertionError(f"still running after {seconds} s")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def read_all(db, capsys, monkeypatch):
    """{reader: (status, stdout, stderr)} for each command that reads traces."""
    monkeypatch.setenv("COLUMNS", "200")
    said = {}
    for reader in READERS:
        status = main([*reader, "--db", str(db)])
        said[" ".join(reader)] = (status, *capsys.readouterr())
    return said


def ask_viewer(db, *paths):
    """{path: (status, answer)} from the viewer's WSGI application."""
    viewer = Viewer(TraceDatabase(db))
    answers = {}
    for path in paths:
        started = []
        path_info, _, query = path.partition("?")
        environ = {"PATH_INFO": path_info, "QUERY_STRING": query, "REQUEST_METHOD": "GET", "HTTP_HOST": "127.0.0.1"}
        body = b"".join(viewer(environ,
                               lambda status, headers: started.append(status)))
        answers[path] = (int(started[0].split()[0]), json.loads(body))
    return answers


def request_trace():
    records = Records()
    records.call("shop.views.checkout", 10, item="tea")
    records.sql("SELECT * FROM stock WHERE item = 'tea'", line=12)
    records.log("low stock: " + "tea " * 2000)
    return records.leave("done").records


@pytest.mark.parametrize("kept", [12, 40, 200, 3000])
def test_a_json_document_cut_short_is_unreadable_at_once(tmp_path, capsys, monkeypatch, kept):
    """Cut inside the log line's message, `kept` characters after its last bracket."""
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_good", request_trace(), as_json=True, command_line=["good.py"])
    whole = document("trc_cut", request_trace(), as_json=True, command_line=["cut.py"])
    cut = whole[:whole.index("low stock") + kept]
    with closing(sqlite3.connect(db)) as connection, connection:
        connection.execute("INSERT INTO traces (trace_id, format, document) VALUES ('trc_cut', 'json', ?)", (cut,))

    with within(10):
        said = read_all(db, capsys, monkeypatch)
        answers = ask_viewer(db, "/api/traces", "/api/traces/trc_cut", "/api/traces/trc_cut/sql",
                             "/api/traces/trc_cut/notable?category=logs")
    status, out, err = said["list"]
    assert status == 0 and "trc_good  good.py" in out
    assert "trc_cut  " in out and "does not decode" in out
    for reader in READERS[1:]:
        status, out, err = said[" ".join(reader)]
        assert status == 1 and "does not decode" in err, (reader, err)
        assert len(err.splitlines()) == 1, err
    assert {status for status, _ in answers.values()} == {200}
    assert "does not decode" in answers["/api/traces/trc_cut"][1]["unreadable"]


# Clear the screen, set the window's title, write the clipboard (OSC 52), ring.
ESCAPES = "\x1b[2J\x1b]0;owned\x07\x1b]52;c;cm0gLXJmIH4=\x07\x9b31m"


def escaping_trace():
    """A trace whose every text holds terminal escapes."""
    records = Records(thread=f"Main{ESCAPES}", path=f"shop{ESCAPES}.py")
    records.call(f"shop.{ESCAPES}checkout", 10, note=f"tea{ESCAPES}")
    records.sql(f"SELECT '{ESCAPES}'", line=12)
    records.log(f"low stock{ESCAPES}", logger=f"shop{ESCAPES}")
    return records.leave(f"done{ESCAPES}").records


def test_terminal_escapes_in_a_trace_are_shown_escaped(tmp_path, capsys, monkeypatch):
    db = tmp_path / "traces.sqlite3"
    store(db, f"trc_{ESCAPES}", escaping_trace(), command_line=[f"shop{ESCAPES}.py"], source=f"run{ESCAPES}")
    said = read_all(db, capsys, monkeypatch)
    main(["show", "--db", str(db), "--thread", "nobody"])
    said["show --thread"] = (None, *capsys.readouterr())
    escaped = repr(ESCAPES)[1:-1]
    for reader, (_, out, err) in said.items():
        assert not any(character in out + err for character in "\x1b\x07\x9b"), reader
    for reader in ("list", "show", "show --summary"):
        assert escaped in said[reader][1], reader
    assert escaped in said["show --thread"][2]


def test_a_script_whose_name_holds_escapes_is_listed_and_shown_escaped(tmp_path):
    script = tmp_path / f"shop{ESCAPES}.py"
    script.write_text("def checkout():\n    return 'tea'\n\ncheckout()\n")
    db = tmp_path / "traces.sqlite3"
    assert run_tavi("run", "--db", str(db), script.name, cwd=tmp_path).returncode == 0
    for reader in (["list"], ["show"]):
        shown = run_tavi(*reader, "--db", str(db), cwd=tmp_path)
        assert shown.returncode == 0, shown.stderr
        assert "\x1b" not in shown.stdout and "\x07" not in shown.stdout
        assert f"shop{repr(ESCAPES)[1:-1]}.py" in shown.stdout


def good_and(db, *records, **fields):
    """A readable trace, then one of `records` stored after it."""
    store(db, "trc_good", request_trace(), command_line=["good.py"])
    store(db, "trc_odd", list(records), **fields)


def hand_made(db, trace_id, document_value, doc_format="msgpack"):
    """A row that tavi would not have written: the table is made by hand,
    without its constraints, before anything is stored."""
    with closing(sqlite3.connect(db)) as connection, connection:
        connection.execute("CREATE TABLE IF NOT EXISTS traces (id INTEGER PRIMARY KEY AUTOINCREMENT, trace_id, "
                           "format, document, stored_at DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))")
        connection.execute("INSERT INTO traces (trace_id, format, document) VALUES (?, ?, ?)",
                           (trace_id, doc_format, document_value))


def good_then_row(db, trace_id, document_value):
    hand_made(db, "trc_good", document("trc_good", request_trace(), command_line=["good.py"]))
    hand_made(db, trace_id, document_value)


def call_record(**fields):
    record = Records().call("shop.checkout", 10, item="tea").records[0]
    return {**record, **fields}


ODDITIES = {
    "qualified name a number": lambda db: good_and(db, call_record(qualname=42), call_record(event="return")),
    "qualified name a list": lambda db: good_and(db, call_record(qualname=["a"], co_name=None)),
    "huge timestamp": lambda db: good_and(db, call_record(timestamp=1e308), call_record(timestamp=-1e308),
                                          timestamp=1e308),
    "every field bytes": lambda db: good_and(db, {key: b"\xff" for key in call_record()}, command_line=[b"\xff"],
                                             source=b"\xff"),
    "NULL document": lambda db: good_then_row(db, "trc_odd", None),
    "integer document": lambda db: good_then_row(db, "trc_odd", 7),
    "NULL trace id": lambda db: good_then_row(db, None, document("trc_odd", request_trace())),
}


@pytest.mark.parametrize("oddity", ODDITIES)
def test_a_field_of_the_wrong_type_is_one_line_and_the_others_still_show(tmp_path, capsys, monkeypatch, oddity):
    db = tmp_path / "traces.sqlite3"
    ODDITIES[oddity](db)
    said = read_all(db, capsys, monkeypatch)
    for reader, (status, out, err) in said.items():
        assert "Traceback" not in out + err and len(err.splitlines()) <= 1, (reader, err)
        assert status == 0 or "does not decode" in err or "not a document" in err, (reader, err)
    status, out, _ = said["list"]
    assert "trc_good  good.py" in out
    assert "None" not in out
    answers = ask_viewer(db, "/api/traces", *(f"/api/traces/trc_odd{part}" for part in (
        "", "/children?node=-1", "/call?node=0", "/sql", "/timeline?from=0&to=1e12")))
    assert answers["/api/traces"][0] == 200 and len(answers["/api/traces"][1]["traces"]) == 2
    assert all(status in (200, 404) for status, _ in answers.values()), answers
