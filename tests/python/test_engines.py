"""The two sources of events give the same records: the same programs
recorded on the profile function and on sys.monitoring, compared record by
record, field by field, apart from what differs from one run to the next
(frame ids, times, thread ids, object addresses)."""

import asyncio
import cProfile
import os
import re
import subprocess
import sys
import threading

import pytest

from recording_support import Storage, Tracer, frame_records
from tavi import _tavi

HERE = os.path.dirname(os.path.abspath(__file__))

# --- the programs -------------------------------------------------------------------


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def recursion():
    return fib(6)


def numbers():
    received = yield 1
    try:
        yield received
    except KeyError:
        yield "caught"
    finally:
        numbers.closed = True


def delegating():
    yield from numbers()


def generators():
    first = numbers()
    next(first)
    first.send(2)
    first.throw(KeyError("thrown in"))
    first.close()
    second = delegating()
    next(second)
    second.send(3)
    try:
        second.throw(ValueError("not caught"))
    except ValueError:
        pass
    return list(numbers())


async def leaf(value):
    await asyncio.sleep(0)
    return value


async def ticks():
    try:
        yield await leaf(1)
        yield 2
    except ValueError:
        yield "thrown in"
    finally:
        await leaf(0)


async def awaits_everything():
    await leaf(1)
    stream = ticks()
    await stream.asend(None)
    await stream.athrow(ValueError("athrow"))
    await stream.aclose()
    gathered = await asyncio.gather(leaf(2), leaf(3))
    try:
        await asyncio.wait_for(leaf(4), timeout=0)
    except (asyncio.TimeoutError, TimeoutError):
        pass
    return [item async for item in ticks()], gathered


def coroutines():
    return asyncio.run(awaits_everything())


def fails(depth):
    if depth == 0:
        raise LookupError(f"at the bottom, {depth}")
    return fails(depth - 1)


def handles(depth):
    try:
        return fails(depth)
    except LookupError as error:
        return str(error)


def exceptions():
    handles(3)
    try:
        fails(2)
    except LookupError:
        pass
    try:
        [fails(0) for _ in range(1)]
    except LookupError:
        return "done"


def work_in_thread(results, index):
    results[index] = fib(4)


