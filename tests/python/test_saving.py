"""The trace document handed to the host's storage, in both formats, and
saves that fail."""

import contextlib
import json
import os
import re
import struct
import subprocess
import sys
import threading
import time

import msgpack
import pytest

import tavi.db
import tavi.git
import tavi.serialize
import tavi.version
from recording_support import (
    DB_PATH,
    BlockingStorage,
    Storage,
    SOURCE,
    TIMEOUT,
    TRACE_ID,
    decode,
    define,
    events,
    line_of,
    processors_with,
    raw_entries,
    raw_items,
    storage,  # noqa: F401  (fixture)
    tavi_warnings,  # noqa: F401  (fixture)
    tracer,  # noqa: F401  (fixture)
)

HERE = __file__
ARGV = ["prog", "--name", "\u00e9t\u00e9"]
VERSION = "9.8.7"
DOCUMENT_KEYS = [
    "command_line_args", "current_commit_sha", "frames", "frames_of_interest",
    "main_thread_id", "meta", "timestamp", "trace_id",
]


@pytest.fixture
def host_values(monkeypatch):
    """Fixed values for what the document reads from the host at save time."""
    monkeypatch.setattr(sys, "argv", ARGV)
    monkeypatch.setattr(tavi.version, "__version__", VERSION)
    monkeypatch.setattr(tavi.git, "COMMIT_SHA", None)


def leaf():
    return "leaf"


def other_leaf():
    return "other"


def saves_midway(host):
    host.native_profiler.save_request_in_db()
    return leaf()  # mark: leaf-after-save


def profile_nothing(trace):
    """Registers the profiler and runs only a builtin, which is never recorded."""
    before = time.time()
    trace.run(len, "")
    return before, time.time()


# --- the document -------------------------------------------------------------------

@pytest.mark.parametrize("use_msgpack, payload_key, payload_type", [
    (True, "msgpack", bytes),
    (False, "json_string", str),
], ids=["msgpack", "json"])
def test_storage_call(tracer, storage, use_msgpack, payload_key, payload_type):
    trace = tracer(use_msgpack=use_msgpack)
    profile_nothing(trace)
    trace.native.save_request_in_db()

    [(args, kwargs)] = storage.calls
    assert args == (DB_PATH, TRACE_ID)
    assert [type(arg) for arg in args] == [str, str]
    assert list(kwargs) == ["timeout", payload_key]
    assert kwargs["timeout"] == TIMEOUT and type(kwargs["timeout"]) is int
    assert type(kwargs[payload_key]) is payload_type


def test_empty_msgpack_document(tracer, storage, host_values):
    trace = tracer()
    before, after = profile_nothing(trace)
    trace.native.save_request_in_db()
    document = storage.document

    [timestamp] = struct.unpack(">d", dict(raw_entries(document))["timestamp"][1:])
    assert before <= timestamp <= after
    assert document == b"".join([
        b"\x88",
        b"\xb1command_line_args", msgpack.packb(ARGV),
        b"\xb2current_commit_sha\xc0",
        b"\xa6frames\x80",
        b"\xb2frames_of_interest\x90",
        b"\xaemain_thread_id", msgpack.packb(threading.main_thread().native_id),
        b"\xa4meta\x83",
        b"\xa7version\xa5", VERSION.encode(),
        b"\xa6source", msgpack.packb(SOURCE),
        b"\xb4use_frame_boundaries\xc3",
        b"\xa9timestamp\xcb", struct.pack(">d", timestamp),
        b"\xa8trace_id", msgpack.packb(TRACE_ID),
    ])


