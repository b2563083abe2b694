"""Threads that leave thread-local values whose finalisers call recorded
code: the finalisers run while the interpreter clears the ended thread's
state.

Run by test_threads.py in a process of its own, since what goes wrong here
can take the process down. Usage: thread_teardown_scenario.py ROUNDS.
Prints one JSON line: the threads left at the end, and the (event, co_name)
pairs recorded on other threads.
"""

import json
import sys
import threading

import tavi.db
from recording_support import Storage, Tracer, define, events, frame_records

HERE = __file__
IGNORED = "/ignored/teardown_helpers.py"

values = threading.local()


def recorded(source):
    return source


class CallsOnDelete:
    def __del__(self):
        recorded("value")


class LocalCallsOnDelete(threading.local):
    def __del__(self):
        recorded("local")


def fill_locals():
    values.item = CallsOnDelete()
    values.local = LocalCallsOnDelete()
    values.local.item = CallsOnDelete()


def work():
    return recorded("work")


def work_then_fill():
    work()
    fill_locals()


# Fills the locals before the thread's first recorded event, then works.
fill_then_work = define(
    "def fill_then_work(fill, work):\n    fill()\n    work()\n", IGNORED, "fill_then_work")


def run_rounds(rounds):
    for _ in range(rounds):
        for target, args in [
            (work_then_fill, ()),
            (fill_then_work, (fill_locals, work)),
            (setattr, (values, "item", CallsOnDelete())),  # no recorded event until it ends
        ]:
            worker = threading.Thread(target=target, args=args)
            worker.start()
            worker.join()


def main(rounds):
    storage = Storage()
    tavi.db.save_trace_in_sqlite = storage
    tracer = Tracer(storage, include=[HERE], ignore=[IGNORED], threading=True)
    tracer.run(run_rounds, rounds)
    document = tracer.save()
    recorded_events = [
        pair for records in document["frames"].values() for pair in events(frame_records(records))]
    print(json.dumps({
        "threads": [thread.name for thread in threading.enumerate()],
        "events": recorded_events,
    }))


if __name__ == "__main__":
    main(int(sys.argv[1]))
