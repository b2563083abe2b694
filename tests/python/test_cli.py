"""The command line and the self-profiling API, used the way a program's
author would: programs run in subprocesses, their traces read back from
SQLite or through `python -m tavi show`."""

import importlib.util
import marshal
import os
import re
import sqlite3
import subprocess
import sys
import textwrap
import time
from contextlib import closing
from pathlib import Path
from types import SimpleNamespace

import pytest

from tavi import Profiler
from tavi.reader import list_traces, load_trace_documents

SHOP = Path(__file__).resolve().parents[2] / "examples" / "shop.py"
DEFAULT_DB = Path(".tavi", "traces.sqlite3")
SAVED = re.compile(r"^tavi: trace (trc_\w+) saved to (.+)$", re.MULTILINE)
DURATION = re.compile(r"\d+\.\d{3} ms$")
SUBPROCESS_TIMEOUT = 120  # only a guard against a hung child


# --- running programs -----------------------------------------------------------------

def python(cwd, *args):
    return subprocess.run(
        [sys.executable, *map(str, args)],
        cwd=cwd,
        capture_output=True,
        encoding="utf-8",
        # COLUMNS: show's lines unwrapped, one line to a call.
        env={**os.environ, "PYTHONIOENCODING": "utf-8", "COLUMNS": "1000"},
        timeout=SUBPROCESS_TIMEOUT,
    )


def tavi(cwd, *args):
    return python(cwd, "-m", "tavi", *args)


def write(directory, name, source):
    """Writes the file, and its folders; a .pyc file holds the source compiled."""
    path = directory / name
    path.parent.mkdir(parents=True, exist_ok=True)
    source = textwrap.dedent(source)
    if path.suffix == ".pyc":
        # The flags, date and size of the header go unchecked when a .pyc
        # is run itself.
        path.write_bytes(importlib.util.MAGIC_NUMBER + bytes(12) + marshal.dumps(compile(source, path, "exec")))
    else:
        path.write_text(source)
    return path


def saved_trace(result):
    """The trace id and database that a run reported on stderr."""
    [(trace_id, db_path)] = SAVED.findall(result.stderr)
    return trace_id, Path(db_path)


def saved_line(result, db_path, db_option=None):
    """What a run says once it stored every record: where, and how to look at it."""
    trace_id, _ = saved_trace(result)
    db = f" --db {db_option}" if db_option else ""
    return (f"tavi: trace {trace_id} saved to {db_path}\n"
            f"tavi: to look at it: tavi show{db} {trace_id}, or tavi serve{db}\n")


def the_document(result):
    trace_id, db_path = saved_trace(result)
    [document] = load_trace_documents(db_path, trace_id)
    return document


# --- reading records ------------------------------------------------------------------

def frame_records(records):
    return [record for record in records if record.get("type") == "frame"]


def summary(records):
    """(event, co_name, arg) of each frame record; arg is the returned value."""
    return [(r["event"], r["co_name"], r["arg"]) for r in frame_records(records)]


def call_stacks(records):
    """Replays one thread's frame records, checking that they nest: every call
    is made from the innermost running frame, every return ends that frame.
    Returns the qualified names running at each call, outermost first."""
    running, stacks = [], []
    for record in frame_records(records):
        if record["event"] == "call":
            site = record["user_code_call_site"]
            caller = site["call_frame_id"] if site else None
            assert caller == (running[-1]["frame_id"] if running else None), record
            running.append(record)
            stacks.append(tuple(r["qualname"] for r in running))
        else:
            assert running and running[-1]["frame_id"] == record["frame_id"], record
            running.pop()
    assert running == []
    return stacks


def returned(records, qualname):
    [value] = [r["arg"] for r in frame_records(records)
               if r["event"] == "return" and r["qualname"] == qualname]
    return value


def line_number(path, text):
    [number] = [n for n, line in enumerate(Path(path).read_text().splitlines(), 1) if text in line]
    return number


def tree_line(lines, qualname, closing=False):
    """The first line of `show` output for a call of `qualname`, or the line
    that closes it."""
    start = f"└ {qualname}  " if closing else qualname + "  "
    return next(line for line in lines if line.lstrip().startswith(start))


def depth(line):
    return len(line) - len(line.lstrip(" "))


# --- the bundled example --------------------------------------------------------------

@pytest.fixture(scope="module", params=["msgpack", "json"])
def shop(request, tmp_path_factory):
    """examples/shop.py run plainly and under `tavi run --threads`, then shown."""
    cwd = tmp_path_factory.mktemp(f"shop-{request.param}")
    options = ["--json"] if request.param == "json" else []
    plain = python(cwd, SHOP, "VIP")
    traced = tavi(cwd, "run", "--threads", *options, SHOP, "VIP")
    return SimpleNamespace(
        format=request.param,
        db_path=cwd / DEFAULT_DB,
        plain=plain,
        traced=traced,
        document=the_document(traced),
        shown=tavi(cwd, "show"),
    )