def test_empty_json_document(tracer, storage, host_values):
    trace = tracer(use_msgpack=False)
    before, after = profile_nothing(trace)
    trace.native.save_request_in_db()
    text = storage.document

    head = (
        '{"command_line_args":["prog","--name","\u00e9t\u00e9"],"current_commit_sha":null,'
        '"frames":{},"frames_of_interest":[],'
        f'"main_thread_id":"{threading.main_thread().native_id}",'
        f'"meta":{{"version":"{VERSION}","source":"{SOURCE}","use_frame_boundaries":true}},'
        '"timestamp":'
    )
    tail = f',"trace_id":"{TRACE_ID}"}}'
    assert text.startswith(head) and text.endswith(tail)
    timestamp_text = text[len(head):-len(tail)]
    # The shortest text that reads back as the same double, with a fraction.
    assert re.fullmatch(r"\d+\.\d+", timestamp_text)
    assert repr(float(timestamp_text)) == timestamp_text
    assert before <= float(timestamp_text) <= after


@pytest.mark.parametrize("use_msgpack", [True, False], ids=["msgpack", "json"])
@pytest.mark.parametrize("commit_sha", [None, "0123456789abcdef0123456789abcdef01234567"])
def test_commit_sha(tracer, monkeypatch, use_msgpack, commit_sha):
    trace = tracer(use_msgpack=use_msgpack)
    profile_nothing(trace)
    monkeypatch.setattr(tavi.git, "COMMIT_SHA", commit_sha)  # read at save time
    document = trace.save()

    assert list(document) == DOCUMENT_KEYS
    assert document["current_commit_sha"] == commit_sha


def test_records_are_copied_verbatim_into_a_msgpack_document(tracer, storage, monkeypatch):
    # Not the smallest form, so re-encoding the record would show.
    record = b"\x81\xa4type\xd9\x07request"
    monkeypatch.setattr(tavi.serialize, "dump_msgpack", lambda value: record)
    trace = tracer(processors=request_processors())
    trace.run(request_handler())
    trace.native.save_request_in_db()

    assert raw_items(dict(raw_entries(storage.document))["frames_of_interest"]) == [record]


def test_hook_records_are_compacted_into_a_json_document(tracer, storage, monkeypatch):
    spaced = ' { "type" : "request" ,\n "z" : 1.50, "a" : [1 , 2e3, -0.0],'
    spaced += ' "s" : "\\u00e9\\/\\u001F\\u0008" } '
    monkeypatch.setattr(tavi.serialize, "dump_json", lambda value: spaced)
    trace = tracer(use_msgpack=False, processors=request_processors())
    trace.run(request_handler())
    trace.native.save_request_in_db()

    compact = '{"type":"request","z":1.50,"a":[1,2e3,-0.0],"s":"\u00e9/\\u001f\\b"}'
    assert f'"frames_of_interest":[{compact}],' in storage.document


def request_processors():
    """Processor 0 turns the call of a request into one record."""
    return processors_with(lambda frame, event, arg, call_frames: {"type": "request"} if event == "call" else None)


def request_handler():
    """A get_response in a file named like the host's middleware: hook 0."""
    source = "def get_response():\n    return 'response'\n"
    return define(source, "/srv/app/tavi/middleware.py", "get_response")


# --- saving again -------------------------------------------------------------------

def test_each_save_takes_the_records_stored_since_the_last(tracer):
    trace = tracer(include=[HERE])
    trace.run(leaf)
    first = trace.save()
    second = trace.save()
    trace.run(other_leaf)
    third = trace.save()

    assert events(first["frames_of_interest"]) == [("call", "leaf"), ("return", "leaf")]
    assert (second["frames"], second["frames_of_interest"]) == ({}, [])
    assert events(third["frames_of_interest"]) == [("call", "other_leaf"), ("return", "other_leaf")]
    assert len({(document["trace_id"], document["timestamp"]) for document in (first, second, third)}) == 1


def test_saving_leaves_the_call_frames_alone(tracer, storage):
    # The storage stand-in runs while profiled: keep its frames out.
    trace = tracer(include=[HERE], ignore=["/recording_support.py"])
    trace.run(saves_midway, trace.host)
    trace.native.save_request_in_db()
    first, second = (decode(payload) for payload in storage.payloads)

    [call] = first["frames_of_interest"]
    assert events([call]) == [("call", "saves_midway")]
    leaf_call, leaf_return, midway_return = second["frames_of_interest"]
    assert leaf_call["user_code_call_site"] == {
        "call_frame_id": call["frame_id"], "line_number": line_of(HERE, "leaf-after-save")}
    assert midway_return["frame_id"] == call["frame_id"]


