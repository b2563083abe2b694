"""A thread inside os.chdir while another records: the audit event has been
raised, the directory has not changed yet.

Run by test_reused_answers.py in a process of its own, since the audit hook
that holds the changing thread there cannot be removed. Usage:
directory_window_scenario.py TREE THREADING, where TREE holds app/pkg/views.py
and THREADING is 1 to profile the changing thread too. Prints one JSON line:
the paths of the probe's records, in order.
"""

import json
import os
import sys
import threading

import tavi.db
from recording_support import Storage, Tracer, define, frame_records

tree, profile_threads = sys.argv[1], sys.argv[2] == "1"
views = os.path.join(tree, "app", "pkg", "views.py")
probe = define("def probe():\n    return 1\n", views, "probe")
inside_chdir = threading.Event()
go_on = threading.Event()


def hold_the_changer(event, args):
    if event == "os.chdir" and threading.current_thread().name == "changer":
        inside_chdir.set()
        go_on.wait(10)


def changer():
    os.chdir(os.path.dirname(views))


def workload():
    probe()
    worker = threading.Thread(target=changer, name="changer")
    worker.start()
    inside_chdir.wait(10)
    probe()  # the directory has not changed yet
    go_on.set()
    worker.join()
    probe()


os.chdir(os.path.join(tree, "app"))
sys.addaudithook(hold_the_changer)
tavi.db.save_trace_in_sqlite = storage = Storage()
trace = Tracer(storage, include=[tree], threading=profile_threads)
trace.run(workload)
print(json.dumps([record["path"] for record in trace.saved_records() if record["co_name"] == "probe"]))