def test_run_leaves_the_example_output_alone(shop):
    assert (shop.plain.returncode, shop.plain.stderr) == (0, "")
    assert shop.traced.returncode == 0
    assert shop.traced.stdout == shop.plain.stdout
    # Values too large for their record are cut, and said in one line.
    cut, saved = shop.traced.stderr.split("\n", 1)
    assert re.fullmatch(r"tavi: 1 value was cut to keep trace trc_\w+ within its limits, each marked where it "
                        r"was cut \(max_record_bytes=2048 for a call or return, .*\)", cut)
    assert saved == saved_line(shop.traced, shop.db_path)
    [stored] = list_traces(shop.db_path)
    assert (stored.trace_id, stored.format) == (shop.document["trace_id"], shop.format)


def test_example_calls_nest_by_call_site(shop):
    records = shop.document["frames_of_interest"]
    stacks = call_stacks(records)
    chains = [
        ("main", "checkout", "Basket.subtotal", "Basket.subtotal.<locals>.<genexpr>", "line_total"),
        ("main", "checkout", "discount"),
        ("main", "checkout", "Basket.count"),
        ("main", "Basket.__init__"),
    ]
    for chain in chains:
        assert ("__main__.<module>", *(f"__main__.{name}" for name in chain)) in stacks

    [checkout] = [r for r in records if r["event"] == "call" and r["co_name"] == "checkout"]
    assert checkout["user_code_call_site"]["line_number"] == line_number(SHOP, "= checkout(")
    order = returned(records, "__main__.checkout")
    assert f"total {order['total']:.2f} for {order['items']} items" in shop.plain.stdout
    assert returned(records, "__main__.main") == 0


def test_threads_records_the_courier_under_its_native_id(shop):
    [(native_id, records)] = shop.document["frames"].items()
    assert summary(records) == [("call", "ship", None), ("return", "ship", None)]
    for record in records:
        assert record["thread"] == "courier"
        assert str(record["thread_native_id"]) == str(native_id)
        assert record["thread_native_id"] != shop.document["main_thread_id"]


def test_show_prints_the_example_call_tree(shop):
    assert (shop.shown.returncode, shop.shown.stderr) == (0, "")
    lines = shop.shown.stdout.splitlines()
    assert lines[0] == f"trace {shop.document['trace_id']}: 1 document(s)"
    assert any(line.startswith("thread MainThread ") for line in lines)
    assert any(line.startswith("thread courier ") for line in lines)

    nested = ["__main__.main", "__main__.checkout", "__main__.Basket.subtotal", "__main__.line_total"]
    depths = [depth(tree_line(lines, qualname)) for qualname in nested]
    assert depths == sorted(set(depths))

    # checkout's calls come between its call line and the line that closes it.
    checkout = tree_line(lines, "__main__.checkout")
    assert "(basket=Basket(items=[Item(name='tea', price=4.5, quantity=2), " in checkout
    closing = tree_line(lines, "__main__.checkout", closing=True)
    assert depth(closing) == depth(checkout)
    order = returned(shop.document["frames_of_interest"], "__main__.checkout")
    assert f"→ {order!r}" in closing
    assert DURATION.search(closing)
    line_total = tree_line(lines, "__main__.line_total")
    assert "(item=Item(name='tea', price=4.5, quantity=2))  → 9.0  " in line_total
    assert DURATION.search(line_total)


# --- the program's behaviour is unchanged ---------------------------------------------

# What a program sees of how it was started, and, at exit, what is left of
# its __main__: the interpreter takes __file__ and __cached__ back from a
# script that ran to its end.
WHAT_IT_SEES = """\
"The program."
import atexit
import sys

print(__name__, __file__, __cached__, __package__, __spec__ and __spec__.name, __doc__)
print(type(__loader__).__name__, getattr(__loader__, "path", None), type(__builtins__).__name__)
print(list(globals()), sys.argv, sys.path[0], sys.getrecursionlimit())
atexit.register(lambda: print("at exit:", sorted({"__file__", "__cached__"} & set(vars(sys.modules["__main__"])))))
"""

UNCAUGHT = """\
import atexit
import sys

def fail():
    try:
        {}["key"]
    except KeyError as error:
        raise ValueError("boom") from error

atexit.register(lambda: print(type(sys.last_exc).__name__, sys.last_traceback.tb_frame.f_code.co_name))
print("before")
fail()
"""


def program(files, *command, id, options=()):
    """A row of the table below: the program's files, what python is given
    to run it, and tavi run's own options."""
    return pytest.param(files, command, options, id=id)


