"""The host's hook processors, one per framework hook, in their fixed order.

The native profiler asks the processor at a hook's position for a record with
``process(frame, event, arg, call_frames)``; ``call_frames`` lists the
recorded frames still running on the thread, outermost first, as
``(frame, frame_id)`` pairs. A processor returns a dict (stored as one record
of the trace, its "type" naming the kind) or None (nothing stored).
"""


class Processor:
    """Records nothing; the base of every processor."""

    def process(self, frame, event, arg, call_frames):
        return None


class DjangoRequestProcessor(Processor):
    pass


class DjangoTemplateProcessor(Processor):
    pass


class CeleryProcessor(Processor):
    pass


class HueyProcessor(Processor):
    def __init__(self):
        # huey's Task class, filled in by the native hook on first use.
        self.klass = None


class RequestsProcessor(Processor):
    pass


class UrllibProcessor(Processor):
    pass


class Urllib3Processor(Processor):
    pass


class DjangoExceptionProcessor(Processor):
    pass


class LoggingProcessor(Processor):
    pass


class SqlProcessor(Processor):
    # Django's SQLUpdateCompiler, filled in by the native hook on first use;
    # shared by every instance.
    klass = None


class UnittestProcessor(Processor):
    pass


class PytestProcessor(Processor):
    pass


class HttpxProcessor(Processor):
    pass


class DjangoSetupProcessor(Processor):
    pass


class DjangoChecksProcessor(Processor):
    pass


class DjangoTestDbProcessor(Processor):
    pass


PROCESSOR_CLASSES = (
    DjangoRequestProcessor,  # 0
    DjangoTemplateProcessor,  # 1
    CeleryProcessor,  # 2
    HueyProcessor,  # 3
    RequestsProcessor,  # 4
    UrllibProcessor,  # 5
    Urllib3Processor,  # 6
    DjangoExceptionProcessor,  # 7
    LoggingProcessor,  # 8
    SqlProcessor,  # 9
    UnittestProcessor,  # 10
    PytestProcessor,  # 11
    HttpxProcessor,  # 12
    DjangoSetupProcessor,  # 13
    DjangoChecksProcessor,  # 14
    DjangoTestDbProcessor,  # 15
)


def default_processors():
    """A fresh list of the 16 processors, by hook position."""
    return [cls() for cls in PROCESSOR_CLASSES]