# --- failing saves ------------------------------------------------------------------

def delete(module, name):
    return lambda monkeypatch, storage: monkeypatch.delattr(module, name)


def set_to(module, name, value):
    return lambda monkeypatch, storage: monkeypatch.setattr(module, name, value)


class DiskFull(ValueError):
    pass


@contextlib.contextmanager
def refused(cause=DiskFull):
    """The save inside raises StorageError, caused by `cause`."""
    with pytest.raises(tavi.db.StorageError) as raised:
        yield raised
    assert isinstance(raised.value.__cause__, cause)


def make_storage_raise(monkeypatch, storage):
    storage.failure = DiskFull("disk full")


def make_import_fail(monkeypatch, storage):
    monkeypatch.setitem(sys.modules, "tavi.git", None)


SAVE_FAILURES = [
    # id, how the host is broken, exception, where the records wait: "buffers"
    # (the document was never made) or "document" (made, and sent again first)
    ("no-version", delete(tavi.version, "__version__"), AttributeError, "buffers"),
    ("version-not-str", set_to(tavi.version, "__version__", 1), TypeError, "buffers"),
    ("no-commit-sha", delete(tavi.git, "COMMIT_SHA"), AttributeError, "buffers"),
    ("commit-sha-bytes", set_to(tavi.git, "COMMIT_SHA", b"0123"), TypeError, "buffers"),
    ("git-not-importable", make_import_fail, ImportError, "buffers"),
    ("argv-a-str", set_to(sys, "argv", "prog"), TypeError, "buffers"),
    ("argv-not-all-str", set_to(sys, "argv", ["prog", 1]), TypeError, "buffers"),
    ("no-storage-function", delete(tavi.db, "save_trace_in_sqlite"), AttributeError, "document"),
    ("storage-raises", make_storage_raise, tavi.db.StorageError, "document"),
]


@pytest.mark.parametrize("use_msgpack", [True, False], ids=["msgpack", "json"])
@pytest.mark.parametrize(
    "break_host, error, kept",
    [case[1:] for case in SAVE_FAILURES],
    ids=[case[0] for case in SAVE_FAILURES],
)
def test_a_failed_save_loses_nothing(tracer, storage, monkeypatch, use_msgpack, break_host, error, kept):
    trace = tracer(include=[HERE], use_msgpack=use_msgpack)
    trace.run(leaf)
    with monkeypatch.context() as broken:
        break_host(broken, storage)
        with pytest.raises(error) as raised:
            trace.native.save_request_in_db()
    if error is tavi.db.StorageError:
        assert isinstance(raised.value.__cause__, DiskFull)
    trace.run(other_leaf)
    sent_before = len(storage.calls)
    trace.native.save_request_in_db()
    documents = [decode(payload) for payload in storage.payloads[sent_before:]]

    leaf_events = [("call", "leaf"), ("return", "leaf")]
    other_events = [("call", "other_leaf"), ("return", "other_leaf")]
    if kept == "buffers":
        assert [events(d["frames_of_interest"]) for d in documents] == [leaf_events + other_events]
    else:
        assert [events(d["frames_of_interest"]) for d in documents] == [leaf_events, other_events]
        if storage.calls[:sent_before]:  # the refused document went to the storage: the same again
            assert storage.payloads[sent_before - 1] == storage.payloads[sent_before]
    # Later saves send nothing twice.
    trace.native.save_request_in_db()
    assert events(decode(storage.document)["frames_of_interest"]) == []


# --- saving in parts ------------------------------------------------------------------

PART_LIMIT = 4000


def repeat_leaf(times):
    for _ in range(times):
        leaf()


def all_events(documents):
    return [step for document in documents for step in events(document["frames_of_interest"])]


