"""Answers kept between events (a code's location and qualified name, a
thread's identity) give way to the live answer as soon as it changes."""

import ctypes
import itertools
import json
import os
import subprocess
import sys
import threading
import types

import pytest

import tavi.db
from recording_support import (
    decode,
    define,
    frame_records,
    storage,  # noqa: F401  (fixture)
    tracer,  # noqa: F401  (fixture)
)
from tavi import _tavi

HERE = __file__
PROBE = "def probe():\n    return 1\n"  # its call is at line 1, its return at line 2
RENAMES = 200  # well past the point where the interpreter specialises the store


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """root/app/pkg/views.py with cwd root/app; returns the canonical root."""
    root = os.path.realpath(tmp_path)
    os.makedirs(os.path.join(root, "app", "pkg"))
    open(os.path.join(root, "app", "pkg", "views.py"), "w").close()
    monkeypatch.chdir(os.path.join(root, "app"))
    return root


def probe_records(records):
    return [record for record in frame_records(records) if record["co_name"] == "probe"]


def paths(records):
    return [record["path"] for record in probe_records(records)]


def both_events(*locations):
    """The paths of a probe's call and return, for each location in turn."""
    return [path for location in locations for path in (f"{location}:1", f"{location}:2")]


# --- ways to change the current directory -------------------------------------------

def with_os_chdir(path):
    os.chdir(path)


def with_os_fchdir(path):
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fchdir(descriptor)
    finally:
        os.close(descriptor)


def with_libc_chdir(path):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.chdir(os.fsencode(path)) != 0:
        raise OSError(ctypes.get_errno(), "chdir failed")


def in_another_thread(change):
    def change_there(path):
        worker = threading.Thread(target=change, args=(path,))
        worker.start()
        worker.join()
    return change_there


# --- workloads ----------------------------------------------------------------------

def probe_around(probe, change, *args):
    probe()
    change(*args)
    probe()


def probe_between(probe, *changes):
    probe()
    for change in changes:
        change()
        probe()


# --- the location -------------------------------------------------------------------

@pytest.mark.parametrize("thread", ["same", "other"])
@pytest.mark.parametrize("change", [with_os_chdir, with_os_fchdir])
def test_the_record_after_a_directory_change_shows_the_new_form(tracer, tree, change, thread):
    probe = define(PROBE, os.path.join(tree, "app/pkg/views.py"), "probe")
    trace = tracer(include=[tree])
    if thread == "other":
        change = in_another_thread(change)
    trace.run(probe_around, probe, change, os.path.join(tree, "app/pkg"))

    assert paths(trace.save()["frames_of_interest"]) == both_events("pkg/views.py", "views.py")


@pytest.mark.parametrize("profile_threads", [False, True], ids=["changer-unprofiled", "changer-profiled"])
def test_a_record_made_while_another_thread_is_inside_chdir(tree, profile_threads):
    done = subprocess.run(
        [sys.executable, "directory_window_scenario.py", tree, "1" if profile_threads else "0"],
        cwd=os.path.dirname(HERE), capture_output=True, text=True, timeout=60,
    )

    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout.splitlines()[-1]) == both_events("pkg/views.py", "pkg/views.py", "views.py")


@pytest.mark.parametrize("thread", ["same", "other"])
def test_a_change_behind_the_interpreters_back_shows_at_the_next_os_chdir(tracer, tree, thread):
    # A C library's chdir raises no audit event: locations keep the form
    # they had until the program next goes through os.chdir, on any thread.
    probe = define(PROBE, os.path.join(tree, "app/pkg/views.py"), "probe")
    trace = tracer(include=[tree])
    pkg = os.path.join(tree, "app/pkg")
    change_here = in_another_thread(with_libc_chdir) if thread == "other" else with_libc_chdir
    trace.run(probe_between, probe, lambda: change_here(pkg), lambda: os.chdir("."))

    assert os.getcwd() == pkg
    assert paths(trace.save()["frames_of_interest"]) == both_events("pkg/views.py", "pkg/views.py", "views.py")