@pytest.mark.parametrize("files, command, options", [
    program({"prog.py": 'import sys\nprint("leaving")\nsys.exit(3)\n'}, "prog.py", id="exit 3"),
    program({"prog.py": 'import sys\nsys.exit("bye")\n'}, "prog.py", id="exit message"),
    program({"prog.py": WHAT_IT_SEES + "sys.exit()\n"}, "prog.py", id="exit None"),
    program({"prog.py": 'import sys\nprint("out")\nprint("err", file=sys.stderr)\n'}, "prog.py",
            id="stdout and stderr"),
    program({"prog.py": "import sys\nprint(sys.argv)\n"}, "prog.py", "a", "--json", "-m", "x", id="script argv"),
    program({"prog.py": "import sys\nprint(sys.argv)\n"}, "-m", "prog", "a", "b", id="module argv"),
    program({"prog.py": "import sys\nprint(sys.argv)\n"}, "-m", "prog", "--verbose", "1", id="module option"),
    program({"prog.py": "import sys\nprint(sys.argv)\n"}, "-m", "prog", "--db", "other.sqlite3", id="module --db"),
    program({"app/prog.py": WHAT_IT_SEES}, "./app/prog.py", "a", id="script"),
    program({"prog.pyc": WHAT_IT_SEES}, "prog.pyc", id="compiled script"),
    program({"app/__main__.py": WHAT_IT_SEES}, "app", "a", id="directory"),
    program({"pkg/__init__.py": 'import sys\nprint("package", __name__, sys.argv)\n', "pkg/tool.py": WHAT_IT_SEES},
            "-m", "pkg.tool", "a", id="module of a package"),
    program({"prog.py": UNCAUGHT}, "prog.py", id="uncaught exception"),
    program({"pkg/__init__.py": "", "pkg/__main__.py": UNCAUGHT}, "-m", "pkg", id="uncaught exception, -m"),
    program({"prog.py": 'print("never")\ndef (:\n'}, "prog.py", id="syntax error"),
    program({"prog.py": 'print("stopping")\nraise KeyboardInterrupt\n'}, "prog.py", id="KeyboardInterrupt"),
    # Recorded: tavi's own calls at the limit have room of their own.
    program({"prog.py": "def down(n):\n    return down(n + 1)\n\ndown(0)\n"}, "prog.py", id="recursion limit"),
    program({"prog.py": 'class Noisy:\n    def __del__(self):\n        print("finalized in", __name__)\n\n'
                        "noisy = Noisy()\n"}, "prog.py", id="finalized at exit"),
])
def test_a_program_runs_as_python_runs_it(tmp_path, files, command, options):
    for name, source in files.items():
        write(tmp_path, name, source)
    plain = python(tmp_path, *command)
    traced = tavi(tmp_path, "run", *options, *command)
    assert (traced.returncode, traced.stdout) == (plain.returncode, plain.stdout)
    assert traced.stderr == plain.stderr + saved_line(traced, tmp_path / DEFAULT_DB)


@pytest.mark.parametrize(
    "raising",
    [
        'raise ValueError("boom")',
        'open("missing.txt")',
    ],
    ids=["ValueError", "FileNotFoundError"],
)
def test_uncaught_exception_keeps_traceback_and_trace(tmp_path, raising):
    write(tmp_path, "prog.py", f"def fail():\n    {raising}\n\nprint('before')\nfail()\n")
    plain = python(tmp_path, "prog.py")
    traced = tavi(tmp_path, "run", "prog.py")
    assert (traced.returncode, traced.stdout) == (plain.returncode, plain.stdout) == (1, "before\n")
    assert traced.stderr == plain.stderr + saved_line(traced, tmp_path / DEFAULT_DB)
    records = the_document(traced)["frames_of_interest"]
    assert summary(records)[-3:] == [
        ("call", "fail", None), ("return", "fail", None), ("return", "<module>", None),
    ]


@pytest.mark.parametrize("source, status", [
    ("print('done')\n", 74),
    ("import sys\nprint('done')\nsys.exit(3)\n", 3),
], ids=["program succeeded", "program failed"])
def test_a_trace_that_cannot_be_stored_is_reported_in_the_exit_status(tmp_path, source, status):
    write(tmp_path, "prog.py", source)
    (tmp_path / "taken").write_text("a file where the database's folder should be")
    result = tavi(tmp_path, "run", "--db", "taken/traces.sqlite3", "prog.py")
    assert (result.returncode, result.stdout) == (status, "done\n")
    assert re.fullmatch(r"tavi: the trace trc_\w+ could not be stored in \S+taken/traces.sqlite3: .+\n",
                        result.stderr)


def test_a_run_that_lost_records_says_how_many_and_fails(tmp_path):
    # Every part is refused while the program runs; those that do not fit in
    # the room for waiting documents are dropped; the last save is stored.
    write(tmp_path, "prog.py", """\
        import os

        def step(n, text):
            return n

        open("taken", "w").close()  # where the database's folder should be
        for n in range(3000):
            step(n, "z" * 300)
        os.remove("taken")
        print("done")
    """)
    result = tavi(tmp_path, "run", "--max-buffer-bytes", "20000", "--max-pending-bytes", "60000",
                  "--db", "taken/traces.sqlite3", "prog.py")
    assert (result.returncode, result.stdout) == (74, "done\n")
    lost = re.fullmatch(r"tavi: trace (trc_\w+) saved to \S+taken/traces.sqlite3, but (\d+) of its records could "
                        r"not be stored: .+\n", result.stderr.splitlines(keepends=True)[-1])
    assert lost, result.stderr
    documents = load_trace_documents(tmp_path / "taken" / "traces.sqlite3", lost[1])
    stored = sum(len(document["frames_of_interest"]) for document in documents)
    assert stored > 0 and stored + int(lost[2]) == 2 * 3000 + 2  # the steps and the module


