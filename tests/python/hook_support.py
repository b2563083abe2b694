"""Pieces of the framework-hook tests: processors that note every question
the profiler asks them, stand-ins for the frameworks' modules, and a short
form of the records a trace holds.

The hooked functions are synthetic: small sources compiled under the file
names of the frameworks, so no framework needs to be installed.
"""

import re
import sys
import types

from recording_support import HOOK_COUNT

TRACE_ID_PATTERN = re.compile(r"trc_[0-9A-HJKMNP-TV-Z]{26}")


class Asked:
    """One call of a processor's process()."""

    def __init__(self, position, args, kwargs):
        self.position = position
        self.args = args
        self.kwargs = kwargs
        # A copy: the test may change the list it was given.
        self.stack = list(args[3]) if len(args) == 4 and isinstance(args[3], list) else None

    @property
    def event(self):
        return self.args[1]


def hook_record(position, event):
    return {"type": "hook", "position": position, "event": event}


class RecordingProcessor:
    """Notes each call of process() in a log shared by all the processors of
    a host, and returns what `respond(position, frame, event, arg,
    call_frames)` gives."""

    def __init__(self, position, log, respond):
        self.position = position
        self.log = log
        self.respond = respond
        self.klass = None  # the huey hook caches huey's Task here, on the instance

    def process(self, *args, **kwargs):
        self.log.append(Asked(self.position, args, kwargs))
        return self.respond(self.position, *args)


def default_response(position, frame, event, arg, call_frames):
    return hook_record(position, event)


def recording_processors(respond=default_response, count=HOOK_COUNT):
    """`count` processors by hook position, and the log they share."""
    log = []
    return [RecordingProcessor(position, log, respond) for position in range(count)], log


def load(source, filename, module_name="fakemod"):
    """Runs `source` compiled as the file `filename`; returns its namespace."""
    namespace = {"__name__": module_name}
    exec(compile(source, filename, "exec"), namespace)
    return namespace


# Runs several calls in one profiling window. Compiled under a standard
# library path, so that its own frame is skipped and leaves no record.
drive = load(
    "def drive(*calls):\n"
    "    results = []\n"
    "    for call in calls:\n"
    "        results.append(call())\n"
    "    return results\n",
    "/usr/lib/python3.12/tavi_tests_drive.py",
)["drive"]


def summary(records):
    """Each record in short: ("frame", event, co_name) or the hook record's
    ("hook", position, event); anything else as it is."""
    short = []
    for record in records:
        if record.get("type") == "frame":
            short.append(("frame", record["event"], record["co_name"]))
        elif record.get("type") == "hook":
            short.append(("hook", record["position"], record["event"]))
        else:
            short.append(record)
    return short


def install_module(monkeypatch, name, **attributes):
    """Puts a module `name` with `attributes` into sys.modules, with empty
    parent packages where none are loaded, for the test's duration."""
    parts = name.split(".")
    for depth in range(1, len(parts)):
        parent = ".".join(parts[:depth])
        if parent not in sys.modules:
            monkeypatch.setitem(sys.modules, parent, types.ModuleType(parent))
    module = types.ModuleType(name)
    for key, value in attributes.items():
        setattr(module, key, value)
    monkeypatch.setitem(sys.modules, name, module)
    return module


def block_module(monkeypatch, name):
    """Makes `import name`, and of its submodules, fail for the test's duration
    (also when the real package was imported before)."""
    for loaded in [key for key in sys.modules if key.startswith(name + ".")]:
        monkeypatch.setitem(sys.modules, loaded, None)
    monkeypatch.setitem(sys.modules, name, None)


def unstamped(records):
    """The records, with the "timestamp" and "call_site" of each framework
    record checked and taken out: the timestamp lies between those of the
    frame records around it, and the call site names the innermost recorded
    frame then running (None when none runs)."""
    plain, running, last_time = [], [], 0.0
    waiting = []  # framework records whose next frame record is not seen yet
    for record in records:
        record = dict(record)
        if record.get("type") == "frame":
            for stamp in waiting:
                assert stamp <= record["timestamp"]
            waiting.clear()
            last_time = record["timestamp"]
            if record["event"] == "call":
                running.append(record["frame_id"])
            elif running and running[-1] == record["frame_id"]:
                running.pop()
        elif record.get("type") not in ("raised", "hook"):
            stamp = record.pop("timestamp")
            assert type(stamp) is float and stamp >= last_time
            waiting.append(stamp)
            if "call_site" in record:
                site = record.pop("call_site")
                if running:
                    assert site["call_frame_id"] == running[-1] and type(site["line_number"]) is int
                else:
                    assert site is None
        plain.append(record)
    return plain