def test_a_file_deleted_after_first_use_keeps_its_location_until_the_directory_changes(tracer, tree):
    views = os.path.join(tree, "app/pkg/views.py")
    probe = define(PROBE, views, "probe")
    trace = tracer(include=[tree])
    trace.run(probe_between, probe, lambda: os.remove(views), lambda: os.chdir(".."))

    assert paths(trace.save()["frames_of_interest"]) == both_events("pkg/views.py", "pkg/views.py", views)


# Calls from twelve lines of one function and returns from three lines of
# another: more instruction offsets than a code object keeps lines for.
MANY_LINES = """\
def leaf(n):
    if n % 3 == 0:
        return 0
    if n % 3 == 1:
        return 1
    return 2


def caller(rounds):
    for n in range(rounds):
        leaf(n)
        leaf(n + 1)
        leaf(n + 2)
        leaf(n + 3)
        leaf(n + 4)
        leaf(n + 5)
        leaf(n + 6)
        leaf(n + 7)
        leaf(n + 8)
        leaf(n + 9)
        leaf(n + 10)
        leaf(n + 11)
"""


def expected_lines(rounds):
    """(path line, call-site line) of leaf's call and return records, in order."""
    lines = []
    for n in range(rounds):
        for offset in range(12):
            returned_at = 3 + 2 * ((n + offset) % 3) if (n + offset) % 3 < 2 else 6
            lines += [(1, 11 + offset), (returned_at, None)]
    return lines


@pytest.mark.parametrize("traced", [False, True], ids=["plain", "under-a-trace-function"])
def test_lines_follow_the_instruction_at_every_offset(tracer, tree, traced):
    # Under a trace function, which may set a frame's line, every line is
    # asked of the frame; the lines are the same.
    caller = define(MANY_LINES, os.path.join(tree, "app/pkg/views.py"), "caller")
    trace = tracer(include=[tree])

    def run(rounds):
        previous = sys.gettrace()
        sys.settrace((lambda frame, event, arg: None) if traced else None)
        try:
            caller(rounds)
        finally:
            sys.settrace(previous)

    trace.run(run, 3)
    records = [record for record in frame_records(trace.save()["frames_of_interest"]) if record["co_name"] == "leaf"]
    lines = [(int(record["path"].rsplit(":", 1)[1]),
              record["user_code_call_site"] and record["user_code_call_site"]["line_number"]) for record in records]

    assert lines == expected_lines(3)


def test_a_relative_file_name_is_resolved_again_in_each_directory(tracer, tree):
    probe = define(PROBE, "../app/pkg/views.py", "probe")
    trace = tracer(include=[tree, "../app"])
    trace.run(probe_between, probe, lambda: os.chdir("pkg"), lambda: os.chdir(".."))

    assert paths(trace.save()["frames_of_interest"]) == both_events(
        "pkg/views.py", "../app/pkg/views.py", "pkg/views.py")


# --- the qualified name -------------------------------------------------------------

class CountingName(str):
    """A module name whose text changes every time it is printed."""

    def __str__(self):
        return f"m{next(self.count)}"


class CountingGlobals(dict):
    """Globals whose "__name__" changes every time it is looked up."""

    def __getitem__(self, key):
        if key == "__name__":
            return f"g{next(self.count)}"
        return super().__getitem__(key)


def rebind_name(namespace):
    namespace["__name__"] = "second"


def rebind_equal_name(namespace):
    namespace["__name__"] = "".join(["fir", "st"])  # another object, the same text


@pytest.mark.parametrize(
    "make_globals, change, qualnames",
    [
        (dict, rebind_name, ["first.probe", "first.probe", "second.probe", "second.probe"]),
        (dict, rebind_equal_name, ["first.probe"] * 4),
        (lambda names: {"__name__": CountingName(names["__name__"])}, None,
         ["m0.probe", "m1.probe", "m2.probe", "m3.probe"]),
        (CountingGlobals, None, ["g0.probe", "g1.probe", "g2.probe", "g3.probe"]),
    ],
    ids=["rebound", "rebound-equal", "str-subclass", "dict-subclass"],
)
def test_the_qualified_name_follows_the_module_name(tracer, make_globals, change, qualnames):
    CountingName.count = itertools.count()
    CountingGlobals.count = itertools.count()
    namespace = make_globals({"__name__": "first"})
    exec(compile(PROBE, "/reused/answers/module.py", "exec"), namespace)
    trace = tracer(include=["/reused/answers/"])
    trace.run(probe_between, namespace["probe"], lambda: change and change(namespace))

    assert [record["qualname"] for record in probe_records(trace.save()["frames_of_interest"])] == qualnames