def test_many_threads_recording_stay_within_the_buffer_limit_and_lose_nothing(tmp_path):
    write(tmp_path, "prog.py", """\
        import threading

        def step(n, text):
            return n

        def work():
            text = "t" * 2000
            for n in range(300):
                step(n, text)

        workers = [threading.Thread(target=work) for _ in range(16)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    """)
    limit = 200_000
    result = tavi(tmp_path, "run", "--threads", "--max-buffer-bytes", str(limit), "prog.py")
    trace_id, db_path = saved_trace(result)
    with sqlite3.connect(db_path) as connection:
        sizes = [size for (size,) in connection.execute("SELECT length(document) FROM traces")]
    connection.close()
    documents = load_trace_documents(db_path, trace_id)

    # A part holds what passed the limit, at most twice that, and a chunk of records.
    assert len(sizes) > 10 and max(sizes) < 2 * limit + 70_000
    steps = [record for document in documents for records in document["frames"].values() for record in records
             if record["co_name"] == "step"]
    assert len(steps) == 16 * 300 * 2


@pytest.mark.parametrize("source, said, steps", [
    ("""\
        import sys

        def step():
            return 1

        def own_profiler(frame, event, arg):
            pass

        step()
        sys.setprofile(own_profiler)
        step()
        sys.setprofile(None)
        step()
    """, "a thread of trace trc_\\w+ stopped being recorded before the end: the program set a profile function "
         "of its own there \\(sys.setprofile\\)", (1, 3)),
    ("""\
        import sys

        def step():
            return 1

        step()
        saved = sys.getprofile()
        sys.setprofile(None)
        step()
        sys.setprofile(saved)  # given back
        step()
    """, None, (2, 3)),
    ("""\
        import threading

        def step():
            return 1

        threading.setprofile(lambda *args: None)
        worker = threading.Thread(target=step)
        worker.start()
        worker.join()
    """, "threads that the program started after it replaced tavi's threading.setprofile\\(\\) hook were not "
         "recorded in trace trc_\\w+", (0, 1)),
], ids=["sys.setprofile", "given back", "threading.setprofile"])
@pytest.mark.parametrize("engine", ["profile", "monitoring"])
def test_a_program_that_takes_profiling_away_is_told_at_the_end(tmp_path, source, said, steps, engine):
    write(tmp_path, "prog.py", source)
    result = tavi(tmp_path, "run", "--threads", "--engine", engine, "prog.py")
    assert result.returncode == 0
    *before, saved, _ = result.stderr.splitlines()
    assert saved.startswith("tavi: trace ") and saved.endswith(" saved to " + str(tmp_path / DEFAULT_DB))
    before = [line for line in before if " cut to keep trace " not in line]  # the worker's Thread is large
    # On sys.monitoring, the profile function is the program's to take:
    # every call is recorded.
    assert before == ([] if said is None or engine == "monitoring" else [AnyMatch(f"tavi: {said}")])
    from tavi.reader import list_traces, load_trace_documents

    (trace,) = list_traces(str(tmp_path / DEFAULT_DB))
    recorded = sum(
        record.get("co_name") == "step" and record.get("event") == "call"
        for document in load_trace_documents(str(tmp_path / DEFAULT_DB), trace.trace_id)
        for records in [document["frames_of_interest"], *document["frames"].values()]
        for record in records
    )
    assert recorded == steps[engine == "monitoring"]


class AnyMatch:
    """Equal to a text that the pattern matches in full."""

    def __init__(self, pattern):
        self.pattern = pattern

    def __eq__(self, text):
        return re.fullmatch(self.pattern, text) is not None

    def __repr__(self):
        return f"AnyMatch({self.pattern!r})"


def test_a_long_run_is_stored_in_parts_of_one_trace(tmp_path):
    write(tmp_path, "prog.py", """\
        def step(n):
            return n + 1

        for n in range(2000):
            step(n)
    """)
    result = tavi(tmp_path, "run", "--max-buffer-bytes", "20000", "prog.py")
    trace_id, db_path = saved_trace(result)
    documents = load_trace_documents(db_path, trace_id)
    returns = [arg for d in documents for event, name, arg in summary(d["frames_of_interest"])
               if (event, name) == ("return", "step")]
    assert len(documents) > 10
    assert returns == list(range(1, 2001))


def test_values_are_recorded_without_running_the_programs_code(tmp_path):
    write(tmp_path, "money.py", """\
        class Money:
            def __init__(self, cents):
                self.cents = cents

            def __repr__(self):
                return f"Money({self.cents})"
    """)
    write(tmp_path, "prog.py", """\
        from money import Money

        class Query:
            def __init__(self):
                self.sql = "SELECT 1"

            def __repr__(self):
                print("the query ran")
                return "<Query>"

        def pay(query, amount, note):
            return len(note)

        print(pay(Query(), Money(250), "x" * 5000))
    """)
    result = tavi(tmp_path, "run", "--safe-repr", "money.Money", "--max-value-bytes", "1000", "prog.py")
    assert result.stdout == "5000\n"
    pay_call = next(r for r in the_document(result)["frames_of_interest"] if r.get("co_name") == "pay")
    query, amount, note = (pay_call["locals"][name] for name in ("query", "amount", "note"))
    assert query == {"__class__": "__main__.Query", "sql": "SELECT 1"}
    assert amount == "Money(250)"
    assert note.startswith("xxx") and note.endswith("more characters>") and len(note) < 1000


