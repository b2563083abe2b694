"""Command line: profile a program, list stored traces, show one.

    tavi run [--db PATH] [--json] [--threads] SCRIPT [ARGS...]
    tavi run [...] -m MODULE [ARGS...]
    tavi run --tasks [...] -m celery -A PROJECT worker    (one trace per task)
    tavi list [--db PATH] [--filter TEXT] [--source SOURCE] [--limit N] [--page N]
    tavi show [--db PATH] [--max-depth N] [--thread THREAD] [--grep TEXT] [--summary] [TRACE_ID]
    tavi export [--db PATH] --format chrome|speedscope [-o FILE] [TRACE_ID]
    tavi serve [--db PATH] [--host HOST] [--port N] [--public] [--open]
    tavi --version

``tavi`` is the console command; ``python -m tavi`` is the same.
"""

import argparse
import builtins
import importlib.machinery
import importlib.util
import marshal
import os
import runpy
import shlex
import sys
import types

try:
    from tavi import _tavi
except ImportError as error:
    # A shared library it links against is missing, say: the commands
    # that read traces need none of it, and run says so in one line.
    _tavi, _NATIVE_IMPORT_ERROR = None, error
from tavi.db import (
    WARN_DATABASE_BYTES,
    WARN_TRACE_BYTES,
    disk_nearly_full,
    keep_free_bytes,
    size_text,
    size_warnings,
)
from tavi.failures import stderr
from tavi.profiler import (
    DEFAULT_DB_PATH,
    DEFAULT_MAX_BUFFER_BYTES,
    DEFAULT_MAX_PENDING_BYTES,
    ENGINES,
    LARGEST_BUFFER_BYTES,
    Profiler,
    resolve_class,
)
from tavi.version import __version__

# The exit status of a run whose program succeeded but whose trace could not
# be stored (sysexits.h's EX_IOERR); a program's own failure status is kept.
NOT_STORED = 74


