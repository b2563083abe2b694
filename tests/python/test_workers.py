"""Workers that store a trace of each task they execute, run as
`tavi run --tasks` runs them: Celery's prefork, threads and solo pools,
taking their tasks from a Redis server that the tests start on 127.0.0.1,
and huey's thread and process consumers on a SqliteHuey."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from tavi.reader import TraceDatabase, list_traces, load_trace_documents

# The project whose tasks the workers run: in the worker's working
# directory, so its code is the program's own.
CELERY_TASKS = """\
import os
import signal

from celery import Celery

app = Celery("tasks", broker=os.environ["TASKS_BROKER"])
app.conf.update(task_ignore_result=True, worker_prefetch_multiplier=1, task_acks_late=True)


def step(n):
    return n * 2


@app.task
def work(n):
    result = step(n) + 1
    with open("finished", "a") as finished:
        finished.write(f"{n}\\n")
    return result


@app.task
def fail(n):
    raise ValueError(f"task {n} fails")


@app.task
def die(n):
    os.kill(os.getpid(), signal.SIGKILL)


@app.task(bind=True)
def flaky(self, n):
    if self.request.retries == 0:
        raise self.retry(countdown=0)
    return n


def send(name, numbers):
    for n in numbers:
        app.send_task(f"tasks.{name}", args=(n,))
"""

HUEY_TASKS = """\
import os
import signal

from huey import SqliteHuey

huey = SqliteHuey(filename="queue.sqlite3", results=False)


def step(n):
    return n * 2


@huey.task()
def work(n):
    result = step(n) + 1
    with open("finished", "a") as finished:
        finished.write(f"{n}\\n")
    return result


@huey.task()
def fail(n):
    raise ValueError(f"task {n} fails")


@huey.task()
def die(n):
    os.kill(os.getpid(), signal.SIGKILL)


@huey.task(retries=1)
def flaky(n):
    if not os.path.exists("tried"):
        open("tried", "w").close()
        raise ValueError("the first time")
    return n


def send(name, numbers):
    task = globals()[name]
    for n in numbers:
        task(n)
"""

# A Django project whose Celery app takes its settings, tavi's among them.
DJANGO_SETTINGS = """\
import os

