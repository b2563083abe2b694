"""tavi's pytest plugin, run in a pytest of its own: one trace per test in
the database, from the test's "start_test" record to its "end_test" record.
"""

import importlib.metadata
import sys

import pytest

import tavi.reader
from hook_support import TRACE_ID_PATTERN, unstamped

pytest_plugins = ["pytester"]

SAMPLE = """
import pytest

def double(x):
    return x * 2

@pytest.fixture
def six():
    return double(3)

def test_with_fixture(six):
    assert six == 6

def test_failing():
    assert double(1) == 3
"""


def plugin_args():
    """Loads the plugin, unless an installed entry point already does:
    pytest refuses one module registered under two names."""
    entry_points = importlib.metadata.entry_points(group="pytest11")
    if any(entry_point.value == "tavi.pytest_plugin" for entry_point in entry_points):
        return []
    return ["-p", "tavi.pytest_plugin"]


def outline(records):
    """Each record in short: a frame record as (event, function), a hook
    record as its type."""
    return [
        (record["event"], record["co_name"]) if record["type"] == "frame" else record["type"]
        for record in records
    ]


def traces_by_test(db_path):
    """The records of each trace in the database, by the test that made it;
    every trace must be one document."""
    traces = {}
    for summary in tavi.reader.list_traces(db_path):
        (document,) = tavi.reader.load_trace_documents(db_path, summary.trace_id)
        assert document["trace_id"] == summary.trace_id
        assert TRACE_ID_PATTERN.fullmatch(summary.trace_id)
        assert document["meta"]["source"] == "pytest"
        records = unstamped(document["frames_of_interest"])
        traces[records[0]["test"]] = records
    return traces


def test_each_test_becomes_one_trace(pytester):
    pytester.makepyfile(test_sample=SAMPLE)
    db_path = pytester.path / "traces.sqlite3"

    result = pytester.runpytest_subprocess(*plugin_args(), "--tavi", "--tavi-db", str(db_path))

    result.assert_outcomes(passed=1, failed=1)
    traces = traces_by_test(db_path)
    assert outline(traces.pop("test_sample.py::test_with_fixture")) == [
        "start_test",
        ("call", "six"), ("call", "double"), ("return", "double"), ("return", "six"),
        ("call", "test_with_fixture"), ("return", "test_with_fixture"),
        "end_test",
    ]
    assert outline(traces.pop("test_sample.py::test_failing")) == [
        "start_test",
        ("call", "test_failing"), ("call", "double"), ("return", "double"),
        ("return", "test_failing"), "raised",  # its assert failed
        "end_test",
    ]
    assert traces == {}


def test_the_boundaries_name_the_test_and_its_location(pytester):
    pytester.makepyfile(test_sample=SAMPLE)
    db_path = pytester.path / "traces.sqlite3"

    pytester.runpytest_subprocess(*plugin_args(), "--tavi", "--tavi-db", str(db_path))

    records = traces_by_test(db_path)["test_sample.py::test_failing"]
    start, end = records[0], records[-1]
    assert start == {
        "type": "start_test",
        "framework": "pytest",
        "test": "test_sample.py::test_failing",
        "location": ["test_sample.py", start["location"][1], "test_failing"],
    }
    assert end == {**start, "type": "end_test"}
    # pytest counts lines from 0; the profiler from 1.
    test_call = records[1]
    assert test_call["path"] == f"test_sample.py:{start['location'][1] + 1}"


MOVING_SAMPLE = """
import os

def test_moves_away(tmp_path):
    os.chdir(tmp_path)
"""


@pytest.mark.parametrize("options, db_location, doc_format", [
    pytest.param(["--tavi"], ".tavi/traces.sqlite3", "msgpack", id="default database"),
    pytest.param(["--tavi", "--tavi-db", "out/db.sqlite3", "--tavi-json"], "out/db.sqlite3",
                 "json", id="relative database, JSON"),
    pytest.param([], None, None, id="off"),
])
def test_options(pytester, options, db_location, doc_format):
    pytester.makepyfile(test_moving=MOVING_SAMPLE)

    result = pytester.runpytest_subprocess(*plugin_args(), *options)

    result.assert_outcomes(passed=1)
    # Relative to where pytest started, although the test moved elsewhere.
    databases = sorted(path.relative_to(pytester.path).as_posix()
                       for path in pytester.path.rglob("*.sqlite3"))
    if db_location is None:
        assert databases == []
        return
    assert databases == [db_location]
    (summary,) = tavi.reader.list_traces(pytester.path / db_location)
    assert summary.format == doc_format
    records = traces_by_test(pytester.path / db_location)["test_moving.py::test_moves_away"]
    assert outline(records) == [
        "start_test", ("call", "test_moves_away"), ("return", "test_moves_away"), "end_test"
    ]


BROKEN_SERIALIZER_CONFTEST = """
import tavi.serialize

_dump_msgpack = tavi.serialize.dump_msgpack

def refuse_sixes(value):
    if value == 6:
        raise ValueError("six is not welcome")
    return _dump_msgpack(value)

tavi.serialize.dump_msgpack = refuse_sixes
"""


def test_failed_events_are_summed_up_in_the_report(pytester):
    pytester.makeconftest(BROKEN_SERIALIZER_CONFTEST)
    pytester.makepyfile(test_sample=SAMPLE)

    result = pytester.runpytest_subprocess(*plugin_args(), "--tavi", "--tavi-db", "traces.sqlite3")

    result.assert_outcomes(passed=1, failed=1)
    # double(3) returns 6 and six() returns it: two return records refused.
    result.stdout.fnmatch_lines(
        ['tavi: 2 failures since the last report (records on the "tavi" logger): '
         '2 × ValueError (six is not welcome)'])


def test_without_tavi_the_plugin_imports_no_profiler(pytester):
    probe = (
        "import sys, tavi.pytest_plugin; "
        "print(sorted(name for name in sys.modules if name.startswith('tavi')))"
    )
    result = pytester.run(sys.executable, "-c", probe)
    assert result.ret == 0
    assert result.outlines[-1] == "['tavi', 'tavi.pytest_plugin', 'tavi.version']"


STRICT_INI = """
[pytest]
filterwarnings =
    error
"""


@pytest.mark.parametrize("via_plugin", [False, True], ids=["tavi run", "tavi run and --tavi"])
def test_tavi_run_keeps_a_strict_project_running(pytester, via_plugin):
    pytester.makefile(".ini", pytest=STRICT_INI)
    pytester.makepyfile(test_sample=SAMPLE)
    plugin = [*plugin_args(), "--tavi", "--tavi-db", "per-test.sqlite3"] if via_plugin else []

    plain = pytester.run(sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *plugin)
    traced = pytester.run(sys.executable, "-m", "tavi", "run", "--db", "run.sqlite3",
                          "-m", "pytest", "-p", "no:cacheprovider", *plugin)

    assert plain.ret == traced.ret == pytest.ExitCode.TESTS_FAILED
    for result in (plain, traced):
        result.assert_outcomes(passed=1, failed=1)
        assert "Warning" not in result.stdout.str() + result.stderr.str()
    assert tavi.reader.list_traces(pytester.path / "run.sqlite3")