def _parser():
    parser = argparse.ArgumentParser(prog="tavi", description="Record and show execution traces.")
    parser.add_argument("--version", action="version", version=f"tavi {__version__}")
    commands = parser.add_subparsers(dest="command", required=True)

    run = commands.add_parser(
        "run", help="profile a script or module and store its trace",
        description="Profile a script or module and store its trace. The program's output and exit status "
                    f"are unchanged, except that a run whose trace could not be stored exits with {NOT_STORED} "
                    "if the program itself succeeded.")
    run.add_argument("--db", default=DEFAULT_DB_PATH, help="SQLite database (default: %(default)s)")
    run.add_argument("--json", action="store_true", help="store the trace as JSON instead of MessagePack")
    run.add_argument("--threads", action="store_true", help="also profile threads started by the program")
    run.add_argument("--tasks", action="store_true",
                     help="for a Celery worker or a huey consumer: one trace per task it executes, instead of "
                          "one for the whole run")
    run.add_argument("--warn-trace-bytes", type=_positive, default=WARN_TRACE_BYTES, metavar="BYTES",
                     help="say so at the end when the trace takes more (default: 1 GiB)")
    run.add_argument("--warn-db-bytes", type=_positive, default=WARN_DATABASE_BYTES, metavar="BYTES",
                     help="say so at the end when the database takes more (default: 10 GiB)")
    run.add_argument("--keep-free-bytes", type=_positive, metavar="BYTES",
                     help="stop recording, and let the program go on, before a save leaves less free room on the "
                          "database's disk (default: TAVI_KEEP_FREE_BYTES, else 1 GiB)")
    run.add_argument("--engine", choices=ENGINES, default="auto",
                     help="where the events come from: sys.monitoring, the profile function, or auto (the "
                          "default): sys.monitoring where a tool id is free")
    run.add_argument("--include", action="append", default=[], metavar="PATTERN",
                     help="always record files whose name contains PATTERN")
    run.add_argument("--ignore", action="append", default=[], metavar="PATTERN",
                     help="never record files whose name contains PATTERN")
    run.add_argument("--max-buffer-bytes", type=_size, default=DEFAULT_MAX_BUFFER_BYTES, metavar="BYTES",
                     help="save the records as one more document of the trace whenever they pass this size "
                          "(default: %(default)s)")
    run.add_argument("--max-pending-bytes", type=_positive, default=DEFAULT_MAX_PENDING_BYTES, metavar="BYTES",
                     help="documents the database refused wait for a later save up to this size, the oldest "
                          "dropped first (default: %(default)s)")
    run.add_argument("--max-value-bytes", type=_size, metavar="BYTES",
                     help="the most each recorded value may take (default: tavi.serialize's)")
    run.add_argument("--max-record-bytes", type=_size, metavar="BYTES",
                     help="the most a call or return record's value and locals take together "
                          "(default: tavi.serialize's)")
    run.add_argument("--safe-repr", action="append", default=[], metavar="MODULE.CLASS",
                     help="record values of this class by their repr, which must run no code of the program")
    run.add_argument("-m", dest="as_module", action="store_true",
                     help="run a library module as a script, as python -m does")
    run.add_argument("target", nargs=argparse.REMAINDER, help="SCRIPT [ARGS...], or MODULE [ARGS...] with -m")

    listing = commands.add_parser("list", help="describe the stored traces, latest first")
    listing.add_argument("--db", default=DEFAULT_DB_PATH, help="SQLite database (default: %(default)s)")
    listing.add_argument("--filter", metavar="TEXT",
                         help="only traces whose path, view, test, command line or functions contain TEXT")
    listing.add_argument("--source", help="only traces recorded by this source (\"tavi run\", \"django\", ...)")
    listing.add_argument("--limit", type=_positive, default=50, metavar="N", help="traces per page (default: 50)")
    listing.add_argument("--page", type=_positive, default=1, metavar="N", help="which page (default: the first)")

    show = commands.add_parser("show", help="print a trace as a call tree (default: the latest)")
    show.add_argument("--db", default=DEFAULT_DB_PATH, help="SQLite database (default: %(default)s)")
    show.add_argument("--max-depth", type=_positive, metavar="N", help="leave out calls nested deeper than N")
    show.add_argument("--thread", metavar="THREAD", help="only the thread of this name or native id")
    show.add_argument("--grep", metavar="TEXT",
                      help="only the calls and events whose text contains TEXT, with the calls around them")
    show.add_argument("--summary", action="store_true",
                      help="per function: calls, total and own time, instead of the tree")
    show.add_argument("trace_id", nargs="?")

    export = commands.add_parser("export", help="write a trace for other viewers (default: the latest)")
    export.add_argument("--db", default=DEFAULT_DB_PATH, help="SQLite database (default: %(default)s)")
    export.add_argument("--format", required=True, choices=("chrome", "speedscope"),
                        help="chrome: trace-event JSON (Perfetto, chrome://tracing); speedscope: its evented format")
    export.add_argument("-o", "--output", metavar="FILE", help="where to write (default: standard output)")
    export.add_argument("trace_id", nargs="?")

    serve = commands.add_parser("serve", help="browse the stored traces in a web browser")
    serve.add_argument("--db", default=DEFAULT_DB_PATH, help="SQLite database (default: %(default)s)")
    serve.add_argument("--host", default="127.0.0.1",
                       help="address to listen on (default: %(default)s; others need --public)")
    serve.add_argument("--port", type=int, default=8765, help="port (default: %(default)s; 0 picks a free one)")
    serve.add_argument("--public", action="store_true",
                       help="allow an address other than loopback: traces hold the program's local variables")
    serve.add_argument("--open", action="store_true", help="open the viewer in a web browser")
    return parser