@pytest.mark.parametrize("use_msgpack", [True, False], ids=["msgpack", "json"])
def test_buffers_past_their_limit_are_saved_as_parts_of_the_trace(tracer, storage, use_msgpack, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["prog.py"])  # a part's size is its records' and the header's
    trace = tracer(include=[HERE], use_msgpack=use_msgpack, max_buffer_bytes=PART_LIMIT)
    trace.run(repeat_leaf, 100)
    parts = len(storage.calls)
    trace.native.save_request_in_db()
    documents = [decode(payload) for payload in storage.payloads]

    assert parts >= 5
    assert all_events(documents) == [
        ("call", "repeat_leaf"), *[("call", "leaf"), ("return", "leaf")] * 100, ("return", "repeat_leaf")]
    assert {document["trace_id"] for document in documents} == {TRACE_ID}
    # Each part holds what passed the limit and no more than one record beyond.
    largest_record = max(len(str(record)) for document in documents for record in document["frames_of_interest"])
    for payload in storage.payloads[:parts]:
        assert len(payload) < PART_LIMIT + 2 * largest_record


class AlwaysFull(Storage):
    def __call__(self, *args, **kwargs):
        self.failure = DiskFull("disk full")
        super().__call__(*args, **kwargs)


def test_refused_documents_wait_within_their_limit_the_oldest_going_first(tracer, storage):
    measure = tracer(include=[HERE])
    measure.run(leaf)
    size = len(measure.save() and storage.document)
    storage.calls.clear()

    refusing = AlwaysFull()
    trace = tracer(include=[HERE], max_pending_bytes=size + size // 2)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tavi.db, "save_trace_in_sqlite", refusing)
        for workload in (leaf, other_leaf):
            trace.run(workload)
            with refused():
                trace.native.save_request_in_db()
    trace.native.save_request_in_db()

    # The leaf document made room for the other_leaf one; the last is empty.
    assert [events(decode(p)["frames_of_interest"]) for p in storage.payloads] == [
        [("call", "other_leaf"), ("return", "other_leaf")], []]


class Refusing(Storage):
    """Refuses while `refuse` is true; stores what it is given then."""

    refuse = True

    def __call__(self, *args, **kwargs):
        if self.refuse:
            self.failure = DiskFull("disk full")
        super().__call__(*args, **kwargs)


def test_a_storage_that_keeps_refusing_is_asked_again_only_after_a_while(tracer, monkeypatch):
    storage = Refusing()
    monkeypatch.setattr(tavi.db, "save_trace_in_sqlite", storage)
    trace = tracer(include=[HERE])
    for _ in range(2):  # one refusal may be a moment's; two in a row make it wait
        trace.run(leaf)
        with refused():
            trace.native.save_request_in_db()
    trace.run(leaf)
    with refused():
        trace.native.save_request_in_db()
    assert len(storage.calls) == 2  # not asked
    time.sleep(1.1)  # the first wait is a second long
    trace.run(leaf)
    with refused():
        trace.native.save_request_in_db()
    assert len(storage.calls) == 3  # asked, and refused: the next wait is longer

    storage.refuse = False
    trace.run(other_leaf)
    with refused():
        trace.native.save_request_in_db()  # not asked yet
    assert len(storage.calls) == 3
    trace.native.finish()  # asked at once, and stores every waiting document
    stored = [events(decode(payload)["frames_of_interest"]) for payload in storage.payloads[3:]]
    assert stored == [[("call", "leaf"), ("return", "leaf")]] * 4 + [
        [("call", "other_leaf"), ("return", "other_leaf")], []]
    assert trace.native.unstored_records() == 0


def test_the_records_of_dropped_documents_are_counted_as_not_stored(tracer, storage, monkeypatch):
    measure = tracer(include=[HERE])
    measure.run(leaf)
    size = len(measure.save() and storage.document)
    refusing = Refusing()
    monkeypatch.setattr(tavi.db, "save_trace_in_sqlite", refusing)
    trace = tracer(include=[HERE], max_pending_bytes=size + size // 2)  # room for one
    for workload in (leaf, other_leaf):
        trace.run(workload)
        with refused():
            trace.native.save_request_in_db()
    assert trace.native.unstored_records() == 4  # two records dropped, two waiting
    refusing.refuse = False
    trace.native.finish()
    assert trace.native.unstored_records() == 2


def test_a_refused_document_larger_than_the_room_for_waiting_ones_is_an_ordinary_failure(tracer, monkeypatch):
    monkeypatch.setattr(tavi.db, "save_trace_in_sqlite", Refusing())
    trace = tracer(include=[HERE], max_pending_bytes=1)
    trace.run(leaf)
    with refused() as refusal:
        trace.native.save_request_in_db()
    assert isinstance(refusal.value, Exception)  # not a broken invariant of tavi's
    assert trace.native.unstored_records() == 2  # dropped at once


def test_a_storage_that_works_again_takes_the_waiting_document_that_fills_the_room(tracer, storage):
    refusing = Storage()
    trace = tracer(include=[HERE])
    trace.run(leaf)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tavi.db, "save_trace_in_sqlite", refusing)
        trace.native.save_request_in_db()
    # Room for one document as big as a leaf's, which an empty one would overflow.
    trace = tracer(include=[HERE], max_pending_bytes=len(refusing.document))
    trace.run(leaf)
    refusing.failure = DiskFull("disk full")
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tavi.db, "save_trace_in_sqlite", refusing)
        with refused():
            trace.native.save_request_in_db()
    trace.native.save_request_in_db()

    assert [events(decode(p)["frames_of_interest"]) for p in storage.payloads] == [
        [("call", "leaf"), ("return", "leaf")], []]


