"""Command line: profile a program, list stored traces, show one.

    python -m tavi run [--db PATH] [--json] [--threads] SCRIPT [ARGS...]
    python -m tavi run [...] -m MODULE [ARGS...]
    python -m tavi list [--db PATH] [--filter TEXT] [--source SOURCE] [--limit N] [--page N]
    python -m tavi show [--db PATH] [--max-depth N] [--thread THREAD] [--grep TEXT] [--summary] [TRACE_ID]
    python -m tavi export [--db PATH] --format chrome|speedscope [-o FILE] [TRACE_ID]
    python -m tavi serve [--db PATH] [--host HOST] [--port N] [--public]
"""

import argparse
import atexit
import importlib.util
import os
import runpy
import sys

from tavi.profiler import DEFAULT_DB_PATH, DEFAULT_MAX_BUFFER_BYTES, LARGEST_BUFFER_BYTES, Profiler, resolve_class

# The exit status of a run whose program succeeded but whose trace could not
# be stored (sysexits.h's EX_IOERR); a program's own failure status is kept.
NOT_STORED = 74


def _parser():
    parser = argparse.ArgumentParser(prog="python -m tavi", description="Record and show execution traces.")
    commands = parser.add_subparsers(dest="command", required=True)

    run = commands.add_parser(
        "run", help="profile a script or module and store its trace",
        description="Profile a script or module and store its trace. The program's output and exit status "
                    f"are unchanged, except that a run whose trace could not be stored exits with {NOT_STORED} "
                    "if the program itself succeeded.")
    run.add_argument("--db", default=DEFAULT_DB_PATH, help="SQLite database (default: %(default)s)")
    run.add_argument("--json", action="store_true", help="store the trace as JSON instead of MessagePack")
    run.add_argument("--threads", action="store_true", help="also profile threads started by the program")
    run.add_argument("--include", action="append", default=[], metavar="PATTERN",
                     help="always record files whose name contains PATTERN")
    run.add_argument("--ignore", action="append", default=[], metavar="PATTERN",
                     help="never record files whose name contains PATTERN")
    run.add_argument("--max-buffer-bytes", type=_size, default=DEFAULT_MAX_BUFFER_BYTES, metavar="BYTES",
                     help="save the records as one more document of the trace whenever they pass this size "
                          "(default: %(default)s)")
    run.add_argument("--max-value-bytes", type=_size, metavar="BYTES",
                     help="the most each recorded value may take (default: tavi.serialize's)")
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
        sys.exit("python -m tavi run: give a SCRIPT, or -m MODULE")
    target, *arguments = options.target
    # Refused before anything is recorded, as python itself would.
    if options.as_module:
        try:
            found = importlib.util.find_spec(target) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            sys.exit(f"python -m tavi run: no module named {target!r}")
        sys.argv = [target, *arguments]
    else:
        if not os.path.isfile(target):
            sys.exit(f"python -m tavi run: can't open file {target!r}: no such file")
        sys.argv = [target, *arguments]
        # Where python script.py would look first (python -m tavi put the
        # current directory there).
        sys.path[0] = os.path.dirname(os.path.abspath(target))
    try:
        safe_repr_types = [resolve_class(name) for name in options.safe_repr]
    except ValueError as error:
        sys.exit(f"python -m tavi run: --safe-repr: {error}")
    profiler = Profiler(
        os.path.abspath(options.db),
        source="tavi run",
        threading=options.threads,
        use_msgpack=not options.json,
        include_frames=options.include,
        ignore_frames=options.ignore,
        max_buffer_bytes=options.max_buffer_bytes,
        max_value_bytes=options.max_value_bytes,
        safe_repr_types=safe_repr_types,
    )

    status = 0
    profiler.start()
    try:
        if options.as_module:
            runpy.run_module(target, run_name="__main__", alter_sys=True)
        else:
            runpy.run_path(target, run_name="__main__")
    except SystemExit as exit:
        status = _exit_status(exit.code)
    except BaseException:
        profiler.stop()
        # The interpreter reports the error first, as it would without tavi;
        # the save follows at exit, once it has joined the program's threads.
        atexit.register(_save, profiler)
        raise
    profiler.stop()
    # What the interpreter does next at exit, done here so that the records of
    # the program's last threads are in the trace, and a trace that could not
    # be stored can still change the exit status.
    _wait_for_threads()
    if not _save(profiler) and status in (None, 0):
        return NOT_STORED
    return status


def _exit_status(code):
    """The status sys.exit(code) ends the process with; a message, which the
    interpreter prints before it waits for threads, is printed now."""
    if code is None or isinstance(code, int):
        return code
    print(code, file=sys.stderr)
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
    except Exception as error:
        cause = f" ({error.__cause__!r})" if error.__cause__ is not None else ""
        print(f"tavi: the trace {profiler.trace_id} could not be stored in {profiler.db_path}: {error}{cause}",
              file=sys.stderr)
        return False
    if unstored:
        print(f"tavi: trace {profiler.trace_id} saved to {profiler.db_path}, but {unstored} of its records "
              f"could not be stored: the database refused them, and later ones needed the room",
              file=sys.stderr)
        return False
    print(f"tavi: trace {profiler.trace_id} saved to {profiler.db_path}", file=sys.stderr)
    return True


def main(argv=None):
    options = _parser().parse_args(argv)
    if options.command == "run":
        return run(options)
    from tavi.reader import TraceDatabaseError

    try:
        return _command(options.command)(options)
    except TraceDatabaseError as error:
        print(f"python -m tavi {options.command}: {error}", file=sys.stderr)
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