def _size(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 0 < value <= LARGEST_BUFFER_BYTES:
        raise argparse.ArgumentTypeError(f"must be a number of bytes from 1 to {LARGEST_BUFFER_BYTES}, not {text}")
    return value


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number from 1, not {text}")
    return value


def run(options):
    if not options.target:
        sys.exit("tavi run: give a SCRIPT, or -m MODULE")
    if _tavi is None:
        sys.exit(f"tavi run: tavi's native extension cannot be loaded: {_NATIVE_IMPORT_ERROR}")
    program = _program(options.as_module, *options.target)
    try:
        safe_repr_types = [resolve_class(name) for name in options.safe_repr]
    except ValueError as error:
        sys.exit(f"tavi run: --safe-repr: {error}")
    if options.keep_free_bytes is not None:
        disk_nearly_full.keep_free = options.keep_free_bytes
    profiler_options = dict(
        use_msgpack=not options.json,
        include_frames=options.include,
        ignore_frames=options.ignore,
        max_buffer_bytes=options.max_buffer_bytes,
        max_pending_bytes=options.max_pending_bytes,
        max_value_bytes=options.max_value_bytes,
        max_record_bytes=options.max_record_bytes,
        safe_repr_types=safe_repr_types,
        engine=options.engine,
    )
    if options.tasks:
        return _run_tracing_tasks(program, os.path.abspath(options.db), profiler_options)
    profiler = Profiler(os.path.abspath(options.db), source="tavi run", threading=options.threads,
                        **profiler_options)

    profiler.start()
    status = program()
    profiler.stop()
    # What the interpreter does next at exit, done here so that the records of
    # the program's last threads are in the trace, and a trace that could not
    # be stored can still change the exit status.
    _wait_for_threads()
    stored = _save(profiler)
    if stored:
        _say_how_to_look(profiler, options.db, status)
    stopped = disk_nearly_full.stopped(profiler.db_path)
    for line in size_warnings(profiler.db_path, profiler.trace_id, trace_bytes=options.warn_trace_bytes,
                              database_bytes=options.warn_db_bytes) or ():
        print(line, file=stderr())
    # What the serializer keeps of the program's types goes with the run, so
    # that at exit the interpreter finalizes the program's objects as it would
    # without tavi (a module-level object's __del__ runs).
    from tavi.serialize import forget_forms

    forget_forms()
    if not stored and not stopped and status in (None, 0):
        return NOT_STORED
    return status


def _run_tracing_tasks(program, db_path, profiler_options):
    """Runs a worker with a trace of each task it executes (see
    tavi.workers), and none of the rest: each is stored when its task ends."""
    from tavi.workers import trace_tasks

    trace_tasks(db_path, **profiler_options)
    print(f"tavi: each task that the worker executes is stored as a trace of its own in {db_path}", file=stderr())
    return program()


# --- running the program as python itself would --------------------------------------
#
# Each runner sets up sys.argv, sys.path and a fresh __main__ as the interpreter
# does for its kind of program, runs it, and returns the exit status. The
# setting up waits until the profiler has imported what it needs, from
# tavi's sys.path, not the program's.

def _program(as_module, target, *arguments):
    """The runner of the program, or, for one that python would refuse, the
    exit: refused before anything is recorded. A runner is a Python function,
    called without going through C (as a partial would), which would take
    the program's code two levels of the interpreter's C recursion limit."""
    if as_module:
        # Only the top-level name: finding a submodule imports its packages,
        # which is running the program.
        try:
            found = importlib.util.find_spec(target.partition(".")[0]) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            sys.exit(f"tavi run: no module named {target!r}")
        return lambda: _run_module(target, arguments)
    path = _absolute(target)
    if _importer(path) is not None:
        return lambda: _run_main_of(path, [target, *arguments])
    try:
        with open(path, "rb") as file:
            source = file.read()
    except OSError as error:
        sys.exit(f"tavi run: can't open file {target!r}: [Errno {error.errno}] {error.strerror}")
    return lambda: _run_script(path, source, [target, *arguments])


def _absolute(path):
    """The path of the program as the interpreter makes it absolute, for its
    __file__: the current directory and the path joined as they are."""
    if os.path.isabs(path):
        return path
    try:
        cwd = os.getcwd()
    except OSError:
        return path  # the interpreter keeps it relative then
    return cwd if path in ("", ".") else cwd + os.sep + path


def _importer(path):
    """The importer of a program's path, as PyImport_GetImporter finds and
    caches it (None too): a directory or a zip file has one, and then it is
    its __main__ module that runs."""
    cache = sys.path_importer_cache
    if path not in cache:
        cache[path] = None
        for hook in sys.path_hooks:
            try:
                cache[path] = hook(path)
            except ImportError:
                continue
            break
    return cache[path]


def _run_script(path, source, argv):
    """python script.py: the code runs in __main__, with __file__ and
    __cached__ set for the run; stdout and stderr are flushed before the
    ending is reported."""
    sys.argv = argv
    if not sys.flags.safe_path:
        _put_first_in_path(os.path.dirname(os.path.realpath(path)))
    namespace = vars(_new_main())
    namespace.update(__file__=path, __cached__=None)
    ended = None
    try:
        code, loader = _script_code(path, source)
        namespace["__loader__"] = loader("__main__", path)
        # Run as PyEval_EvalCode runs it: a function of the code, whose
        # globals are its locals too.
        _tavi._call_as_outermost(types.FunctionType(code, namespace))
    except BaseException as error:
        ended = error
    for name in ("stderr", "stdout"):
        try:
            getattr(sys, name).flush()
        except BaseException:
            pass  # as the interpreter, which clears whatever flushing raised
    status = _exit_status(ended)
    # After a SystemExit the interpreter exits at once, leaving them.
    if not isinstance(ended, SystemExit):
        namespace.pop("__file__", None)
        namespace.pop("__cached__", None)
    return status


def _script_code(path, source):
    """The code of a script and the class of its __loader__: a file named
    .pyc or starting like the magic number is compiled code, which the
    interpreter reads after its 16-byte header."""
    magic = importlib.util.MAGIC_NUMBER
    if not (path.endswith(".pyc") or source[:2] == magic[:2]):
        return compile(source, path, "exec", dont_inherit=True), importlib.machinery.SourceFileLoader
    if source[:4] != magic:
        raise RuntimeError("Bad magic number in .pyc file")
    try:
        code = marshal.loads(source[16:])
    except (EOFError, ValueError, TypeError):
        code = None
    if not isinstance(code, types.CodeType):
        raise RuntimeError("Bad code object in .pyc file")
    return code, importlib.machinery.SourcelessFileLoader


def _run_module(name, arguments):
    """python -m name: sys.argv[0] is "-m" until runpy has found the module."""
    sys.argv = ["-m", *arguments]
    return _run_with_runpy(name, alter_argv=True)


def _run_main_of(path, argv):
    """python dir (or app.zip): its __main__ module, found first in it."""
    sys.argv = argv
    _put_first_in_path(path)
    return _run_with_runpy("__main__", alter_argv=False)


def _run_with_runpy(name, alter_argv):
    """The interpreter has runpy's _run_module_as_main find and run a module
    as __main__; its frames are in a traceback then, as here."""
    _new_main()
    ended = None
    try:
        _tavi._call_as_outermost(runpy._run_module_as_main, name, alter_argv)
    except BaseException as error:
        ended = error
    return _exit_status(ended)


def _put_first_in_path(entry):
    """Puts the program's place first in sys.path, where python -m tavi put
    the current directory (nothing, with -P)."""
    if sys.flags.safe_path:
        sys.path.insert(0, entry)
    else:
        sys.path[0] = entry


def _new_main():
    """A __main__ module as the interpreter makes it at start-up, there to
    stay: at exit the interpreter clears it, and the program's module-level
    objects go then."""
    main = types.ModuleType("__main__")
    main.__annotations__ = {}
    main.__builtins__ = builtins
    main.__loader__ = importlib.machinery.BuiltinImporter
    sys.modules["__main__"] = main
    return main


def _exit_status(ended):
    """The exit status of a program that `ended` with an exception (None:
    ran to its end), reported as the interpreter reports it: a SystemExit's
    message printed, another exception through sys.excepthook, without the
    frames of tavi beneath the program."""
    if ended is None:
        return 0
    if isinstance(ended, SystemExit):
        code = ended.code
        if code is None or isinstance(code, int):
            return code
        print(code, file=sys.stderr)
        return 1
    traceback = ended.__traceback__
    while traceback is not None and traceback.tb_frame.f_globals is globals():
        traceback = traceback.tb_next
    _tavi._print_uncaught(ended.with_traceback(traceback))
    if type(ended) is KeyboardInterrupt:  # not a subclass, there either
        _tavi._exit_by_sigint_at_exit()
    return 1


def _wait_for_threads():
    """Runs the threading module's exit hooks and joins non-daemon threads,
    as the interpreter does at exit (where doing it again is a no-op)."""
    import threading

    shutdown = getattr(threading, "_shutdown", None)
    if shutdown is not None:
        shutdown()


def _save(profiler):
    """Stores the trace, and stops recording; says on stderr what became of
    it. True if every record was stored."""
    try:
        unstored = profiler.finish()
        stopped = disk_nearly_full.stopped(profiler.db_path)
    except Exception as error:
        cause = f" ({error.__cause__!r})" if error.__cause__ is not None else ""
        print(f"tavi: the trace {profiler.trace_id} could not be stored in {profiler.db_path}: {error}{cause}",
              file=stderr())
        return False
    if stopped:
        # Nothing more was stored from then on, by choice: the program's own
        # ending is what the run reports.
        print(f"tavi: trace {profiler.trace_id} in {profiler.db_path} holds what was stored before its disk had "
              f"less than {size_text(keep_free_bytes())} free; recording stopped there and the program ran on",
              file=stderr())
        return False
    if unstored:
        print(f"tavi: trace {profiler.trace_id} saved to {profiler.db_path}, but {unstored} of its records "
              f"could not be stored: the database refused them, and later ones needed the room",
              file=stderr())
        return False
    print(f"tavi: trace {profiler.trace_id} saved to {profiler.db_path}", file=stderr())
    return True


def _say_how_to_look(profiler, db_option, status):
    """One line on stderr: the commands that show the trace, or, when it
    holds no call of the program's, why (unless the program failed, which
    may be why)."""
    if status in (None, 0) and not _recorded_a_frame(profiler):
        print("tavi: no frame of your code was recorded: code outside the working directory is library code; "
              "see --include", file=stderr())
        return
    db = "" if db_option == DEFAULT_DB_PATH else f" --db {shlex.quote(db_option)}"
    print(f"tavi: to look at it: tavi show{db} {profiler.trace_id}, or tavi serve{db}", file=stderr())


def _recorded_a_frame(profiler):
    """Whether the stored trace holds a frame record; read until the first
    one, which is as a rule the first record."""
    from tavi.reader import DocumentError, TraceDatabase, TraceDatabaseError

    try:
        with TraceDatabase(profiler.db_path) as database:
            return any(isinstance(record, dict) and record.get("type") == "frame"
                       for _, _, record in database.trace(profiler.trace_id).all_records())
    except (TraceDatabaseError, DocumentError):
        return True  # what it holds is for show to say


def main(argv=None):
    options = _parser().parse_args(argv)
    if options.command == "run":
        return run(options)
    from tavi.reader import TraceDatabaseError
    from tavi.show import printable

    try:
        return _command(options.command)(options)
    except TraceDatabaseError as error:
        print(printable(f"tavi {options.command}: {error}"), file=sys.stderr)
        return 1


def _command(name):
    """The function behind a command that reads stored traces."""
    if name == "list":
        from tavi.show import list_command
        return list_command
    if name == "show":
        from tavi.show import show_command
        return show_command
    if name == "export":
        from tavi.export import export_command
        return export_command
    from tavi.viewer import serve_command
    return serve_command


if __name__ == "__main__":
    sys.exit(main())