def test_one_code_run_with_other_globals_takes_their_module_name(tracer):
    first = {"__name__": "first"}
    exec(compile(PROBE, "/reused/answers/module.py", "exec"), first)
    probe = first["probe"]
    elsewhere = types.FunctionType(probe.__code__, {"__name__": "elsewhere"})
    trace = tracer(include=["/reused/answers/"])
    trace.run(lambda: [probe(), elsewhere(), probe()])

    qualnames = [record["qualname"] for record in probe_records(trace.save()["frames_of_interest"])]
    assert qualnames == ["first.probe"] * 2 + ["elsewhere.probe"] * 2 + ["first.probe"] * 2


# --- the thread's identity ----------------------------------------------------------

def thread_names(records):
    return [record["thread"] for record in probe_records(records)]


def rename_by_property(thread, name):
    thread.name = name


def rename_in_its_dict(thread, name):
    thread.__dict__["_name"] = name


REPLACED_DICTS = []  # kept alive: a dict that dies ends the epoch by itself


def rename_with_a_new_dict(thread, name):
    REPLACED_DICTS.append(thread.__dict__)
    thread.__dict__ = {**thread.__dict__, "_name": name}


def rename_from_another_thread(thread, name):
    renamer = threading.Thread(target=rename_by_property, args=(thread, name))
    renamer.start()
    renamer.join()


def renames_repeatedly(probe, rename):
    thread = threading.current_thread()
    original = thread.name
    try:
        for number in range(RENAMES):
            rename(thread, f"n{number}")
            probe()
    finally:
        thread.name = original


@pytest.mark.parametrize(
    "rename", [rename_by_property, rename_in_its_dict, rename_with_a_new_dict, rename_from_another_thread])
def test_every_rename_shows_in_the_next_record(tracer, rename):
    probe = define(PROBE, "/reused/answers/thread.py", "probe")
    trace = tracer(include=["/reused/answers/"])
    trace.run(renames_repeatedly, probe, rename)

    assert thread_names(trace.save()["frames_of_interest"]) == [f"n{n}" for n in range(RENAMES) for _ in "cr"]


class Patched:
    """Changes to threading's classes and functions, each undone at exit."""

    def __init__(self, target, name, value):
        self.target, self.name, self.value = target, name, value

    def __enter__(self):
        self.saved = self.target.__dict__[self.name]
        setattr(self.target, self.name, self.value)

    def __exit__(self, *exc):
        setattr(self.target, self.name, self.saved)


class ItemPatched(Patched):
    def __enter__(self):
        self.saved = self.target[self.name]
        self.target[self.name] = self.value

    def __exit__(self, *exc):
        self.target[self.name] = self.saved


class SwitchedClass(type(threading.main_thread())):
    @property
    def name(self):
        return "switched"


class SwitchedClassPatch:
    def __enter__(self):
        self.thread = threading.current_thread()
        self.saved = type(self.thread)
        self.thread.__class__ = SwitchedClass

    def __exit__(self, *exc):
        self.thread.__class__ = self.saved


def probe_inside(probe, patch):
    probe()
    with patch:
        probe()
    probe()


FAKE_THREAD = type("FakeThread", (), {"name": "fake", "native_id": 7})()
STAND_IN = type("StandIn", (), {"name": "stand-in", "native_id": 8})()


