"""The viewer's index of a trace built by the extension and by Python
(tavi.viewer.index.build_index and python_index): the same index, field for
field, of recorded traces and of traces made by hand to reach every rule of
the walk; and, for what the extension does not read as the Python reader
does, Python's index, with what it says of the damage."""

import subprocess
import sys
from array import array
from dataclasses import fields

import msgpack
import pytest

from tavi.db import save_trace_in_sqlite
from tavi.reader import TraceDatabase, latest_trace_id
from tavi.viewer import index as viewer_index
from tavi.viewer.index import ThreadIndex, build_index, python_index
from viewer_support import Records, document, store

pytestmark = pytest.mark.skipif(viewer_index._IndexBuilder is None, reason="the extension is not built")

# A program that records itself: started in a call that then returns (its
# call is not recorded), in parts of a few kilobytes, on several threads,
# with a generator, an exception raised through frames, log lines,
# outbound calls (requests through urllib3, and urllib), and calls still
# running when the trace is saved.
PROGRAM = """
import http.server, logging, sys, threading, urllib.request

import requests
import tavi


class Answers(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/tea" else 404)
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def numbers(count):
    for number in range(count):
        yield number * 2


def check(value):
    if value > 6:
        raise ValueError(f"too big: {value}")
    return value


def deep(level):
    return check(level) if level == 0 else deep(level - 1) + 1


def worker(count):
    return sum(deep(2) + value for value in numbers(count))


def waiting(event):
    event.wait()


def begin():
    profiler = tavi.Profiler(sys.argv[1], threading=True, max_buffer_bytes=20000)
    profiler.start()
    return profiler


def end(profiler):
    profiler.finish()


def main():
    profiler = begin()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answers)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        for value in numbers(6):
            deep(3)
            check(value)
    except ValueError:
        logging.warning("stopped early")
    requests.get(base + "/tea")
    try:
        urllib.request.urlopen(base + "/jam")
    except Exception:
        logging.error("no jam")
    helpers = [threading.Thread(target=worker, args=(count,)) for count in (30, 60)]
    for helper in helpers:
        helper.start()
    for helper in helpers:
        helper.join()
    threading.Thread(target=waiting, args=(threading.Event(),), daemon=True).start()
    server.shutdown()
    end(profiler)


main()
"""


def readable(index):
    """Everything of the index that the viewer reads, ids resolved to texts."""
    threads = []
    for thread in index.threads:
        entries = {}
        for item in fields(ThreadIndex):
            value = getattr(thread, item.name)
            if item.name in ("kind", "label"):
                value = [index.strings[number] for number in value]
            elif item.name == "levels":
                value = [[list(part) for part in level] for level in value]
            elif isinstance(value, (array, bytearray)):
                value = list(value)
            entries[item.name] = value
        threads.append(entries)
    ledger = index.sql
    return {"trace_id": index.trace_id, "threads": threads, "notable": index.notable, "error": index.error,
            "sql": [ledger.statement(number) for number in range(len(ledger))], "sites": ledger.sites,
            "summary": ledger.summary()}


def indexes(db):
    """(the native index or None, the Python one) of the latest trace in db."""
    with TraceDatabase(db) as database:
        trace = database.trace(latest_trace_id(db))
        return viewer_index._native_index(trace), python_index(trace)


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    folder = tmp_path_factory.mktemp("recorded")
    (folder / "program.py").write_text(PROGRAM)
    db = folder / "traces.sqlite3"
    subprocess.run([sys.executable, "program.py", str(db)], cwd=folder, check=True, capture_output=True,
                   timeout=120)
    return db


