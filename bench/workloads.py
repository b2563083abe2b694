"""The programs the overhead benchmark runs under each profiler.

This file is the "user code" of the benchmark: tavi records every call and
return of the functions defined here.  ``library_code`` gives the same
functions compiled under a file name inside site-packages, which tavi's
library filter skips, so that a workload can also be run with every frame
skipped.  The bytecode is the same either way.
"""

import collections
import json
import os
import re
import sysconfig
import time
import threading

FIB_N = 20
LIBRARY_ITERATIONS = 1000
THREADS = 4
THREAD_FIB_N = 16
THREAD_LIBRARY_ITERATIONS = 50
CALLS = 1000
OBJECT_FIELDS = 20
RESUMES = 10_000
LARGE_LOCAL_ITEMS = 10_000

DOCUMENT = {
    "id": 17,
    "name": "widget",
    "tags": ["red", "small", "sale"],
    "price": 12.5,
    "stock": {"warehouse": 3, "shop": 0},
}
SETTING = re.compile(r"(\w+)=(\d+)")
WORDS = "the quick brown fox jumps over the lazy dog and the end".split()


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def call_heavy():
    """Only Python calls of this file: fib(FIB_N)."""
    return fib(FIB_N)


def library_calls(iterations):
    """The standard library's json, re and collections, called in a loop."""
    for i in range(iterations):
        text = json.dumps(DOCUMENT)
        json.loads(text)
        SETTING.match(f"count={i}")
        re.match(r"[a-z]+", "abc")
        collections.Counter(WORDS)


def library_heavy():
    library_calls(LIBRARY_ITERATIONS)


def mixed_work():
    fib(THREAD_FIB_N)
    library_calls(THREAD_LIBRARY_ITERATIONS)


def threaded():
    """THREADS threads, each running user code and library calls."""
    workers = [threading.Thread(target=mixed_work) for _ in range(THREADS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


class Order:
    """An object as a program holds them: OBJECT_FIELDS fields in its __dict__."""

    def __init__(self):
        self.id = 17
        self.item = "widget"
        self.tags = ["red", "small"]
        for index in range(OBJECT_FIELDS - 3):
            setattr(self, f"field_{index}", index * 1.5 if index % 2 else f"value {index}")

    def total(self):
        return self.id


ORDER = Order()


def priced(index, label, price):
    return index


def value_calls():
    """CALLS calls whose locals are plain values: two ints, a str and a float."""
    for index in range(CALLS):
        priced(index, "widget", 12.5)


def object_calls():
    """CALLS method calls on an object of OBJECT_FIELDS fields, its only local."""
    order = ORDER
    for _ in range(CALLS):
        order.total()


def rows():
    """A generator whose locals hold a large list, resumed RESUMES times."""
    table = list(range(LARGE_LOCAL_ITEMS))
    for index in range(RESUMES):
        yield table[index % LARGE_LOCAL_ITEMS]


def generator_resumes():
    for _ in rows():
        pass


def leaf(index, label):
    return index


def make_records(count):
    """Exactly ``count`` recorded events (count even): this call, its return,
    and a call and a return of ``leaf`` for each remaining pair."""
    for index in range((count - 2) // 2):
        leaf(index, "item")


def make_request_records(add_record, statements=20, log_lines=19):
    """A Django request's records: its request and response, a call and a
    return of each SQL statement, its log lines, and this call's own two
    frame records."""
    add_record({"type": "django_request", "event": "call", "method": "GET", "path": "/catalogue/?page=2",
                "timestamp": time.time()})
    for number in range(statements):
        add_record({"type": "sql", "event": "call", "timestamp": time.time(), "call_site": None})
        add_record({"type": "sql", "event": "return", "sql": 'SELECT "product"."id", "product"."name" FROM '
                    '"product" WHERE "product"."id" = %s', "params": [number], "many": False,
                    "duration_ms": 0.05, "timestamp": time.time()})
        if number < log_lines:
            add_record({"type": "log", "event": "return", "logger": "shop", "level": "INFO",
                        "message": f"product {number} shown", "timestamp": time.time()})
    add_record({"type": "django_response", "event": "return", "method": "GET", "path": "/catalogue/?page=2",
                "status": 200, "view": "shop.views.catalogue", "duration_ms": 1.5, "timestamp": time.time()})


LIBRARY_FILENAME = os.path.join(sysconfig.get_path("purelib"), "tavi_bench_workloads.py")


def library_code(name):
    """The function ``name`` of this file, compiled as if it lived in
    site-packages (nothing is written there: only the code's file name
    changes)."""
    with open(__file__, encoding="utf-8") as source:
        code = compile(source.read(), LIBRARY_FILENAME, "exec")
    namespace = {"__name__": "tavi_bench_workloads", "__file__": LIBRARY_FILENAME}
    exec(code, namespace)
    return namespace[name]
