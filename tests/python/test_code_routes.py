"""What is decided once per code object stays right when profilers change."""

import pytest

from recording_support import define, events, frame_records, storage, tracer  # noqa: F401  (fixtures)

LIBRARY_FILE = "/usr/lib/python3.12/routes_library.py"
USER_FILE = "/srv/app/routes_user.py"
SOURCE = """
def outer():
    return inner()

def inner():
    return 1
"""

RECORDED = [("call", "outer"), ("call", "inner"), ("return", "inner"), ("return", "outer")]


@pytest.mark.parametrize(
    "filename, options, expected",
    [
        (LIBRARY_FILE, {}, []),
        (LIBRARY_FILE, {"include": ["routes_library"]}, RECORDED),
        (USER_FILE, {}, RECORDED),
        (USER_FILE, {"ignore": ["routes_user"]}, []),
    ],
    ids=["library", "library included", "user code", "user code ignored"],
)
def test_each_profiler_decides_by_its_own_patterns_over_the_same_code(tracer, filename, options, expected):
    outer = define(SOURCE, filename, "outer")
    # Profilers one after another over the same code objects: the opposite
    # patterns first, then these, then the opposite again.
    opposite = {} if options else ({"include": [filename]} if not expected else {"ignore": [filename]})
    answers = []
    for settings in (opposite, options, opposite):
        trace = tracer(**settings)
        trace.run(outer)
        answers.append(events(frame_records(trace.save()["frames_of_interest"])))
    assert answers[1] == expected
    assert answers[0] == answers[2] != expected


def test_a_profiler_keeps_its_decisions_across_calls(tracer):
    outer = define(SOURCE, USER_FILE, "outer")
    trace = tracer(ignore=["routes_user"])
    trace.run(outer)
    trace.run(outer)
    assert trace.save()["frames_of_interest"] == []