def test_a_recorded_trace_is_indexed_alike_by_both(recorded):
    native, python = indexes(recorded)
    assert native is not None
    assert readable(native) == readable(python)
    # What the trace was recorded to hold.
    with TraceDatabase(recorded) as database:
        assert len(database.trace(latest_trace_id(recorded)).documents) > 1
    assert len(python.threads) >= 4 and python.error is None
    flags = [flag for thread in python.threads for flag in thread.flags]
    for flag in (viewer_index.RAISED, viewer_index.OPEN, viewer_index.NO_CALL, viewer_index.EVENT):
        assert any(value & flag for value in flags)
    assert all(python.notable.values())
    http = [thread.label for thread in python.threads]
    assert len(python.notable["http"]) == 2 and sum(
        python.strings[label].startswith("GET ") for labels in http for label in labels) == 3


def made_by_hand():
    """Traces that reach the walk's rules one by one: (main records, other threads' records)."""
    shop = Records()
    shop.call("main", 1, customer="Ann")
    for number in range(3):
        shop.call("load_order", 10, order_id=number)
        shop.sql(f"SELECT * FROM orders WHERE id = {number}", line=12, params=(number,))
        shop.leave({"id": number})
    shop.sql("SELECT * FROM stock WHERE item = 'tea'", line=5)
    shop.sql("SELECT 1")  # no call site: the line where its frame begins
    shop.log("low stock")
    shop.http("GET", "http://stock.example/tea", 200, library="requests", through="urllib3")
    shop.call("charge", 30).leave(raised=("shop.Declined", "card refused", 33))
    shop.leave("done")
    worker = Records(thread="worker-1", native_id=2000).call("fetch", 40)
    worker.http("GET", "http://stock.example/jam", 404).leave(7)

    odd = Records(thread=None)  # the thread is named by a later record
    odd.call("outer", 1)
    odd.records.append({"type": "sql", "event": "call", "timestamp": odd.tick(), "call_site": "nowhere"})
    odd.call("inner", 5)
    odd.records.append({"type": "template", "event": "call", "template": "page.html", "timestamp": odd.tick()})
    odd.leave()  # inner returns: the template inside it is cut short
    odd.leave()  # and so is the statement, when outer returns
    odd.records += [
        {"type": "frame", "event": "return", "frame_id": "frm_gone", "co_name": "started_before",
         "thread": "Named", "thread_native_id": 7, "timestamp": odd.tick()},
        {"type": "raised", "frame_id": "frm_gone", "exception": "KeyError"},
        {"type": "raised", "frame_id": "frm_elsewhere", "exception": "OSError", "timestamp": odd.tick()},
        {"type": "frame", "event": "call", "frame_id": 1, "qualname": "", "co_name": "by_co_name",
         "path": "odd.py:0"},  # no time: the last one's
        {"type": "frame", "event": "call", "frame_id": 2, "timestamp": odd.now - 5},  # the clock stepped back
        {"type": "sql", "event": "call", "call_site": {"call_frame_id": 1, "line_number": "7"},
         "timestamp": odd.tick()},
        {"type": "sql", "event": "return", "sql": " SELECT\n  2 ", "duration_ms": True, "timestamp": odd.tick()},
        {"type": "frame", "event": "return", "frame_id": 2, "timestamp": odd.tick()},
        {"type": "frame", "event": "return", "frame_id": 1, "timestamp": odd.tick()},
        {"type": "raised", "frame_id": 1, "exception": "RuntimeError", "timestamp": odd.tick()},
        {"event": "call", "timestamp": odd.tick()},  # no type
        {"type": "http_response", "status": 500, "timestamp": odd.tick()},  # nothing to close
        {"type": "django_request", "method": "GET", "path": "/", "timestamp": True},
        {"type": "start_test", "test": "test_one", "timestamp": 2 ** 64 - 1},
        {"type": "http_request", "event": "call", "method": "POST", "url": "/a", "timestamp": float("nan")},
        {"type": "exception", "exception": "ValueError", "timestamp": 1e308},
        {"type": "end_test"},
        {"type": "sql", "event": "call", "timestamp": odd.tick()},  # never ends
    ]
    return [(shop.records, {2000: worker.records}), (odd.records, {"main": [{"type": "log", "message": "late"}],
                                                                    3: [], -4: odd.records[:3]})]