def test_an_unknown_safe_repr_class_is_refused_before_the_program_runs(tmp_path):
    write(tmp_path, "prog.py", "print('ran')\n")
    result = tavi(tmp_path, "run", "--safe-repr", "nowhere.Nothing", "prog.py")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "tavi run: --safe-repr: no class named 'nowhere.Nothing'\n"


def test_events_that_fail_are_summed_up_after_the_run(tmp_path):
    write(tmp_path, "prog.py", """\
        import tavi.serialize

        dump_msgpack = tavi.serialize.dump_msgpack

        def refuse_negatives(value):
            if isinstance(value, int) and value < 0:
                raise ValueError(f"no negatives: {value}")
            return dump_msgpack(value)

        def negate(n):
            return -n

        tavi.serialize.dump_msgpack = refuse_negatives
        print([negate(n) for n in range(4)])
    """)
    result = tavi(tmp_path, "run", "prog.py")
    assert (result.returncode, result.stdout) == (0, "[0, -1, -2, -3]\n")
    summary_line, saved, _ = result.stderr.splitlines()
    assert summary_line == ('tavi: 3 failures since the last report (records on the "tavi" logger): '
                            "3 × ValueError (no negatives: -1)")
    assert SAVED.fullmatch(saved)


@pytest.mark.parametrize("target", [["missing.py"], ["-m", "missing"]], ids=["script", "module"])
def test_missing_program_is_reported_without_a_trace(tmp_path, target):
    result = tavi(tmp_path, "run", *target)
    assert result.returncode != 0
    assert target[-1] in result.stderr
    assert "Traceback" not in result.stderr
    assert not SAVED.search(result.stderr)
    assert not (tmp_path / DEFAULT_DB).exists()


@pytest.mark.parametrize(
    "options, threads",
    [
        (["--threads"], {"straggler": [("call", "worker", None), ("call", "late", None),
                                       ("return", "late", "late"), ("return", "worker", None)]}),
        ([], {}),
    ],
    ids=["--threads", "main thread only"],
)
def test_threads_are_saved_once_they_end(tmp_path, options, threads):
    # The worker runs on after the script's code has finished.
    write(tmp_path, "prog.py", """\
        import threading

        def late():
            return "late"

        def worker():
            threading.main_thread().join()
            late()

        threading.Thread(target=worker, name="straggler").start()
    """)
    document = the_document(tavi(tmp_path, "run", *options, "prog.py"))
    by_name = {records[0]["thread"]: summary(records) for records in document["frames"].values()}
    assert by_name == threads


# --- what gets recorded ---------------------------------------------------------------

def test_library_code_is_skipped_but_callbacks_from_it_are_not(tmp_path):
    write(tmp_path, "prog.py", """\
        import json
        import re

        def shout(match):
            return match.group(0).upper()

        def tag(mapping):
            return {**mapping, "tagged": True}

        def main():
            print(re.sub("[aeiou]", shout, "tavi"), json.loads('{"a": 1}', object_hook=tag))

        main()
    """)
    result = tavi(tmp_path, "run", "prog.py")
    assert result.stdout == "tAvI {'a': 1, 'tagged': True}\n"
    records = frame_records(the_document(result)["frames_of_interest"])
    assert {r["path"].rpartition(":")[0] for r in records} == {"prog.py"}
    assert {r["co_name"] for r in records} == {"<module>", "main", "shout", "tag"}


@pytest.mark.parametrize(
    "options, recorded, skipped",
    [
        ([], {"work", "assist"}, {"dumps"}),
        (["--ignore", "helper.py"], {"work"}, {"assist"}),
        (["--include", f"json{os.sep}"], {"work", "assist", "dumps"}, set()),
    ],
    ids=["default", "--ignore", "--include"],
)
def test_include_and_ignore_patterns(tmp_path, options, recorded, skipped):
    write(tmp_path, "helper.py", "def assist(text):\n    return text.upper()\n")
    write(tmp_path, "prog.py", """\
        import json
        import helper

        def work():
            return helper.assist(json.dumps([1]))

        print(work())
    """)
    result = tavi(tmp_path, "run", *options, "prog.py")
    assert result.stdout == "[1]\n"
    names = {r["co_name"] for r in frame_records(the_document(result)["frames_of_interest"])}
    assert recorded <= names
    assert not skipped & names


# --- the database and the list / show commands -----------------------------------------

COUNTDOWN = "def countdown(n):\n    return countdown(n - 1) if n else 'liftoff'\n\nprint(countdown(2))\n"


def test_db_option_chooses_the_file_and_show_reads_json(tmp_path):
    write(tmp_path, "prog.py", COUNTDOWN)
    db_path = Path("out", "nested", "traces.sqlite3")
    result = tavi(tmp_path, "run", "--json", "--db", db_path, "prog.py")
    assert result.stdout == "liftoff\n"
    assert result.stderr == saved_line(result, tmp_path / db_path, db_path)
    assert not (tmp_path / DEFAULT_DB).exists()
    [stored] = list_traces(tmp_path / db_path)
    assert stored.format == "json"

    shown = tavi(tmp_path, "show", "--db", db_path)
    assert shown.returncode == 0
    lines = shown.stdout.splitlines()
    calls = [line for line in lines if line.lstrip().startswith("__main__.countdown  ")]
    assert [depth(line) for line in calls] == [4, 6, 8]  # under <module>, each inside the last
    assert "(n=0)  → 'liftoff'" in calls[-1]
    closings = [line for line in lines if line.lstrip().startswith("└ __main__.countdown  ")]
    assert [depth(line) for line in closings] == [6, 4]
    assert all("→ 'liftoff'" in line for line in closings)


