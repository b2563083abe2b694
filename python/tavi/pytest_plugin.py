"""Record one trace per test: ``pytest -p tavi.pytest_plugin --tavi``.

Each test becomes a trace of its own in the database (``--tavi-db``,
default .tavi/traces.sqlite3 under the directory pytest was started in,
MessagePack documents unless ``--tavi-json``): it starts with the test's
"start_test" record, ends with its "end_test" record, and between them holds
the calls and returns of the test's own code, its fixtures included.

The profiler recognises the test boundaries by the frames of this file's
``pytest_runtest_logstart`` and ``pytest_runtest_logfinish``; the records
themselves come from tavi.filters.outbound.PytestProcessor. Only the main
thread is recorded. Events that could not be recorded are summed up in one
line at the end of pytest's report.

pytest loads this plugin in every session of an environment where tavi is
installed, so without ``--tavi`` it costs nothing: the profiler is imported
only when asked for.
"""

from pathlib import Path

from tavi import DEFAULT_DB_PATH


def pytest_addoption(parser):
    group = parser.getgroup("tavi", "recording traces with tavi")
    group.addoption("--tavi", action="store_true", help="record one trace per test")
    group.addoption(
        "--tavi-db", metavar="PATH", default=DEFAULT_DB_PATH,
        help=f"the SQLite database the traces go to (default: {DEFAULT_DB_PATH})",
    )
    group.addoption(
        "--tavi-json", action="store_true", help="store the traces as JSON, not MessagePack"
    )
    group.addoption(
        "--tavi-engine", choices=("auto", "monitoring", "profile"), default="auto",
        help="where the events come from: sys.monitoring, the profile function, or auto (default): "
             "sys.monitoring where a tool id is free",
    )


def pytest_configure(config):
    if config.getoption("tavi"):
        config.pluginmanager.register(TraceEachTest(config), "tavi-recorder")


class TraceEachTest:
    """Profiles the session on the main thread, one trace per test."""

    def __init__(self, config):
        from tavi.profiler import Profiler

        # Absolute now: tests may change the current directory.
        db_path = Path(config.invocation_params.dir, config.getoption("tavi_db"))
        self.profiler = Profiler(
            db_path,
            source="pytest",
            use_msgpack=not config.getoption("tavi_json"),
            one_trace_per_test=True,
            engine=config.getoption("tavi_engine"),
        )

    def pytest_sessionstart(self, session):
        self.profiler.start()

    def pytest_sessionfinish(self, session):
        # What ran after the last test is never saved.
        self.profiler.stop()

    def pytest_terminal_summary(self, terminalreporter):
        from tavi.failures import take_summary

        summary = take_summary()
        if summary is not None:
            terminalreporter.write_line(summary, yellow=True)

    # The profiler takes the calls of these two as the test boundaries.

    def pytest_runtest_logstart(self, nodeid, location):
        pass

    def pytest_runtest_logfinish(self, nodeid, location):
        pass