def threads():
    results = [None] * 3
    workers = [threading.Thread(target=work_in_thread, args=(results, i), name=f"worker-{i}") for i in range(3)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    del workers, worker  # their ids differ from one run to the next
    return results


PROGRAMS = [recursion, generators, coroutines, exceptions, threads]

# --- comparing ----------------------------------------------------------------------

ADDRESS = re.compile(r"0x[0-9a-f]+")
# Fields, at any depth, that differ from one run to the next: times, the
# ids of threads (the records' and those of thread objects in values).
VARYING = {"timestamp", "thread_native_id", "duration_ms", "_ident", "_native_id", "_thread_ident", "close_at"}


def comparable(records, folder=None):
    """The records with what differs between runs taken out: frame ids by
    their order of appearance, addresses and the run's folder in texts,
    times and thread ids."""
    frame_ids = {}

    def renamed(value):
        if isinstance(value, str):
            if value.startswith("frm_"):
                return f"frame-{frame_ids.setdefault(value, len(frame_ids))}"
            if folder is not None:
                value = value.replace(folder, "<folder>")
            return ADDRESS.sub("0x?", value)
        if isinstance(value, dict):
            return {key: renamed(item) for key, item in value.items() if key not in VARYING}
        if isinstance(value, list):
            return [renamed(item) for item in value]
        return value

    return [renamed(record) for record in records]


def recorded(storage, engine, program):
    """The saved document of `program` run on `engine`: its main thread's
    records, and the other threads' by name."""
    tracer = Tracer(storage, engine, include=[HERE], threading=True)
    tracer.run(program)
    document = tracer.save()
    others = {}
    for thread_records in document["frames"].values():
        others[thread_records[0]["thread"]] = comparable(thread_records)
    return comparable(document["frames_of_interest"]), others


@pytest.fixture
def saving(monkeypatch):
    import tavi.db

    stand_in = Storage()
    monkeypatch.setattr(tavi.db, "save_trace_in_sqlite", stand_in)
    return stand_in


@pytest.mark.parametrize("program", PROGRAMS, ids=[program.__name__ for program in PROGRAMS])
def test_both_engines_record_the_same(saving, program):
    on_profile = recorded(saving, "profile", program)
    on_monitoring = recorded(saving, "monitoring", program)

    main, others = on_profile
    assert frame_records(main), "nothing was recorded"
    assert on_monitoring[0] == main
    assert on_monitoring[1] == others
    if program is exceptions:
        raised = [record for record in main if record["type"] == "raised"]
        assert [record["exception"] for record in raised] == ["LookupError"] * 8
    if program is threads:
        assert sorted(others) == ["worker-0", "worker-1", "worker-2"]


# --- living beside other tools -----------------------------------------------------


def calls_a_function_twice():
    fib(2)
    fib(2)


def test_a_stop_leaves_nothing_firing(saving):
    tracer = Tracer(saving, "monitoring", include=[HERE])
    tool = _tavi.monitoring_tool_id()
    tracer.run(calls_a_function_twice)

    assert sys.monitoring.get_tool(tool) == "tavi"
    assert sys.monitoring.get_events(tool) in (0, sys.monitoring.events.PY_UNWIND)
    assert _tavi.events_target() is None
    before = frame_records(tracer.save()["frames_of_interest"])
    calls_a_function_twice()
    assert frame_records(tracer.save()["frames_of_interest"]) == []
    assert len(before) == 14


FIB_2 = [("call", "fib"), ("call", "fib"), ("return", "fib"), ("call", "fib"), ("return", "fib"), ("return", "fib")]


@pytest.mark.parametrize("engine", ["monitoring", "profile"])
def test_a_profiler_that_stopped_recording_records_nothing_more(saving, engine):
    # As when its database's disk is nearly full.
    tracer = Tracer(saving, engine, include=[HERE], threading=True)
    taken_off = []

    def stopped_halfway():
        fib(2)
        tracer.native.stop_recording()
        taken_off.append((_tavi.events_target(), _tavi.new_threads_target()))
        tracer.native.add_record({"type": "log", "event": "return", "message": "after the stop"})
        fib(2)

    tracer.run(stopped_halfway)
    main = tracer.save()["frames_of_interest"]
    assert [record["type"] for record in main if record["type"] != "frame"] == []
    # Up to the stop: the first fib(2), and the look-up of the native profiler that stops.
    assert [(record["event"], record["co_name"]) for record in frame_records(main)] == [
        ("call", "stopped_halfway"), *FIB_2, ("call", "native"), ("return", "native")]
    if engine == "monitoring":
        assert taken_off == [(None, None)]


def profiled_function_events():
    seen = []

    def watcher(frame, event, arg):
        if frame.f_code is fib.__code__:
            seen.append(event)

    earlier = sys.getprofile()
    sys.setprofile(watcher)
    fib(2)
    sys.setprofile(earlier)
    return seen


def test_the_programs_profile_function_sees_all_its_events(saving):
    tracer = Tracer(saving, "monitoring", include=[HERE])
    seen = tracer.run(profiled_function_events)
    records = frame_records(tracer.save()["frames_of_interest"])

    assert seen == ["call", "call", "return", "call", "return", "return"]
    assert [(r["event"], r["co_name"]) for r in records if r["co_name"] == "fib"] == [
        ("call", "fib"), ("call", "fib"), ("return", "fib"), ("call", "fib"), ("return", "fib"), ("return", "fib")]


def under_cprofile():
    profile = cProfile.Profile()
    profile.enable()
    fib(5)
    profile.disable()
    return profile


def test_cprofile_sees_all_its_calls(saving):
    tracer = Tracer(saving, "monitoring", include=[HERE])
    profile = tracer.run(under_cprofile)
    records = frame_records(tracer.save()["frames_of_interest"])

    profile.create_stats()
    (fib_stats,) = [stats for (filename, _, name), stats in profile.stats.items() if name == "fib"]
    assert fib_stats[1] == 15  # every call, the recursive ones included
    assert sum(1 for r in records if r["co_name"] == "fib" and r["event"] == "call") == 15


COVERED = """\
import sys
import tavi

def branchy(n):
    if n > 1:
        return "big"
    return "small"

with tavi.Profiler(sys.argv[1], engine="monitoring"):
    branchy(2)
    branchy(0)
"""


@pytest.mark.parametrize("core", ["sysmon", "ctrace"])
def test_coverage_measures_every_line_beside_tavi(tmp_path, core):
    script = tmp_path / "covered.py"
    script.write_text(COVERED)
    env = {**os.environ, "COVERAGE_CORE": core, "COVERAGE_FILE": str(tmp_path / ".coverage")}
    subprocess.run([sys.executable, "-m", "coverage", "run", str(script), str(tmp_path / "t.sqlite3")],
                   cwd=tmp_path, env=env, check=True, timeout=120)
    report = subprocess.run([sys.executable, "-m", "coverage", "report", "-m", "--include", str(script)],
                            cwd=tmp_path, env=env, check=True, timeout=120, capture_output=True, text=True)
    line = [line for line in report.stdout.splitlines() if "covered.py" in line][0]
    assert line.split()[-1] == "100%", report.stdout
    from tavi.reader import list_traces, load_trace_documents

    (trace,) = list_traces(str(tmp_path / "t.sqlite3"))
    (document,) = load_trace_documents(str(tmp_path / "t.sqlite3"), trace.trace_id)
    assert [(r["event"], r["co_name"]) for r in frame_records(document["frames_of_interest"])] == [
        ("call", "branchy"), ("return", "branchy"), ("call", "branchy"), ("return", "branchy")]


DEBUGGED = """\
import sys
import tavi

def stepped(n):
    total = n + 1
    return total

with tavi.Profiler(sys.argv[1], engine="monitoring"):
    breakpoint()
    stepped(1)
"""


def test_pdb_steps_beside_tavi(tmp_path):
    script = tmp_path / "debugged.py"
    script.write_text(DEBUGGED)
    commands = "step\nstep\np n\nnext\np total\ncontinue\n"
    run = subprocess.run([sys.executable, str(script), str(tmp_path / "t.sqlite3")], cwd=tmp_path,
                         input=commands, capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONBREAKPOINT": "pdb.set_trace"})
    assert run.returncode == 0, run.stderr
    assert "-> def stepped(n):" in run.stdout
    assert "(Pdb) 1\n" in run.stdout and "(Pdb) 2\n" in run.stdout, run.stdout
    from tavi.reader import list_traces, load_trace_documents

    (trace,) = list_traces(str(tmp_path / "t.sqlite3"))
    (document,) = load_trace_documents(str(tmp_path / "t.sqlite3"), trace.trace_id)
    assert ("call", "stepped") in [(r["event"], r["co_name"]) for r in frame_records(document["frames_of_interest"])]


# --- a Django site under real servers -------------------------------------------------

from test_django_servers import PREPARE, RUNSERVER, UVICORN, get, serving  # noqa: E402

from django_support import wait_for_traces  # noqa: E402

# Templates, queries and the N+1 pattern, a streamed response, a request
# that hands work to a thread and to a pool.
PATHS = ["/orders/", "/stream/", "/raw/", "/order-customers/", "/background/?tag=handed"]


def served(server, engine, folder):
    """The records of each request to a fresh site, served on `engine`."""
    folder.mkdir()
    env = {**os.environ, "TAVI_TEST_STATE": str(folder), "DJANGO_SETTINGS_MODULE": "django_site.settings",
           "PYTHONPATH": HERE, "TAVI_TEST_ENGINE": engine}
    subprocess.run([sys.executable, "-c", PREPARE], env=env, cwd=HERE, check=True, timeout=60)
    with serving(server, env) as base:
        for path in PATHS:
            assert get(f"{base}{path}")[0] == 200
        traces = wait_for_traces(str(folder / "traces.sqlite3"), len(PATHS))
    return [comparable(trace.records_of_every_thread, str(folder)) for trace in traces]


@pytest.mark.parametrize("server", [RUNSERVER, UVICORN], ids=["runserver", "uvicorn"])
def test_both_engines_record_the_same_requests(server, tmp_path):
    on_profile = served(server, "profile", tmp_path / "profile")
    on_monitoring = served(server, "monitoring", tmp_path / "monitoring")

    kinds = {record["type"] for trace in on_profile for record in trace}
    assert {"django_request", "django_response", "sql", "frame"} <= kinds
    for profile_trace, monitoring_trace in zip(on_profile, on_monitoring, strict=True):
        assert monitoring_trace == profile_trace


THREADS_WITHOUT_REQUESTS = """\
import sys
import threading

from tavi import _tavi


def runs_without_a_request():
    return sum(range(10))


references = sys.getrefcount(_tavi.router)
_tavi.set_new_threads_target(_tavi.router)
for _ in range(30):
    worker = threading.Thread(target=runs_without_a_request)
    worker.start()
    worker.join()
held = sys.getrefcount(_tavi.router) - references
_tavi.set_new_threads_target(None)
print(held, sys.getrefcount(_tavi.router) - references)
"""


def test_the_threads_a_target_took_are_let_go_when_they_end():
    # As under a server: the router for new threads, which record nothing
    # without a request in their context; only the target for new threads
    # holds it once they ended.
    done = subprocess.run([sys.executable, "-c", THREADS_WITHOUT_REQUESTS], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "1 0\n", "")