def test_list_is_newest_first_and_show_takes_a_trace_id(tmp_path):
    write(tmp_path, "prog.py", COUNTDOWN)
    first, _ = saved_trace(tavi(tmp_path, "run", "prog.py"))
    second, _ = saved_trace(tavi(tmp_path, "run", "--json", "prog.py"))

    listed = tavi(tmp_path, "list")
    assert listed.returncode == 0
    # Each trace's first line: its id and its command line.
    rows = [line.split() for line in listed.stdout.splitlines() if not line.startswith(" ")]
    assert rows == [[second, "prog.py"], [first, "prog.py"]]

    shown = tavi(tmp_path, "show", first)
    assert shown.stdout.startswith(f"trace {first}: 1 document(s)\n")


def _locked(db_path):
    """Holds db_path locked against readers while the test runs."""
    connection = sqlite3.connect(db_path, isolation_level=None)
    connection.execute("PRAGMA journal_mode = DELETE")  # in WAL mode, readers are never locked out
    connection.execute("BEGIN EXCLUSIVE")
    return connection


@pytest.mark.parametrize(
    "command, database, message",
    [
        (["show"], "missing", "no trace database at"),
        (["list"], "missing", "no trace database at"),
        (["show"], "empty", "no traces in"),
        (["show", "trc_UNKNOWN"], "with a trace", "no trace trc_UNKNOWN in"),
        (["list"], "not SQLite", "is not an SQLite database of traces"),
        (["show"], "another program's", "is an SQLite database, but not one of tavi's traces"),
        (["list"], "from a newer tavi", "was written by a newer version of tavi (storage version 99"),
        (["list"], "locked", "is locked by another program"),
    ],
    ids=["show, no database", "list, no database", "show, no traces", "show, unknown id", "not SQLite",
         "another program's database", "newer tavi", "locked"],
)
def test_reading_commands_fail_clearly(tmp_path, command, database, message):
    db_path = tmp_path / "traces.sqlite3"
    holder = None
    if database == "empty":
        db_path.touch()  # an empty file is an SQLite database without tables
    elif database == "not SQLite":
        db_path.write_text("name,total\ntea,3\n" * 100)
    elif database == "another program's":
        with closing(sqlite3.connect(db_path)) as connection:
            connection.execute("CREATE TABLE orders (id INTEGER)")
    elif database != "missing":
        write(tmp_path, "prog.py", COUNTDOWN)
        tavi(tmp_path, "run", "--db", db_path, "prog.py")
        if database == "from a newer tavi":
            with closing(sqlite3.connect(db_path)) as connection:
                connection.execute("PRAGMA user_version = 99")
        elif database == "locked":
            holder = _locked(db_path)
    try:
        result = tavi(tmp_path, *command, "--db", db_path)
    finally:
        if holder is not None:
            holder.close()
    assert (result.returncode, result.stdout) == (1, "")
    assert message in result.stderr
    assert str(db_path) in result.stderr
    assert len(result.stderr.splitlines()) == 1


# --- profiling from inside a program ---------------------------------------------------

API_PRELUDE = """\
import sys
import tavi

def double(x):
    return 2 * x

"""


@pytest.mark.parametrize(
    "body, expected",
    [
        (
            """\
            with tavi.Profiler(sys.argv[1]) as profiler:
                double(21)
            """,
            [("call", "double", None), ("return", "double", 42)],
        ),
        (
            """\
            try:
                with tavi.Profiler(sys.argv[1]) as profiler:
                    double(None)
            except TypeError:
                pass
            """,
            [("call", "double", None), ("return", "double", None)],
        ),
        (
            """\
            profiler = tavi.Profiler(sys.argv[1])

            @profiler
            def answer():
                return double(21)

            assert answer.__name__ == "answer"
            answer()
            """,
            [("call", "answer", None), ("call", "double", None),
             ("return", "double", 42), ("return", "answer", 42)],
        ),
        (
            """\
            import asyncio

            profiler = tavi.Profiler(sys.argv[1])

            @profiler
            async def answer():
                await asyncio.sleep(0)
                return double(21)

            assert asyncio.run(answer()) == 42
            """,
            [("call", "answer", None), ("return", "answer", None),  # suspended at the sleep
             ("call", "answer", None), ("call", "double", None),
             ("return", "double", 42), ("return", "answer", 42)],
        ),
        (
            """\
            profiler = tavi.Profiler(sys.argv[1])

            @profiler
            def doubles():
                yield double(1)
                yield double(2)

            assert list(doubles()) == [2, 4]
            """,
            [("call", "doubles", None), ("call", "double", None), ("return", "double", 2), ("return", "doubles", 2),
             ("call", "doubles", None), ("call", "double", None), ("return", "double", 4), ("return", "doubles", 4),
             ("call", "doubles", None), ("return", "doubles", None)],
        ),
        (
            """\
            import asyncio

            profiler = tavi.Profiler(sys.argv[1])

            @profiler
            async def doubles():
                received = yield double(1)
                yield double(received)

            async def main():
                numbers = doubles()
                first = await numbers.asend(None)
                second = await numbers.asend(10)
                await numbers.aclose()
                return first, second

            assert asyncio.run(main()) == (2, 20)
            """,
            [("call", "doubles", None), ("call", "double", None), ("return", "double", 2),
             ("return", "doubles", 2),
             ("call", "doubles", None), ("call", "double", None), ("return", "double", 20),
             ("return", "doubles", 20),
             ("call", "doubles", None), ("return", "doubles", None)],  # closed
        ),
    ],
    ids=["with", "with, raising", "decorator", "coroutine decorator", "generator decorator",
         "async generator decorator"],
)
def test_profiler_saves_what_runs_inside_it(tmp_path, body, expected):
    write(tmp_path, "prog.py", API_PRELUDE + textwrap.dedent(body) + "print(profiler.trace_id)\n")
    result = python(tmp_path, "prog.py", "api.sqlite3")
    assert (result.returncode, result.stderr) == (0, "")
    trace_id = result.stdout.strip()
    [document] = load_trace_documents(tmp_path / "api.sqlite3", trace_id)
    assert summary(document["frames_of_interest"]) == expected