def saves_while_blocked(host, blocking):
    host.native_profiler.save_request_in_db()


def records_while_another_thread_saves(host, blocking):
    saver = threading.Thread(target=saves_while_blocked, args=(host, blocking))
    saver.start()
    assert blocking.entered.wait(10)
    recorder = threading.Thread(target=repeat_leaf, args=(50,))  # past the limit many times over
    recorder.start()
    recorder.join(0.5)
    waited = recorder.is_alive()
    calls_while_blocked = blocking.calls
    blocking.release.set()
    saver.join()
    recorder.join()
    return waited, calls_while_blocked


def test_a_thread_past_the_limit_waits_for_another_threads_save(tracer, storage, monkeypatch):
    blocking = BlockingStorage(storage)
    monkeypatch.setattr(tavi.db, "save_trace_in_sqlite", blocking)
    trace = tracer(include=[HERE], ignore=["/recording_support.py"], threading=True,
                   max_buffer_bytes=PART_LIMIT)
    waited, calls_while_blocked = trace.run(records_while_another_thread_saves, trace.host, blocking)
    trace.native.save_request_in_db()
    documents = [decode(payload) for payload in storage.payloads]

    # The recording thread stopped at the limit until the save was done.
    assert waited and calls_while_blocked == 1
    assert len(documents) >= 3  # the blocked save, parts, the last
    largest_record = max(len(msgpack.packb(r)) for d in documents for rs in d["frames"].values() for r in rs)
    for payload in storage.payloads:
        assert len(payload) < PART_LIMIT + 2 * largest_record + 1000
    recorded = [step for document in documents for records in document["frames"].values()
                for step in events(records) if step[1] in ("repeat_leaf", "leaf")]
    assert recorded == [("call", "repeat_leaf"), *[("call", "leaf"), ("return", "leaf")] * 50,
                        ("return", "repeat_leaf")]


def refused_then_dropped(tracer, storage, trace_id):
    """A profiler whose only save is refused, gone afterwards."""
    gone = tracer(include=[HERE])
    gone.host.trace_id = trace_id
    gone.run(leaf)
    storage.failure = DiskFull("disk full")
    with refused():
        gone.native.save_request_in_db()


