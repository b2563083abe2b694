"""Which threads are recorded, and where their records go."""

import _thread
import collections
import concurrent.futures
import gc
import json
import os
import subprocess
import sys
import threading
import weakref

import msgpack
import pytest

from recording_support import (
    events,
    frame_records,
    raw_entries,
    storage,  # noqa: F401  (fixture)
    tavi_warnings,  # noqa: F401  (fixture)
    tracer,  # noqa: F401  (fixture)
)
from tavi import _tavi
from tavi.reader import list_traces, load_trace_documents

HERE = __file__


# --- workloads ----------------------------------------------------------------------

def leaf():
    return "leaf"


def worker_body():
    return leaf()


def start_and_join(name, target, *args):
    worker = threading.Thread(target=target, args=args, name=name)
    worker.start()
    worker.join()
    return worker


class RecordedRun(threading.Thread):
    def run(self):
        return leaf()


def start_recorded_run_alone():
    # With no profiled thread left, the new thread's first profile event is
    # the call of run(): the one that installs the callback. (While another
    # thread is profiled, the return from sys.setprofile comes first.)
    sys.setprofile(None)
    worker = RecordedRun()
    worker.start()
    worker.join()
    return worker


def renames_itself():
    leaf()
    threading.current_thread().name = "renamed"
    leaf()


def installs_callback_itself(host):
    host.native_profiler.register_threading_profiler(None, None, None)
    worker_body()
    _tavi.register_noop_profiler()


def release_and_join(go, worker):
    go.set()
    worker.join()


def waits_then_works(go):
    go.wait()
    worker_body()


def works_then_signals(done):
    worker_body()
    done.set()


def start_low_level_and_wait():
    done = threading.Event()
    _thread.start_new_thread(works_then_signals, (done,))
    done.wait()


def reinstalls_on_main(host, pause, resume):
    pause()
    leaf()  # not recorded
    resume(host.native_profiler)
    leaf()


# --- tests --------------------------------------------------------------------------

MAIN_THREAD_EVENTS = [("call", "start_and_join"), ("return", "start_and_join")]


@pytest.mark.parametrize("use_msgpack", [True, False], ids=["msgpack", "json"])
def test_other_threads_go_to_frames_under_their_native_id(tracer, storage, use_msgpack):
    trace = tracer(include=[HERE], threading=True, use_msgpack=use_msgpack)
    worker = trace.run(start_and_join, "worker-1", worker_body)
    document = trace.save()

    assert events(document["frames_of_interest"]) == MAIN_THREAD_EVENTS
    key = worker.native_id if use_msgpack else str(worker.native_id)
    assert list(document["frames"]) == [key]
    records = document["frames"][key]
    assert events(records) == [
        ("call", "worker_body"), ("call", "leaf"), ("return", "leaf"), ("return", "worker_body")]
    assert {(record["thread"], record["thread_native_id"]) for record in records} == {
        ("worker-1", worker.native_id)}
    assert records[0]["user_code_call_site"] is None  # the worker's own stack starts empty
    if use_msgpack:
        frames = dict(raw_entries(storage.document))["frames"]
        assert frames.startswith(b"\x81" + msgpack.packb(worker.native_id) + b"\x94")


def test_the_event_that_registers_a_thread_is_not_recorded(tracer, engine):
    trace = tracer(include=[HERE], threading=True)
    worker = trace.run(start_recorded_run_alone)
    records = trace.save()["frames"][worker.native_id]

    if engine == "monitoring":
        # No event registers a thread there: its whole run is recorded.
        assert events(records) == [("call", "run"), ("call", "leaf"), ("return", "leaf"), ("return", "run")]
        assert records[1]["user_code_call_site"]["call_frame_id"] == records[0]["frame_id"]
        return
    assert events(records) == [("call", "leaf"), ("return", "leaf"), ("return", "run")]
    assert records[0]["user_code_call_site"] is None
    assert records[2]["frame_id"] is None


def test_a_renamed_thread_is_recorded_under_its_new_name(tracer):
    trace = tracer(include=[HERE], threading=True)
    worker = trace.run(start_and_join, "before", renames_itself)
    records = trace.save()["frames"][worker.native_id]

    assert [(record["event"], record["co_name"], record["thread"]) for record in records] == [
        ("call", "renames_itself", "before"),
        ("call", "leaf", "before"),
        ("return", "leaf", "before"),
        ("call", "leaf", "renamed"),
        ("return", "leaf", "renamed"),
        ("return", "renames_itself", "renamed"),
    ]


