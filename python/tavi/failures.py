"""A count of what went wrong in tavi, for a one-line summary on stderr.

Every event the native profiler cannot record, and every failure of the
host's own parts (a save, the middleware), is one warning on the "tavi"
logger, usually with the exception attached.  Those records go wherever the
program's logging sends them (under pytest: into each test's captured log,
where nobody looks), so tavi also counts them by cause and reports, at the
end of a save or a run, one line such as::

    tavi: 3 failures since the last report (records on the "tavi" logger): 2 × TypeError ('int' object ...), 1 × OSError (disk full)
"""

import io
import logging
import sys

__all__ = ["count_failures", "raise_if_programs", "raised_by_signal_handler", "report_failures", "take_summary"]

LOGGER_NAME = "tavi"
MESSAGE_WIDTH = 120


class FailureCounter(logging.Handler):
    """Counts warnings and errors by cause, remembering each cause's first message."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self._causes = {}  # cause -> [count, first message]

    def emit(self, record):
        # Called under the handler's lock.
        cause, message = _cause_of(record)
        entry = self._causes.get(cause)
        if entry is None:
            self._causes[cause] = [1, message]
        else:
            entry[0] += 1

    def take(self):
        """The counts since the last call, as {cause: (count, first message)}."""
        self.acquire()
        try:
            causes, self._causes = self._causes, {}
        finally:
            self.release()
        return {cause: tuple(entry) for cause, entry in causes.items()}


def _cause_of(record):
    error = record.exc_info[1] if record.exc_info else None
    if error is None:
        return _first_line(record.getMessage()), _first_line(record.getMessage())
    try:
        message = str(error)
    except Exception:
        message = "<unprintable message>"
    return type(error).__qualname__, _first_line(message)


def _first_line(text):
    line = text.strip().split("\n", 1)[0]
    return line if len(line) <= MESSAGE_WIDTH else line[: MESSAGE_WIDTH - 1] + "…"


_counter = FailureCounter()


def count_failures():
    """Attaches the counter to the "tavi" logger (once; later calls do nothing)."""
    logger = logging.getLogger(LOGGER_NAME)
    if _counter not in logger.handlers:
        logger.addHandler(_counter)


def take_summary():
    """The one-line summary of the failures since the last one, or None."""
    causes = _counter.take()
    if not causes:
        return None
    total = sum(count for count, _ in causes.values())
    ranked = sorted(causes.items(), key=lambda item: -item[1][0])
    parts = ", ".join(
        f"{count} × {cause}" + (f" ({message})" if message and message != cause else "")
        for cause, (count, message) in ranked
    )
    noun = "failure" if total == 1 else "failures"
    return f'tavi: {total} {noun} since the last report (records on the "tavi" logger): {parts}'


def stderr():
    """Where tavi's own lines go: the program's sys.stderr, unless the
    program made it something else than a text file (a Celery worker makes
    it a proxy that logs every line as a warning of its own); then the
    process's standard error, so that they stay out of the program's
    logging."""
    stream = sys.stderr
    if not isinstance(stream, io.TextIOBase) and sys.__stderr__ is not None:
        return sys.__stderr__
    return stream


def report_failures(stream=None):
    """Prints the summary, if anything failed since the last one."""
    summary = take_summary()
    if summary is not None:
        print(summary, file=stream if stream is not None else stderr(), flush=True)
    return summary


def raised_by_signal_handler(error):
    """Whether ``error`` was raised in one of the program's signal handlers.

    The interpreter runs a signal handler wherever Python code runs, tavi's
    own code included; what the handler raises (a timeout, say) belongs to
    the program, and tavi must hand it on rather than count it as a failure
    of its own.  The handler's frame is in the exception's traceback.
    """
    tracebacks = error.__traceback__
    if tracebacks is None:
        return False
    handlers = _handler_codes()
    while tracebacks is not None:
        if id(tracebacks.tb_frame.f_code) in handlers:
            return True
        tracebacks = tracebacks.tb_next
    return False


def raise_if_programs(error):
    """Raises ``error`` again if it belongs to the program (see above): for
    tavi's own guards, which otherwise record a failure and go on."""
    if raised_by_signal_handler(error):
        raise error


def _handler_codes():
    """The ids of the code objects of the Python signal handlers installed now."""
    import signal
    import types

    codes = set()
    for number in signal.valid_signals():
        try:
            handler = signal.getsignal(number)
        except (OSError, ValueError):
            continue
        if type(handler) is types.MethodType:
            handler = handler.__func__
        if type(handler) is types.FunctionType:
            codes.add(id(handler.__code__))
    return codes