def test_a_refused_document_outlives_its_profiler(tracer, storage):
    refused_then_dropped(tracer, storage, "trc_GONE")
    trace = tracer(include=[HERE])
    trace.run(other_leaf)
    trace.native.save_request_in_db()

    sent = [(args[1], events(decode(kwargs["msgpack"])["frames_of_interest"])) for args, kwargs in storage.calls]
    assert sent == [
        ("trc_GONE", [("call", "leaf"), ("return", "leaf")]),  # refused
        ("trc_GONE", [("call", "leaf"), ("return", "leaf")]),
        (TRACE_ID, [("call", "other_leaf"), ("return", "other_leaf")]),
    ]


def test_a_refused_document_holds_back_those_after_it_until_it_is_stored(tracer, storage, monkeypatch):
    refused_then_dropped(tracer, storage, "trc_GONE")

    def refuse_the_gone_trace(db_path, trace_id, **kwargs):
        if trace_id == "trc_GONE":
            raise DiskFull("still full")
        storage(db_path, trace_id, **kwargs)

    monkeypatch.setattr(tavi.db, "save_trace_in_sqlite", refuse_the_gone_trace)
    trace = tracer(include=[HERE])
    trace.run(other_leaf)
    with refused():
        trace.native.save_request_in_db()  # not asked: it waits behind the refused one
    assert [args[1] for args, _ in storage.calls] == ["trc_GONE"]

    monkeypatch.setattr(tavi.db, "save_trace_in_sqlite", storage)
    trace.native.save_request_in_db()
    assert [args[1] for args, _ in storage.calls[1:]] == ["trc_GONE", TRACE_ID, TRACE_ID]


def test_a_forked_child_leaves_the_parents_refused_documents_alone(tracer, storage):
    refused_then_dropped(tracer, storage, "trc_GONE")
    trace = tracer(include=[HERE])
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover (the child reports through the pipe)
        try:
            storage.calls.clear()
            trace.run(other_leaf)
            trace.native.save_request_in_db()
            os.write(writer, " ".join(args[1] for args, _ in storage.calls).encode())
        finally:
            os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as pipe:
        sent_by_child = pipe.read()
    os.waitpid(child, 0)
    assert sent_by_child == TRACE_ID
    storage.calls.clear()
    trace.run(other_leaf)
    trace.native.save_request_in_db()  # the parent's own, and nothing left waiting
    assert [args[1] for args, _ in storage.calls] == ["trc_GONE", TRACE_ID]



def records_then_forks(host, writer):
    worker = threading.Thread(target=leaf)
    worker.start()
    worker.join()
    leaf()
    child = os.fork()
    if child == 0:  # pragma: no cover (the child reports through the pipe)
        try:
            other_leaf()
            host.native_profiler.save_request_in_db()
            document = decode(tavi.db.save_trace_in_sqlite.document)
            os.write(writer, json.dumps([document["trace_id"], list(document["frames"]),
                                         events(document["frames_of_interest"])]).encode())
        finally:
            os._exit(0)
    return child


def test_a_forked_child_starts_a_trace_of_its_own(tracer, storage):
    reader, writer = os.pipe()
    trace = tracer(include=[HERE], threading=True)
    child = trace.run(records_then_forks, trace.host, writer)
    os.close(writer)
    with os.fdopen(reader) as pipe:
        child_trace_id, child_threads, child_events = json.loads(pipe.read())
    os.waitpid(child, 0)
    parent = trace.save()

    assert child_trace_id != TRACE_ID == parent["trace_id"]
    assert (child_threads, child_events) == ([], [["call", "other_leaf"], ["return", "other_leaf"]])
    assert [events(records) for records in parent["frames"].values()] == [[("call", "leaf"), ("return", "leaf")]]
    assert ("call", "leaf") in events(parent["frames_of_interest"])


SAVE_IMPORTS = """\
import sys
import tavi

profiler = tavi.Profiler(sys.argv[1]).start()
before = set(sys.modules)
profiler.save()
profiler.stop()
print(sorted(set(sys.modules) - before))
"""


def test_a_save_imports_nothing(tmp_path):
    # A save may run inside an event of the program, where a signal handler
    # of the program could cut an import short: every module it needs is
    # imported when profiling starts.
    script = tmp_path / "save_imports.py"
    script.write_text(SAVE_IMPORTS)
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "traces.sqlite3")],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "[]\n"), done.stderr


