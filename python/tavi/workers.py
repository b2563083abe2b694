"""One trace per task that a worker executes, for Celery and huey.

    tavi run --tasks -m celery -A proj worker
    tavi run --tasks -m huey.bin.huey_consumer proj.huey

or, in the worker's own code, ``tavi.workers.trace_tasks()`` (Celery and
huey consumers made from then on), ``trace_huey_tasks(huey)`` for one huey
instance; in a Django project whose worker sets Django up, ``"tavi"`` in
``INSTALLED_APPS`` and ``TAVI_TRACE_TASKS = True`` (see tavi.apps).

Each task's trace runs from the start of its execution to its end, in the
process and on the thread that execute it, whatever the pool: Celery's
prefork, threads and solo pools, huey's thread and process consumers. It
holds the task's own calls, the framework events inside them (SQL, HTTP,
log lines, the tasks it sends), and two records of its own, of type
"worker_task":

- at the start, {"event": "call", "framework": "celery" or "huey", "task":
  its name, "id", "retries", "args", "kwargs"} (recorded as tavi records
  values: no code of the program runs; "retries" counts, as Celery does,
  the retries made, or, as huey does, those left);
- at the end, the same first entries, then "state" (Celery's: "SUCCESS",
  "FAILURE", "RETRY", ...; huey's, by the name of the signal it sends:
  "complete", "error", "retrying", "interrupted", ...), and "result" when it
  returned, or "exception" and "message" (as a "raised" record gives them)
  when it raised, and "duration_ms";
- or, for a task that its framework never ended (huey raising between the
  task's execution and its post-execute hook), the same first entries, then
  "state": None, "unfinished": why the trace ended without it (the next
  task starting on the thread, or the worker stopping), and "duration_ms":
  such a trace ends then, before any record of what comes next.

The trace is saved when the task ends, by the thread that ran it: a worker
stopped by a signal keeps the traces of the tasks it finished, and a
process killed outright loses at most those of the tasks it was running.
At the exit of a process, the traces of the tasks still under way there
are ended (as not finished, "unfinished": "the worker stopped"), and the
ends being stored by the worker's threads, which the interpreter stops
once the exit handlers ran, are waited for.

Task boundaries come from the frameworks' documented extension points:
Celery's ``task_prerun`` and ``task_postrun`` signals, which its tracer
sends in the process that runs the task, around the task's call, with the
task's state and its return value or exception; huey's pre- and
post-execute hooks, which the consumer runs around a task's execution
with what it returned or raised, and its "interrupted" and "canceled"
signals for the executions that end without the post-execute hook.

A task run on a thread that is recorded already (a request's trace, an
eager task under ``tavi run``) has no trace of its own: its calls are in
that trace.
"""

import atexit
import importlib.util
import logging
import os
import threading
import time

from tavi import DEFAULT_DB_PATH, _tavi
from tavi.contexts import NOT_TAVIS, follow_new_threads, start_trace
from tavi.filters.base import stamped
from tavi.profiler import Profiler, resolve_engine

logger = logging.getLogger("tavi")

RECORD_TYPE = "worker_task"

# How long the exit waits, at most, for the tasks' ends that other threads
# are storing, in seconds: a store waits as long for a locked database (the
# profiler's sqlite_busy_timeout), and a thread interrupted between taking a
# task's end and storing it would otherwise hold the exit for ever.
LONGEST_WAIT_AT_EXIT = 60


class _Running:
    """A task's trace under way."""

    def __init__(self, trace, call_record):
        self.trace = trace
        self.started = time.perf_counter()
        self.taken = False  # to be ended, by one thread only
        # A forked child has a copy, which is not its own to end.
        self.pid = os.getpid()
        # What the end record of a task that its framework never ends says
        # of the task: what its start record said.
        self.identity = {key: call_record[key] for key in ("type", "framework", "task", "id", "retries")}