def test_each_save_stores_the_new_records_under_one_trace_id(tmp_path):
    write(tmp_path, "prog.py", API_PRELUDE + textwrap.dedent("""\
        profiler = tavi.Profiler(sys.argv[1])
        profiler.start()
        double(1)
        profiler.save()
        double(2)
        profiler.stop()
        double(3)
        profiler.save()
        print(profiler.trace_id)
    """))
    result = python(tmp_path, "prog.py", "api.sqlite3")
    assert (result.returncode, result.stderr) == (0, "")
    trace_id = result.stdout.strip()
    documents = load_trace_documents(tmp_path / "api.sqlite3", trace_id)
    assert [summary(d["frames_of_interest"]) for d in documents] == [
        [("call", "double", None), ("return", "double", 2)],
        [("call", "double", None), ("return", "double", 4)],
    ]
    assert {d["trace_id"] for d in documents} == {trace_id}


@pytest.mark.parametrize("option, value", [
    ("max_buffer_bytes", 0), ("max_buffer_bytes", 2**40), ("max_buffer_bytes", "32M"),
    ("max_pending_bytes", -1), ("max_pending_bytes", None),
])
def test_byte_limits_are_checked(tmp_path, option, value):
    with pytest.raises(ValueError, match=f"^{option} must be a positive number of bytes"):
        Profiler(tmp_path / "api.sqlite3", **{option: value})


def test_save_before_start_is_an_error(tmp_path):
    profiler = Profiler(tmp_path / "api.sqlite3")
    with pytest.raises(RuntimeError, match="never started"):
        profiler.save()
    assert not (tmp_path / "api.sqlite3").exists()


# --- the command line as a user meets it ---------------------------------------------

def test_version():
    from tavi import __version__

    result = tavi(Path.cwd(), "--version")
    assert (result.returncode, result.stdout, result.stderr) == (0, f"tavi {__version__}\n", "")


def test_a_run_that_recorded_no_frame_says_why(tmp_path):
    result = tavi(tmp_path, "run", "-m", "this")  # the standard library's: library code
    assert result.returncode == 0
    assert result.stderr.splitlines()[-1] == (
        "tavi: no frame of your code was recorded: code outside the working directory is library code; "
        "see --include")


# A native extension whose library is missing, as the dynamic loader says it.
MISSING_LIBRARY = """\
import sys
class Missing:
    def find_spec(self, name, path=None, target=None):
        if name == "tavi._tavi":
            raise ImportError("libsodium.so.23: cannot open shared object file: No such file or directory")
sys.meta_path.insert(0, Missing())
from tavi.__main__ import main
sys.exit(main(sys.argv[1:]))
"""


def test_a_missing_shared_library_is_one_line_and_the_readers_still_work(tmp_path):
    write(tmp_path, "prog.py", COUNTDOWN)
    assert tavi(tmp_path, "run", "prog.py").returncode == 0
    refused = python(tmp_path, "-c", MISSING_LIBRARY, "run", "prog.py")
    assert (refused.returncode, refused.stdout) == (1, "")
    assert refused.stderr == ("tavi run: tavi's native extension cannot be loaded: libsodium.so.23: cannot open "
                              "shared object file: No such file or directory\n")
    listed = python(tmp_path, "-c", MISSING_LIBRARY, "list")
    assert (listed.returncode, listed.stderr) == (0, "") and "prog.py" in listed.stdout


def test_serve_on_a_port_in_use_is_one_line(tmp_path):
    import socket

    write(tmp_path, "prog.py", COUNTDOWN)
    tavi(tmp_path, "run", "prog.py")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = tavi(tmp_path, "serve", "--port", port)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (f"tavi serve: cannot listen on http://127.0.0.1:{port}/: Address already in use; "
                             "--port 0 picks a free one\n")


