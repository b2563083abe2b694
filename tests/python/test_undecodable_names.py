"""Names that UTF-8 cannot hold: lone surrogates, the form in which Python
hands over bytes of file names and of the command line that do not decode
(surrogateescape). They are recorded with U+FFFD in their place; the
database path alone is handed back exactly as it was given."""

import os
import sys
import threading

import pytest

import tavi.reader
from recording_support import (
    TRACE_ID,
    Tracer,
    define,
    events,
    frame_records,
    storage,  # noqa: F401  (fixture)
    tavi_warnings,  # noqa: F401  (fixture)
    tracer,  # noqa: F401  (fixture)
)

HERE = __file__

SHOP_SOURCE = "def total(prices):\n    return sum(prices)\n"


@pytest.fixture(params=["msgpack", "json"])
def use_msgpack(request):
    return request.param == "msgpack"


def write_file(directory, name, source):
    """Writes `source` to a file under the bytes path `directory`; returns its
    name as Python gives it, with a lone surrogate for each byte that does
    not decode."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as file:
        file.write(source)
    return os.fsdecode(path)


# --- file and code names ------------------------------------------------------------

@pytest.mark.parametrize(
    "directory, include, ignore, recorded",
    [
        (b"caf\xff", [], [], True),
        (b"caf\xff", [], ["caf\ufffd/"], False),
        (b"caf\xff", ["caf\ufffd/shop"], ["caf\ufffd/"], True),
        (b"lib/python\xff", [], [], False),  # library code, by the same text
    ],
    ids=["recorded", "ignored", "included", "skipped"],
)
def test_a_file_under_an_undecodable_directory(
    tracer, tavi_warnings, tmp_path, monkeypatch, use_msgpack, directory, include, ignore, recorded
):
    filename = write_file(os.path.join(os.fsencode(tmp_path), directory, b"shop"), b"cart.py", SHOP_SOURCE)
    monkeypatch.chdir(tmp_path)
    with open(os.fsencode(filename), encoding="utf-8") as source:
        total = define(source.read(), filename, "total", module_name="shop.cart")
    trace = tracer(include=include, ignore=ignore, use_msgpack=use_msgpack)
    assert trace.run(total, [1, 2]) == 3
    records = trace.saved_records()

    assert tavi_warnings() == []
    if not recorded:
        assert records == []
        return
    shown = os.fsdecode(directory).replace("\udcff", "\ufffd") + "/shop/cart.py"
    assert [(record["event"], record["path"], record["co_name"]) for record in records] == [
        ("call", f"{shown}:1", "total"), ("return", f"{shown}:2", "total")]
    assert records[0]["locals"] == {"prices": [1, 2]}


def renamed(function, name):
    function.__code__ = function.__code__.replace(co_name=name, co_qualname=name)
    return function


def test_a_code_name_with_a_lone_surrogate(tracer, tavi_warnings, use_msgpack):
    total = renamed(define(SHOP_SOURCE, HERE, "total", module_name="shop.cart"), "total\udcff")
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(total, [1])
    records = trace.saved_records()

    assert tavi_warnings() == []
    assert [(record["event"], record["co_name"], record["qualname"]) for record in records] == [
        ("call", "total\ufffd", "shop.cart.total\ufffd"), ("return", "total\ufffd", "shop.cart.total\ufffd")]


# --- thread names -------------------------------------------------------------------

def leaf():
    return "leaf"


def start_and_join(name, target):
    worker = threading.Thread(target=target, name=name)
    worker.start()
    worker.join()
    return worker


def test_a_thread_named_with_a_lone_surrogate(tracer, tavi_warnings, use_msgpack):
    trace = tracer(include=[HERE], threading=True, use_msgpack=use_msgpack)
    worker = trace.run(start_and_join, "worker-\udcff-\ud800", leaf)
    document = trace.save()

    assert tavi_warnings() == []
    records = document["frames"][worker.native_id if use_msgpack else str(worker.native_id)]
    assert [(record["event"], record["co_name"], record["thread"]) for record in records] == [
        ("call", "leaf", "worker-\ufffd-\ufffd"), ("return", "leaf", "worker-\ufffd-\ufffd")]
    assert events(document["frames_of_interest"]) == [("call", "start_and_join"), ("return", "start_and_join")]


# --- the command line ---------------------------------------------------------------

def test_a_command_line_with_undecodable_bytes(tracer, monkeypatch, use_msgpack):
    monkeypatch.setattr(sys, "argv", ["prog", os.fsdecode(b"caf\xff.txt"), "--name=\ud800", "\u00e9t\u00e9"])
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(leaf)
    document = trace.save()

    assert document["command_line_args"] == ["prog", "caf\ufffd.txt", "--name=\ufffd", "\u00e9t\u00e9"]
    assert events(frame_records(document["frames_of_interest"])) == [("call", "leaf"), ("return", "leaf")]


# --- the database path --------------------------------------------------------------

@pytest.mark.parametrize("as_path", [False, True], ids=["str", "pathlib"])
def test_a_database_path_with_undecodable_bytes_names_that_very_file(tmp_path, use_msgpack, as_path):
    path = os.path.join(os.fsencode(tmp_path), b"caf\xff", b"traces.sqlite3")
    db_path = os.fsdecode(path)
    trace = Tracer(storage=None, include=[HERE], use_msgpack=use_msgpack)
    trace.host.db_path = type(tmp_path)(db_path) if as_path else db_path
    trace.run(leaf)
    trace.native.save_request_in_db()  # the host's own storage function

    # The database, and the write-ahead log beside it while a connection is open.
    assert {name.removesuffix(b"-wal").removesuffix(b"-shm") for name in os.listdir(os.path.dirname(path))} == {
        b"traces.sqlite3"
    }
    [document] = tavi.reader.load_trace_documents(db_path, TRACE_ID)
    assert events(frame_records(document["frames_of_interest"])) == [("call", "leaf"), ("return", "leaf")]