class TaskTraces:
    """Starts and ends the trace of each task, from the frameworks' signals."""

    def __init__(self, db_path=DEFAULT_DB_PATH, *, engine="auto", **profiler_options):
        self.db_path = db_path
        self.engine = resolve_engine(engine)
        self.profiler_options = profiler_options
        # The tasks under way, by task id: each starts and ends on the
        # thread that runs it, and a worker's threads share this.
        self._running = {}
        self._running_lock = threading.Lock()
        # The runs taken to be ended and not stored yet, for the exit.
        self._ending = 0
        self._ended = threading.Condition(self._running_lock)
        # The (task id, _Running) that each thread runs: a task that its
        # framework never ends would otherwise leave its trace recording on
        # the thread, and the thread's next tasks inside it.
        self._thread = threading.local()
        follow_new_threads(self.engine)
        atexit.register(self.end_all)

    def begin(self, framework, task_id, record):
        self.end_left_over("the next task started on its thread")
        if _tavi.current_profiler.get(None) is not None:
            return  # in a trace already, which takes the task's records
        try:
            trace = start_trace(
                lambda: Profiler(self.db_path, source=framework, engine=self.engine, **self.profiler_options),
                self.engine, f"the task {task_id}")
            if trace is None:
                return
            trace.add(stamped, record)
            running = _Running(trace, record)
            with self._running_lock:
                self._running[task_id] = running
            self._thread.task = task_id, running
        except NOT_TAVIS:
            raise
        except BaseException:
            logger.warning("tavi: the task %s is not recorded", task_id, exc_info=True)

    def end(self, task_id, record):
        running = self._take(task_id)
        if running is not None and getattr(self._thread, "task", (None, None))[1] is running:
            self._thread.task = None, None
        self._close(task_id, running, record)

    def end_left_over(self, why):
        """Ends the trace of the task that this thread started and that its
        framework did not end (nor another thread, for it)."""
        task_id, running = getattr(self._thread, "task", (None, None))
        if running is None:
            return
        self._thread.task = None, None
        if self._take(task_id, running) is not None:
            self._close(task_id, running, {**running.identity, "event": "return", "state": None, "unfinished": why})

    def _take(self, task_id, running=None):
        """The run of the task to end, or None if it is ended already. By
        default the task's latest run; a retry of the task may be under way
        on another thread while an earlier run, left over, is ended."""
        with self._running_lock:
            if running is None:
                running = self._running.get(task_id)
            if running is None or running.taken or running.pid != os.getpid():
                return None
            running.taken = True
            self._ending += 1
            if self._running.get(task_id) is running:
                del self._running[task_id]
            return running

    def end_all(self):
        """At the exit of the process: ends the traces of the tasks still
        under way (stopped by the exit, or never ended by their framework),
        and waits for the tasks' ends that other threads are storing. A
        worker's threads are daemons, which the interpreter stops anywhere
        once the exit handlers ran: a task that had finished (a huey thread
        worker's, stopped by SIGTERM) would lose its trace in mid-save."""
        with self._running_lock:
            left = list(self._running.items())
        for task_id, running in left:
            if self._take(task_id, running) is not None:
                self._close(task_id, running, {**running.identity, "event": "return", "state": None,
                                               "unfinished": "the worker stopped"})
        with self._ended:
            self._ended.wait_for(lambda: self._ending == 0, LONGEST_WAIT_AT_EXIT)

    def _close(self, task_id, running, record):
        """Ends and stores the trace of a run that _take() gave."""
        if running is None:
            return
        trace = running.trace
        try:
            record["duration_ms"] = round((time.perf_counter() - running.started) * 1000, 3)
            trace.add(stamped, record)
            trace.finish()
        except NOT_TAVIS:
            raise
        except BaseException:
            logger.warning("tavi: the trace %s of task %s is lost", trace.profiler.trace_id, task_id,
                           exc_info=True)
        finally:
            with self._ended:
                self._ending -= 1
                self._ended.notify_all()

    # --- Celery ------------------------------------------------------------------

    def trace_celery(self):
        """Connects to Celery's signals, for every app of the process."""
        from celery import signals

        signals.task_prerun.connect(self._celery_started, weak=False, dispatch_uid=id(self))
        signals.task_postrun.connect(self._celery_ended, weak=False, dispatch_uid=id(self))

    def _celery_started(self, task_id=None, task=None, args=None, kwargs=None, **_):
        self.begin("celery", task_id, {**_celery_task(task, task_id), "args": args, "kwargs": kwargs})

    def _celery_ended(self, task_id=None, task=None, retval=None, state=None, **_):
        if state == "SUCCESS" or not isinstance(retval, BaseException):
            outcome = {"result": retval}
        else:
            outcome = _raised(retval)
        self.end(task_id, {**_celery_task(task, task_id, "return"), "state": state, **outcome})

    # --- huey --------------------------------------------------------------------

    def trace_huey(self, huey):
        """Registers with one huey instance's hooks and signals."""
        from huey import signals

        huey.pre_execute("tavi")(self._huey_started)
        huey.post_execute("tavi")(self._huey_ended)
        huey.signal(signals.SIGNAL_INTERRUPTED, signals.SIGNAL_CANCELED)(self._huey_stopped)
        # Run by each worker, on its own thread, as it stops.
        huey.on_shutdown("tavi")(self._huey_worker_stopped)

    def trace_huey_consumers(self):
        """Traces the huey instance of every consumer made from now on, as
        the huey_consumer command makes its own."""
        from huey.api import Huey

        make_consumer = Huey.create_consumer
        if getattr(make_consumer, "__wrapped__", None) is not None:
            return  # traced already, by another TaskTraces

        def create_consumer(huey, **options):
            self.trace_huey(huey)
            return make_consumer(huey, **options)

        create_consumer.__wrapped__ = make_consumer
        Huey.create_consumer = create_consumer

    def _huey_started(self, task):
        self.begin("huey", task.id, {**_huey_task(task), "args": task.args, "kwargs": task.kwargs})

    def _huey_ended(self, task, value, exception):
        outcome = {"result": value} if exception is None else _raised(exception)
        self.end(task.id, {**_huey_task(task, "return"), "state": _huey_state(task, exception), **outcome})

    def _huey_stopped(self, signal, task, *_):
        # Interrupted, or canceled by a pre-execute hook or by the task's
        # CancelExecution: huey runs no post-execute hook after the first two.
        self.end(task.id, {**_huey_task(task, "return"), "state": signal})

    def _huey_worker_stopped(self):
        self.end_left_over("the worker stopped")