def test_export_stops_quietly_when_its_reader_goes(tmp_path):
    write(tmp_path, "prog.py", "def leaf(n):\n    return n\n\nfor n in range(5000):\n    leaf(n)\n")
    tavi(tmp_path, "run", "prog.py")
    process = subprocess.Popen([sys.executable, "-m", "tavi", "export", "--format", "chrome"], cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = process.stdout.readline()
    process.stdout.close()
    assert process.wait(timeout=60) == 0
    assert first == b'{"traceEvents":[\n'
    assert process.stderr.read() == b""


def test_serve_open_opens_the_viewer_in_a_browser(tmp_path, monkeypatch):
    from viewer_support import serving

    opened = tmp_path / "opened"
    browser = write(tmp_path, "browser.sh", f'#!/bin/sh\necho "$1" > {opened}\n')
    browser.chmod(0o755)
    monkeypatch.setenv("BROWSER", str(browser))
    write(tmp_path, "prog.py", COUNTDOWN)
    tavi(tmp_path, "run", "prog.py")
    with serving(tmp_path / DEFAULT_DB, "--open") as base:
        for _ in range(600):
            if opened.exists() and opened.read_text():
                break
            time.sleep(0.05)
        assert opened.read_text() == base + "/\n"


def test_tavis_lines_stay_out_of_a_stderr_the_program_logs(tmp_path):
    # As a Celery worker does: sys.stderr becomes a proxy that logs each line.
    write(tmp_path, "prog.py", """\
        import logging
        import sys

        class LoggingProxy:
            def write(self, text):
                if text.strip():
                    logging.getLogger("worker").warning("from stderr: %s", text.strip())

            def flush(self):
                pass

        logging.basicConfig(stream=sys.stdout, format="%(levelname)s %(message)s")
        sys.stderr = LoggingProxy()

        def keeps(text):
            return len(text)

        for _ in range(3):
            keeps("x" * 100_000)  # each call's value is cut
    """)
    result = tavi(tmp_path, "run", "prog.py")

    assert result.returncode == 0
    assert "tavi" not in result.stdout  # nothing of tavi's went through the program's logging
    cut = [line for line in result.stderr.splitlines() if "cut to keep trace" in line]
    assert len(cut) == 1 and cut[0].startswith("tavi: 6 values were cut")


def test_a_run_says_when_its_trace_or_database_grows_past_the_sizes_to_warn_at(tmp_path):
    write(tmp_path, "prog.py", """\
        def step(i):
            return i

        for i in range(300):
            step(i)
    """)
    quiet = tavi(tmp_path, "run", "prog.py")
    loud = tavi(tmp_path, "run", "--warn-trace-bytes", "100", "--warn-db-bytes", "1000", "prog.py")
    listing = tavi(tmp_path, "list")

    assert not [line for line in quiet.stderr.splitlines() if " takes " in line]
    warned = [line for line in loud.stderr.splitlines() if " takes " in line]
    assert [line.split(" takes ")[0] for line in warned] == [
        f"tavi: trace {saved_trace(loud)[0]}", f"tavi: {tmp_path / DEFAULT_DB}"]
    assert "more than 100 bytes: --max-value-bytes" in warned[0] and "more than 1000 bytes: remove" in warned[1]
    assert listing.returncode == 0 and not [line for line in listing.stdout.splitlines() if " takes " in line]


def test_a_run_stops_recording_when_the_disk_is_nearly_full_and_the_program_goes_on(tmp_path):
    write(tmp_path, "prog.py", """\
        import os
        import sys

        def step(i):
            return i

        for i in range(3000):
            step(i)
        # What fills the disk: room taken at once, nothing written.
        with open("filler", "wb") as filler:
            os.posix_fallocate(filler.fileno(), 0, 256 << 20)
        for i in range(3000):
            step(-i)
        print("done")
        sys.exit(3)
    """)
    # The free room now, less half the filler's size: what the filler takes crosses it.
    keep = os.statvfs(tmp_path).f_bavail * os.statvfs(tmp_path).f_frsize - (128 << 20)
    run = tavi(tmp_path, "run", "--max-buffer-bytes", "20000", "--keep-free-bytes", str(keep), "prog.py")
    (tmp_path / "filler").unlink()

    assert (run.returncode, run.stdout) == (3, "done\n")
    said = [line for line in run.stderr.splitlines() if line.startswith("tavi:")]
    assert len(said) == 2, run.stderr
    assert said[0].startswith("tavi: recording stopped: the disk that holds") and "the program goes on" in said[0]
    assert "holds what was stored before its disk had less than" in said[1]
    [stored] = list_traces(tmp_path / DEFAULT_DB)
    steps = [record["arg"] if record["event"] == "return" else record["locals"]["i"]
             for document in load_trace_documents(tmp_path / DEFAULT_DB, stored.trace_id)
             for record in document["frames_of_interest"] if record.get("co_name") == "step"]
    assert stored.documents > 1 and steps and min(steps) >= 0
    listing = tavi(tmp_path, "list")
    assert listing.returncode == 0 and "unreadable" not in listing.stdout and "prog.py" in listing.stdout