def test_without_threading_threads_started_later_are_not_recorded(tracer):
    trace = tracer(include=[HERE])
    trace.run(start_and_join, "worker", worker_body)
    document = trace.save()

    assert events(document["frames_of_interest"]) == MAIN_THREAD_EVENTS
    assert document["frames"] == {}


def test_without_threading_every_thread_records_to_frames_of_interest(tracer):
    trace = tracer(include=[HERE])
    worker = trace.run(start_and_join, "by-hand", installs_callback_itself, trace.host)
    document = trace.save()

    assert document["frames"] == {}
    main_call, *from_worker, main_return = document["frames_of_interest"]
    assert events([main_call, main_return]) == MAIN_THREAD_EVENTS
    assert events(from_worker) == [
        ("call", "worker_body"), ("call", "leaf"), ("return", "leaf"), ("return", "worker_body")]
    assert {(record["thread"], record["thread_native_id"]) for record in from_worker} == {
        ("by-hand", worker.native_id)}


def test_a_thread_started_before_registration_is_not_recorded(tracer):
    go = threading.Event()
    worker = threading.Thread(target=waits_then_works, args=(go,))
    worker.start()
    trace = tracer(include=[HERE], threading=True)
    try:
        trace.run(release_and_join, go, worker)
    finally:
        go.set()
        worker.join()
    document = trace.save()

    assert events(document["frames_of_interest"]) == [("call", "release_and_join"), ("return", "release_and_join")]
    assert document["frames"] == {}


def test_a_low_level_thread_is_not_recorded(tracer):
    trace = tracer(include=[HERE], threading=True)
    trace.run(start_low_level_and_wait)
    document = trace.save()

    assert events(frame_records(document["frames_of_interest"])) == [
        ("call", "start_low_level_and_wait"), ("return", "start_low_level_and_wait")]
    assert document["frames"] == {}


def test_registering_the_main_thread_by_hand_records_it_again(tracer):
    trace = tracer(include=[HERE])
    trace.run(reinstalls_on_main, trace.host, trace.pause, trace.resume)

    assert events(trace.save()["frames_of_interest"]) == [
        ("call", "reinstalls_on_main"), ("call", "leaf"), ("return", "leaf"), ("return", "reinstalls_on_main")]


class Faceless(threading.Thread):
    native_id = None  # as threading reports it for this thread


def start_faceless():
    worker = Faceless(target=leaf)
    worker.start()
    worker.join()
    return worker.ident


def test_a_thread_is_recorded_under_the_systems_id_whatever_threading_says(tracer, tavi_warnings):
    trace = tracer(include=[HERE], threading=True)
    trace.run(start_faceless)
    document = trace.save()

    assert tavi_warnings() == []
    ((native_id, records),) = document["frames"].items()
    assert events(records) == [("call", "leaf"), ("return", "leaf")]
    assert native_id not in (None, document["main_thread_id"])
    assert {record["thread_native_id"] for record in records} == {native_id}


FORKED_CHILD = """
import os, sys, threading
from tavi.profiler import Profiler
import forked_work

profiler = Profiler(sys.argv[1], threading=True).start()
forked_work.work("parent")
child = os.fork()
if child == 0:
    forked_work.work("child")
    threading.Thread(target=forked_work.work, args=("child's thread",)).start()
    for thread in threading.enumerate():
        if thread is not threading.current_thread():
            thread.join()
    profiler.save()
    print(threading.get_native_id(), flush=True)
    os._exit(0)
os.waitpid(child, 0)
profiler.stop()
profiler.save()
print(threading.get_native_id(), flush=True)
"""


