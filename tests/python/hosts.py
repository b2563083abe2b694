"""Minimal stand-ins for the host package's profiler object.

Registration reads a handful of attributes from the host and sets
``native_profiler`` on it; these fakes carry exactly that and nothing else,
so a test can break one attribute at a time.
"""

import os
import tempfile

HOOK_COUNT = 16
# Outside the checkout, so that a save nobody expected never lands in it.
DB_PATH = os.path.join(tempfile.gettempdir(), "tavi-tests", "traces.sqlite3")
TRACE_ID = "trc_01J00000000000000000000000"


class NullProcessor:
    """A hook processor that never records anything."""

    klass = None  # the huey and SQL hooks cache a class here

    def process(self, frame, event, arg, call_frames):
        return None


class FakeHost:
    """A callable object holding the given attributes."""

    def __init__(self, **attributes):
        for name, value in attributes.items():
            setattr(self, name, value)

    def __call__(self, *args, **kwargs):
        return None


def host_attributes(**overrides):
    """What registration reads from a host, with working defaults."""
    attributes = {
        "config": {},
        "db_path": DB_PATH,
        "one_trace_per_test": False,
        "trace_id": TRACE_ID,
        "source": "tests",
        "_default_include_frames": [NullProcessor() for _ in range(HOOK_COUNT)],
    }
    attributes.update(overrides)
    return attributes


def make_host(**overrides):
    """A host that registers cleanly unless an override breaks it."""
    return FakeHost(**host_attributes(**overrides))
