"""What a trace of each task costs a worker: trivial but real tasks through
Celery's prefork pool (from a Redis server started here, on 127.0.0.1) and
huey's process consumer (on a SqliteHuey), each with two worker processes,
with and without ``tavi run --tasks``.

    python bench/workers.py [--tasks N] [--rounds N]

Each round queues the tasks, then starts the worker, which runs them all;
every task notes when it ended. The time per task is the span from the
first task's end to the last one's, divided by the tasks in between: the
worker's start is left out, and what tavi does after a task (its save)
falls between two ends. The rounds of the two modes alternate; the report
gives the median of each and what tavi adds to a task.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TASK_BODY = """
def price(item, quantity):
    return round(item["unit"] * quantity * (1 - item["discount"]), 2)


def total(order):
    lines = [price(item, item["quantity"]) for item in order["items"]]
    return {"order": order["id"], "lines": lines, "total": round(sum(lines), 2)}


def note_end():
    with open("ended", "a") as ended:
        ended.write(f"{time.perf_counter()}\\n")
"""

CELERY_TASKS = """\
import os
import time

from celery import Celery

app = Celery("tasks", broker=os.environ["TASKS_BROKER"])
app.conf.update(task_ignore_result=True, worker_prefetch_multiplier=4)
""" + TASK_BODY + """

@app.task
def checkout(order):
    summed = total(order)
    note_end()
    return summed


def send(count):
    for n in range(count):
        checkout.delay(order(n))
"""

HUEY_TASKS = """\
import time

from huey import SqliteHuey

huey = SqliteHuey(filename="queue.sqlite3", results=False)
""" + TASK_BODY + """

@huey.task()
def checkout(order):
    summed = total(order)
    note_end()
    return summed


def send(count):
    for n in range(count):
        checkout(order(n))
"""

ORDER = """

def order(n):
    return {"id": n, "items": [{"unit": 1.5 + i, "quantity": i + 1, "discount": 0.1} for i in range(5)]}
"""

WORKERS = {
    "celery prefork": (CELERY_TASKS, ["-m", "celery", "-A", "tasks", "worker", "--pool", "prefork",
                                      "--concurrency", "2", "--loglevel", "error", "--without-heartbeat",
                                      "--without-mingle", "--without-gossip"]),
    "huey process": (HUEY_TASKS, ["-m", "huey.bin.huey_consumer", "tasks.huey", "--workers", "2",
                                  "--worker-type", "process", "--logfile", os.devnull]),
}


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tasks", type=int, default=200, help="tasks per round (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per worker and mode (default: %(default)s)")
    return parser.parse_args()


def redis_server():
    """A Redis server of the benchmark's own; (process, broker URL)."""
    server = shutil.which("redis-server")
    if server is None:
        sys.exit("redis-server is not installed (scripts/common.sh installs it)")
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    process = subprocess.Popen([server, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                "--appendonly", "no"], stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, f"redis://127.0.0.1:{port}/0"
        except OSError:
            if time.monotonic() > deadline:
                sys.exit("redis-server does not answer")
            time.sleep(0.05)


def one_round(tasks_source, worker_args, count, traced, env):
    """Seconds per task of one run of the worker through `count` tasks."""
    with tempfile.TemporaryDirectory(prefix="tavi-bench-workers-") as folder:
        with open(os.path.join(folder, "tasks.py"), "w") as file:
            file.write(tasks_source + ORDER)
        subprocess.run([sys.executable, "-c", f"import tasks; tasks.send({count})"], cwd=folder, env=env,
                       check=True)
        tavi = [sys.executable, "-m", "tavi", "run", "--tasks", "--db", os.path.join(folder, "traces.sqlite3")]
        command = [*tavi, *worker_args] if traced else [sys.executable, *worker_args]
        worker = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        ended, db_path = os.path.join(folder, "ended"), os.path.join(folder, "traces.sqlite3")
        try:
            while _count_lines(ended) < count or traced and _stored(db_path) < count:
                if worker.poll() is not None:
                    sys.exit(f"the worker ended early: {' '.join(command)}")
                time.sleep(0.05)
        finally:
            worker.send_signal(signal.SIGTERM)
            worker.wait(60)
        with open(ended) as file:
            ends = sorted(map(float, file.read().split()))
    return (ends[-1] - ends[0]) / (len(ends) - 1)


def _stored(db_path):
    from tavi.reader import list_traces

    return len(list_traces(db_path)) if os.path.exists(db_path) else 0


def _count_lines(path):
    try:
        with open(path) as file:
            return sum(1 for _ in file)
    except FileNotFoundError:
        return 0


def main():
    options = parse_options()
    redis, broker = redis_server()
    env = {**os.environ, "TASKS_BROKER": broker}
    try:
        print(f"{options.tasks} tasks per round, {options.rounds} rounds, Python {sys.version.split()[0]}")
        print(f"{'worker':<16}{'without tavi':>14}{'with tavi':>14}{'tavi adds':>14}")
        for name, (source, worker_args) in WORKERS.items():
            times = {False: [], True: []}
            for _ in range(options.rounds):
                for traced in (False, True):
                    times[traced].append(one_round(source, worker_args, options.tasks, traced, env))
            without, with_tavi = (statistics.median(times[traced]) * 1000 for traced in (False, True))
            print(f"{name:<16}{without:>11.3f} ms{with_tavi:>11.3f} ms{with_tavi - without:>11.3f} ms")
    finally:
        redis.terminate()
        redis.wait(30)


if __name__ == "__main__":
    main()