def test_a_forked_child_records_under_its_own_thread_ids(tmp_path):
    (tmp_path / "forked_work.py").write_text("def work(who):\n    return who\n")
    db = tmp_path / "traces.sqlite3"
    done = subprocess.run([sys.executable, "-c", FORKED_CHILD, str(db)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    child_id, parent_id = map(int, done.stdout.split())  # the child prints first

    # The child saves first, and its trace is stored before it exits.
    child, parent = [load_trace_documents(db, listed.trace_id)[0] for listed in reversed(list_traces(db))]
    assert (child["main_thread_id"], parent["main_thread_id"]) == (child_id, parent_id)
    for document, who in [(child, "child"), (parent, "parent")]:
        main = [record for record in document["frames_of_interest"] if record["co_name"] == "work"]
        assert [record["arg"] for record in main if record["event"] == "return"] == [who]
        assert {record["thread_native_id"] for record in main} == {document["main_thread_id"]}
    ((thread_id, records),) = child["frames"].items()
    assert thread_id not in (child_id, parent_id)
    assert [record["arg"] for record in records if record["event"] == "return"] == ["child's thread"]
    assert {record["thread_native_id"] for record in records} == {thread_id}


class Token:
    pass


def leaves_its_frame_open(tokens, pause):
    token = Token()
    tokens.append(weakref.ref(token))
    # This frame's return is never recorded: it stays on the thread's stack.
    pause()


def test_an_ended_threads_stack_is_released_with_the_thread(tracer):
    trace = tracer(include=[HERE], threading=True)
    tokens = []
    trace.run(start_and_join, "worker", leaves_its_frame_open, tokens, trace.pause)
    gc.collect()

    # The profiler is still alive, but the ended thread's open frame, and the
    # locals it holds, are gone.
    assert trace.native is not None
    assert tokens[0]() is None
    assert events(trace.save()["frames"].popitem()[1]) == [("call", "leaves_its_frame_open")]


TEARDOWN_ROUNDS = 20


def test_finalisers_run_while_a_thread_ends_are_not_recorded():
    # Thread-local values die while the interpreter clears the ended thread's
    # state; their finalisers call recorded code. The thread has left
    # threading by then, and its call-frame stack is being freed.
    done = subprocess.run(
        [sys.executable, "thread_teardown_scenario.py", str(TEARDOWN_ROUNDS)],
        cwd=os.path.dirname(HERE), capture_output=True, text=True, timeout=120,
    )

    assert (done.returncode, done.stderr) == (0, "")
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["threads"] == ["MainThread"]  # no dummy thread was made for an ending one
    # What the threads ran themselves, and no finaliser.
    work = [("call", "work"), ("call", "recorded"), ("return", "recorded"), ("return", "work")]
    fill = [("call", "fill_locals"), ("return", "fill_locals")]
    work_then_fill = [("call", "work_then_fill"), *work, *fill, ("return", "work_then_fill")]
    expected = (work_then_fill + fill + work) * TEARDOWN_ROUNDS
    assert collections.Counter(map(tuple, report["events"])) == collections.Counter(expected)


class NeverStarts(threading.Thread):
    """A thread whose start() fails at once, after its call was seen: the
    handover noted for it has a subject that dies unstarted."""

    def __init__(self):
        pass  # no Thread.__init__: start() raises RuntimeError


def start_each(threads):
    for thread in threads:
        try:
            thread.start()
        except RuntimeError:
            pass


SWEEP_ABOVE = 1024  # pending handovers


def test_handovers_of_threads_that_never_started_are_swept(tracer):
    trace = tracer(include=[HERE])
    _tavi.register_profiler(trace.host, install=False)
    _tavi.follow_handovers()
    dead = [NeverStarts() for _ in range(SWEEP_ABOVE)]
    alive = [NeverStarts() for _ in range(SWEEP_ABOVE)]  # none at the address of a dead one
    token = _tavi.current_profiler.set(trace.native)
    before = sys.getrefcount(trace.native)
    sys.setprofile(_tavi.router)
    try:
        start_each(dead)
        dead.clear()
        start_each(alive)  # each one beyond the threshold sweeps
    finally:
        sys.setprofile(None)
        _tavi.current_profiler.reset(token)

    # Each pending handover holds the profiler: those of the dead threads
    # were let go, those of the living ones stay until they start or die.
    held = sys.getrefcount(trace.native) - before
    assert len(alive) / 2 < held <= len(alive)


DAEMON_AT_EXIT = """
import threading, time

def work(n):
    return n

def loop():
    while True:
        work(3)

for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.1)
print("done")
"""
EXIT_ROUNDS = 20


def run_daemons_at_exit(tmp_path, round):
    db = tmp_path / f"round-{round}.sqlite3"
    # Small parts: the daemon threads save too, and wait for each other's saves.
    done = subprocess.run([sys.executable, "-m", "tavi", "run", "--threads", "--max-buffer-bytes", "100000",
                           "--db", str(db), str(tmp_path / "daemons.py")],
                          capture_output=True, text=True, timeout=60)
    for path in tmp_path.glob(f"{db.name}*"):
        path.unlink()
    return done


def test_daemon_threads_still_recording_at_exit_leave_the_exit_as_it_is(tmp_path):
    (tmp_path / "daemons.py").write_text(DAEMON_AT_EXIT)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda round: run_daemons_at_exit(tmp_path, round), range(EXIT_ROUNDS)))

    for done in runs:
        assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr
        # Nothing but tavi's own lines about the trace.
        assert [line for line in done.stderr.splitlines()
                if not line.startswith(("tavi: trace ", "tavi: to look at it: "))] == []