# --- parts saved in the background ----------------------------------------------------


def background_work(count):
    return [leaf_of_background(i) for i in range(count)]


def leaf_of_background(i):
    return i


@pytest.fixture
def background_profiler(monkeypatch, storage):
    """A host Profiler whose parts are as small as go to the writer thread
    (1 MiB), storing into the test's storage; the profiler, and the threads
    that called the storage."""
    threads = []

    def storing(*args, **kwargs):
        threads.append(threading.get_ident())
        return storage(*args, **kwargs)

    monkeypatch.setattr(tavi.db, "save_trace_in_sqlite", storing)
    profiler = tavi.Profiler(DB_PATH, include_frames=[HERE], max_buffer_bytes=1 << 20).start()
    yield profiler, threads
    profiler.stop()
    with contextlib.suppress(tavi.StorageError):
        profiler.finish()


def leaves_in(documents):
    return [record["locals"]["i"] for document in documents for record in document["frames_of_interest"]
            if record.get("co_name") == "leaf_of_background" and record["event"] == "call"]


def test_parts_are_stored_by_a_thread_of_tavis_and_a_save_waits_for_them(background_profiler, storage):
    profiler, threads = background_profiler
    background_work(8000)
    profiler.save()
    # The save's own document is the first stored on this thread (the calls
    # of the stand-in storage, here, are recorded too, and make more parts).
    main = threading.get_ident()
    saved = threads.index(main)
    documents = list(map(decode, storage.payloads[:saved + 1]))

    assert saved > 2 and len(set(threads[:saved])) == 1 and main not in threads[:saved]
    assert leaves_in(documents) == list(range(8000))  # in order, across the parts


def test_a_part_refused_in_the_background_is_reported_and_stored_later(background_profiler, storage,
                                                                       tavi_warnings):
    profiler, threads = background_profiler
    storage.failure = OSError("disk full")
    background_work(8000)
    profiler.save()

    assert [type(error) for error in tavi_warnings()] == [tavi.StorageError]
    assert isinstance(tavi_warnings()[0].__cause__, OSError)
    refused, *stored = storage.payloads
    assert stored[0] == refused  # asked again first
    assert leaves_in(map(decode, stored)) == list(range(8000))


def run_script(tmp_path, source, *arguments, timeout=60):
    """Runs `source` as a script given a database path and `arguments`;
    returns that path."""
    script = tmp_path / "program.py"
    script.write_text(source)
    db_path = tmp_path / "traces.sqlite3"
    done = subprocess.run([sys.executable, str(script), str(db_path), *arguments], capture_output=True, text=True,
                          timeout=timeout)
    assert (done.returncode, done.stderr) == (0, "")
    return db_path


def work_returns(db_path):
    """For each stored trace, what its calls of work() returned, in order."""
    from tavi.reader import list_traces, load_trace_documents

    return [[record["arg"] for document in load_trace_documents(db_path, listed.trace_id)
             for records in [document["frames_of_interest"], *document["frames"].values()] for record in records
             if record.get("co_name") == "work" and record["event"] == "return"]
            for listed in list_traces(db_path)]


SAVED_AT_EXIT = """\
import sys
import tavi

def work(i):
    return i

# Parts only: the program ends without a save of its own.
profiler = tavi.Profiler(sys.argv[1], include_frames=[__file__], max_buffer_bytes=1 << 20).start()
for i in range(20_000):
    work(i)
"""


def test_parts_handed_over_are_stored_before_the_interpreter_exits(tmp_path):
    (returned,) = work_returns(run_script(tmp_path, SAVED_AT_EXIT))
    assert returned == list(range(len(returned))) and len(returned) > 15_000


SAVES_FOREVER = """\
import sys
import tavi

def work(i):
    return i

profiler = tavi.Profiler(sys.argv[1], include_frames=[__file__]).start()
while True:
    for i in range(3000):
        work(i)
    profiler.save()
    print("saved", flush=True)
"""