SECRET_KEY = "tasks"
INSTALLED_APPS = ["tavi"]
DATABASES = {}
CELERY_BROKER_URL = os.environ["TASKS_BROKER"]
TAVI_TRACE_TASKS = True
TAVI_DB_PATH = "traces.sqlite3"
"""
DJANGO_CELERY_APP = """\
import os

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "settings")
app = Celery("tasks")
app.config_from_object("django.conf:settings", namespace="CELERY")
"""

CELERY_WORKER = ["-m", "celery", "-A", "tasks", "worker", "--concurrency", "2", "--loglevel", "warning",
                 "--without-heartbeat", "--without-mingle", "--without-gossip", "--pool"]
HUEY_CONSUMER = ["-m", "huey.bin.huey_consumer", "tasks.huey", "--workers", "2", "--worker-type"]

# What each framework calls the end of a task that returned, and of one that raised.
STATES = {"celery": ("SUCCESS", "FAILURE"), "huey": ("complete", "error")}
# The name of the project's function `name` as a task of each framework.
TASK_NAMES = {"celery": "tasks.{}", "huey": "{}"}

# Long enough for 200 tasks through a busy machine's worker.
DEADLINE = 300


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def redis_answers(port, command, answer):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
            sock.sendall(command + b"\r\n")
            return sock.recv(16).startswith(answer)
    except OSError:
        return False


@pytest.fixture(scope="module")
def redis_port(tmp_path_factory):
    """A Redis server of the tests' own, on 127.0.0.1."""
    server = shutil.which("redis-server")
    if server is None:
        pytest.skip("redis-server is not installed (scripts/common.sh installs it)")
    port = free_port()
    directory = tmp_path_factory.mktemp("redis")
    process = subprocess.Popen(
        [server, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", str(directory)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not redis_answers(port, b"PING", b"+PONG"):
            assert process.poll() is None, "redis-server ended at once"
            assert time.monotonic() < deadline, "redis-server does not answer"
            time.sleep(0.05)
        yield port
    finally:
        process.terminate()
        process.wait(30)


class Project:
    """The tasks' project in a directory of its own, its queue, and the
    worker that `tavi run --tasks` runs there."""

    def __init__(self, directory, framework, worker_args, broker=None, django=False):
        self.directory = directory
        self.framework = framework
        self.db_path = directory / "traces.sqlite3"
        tasks = CELERY_TASKS if framework == "celery" else HUEY_TASKS
        if django:
            (directory / "settings.py").write_text(DJANGO_SETTINGS)
            tasks = tasks.replace('app = Celery("tasks", broker=os.environ["TASKS_BROKER"])\n', DJANGO_CELERY_APP)
            self.worker_command = [sys.executable, *worker_args]
        else:
            self.worker_command = [sys.executable, "-m", "tavi", "run", "--tasks", "--db", str(self.db_path),
                                   *worker_args]
        (directory / "tasks.py").write_text(tasks)
        self.env = {**os.environ, "TASKS_BROKER": broker or ""}
        self.worker = None
        self.log = directory / "worker.log"

    def send(self, name, numbers):
        subprocess.run([sys.executable, "-c", f"import tasks; tasks.send({name!r}, {list(numbers)!r})"],
                       cwd=self.directory, env=self.env, check=True, timeout=120)

    def start_worker(self):
        with open(self.log, "wb") as log:
            self.worker = subprocess.Popen(self.worker_command, cwd=self.directory, env=self.env, stdout=log,
                                           stderr=subprocess.STDOUT)

    def wait_for_traces(self, count):
        """Waits until `count` traces are stored, or fails."""
        self.wait_until(lambda: self.stored() >= count, lambda: f"{self.stored()} traces of {count}")

    def wait_until(self, done, progress):
        """Waits until done() while the worker runs, or fails saying progress()."""
        deadline = time.monotonic() + DEADLINE
        while not done():
            assert self.worker.poll() is None, f"the worker ended:\n{self.log.read_text()}"
            assert time.monotonic() < deadline, f"{progress()}:\n{self.log.read_text()}"
            time.sleep(0.1)

    def stored(self):
        return len(list_traces(self.db_path)) if self.db_path.exists() else 0

    def stop_worker(self):
        """SIGTERM, as a process manager stops a worker."""
        self.worker.send_signal(signal.SIGTERM)
        try:
            self.worker.wait(60)
        except subprocess.TimeoutExpired:
            self.worker.kill()
            self.worker.wait()
            pytest.fail(f"the worker did not stop on SIGTERM:\n{self.log.read_text()}")

    def finished(self):
        """The numbers of the work tasks that ran to their end."""
        path = self.directory / "finished"
        return sorted(map(int, path.read_text().split())) if path.exists() else []

    def tasks(self, one_thread=True):
        """Each stored trace as its list of records (of one thread, unless
        `one_thread` is false: the thread that ran the task, then the one
        that ended it)."""
        traces = []
        for listed in list_traces(self.db_path):
            records = []
            for document in load_trace_documents(self.db_path, listed.trace_id):
                assert not one_thread or document["frames_of_interest"] == [] or not document["frames"]
                for thread_records in [document["frames_of_interest"], *document["frames"].values()]:
                    records.extend(thread_records)
            traces.append(records)
        return traces


WORKERS = {
    "celery-prefork": ("celery", [*CELERY_WORKER, "prefork"]),
    # Traced by the project's settings, not by tavi run.
    "django-celery-prefork": ("celery", [*CELERY_WORKER, "prefork"]),
    "celery-threads": ("celery", [*CELERY_WORKER, "threads"]),
    "celery-solo": ("celery", [*CELERY_WORKER, "solo"]),
    "huey-thread": ("huey", [*HUEY_CONSUMER, "thread"]),
    "huey-process": ("huey", [*HUEY_CONSUMER, "process"]),
}


@pytest.fixture
def project(request, tmp_path):
    """A project for the worker that the test's parameter names."""
    framework, worker_args = WORKERS[request.param]
    broker = None
    if framework == "celery":
        port = request.getfixturevalue("redis_port")
        # Without the tasks that an earlier test's worker left in the queue.
        assert redis_answers(port, b"FLUSHALL", b"+OK")
        broker = f"redis://127.0.0.1:{port}/0"
    made = Project(tmp_path, framework, worker_args, broker, django=request.param.startswith("django"))
    yield made
    if made.worker is not None and made.worker.poll() is None:
        made.worker.kill()
        made.worker.wait()


def task_records(records):
    """The trace's "worker_task" records: its first and its last."""
    return [record for record in records if record.get("type") == "worker_task"]


def frames_of(records):
    return [record for record in records if record.get("type") == "frame"]


def check_work_trace(framework, records):
    """A work task's trace: its task's records around its own calls, which
    saw its own number only. Returns the number."""
    started, ended = task_records(records)
    assert (records[0], records[-1]) == (started, ended)
    (n,) = started["args"]
    assert started == {"type": "worker_task", "event": "call", "framework": framework,
                       "task": TASK_NAMES[framework].format("work"),
                       "id": started["id"], "retries": 0, "args": [n], "kwargs": {},
                       "timestamp": started["timestamp"]}
    assert ended["state"] == STATES[framework][0] and ended["result"] == 2 * n + 1
    assert (ended["id"], ended["event"]) == (started["id"], "return")
    calls = [(record["co_name"], record["locals"]) for record in frames_of(records) if record["event"] == "call"]
    assert calls == [("work", {"n": n}), ("step", {"n": n})]
    return n


@pytest.mark.parametrize("project, count", [
    # 200 tasks where a task's records could stray into another's trace:
    # the processes of a prefork pool, forked from the worker.
    ("celery-prefork", 200), ("celery-threads", 20), ("celery-solo", 20), ("django-celery-prefork", 20),
    ("huey-thread", 20), ("huey-process", 200),
], indirect=["project"])
def test_each_task_a_worker_executes_is_a_trace_of_its_own(project, count):
    project.send("work", range(count))
    project.send("fail", [count])
    project.start_worker()
    project.wait_for_traces(count + 1)
    project.stop_worker()

    traces = project.tasks()
    assert len(traces) == count + 1
    names = TASK_NAMES[project.framework]
    failed = [records for records in traces if task_records(records)[0]["task"] == names.format("fail")]
    (failing,) = failed
    worked = sorted(check_work_trace(project.framework, records) for records in traces if records is not failing)
    assert worked == list(range(count))
    started, ended = task_records(failing)
    assert ended["state"] == STATES[project.framework][1]
    assert (ended["exception"], ended["message"]) == ("ValueError", f"task {count} fails")
    (raised,) = [record for record in failing if record.get("type") == "raised"]
    assert raised["exception"] == "ValueError"

    with TraceDatabase(project.db_path) as database:
        summaries, _ = database.summaries(limit=count + 1)
    described = {summary.description().split(" → ")[0] for summary in summaries}
    assert described == {f"task {names.format('work')}", f"task {names.format('fail')}"}


@pytest.mark.parametrize("project", ["celery-prefork", "huey-process"], indirect=True)
def test_a_worker_stopped_by_sigterm_keeps_the_trace_of_every_task_that_finished(project):
    # Each task long enough that the worker is stopped while it runs some.
    (project.directory / "tasks.py").write_text(
        (project.directory / "tasks.py").read_text().replace(
            "    result = step(n) + 1\n", "    result = step(n) + 1\n    import time\n    time.sleep(0.2)\n"))
    project.send("work", range(40))
    project.start_worker()
    project.wait_for_traces(4)
    project.stop_worker()

    finished = project.finished()
    stored = {}
    for records in project.tasks():
        started, *ended = task_records(records)
        stored[started["args"][0]] = ended[0]["state"] if ended else None
    assert len(finished) < 40, "the worker ran every task before it was stopped"
    assert {n: stored.get(n) for n in finished} == dict.fromkeys(finished, STATES[project.framework][0])
    # A task that SIGTERM interrupted (huey's process consumer interrupts
    # them; Celery lets them finish) is stored as far as it ran.
    assert set(stored.values()) <= {STATES[project.framework][0], "interrupted"}


@pytest.mark.parametrize("project", ["celery-prefork", "huey-process"], indirect=True)
def test_a_worker_process_killed_outright_loses_only_its_running_task(project):
    project.send("work", range(10))
    project.send("die", [10])
    project.send("work", range(11, 21))
    project.start_worker()
    # The pool replaces the process that died, which runs the rest.
    project.wait_for_traces(20)
    project.stop_worker()

    worked = sorted(check_work_trace(project.framework, records) for records in project.tasks())
    assert worked == [*range(10), *range(11, 21)]


# Each attempt's (state, retries, exception): Celery counts the retries made,
# huey those left.
ATTEMPTS = {
    "celery": [("RETRY", 0, "celery.exceptions.Retry"), ("SUCCESS", 1, None)],
    "huey": [("retrying", 1, "ValueError"), ("complete", 0, None)],
}


@pytest.mark.parametrize("project", ["celery-solo", "huey-thread"], indirect=True)
def test_each_attempt_of_a_retried_task_is_a_trace_of_its_own(project):
    project.send("flaky", [7])
    project.start_worker()
    project.wait_for_traces(2)
    project.stop_worker()

    attempts = sorted((task_records(records) for records in project.tasks()), key=lambda ends: ends[0]["timestamp"])
    assert len({started["id"] for started, _ in attempts}) == 1
    assert [(ended["state"], ended["retries"], ended.get("exception")) for _, ended in attempts] == \
        ATTEMPTS[project.framework]
    assert attempts[-1][1]["result"] == 7


# A task whose result huey fails to store, after the task's execution and
# before its post-execute hook: huey never ends it.
UNSTORABLE = """

@huey.task()
def unstorable(n):
    step(n)
    with open("finished", "a") as finished:
        finished.write(f"{n}\\n")
    return lambda: n  # which huey cannot pickle
"""


@pytest.mark.parametrize("project, later, why", [
    ("huey-thread", [2, 3], "the next task started on its thread"),
    ("huey-process", [], "the worker stopped"),
], indirect=["project"])
def test_a_task_that_huey_never_ends_is_stored_on_its_own(project, later, why):
    tasks = project.directory / "tasks.py"
    tasks.write_text(tasks.read_text().replace("results=False", "results=True") + UNSTORABLE)
    # One worker, on whose thread the later tasks run.
    project.worker_command[project.worker_command.index("--workers") + 1] = "1"
    project.send("unstorable", [1])
    project.send("work", later)
    project.start_worker()
    project.wait_until(lambda: project.finished() == [1, *later], lambda: f"finished: {project.finished()}")
    # The task left over is stored as the next one starts, if one does.
    project.wait_for_traces(len(later) + 1 if later else 0)
    project.stop_worker()

    traces = project.tasks()
    (left,) = [records for records in traces if task_records(records)[0]["task"] == "unstorable"]
    assert sorted(check_work_trace("huey", records) for records in traces if records is not left) == later
    started, ended = task_records(left)
    assert (left[0], left[-1]) == (started, ended)
    assert (ended["event"], ended["id"], ended["state"], ended["unfinished"]) == ("return", started["id"], None, why)
    calls = [(record["co_name"], record["locals"]) for record in frames_of(left) if record["event"] == "call"]
    assert calls == [("unstorable", {"n": 1}), ("step", {"n": 1})]


# A post-execute hook of the project's, which huey runs before tavi's (made
# with the consumer, later): it stops the consumer, as SIGTERM does, and
# lets tavi's hook run only once the main thread has ended, in the exit.
STOPS_BEFORE_THE_TASKS_END = """

import threading
import time


@huey.post_execute()
def stop_consumer(task, value, exception):
    os.kill(os.getpid(), signal.SIGTERM)
    while threading.main_thread().is_alive():
        time.sleep(0.01)
"""


@pytest.mark.parametrize("project", ["huey-thread"], indirect=True)
def test_a_task_that_finished_as_its_worker_exits_keeps_its_trace(project):
    tasks = project.directory / "tasks.py"
    tasks.write_text(tasks.read_text() + STOPS_BEFORE_THE_TASKS_END)
    project.send("work", [1])
    project.start_worker()
    project.worker.wait(DEADLINE)

    assert project.finished() == [1]
    (records,) = project.tasks(one_thread=False)
    started, ended = task_records(records)
    assert (started["args"], ended["id"]) == ([1], started["id"])
    # The exit may end it before huey's post-execute hook does.
    assert (ended["state"], ended.get("unfinished")) in [("complete", None), (None, "the worker stopped")]
