"""The middleware under real servers: Django's runserver (WSGI), each server
in a process of its own on 127.0.0.1, asked by a real HTTP client."""

import concurrent.futures
import contextlib
import json
import os
import pathlib
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from django_support import frames, short, stored_traces, wait_for_traces

HERE = os.path.dirname(os.path.abspath(__file__))

PREPARE = """\
import django
django.setup()
from django_scenarios import create_tables
from django_site.views import seed_orders
create_tables()
seed_orders()
"""


@pytest.fixture
def site(tmp_path):
    """The test site's environment, its tables made and two orders placed."""
    env = {
        **os.environ,
        "TAVI_TEST_STATE": str(tmp_path),
        "DJANGO_SETTINGS_MODULE": "django_site.settings",
        "PYTHONPATH": HERE,
    }
    subprocess.run([sys.executable, "-c", PREPARE], env=env, cwd=HERE, check=True, timeout=60)
    return env, str(tmp_path / "traces.sqlite3")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def serving(command, env, output=None, tracebacks=0):
    """Runs the server command (with {port} filled in) until it answers;
    yields its base URL. Once it has stopped, its output holds `tracebacks`
    tracebacks, and goes to the list `output`, if given."""
    port = free_port()
    server = subprocess.Popen(
        [part.format(port=port) for part in command], env=env, cwd=HERE,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError(f"the server did not start:\n{server.communicate()[0]}") from None
                time.sleep(0.1)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        printed = server.communicate(timeout=30)[0]
    assert printed.count("Traceback") == tracebacks, printed
    if output is not None:
        output.append(printed)


RUNSERVER = [sys.executable, "-m", "django", "runserver", "--noreload", "127.0.0.1:{port}"]
UVICORN = [sys.executable, "-m", "uvicorn", "django_site.asgi:application", "--host", "127.0.0.1",
           "--port", "{port}", "--no-access-log"]
GUNICORN = [sys.executable, "-m", "gunicorn", "django_site.wsgi:application", "--bind", "127.0.0.1:{port}",
            "--workers", "2"]


def get(url):
    with urllib.request.urlopen(url, timeout=30) as response:
        return response.status, response.read()


@pytest.mark.parametrize("server", [RUNSERVER, UVICORN], ids=["runserver", "uvicorn"])
def test_each_request_is_recorded_streamed_content_included(site, server):
    env, traces_db = site
    with serving(server, env) as base:
        assert get(f"{base}/orders/")[0] == 200
        assert get(f"{base}/stream/") == (200, b"tea\ncake\n")
        assert get(f"{base}/raw/")[0] == 200
        orders, stream, raw = (trace.records_of_every_thread for trace in wait_for_traces(traces_db, 3))

    assert [records[0]["path"] for records in (orders, stream, raw)] == ["/orders/", "/stream/", "/raw/"]
    assert ("frame", "return", "orders") in short(orders)
    # Produced after the response record, as the server reads the response.
    after_response = short(stream)[short(stream).index(("django_response", "return")):]
    assert after_response.count(("frame", "call", "order_lines")) == 3
    assert ("sql", "call") in after_response
    assert [r["sql"].split()[0] for r in raw if r["type"] == "sql" and r["event"] == "return"] == [
        "UPDATE", "INSERT", "SELECT",
    ]


def test_a_pre_forking_server_files_each_request_under_its_workers_thread(site):
    env, traces_db = site
    with serving(GUNICORN, env) as base:
        assert [get(f"{base}/orders/")[0] for _ in range(6)] == [200] * 6
        traces = wait_for_traces(traces_db, 6)

    for trace in traces:
        (document,) = trace.documents
        # The worker's main thread, under its own id: not the master's,
        # which threading still gives the forked worker.
        assert document["frames"] == {}
        threads = {record["thread_native_id"] for record in frames(document["frames_of_interest"])}
        assert threads == {document["main_thread_id"]}


def test_a_client_that_leaves_mid_stream(site):
    env, traces_db = site
    with serving(RUNSERVER, env) as base:
        port = int(base.rsplit(":", 1)[1])
        with socket.create_connection(("127.0.0.1", port), timeout=30) as client:
            client.sendall(b"GET /long-stream/?count=400 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            assert client.recv(4096).startswith(b"HTTP/1.1 200 OK")
        (left,) = wait_for_traces(traces_db, 1)
        # The server goes on serving, and records the next request.
        assert get(f"{base}/orders/")[0] == 200
        wait_for_traces(traces_db, 2)

    resumed = [r for r in frames(left.records) if r["co_name"] == "chunks" and r["event"] == "call"]
    assert 1 <= len(resumed) < 400  # some chunks were produced, not all of them
    # Closed by the server: on 3.12 the generator runs once more, to raise GeneratorExit.
    assert [entry for entry in short(left.records) if entry[0] != "raised"][-1] == ("frame", "return", "chunks")


@pytest.mark.parametrize("server", [RUNSERVER, UVICORN], ids=["runserver", "uvicorn"])
def test_async_requests_that_interleave_keep_to_their_own_traces(site, server):
    env, traces_db = site
    names = ["ann", "bob"]
    with serving(server, env) as base:
        with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
            answers = list(pool.map(get, [f"{base}/async-orders/?name={name}" for name in names]))
        traces = wait_for_traces(traces_db, len(names))

    assert [status for status, _ in answers] == [200, 200]
    # Each view saw the other one running: their frames did interleave.
    assert [json.loads(body) for _, body in answers] == [
        {"name": name, "orders": 2, "twin_seen": True} for name in names
    ]
    by_name = {}
    for trace in traces:
        records = trace.records_of_every_thread
        (request,) = [r for r in records if r["type"] == "django_request"]
        (response,) = [r for r in records if r["type"] == "django_response"]
        name = request["path"].rsplit("=", 1)[1]
        assert (response["status"], response["view"]) == (200, "async-orders")
        recorded = frames(records)
        assert {r["co_name"] for r in recorded} == {"async_orders", "check_in"}
        # No frame of the other request: every one holds this request's name.
        assert {r["locals"]["name"] for r in recorded if r["event"] == "return"} == {name}
        counts = [r for r in records if r["type"] == "sql" and r["event"] == "return"]
        assert [r["sql"].split()[0] for r in counts] == ["SELECT"]
        assert trace.buffers_keep_to_one_thread()
        by_name[name] = trace
    assert sorted(by_name) == names


def wait_for_file(path, timeout=30):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path.name} did not appear"
        time.sleep(0.01)


@pytest.mark.parametrize("order", [["long", "short"], ["short", "long"]], ids=["longer-first", "shorter-first"])
def test_a_request_that_ends_leaves_those_still_waiting_on_its_loop_recorded(site, order):
    env, traces_db = site
    state = pathlib.Path(env["TAVI_TEST_STATE"])
    with serving(UVICORN, env) as base, concurrent.futures.ThreadPoolExecutor(2) as pool:
        answers = {}
        for name in order:  # each one is in its view, waiting, before the next one is sent
            answers[name] = pool.submit(get, f"{base}/held/?name={name}")
            wait_for_file(state / f"{name}.arrived")
        # The short one is answered, so its trace is finished, before the
        # long one is let go.
        for name in ["short", "long"]:
            (state / f"{name}.go").touch()
            status, body = answers[name].result()
            assert (status, json.loads(body)) == (200, {"name": name, "woke": f"{name} woke up"})
        traces = wait_for_traces(traces_db, 2)

    by_name = {}
    for trace in traces:
        records = trace.records_of_every_thread
        name = records[0]["path"].rsplit("=", 1)[1]
        # Everything the view ran once let go, up to the response.
        assert short(records)[-4:] == [
            ("frame", "call", "wake_up"), ("frame", "return", "wake_up"),
            ("frame", "return", "held"), ("django_response", "return"),
        ]
        woke = [r["arg"] for r in frames(records) if (r["co_name"], r["event"]) == ("wake_up", "return")]
        assert woke == [f"{name} woke up"]
        by_name[name] = trace
    assert sorted(by_name) == ["long", "short"]


def test_threads_and_pool_tasks_of_a_request_are_in_its_trace(site):
    env, traces_db = site
    tags = ["first", "second"]
    with serving(RUNSERVER, env) as base:
        answers = [get(f"{base}/background/?tag={tag}") for tag in tags]  # one after the other
        traces = wait_for_traces(traces_db, len(tags))

    assert [json.loads(body)["done"] for _, body in answers] == [
        [f"{tag} in a thread: done", f"{tag} in the pool: done"] for tag in tags
    ]
    for tag, trace in zip(tags, traces):
        records = trace.records_of_every_thread
        assert records[0]["path"] == f"/background/?tag={tag}"
        returns = [r for r in frames(records) if r["event"] == "return"]
        assert sorted((r["co_name"], r["arg"]) for r in returns if r["co_name"] != "background") == [
            ("describe", f"{tag} in a thread: done"),
            ("describe", f"{tag} in the pool: done"),
            ("note_done", None),
        ]
        # The view's thread, the thread it started and the pool's thread.
        assert len({r["thread_native_id"] for r in frames(records)}) == 3
        assert trace.buffers_keep_to_one_thread()


def test_a_trace_database_that_refuses_every_save_is_reported_once(site, tmp_path):
    env, _ = site
    blocker = tmp_path / "a-file"
    blocker.write_text("")  # where the database's folder should be: every save fails
    env = {**env, "TAVI_TEST_DB_PATH": str(blocker / "traces.sqlite3")}
    output = []
    with serving(RUNSERVER, env, output) as base:
        statuses = [get(f"{base}/orders/")[0] for _ in range(40)]

    assert statuses == [200] * 40
    # The first refusal, which tavi's summary line on stderr reports; the
    # others are counted.
    assert tavi_lines(output) == [line for line in tavi_lines(output) if "StorageError" in line][:1]


def tavi_lines(output):
    (printed,) = output
    return [line for line in printed.splitlines() if line.startswith("tavi:")]


HOLD_THE_DATABASE = """\
import sqlite3, sys, time
connection = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
connection.execute("BEGIN EXCLUSIVE")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
connection.execute("COMMIT")
"""


def timed_get(url):
    started = time.monotonic()
    assert get(url)[0] == 200
    return time.monotonic() - started


def test_a_request_waits_for_a_locked_trace_database_only_as_long_as_its_setting(site):
    env, traces_db = site
    env = {**env, "TAVI_TEST_BUSY_TIMEOUT": "1"}
    output = []
    with serving(RUNSERVER, env, output) as base:
        timed_get(f"{base}/orders/")
        wait_for_traces(traces_db, 1)  # the database is there
        holder = subprocess.Popen([sys.executable, "-c", HOLD_THE_DATABASE, traces_db, "6"],
                                  stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline() == "held\n"
        while_held = []
        while holder.poll() is None:
            while_held.append(timed_get(f"{base}/orders/"))
            time.sleep(0.05)  # the server's log goes to a pipe read at the end
        # Then the traces that waited are stored with the next ones.
        requests = 1 + len(while_held)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            timed_get(f"{base}/orders/")
            requests += 1
            time.sleep(0.3)  # for its trace to be saved
            if len(stored_traces(traces_db)) == requests:
                break
        assert len(stored_traces(traces_db)) == requests

    # Without the setting, the first request waited as long as the lock held.
    assert len(while_held) >= 3 and max(while_held) < 3
    assert len(tavi_lines(output)) == 1 and "StorageError" in tavi_lines(output)[0]