def _celery_task(task, task_id, event="call"):
    request = getattr(task, "request", None)
    return {"type": RECORD_TYPE, "event": event, "framework": "celery", "task": getattr(task, "name", None),
            "id": task_id, "retries": getattr(request, "retries", None)}


def _huey_task(task, event="call"):
    return {"type": RECORD_TYPE, "event": event, "framework": "huey", "task": task.name, "id": task.id,
            "retries": task.retries}


def _raised(exception):
    from tavi.serialize import describe_exception

    name, message = describe_exception(exception)
    return {"exception": name, "message": message}


def _huey_state(task, exception):
    """What huey makes of the task's end, by the name of its signal."""
    from huey import exceptions, signals

    if exception is None:
        return signals.SIGNAL_COMPLETE
    for kind, signal in ((exceptions.TaskTimeout, signals.SIGNAL_TIMEOUT),
                         (exceptions.RateLimitExceeded, signals.SIGNAL_RATE_LIMITED),
                         (exceptions.TaskLockedException, signals.SIGNAL_LOCKED)):
        if isinstance(exception, kind):
            return signal
    return signals.SIGNAL_RETRYING if task.retries else signals.SIGNAL_ERROR


def trace_tasks(db_path=DEFAULT_DB_PATH, **options):
    """From now on, each task that a Celery worker executes in this process,
    or in the processes it forks, and each that a huey consumer made from
    now on executes, is a trace of its own in ``db_path``. ``options`` are
    those of ``tavi.Profiler`` (``engine``, ``use_msgpack``,
    ``max_value_bytes``...). Returns the TaskTraces."""
    traces = TaskTraces(db_path, **options)
    if _installed("celery"):
        traces.trace_celery()
    if _installed("huey"):
        traces.trace_huey_consumers()
    return traces


def trace_huey_tasks(huey, db_path=DEFAULT_DB_PATH, **options):
    """Each task that ``huey``'s consumers execute is a trace of its own."""
    traces = TaskTraces(db_path, **options)
    traces.trace_huey(huey)
    return traces


def _installed(name):
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False
