"""For the viewer's tests: trace documents made by hand, stored the way the
profiler stores them, and ``python -m tavi serve`` run for real."""

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import urllib.error
import urllib.request

import msgpack

from tavi.db import save_trace_in_sqlite

MAIN_THREAD = 1000
START = 1_700_000_000.0


def document(trace_id, records, threads=None, source="tavi run", command_line=("shop.py",), timestamp=START,
             as_json=False):
    """A trace document, as MessagePack bytes (or JSON text): records are the
    main thread's, threads maps other threads' native ids to theirs."""
    content = {
        "command_line_args": list(command_line),
        "current_commit_sha": None,
        "frames": {(str(native_id) if as_json else native_id): list(thread_records)
                   for native_id, thread_records in (threads or {}).items()},
        "frames_of_interest": list(records),
        "main_thread_id": str(MAIN_THREAD) if as_json else MAIN_THREAD,
        "meta": {"version": "0.1.0", "source": source, "use_frame_boundaries": True},
        "timestamp": timestamp,
        "trace_id": trace_id,
    }
    return json.dumps(content) if as_json else msgpack.packb(content)


def store(db_path, trace_id, records, as_json=False, **fields):
    made = document(trace_id, records, as_json=as_json, **fields)
    if as_json:
        save_trace_in_sqlite(str(db_path), trace_id, json_string=made)
    else:
        save_trace_in_sqlite(str(db_path), trace_id, msgpack=made)


class Records:
    """Frame and hook records of one thread, with a clock that moves on by a
    millisecond a record unless told otherwise."""

    def __init__(self, thread="MainThread", native_id=MAIN_THREAD, start=START, path="shop.py"):
        self.records = []
        self.thread, self.native_id, self.path = thread, native_id, path
        self.now = start
        self.frames = []  # frame ids of the open calls
        self.count = 0

    def tick(self, seconds=0.001):
        self.now += seconds
        return self.now

    def call(self, name, line=1, path=None, after=0.001, **local_values):
        self.count += 1
        frame_id = f"frm_{self.count}"
        site = {"call_frame_id": self.frames[-1], "line_number": line + 1} if self.frames else None
        self.records.append({
            "type": "frame", "event": "call", "path": f"{path or self.path}:{line}", "co_name": name.rpartition(".")[2],
            "qualname": name, "frame_id": frame_id, "arg": None, "locals": local_values, "thread": self.thread,
            "thread_native_id": self.native_id, "timestamp": self.tick(after), "user_code_call_site": site,
        })
        self.frames.append(frame_id)
        return self

    def leave(self, value=None, after=0.001, raised=None):
        frame_id = self.frames.pop()
        call = next(r for r in reversed(self.records) if r.get("frame_id") == frame_id and r["event"] == "call")
        self.records.append({**call, "event": "return", "arg": value, "timestamp": self.tick(after)})
        if raised:
            self.records.append({"type": "raised", "event": "return", "frame_id": frame_id,
                                 "exception": raised[0], "message": raised[1], "line_number": raised[2]})
        return self

    def sql(self, statement, duration_ms=0.5, line=None, params=()):
        site = {"call_frame_id": self.frames[-1], "line_number": line} if self.frames and line else None
        self.records.append({"type": "sql", "event": "call", "compiler": None, "model": None, "database": "default",
                             "vendor": "sqlite", "timestamp": self.tick(), "call_site": site})
        self.records.append({"type": "sql", "event": "return", "sql": statement, "params": len(params),
                             "many": False, "param_values": list(params), "duration_ms": duration_ms,
                             "timestamp": self.tick()})
        return self

    def http(self, method, url, status, duration_ms=3.0, library="urllib", through=None):
        """An outbound call; `through`, the library it sends through, records the same call inside it."""
        self.records.append({"type": "http_request", "event": "call", "library": library, "method": method,
                             "url": url, "timestamp": self.tick()})
        if through:
            self.http(method, url, status, duration_ms / 2, library=through)
        self.records.append({"type": "http_response", "event": "return", "library": library, "method": method,
                             "url": url, "status": status, "duration_ms": duration_ms, "timestamp": self.tick()})
        return self

    def log(self, message, level="WARNING", logger="shop"):
        self.records.append({"type": "log", "event": "return", "logger": logger, "level": level,
                             "message": message, "timestamp": self.tick()})
        return self


@contextlib.contextmanager
def serving(db_path, *options, messages=None):
    """Runs ``python -m tavi serve --port 0`` on db_path; yields its base URL.
    Stopped with Ctrl-C (SIGINT), which must end it cleanly; what it wrote on
    stderr goes to the list `messages` when one is given."""
    server = subprocess.Popen(
        [sys.executable, "-m", "tavi", "serve", "--db", str(db_path), "--port", "0", *options],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        line = server.stdout.readline()
        found = re.search(r"at (http://127\.0\.0\.1:\d+)/ \(Ctrl-C to stop\)$", line.strip())
        if not found:
            server.kill()
            raise AssertionError(f"the viewer did not start: {line!r} {server.communicate()}")
        yield found.group(1)
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGINT)
        out, err = server.communicate(timeout=30)
        if messages is not None:
            messages.append(err)
    assert server.returncode == 0, (server.returncode, err)
    assert "Traceback" not in err, err


def get(url):
    """(status, headers, body) of a GET, errors included."""
    try:
        with urllib.request.urlopen(url, timeout=60) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        with error:
            return error.code, error.headers, error.read()


def get_json(url):
    status, _, body = get(url)
    return status, json.loads(body)


def run_tavi(*arguments, cwd=None):
    return subprocess.run([sys.executable, "-m", "tavi", *arguments], capture_output=True, text=True,
                          timeout=120, cwd=cwd, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