@pytest.mark.parametrize(
    "make_patch, inside",
    [
        (lambda: Patched(threading, "current_thread", lambda: FAKE_THREAD), "fake"),
        (lambda: Patched(threading.Thread, "name", property(lambda self: "patched class")), "patched class"),
        (SwitchedClassPatch, "switched"),
        (lambda: Patched(threading, "_active", {threading.get_ident(): STAND_IN}), "stand-in"),
        (lambda: ItemPatched(threading._active, threading.get_ident(), STAND_IN), "stand-in"),
    ],
    ids=["current_thread", "thread-class", "instance-class", "active", "active-item"],
)
def test_a_patched_threading_is_asked_at_the_next_event(tracer, make_patch, inside):
    probe = define(PROBE, "/reused/answers/thread.py", "probe")
    trace = tracer(include=["/reused/answers/"])
    trace.run(probe_inside, probe, make_patch())

    names = thread_names(trace.save()["frames_of_interest"])
    main = threading.main_thread().name
    assert names == [main, main, inside, inside, main, main]


class ComputedThread(threading.Thread):
    """Its name and native id are computed anew at each read."""

    count = itertools.count()

    @property
    def name(self):
        return f"computed-{next(self.count)}"

    @property
    def native_id(self):
        return 10**6 + next(self.count)


def runs_computed_thread(probe, system_ids):
    worker = ComputedThread(target=lambda: [probe(), probe(), system_ids.append(threading.get_native_id())])
    worker.start()
    worker.join()


def test_a_subclass_computing_its_name_is_asked_at_every_event(tracer):
    probe = define(PROBE, "/reused/answers/thread.py", "probe")
    trace = tracer(include=["/reused/answers/"], threading=True)
    ComputedThread.count = itertools.count()
    system_ids = []
    trace.run(runs_computed_thread, probe, system_ids)

    records = [record for records in trace.save()["frames"].values() for record in probe_records(records)]
    # Each event read the name afresh; the native id is the system's, not the property's.
    assert len({record["thread"] for record in records}) == 4
    assert {record["thread_native_id"] for record in records} == set(system_ids)


def low_level_thread_probing(host, probe, seen, done):
    host.native_profiler.register_threading_profiler(None, None, None)
    probe()
    probe()
    _tavi.register_noop_profiler()
    seen.append(threading.current_thread().name)
    done.set()


def probes_in_a_thread_unknown_to_threading(host, probe, seen):
    import _thread

    done = threading.Event()
    _thread.start_new_thread(low_level_thread_probing, (host, probe, seen, done))
    done.wait(10)


def test_a_thread_unknown_to_threading_gets_its_dummy_thread_once(tracer):
    probe = define(PROBE, "/reused/answers/thread.py", "probe")
    trace = tracer(include=["/reused/answers/", HERE])
    seen = []
    trace.run(probes_in_a_thread_unknown_to_threading, trace.host, probe, seen)

    names = thread_names(trace.save()["frames_of_interest"])
    assert seen[0].startswith("Dummy-")
    assert names == [seen[0]] * 4


def probes_then_forks(host, probe, writer):
    probe()
    child = os.fork()
    if child == 0:  # pragma: no cover (the child reports through the pipe)
        try:
            probe()
            host.native_profiler.save_request_in_db()
            records = probe_records(decode(tavi.db.save_trace_in_sqlite.document)["frames_of_interest"])
            report = [threading.get_native_id(), [record["thread_native_id"] for record in records]]
            os.write(writer, json.dumps(report).encode())
        finally:
            os._exit(0)
    return child


def test_a_forked_child_records_its_own_thread_id_there(tracer, storage):
    # The thread that forked keeps its threading answers, and threading its
    # native_id, from the parent: the id recorded is not one of them.
    probe = define(PROBE, "/reused/answers/thread.py", "probe")
    reader, writer = os.pipe()
    trace = tracer(include=["/reused/answers/"])
    child = trace.run(probes_then_forks, trace.host, probe, writer)
    os.close(writer)
    with os.fdopen(reader) as pipe:
        child_native_id, recorded_in_child = json.loads(pipe.read())
    os.waitpid(child, 0)
    parent_native_id = threading.get_native_id()

    assert child_native_id != parent_native_id
    assert recorded_in_child == [child_native_id] * 2
    assert [record["thread_native_id"] for record in probe_records(trace.save()["frames_of_interest"])] == [
        parent_native_id] * 2