def test_a_process_killed_while_its_saves_are_written_leaves_the_database_intact(tmp_path):
    script = tmp_path / "saves_forever.py"
    script.write_text(SAVES_FOREVER)
    db_path = tmp_path / "traces.sqlite3"
    program = subprocess.Popen([sys.executable, str(script), str(db_path)], stdout=subprocess.PIPE, text=True)
    try:
        for _ in range(20):
            assert program.stdout.readline() == "saved\n"
    finally:
        program.kill()
        program.wait(30)
        program.stdout.close()

    import sqlite3

    from tavi.reader import list_traces, load_trace_documents

    connection = sqlite3.connect(db_path)
    try:
        assert connection.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    finally:
        connection.close()
    (listed,) = list_traces(db_path)
    documents = load_trace_documents(db_path, listed.trace_id)
    assert len(documents) >= 20 and all(len(document["frames_of_interest"]) > 0 for document in documents)


FORKED_CHILDREN = """\
import multiprocessing
import os
import sys

import tavi


def work(who):
    return who


def pool_task(number):
    return work(f"pool {number}")


if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[2])
    with tavi.Profiler(sys.argv[1], include_frames=[__file__]):
        work("parent")
        child = os.fork()
        if child == 0:
            work("forked")
            os._exit(0)
        os.waitpid(child, 0)
        process = multiprocessing.Process(target=work, args=("process",))
        process.start()
        process.join()
        pool = multiprocessing.Pool(2)
        pool.map(pool_task, range(4))
        pool.close()
        pool.join()
"""


# A child that multiprocessing spawns, or forks from its fork server, is no
# fork of the program's: it runs the target in an interpreter of its own.
@pytest.mark.parametrize("start_method", ["fork", "spawn", "forkserver"])
def test_the_children_of_a_recorded_process_store_their_own_traces(tmp_path, start_method):
    db_path = run_script(tmp_path, FORKED_CHILDREN, start_method, timeout=120)
    # A pool's worker that got no task has a trace without a call of work().
    returned = sorted(map(sorted, filter(None, work_returns(db_path))))

    # Each process its own trace; the pool's two workers share the tasks.
    pool = [tasks for tasks in returned if tasks[0].startswith("pool")]
    assert returned == sorted([["forked"], ["parent"], ["process"], *pool])
    assert sorted(task for tasks in pool for task in tasks) == [f"pool {n}" for n in range(4)]


POOL_OF_LIBRARY_CODE = """\
import math
import multiprocessing
import os
import sys

import tavi


def work(who):
    return who


if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[2])
    with tavi.Profiler(sys.argv[1], include_frames=[__file__]):
        work("parent")
        child = os.fork()
        if child == 0:
            work("forked")
            os._exit(0)
        os.waitpid(child, 0)
        pool = multiprocessing.Pool(2)
        pool.map(math.sqrt, range(8))  # library code only
        pool.close()
        pool.join()
"""


@pytest.mark.parametrize("start_method", ["fork", "spawn", "forkserver"])
def test_a_child_that_recorded_nothing_stores_no_trace(tmp_path, start_method):
    returned = work_returns(run_script(tmp_path, POOL_OF_LIBRARY_CODE, start_method, timeout=120))
    assert sorted(returned) == [["forked"], ["parent"]]


FORKS_AFTER_PARTS = """\
import os
import sys

import tavi


def work(i):
    return i


with tavi.Profiler(sys.argv[1], include_frames=[__file__], max_buffer_bytes=1 << 20):
    for i in range(10_000):
        work(i)  # parts, handed over to tavi's writer thread
    child = os.fork()  # which stores them, and stops, first
    if child == 0:
        work("child")
        os._exit(0)
    os.waitpid(child, 0)
"""


def test_a_fork_after_parts_were_handed_over_stores_each_once(tmp_path):
    returned = work_returns(run_script(tmp_path, FORKS_AFTER_PARTS, timeout=120))
    assert sorted(returned, key=len) == [["child"], list(range(10_000))]