@pytest.mark.parametrize("part_records", [None, 3], ids=["one part", "parts"])
@pytest.mark.parametrize("case", range(len(made_by_hand())), ids=["shop", "odd records"])
def test_traces_made_by_hand_are_indexed_alike_by_both(tmp_path, case, part_records):
    main, threads = made_by_hand()[case]
    db = tmp_path / "traces.sqlite3"
    if part_records is None:
        store(db, "trc_hand", main, threads=threads)
    else:
        # A part of a few records each: calls begin in one part and end in another.
        for start in range(0, max(len(main), 1), part_records):
            store(db, "trc_hand", main[start:start + part_records],
                  threads={key: records[start:start + part_records] for key, records in threads.items()})
    native, python = indexes(db)
    assert native is not None
    assert readable(native) == readable(python)


def damaged(made):
    """The document cut short, in a record of the main thread."""
    return made[:made.index(b"frm_3")]


def undecodable(made):
    """A str that is no UTF-8, in the main thread's last record."""
    at = made.rindex(b"frm_1")
    return made[:at] + b"\xff" + made[at + 1:]


def with_record(record):
    def change(made):
        content = msgpack.unpackb(made, strict_map_key=False)
        content["frames_of_interest"].insert(2, record)
        return msgpack.packb(content)
    return change


@pytest.mark.parametrize("change", [
    damaged, undecodable, with_record([1, 2]), with_record({"type": 3}), with_record({"type": "frame", "qualname": 5}),
    with_record({"type": "frame", "event": "call", "frame_id": 1.5}), with_record({"type": "raised", "frame_id": b"x"}),
    with_record({("key",): 1}),
], ids=["cut short", "not UTF-8", "not a map", "type not a str", "number as name", "float frame id",
        "bytes frame id", "list as key"])
def test_what_the_extension_does_not_read_as_python_is_left_to_python(tmp_path, change):
    main = Records().call("main", 1).call("load", 2).leave().call("save", 3).leave().leave()
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_good", main.records)
    made = document("trc_bad", main.records, threads={2000: Records(native_id=2000).call("w", 1).leave().records})
    save_trace_in_sqlite(str(db), "trc_bad", msgpack=change(made))
    native, python = indexes(db)
    assert native is None
    with TraceDatabase(db) as database:
        assert readable(build_index(database.trace("trc_bad"))) == readable(python)
    if change in (damaged, undecodable):
        assert "does not decode" in python.error


def test_a_json_trace_is_indexed_in_python(tmp_path):
    db = tmp_path / "traces.sqlite3"
    store(db, "trc_json", Records().call("main", 1).leave().records, as_json=True)
    native, python = indexes(db)
    assert native is None and [python.strings[label] for label in python.threads[0].label] == ["main"]


def test_keys_and_threads_as_the_python_reader_takes_them(tmp_path):
    # The same native id given by two encodings of an int, and "main" in
    # "frames": one thread each, in the order of the trace's thread keys.
    first = Records(native_id=5).call("a", 1).leave().records
    made = msgpack.packb({"frames": {5: first, "main": first}, "frames_of_interest": []})
    made = made.replace(b"\x82\x05", b"\x82\xcd\x00\x05", 1)
    db = tmp_path / "traces.sqlite3"
    save_trace_in_sqlite(str(db), "trc_keys", msgpack=made)
    save_trace_in_sqlite(str(db), "trc_keys", msgpack=msgpack.packb({"frames": {5: first}}))
    native, python = indexes(db)
    assert native is not None and readable(native) == readable(python)
    assert [thread.key for thread in native.threads] == ["main", 5]


def test_an_index_built_natively_is_kept_and_loaded_as_it_was(recorded):
    native, _ = indexes(recorded)
    assert readable(viewer_index.loaded(viewer_index.dumped(native))) == readable(native)

